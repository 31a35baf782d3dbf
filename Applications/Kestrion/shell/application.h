#pragma once
// The start and end of the application around Qt's event loop. Main thread.
class QApplication;

namespace ks::shell {

// Names the application, installs the hooks into the core (hooks.h), starts
// the core with its event scripts and the counters, opens the main window
// and turns Qt's loop until the last window closes or Quit; then gives the
// core's main loop back and returns the exit status.
int run_application(QApplication& app, int argc, char** argv);

} // namespace ks::shell
