#include "date.h"

#include <foundation/no_header_value.h>
#include <platform/clock.h>
#include <platform/log.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

namespace vez {

namespace {

// Dates further than this from the epoch (about 30 million years) are refused
// on reading and print as empty text: time_t and the broken-down year could
// not hold them everywhere.
constexpr double seconds_limit = 1e15;

std::optional<double> parse_unix_time(std::string const& text)
{
  struct tm broken_down = {};
  if(!strptime(text.c_str(), "%F %T %z", &broken_down))
    return std::nullopt;

  // mktime would apply the local zone and ignore the parsed offset; the text's
  // own offset must decide the instant, so compute in UTC and subtract it.
  long const offset = broken_down.tm_gmtoff;
  errno = 0;
  time_t const utc = timegm(&broken_down);
  if(utc == time_t(-1) && errno != 0)
    return std::nullopt;
  return double(utc) - double(offset);
}

} // namespace

std::optional<date_t> date_t::parse(std::string_view text)
{
  std::string copy(text); // strptime needs a terminated string

  // strptime reads at most four year digits and no sign, yet strftime writes
  // years such as 10000 or -5. Such a year is replaced by one in the same
  // 400-year cycle of the calendar, and the cycles are added back afterwards.
  double shift = 0;
  bool const negative = !copy.empty() && copy[0] == '-';
  size_t const digits_end = copy.find_first_not_of("0123456789", negative ? 1 : 0);
  long long year = 0;
  bool const long_year = digits_end != std::string::npos && copy[digits_end] == '-'
    && (negative || digits_end > 4) && digits_end <= 12 // further years lie beyond the limit anyway
    && std::from_chars(copy.data(), copy.data() + digits_end, year).ec == std::errc()
    && digits_end > (negative ? 1u : 0u);
  if(long_year)
  {
    long long const cycles = (year - 2000) / 400 - (year < 2000 && (year - 2000) % 400 != 0 ? 1 : 0);
    long long const proxy = year - cycles * 400;
    copy = std::to_string(proxy) + copy.substr(digits_end);
    shift = double(cycles) * 146097.0 * 86400.0;
  }

  std::optional<double> const unix_time = parse_unix_time(copy);
  if(!unix_time || std::fabs(*unix_time + shift) > seconds_limit)
    return std::nullopt;
  return from_seconds_since_1970(*unix_time + shift);
}

date_t date_t::now()
{
  return from_seconds_since_1970(clock::now_since_1970());
}

date_t::date_t(std::string_view text)
{
  if(is_no_header_value(text))
    return;
  if(auto date = parse(text))
    *this = *date;
  else
    vez::log::error("Error parsing date: ‘%.*s’", int(text.size()), text.data());
}

std::string to_s(date_t date, char const* format)
{
  double const seconds = date_t(std::round(date.value())).seconds_since_1970();
  if(!std::isfinite(seconds) || std::fabs(seconds) > seconds_limit)
    return std::string();

  time_t const when = time_t(seconds);
  struct tm local = {};
  if(!localtime_r(&when, &local))
    return std::string();

  // Formats longer than the usual 64 bytes get a larger buffer rather than a
  // truncated or empty result; strftime gives 0 both for "too small" and for
  // an empty result, so the size is bounded.
  for(size_t size = 64; size <= 64 * 1024; size *= 4)
  {
    std::vector<char> buffer(size);
    size_t const length = strftime(buffer.data(), buffer.size(), format, &local);
    if(length > 0 || size == 64 * 1024)
      return std::string(buffer.data(), length);
  }
  return std::string();
}

} // namespace vez
