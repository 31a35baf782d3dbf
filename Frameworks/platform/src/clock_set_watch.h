#pragma once
// Telling interested code that the wall clock was set. A jump forward makes
// wall-clock timers due, but a jump back makes nothing due, so what depends on
// "now" between its timers (relative-date queries such as "received within
// 7 days") would keep an answer for a moment that is no longer now.
//
// The main loop reports the kernel's notice that the real-time clock was set;
// a pinned clock reports its own sets. Observers run on the main thread: at
// once when the report comes from it, else posted to the main queue.
#include <cstdint>
#include <functional>

namespace vez::clock {

using set_observer_t = std::function<void()>;

// Returns a token for remove_set_observer. Main thread only.
std::uint64_t add_set_observer(set_observer_t observer);
// Unknown tokens are ignored. Main thread only.
void remove_set_observer(std::uint64_t token);

// The clock was set; any thread.
void was_set();

} // namespace vez::clock
