/*
 * Checks the conversions of date_t between text, seconds and Unix time. Its value counts seconds
 * from 2001-01-01 00:00:00 UTC, and text it cannot read yields 0 as well. Printing follows the
 * local zone, so the printing tests pin one first, while reading goes by the offset in the text;
 * printed text must therefore read back to the same value in another zone.
 */
#include <foundation/date.h>
#include <foundation/no_header_value.h>
#include <test_support/fixed_clock.h>
#include <test_support/log_capture.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <limits>

using vez::date_t;

namespace {
// POSIX rules, so the tests need no time-zone database.
constexpr char berlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX offsets count westward: EST5 is five hours behind UTC, and CET-1 above is one hour ahead.
constexpr char new_york[] = "EST5EDT,M3.2.0,M11.1.0";
}

TEST(Date, TextOffsetDecidesTheInstantWhateverTheLocalZone)
{
  struct { char const* text; double seconds; } const cases[] = {
    { "2024-05-01 14:30:00 +0200", 736259400 },
    { "2024-05-01 12:30:00 +0000", 736259400 },
    { "2024-05-01 08:30:00 -0400", 736259400 },
    { "2024-01-15 12:00:00 +0530", 726993000 },
    { "2001-01-01 01:00:00 +0100", 0 },
    { "2000-12-31 23:00:00 +0000", -3600 },
    { "1970-01-01 00:00:00 +0000", -978307200 },
    { "4001-01-01 00:00:00 +0000", 63113904000 },
    { "2024-05-01 14:30:00 +0200 trailing text", 736259400 },
  };
  for(char const* zone : { berlin, new_york, "UTC0" })
  {
    ks::test::tz_pin_t tz(zone);
    for(auto const& c : cases)
      EXPECT_EQ(date_t(c.text).value(), c.seconds) << c.text << " in " << zone;
  }
}

TEST(Date, UnreadableTextIsLoggedAndTheMissingValueMarkerIsNot)
{
  ks::test::log_capture_t log;
  EXPECT_EQ(date_t(std::string_view(no_header_value)).value(), 0);
  EXPECT_TRUE(log.errors().empty());

  // The value 0 is also a real date, the start of 2001, so only parse tells failure apart from it.
  for(char const* text : { "", "2024-05-01", "2024-05-01 14:30:00", "yesterday", "2024-13-45 99:00:00 +0000" })
  {
    EXPECT_EQ(date_t(text).value(), 0) << text;
    EXPECT_FALSE(date_t::parse(text)) << text;
  }
  // Each text goes through both the constructor and parse, yet five texts leave five messages: one
  // failure must not be logged twice.
  ASSERT_EQ(log.errors().size(), 5u);
  EXPECT_EQ(log.errors()[2], "Error parsing date: ‘2024-05-01 14:30:00’");
}

TEST(Date, PrintsInTheLocalZoneRoundingHalvesAwayFromZero)
{
  ks::test::tz_pin_t tz(berlin);
  // Adding a half and rounding down would turn -0.5 into 0; away from zero it becomes -1, hence
  // 00:59:59.
  struct { double seconds; char const* text; } const cases[] = {
    { 736259400, "2024-05-01 14:30:00 +0200" },
    { 727012800, "2024-01-15 13:00:00 +0100" },
    { 0.5, "2001-01-01 01:00:01 +0100" },
    { 0.49, "2001-01-01 01:00:00 +0100" },
    { -0.5, "2001-01-01 00:59:59 +0100" },
    { -978307200, "1970-01-01 01:00:00 +0100" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(vez::to_s(date_t(c.seconds)), c.text) << c.seconds;

  EXPECT_EQ(vez::to_s(date_t(736259400), "%Y"), "2024");
  EXPECT_EQ(vez::to_s(date_t(1e300)), "");
  EXPECT_EQ(vez::to_s(date_t(std::numeric_limits<double>::quiet_NaN())), "");
}

TEST(Date, PrintedTextReadsBackInAnotherZone)
{
  std::string text;
  {
    // The inner block ends the New York pin before the Berlin one begins.
    ks::test::tz_pin_t tz(new_york);
    text = vez::to_s(date_t(736259400));
    EXPECT_EQ(text, "2024-05-01 08:30:00 -0400");
  }
  ks::test::tz_pin_t tz(berlin);
  EXPECT_EQ(date_t(text).value(), 736259400);
}

// strftime writes years of five digits and years before 1 with a sign; they
// read back although strptime alone takes at most four digits.
TEST(Date, YearsBeyondFourDigitsReadBack)
{
  ks::test::tz_pin_t tz("UTC0");
  // Year 10000 is a leap year, so 59 days after 1 January is 29 February; 3723 seconds are
  // 01:02:03.
  struct { double seconds; char const* text; } const cases[] = {
    { 252423993600, "10000-01-01 00:00:00 +0000" },
    { 252423993600 + 86400 * 59 + 3723, "10000-02-29 01:02:03 +0000" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(vez::to_s(date_t(c.seconds)), c.text);
    EXPECT_EQ(date_t(c.text).value(), c.seconds) << c.text;
  }
  // Whole seconds only, since printing rounds fractions away and the comparison is exact.
  for(double seconds : { -66301488000.0, -70000000000.0, 1e13, -1e13 })
  {
    std::string const text = vez::to_s(date_t(seconds));
    EXPECT_EQ(date_t(text).value(), seconds) << text;
  }
}

TEST(Date, StoredTimesAndUnixTimesMeetInOneConversion)
{
  // 2001-01-01 00:00:00 UTC is Unix time 978307200; a day later and a day
  // earlier keep their distance on both scales.
  for(double const stored : { 0.0, 86400.0, -86400.0, 788918400.5 })
  {
    date_t const date(stored);
    EXPECT_EQ(date.seconds_since_1970(), stored + 978307200.0);
    EXPECT_EQ(date_t::from_seconds_since_1970(date.seconds_since_1970()), date);
  }

  ks::test::fixed_clock_t clock(1700000000.25);
  EXPECT_NEAR(date_t::now().value(), 1700000000.25 - 978307200.0, 1e-6);
}
