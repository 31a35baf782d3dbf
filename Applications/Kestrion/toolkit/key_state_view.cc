/*
 * Folds application activity, window activation and focus within the window into one bit set,
 * recomputed in full after each relevant signal or event.
 */
#include "key_state_view.h"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>

VezView::VezView(QWidget* parent) : QWidget(parent)
{
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { update_key_state(); });
}

void VezView::update_key_state()
{
  std::uint64_t state = 0;
  if(QGuiApplication::applicationState() == Qt::ApplicationActive)
    state |= application_active;
  if(isActiveWindow())
    state |= window_main | window_key;
  // Focus within its window: the window keeps it while another is active.
  if(window()->focusWidget() == this)
    state |= first_responder;
  // An override of set_key_state() must also call the base, which stores the value; otherwise this
  // comparison sees a change at every later event.
  if(state != _key_state)
    set_key_state(state);
}

bool VezView::event(QEvent* event)
{
  bool const handled = QWidget::event(event);
  switch(event->type()) {
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ActivationChange:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      update_key_state();
      break;
    default:
      break;
  }
  return handled;
}
