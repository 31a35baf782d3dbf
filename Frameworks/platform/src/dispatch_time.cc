#include "dispatch_time.h"

#include "clock.h"
#include "dispatch_timers.h"
#include "main_loop.h"

#include <algorithm>
#include <cmath>

namespace vez::dispatch {
namespace {

constexpr std::int64_t forever_ns = INT64_MAX;
// Wall instants far in the past are simply due; keeping them well above INT64_MIN
// keeps every difference with a current reading representable.
constexpr std::int64_t earliest_wall_ns = INT64_MIN / 2;

std::int64_t wall_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_now_ns()
{
  return clock::monotonic_now().count();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
  std::int64_t sum;
  if(__builtin_add_overflow(a, b, &sum))
    return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

} // namespace

deadline_t deadline_t::now()
{
  return deadline_t(kind_t::monotonic, monotonic_now_ns());
}

deadline_t deadline_t::after(double seconds)
{
  if(std::isnan(seconds) || seconds <= 0)
    return now();
  double const ns = seconds * 1e9;
  if(ns >= 9.2e18)
    return forever();
  return after(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

deadline_t deadline_t::after(std::chrono::nanoseconds delay)
{
  if(delay.count() <= 0)
    return now();
  std::int64_t const due = saturating_add(monotonic_now_ns(), delay.count());
  return due == INT64_MAX ? forever() : deadline_t(kind_t::monotonic, due);
}

deadline_t deadline_t::at_wall_time(double seconds_since_1970)
{
  if(std::isnan(seconds_since_1970))
    return deadline_t(kind_t::wall, wall_now_ns());
  double const ns = seconds_since_1970 * 1e9;
  if(ns >= 9.2e18)
    return forever();
  if(ns <= static_cast<double>(earliest_wall_ns))
    return deadline_t(kind_t::wall, earliest_wall_ns);
  return deadline_t(kind_t::wall, static_cast<std::int64_t>(ns));
}

deadline_t deadline_t::forever()
{
  return deadline_t(kind_t::monotonic, forever_ns);
}

bool deadline_t::is_due() const
{
  return !is_forever() && clock_reading_t::take().overdue(*this) >= 0;
}

std::optional<std::chrono::nanoseconds> deadline_t::remaining() const
{
  if(is_forever())
    return std::nullopt;
  std::int64_t const overdue = clock_reading_t::take().overdue(*this);
  return std::chrono::nanoseconds(overdue >= 0 ? 0 : -overdue);
}

clock_reading_t clock_reading_t::take()
{
  return clock_reading_t{monotonic_now_ns(), wall_now_ns()};
}

std::int64_t clock_reading_t::overdue(deadline_t const& deadline) const
{
  if(deadline.is_forever())
    return INT64_MIN;
  std::int64_t const now = deadline.kind() == deadline_t::kind_t::wall ? wall_ns : monotonic_ns;
  std::int64_t difference;
  if(__builtin_sub_overflow(now, deadline.nanoseconds(), &difference))
    return now < deadline.nanoseconds() ? INT64_MIN : INT64_MAX;
  return difference;
}

std::chrono::nanoseconds bounded_wait(std::chrono::nanoseconds timeout)
{
  return std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
}

void clock_changed()
{
  main_loop::detail::wake();
  detail::wake_timer_thread();
}

} // namespace vez::dispatch
