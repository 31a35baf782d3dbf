#pragma once
// The offscreen harness of the interface's tests: one QApplication for the
// whole test binary (made by qt_test_main.cc on the offscreen platform) and
// helpers that turn Qt's loop and the core's main loop together.
#include <chrono>
#include <functional>

namespace ks::test {

// Turns both loops until `done` answers true or the time passes; returns
// `done`'s last answer. With the Qt driver installed the core's loop turns
// inside Qt's; without it, each round also turns the core's own loop once.
bool pump_both(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Turns both loops for a while, for tests that show something does not happen.
void pump_for(std::chrono::milliseconds duration);

} // namespace ks::test
