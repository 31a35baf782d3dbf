#include "input_gate.h"

#include "key_mapping.h"

#include <platform/input_event.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QDropEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include <deque>
#include <memory>
#include <vector>

namespace vez::toolkit {
namespace {

bool is_key(QEvent::Type type)
{
  switch(type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod: // text typed through an input method
      return true;
    default:
      return false;
  }
}

bool is_pointer(QEvent::Type type)
{
  switch(type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::NativeGesture: // a swipe is Back or Forward in a window
    case QEvent::Gesture:
      return true;
    default:
      return false;
  }
}

// A drag brought over a window. Its data is the drag's, gone once the drag
// ends, so it is never kept for later: under a hold it is refused.
bool is_drop(QEvent::Type type)
{
  switch(type) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

struct hold_t {
  bool defer;
  QPointer<QWidget> allowed;
};

struct deferred_t {
  QPointer<QObject> receiver;
  std::unique_ptr<QEvent> event;
};

class VezInputGate final : public QObject {
public:
  std::vector<hold_t> holds;
  std::deque<deferred_t> deferred;
  input_event_t::kind_t last_kind = input_event_t::kind_t::other;

  bool eventFilter(QObject* receiver, QEvent* event) override
  {
    QEvent::Type const type = event->type();
    if(is_drop(type)) {
      if(holds.empty() || allowed(receiver))
        return false;
      auto* drop = static_cast<QDropEvent*>(event);
      drop->setDropAction(Qt::IgnoreAction);
      drop->ignore();
      return true;
    }
    bool const key = is_key(type);
    if(!key && !is_pointer(type))
      return false;
    if(!holds.empty() && !allowed(receiver)) {
      if(holds.back().defer)
        deferred.push_back(deferred_t{receiver, std::unique_ptr<QEvent>(event->clone())});
      return true;
    }
    last_kind = key ? input_event_t::kind_t::key : input_event_t::kind_t::mouse;
    return false;
  }

  // Input the innermost hold lets through: that for its allowed window.
  bool allowed(QObject* receiver) const
  {
    QWidget* const window = holds.back().allowed;
    if(!window)
      return false;
    // The alert's own windows (its help) are the alert's too.
    if(auto* widget = qobject_cast<QWidget*>(receiver)) {
      for(QWidget* top = widget->window(); top; top = top->parentWidget() ? top->parentWidget()->window() : nullptr)
        if(top == window)
          return true;
      return false;
    }
    if(auto* handle = qobject_cast<QWindow*>(receiver)) {
      for(QWindow* top = handle; top; top = top->transientParent())
        if(top == window->windowHandle())
          return true;
      return false;
    }
    return false;
  }

  void release_deferred()
  {
    // Posted, not sent: they reach their windows from Qt's loop after what
    // the hold was for has finished, in the order they came.
    std::deque<deferred_t> pending;
    pending.swap(deferred);
    for(deferred_t& entry : pending)
      if(entry.receiver)
        QCoreApplication::postEvent(entry.receiver, entry.event.release());
  }
};

VezInputGate* the_gate = nullptr;

} // namespace

void install_input_gate()
{
  if(the_gate || !QCoreApplication::instance())
    return;
  the_gate = new VezInputGate;
  the_gate->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(the_gate);
  vez::set_current_event_provider([]() -> std::optional<input_event_t> {
    if(!the_gate)
      return std::nullopt;
    input_event_t event;
    event.kind = the_gate->last_kind;
    event.modifier_flags = platform_flags(QGuiApplication::keyboardModifiers());
    return event;
  });
}

void push_input_hold(bool defer, QWidget* allowed)
{
  if(the_gate)
    the_gate->holds.push_back(hold_t{defer, allowed});
}

void pop_input_hold()
{
  if(!the_gate || the_gate->holds.empty())
    return;
  the_gate->holds.pop_back();
  if(the_gate->holds.empty())
    the_gate->release_deferred();
}

std::size_t deferred_input_count()
{
  return the_gate ? the_gate->deferred.size() : 0;
}

} // namespace vez::toolkit
