// The list's date texts: relative ages and absolute dates whose style
// follows the width, with the zone and the locale pinned.
#include <message_list/date_formatters.h>

#include <test_support/locale_pin.h>
#include <test_support/tz_pin.h>
#include <test_support/zone_file.h>

#include <gtest/gtest.h>

#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>

#include <unistd.h>

namespace {

// Checks two formatters and the parser of stored dates against fixed texts. The relative one gets
// its "now" as an argument; the absolute one is given a font, which yields a table of styles with
// their minimum widths, and then a column width, which picks an entry of that table. Stored dates
// are strings in UTC unless they end in an offset, and the texts come out in the zone and locale
// in force. Where the date, the time or the style is missing, the tests pin which cases give no
// text and which give a placeholder.
constexpr double day = 86400;
// 2026-06-15 12:00:00 UTC
constexpr double june = 1781524800;

// A unit is used only once the age holds two of it: 36 hours is 1.5 days and stays in hours, and
// 400 days is about 1.1 years and so reads as 13 months. Less than five seconds either way is
// "now".
TEST(DateFormatters, RelativeTextsCountTheLargestUnitThatReachesTwo)
{
  // The pins are named so that they last to the end of the test; an unnamed temporary would be
  // gone after its own statement.
  ks::test::tz_pin_t const zone("UTC");
  ks::test::locale_pin_t const locale("en_US");
  struct row_t {
    double seconds_ago;
    char const* text;
  };
  row_t const rows[] = {
    { 0, "now" },
    { 4, "now" },
    { -4, "now" },
    { 5, "5 seconds ago" },
    { 61, "61 seconds ago" }, // one minute is not enough
    { 120, "2 minutes ago" },
    { 36 * 3600, "36 hours ago" },
    { 400 * day, "13 months ago" },
    { 800 * day, "2 years ago" },
    { 15 * day, "2 weeks ago" },
    { -10 * day, "in 10 days" },
    { -3 * 3600, "in 3 hours" },
  };
  // Both times are passed in, so the machine's clock plays no part. A negative seconds_ago puts
  // the date after now and gives the "in ..." wording.
  for(row_t const& row : rows)
    EXPECT_EQ(KsSinceNowDateFormatter::stringForDate(june - row.seconds_ago, june).toStdString(), row.text) << row.seconds_ago;
}

TEST(DateFormatters, StoredDatesReadWithOrWithoutTheirZone)
{
  EXPECT_EQ(ks::list::stored_date_seconds(QStringLiteral("2002-12-22 22:22:22 +0000")), 1040595742.0);
  EXPECT_EQ(ks::list::stored_date_seconds(QStringLiteral("2002-12-22 22:22:22")), 1040595742.0);
  EXPECT_FALSE(ks::list::stored_date_seconds(QStringLiteral("2002-12-22 22:22:2")));  // 18 characters
  // This has the 19 characters of a date without a zone, so length alone must not let it through.
  EXPECT_FALSE(ks::list::stored_date_seconds(QStringLiteral("hello world 1234567")));
  EXPECT_FALSE(ks::list::stored_date_seconds(QStringLiteral("1970-01-01 00:00:00"))); // not after 1970
  // "#date" keeps the zone the Date field gave.
  EXPECT_EQ(ks::list::stored_date_seconds(QStringLiteral("2002-12-22 18:22:22 -0400")), 1040595742.0);
  // 03:52:22 less 5:30 is 22:22:22 on the day before, the same instant as above.
  EXPECT_EQ(ks::list::stored_date_seconds(QStringLiteral("2002-12-23 03:52:22 +0530")), 1040595742.0);
  // A malformed offset makes the whole date unreadable; it is not dropped to read the rest as UTC.
  for(char const* bad : { "2002-12-22 18:22:22 -04x0", "2002-12-22 18:22:22 *0400", "2002-12-22 18:22:22 -040", "2002-12-22 18:22:22 +04000" })
    EXPECT_FALSE(ks::list::stored_date_seconds(QString::fromLatin1(bad))) << bad;
  // An empty optional never equals a QString, so this demands a value that is an empty text.
  // Unreadable input gives no value at all, and the absolute formatter gives none for empty input
  // either.
  EXPECT_EQ(KsSinceNowDateFormatter::stringForValue(QString()), QString());
  EXPECT_FALSE(KsSinceNowDateFormatter::stringForValue(QStringLiteral("yesterday")));
  KsDynamicDateFormatter formatter;
  EXPECT_FALSE(formatter.stringForValue(QString()));
}

TEST(DateFormatters, WidthPicksLongMediumOrShortStyle)
{
  ks::test::tz_pin_t const zone("Europe/Berlin");
  ks::test::locale_pin_t const locale("en_US");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  KsDynamicDateFormatter formatter;
  formatter.setIncludeTime(false);
  EXPECT_TRUE(formatter.setKsFont(font));
  // The setter reports a change, so the same font a second time returns false.
  EXPECT_FALSE(formatter.setKsFont(font));
  ASSERT_EQ(formatter.table().size(), 3u);
  double const longWidth = formatter.table()[0].minWidth;
  double const mediumWidth = formatter.table()[1].minWidth;
  EXPECT_GT(longWidth, mediumWidth);
  // The last entry needs no room, which makes the short style the fallback for every width from
  // zero up.
  EXPECT_EQ(formatter.table()[2].minWidth, 0);
  EXPECT_GT(formatter.maxTimeWidth(), 0);

  // 2002-12-22 22:22:22 UTC is 23:22 in Berlin, the same day.
  QString const stored = QStringLiteral("2002-12-22 22:22:22 +0000");
  EXPECT_TRUE(formatter.setMaxWidth(mediumWidth - 1));
  EXPECT_EQ(formatter.dateStyle(), KsDynamicDateFormatter::shortStyle);
  EXPECT_EQ(formatter.stringForValue(stored)->toStdString(), "12/22/02");
  // The minimum is inclusive: one pixel less gave the short style, exactly this width gives the
  // medium one.
  EXPECT_TRUE(formatter.setMaxWidth(mediumWidth));
  EXPECT_EQ(formatter.stringForValue(stored)->toStdString(), "Dec 22, 2002");
  EXPECT_TRUE(formatter.setMaxWidth(longWidth + 10));
  EXPECT_EQ(formatter.stringForValue(stored)->toStdString(), "December 22, 2002");
  EXPECT_FALSE(formatter.setMaxWidth(longWidth + 10));
  // The result tells whether the style changed, not whether the width did.
  EXPECT_FALSE(formatter.setMaxWidth(longWidth + 20)); // still long
  EXPECT_FALSE(formatter.setMaxWidth(-5));             // no entry fits: unchanged
}

// A style is only picked where its widest text fits, month names and the
// bold of unread rows included: a date is never cut in its own column.
TEST(DateFormatters, APickedStyleFitsItsWidestDateInBold)
{
  ks::test::tz_pin_t const zone("UTC");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  QFont bold = font;
  bold.setBold(true);
  // The formatter is given the regular font but measured here in bold, so its minimum widths must
  // already allow for bold.
  QFontMetricsF const metrics(bold);
  char const* const dates[] = { "2002-09-28 22:22:22", "2002-05-28 08:08:08", "2002-12-22 22:22:22", "2002-11-11 11:11:11" };
  for(char const* locale_name : { "en_US", "de_DE" }) {
    ks::test::locale_pin_t const locale(locale_name);
    for(bool const time : { false, true }) {
      KsDynamicDateFormatter formatter;
      formatter.setIncludeTime(time);
      formatter.setKsFont(font);
      ASSERT_EQ(formatter.table().size(), 3u);
      // The third entry is left out: its minimum width is 0, which promises no fit.
      for(size_t i = 0; i < 2; ++i) {
        double const width = formatter.table()[i].minWidth;
        formatter.setMaxWidth(width);
        // At exactly its own minimum width an entry must be the one picked, or the measurements
        // below would judge another style.
        ASSERT_EQ(formatter.dateStyle(), formatter.table()[i].dateFormat);
        for(char const* date : dates) {
          QString const text = *formatter.stringForValue(QString::fromLatin1(date));
          EXPECT_LE(metrics.horizontalAdvance(text), width) << locale_name << " " << text.toStdString();
        }
      }
    }
  }
}

TEST(DateFormatters, TimeAloneNothingOrDateAndTimeInTheZoneAndLocale)
{
  QString const stored = QStringLiteral("2002-12-22 22:22:22 +0000");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  struct row_t {
    char const* zone;
    char const* locale;
    bool date;
    bool time;
    char const* text; // null: nothing
  };
  // The stored instant is 22:22 UTC. Tokyo is nine hours ahead, so it reads 7:22 on the 23rd, and
  // the day must move along with the hour.
  row_t const rows[] = {
    { "UTC", "en_US", false, true, "10:22\u202FPM" },
    { "Europe/Berlin", "de_DE", false, true, "23:22" },
    { "Asia/Tokyo", "en_US", true, true, "12/23/02, 7:22\u202FAM" },
    { "Europe/Berlin", "de_DE", true, true, "22.12.02, 23:22" },
    { "UTC", "en_US", false, false, nullptr },
  };
  for(row_t const& row : rows) {
    ks::test::tz_pin_t const zone(row.zone);
    ks::test::locale_pin_t const locale(row.locale);
    KsDynamicDateFormatter formatter;
    formatter.setIncludeDate(row.date);
    formatter.setIncludeTime(row.time);
    formatter.setKsFont(font);
    formatter.setMaxWidth(1); // short
    std::optional<QString> const text = formatter.stringForValue(stored);
    // With neither date nor time asked for, the formatter returns no value rather than an empty
    // text.
    if(!row.text) {
      EXPECT_FALSE(text) << row.zone;
      continue;
    }
    ASSERT_TRUE(text) << row.zone;
    // ICU versions differ in the space before AM and PM.
    EXPECT_EQ(QString(*text).replace(QChar(0x202F), QChar(' ')).toStdString(), QString::fromUtf8(row.text).replace(QChar(0x202F), QChar(' ')).toStdString())
      << row.zone << " " << row.locale;
  }
}

// TZ naming the zone's file (":/etc/localtime" is a common setting) keeps
// the zone's summer time.
TEST(DateFormatters, SummerTimeHoldsWhenTZNamesAZoneFile)
{
  std::string const berlin = "/usr/share/zoneinfo/Europe/Berlin";
  if(::access(berlin.c_str(), R_OK) != 0)
    GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";
  ks::test::tz_pin_t const zone(":" + berlin);
  ks::test::locale_pin_t const locale("de_DE");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  KsDynamicDateFormatter formatter;
  formatter.setKsFont(font);
  formatter.setMaxWidth(1); // short
  // Noon UTC is 14:00 in July and 13:00 in January, so no single fixed offset could satisfy both
  // lines.
  EXPECT_EQ(formatter.stringForValue(QStringLiteral("2024-07-01 12:00:00"))->toStdString(), "01.07.24, 14:00");
  EXPECT_EQ(formatter.stringForValue(QStringLiteral("2024-01-15 12:00:00"))->toStdString(), "15.01.24, 13:00");
}

// A traveller's laptop: the system's zone file is replaced while the list is
// open, and the texts painted after the watch told of it are in the new zone.
TEST(DateFormatters, DatesFollowTheZoneFileReplacedWhileRunning)
{
  ks::test::zone_file_t zone("Etc/GMT+5"); // five hours west of UTC
  if(!zone.available())
    GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";
  ks::test::locale_pin_t const locale("en_US");
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  KsDynamicDateFormatter formatter;
  formatter.setKsFont(font);
  formatter.setMaxWidth(1); // short
  QString const stored = QStringLiteral("2002-12-22 22:22:22");
  // Asks the same formatter again without setting its font or width anew, so a different text can
  // only come from the zone.
  auto const text = [&] {
    return formatter.stringForValue(stored).value_or(QString()).replace(QChar(0x202F), QChar(' ')).toStdString();
  };
  EXPECT_EQ(text(), "12/22/02, 5:22 PM");
  // The sign in these zone names is reversed: GMT-9 lies nine hours east, which takes 22:22 to
  // 7:22 the next day.
  ASSERT_TRUE(zone.replace("Etc/GMT-9"));
  EXPECT_EQ(text(), "12/23/02, 7:22 AM");
  // Going back shows that each replacement is followed, not just the first.
  ASSERT_TRUE(zone.replace("Etc/GMT+5"));
  EXPECT_EQ(text(), "12/22/02, 5:22 PM");
}

TEST(DateFormatters, ADateWithoutStyleSaysSoAndGoesOn)
{
  // No font or width is set, so no style has been picked. A readable date then gives a placeholder
  // text, unlike an unreadable one, which gives no value.
  KsDynamicDateFormatter formatter;
  formatter.setIncludeTime(false);
  EXPECT_EQ(formatter.stringForValue(QStringLiteral("2002-12-22 22:22:22"))->toStdString(), "missing date style");
}

} // namespace
