/*
 * Checks the functions that turn stored header values into text for display: dates, sizes, quoting
 * and disguised addresses. Stored dates are read as UTC unless they carry an offset, then shown in
 * the local zone and locale. Those settings and the current time belong to the process, so the
 * tests pin them before formatting and expect exact strings. Unreadable dates give a fixed word or
 * a no-date value, with a message on stderr.
 */
#include <VezMIME/value_formatters.h>

#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <test_support/locale_pin.h>
#include <test_support/tz_pin.h>
#include <test_support/zone_file.h>

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace {

// 2024-05-01 14:30:00 UTC
constexpr double may_first = 1714573800;

} // namespace

TEST(ValueFormatters, ReadsStoredDatesWithAndWithoutZone)
{
  // A date_t counts from its own reference point, so the offset is added before comparing with
  // Unix seconds.
  vez::date_t const utc = date_for_string("2024-05-01 14:30:00");
  EXPECT_EQ(utc.value() + vez::date_t::reference_offset, may_first);
  EXPECT_EQ(date_for_string("2024-05-01 16:30:00 +0200"), utc);
  EXPECT_EQ(date_for_string("2024-05-01 07:30:00 -0700"), utc);

  ks::test::stderr_capture_t capture;
  EXPECT_TRUE(is_no_date(date_for_string("2024-05-01 14:30:0x")));
  EXPECT_TRUE(is_no_date(date_for_string("yesterday")));
  EXPECT_EQ(capture.text(), "Failed to parse utc_date: '2024-05-01 14:30:0x'\nFailed to parse #date: 'yesterday'\n");
  // The no-date value is an ordinary moment in 1969 that formats without complaint, so is_no_date
  // has to be asked before a date is shown.
  EXPECT_EQ(vez::to_s(vez::date_t(no_date_seconds_since_2001), "%F %T"), vez::to_s(date_for_string("1969-08-20 08:04:16"), "%F %T"));
}

