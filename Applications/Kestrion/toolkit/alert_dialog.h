#pragma once
// Alerts as Qt dialogs: the core's alert service (platform/alert.h) and the
// interface's own questions.
//
// A core alert is application-modal: while it is up no other window gets
// input and the core's main queue waits (main_loop_hold_t); what was posted
// meanwhile runs after it, in order. An alert with a time-out that nobody
// answers ends with its `headless_response`. A request made off the main
// thread is carried to it (show_on_main_thread), so a worker's alert is
// answered while the main thread waits in serve_until. A note nobody waits
// for (waits_for_answer off) is left up, application-modal, and answered
// first_button at once: the core's work goes on while it is open. A question
// asked later (alert::ask_later) is left up the same way; its answer goes to
// the core's main queue when it is given, outside whatever the core had open
// as it asked.
//
// Main thread, except the installed service, which any thread may call.
#include <platform/alert.h>

#include <functional>
#include <string>

class QMessageBox;
class QWidget;

namespace vez::toolkit {

// Installs the dialog service and the source of the modifier keys held at an
// answer.
void install_alert_service();
void uninstall_alert_service();

// Shows one alert as a dialog over `parent` (may be null) and returns its
// answer: first_button + n, cancelled when it was closed without a button, or
// the headless response when its time-out passed.
int show_alert_dialog(vez::alert::request_t const& request, QWidget* parent = nullptr);

// An alert the user may ask not to see again. With the boolean user default
// under `suppression_key` already on, nothing is shown and `completion` gets
// first_button at once: the box is only ever recorded when the first button
// ends the alert, so the remembered choice is the first button and the
// caller goes on. A box ticked with another button records nothing.
void show_suppressible_alert(vez::alert::request_t const& request, std::string const& suppression_key,
  std::function<void(int response)> const& completion, QWidget* parent = nullptr);

// Shows a note nobody waits for as a dialog over `parent` (may be null) and
// returns at once: it stays up, application-modal, while the core goes on,
// until it is answered, its time-out passes or its parent goes.
void show_note_dialog(vez::alert::request_t const& request, QWidget* parent = nullptr);

// The text of the suppression box, for tests and accessibility.
extern char const* const suppression_box_title;

} // namespace vez::toolkit
