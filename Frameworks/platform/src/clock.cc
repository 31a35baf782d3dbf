#include "clock.h"

#include <mutex>

namespace vez::clock {
namespace {

std::mutex& clock_mutex()
{
  static std::mutex mutex;
  return mutex;
}

now_function_t& override_function()
{
  static now_function_t fn;
  return fn;
}

} // namespace

time_point_t now()
{
  now_function_t fn;
  {
    std::lock_guard<std::mutex> lock(clock_mutex());
    fn = override_function();
  }
  return fn ? fn() : std::chrono::system_clock::now();
}

double now_since_1970()
{
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::chrono::nanoseconds monotonic_now()
{
  now_function_t fn;
  {
    std::lock_guard<std::mutex> lock(clock_mutex());
    fn = override_function();
  }
  if(fn)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(fn().time_since_epoch());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

now_function_t set_now_function(now_function_t fn)
{
  std::lock_guard<std::mutex> lock(clock_mutex());
  now_function_t previous = std::move(override_function());
  override_function() = std::move(fn);
  return previous;
}

bool is_pinned()
{
  std::lock_guard<std::mutex> lock(clock_mutex());
  return bool(override_function());
}

} // namespace vez::clock
