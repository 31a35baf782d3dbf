#include "time_units.h"
#include "regexp.h"

#include <platform/clock.h>

#include <unicode/uchar.h>
#include <unicode/ucal.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace {

constexpr int64_t days_in_month[14] = { 31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0 };
constexpr int64_t days_in_month_in_leap_year[14] = { 31, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0 };

// Seconds per unit of a relative time: decade, year, month, week, day, hour,
// minute, second.
constexpr uint64_t multiplicators[8] = { 315360000, 31536000, 2592000, 604800, 86400, 3600, 60, 1 };

constexpr int64_t seconds_per_day = 86400;
constexpr int64_t seven_day_offset = 7 * seconds_per_day;

// Real zones lie within a day of UTC; an offset beyond a week is no zone at
// all and would only overflow the arithmetic, so it counts as "no zone given".
constexpr int64_t max_zone_offset = seven_day_offset;

// The offset of the first week start after the epoch is computed on the first
// week flooring; this value means "not known yet".
constexpr int64_t unknown_week_offset = 42;
std::atomic<int64_t> first_epoch_day_offset{ unknown_week_offset };

bool is_leap_year(int64_t year)
{
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int64_t const* month_lengths(int64_t year)
{
  return is_leap_year(year) ? days_in_month_in_leap_year : days_in_month;
}

bool is_digit_at(std::string_view text, size_t pos)
{
  return pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
}

// One or two digits: a non-digit at `pos` gives 0, one at `pos + 1` ends the number.
int64_t two_digits_at(std::string_view text, size_t pos)
{
  if(!is_digit_at(text, pos))
    return 0;
  int64_t value = text[pos] - '0';
  if(is_digit_at(text, pos + 1))
    value = value * 10 + (text[pos + 1] - '0');
  return value;
}

using fields_t = civil_time_t;

// Moves the fields by less than a day, one carry at a time, as the store's
// date text is moved into another zone.
void shift_fields(fields_t& f, int64_t shift)
{
  int64_t const magnitude = shift < 0 ? -shift : shift;
  int64_t const minutes = magnitude / 60 % 60;
  int64_t const hours = magnitude / 3600;
  if(shift > 0)
  {
    f.minute += minutes;
    if(f.minute >= 60)
    {
      f.minute -= 60;
      f.hour += 1;
    }
    f.hour += hours;
    if(f.hour >= 24)
    {
      f.hour -= 24;
      if(++f.day > month_lengths(f.year)[f.month])
      {
        f.day = 1;
        if(++f.month == 13)
        {
          f.month = 1;
          f.year += 1;
        }
      }
    }
  }
  else
  {
    f.minute -= minutes;
    if(f.minute < 0)
    {
      f.minute += 60;
      f.hour -= 1;
    }
    f.hour -= hours;
    if(f.hour < 0)
    {
      f.hour += 24;
      if(--f.day == 0)
      {
        f.day = month_lengths(f.year)[f.month - 1];
        if(--f.month == 0)
        {
          f.month = 12;
          f.year -= 1;
        }
      }
    }
  }
}

void floor_fields(fields_t& f, epoch_floor_t floor)
{
  switch(floor)
  {
    case epoch_floor_year:   f.month = 1; [[fallthrough]];
    case epoch_floor_month:  f.day = 1; [[fallthrough]];
    case epoch_floor_week:
    case epoch_floor_day:    f.hour = 0; [[fallthrough]];
    case epoch_floor_hour:   f.minute = 0; [[fallthrough]];
    case epoch_floor_minute: f.second = 0; break;
    case epoch_floor_none:   break;
  }
}

// Sunday is 1, as the calendar counts. Nothing when no calendar is available.
int first_weekday_of_current_calendar()
{
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar = ucal_open(nullptr, -1, nullptr, UCAL_DEFAULT, &status);
  if(U_FAILURE(status) || !calendar)
    return 0;
  int32_t const first = ucal_getAttribute(calendar, UCAL_FIRST_DAY_OF_WEEK);
  ucal_close(calendar);
  return first >= 1 && first <= 7 ? first : 0;
}

int64_t week_offset()
{
  int64_t offset = first_epoch_day_offset.load(std::memory_order_relaxed);
  if(offset == unknown_week_offset)
  {
    // 1 January 1970 was a Thursday; a week starting on Sunday (1) first
    // starts three days later.
    if(int const first = first_weekday_of_current_calendar())
    {
      offset = int64_t(seconds_in_time_unit((first + 2) % 7, "days"));
      first_epoch_day_offset.store(offset, std::memory_order_relaxed);
    }
  }
  return offset;
}

struct tm local_now()
{
  time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  struct tm local = {};
  localtime_r(&now, &local);
  return local;
}

uint64_t saturating_multiply(uint64_t a, uint64_t b)
{
  uint64_t result;
  return __builtin_mul_overflow(a, b, &result) ? std::numeric_limits<uint64_t>::max() : result;
}

uint64_t saturating_add(uint64_t a, uint64_t b)
{
  uint64_t result;
  return __builtin_add_overflow(a, b, &result) ? std::numeric_limits<uint64_t>::max() : result;
}

// A run of decimal digits of any script, as the pattern's \d takes them.
uint64_t decimal_value(std::string_view digits)
{
  uint64_t value = 0;
  int32_t i = 0;
  int32_t const length = int32_t(std::min<size_t>(digits.size(), INT32_MAX));
  while(i < length)
  {
    UChar32 c;
    U8_NEXT(digits.data(), i, length, c);
    int32_t const digit = c < 0 ? -1 : u_charDigitValue(c);
    if(digit < 0)
      break;
    value = saturating_add(saturating_multiply(value, 10), uint64_t(digit));
  }
  return value;
}

} // namespace

