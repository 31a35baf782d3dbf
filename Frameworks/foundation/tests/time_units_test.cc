#include <foundation/time_units.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <vector>

#include <ctime>

#include <unicode/ucal.h>

#include <limits>

namespace {

// Unix seconds of a few instants used below, all UTC.
constexpr int64_t may_1_2024 = 1714521600;   // 2024-05-01 00:00:00
constexpr int64_t jan_1_2024 = 1704067200;   // 2024-01-01 00:00:00
constexpr int64_t feb_29_2024 = 1709164800;  // 2024-02-29 00:00:00
constexpr int64_t hour = 3600;
constexpr int64_t day = 86400;

char const* const central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace

TEST(FlooredSecondsSinceEpoch, FieldsZonesAndFloors)
{
  struct {
    char const* text;
    int64_t zone;
    epoch_floor_t floor;
    int64_t expected;
  } const cases[] = {
    // Every floor, in the text's own zone.
    { "2024-05-01 14:30:45 +0000", 0, epoch_floor_none, may_1_2024 + 14 * hour + 30 * 60 + 45 },
    { "2024-05-01 14:30:45 +0000", 0, epoch_floor_minute, may_1_2024 + 14 * hour + 30 * 60 },
    { "2024-05-01 14:30:45 +0000", 0, epoch_floor_hour, may_1_2024 + 14 * hour },
    { "2024-05-01 14:30:45 +0000", 0, epoch_floor_day, may_1_2024 },
    { "2024-05-01 14:30:45 +0000", 0, epoch_floor_month, may_1_2024 },
    { "2024-05-01 14:30:45 +0000", 0, epoch_floor_year, jan_1_2024 },
    { "2024-05-01 14:30:45", 0, epoch_floor_none, may_1_2024 + 14 * hour + 30 * 60 + 45 },

    // The text's own offset decides the instant; zone 0 or the same offset
    // floor in that zone.
    { "2024-05-01 14:30:00 +0200", 0, epoch_floor_none, may_1_2024 + 12 * hour + 30 * 60 },
    { "2024-05-01 14:30:00 -0130", 0, epoch_floor_none, may_1_2024 + 16 * hour },
    { "2024-05-01 01:30:00 +0200", 0, epoch_floor_day, may_1_2024 - 2 * hour },
    { "2024-05-01 01:30:00 +0200", 2 * hour, epoch_floor_day, may_1_2024 - 2 * hour },

    // Moved into another zone before flooring: forwards over a leap day ...
    { "2024-02-29 23:30:00 -0100", hour, epoch_floor_day, feb_29_2024 + 23 * hour },
    // ... backwards into the previous month (a leap February) and year.
    { "2024-03-01 00:30:00 +0000", -hour, epoch_floor_day, feb_29_2024 + hour },
    { "2024-01-01 00:30:00 +0000", -hour, epoch_floor_hour, jan_1_2024 },
    { "2024-01-01 00:30:00 +0000", -hour, epoch_floor_year, jan_1_2024 - 365 * day + hour },
    // A shift whose minutes carry into the hour.
    { "2024-05-01 23:45:00 +0000", 5 * hour + 30 * 60, epoch_floor_day, may_1_2024 + day - 5 * hour - 30 * 60 },
    { "2024-05-01 00:15:00 +0000", -(hour + 30 * 60), epoch_floor_day, may_1_2024 - day + hour + 30 * 60 },

    // Out-of-range fields are clamped, missing digits count as 0.
    { "2023-13-40 25:61:00", 0, epoch_floor_none, jan_1_2024 - 60 },
    { "2024-00-00 00:00:00", 0, epoch_floor_none, jan_1_2024 },
    { "2024-5-1 1:2:3", 0, epoch_floor_none, may_1_2024 + 2 * hour }, // day from " 1", hour from "2:"
    { "2024", 0, epoch_floor_none, jan_1_2024 },

    // The zone is read only after a space at position 19.
    { "2024-05-01 14:30:00X+0200", 0, epoch_floor_none, may_1_2024 + 14 * hour + 30 * 60 },
    { "2024-05-01 14:30:00 X0200", 0, epoch_floor_none, may_1_2024 + 16 * hour + 30 * 60 },

    // Nothing before the epoch, nothing from no text.
    { "1969-12-31 23:00:00 +0000", 0, epoch_floor_none, 0 },
    { "1969-12-31 23:30:00 -0100", 0, epoch_floor_none, 1800 },
    { "1970-01-01 00:00:00 +0000", 0, epoch_floor_none, 0 },
    { "0000-01-01 00:00:00", -hour, epoch_floor_day, 0 },
    { "", 0, epoch_floor_none, 0 },
    { "abcdefghijklmnopqrstuvwxy", hour, epoch_floor_day, 0 },

    // An offset no real zone has is moved as an instant, not field by field.
    { "2024-05-01 12:00:00 +9999", hour, epoch_floor_day, 1714172400 },
    // A zone argument far beyond any zone counts as none.
    { "2024-05-01 12:00:00 +0000", std::numeric_limits<int64_t>::max(), epoch_floor_day, may_1_2024 },
    { "2024-05-01 12:00:00 +0000", std::numeric_limits<int64_t>::min(), epoch_floor_day, may_1_2024 },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(floored_optimized_seconds_since_epoch(c.text, c.zone, c.floor), c.expected)
      << "'" << c.text << "' zone " << c.zone << " floor " << int(c.floor);
  }
}

// The calendar's arithmetic is the C library's timegm and gmtime, across
// centuries, leap days, the epoch and the fields' carries.
TEST(CivilTime, IsTheCLibrarysCalendar)
{
  civil_time_t const cases[] = {
    { 1970, 1, 1, 0, 0, 0 }, { 1969, 12, 31, 23, 59, 59 }, { 2000, 2, 29, 12, 0, 0 }, { 1900, 3, 1, 0, 0, 0 },
    { 2400, 2, 29, 1, 2, 3 }, { 1600, 1, 1, 0, 0, 0 }, { 1, 1, 1, 0, 0, 0 }, { 0, 2, 29, 0, 0, 0 },
    { 2003, 6, 31, 12, 0, 0 }, { 2016, 12, 31, 23, 59, 60 }, { 2025, 13, 1, 0, 0, 0 }, { 2025, 3, 0, 0, 0, 0 },
    { 9999, 12, 31, 23, 59, 59 },
  };
  for(civil_time_t const& c : cases)
  {
    std::tm fields{};
    fields.tm_year = int(c.year - 1900);
    fields.tm_mon = int(c.month - 1);
    fields.tm_mday = int(c.day);
    fields.tm_hour = int(c.hour);
    fields.tm_min = int(c.minute);
    fields.tm_sec = int(c.second);
    std::time_t const expected = timegm(&fields);
    int64_t const seconds = seconds_from_civil(c);
    EXPECT_EQ(seconds, int64_t(expected)) << c.year << "-" << c.month << "-" << c.day;
    std::tm utc{};
    ASSERT_TRUE(gmtime_r(&expected, &utc));
    civil_time_t const back = civil_from_seconds(seconds);
    EXPECT_EQ((std::vector<int64_t>{ back.year, back.month, back.day, back.hour, back.minute, back.second }),
      (std::vector<int64_t>{ utc.tm_year + int64_t(1900), utc.tm_mon + int64_t(1), utc.tm_mday, utc.tm_hour, utc.tm_min,
        utc.tm_sec })) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(FlooredSecondsSinceEpoch, WeeksStartOnTheCalendarsFirstWeekday)
{
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar = ucal_open(nullptr, -1, nullptr, UCAL_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  int const first_weekday = ucal_getAttribute(calendar, UCAL_FIRST_DAY_OF_WEEK); // 1 is Sunday
  ucal_close(calendar);

  // 2024-05-01 was a Wednesday (4 when Sunday is 1).
  int64_t const days_back = (4 - first_weekday + 7) % 7;
  int64_t const week_start = may_1_2024 - days_back * day;

  struct {
    char const* text;
    int64_t zone;
    int64_t expected;
  } const cases[] = {
    { "2024-05-01 14:30:00 +0000", 0, week_start },
    { "2024-05-04 23:59:59 +0000", 0, may_1_2024 + 3 * day - (7 - first_weekday + 7) % 7 * day }, // a Saturday
    // In the text's own zone: the week starts at its midnight, not at UTC's.
    { "2024-05-01 14:30:00 +0200", 0, week_start - 2 * hour },
    { "2024-05-01 14:30:00 +0200", 2 * hour, week_start - 2 * hour },
    // In a zone given by the caller.
    { "2024-05-01 14:30:00 +0000", -5 * hour, week_start + 5 * hour },
  };
  for(auto const& c : cases)
    EXPECT_EQ(floored_optimized_seconds_since_epoch(c.text, c.zone, epoch_floor_week), c.expected) << c.text << " zone " << c.zone;
}

TEST(SecondsInTimeUnit, FixedUnits)
{
  struct {
    uint64_t n;
    char const* unit;
    uint64_t expected;
  } const cases[] = {
    { 2, "days", 172800 },
    { 2, "weeks", 1209600 },
    { 90, "seconds", 90 },
    { 3, "minutes", 180 },
    { 5, "hours", 18000 },
    { 0, "weeks", 0 },
    // Only the plural names are units.
    { 1, "day", 0 },
    { 1, "week", 0 },
    { 1, "Days", 0 },
    { 1, "", 0 },
  };
  for(auto const& c : cases)
    EXPECT_EQ(seconds_in_time_unit(c.n, c.unit), c.expected) << c.n << " " << c.unit;
}

TEST(SecondsInTimeUnit, MonthsAndYearsFollowTheLocalCalendar)
{
  ks::test::tz_pin_t tz("EST5");
  ks::test::fixed_clock_t clock(double(feb_29_2024 + 20 * day + 12 * hour)); // 2024-03-20, local too

  struct {
    uint64_t n;
    char const* unit;
    uint64_t expected_days;
  } const cases[] = {
    { 0, "months", 0 },
    { 1, "months", 29 },                  // February 2024
    { 2, "months", 29 + 31 },             // and January
    { 3, "months", 29 + 31 + 31 },        // and December 2023
    { 14, "months", 29 + 31 + 365 },      // back to January 2023
    { 4800, "months", 146097 },           // 400 years
    { 4801, "months", 146097 + 29 },
    { 1, "years", 366 },
    { 3, "years", 3 * 366 },
    { 0, "years", 0 },
  };
  for(auto const& c : cases)
    EXPECT_EQ(seconds_in_time_unit(c.n, c.unit), c.expected_days * 86400) << c.n << " " << c.unit;

  // 2024-03-01 02:00 UTC is still 29 February in New York: the month before is January.
  clock.set(double(feb_29_2024 + day + 2 * hour));
  EXPECT_EQ(seconds_in_time_unit(1, "months"), 31u * 86400);

  clock.set(double(jan_1_2024 - 100 * day)); // 2023
  EXPECT_EQ(seconds_in_time_unit(2, "years"), 2u * 31536000);

  // Counts far beyond any calendar are counted in whole 400-year cycles.
  clock.set(double(may_1_2024)); // still April in New York
  EXPECT_EQ(seconds_in_time_unit(4800ull * 1000000 + 1, "months"), (146097ull * 1000000 + 31) * 86400);
}

TEST(SecondsSinceEpoch, ReadsFieldsAsUtcAndAFollowingOffset)
{
  // A zone with daylight-saving time must not move the result.
  ks::test::tz_pin_t tz(central_europe);
  struct {
    char const* text;
    char const* format;
    int64_t expected;
  } const cases[] = {
    { "2024-05-01 14:30:00", "%Y-%m-%d %H:%M:%S", may_1_2024 + 14 * hour + 30 * 60 },
    { "2024-01-01 14:30:00", "%Y-%m-%d %H:%M:%S", jan_1_2024 + 14 * hour + 30 * 60 },
    { "2024-05-01 14:30:00 +0200", "%Y-%m-%d %H:%M:%S", may_1_2024 + 12 * hour + 30 * 60 },
    { "2024-05-01 14:30:00 -0130", "%Y-%m-%d %H:%M:%S", may_1_2024 + 16 * hour },
    { "01-May-2024 14:30:00 +0200", "%d-%b-%Y %H:%M:%S", may_1_2024 + 12 * hour + 30 * 60 },
    // The offset needs a space, a sign and four digits.
    { "2024-05-01 14:30:00 +02", "%Y-%m-%d %H:%M:%S", may_1_2024 + 14 * hour + 30 * 60 },
    { "2024-05-01 14:30:00 ", "%Y-%m-%d %H:%M:%S", may_1_2024 + 14 * hour + 30 * 60 },
    { "2024-05-01 14:30:00+0200", "%Y-%m-%d %H:%M:%S", may_1_2024 + 14 * hour + 30 * 60 },
    // Nothing before the epoch.
    { "1969-12-31 23:00:00", "%Y-%m-%d %H:%M:%S", 0 },
    { "1970-01-01 01:00:00 +0200", "%Y-%m-%d %H:%M:%S", 0 },
  };
  for(auto const& c : cases)
    EXPECT_EQ(seconds_since_epoch(c.text, c.format), c.expected) << c.text;
}

TEST(SecondsSinceEpoch, UnreadableTextGivesNowAfterAWarning)
{
  ks::test::fixed_clock_t clock(1700000000.75);
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(seconds_since_epoch("not a date at all, and longer than the shown part", "%Y-%m-%d"), 1700000000);
  EXPECT_EQ(capture.text(), "Warning: Failed to parse 'not a date at all, and lo' using format string '%Y-%m-%d'\n");
}

TEST(DateInLocalZone, AppendsTheOffsetAtThatInstant)
{
  struct {
    char const* zone;
    int64_t seconds;
    char const* expected;
  } const cases[] = {
    { central_europe, may_1_2024 + 14 * hour + 30 * 60, "2024-05-01 16:30:00 +0200" },
    { central_europe, jan_1_2024, "2024-01-01 01:00:00 +0100" },
    { "<-0430>4:30", may_1_2024, "2024-04-30 19:30:00 -0430" },
    { "<+0530>-5:30", may_1_2024, "2024-05-01 05:30:00 +0530" },
    { "<-0030>0:30", may_1_2024, "2024-04-30 23:30:00 -0030" },
    { "UTC0", 0, "1970-01-01 00:00:00 +0000" },
  };
  for(auto const& c : cases)
  {
    ks::test::tz_pin_t tz(c.zone);
    EXPECT_EQ(date_in_local_zone(c.seconds, "%Y-%m-%d %H:%M:%S"), c.expected) << c.zone;
  }

  ks::test::tz_pin_t tz("UTC0");
  EXPECT_EQ(date_in_local_zone(may_1_2024, ""), " +0000");
  EXPECT_EQ(date_in_local_zone(std::numeric_limits<int64_t>::max(), "%Y"), "");
}

TEST(ParseRelativeTime, UnitsInOrder)
{
  struct {
    char const* text;
    uint64_t expected;
  } const cases[] = {
    { "1 week 2 days", 9 * 86400 },
    { "2 days 1 week", 0 },
    { "3m", 180 },
    { "3 months", 3 * 2592000 },
    { "1 month 1 min", 2592000 + 60 },
    { "1 decade", 315360000 },
    { "2 decades 1y", 2 * 315360000 + 31536000 },
    { "2 years", 2 * 31536000 },
    { "4w", 4 * 604800 },
    { "  5 h  ", 5 * 3600 },
    { "1 day 2 hours 3 minutes 4 seconds", 86400 + 7200 + 180 + 4 },
    { "1d2h3m4s", 86400 + 7200 + 180 + 4 },
    { "10 sec", 10 },
    { "007 secs", 7 },
    { "\xD9\xA3 days", 3 * 86400 }, // Arabic-Indic digit three
    { "", 0 },
    { "tomorrow", 0 },
    { "2 fortnights", 0 },
    { "1.5 days", 0 },
    // The whole text must be a relative time, not just one of its lines.
    { "1 day\nnext week", 0 },
    { "garbage\n1 day", 0 },
    { "1 day\n", 86400 },
    // Numbers beyond 64 bits saturate rather than wrap.
    { "99999999999999999999999 decades", std::numeric_limits<uint64_t>::max() },
    { "30000000000000000 decades 5s", std::numeric_limits<uint64_t>::max() },
  };
  for(auto const& c : cases)
    EXPECT_EQ(parse_relative_time(c.text), c.expected) << "'" << c.text << "'";
}

TEST(RealMilliseconds, ComeFromTheClock)
{
  ks::test::fixed_clock_t clock(1714573800.1234);
  EXPECT_EQ(vez::get_real_milliseconds(), 1714573800123u);
  clock.set(-5);
  EXPECT_EQ(vez::get_real_milliseconds(), 0u);
}
