/*
 * Pins the clock, and where it matters the locale and time zone, then compares what string_to_time
 * makes of typed text with moments computed in UTC. The result 0 stands for text that names no
 * usable moment. Relative spans count from the pinned now, and phrases must lie ahead of it, while
 * the long date format is also accepted for past dates. The pins have to exist before the calls,
 * since the expected values depend on them.
 */
#include <VezMIME/date_interpreter.h>

#include <foundation/no_header_value.h>
#include <test_support/fixed_clock.h>
#include <test_support/locale_pin.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <string>

namespace {

// Takes the calendar year and a month from 1 to 12, which struct tm counts from 1900 and from 0.
// timegm reads the fields as UTC, so a pinned zone does not shift the expected values.
int64_t utc(int year, int month, int day, int hour, int minute)
{
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  return timegm(&fields);
}

} // namespace

TEST(DateInterpreter, NothingToRead)
{
  for(std::string const text : { std::string(), std::string(" \t "), std::string(no_header_value), std::string("whenever"), std::string("9") })
    EXPECT_EQ(date_interpreter::string_to_time(text), 0) << text;
}

TEST(DateInterpreter, RelativeTimesCountFromNow)
{
  int64_t const now = utc(2024, 5, 1, 14, 30);
  // The extra 0.75 seconds must vanish from the results: "2 hours" gives exactly now + 7200, not a
  // value rounded up.
  ks::test::fixed_clock_t clock(now + 0.75);
  EXPECT_EQ(date_interpreter::string_to_time("2 hours"), now + 7200);
  EXPECT_EQ(date_interpreter::string_to_time(" 1d 30m\t"), now + 86400 + 1800);
  EXPECT_EQ(date_interpreter::string_to_time("in 3 days"), now + 3 * 86400);
  EXPECT_EQ(date_interpreter::string_to_time("In 10 minutes"), now + 600);
  // Absurd spans saturate at the far future instead of wrapping into the past.
  EXPECT_EQ(date_interpreter::string_to_time("in 9223372036854775804s"), std::numeric_limits<int64_t>::max());
  // The span alone still fits in 64 bits; adding now to it is what would overflow.
  EXPECT_EQ(date_interpreter::string_to_time("9223372036854775807 seconds"), std::numeric_limits<int64_t>::max());
}

TEST(DateInterpreter, TheUsersLongFormatAlsoInThePast)
{
  ks::test::locale_pin_t locale("en_US");
  ks::test::tz_pin_t zone("UTC");
  ks::test::fixed_clock_t clock(utc(2024, 5, 1, 14, 30));
  // U+202F, a narrow no-break space, stands before AM and has to be accepted there.
  EXPECT_EQ(date_interpreter::string_to_time("May 3, 2024 at 10:00:00\u202FAM UTC"), utc(2024, 5, 3, 10, 0));
  EXPECT_EQ(date_interpreter::string_to_time("January 3, 2020 at 10:00:00\u202FPM UTC"), utc(2020, 1, 3, 22, 0));
}

TEST(DateInterpreter, PhrasesNameOneFutureMoment)
{
  ks::test::locale_pin_t locale("en_US");
  ks::test::tz_pin_t zone("Europe/Berlin");             // UTC+2 in May
  ks::test::fixed_clock_t clock(utc(2024, 5, 1, 14, 30)); // Wednesday, 16:30 local

  // A day without a time means noon, 10:00 UTC here. A weekday or a date without a year moves on
  // once passed: "wed 8pm" is still today, "wednesday 9am" is May 8 and "april 1" falls in 2025.
  // "today at 9:00" and a past date with its year give 0 instead. December 24 is offset by one
  // hour, not two, as summer time is over. The last literal is split so that the 3 is not read as
  // part of the hex escape.
  struct { char const* text; int64_t expected; } const cases[] = {
    { "tomorrow", utc(2024, 5, 2, 10, 0) },
    { "Tomorrow 9am", utc(2024, 5, 2, 7, 0) },
    { "tomorrow, at 9", utc(2024, 5, 2, 7, 0) },
    { "today at 18:00", utc(2024, 5, 1, 16, 0) },
    { "5 p.m.", utc(2024, 5, 1, 15, 0) },
    { "at 5pm", utc(2024, 5, 1, 15, 0) },
    { "10:15 tomorrow", utc(2024, 5, 2, 8, 15) },
    { "noon on friday", utc(2024, 5, 3, 10, 0) },
    { "Friday", utc(2024, 5, 3, 10, 0) },
    { "wed 8pm", utc(2024, 5, 1, 18, 0) },
    { "wednesday 9am", utc(2024, 5, 8, 7, 0) },
    { "next wednesday", utc(2024, 5, 8, 10, 0) },
    { "May 3 at 14:30", utc(2024, 5, 3, 12, 30) },
    { "3rd of May, 2025", utc(2025, 5, 3, 10, 0) },
    { "april 1", utc(2025, 4, 1, 10, 0) },
    { "Dec. 24th, 11:30pm", utc(2024, 12, 24, 22, 30) },
    { "2024-05-03 10:00", utc(2024, 5, 3, 8, 0) },
    { "midnight", 0 },
    { "today at 9:00", 0 },
    { "May 3, 2023", 0 },
    { "February 30", 0 },
    { "tomorrow at 25:00", 0 },
    { "13pm", 0 },
    { "tomorrow at noon please", 0 },
    { "tomorrow at", 0 },
    { "2024-13-01", 0 },
    { "friday\xC2\xA0" "3pm", 0 },
  };
  for(auto const& c : cases)
    EXPECT_EQ(date_interpreter::string_to_time(c.text), c.expected) << c.text;
}
