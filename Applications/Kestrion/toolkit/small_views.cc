/*
 * Builds the small controls of status bars, table cells and panels on top of Qt widgets. Icons are
 * redrawn by an event filter that lives as a child of its button, and pop-up menus are refilled
 * through a delegate when they are about to open. In a table cell, the read-only state of the name
 * field says whether a rename is going on: begin_editing clears it and saves the old name, the
 * event filter watches for keys and loss of focus, and end_editing sets it again and settles the
 * name.
 */
#include "small_views.h"

#include "accessibility.h"
#include "control_factories.h"
#include "symbol_tint.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace {

// A name at rest reads as text in its row; while renamed it is a field.
void set_field_looks_editable(QLineEdit* field, bool editable)
{
  field->setFrame(editable);
  QPalette palette = field->palette();
  // The base brush comes from the application's palette because the field's own was made
  // transparent at rest.
  palette.setBrush(QPalette::Base, editable ? QApplication::palette().base() : QBrush(Qt::transparent));
  field->setPalette(palette);
}

// Status-bar images are templates, as the symbols are: their shape drawn in
// the control's text colour, drawn again when the palette changes, so that
// a dark palette shows them as clearly as a light one.
class template_image_t final : public QObject {
public:
  template_image_t(QAbstractButton* button, QIcon image, QAction* item)
    : QObject(button), _button(button), _image(std::move(image)), _item(item)
  {
    // The button is also the parent, so this object goes with it and `_button` stays valid;
    // creators need not keep a pointer to it.
    button->installEventFilter(this);
    apply();
  }

  bool eventFilter(QObject*, QEvent* event) override
  {
    if(event->type() == QEvent::PaletteChange)
      apply();
    return false;
  }

private:
  void apply()
  {
    QIcon const tinted = vez::toolkit::icon_with_color(_image, _button->palette().color(QPalette::ButtonText), _button->iconSize());
    if(_item)
      _item->setIcon(tinted);
    _button->setIcon(tinted);
  }

  QAbstractButton* _button;
  QIcon _image;
  QAction* _item;
};

} // namespace

VezStatusBarPopUpButton::VezStatusBarPopUpButton(bool pulls_down, QWidget* parent) : VezPopUpButton(pulls_down, parent)
{
  setFlat(true);
  setFont(VezStatusBarFont());
  connect(this, &VezPopUpButton::will_pop_up, this, &VezStatusBarPopUpButton::menu_will_pop_up);
}

VezStatusBarPopUpButton::VezStatusBarPopUpButton(QString const& title, bool pulls_down, QWidget* parent) : VezStatusBarPopUpButton(pulls_down, parent)
{
  if(pulls_down)
    set_face_title(title);
}

VezStatusBarPopUpButton::VezStatusBarPopUpButton(QIcon const& image, QWidget* parent) : VezStatusBarPopUpButton(true, parent)
{
  // The filter keeps a plain pointer to this action, so the action must live as long as the button
  // does; a refill of the menu spares the first item.
  new template_image_t(this, image, item_menu()->addAction(image, QString()));
  setAccessibleName(tr("Actions"));
  setToolTip(tr("Actions"));
}

void VezStatusBarPopUpButton::menu_will_pop_up()
{
  if(!_delegate.menu_needs_update)
    return;
  // The first item of a pull-down is its face, so it survives the refill, while a pop-up starts
  // from an empty menu.
  if(pulls_down())
    vez::toolkit::remove_all_items_but_one(item_menu());
  else
    item_menu()->clear();
  _delegate.menu_needs_update(this, item_menu());
}

void VezStatusBarPopUpButton::update_title()
{
  if(pulls_down() || !_delegate.menu_needs_title)
    return;
  QString title;
  _delegate.menu_needs_title(this, title);
  // With no items there is nothing to select, so the title becomes the first one. Of several items
  // with the same text, the loop below selects the first.
  if(items().isEmpty()) {
    select_item(add_item(title));
    return;
  }
  // The standard title setter: the item of that title, else the title alone.
  for(QAction* item : items()) {
    if(item->text() == title) {
      select_item(item);
      return;
    }
  }
  select_item(nullptr);
  set_face_title(title);
}

QToolButton* VezCreateStatusBarImageButton(QIcon const& image)
{
  auto* button = new QToolButton;
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  new template_image_t(button, image, nullptr);
  return button;
}

namespace vez::toolkit {

void remove_all_items_but_one(QMenu* menu)
{
  QList<QAction*> const all = menu->actions();
  for(qsizetype i = 1; i < all.size(); ++i) {
    menu->removeAction(all[i]);
    // An action owned elsewhere, such as the one a submenu holds for itself, is only taken out;
    // deleting it would leave its owner with a dead pointer.
    if(all[i]->parent() == menu)
      delete all[i];
  }
}

qsizetype base_name_length(QString const& name)
{
  // For "report.pdf" the slash is -1 and the dot 6, so 6 is returned. For "a/.profile" they are 1
  // and 2, and 2 <= 1 + 1 gives the whole length, 10.
  qsizetype const slash = name.lastIndexOf(QLatin1Char('/'));
  qsizetype const dot = name.lastIndexOf(QLatin1Char('.'));
  // A leading dot names a hidden file, a trailing one no extension.
  if(dot <= slash + 1 || dot == name.size() - 1)
    return name.size();
  return dot;
}

} // namespace vez::toolkit