int64_t floored_optimized_seconds_since_epoch(std::string_view text, int64_t zone, epoch_floor_t floor)
{
  if(zone > max_zone_offset || zone < -max_zone_offset)
    zone = 0;
  if(floor < epoch_floor_year || floor > epoch_floor_none)
    floor = epoch_floor_none;

  fields_t f;
  f.year = 0;
  for(size_t i = 0; i < 4 && is_digit_at(text, i); ++i)
    f.year = f.year * 10 + (text[i] - '0');
  f.month = std::clamp<int64_t>(two_digits_at(text, 5), 1, 12);
  f.day = std::clamp<int64_t>(two_digits_at(text, 8), 1, 31);
  f.hour = std::min<int64_t>(two_digits_at(text, 11), 23);
  f.minute = std::min<int64_t>(two_digits_at(text, 14), 59);
  f.second = floor == epoch_floor_none ? std::min<int64_t>(two_digits_at(text, 17), 59) : 0;

  int64_t own_offset = 0;
  if(text.size() > 19 && text[19] == ' ')
  {
    own_offset = two_digits_at(text, 21) * 3600 + two_digits_at(text, 23) * 60;
    if(!(text.size() > 20 && text[20] == '+'))
      own_offset = -own_offset;
  }

  // The zone whose midnight, hour or week start the result falls on.
  int64_t floor_zone = own_offset;
  int64_t result = 0;
  if(floor != epoch_floor_none && zone != 0 && zone != own_offset)
  {
    floor_zone = zone;
    int64_t const shift = zone - own_offset;
    if(shift > -seconds_per_day && shift < seconds_per_day)
    {
      shift_fields(f, shift);
      if(f.year < 1)
        return 0;
      floor_fields(f, floor);
      result = seconds_from_civil(f) - zone;
    }
    else
    {
      // Offsets this far apart do not occur between real zones; the instant
      // is moved whole instead of field by field.
      if(f.year < 1)
        return 0;
      fields_t local = civil_from_seconds(seconds_from_civil(f) - own_offset + zone);
      floor_fields(local, floor);
      result = seconds_from_civil(local) - zone;
    }
  }
  else
  {
    if(f.year < 1)
      return 0;
    floor_fields(f, floor);
    result = seconds_from_civil(f) - own_offset;
  }

  if(floor == epoch_floor_week)
    result -= (floor_zone + result - week_offset()) % seven_day_offset;

  return result < 1 ? 0 : result;
}

uint64_t seconds_in_time_unit(uint64_t n, std::string_view unit)
{
  if(unit == "days")
    return n * 86400;
  if(unit == "weeks")
    return n * 604800;
  if(unit == "seconds")
    return n;
  if(unit == "minutes")
    return n * 60;
  if(unit == "hours")
    return n * 3600;
  if(unit == "years")
    return n * (is_leap_year(local_now().tm_year + int64_t(1900)) ? 31622400 : 31536000);
  if(unit == "months")
  {
    struct tm const now = local_now();
    int64_t year = now.tm_year + int64_t(1900);
    int64_t month = now.tm_mon + 1;

    // Every 4800 months (400 years) hold the same number of days, so the
    // count is bounded whatever n is.
    constexpr uint64_t months_per_cycle = 4800;
    constexpr uint64_t seconds_per_cycle = 146097ull * 86400;
    uint64_t seconds = (n / months_per_cycle) * seconds_per_cycle;
    for(uint64_t i = 0; i < n % months_per_cycle; ++i)
    {
      if(--month == 0)
      {
        month = 12;
        year -= 1;
      }
      seconds += uint64_t(month_lengths(year)[month]) * 86400;
    }
    return seconds;
  }
  return 0;
}

