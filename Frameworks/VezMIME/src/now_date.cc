/*
 * Formats the clock's current second in UTC; the result is empty when the time cannot be broken
 * down.
 */
#include "now_date.h"

#include <platform/clock.h>

#include <chrono>
#include <ctime>

std::string now_date()
{
  std::time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  std::tm utc{};
  if(!gmtime_r(&now, &utc))
    return {};
  char text[32];
  std::size_t const length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return std::string(text, length);
}
