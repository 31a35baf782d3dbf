#pragma once
// Small time services: the store's fixed-position date text, lengths of
// calendar units, dates read with a strptime format, local dates with their
// offset, relative times such as "2 weeks 3 days" and the wall clock in
// milliseconds. "Now" always comes from vez::clock.
//
// The store's date text is read at fixed positions with integer arithmetic;
// dates read with strptime are taken as UTC (timegm). The week's first day is
// ICU's UCAL_FIRST_DAY_OF_WEEK of the default locale, read once.
#include <cstdint>
#include <string>
#include <string_view>

// A date and time of the proleptic Gregorian calendar in UTC; the month is
// 1-12.
struct civil_time_t {
  int64_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The calendar's own arithmetic, without the C library's timegm and gmtime
// (a few thousand instructions each, and every message's dates are read)
// or the process's zone: seconds since the Unix epoch, and back. Fields past
// their range (day 31 of a 30-day month, second 60, month 13) run into the
// next unit; any year, also before the epoch.
int64_t seconds_from_civil(civil_time_t const& time);
civil_time_t civil_from_seconds(int64_t seconds);

enum epoch_floor_t : int32_t {
  epoch_floor_year = 0,   // 1 January, 00:00:00
  epoch_floor_month = 1,  // first day of the month, 00:00:00
  epoch_floor_week = 2,   // first weekday of the calendar, 00:00:00
  epoch_floor_day = 3,    // 00:00:00
  epoch_floor_hour = 4,
  epoch_floor_minute = 5,
  epoch_floor_none = 6,   // the seconds stay
};

// Reads "YYYY-MM-DD HH:MM:SS", optionally followed by " +HHMM", at fixed
// positions without any parsing library: missing digits count as 0 and fields
// out of range are clamped, so no text is an error. Returns Unix seconds,
// floored to the start of the unit in the zone `zone_offset` (seconds east of
// UTC; 0 means the text's own zone). Never below 0.
int64_t floored_optimized_seconds_since_epoch(std::string_view text, int64_t zone_offset, epoch_floor_t floor);

// The seconds in n "days", "weeks", "months", "years", "seconds", "minutes" or
// "hours" (plural names only; anything else gives 0). Months are the n
// calendar months before the current one; years count 366 days when the
// current local year is a leap year.
uint64_t seconds_in_time_unit(uint64_t n, std::string_view unit);

// The text read with a strptime format as UTC, minus an offset " +HHMM" that
// may follow the parsed part. Text that does not fit the format gives the
// current time after a warning. Never below 0.
int64_t seconds_since_epoch(std::string const& text, std::string const& format);

// The instant in the local zone formatted with strftime, followed by a space
// and the zone's offset at that instant ("+0200", "-0430").
std::string date_in_local_zone(int64_t seconds, std::string const& format);

// Seconds of texts such as "1 decade 2y 3 months 4w 5d 6h 7m 8s"; units in this
// order, any of them left out; "m" is minutes. 0 when the text does not match.
uint64_t parse_relative_time(std::string_view text);

namespace vez {

// Milliseconds since the Unix epoch.
uint64_t get_real_milliseconds();

} // namespace vez