int64_t seconds_since_epoch(std::string const& text, std::string const& format)
{
  struct tm broken_down = {};
  char const* const end = strptime(text.c_str(), format.c_str(), &broken_down);
  if(!end)
  {
    std::fprintf(stderr, "Warning: Failed to parse '%.25s' using format string '%s'\n", text.c_str(), format.c_str());
    return int64_t(std::chrono::system_clock::to_time_t(vez::clock::now()));
  }

  // The fields are taken as UTC; any zone the format itself read is ignored.
  int64_t result = int64_t(timegm(&broken_down));

  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if(end[0] == ' ' && end[1] != '\0' && digit(end[2]) && digit(end[3]) && digit(end[4]) && digit(end[5]))
  {
    int64_t const offset = ((end[2] - '0') * 10 + (end[3] - '0')) * 3600 + ((end[4] - '0') * 10 + (end[5] - '0')) * 60;
    result += end[1] == '+' ? -offset : offset;
  }
  return result < 1 ? 0 : result;
}

std::string date_in_local_zone(int64_t seconds, std::string const& format)
{
  time_t const when = time_t(seconds);
  struct tm local = {};
  if(!localtime_r(&when, &local))
    return std::string();

  char buffer[256];
  if(strftime(buffer, sizeof(buffer), format.c_str(), &local) == 0)
    buffer[0] = '\0';

  long const offset = local.tm_gmtoff;
  long const hours_and_minutes = offset / 3600 * 100 + offset / 60 % 60;
  char result[300];
  std::snprintf(result, sizeof(result), "%s %+05ld", buffer, hours_and_minutes);
  return result;
}

uint64_t parse_relative_time(std::string_view text)
{
  // \A and \z rather than line anchors: the whole text must be a relative time.
  static regexp::pattern_t const pattern(
    "\\A\\s*(?:(\\d+)\\s*decades?)?\\s*(?:(\\d+)\\s*y(?:ear)?s?)?\\s*(?:(\\d+)\\s*months?)?"
    "\\s*(?:(\\d+)\\s*w(?:eek)?s?)?\\s*(?:(\\d+)\\s*d(?:ay)?s?)?\\s*(?:(\\d+)\\s*h(?:our)?s?)?"
    "\\s*(?:(\\d+)\\s*m(?:in(?:ute)?)?s?)?\\s*(?:(\\d+)\\s*s(?:ec(?:ond)?)?s?)?\\s*\\z");

  regexp::match_t const match = regexp::search(pattern, text.data(), text.data() + text.size());
  if(!match)
    return 0;

  uint64_t seconds = 0;
  regexp::match_t::captures_t const& captures = match.captures();
  for(size_t group = 1; group <= 8; ++group)
  {
    auto it = captures.find(std::to_string(group));
    if(it != captures.end())
      seconds = saturating_add(seconds, saturating_multiply(decimal_value(it->second), multiplicators[group - 1]));
  }
  return seconds;
}

namespace {

int64_t floor_div(int64_t value, int64_t divisor)
{
  int64_t const quotient = value / divisor;
  return quotient * divisor > value ? quotient - 1 : quotient;
}

} // namespace

int64_t seconds_from_civil(civil_time_t const& time)
{
  // A month outside 1-12 carries into the year; March starts the year
  // below, so that a leap day is the year's last.
  int64_t const months = time.year * 12 + time.month - 1;
  int64_t const year = floor_div(months, 12);
  int64_t const month = months - year * 12 + 1;
  int64_t const shifted_year = year - (month <= 2 ? 1 : 0);
  int64_t const era = floor_div(shifted_year, 400);
  int64_t const year_of_era = shifted_year - era * 400;
  int64_t const day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  int64_t const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  int64_t const days = era * 146097 + day_of_era - 719468 + time.day - 1;
  return days * seconds_per_day + time.hour * 3600 + time.minute * 60 + time.second;
}

civil_time_t civil_from_seconds(int64_t seconds)
{
  int64_t const days = floor_div(seconds, seconds_per_day);
  int64_t const rest = seconds - days * seconds_per_day;
  int64_t const z = days + 719468;
  int64_t const era = floor_div(z, 146097);
  int64_t const day_of_era = z - era * 146097;
  int64_t const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t const mp = (5 * day_of_year + 2) / 153;

  civil_time_t f;
  f.day = day_of_year - (153 * mp + 2) / 5 + 1;
  f.month = mp < 10 ? mp + 3 : mp - 9;
  f.year = year_of_era + era * 400 + (f.month <= 2 ? 1 : 0);
  f.hour = rest / 3600;
  f.minute = rest / 60 % 60;
  f.second = rest % 60;
  return f;
}

namespace vez {

uint64_t get_real_milliseconds()
{
  auto const since_epoch = vez::clock::now().time_since_epoch();
  int64_t const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return milliseconds < 0 ? 0 : uint64_t(milliseconds);
}

} // namespace vez
