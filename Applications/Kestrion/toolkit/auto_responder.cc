/*
 * Remembers the widget that had focus before a temporary one took it, and hands focus back when
 * the watched view gets its Hide event.
 */
#include "auto_responder.h"

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>

VezAutoResponderViewController::VezAutoResponderViewController(QWidget* view, QObject* parent)
  : QObject(parent), _view(view)
{
  if(view)
    view->installEventFilter(this);
}

bool VezAutoResponderViewController::make_temporary_first_responder(QWidget* widget)
{
  if(!widget || !_view)
    return false;
  QWidget* const before = _view->window()->focusWidget();
  widget->setFocus(Qt::OtherFocusReason);
  // In a window that is not active, setFocus changes only the window's own focus widget, so that
  // counts as success too.
  if(!widget->hasFocus() && QApplication::focusWidget() != widget && _view->window()->focusWidget() != widget)
    return false;
  // Focusing the same widget twice must not make it its own predecessor.
  if(before && before != widget)
    _previous = before;
  return true;
}

void VezAutoResponderViewController::view_will_disappear()
{
  if(!_view)
    return;
  QWidget* const window = _view->window();
  QWidget* const focused = window->focusWidget();
  bool const focus_inside = focused && (focused == _view || _view->isAncestorOf(focused));
  // Focus that already sits outside the view is left alone.
  if(focus_inside && _previous && _previous->window() == window && !_view->isAncestorOf(_previous))
    _previous->setFocus(Qt::OtherFocusReason);
}

bool VezAutoResponderViewController::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _view && event->type() == QEvent::Hide)
    view_will_disappear();
  return QObject::eventFilter(watched, event);
}
