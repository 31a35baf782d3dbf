#pragma once
// Gives keyboard focus to one button of an alert, for questions whose safe
// answer is not the default button. The change is made once the dialog has
// set up its own focus (a queued call of Qt's loop, which also runs while a
// core alert holds the core's main queue); it does nothing when the alert or
// the button is gone by then. Main thread.
class QAbstractButton;
class QMessageBox;

void VezMakeNSAlertButtonFirstResponder(QMessageBox* alert, QAbstractButton* button);