TEST(ValueFormatters, RelativeDatesCountWholeCalendarUnits)
{
  ks::test::tz_pin_t zone("UTC");
  ks::test::fixed_clock_t clock(may_first);
  // In these rows a larger unit takes over only when two of it have passed: 90 seconds and 25
  // hours stay as they are, 120 seconds become 2 minutes, and 15 months are not yet years. One
  // second ago is still "now".
  struct { char const* date; char const* expected; } const cases[] = {
    { "2024-05-01 14:28:30", "90 seconds ago" },
    { "2024-05-01 14:29:59", "now" },
    { "2024-05-01 14:30:00", "now" },
    { "2024-05-01 14:28:00", "2 minutes ago" },
    { "2024-04-28 14:30:00", "3 days ago" },
    { "2024-04-30 13:30:00", "25 hours ago" },
    { "2023-02-01 14:30:00", "15 months ago" },
    { "2019-05-01 14:30:00 +0200", "5 years ago" },
    { "2024-05-02 14:30:00", "future time" },
    { "2031-01-01 00:00:00", "future time" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(relative_date(std::string_view(c.date)), c.expected) << c.date;

  ks::test::stderr_capture_t capture;
  EXPECT_EQ(relative_date(std::string_view("not a date")), "unknown");
  EXPECT_NE(capture.text().find("Failed to parse #date: 'not a date'"), std::string::npos);
}

TEST(ValueFormatters, LocaleFormatsFollowTheDefaultLocaleAndZone)
{
  {
    ks::test::locale_pin_t locale("en_US");
    ks::test::tz_pin_t zone("UTC");
    // The escape is a narrow no-break space, which the locale data puts before PM; a plain space
    // would not compare equal.
    EXPECT_EQ(formatted_date(std::string_view("2024-05-01 14:30:00")), "May 1, 2024 at 2:30\u202FPM");
    EXPECT_EQ(formatted_date_without_time(std::string_view("2024-05-01 14:30:00")), "May 1, 2024");
  }
  {
    ks::test::locale_pin_t locale("de_DE");
    ks::test::tz_pin_t zone("Europe/Berlin");
    EXPECT_EQ(formatted_date(std::string_view("2024-05-01 14:30:00")), "1. Mai 2024 um 16:30");
    // 23:30 UTC is 01:30 in Berlin's summer time, so even the form without a time must convert the
    // zone first to get the day right.
    EXPECT_EQ(formatted_date_without_time(std::string_view("2024-05-01 23:30:00")), "2. Mai 2024");
  }
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(formatted_date(std::string_view("bad")), "unknown");
  EXPECT_EQ(formatted_date_without_time(std::string_view("bad")), "unknown");
}

// The viewer's dates after the system's zone file was replaced while
// running: the new zone's, the day included, not the one read first.
TEST(ValueFormatters, LocaleFormatsFollowTheZoneFileReplacedWhileRunning)
{
  ks::test::zone_file_t zone("Etc/GMT+5"); // five hours west of UTC
  if(!zone.available())
    GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";
  ks::test::locale_pin_t const locale("en_US");
  std::string_view const stored("2024-05-01 22:30:00");
  // Turns narrow no-break spaces, three bytes each in UTF-8, into plain ones so the expected
  // strings can be typed normally.
  auto const spaced = [](std::string text) {
    for(size_t at; (at = text.find("\u202F")) != std::string::npos;)
      text.replace(at, 3, " ");
    return text;
  };
  EXPECT_EQ(spaced(formatted_date(stored)), "May 1, 2024 at 5:30 PM");
  EXPECT_EQ(formatted_date_without_time(stored), "May 1, 2024");
  EXPECT_EQ(local_date(stored), "2024-05-01 17:30:00");

  // Nine hours east, since the signs in Etc names are reversed. 22:30 UTC becomes 07:30 on the
  // next day, so a zone kept from the first read would show in the day as well as the hour.
  ASSERT_TRUE(zone.replace("Etc/GMT-9"));
  EXPECT_EQ(spaced(formatted_date(stored)), "May 2, 2024 at 7:30 AM");
  EXPECT_EQ(formatted_date_without_time(stored), "May 2, 2024");
  EXPECT_EQ(local_date(stored), "2024-05-02 07:30:00");
}

// TZ may name the zone's file rather than the zone (":/etc/localtime" is a
// common setting): summer and winter dates still get their own offsets.
TEST(ValueFormatters, LocaleFormatsKeepSummerTimeWhenTZNamesAZoneFile)
{
  std::string const berlin = "/usr/share/zoneinfo/Europe/Berlin";
  if(::access(berlin.c_str(), R_OK) != 0)
    GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";
  std::string const folder = ks::test::make_temp_dir("ks-zone-link");
  std::string const link = folder + "/localtime";
  ASSERT_EQ(0, ::symlink(berlin.c_str(), link.c_str()));
  ks::test::locale_pin_t const locale("de_DE");
  // The same zone by name, by path with and without a colon, and through a link whose path does
  // not contain the zone's name, so the name cannot simply be cut from TZ.
  for(std::string const& tz : { std::string("Europe/Berlin"), ":" + berlin, berlin, ":" + link }) {
    ks::test::tz_pin_t const zone(tz);
    // Noon UTC is 14:00 in July and 13:00 in January; one fixed offset could not satisfy both
    // lines.
    EXPECT_EQ(formatted_date(std::string_view("2024-07-01 12:00:00")), "1. Juli 2024 um 14:00") << tz;
    EXPECT_EQ(formatted_date(std::string_view("2024-01-15 12:00:00")), "15. Januar 2024 um 13:00") << tz;
  }
  ks::test::remove_tree(folder);
}

TEST(ValueFormatters, LocalDateAndTimeOfDay)
{
  ks::test::tz_pin_t zone("Europe/Berlin");
  EXPECT_EQ(local_date(std::string_view("2024-05-01 14:30:00")), "2024-05-01 16:30:00");
  EXPECT_EQ(local_date(std::string_view("2024-01-01 08:00:00 -0500")), "2024-01-01 14:00:00");

  // The time is taken from the text as written: "+0200" changes nothing, nor does the Berlin zone
  // pinned above. A date without a time counts as midnight.
  struct { char const* text; char const* expected; } const times[] = {
    { "2024-05-01 14:30:00", "14:30:00" },
    { "2024-05-01 14:30:00 +0200", "14:30:00" },
    { "2024-05-01", "00:00:00" },
    { "a ", "" },
  };
  for(auto const& c : times)
    EXPECT_EQ(time_of_date(std::string_view(c.text)), c.expected) << c.text;
}

TEST(ValueFormatters, SizesAndTabs)
{
  // Only the leading number is read, and an empty or negative one counts as 0. A number too large
  // for 64 bits is capped and shows as 2.0 GiB.
  struct { char const* text; char const* expected; } const sizes[] = {
    { "1024", "1.0 KiB" },
    { "12 bytes", "12 bytes" },
    { "1", "1 byte" },
    { "", "0 bytes" },
    { "-5", "0 bytes" },
    { "99999999999999999999", "2.0 GiB" },
  };
  for(auto const& c : sizes)
    EXPECT_EQ(formatted_size(std::string_view(c.text)), c.expected) << c.text;

  // Each tab becomes one space; runs are not merged and the end is not trimmed.
  EXPECT_EQ(no_tabs(std::string_view("a\tb\t\tc \t")), "a b  c  ");
}

TEST(ValueFormatters, EscapesSingleQuotes)
{
  EXPECT_EQ(text::escape_single_quotes("it's"), "it''s");
  EXPECT_EQ(text::escape_single_quotes("''"), "''''");
  EXPECT_EQ(text::escape_single_quotes("plain \\ text"), "plain \\ text");
  // This variant has to double existing backslashes too, or one standing before a quote would
  // cancel the escape. The doubling variant above leaves them alone.
  EXPECT_EQ(text::backslash_escape_single_quotes("it's"), "it\\'s");
  EXPECT_EQ(text::backslash_escape_single_quotes("a\\b'"), "a\\\\b\\'");
  EXPECT_EQ(text::backslash_escape_single_quotes("plain"), "plain");
}

TEST(ValueFormatters, DemungesDisguisedAddresses)
{
  struct { char const* text; char const* expected; } const cases[] = {
    { "  john@example.com \r\n", "john@example.com" },
    { "john at example dot com", "john@example.com" },
    { "john (at) example (dot) com", "john@example.com" },
    { "john [AT] example [D0T] co [dot] uk", "john@example.co.uk" },
    { "johnNOSPAM@example.com", "john@example.com" },
    { "john@NO_SPAM.example.com", "john@.example.com" },
    { "john[N0SPAM]@example.com", "john@example.com" },
    { "john@exampleREMOVE_THIS.com", "john@example.com" },
    { "john@example.comREMOVETHIS", "john@example.com" },
    { "MAILTO:john@example.com", "john@example.com" },
    { "john@example.com.INVALID", "john@example.com" },
    { "nospam@example.com", "nospam@example.com" },
    { "kathy@example.com", "kathy@example.com" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(demunge_address_string(c.text), c.expected) << c.text;
}
