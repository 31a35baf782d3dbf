#include "part_helpers.h"

#include <VezMIME/rfc822_date_parser.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using ks::test::descriptions;

char const* const two_digit_20xx = "Two-digit years obsoleted in RFC2822 (parsed according to RFC822, but assumed to be 20xx instead of 19xx)";
char const* const two_digit_19xx = "Two-digit years obsoleted in RFC2822 (parsed according to RFC822 as 19xx)";
char const* const rfc822_zone = "Zone names obsoleted in RFC2822 (parsed according to RFC822)";
char const* const military = "Military zone names obsoleted in RFC2822 (parsed according to RFC822)";
char const* const unknown_zone = "Non-parsable zone name ignored (assumed UTC)";
char const* const dash = "Non-standard use of '-' ignored";

struct date_case_t {
  std::string text;
  std::string utc;   // canonical form; empty for an invalid date
  std::string local; // fields as written with their zone
  std::vector<std::string> notes;
};

// Every case runs with the process in a zone that is neither UTC nor any zone
// of the cases, so a result that leaned on the local zone would show.
class Rfc822Date : public ::testing::Test {
protected:
  ks::test::tz_pin_t _zone{ "Asia/Kathmandu" };

  void check(std::vector<date_case_t> const& cases)
  {
    for(auto const& c : cases)
    {
      SCOPED_TRACE(c.text);
      vez::error::handler_t collector;
      rfc822_date_t const date(c.text, &collector);
      EXPECT_EQ(date.valid(), !c.utc.empty());
      EXPECT_EQ(date.canonical_format(), c.utc);
      EXPECT_EQ(date.local_canonical_format(), c.local);
      EXPECT_EQ(descriptions(collector), c.notes);
    }
  }
};

