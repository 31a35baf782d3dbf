#pragma once
// Pins vez::clock::now() to a settable instant for the life of the object.
// Setting or moving it wakes the dispatch layer's timers, so those that are now
// due fire at the main loop's next turn without real waiting; setting it is
// also reported as the clock being set (vez::clock::was_set), advancing it is
// time passing. Any thread may read the pinned clock; the instant is shared
// with the installed function, since a reading begun before the object goes
// (the timer thread's) may still run that function afterwards.
#include <platform/clock.h>

#include <atomic>
#include <memory>

namespace ks::test {

class fixed_clock_t {
public:
  explicit fixed_clock_t(double seconds_since_1970);
  ~fixed_clock_t();
  fixed_clock_t(fixed_clock_t const&) = delete;
  fixed_clock_t& operator=(fixed_clock_t const&) = delete;

  void set(double seconds_since_1970);
  void advance(double seconds);
  double seconds() const { return *_seconds; }

private:
  std::shared_ptr<std::atomic<double>> _seconds;
  vez::clock::now_function_t _previous;
};

} // namespace ks::test
