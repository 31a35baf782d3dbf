/*
 * Installs a now function that reads a shared atomic, and puts the earlier function back on
 * destruction; each change of the time is followed by clock_changed.
 */
#include "fixed_clock.h"

#include <platform/clock_set_watch.h>
#include <platform/dispatch_time.h>

namespace ks::test {

fixed_clock_t::fixed_clock_t(double seconds_since_1970) : _seconds(std::make_shared<std::atomic<double>>(seconds_since_1970))
{
  _previous = vez::clock::set_now_function([seconds = _seconds]{
    // A double duration keeps fractions, so 1.5 becomes 1500 ms before the cast to the system
    // clock's ticks.
    auto const since_epoch = std::chrono::duration<double>(seconds->load());
    return vez::clock::time_point_t(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  });
  vez::dispatch::clock_changed();
}

fixed_clock_t::~fixed_clock_t()
{
  vez::clock::set_now_function(std::move(_previous));
  vez::dispatch::clock_changed();
}

void fixed_clock_t::set(double seconds_since_1970)
{
  *_seconds = seconds_since_1970;
  // The new time is stored first, so a timer woken by this call reads it.
  vez::dispatch::clock_changed();
  vez::clock::was_set();
}

void fixed_clock_t::advance(double seconds)
{
  *_seconds = *_seconds + seconds;
  vez::dispatch::clock_changed();
}

} // namespace ks::test
