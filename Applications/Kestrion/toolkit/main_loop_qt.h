#pragma once
// The core's main loop turning inside Qt's event loop.
//
// install_qt_main_loop() hands the core a driver bound to Qt's loop: the
// driver's wake() posts an event from any thread, and on that event (or its
// timer, or a ready descriptor) the main queue's ready blocks, due timers and
// sources run on the main thread between Qt's own events. The core's private
// modes (a runner's wait, serve_until) still turn inside it: their wait turns
// Qt's loop once without user input.
//
// Holding the loop: while the core waits in a nested turn or shows an alert
// it raised, no main-queue block runs out of order and no user input reaches
// a window (main_loop_hold_t). Input meanwhile is held back and delivered
// after the hold (a nested wait) or refused (an application-modal alert, as
// the desktop does outside a modal dialog); blocks posted meanwhile run after
// it, in the order they were posted.
//
// Main thread only, except where a comment says otherwise. Needs a
// QApplication (or QGuiApplication) that lives longer than the driver.
#include <platform/main_loop_driver.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>

#include <cstdint>
#include <memory>

class QWidget;

namespace vez::toolkit {

// Installs the Qt driver for the core's main loop and the input gate; returns
// false (after an "Error: " line) without a Qt application or off the main thread.
bool install_qt_main_loop();
// Gives the main loop back to the poll driver (tests, shutdown).
void uninstall_qt_main_loop();
bool qt_main_loop_installed();

// How many times Qt woke the core's loop (posted wake-ups, timer firings and
// ready descriptors) since installation; the benchmark reads it to show that
// an idle loop is not woken.
std::uint64_t qt_main_loop_wakeups();

// While one exists, the core's main queue is not served from Qt's loop and
// user input to windows is held back; the innermost hold decides what happens
// to input. `allowed` (may be null) is the one window that still gets input,
// the alert the core is showing.
class main_loop_hold_t {
public:
  enum class input_t { defer, refuse };
  explicit main_loop_hold_t(input_t input, QWidget* allowed = nullptr);
  ~main_loop_hold_t();
  main_loop_hold_t(main_loop_hold_t const&) = delete;
  main_loop_hold_t& operator=(main_loop_hold_t const&) = delete;
};

// Whether a hold is in force now.
bool main_loop_held();

} // namespace vez::toolkit
