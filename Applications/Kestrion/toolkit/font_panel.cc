/*
 * Builds a window that stacks an embedded QFontDialog on a strip with a help text, a line-height
 * spin box and a reset button. The line-height delta is read from and written to user defaults
 * right here, whereas font choices and resets leave as signals that VezFontManager handles. The
 * manager calls set_line_height_key() and set_default_font_selected() whenever it loads a target,
 * and these decide which controls are enabled.
 */
#include "font_panel.h"

#include "font_manager.h"
#include "key_mapping.h"

#include <foundation/user_defaults.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFontDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The accessory's controls are small, like the dialog's own secondary text.
QFont small_control_font()
{
  QFont font = QApplication::font();
  // An application font of 10 points gives 9; one of 7.5 would give 6.75 and is held at 7. A font
  // sized in pixels reports -1 point and also ends at 7.
  font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.9));
  return font;
}

} // namespace

VezFontPanelAccessory::VezFontPanelAccessory(QWidget* parent) : QWidget(parent)
{
  QFont const font = small_control_font();
  _help = new QLabel(tr("Focus the interface element for which you would like to change the font or font size used."));
  _help->setWordWrap(true);
  _help->setAlignment(Qt::AlignHCenter);
  _line_height_label = new QLabel(tr("Line &height delta:"));
  _line_height_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  _line_height = new QSpinBox;
  // The same limits as the clamp in VezFontManager::line_height_delta(), so a stored delta fits
  // the box; change both together.
  _line_height->setRange(-10, 10);
  _line_height->setSingleStep(1);
  _line_height->setWrapping(false);
  _line_height->setAlignment(Qt::AlignRight);
  _line_height->setAccessibleName(tr("Line height delta"));
  _line_height_label->setBuddy(_line_height);
  _reset = new QPushButton(tr("&Reset to Default Font"));
  _reset->setAccessibleName(tr("Reset to Default Font"));
  for(QWidget* widget : std::initializer_list<QWidget*>{_help, _line_height_label, _line_height, _reset})
    widget->setFont(font);

  auto* row = new QHBoxLayout;
  row->addWidget(_line_height_label);
  row->addWidget(_line_height);
  row->addStretch(1);
  row->addSpacing(10);
  row->addWidget(_reset);
  // The controls were made without a parent; this layout hands them to the accessory, which then
  // deletes them.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(10);
  column->addWidget(_help);
  column->addLayout(row);

  // Matches the initial field values: no line-height key, and the default font taken as selected.
  _line_height->setEnabled(false);
  _line_height_label->setEnabled(false);
  _reset->setEnabled(false);
  connect(_line_height, &QSpinBox::valueChanged, this, [this](int value) { set_line_height_delta(value); });
  connect(_reset, &QPushButton::clicked, this, &VezFontPanelAccessory::reset_requested);
  setAccessibleName(tr("Font options"));
}

void VezFontPanelAccessory::set_line_height_key(std::string const& key)
{
  _enabled_delta_setting = !key.empty();
  _line_height->setEnabled(_enabled_delta_setting);
  _line_height_label->setEnabled(_enabled_delta_setting);
  // Cleared first, so showing the other target's value writes nothing.
  _line_height_key.clear();
  set_line_height_delta(VezFontManager::line_height_delta(key));
  _line_height_key = key;
}

void VezFontPanelAccessory::set_line_height_delta(int delta)
{
  _line_height_delta = delta;
  if(_line_height->value() != delta) {
    // When the delta comes from code, setValue() would emit valueChanged and enter this method
    // again. When it comes from the user the box already holds it, and only the storing below
    // remains.
    QSignalBlocker const quiet(_line_height);
    _line_height->setValue(delta);
  }
  if(!_line_height_key.empty())
    vez::defaults::set(_line_height_key, plist::any_t(static_cast<int32_t>(delta)));
}

void VezFontPanelAccessory::set_default_font_selected(bool selected)
{
  _default_font_selected = selected;
  _reset->setEnabled(!selected);
}

VezFontPanel::VezFontPanel(QWidget* parent) : QWidget(parent, Qt::Window)
{
  setWindowTitle(tr("Fonts"));
  setAccessibleName(tr("Fonts"));
  _dialog = new QFontDialog;
  // Qt's own dialog is asked for because a native one could not be laid out as a child widget, nor
  // searched for the list views below.
  _dialog->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
  // Drops the dialog's window type, so that it sits in the column layout instead of opening as a
  // window of its own.
  _dialog->setWindowFlags(Qt::Widget);
  _dialog->setSizeGripEnabled(false);
  _dialog->setAccessibleName(tr("Font"));
  // The dialog labels its three fields but not the lists under them, which
  // a screen reader then reads without a name; they are made family, style,
  // size, the order of the fields.
  QList<QListView*> const lists = _dialog->findChildren<QListView*>();
  QString const list_names[] = { tr("Font"), tr("Font style"), tr("Size") };
  // Bounded by both counts: a dialog with fewer lists is not read past its end, and further lists
  // stay unnamed.
  for(qsizetype i = 0; i < lists.size() && i < 3; ++i)
    lists[i]->setAccessibleName(list_names[i]);
  _accessory = new VezFontPanelAccessory;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(_dialog, 1);
  column->addWidget(_accessory);
  // The embedded dialog would take Escape as its Cancel and hide itself,
  // leaving the panel empty; Escape closes the panel instead, as does Close
  // Window's key, which no menu bar carries here.
  _dialog->installEventFilter(this);
  connect(new QShortcut(vez::toolkit::key_sequence_for_event_string("@w"), this), &QShortcut::activated, this, &QWidget::close);
}

bool VezFontPanel::eventFilter(QObject* watched, QEvent* event)
{
  // A key press that a field inside the dialog leaves unhandled travels up to the dialog and is
  // caught here. Returning true keeps it from the dialog's own handling.
  if(watched == _dialog && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
    close();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
