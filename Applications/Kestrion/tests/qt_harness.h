#pragma once
// The offscreen harness of the interface's tests: one QApplication for the
// whole test binary (made by qt_test_main.cc on the offscreen platform) and
// helpers that turn Qt's loop and the core's main loop together.
#include <chrono>
#include <functional>

class QWidget;

namespace ks::test {

// Turns both loops until `done` answers true or the time passes; returns
// `done`'s last answer. With the Qt driver installed the core's loop turns
// inside Qt's; without it, each round also turns the core's own loop once.
bool pump_both(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Turns both loops for a while, for tests that show something does not happen.
void pump_for(std::chrono::milliseconds duration);

// With the environment variable `variable` set to a file name, writes the
// widget as shown to that PNG, in the grab tools' style (`variable` with
// "_STYLE" appended: "dark" for the dark palette). True when nothing was
// asked or the file was written. The widget takes its own size first unless
// `keep_size` (a maximised window keeps the screen's).
bool grab_when_asked(QWidget* widget, char const* variable, bool keep_size = false);

} // namespace ks::test
