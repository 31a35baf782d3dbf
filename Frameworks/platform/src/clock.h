#pragma once
// The one source of "now" for the core. Code that compares against the current
// time asks here, so tests can pin the clock instead of sleeping.
#include <chrono>
#include <functional>

namespace vez::clock {

using time_point_t = std::chrono::system_clock::time_point;
using now_function_t = std::function<time_point_t()>;

time_point_t now();

// Seconds since 1970-01-01 00:00:00 UTC, with fractions.
double now_since_1970();

// Installs a replacement for the whole process; an empty function restores the
// system clock. Returns the previous function. A reading begun on another
// thread before the call may still run the previous function after it
// returns: what that function reads must live on with its copies.
now_function_t set_now_function(now_function_t fn);

// Whether a replacement function is installed (the clock is pinned).
bool is_pinned();

// A reading for measuring intervals: unlike now(), it does not jump when the
// wall clock is set. While a replacement function is installed it follows that
// function instead (as time since 1970), so a pinned test drives relative
// timers as well as wall-clock ones.
std::chrono::nanoseconds monotonic_now();

} // namespace vez::clock