VezDividerView::VezDividerView(QWidget* parent) : QWidget(parent)
{
  vez::toolkit::install_accessibility_factory();
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setFocusPolicy(Qt::NoFocus);
}

QSize VezDividerView::sizeHint() const
{
  return {9, fontMetrics().height() + 4};
}

void VezDividerView::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  QColor line = palette().color(QPalette::WindowText);
  line.setAlphaF(0.25);
  painter.setPen(QPen(line, 1));
  qreal const x = width() / 2.0;
  painter.drawLine(QPointF(x, 3), QPointF(x, height() - 3));
}

void VezDividerView::mousePressEvent(QMouseEvent* event)
{
  event->accept(); // swallowed, not passed to the status bar
}

void VezDividerView::mouseReleaseEvent(QMouseEvent* event)
{
  event->accept();
}

VezDividerView* VezCreateDividerImageView()
{
  return new VezDividerView;
}

void VezCustomSelectionTextField::focusInEvent(QFocusEvent* event)
{
  QLineEdit::focusInEvent(event);
  if(!isReadOnly())
    Q_EMIT did_become_first_responder(this);
}

VezFontTableCellView::VezFontTableCellView(bool shows_image, QWidget* parent) : QWidget(parent), _text_field(new VezCustomSelectionTextField)
{
  _text_field->setReadOnly(true);
  _text_field->setFrame(false);
  _text_field->setFocusPolicy(Qt::ClickFocus);
  _text_field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  set_field_looks_editable(_text_field, false);
  _text_field->installEventFilter(this);
  auto* row = new QHBoxLayout(this);
  if(shows_image) {
    _image_view = new QLabel;
    _image_view->setAlignment(Qt::AlignCenter);
    _image_view->setScaledContents(false);
    row->setContentsMargins(0, image_margin, 0, image_margin);
    row->setSpacing(4);
    row->addWidget(_image_view, 0, Qt::AlignVCenter);
  } else {
    row->setContentsMargins(5, 0, 5, 0);
  }
  row->addWidget(_text_field, 1, Qt::AlignVCenter);
  connect(_text_field, &VezCustomSelectionTextField::did_become_first_responder, this, [this](VezCustomSelectionTextField* field) {
    // Only cells that show files select the base name.
    if(_image_view)
      field->setSelection(0, static_cast<int>(vez::toolkit::base_name_length(field->text())));
  });
}

void VezFontTableCellView::set_font(QFont const& font)
{
  _text_field->setFont(font);
}

void VezFontTableCellView::begin_editing()
{
  // Focus leaves first, so that taking it again starts the editing.
  if(_text_field->hasFocus())
    _text_field->clearFocus();
  // The order matters: the old name is saved first, and the field is made editable before it takes
  // focus, since focusInEvent stays silent on a read-only field. If a rename was under way in the
  // focused field, clearing the focus above has committed it, so the name saved here is the new
  // one.
  _name_before_editing = _text_field->text();
  _text_field->setReadOnly(false);
  set_field_looks_editable(_text_field, true);
  _text_field->setFocus(Qt::OtherFocusReason);
}

void VezFontTableCellView::end_editing(bool commit)
{
  // A rename ends once: Return comes here first and makes the field read-only, so a later loss of
  // focus finds nothing to do. For the same reason the state is set before renamed is emitted, as
  // its receivers may move the focus.
  if(_text_field->isReadOnly())
    return;
  _text_field->setReadOnly(true);
  set_field_looks_editable(_text_field, false);
  _text_field->deselect();
  if(!commit)
    _text_field->setText(_name_before_editing);
  else if(_text_field->text() != _name_before_editing)
    Q_EMIT renamed(_text_field->text());
}

bool VezFontTableCellView::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _text_field && !_text_field->isReadOnly()) {
    if(event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if(key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        end_editing(true);
        return true;
      }
      if(key->key() == Qt::Key_Escape) {
        end_editing(false);
        return true;
      }
    } else if(event->type() == QEvent::FocusOut) {
      // Leaving the field commits like Return, but the event goes on, so that the field can finish
      // its own focus handling.
      end_editing(true);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void VezButtonsView::add_buttons(QList<QAbstractButton*> const& buttons)
{
  // A button passed twice is connected twice and reports each click twice.
  for(QAbstractButton* button : buttons)
    connect(button, &QAbstractButton::clicked, this, [this, button] { button_clicked(button); });
}

void VezButtonsView::button_clicked(QAbstractButton* button)
{
  if(_completion)
    _completion(button);
}

QWidget* VezCreateCenteredView(QWidget* view, double margin)
{
  auto* container = new QWidget;
  auto* row = new QHBoxLayout(container);
  // The margin loses its fraction: 7.9 becomes 7.
  int const m = static_cast<int>(margin);
  row->setContentsMargins(0, m, 0, m);
  row->addWidget(view, 0, Qt::AlignHCenter);
  return container;
}
