#include "application_window.h"

#include "key_mapping.h"

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>

namespace {

VezDeleteKeyWindow::key_handler_t& key_bindings()
{
  static VezDeleteKeyWindow::key_handler_t handler;
  return handler;
}

// A press of a modifier key alone is no key of its own.
bool is_modifier_key(int key)
{
  switch(key) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Meta: case Qt::Key_Alt: case Qt::Key_AltGr:
    case Qt::Key_CapsLock: case Qt::Key_NumLock: case Qt::Key_Super_L: case Qt::Key_Super_R:
    case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
      return true;
    default:
      return false;
  }
}

bool is_key_equivalent(QKeyEvent const& event)
{
  return !is_modifier_key(event.key()) && (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
}

// Swallows the one key press that follows a key equivalent the window
// controller consumed, so that the focused widget does not type it too.
class VezKeySwallower final : public QObject {
public:
  VezKeySwallower(QWidget* target, int key) : _target(target), _key(key) { target->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if(event->type() != QEvent::KeyPress)
      return false;
    bool const same = static_cast<QKeyEvent*>(event)->key() == _key;
    if(_target)
      _target->removeEventFilter(this);
    deleteLater();
    return same;
  }

private:
  QPointer<QWidget> _target;
  int _key;
};

} // namespace

VezDeleteKeyWindow::VezDeleteKeyWindow(QWidget* parent) : QMainWindow(parent)
{
}

void VezDeleteKeyWindow::set_key_bindings(key_handler_t handler)
{
  key_bindings() = std::move(handler);
}

bool VezDeleteKeyWindow::event(QEvent* event)
{
  // A shortcut override travels from the focused widget up to its window;
  // accepting it keeps the key from the menu shortcuts.
  if(event->type() == QEvent::ShortcutOverride && _key_equivalents) {
    auto* key = static_cast<QKeyEvent*>(event);
    if(is_key_equivalent(*key) && _key_equivalents(vez::toolkit::event_string_for_key_event(*key, false))) {
      key->accept();
      if(QWidget* focus = QApplication::focusWidget(); focus && focus->window() == this)
        new VezKeySwallower(focus, key->key());
      else
        new VezKeySwallower(this, key->key());
      return true;
    }
  }
  return QMainWindow::event(event);
}

void VezDeleteKeyWindow::keyPressEvent(QKeyEvent* event)
{
  if(!is_modifier_key(event->key()) && key_bindings() && key_bindings()(vez::toolkit::event_string_for_key_event(*event, true))) {
    event->accept();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

VezDeleteKeyWindow* GetWindowForView(QWidget* view)
{
  if(view)
    if(auto* own = dynamic_cast<VezDeleteKeyWindow*>(view->window()))
      return own;
  return dynamic_cast<VezDeleteKeyWindow*>(QApplication::activeWindow());
}