TEST_F(Rfc822Date, GrammarForms)
{
  check({
    { "Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01 08:52:37", "2003-07-01 10:52:37 +0200", {} },
    { "1 Jul 03 10:52 EDT", "2003-07-01 14:52:00", "2003-07-01 10:52:00 -0400", { two_digit_20xx, rfc822_zone } },
    { "Thu, 1 Jul 99 23:00:00 -0000", "1999-07-01 23:00:00", "1999-07-01 23:00:00 +0000", { two_digit_19xx } },
    { "1 Jul 2003", "2003-07-01 00:00:00", "2003-07-01 00:00:00 +0000", {} },
    { "1 Jul 2003 ", "2003-07-01 00:00:00", "2003-07-01 00:00:00 +0000", {} },
    { "01-Jul-2003 10:00 +0000", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { dash, dash } },
    { "Jul 1 2003 10:52:37 GMT", "2003-07-01 10:52:37", "2003-07-01 10:52:37 +0000", { rfc822_zone } },
    { "Wednesday, 2 Jul 2003 10:00 +0000", "2003-07-02 10:00:00", "2003-07-02 10:00:00 +0000", {} },
    { "Tue (x), 1 Jul 2003 10:00 +0000", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", {} },
    // Comments between the time fields, after the zone, and nested.
    { "1 Jul 2003 10:52(lunch):37 +0200 (CEST)", "2003-07-01 08:52:37", "2003-07-01 10:52:37 +0200", {} },
    { "1 Jul 2003 10:52(a (b) \\) c):37 +0200", "2003-07-01 08:52:37", "2003-07-01 10:52:37 +0200", {} },
    // Folded over lines.
    { "Tue,\r\n 1 Jul 2003\r\n\t10:00:00 +0000", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", {} },
    // A written-out month is one word, not a month followed by the zone "Y".
    { "1 July 2003 10:00 +0200", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", {} },
    { "Tue, 1 Jul 2003 10:00:00 +0000 trailing words", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", {} },
  });
}

TEST_F(Rfc822Date, Zones)
{
  check({
    { "1 Jul 2003 10:00 -0330", "2003-07-01 13:30:00", "2003-07-01 10:00:00 -0330", {} },
    { "1 Jul 2003 10:00 NST", "2003-07-01 13:30:00", "2003-07-01 10:00:00 -0330", { "Zone name does not exist in RFC822 (assumed to be -0330)" } },
    { "1 Jul 2003 10:00 cest", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", { "Zone name does not exist in RFC822 (assumed to be +0200)" } },
    { "1 Jul 2003 10:00 FT", "2003-06-30 22:30:00", "2003-07-01 10:00:00 +1130", { "Zone name does not exist in RFC822 (assumed to be +1130)" } },
    { "1 Jul 2003 10:00 A", "2003-07-01 11:00:00", "2003-07-01 10:00:00 -0100", { military } },
    { "1 Jul 2003 10:00 m", "2003-07-01 22:00:00", "2003-07-01 10:00:00 -1200", { military } },
    { "1 Jul 2003 10:00 Y", "2003-06-30 22:00:00", "2003-07-01 10:00:00 +1200", { military } },
    { "1 Jul 2003 10:00 Z", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { military } },
    { "1 Jul 2003 10:00 J", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { unknown_zone } },
    { "1 Jul 2003 10:00 Atlantis", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { unknown_zone } },
    { "1 Jul 2003 10:00 \"CET\"", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100",
      { "Non-standard double-quoted zone name", "Zone name does not exist in RFC822 (assumed to be +0100)" } },
    { "1 Jul 2003 10:00 0200", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", { "Non-standard missing +/- in time zone" } },
    { "1 Jul 2003 10:00 +9960", "2003-06-27 06:00:00", "2003-07-01 10:00:00 +9960", { "Zone number is out of bounds (accepted anyway)" } },
    // The instant crosses midnight and the year.
    { "Sat, 1 Jan 2000 00:30 +0100", "1999-12-31 23:30:00", "2000-01-01 00:30:00 +0100", {} },
  });
}

// Zones as some senders write them: hours and minutes apart, hours alone,
// an offset after the name of UTC. Each is the moment the sender meant, not
// minutes off UTC or the offset dropped.
TEST_F(Rfc822Date, ZonesWrittenOtherwise)
{
  char const* const colon = "Non-standard ':' in time zone";
  char const* const hours_only = "Non-standard time zone of hours only";
  char const* const after_name = "Non-standard offset after the name of UTC";
  check({
    { "Tue, 1 Jul 2003 10:00:00 +01:00", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", { colon } },
    { "Tue, 1 Jul 2003 10:00:00 -05:30", "2003-07-01 15:30:00", "2003-07-01 10:00:00 -0530", { colon } },
    { "1 Jul 2003 10:00 +5:45", "2003-07-01 04:15:00", "2003-07-01 10:00:00 +0545", { colon } },
    { "1 Jul 2003 10:00:00+02:00 (CEST)", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", { colon } },
    { "1 Jul 2003 10:00 +01", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", { hours_only } },
    { "1 Jul 2003 10:00 -3", "2003-07-01 13:00:00", "2003-07-01 10:00:00 -0300", { hours_only } },
    // Three and four digits stay hours and minutes.
    { "1 Jul 2003 10:00 +100", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", {} },
    { "Tue, 1 Jul 2003 10:00:00 GMT+01:00", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", { after_name, colon } },
    { "Tue, 1 Jul 2003 10:00:00 UTC-0400", "2003-07-01 14:00:00", "2003-07-01 10:00:00 -0400",
      { after_name } },
    { "Tue, 1 Jul 2003 10:00:00 ut", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { rfc822_zone } },
    { "tue, 01 jul 2003 10:00 gmt", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { rfc822_zone } },
    // Minutes past the hour's end are no "hh:mm" zone: the reading stops
    // at the hours, as it would for any other odd text after a zone.
    { "1 Jul 2003 10:00 +01:75", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", { hours_only } },
    // The free-order reading takes the same zones.
    { "Tue 1 Jul 2003 10:00 +01:00", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", { colon } },
  });
}

// Times of day on the twelve-hour clock and years counted from 1900 (as
// software of the year 2000 wrote them) are the moment meant; read as they
// stood, "10:00 PM +0100" was ten in the morning in UTC and "103" a year of
// antiquity.
TEST_F(Rfc822Date, TwelveHourTimesAndYearsFrom1900)
{
  char const* const meridiem = "Non-standard AM/PM after the time of day";
  char const* const three_digits = "Three-digit years obsoleted in RFC2822 (parsed according to RFC2822 as 1900 + year)";
  check({
    { "Mon, 1 Jan 2024 10:00:00 PM +0100", "2024-01-01 21:00:00", "2024-01-01 22:00:00 +0100", { meridiem } },
    { "Mon, 1 Jan 2024 10:00 am +0100", "2024-01-01 09:00:00", "2024-01-01 10:00:00 +0100", { meridiem } },
    { "Mon, 1 Jan 2024 12:30 AM -0500", "2024-01-01 05:30:00", "2024-01-01 00:30:00 -0500", { meridiem } },
    { "Mon, 1 Jan 2024 12:30:15 PM GMT", "2024-01-01 12:30:15", "2024-01-01 12:30:15 +0000", { meridiem, rfc822_zone } },
    { "Mon, 1 Jan 2024 3:05PM +0000", "2024-01-01 15:05:00", "2024-01-01 15:05:00 +0000", { meridiem } },
    // Hours past twelve stay as written; "AMT" is a zone's name.
    { "Mon, 1 Jan 2024 13:00 PM +0000", "2024-01-01 13:00:00", "2024-01-01 13:00:00 +0000", { meridiem } },
    { "Mon, 1 Jan 2024 10:00 AMT", "2024-01-01 10:00:00", "2024-01-01 10:00:00 +0000", { unknown_zone } },
    // The free-order reading takes them too.
    { "Monday, January 1, 2024 10:00 PM", "2024-01-01 22:00:00", "2024-01-01 22:00:00 +0000", { meridiem } },
    { "Tue, 1 Jul 103 10:52:37 +0200", "2003-07-01 08:52:37", "2003-07-01 10:52:37 +0200", { three_digits } },
  });
}

TEST_F(Rfc822Date, CanonicalFormNormalisesAndLocalFormDoesNot)
{
  check({
    { "31 Jun 2003 12:00 +0000", "2003-07-01 12:00:00", "2003-06-31 12:00:00 +0000", {} },
    { "31 Dec 2016 23:59:60 +0000", "2017-01-01 00:00:00", "2016-12-31 23:59:60 +0000", {} },
    { "29 Feb 2001 00:00 +0000", "2001-03-01 00:00:00", "2001-02-29 00:00:00 +0000", {} },
    // A year of three digits is padded with a blank, as it always was.
    { "1 Jan 0999 10:00 +0000", " 999-01-01 10:00:00", " 999-01-01 10:00:00 +0000", {} },
  });
}

// The canonical form is the C library's timegm and gmtime of the fields,
// with the zone taken off, for every day of every month and every zone.
TEST_F(Rfc822Date, CanonicalFormIsTheCalendarsOwn)
{
  static char const* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
  std::mt19937 random(11);
  for(int round = 0; round != 5000; ++round)
  {
    int const year = 1000 + int(random() % 9000);
    int const month = int(random() % 12);
    int const day = 1 + int(random() % 31);
    int const hours = int(random() % 24);
    int const minutes = int(random() % 60);
    int const seconds = int(random() % 61);
    long const zone = (long(random() % 25) - 12) * 100 + long(random() % 4) * 15;
    char text[64];
    std::snprintf(text, sizeof text, "%d %s %d %02d:%02d:%02d %+05ld", day, months[month], year, hours, minutes, seconds, zone);
    SCOPED_TRACE(text);

    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hours;
    fields.tm_min = minutes;
    fields.tm_sec = seconds;
    std::time_t const when = timegm(&fields) - ((zone / 100) * 3600 + (zone % 100) * 60);
    std::tm utc{};
    ASSERT_TRUE(gmtime_r(&when, &utc));
    char expected[32];
    std::snprintf(expected, sizeof expected, "%4d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
      utc.tm_hour, utc.tm_min, utc.tm_sec);
    EXPECT_EQ(rfc822_date_t(std::string(text)).canonical_format(), expected);
  }
}

TEST_F(Rfc822Date, FreeOrderFallback)
{
  check({
    // Five zone digits fail the grammar; the fallback drops the zone.
    { "1 Jul 2003 10:52:37 +02000", "2003-07-01 10:52:37", "2003-07-01 10:52:37 +0000", {} },
    // Notes of the failed grammar are not kept: the year is noted once.
    { "1 Jul 03 10:52 +02000", "2003-07-01 10:52:00", "2003-07-01 10:52:00 +0000", { two_digit_20xx } },
    { "Tue 1 Jul 2003 10:00 GMT", "2003-07-01 10:00:00", "2003-07-01 10:00:00 +0000", { rfc822_zone } },
    // Words that are no zone do not take the place of the real one.
    { "Tue 1 Jul 2003 10:00 +0200", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", {} },
    { "1 Jul 2003 at 10:00 +0200 later -0500", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", {} },
    { "2003 Jul 1 10:00:05", "2003-07-01 10:00:05", "2003-07-01 10:00:05 +0000", {} },
    { "Jul 1 10:00 2003 PST", "2003-07-01 18:00:00", "2003-07-01 10:00:00 -0800", { rfc822_zone } },
    { "1 Jul 2003 10:52: +0200", "2003-07-01 08:52:00", "2003-07-01 10:52:00 +0200", {} },
    // Blanks after a comment fail the grammar; the words inside the comment
    // ("c" would be a military zone) are not read.
    { "Tue, (a (b) \\) c) 1 Jul 2003 10:00 +0100", "2003-07-01 09:00:00", "2003-07-01 10:00:00 +0100", {} },
  });
}

TEST_F(Rfc822Date, TextsThatAreNoDate)
{
  check({
    { "", "", "", {} },
    { "Tue 1 Jul 2003", "", "", {} },
    { "10:52:37", "", "", {} },
    { "2003", "", "", {} },
    { "Jul 2003 10:00", "", "", {} },
    { "32 Jul 2003 10:00 +0000", "", "", {} },
    { "1 Jul 2003 24:00 +0000", "", "", {} },
    { "not a date at all", "", "", {} },
    { "1 Jul 2003 10:00 +0200 (\xE9t\xE9", "2003-07-01 08:00:00", "2003-07-01 10:00:00 +0200", {} },
  });
}

TEST_F(Rfc822Date, NotesCarryTheDateTextAndPriority)
{
  std::string const text = "1 Jul 03 10:52 EDT";
  vez::error::handler_t collector;
  collector.push_context({ { "header", "Date" } });
  rfc822_date_t const date(text, &collector);
  ASSERT_EQ(collector.entries().size(), 2u);
  for(auto const& entry : collector.entries())
  {
    EXPECT_EQ(entry.at("context"), text);
    EXPECT_EQ(entry.at("#priority"), "low");
    EXPECT_EQ(entry.at("header"), "Date");
  }

  vez::error::handler_t other;
  rfc822_date_t const military_date("1 Jul 2003 10:00 A", &other);
  ASSERT_EQ(other.entries().size(), 1u);
  EXPECT_EQ(other.entries()[0].count("#priority"), 0u);

  // Copies share the parser and give the same outputs.
  rfc822_date_t const copy = date;
  EXPECT_EQ(copy.canonical_format(), "2003-07-01 14:52:00");
  EXPECT_EQ(copy.zone_offset(), -400);
}

TEST_F(Rfc822Date, HostileTextsEndQuickly)
{
  std::string unclosed;
  for(int i = 0; i < 200000; ++i)
    unclosed += "( ";
  std::string nested(100000, '(');
  std::string const valid_then_junk = "Tue, 1 Jul 2003 10:00:00 +0000 (" + std::string(100000, 'x');

  auto const start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rfc822_date_t(unclosed).valid());
  EXPECT_FALSE(rfc822_date_t(nested).valid());
  EXPECT_FALSE(rfc822_date_t("1 Jul 2003 " + nested + " 10:00").valid());
  EXPECT_EQ(rfc822_date_t(valid_then_junk).canonical_format(), "2003-07-01 10:00:00");
  // A NUL byte is a word of its own that the free-order reading steps over.
  EXPECT_EQ(rfc822_date_t(std::string("1 Jul\0 2003 10:00", 17)).canonical_format(), "2003-07-01 10:00:00");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
