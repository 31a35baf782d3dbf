/*
 * Moves an alert's keyboard focus through a call queued on the alert itself.
 */
#include "alert_focus.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>

void VezMakeNSAlertButtonFirstResponder(QMessageBox* alert, QAbstractButton* button)
{
  // Held weakly because either widget may be deleted before the queued call runs.
  QPointer<QMessageBox> const weak_alert(alert);
  QPointer<QAbstractButton> const weak_button(button);
  QMetaObject::invokeMethod(alert, [weak_alert, weak_button] {
    if(!weak_alert || !weak_button)
      return;
    weak_button->setFocus(Qt::OtherFocusReason);
  }, Qt::QueuedConnection);
}
