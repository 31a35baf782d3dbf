#pragma once
// When delayed work is due. A deadline is measured either on the monotonic
// clock (a delay from now: it neither jumps nor stalls when the wall clock is
// set) or on the wall clock (an instant in Unix time: it moves with the wall
// clock). Both readings come from <platform/clock.h>, so a test that pins the
// clock decides when timers are due.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vez::dispatch {

class deadline_t {
public:
  enum class kind_t { monotonic, wall };

  // Due at once (at the target's next turn).
  static deadline_t now();
  // A delay from now. Negative or NaN delays count as 0; delays too long to
  // represent (about 292 years or more, infinity) never come due.
  static deadline_t after(double seconds);
  static deadline_t after(std::chrono::nanoseconds delay);
  // An instant of the wall clock, in seconds since 1970 (fractions kept).
  // NaN counts as "now"; instants beyond the representable range never come due.
  static deadline_t at_wall_time(double seconds_since_1970);
  static deadline_t forever();
  // A deadline from its two halves as kind() and nanoseconds() give them.
  static deadline_t make(kind_t kind, std::int64_t ns) { return deadline_t(kind, ns); }

  kind_t kind() const { return _kind; }
  bool is_forever() const { return _ns == INT64_MAX; }
  // Nanoseconds on the deadline's own clock (see clock::monotonic_now, clock::now).
  std::int64_t nanoseconds() const { return _ns; }

  bool is_due() const;
  // Time left until due (zero when due); no value when it never comes due.
  std::optional<std::chrono::nanoseconds> remaining() const;

private:
  deadline_t(kind_t kind, std::int64_t ns) : _kind(kind), _ns(ns) {}
  kind_t _kind;
  std::int64_t _ns;
};

// The current readings of both clocks that deadlines are measured on.
struct clock_reading_t {
  std::int64_t monotonic_ns;
  std::int64_t wall_ns;
  static clock_reading_t take();
  // Nanoseconds past the deadline (negative while it is still ahead).
  std::int64_t overdue(deadline_t const& deadline) const;
};

// A timeout that the standard waits can add to the current time without
// overflowing: at most a year (a wait that long is a wait without limit).
std::chrono::nanoseconds bounded_wait(std::chrono::nanoseconds timeout);

// Tells every waiter on timers (the main loop and the timer thread of the other
// queues) that the clock was set or moved, so that timers which are now due fire
// without waiting in real time. Pinned clocks in tests call it; any thread.
void clock_changed();

} // namespace vez::dispatch
