/*
 * A small state machine around one flag, recording. Starting it puts an event filter on the
 * application, so keys reach the view before any widget; a recordable key stores its event string
 * and ends it, as does losing focus or the key window. The stored string is the value, while the
 * display string is derived from it or from the modifiers held. Outside recording, keys arrive
 * through the ordinary key handler instead.
 */
#include "key_equivalent_view.h"

#include "accessibility.h"
#include "control_factories.h"
#include "key_mapping.h"
#include "rollover_button.h"

#include <foundation/utf8_strict.h>

#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <cstdio>

namespace {

QString const recording_placeholder = QStringLiteral("\u2026");
std::string const missing_value = "\xEF\xBF\xBF";

std::uint64_t flag_of_modifier_key(int key)
{
  switch(key) {
    case Qt::Key_Shift: return vez::toolkit::shift_flag;
    case Qt::Key_Control: return vez::toolkit::command_flag;
    case Qt::Key_Alt: return vez::toolkit::option_flag;
    case Qt::Key_Meta: return vez::toolkit::control_flag;
    default: return 0;
  }
}

// AltGr, Caps Lock and the Super keys have no flag here but still count as modifiers, so pressing
// one neither becomes the shortcut nor ends the recording.
bool is_modifier_key(int key)
{
  return flag_of_modifier_key(key) != 0 || key == Qt::Key_AltGr || key == Qt::Key_CapsLock || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

} // namespace

namespace vez::toolkit {

// The marker is what a key without a name is written as, so "@" followed by it is refused, while
// "@k" passes.
bool is_recordable_event_string(std::string const& event_string)
{
  if(event_string.empty() || !utf8::is_well_formed(event_string))
    return false;
  std::string const key = parse_event_string(event_string).key;
  return !key.empty() && key != missing_value;
}

} // namespace vez::toolkit

VezKeyEquivalentView::VezKeyEquivalentView(QWidget* parent) : VezView(parent)
{
  vez::toolkit::install_accessibility_factory();
  setFocusPolicy(Qt::StrongFocus);
  // Qt does not erase the background first, so paintEvent has to fill the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(tr("Key Equivalent"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

VezKeyEquivalentView::~VezKeyEquivalentView()
{
  if(_recording)
    qApp->removeEventFilter(this);
}

void VezKeyEquivalentView::set_event_string(std::string const& event_string)
{
  if(event_string == _event_string)
    return;
  if(!event_string.empty() && !utf8::is_well_formed(event_string)) {
    std::fprintf(stderr, "Warning: A key equivalent that is not well-formed UTF-8 was ignored.\n");
    return;
  }
  _event_string = event_string;
  // While recording, the button stays hidden and the placeholder stays shown; set_recording(false)
  // brings out both the button and the new shortcut.
  set_show_clear_button(!_event_string.empty() && !_recording);
  set_display_string(shown_text());
  Q_EMIT value_changed(QString::fromStdString(_event_string));
  QAccessibleValueChangeEvent changed(this, _display_string == recording_placeholder ? QString() : _display_string);
  QAccessible::updateAccessibility(&changed);
}

QString VezKeyEquivalentView::shown_text() const
{
  if(_recording)
    return recording_placeholder;
  return QString::fromStdString(vez::toolkit::glyphs_for_event_string(_event_string));
}

void VezKeyEquivalentView::set_display_string(QString const& text)
{
  if(text == _display_string)
    return;
  _display_string = text;
  update();
}

void VezKeyEquivalentView::set_show_clear_button(bool show)
{
  if(show == _show_clear_button)
    return;
  _show_clear_button = show;
  if(!show) {
    if(_clear_button)
      _clear_button->hide();
    return;
  }
  if(!_clear_button) {
    _clear_button = VezCreateCloseButton(tr("Remove key equivalent"));
    _clear_button->setParent(this);
    _clear_button->setFocusPolicy(Qt::NoFocus);
    _clear_button->set_disable_window_ordering_for_first_mouse(true);
    connect(_clear_button, &QAbstractButton::clicked, this, &VezKeyEquivalentView::clear_key_equivalent);
    // The view may have had its last resize before the button existed, so it is placed here as
    // well as in resizeEvent.
    place_clear_button();
  }
  _clear_button->show();
}

void VezKeyEquivalentView::place_clear_button()
{
  if(!_clear_button)
    return;
  QSize const size = _clear_button->sizeHint();
  // Four pixels from the trailing edge: in a field 120 wide, a button 14 wide starts at 102, or at
  // 4 when the layout runs right to left.
  int const x = layoutDirection() == Qt::RightToLeft ? 4 : width() - 4 - size.width();
  _clear_button->setGeometry(QRect(QPoint(x, (height() - size.height()) / 2), size));
}

void VezKeyEquivalentView::set_recording(bool recording)
{
  if(recording == _recording)
    return;
  // Stored first, since shown_text() below reads it.
  _recording = recording;
  set_show_clear_button(!_event_string.empty() && !_recording);
  set_display_string(shown_text());
  // While recording the view hears every key first, wherever focus is.
  if(_recording)
    qApp->installEventFilter(this);
  else
    qApp->removeEventFilter(this);
}

void VezKeyEquivalentView::clear_key_equivalent()
{
  set_event_string(std::string());
}

bool VezKeyEquivalentView::eventFilter(QObject* watched, QEvent* event)
{
  if(!_recording)
    return VezView::eventFilter(watched, event);
  switch(event->type()) {
    case QEvent::ShortcutOverride:
      // Taken, so no menu shortcut fires; the key press follows.
      event->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      if(is_modifier_key(key->key())) {
        // Depending on the platform, the event's modifiers may lack the key just pressed or still
        // count the one just released, so its flag is set or cleared here. Releasing Shift with
        // Ctrl still held leaves command_flag alone.
        std::uint64_t flags = vez::toolkit::platform_flags(key->modifiers()) & ~vez::toolkit::numeric_pad_flag;
        if(event->type() == QEvent::KeyPress)
          flags |= flag_of_modifier_key(key->key());
        else
          flags &= ~flag_of_modifier_key(key->key());
        std::string const held = vez::toolkit::glyphs_for_flags(flags);
        set_display_string(held.empty() ? recording_placeholder : QString::fromStdString(held));
        return true;
      }
      // Without the auto-repeat test, holding down the Space that started the recording would
      // record Space itself.
      if(event->type() == QEvent::KeyRelease || key->isAutoRepeat())
        return true;
      std::string const recorded = vez::toolkit::event_string_for_key_event(*key, false);
      // A key without a name of its own stays unrecorded; recording goes on.
      if(!vez::toolkit::is_recordable_event_string(recorded))
        return true;
      // Recording is ended separately because an unchanged string makes set_event_string return
      // early; the display still has to leave the placeholder.
      set_event_string(recorded);
      set_recording(false);
      return true;
    }
    default:
      return VezView::eventFilter(watched, event);
  }
}

void VezKeyEquivalentView::keyPressEvent(QKeyEvent* event)
{
  // These are Backspace, Delete (U+F728) and Escape, compared as whole strings, so with Ctrl held
  // they do not clear. While recording they do not get here: the filter takes them and they can
  // become the shortcut. With nothing to clear, they go on to the base class.
  std::string const pressed = vez::toolkit::event_string_for_key_event(*event, false);
  bool const clears = pressed == "\x7F" || pressed == "\xEF\x9C\xA8" || pressed == "\x1B";
  if(clears && !_event_string.empty()) {
    clear_key_equivalent();
    return;
  }
  if(pressed == " ") {
    set_recording(true);
    return;
  }
  VezView::keyPressEvent(event);
}

void VezKeyEquivalentView::mousePressEvent(QMouseEvent* event)
{
  // A click in an inactive window is left to the base class and starts no recording.
  if(!isActiveWindow()) {
    VezView::mousePressEvent(event);
    return;
  }
  if(!hasFocus())
    setFocus(Qt::MouseFocusReason);
  set_recording(true);
}

void VezKeyEquivalentView::set_key_state(std::uint64_t state)
{
  VezView::set_key_state(state);
  if(!(state & window_key) || !(state & first_responder))
    set_recording(false);
  // The release of a modifier held now may go to another application, so the held glyphs are
  // dropped rather than left standing.
  if(_recording && !(state & application_active))
    set_display_string(recording_placeholder);
  update();
}

QSize VezKeyEquivalentView::sizeHint() const
{
  return {fontMetrics().horizontalAdvance(QStringLiteral("Ctrl+Alt+Shift+F12")) + 40, minimumSizeHint().height()};
}

QSize VezKeyEquivalentView::minimumSizeHint() const
{
  // Four pixels above and below the text, but at least 22: a font 12 high gives 22, one 17 high
  // gives 25.
  return {60, std::max(22, QFontMetrics(VezControlFont()).height() + 8)};
}

void VezKeyEquivalentView::resizeEvent(QResizeEvent* event)
{
  VezView::resizeEvent(event);
  place_clear_button();
}

void VezKeyEquivalentView::paintEvent(QPaintEvent* event)
{
  QPainter painter(this);
  QPalette const& colours = palette();
  bool const dark = colours.color(QPalette::Window).lightness() < 128;
  QColor const border = hasFocus() ? colours.color(QPalette::Highlight) : (dark ? colours.color(QPalette::Mid) : QColor(Qt::lightGray));
  // The border is the part of this fill that the inset base colour leaves uncovered, one pixel
  // wide, or two with focus.
  painter.fillRect(rect(), border);
  int const inset = hasFocus() ? 2 : 1;
  painter.fillRect(rect().adjusted(inset, inset, -inset, -inset).intersected(event->rect()), colours.color(QPalette::Base));
  painter.setFont(VezControlFont());
  // Secondary while recording: the text colour, half strong, reads on any
  // background.
  QColor text = colours.color(QPalette::Text);
  if(_recording)
    text.setAlphaF(0.55);
  painter.setPen(text);
  painter.drawText(rect(), Qt::AlignCenter, _display_string);
}
