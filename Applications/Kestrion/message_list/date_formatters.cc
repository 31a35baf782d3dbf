/*
 * Turns stored date text into what a cell shows: either the time elapsed or a date in the longest
 * locale style that fits the column. Both formatters read the text through stored_date_seconds and
 * share one cache of ICU objects, which is renewed when the locale or the zone changes. The
 * width-dependent formatter works in a fixed order: its date and time flags are set, setKsFont
 * measures the styles into a table, setMaxWidth picks one from it, and stringForDate formats with
 * that choice.
 */
#include "date_formatters.h"

#include <foundation/time_units.h>
#include <foundation/time_zone_name.h>
#include <foundation/time_zone_watch.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <QtGui/QFontMetricsF>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace ks::list {

// Gives seconds since 1970, or nothing when the text is not in the stored layout.
std::optional<double> stored_date_seconds(QString const& text)
{
  // "2022-06-15 14:30:00 +0000" loses its last six characters and goes on as the 19-character
  // form; another zone stays and makes 25.
  QString value = text;
  if(value.endsWith(QStringLiteral(" +0000")))
    value.chop(6);
  std::string const bytes = value.toStdString();
  // "#date" keeps the Date field's own zone ("2022-06-15 14:30:00 -0400"),
  // the other dates are UTC: a zone is read, not only UTC's.
  bool const zoned = bytes.size() == 25 && bytes[19] == ' ' && (bytes[20] == '+' || bytes[20] == '-');
  if(bytes.size() != 19 && !zoned)
    return std::nullopt;
  // The fixed layout: digits where digits belong, so "hello world 1234567"
  // is no date even though it has the length.
  for(size_t i = 0; i < bytes.size(); ++i) {
    // Positions 19 and 20, the space and the sign, were checked with zoned.
    if(i >= 19 && i <= 20)
      continue;
    bool const digit = bytes[i] >= '0' && bytes[i] <= '9';
    bool const separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    // Equal means wrong in both directions: a digit where a separator belongs, or something else
    // where a digit belongs. Which character separates is not looked at here.
    if(digit == separator)
      return std::nullopt;
  }
  int64_t const seconds = floored_optimized_seconds_since_epoch(bytes, 0, epoch_floor_none);
  // The epoch itself and anything before it count as no date.
  if(seconds < 1)
    return std::nullopt;
  return double(seconds);
}

} // namespace ks::list

namespace {

// ICU objects by the locale and zone they were made for; a change of either
// (tests pin them, the user may travel) starts the cache afresh. A new zone
// file under the same TZ (the system's zone set anew) shows only in the zone
// watch's generation.
struct date_icu_t {
  std::string key;
  std::map<std::string, std::unique_ptr<icu::DateFormat>> formats;
  std::unique_ptr<icu::Calendar> calendar;

  // Runs on each use of the cache and usually ends at the key comparison. The formats are dropped
  // together because each one holds the zone it was made with.
  void refresh()
  {
    char const* tz = std::getenv("TZ");
    std::string const now_key = std::string(icu::Locale::getDefault().getName()) + "|" + (tz ? tz : "") + "|" +
      std::to_string(time_zone::generation());
    if(now_key == key)
      return;
    key = now_key;
    formats.clear();
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone that zone() returns.
    calendar.reset(icu::Calendar::createInstance(zone(), icu::Locale::getDefault(), status));
    if(U_FAILURE(status))
      calendar.reset();
  }

  // By its name when the C library's zone has one: ICU's own guess loses
  // summer time when TZ names a file (":/etc/localtime").
  static icu::TimeZone* zone()
  {
    // The caller owns the result and hands it on to an ICU object that adopts it.
    std::string const name = time_zone::zone_name();
    if(!name.empty()) {
      // ICU answers an unknown name with its "unknown" zone rather than with null, hence the
      // comparison.
      std::unique_ptr<icu::TimeZone> named(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
      if(named && *named != icu::TimeZone::getUnknown())
        return named.release();
    }
    icu::TimeZone* host = icu::TimeZone::detectHostTimeZone();
    return host ? host : icu::TimeZone::createDefault();
  }

  // date and time styles as ICU numbers them (kNone = -1); utc for
  // measuring, where the text must not depend on the zone.
  icu::DateFormat* format(int date_style, int time_style, std::string const& locale, bool utc = false)
  {
    // The returned pointer belongs to the cache and is good only until a refresh finds a new key,
    // so it should be used at once and not stored.
    refresh();
    // A long date in the default locale has the key "1/-1/", a short time for measuring in German
    // "-1/3/de/utc".
    std::string const k = std::to_string(date_style) + "/" + std::to_string(time_style) + "/" + locale + (utc ? "/utc" : "");
    auto found = formats.find(k);
    if(found != formats.end())
      return found->second.get();
    icu::Locale const loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    icu::DateFormat* made = icu::DateFormat::createDateTimeInstance(icu::DateFormat::EStyle(date_style),
      icu::DateFormat::EStyle(time_style), loc);
    if(made)
      made->adoptTimeZone(utc ? icu::TimeZone::createTimeZone("UTC") : zone());
    // A null is stored too, so a style that could not be made is not tried again before the next
    // change of locale or zone; format_date turns it into empty text.
    return (formats[k] = std::unique_ptr<icu::DateFormat>(made)).get();
  }
};

date_icu_t& date_icu()
{
  static date_icu_t* const state = new date_icu_t; // lives until exit
  return *state;
}

QString to_qt(icu::UnicodeString const& text)
{
  // Both sides hold UTF-16. The length is passed because the buffer need not end in a null.
  return QString(reinterpret_cast<QChar const*>(text.getBuffer()), text.length());
}

QString format_date(icu::DateFormat* format, double seconds)
{
  if(!format)
    return QString();
  icu::UnicodeString out;
  // UDate counts milliseconds.
  format->format(UDate(seconds * 1000.0), out);
  return to_qt(out);
}

std::string pattern_of(icu::DateFormat* format)
{
  icu::UnicodeString pattern;
  // Only a SimpleDateFormat has a pattern to give; null or another kind leaves the text empty.
  if(auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format))
    simple->toPattern(pattern);
  std::string out;
  pattern.toUTF8String(out);
  return out;
}

int icu_style(KsDynamicDateFormatter::style_t style)
{
  switch(style) {
  case KsDynamicDateFormatter::longStyle: return icu::DateFormat::kLong;
  case KsDynamicDateFormatter::mediumStyle: return icu::DateFormat::kMedium;
  case KsDynamicDateFormatter::shortStyle: return icu::DateFormat::kShort;
  case KsDynamicDateFormatter::none: break;
  }
  return icu::DateFormat::kNone;
}

struct unit_t {
  UCalendarDateFields field;
  double threshold; // seconds; 0 for the last unit
  char const* past;
  char const* future;
};

// Ordered from the largest unit to the smallest, since stringForDate starts at the first threshold
// that fits and then moves down. The texts are all plural because a count below 2 is never shown
// in a unit above seconds.
constexpr unit_t relative_units[] = {
  { UCAL_YEAR, 31536000, "%1 years ago", "in %1 years" },
  { UCAL_MONTH, 2592000, "%1 months ago", "in %1 months" },
  { UCAL_WEEK_OF_YEAR, 604800, "%1 weeks ago", "in %1 weeks" },
  { UCAL_DATE, 86400, "%1 days ago", "in %1 days" },
  { UCAL_HOUR_OF_DAY, 3600, "%1 hours ago", "in %1 hours" },
  { UCAL_MINUTE, 60, "%1 minutes ago", "in %1 minutes" },
  { UCAL_SECOND, 0, "%1 seconds ago", "in %1 seconds" },
};

// The 22nd of each month of 2002 at 22:22:22 UTC: a style's width is that of
// its widest month name.
double sample_date_in_month(int month)
{
  static constexpr int days_before[] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
  // The base is the start of 2002 in UTC, 21 days lead to the 22nd, and 80542 is 22 * 3600 + 22 *
  // 60 + 22. month runs from 0 to 11.
  return 1009843200.0 + (days_before[month] + 21) * 86400.0 + 80542.0;
}

} // namespace

// --- KsSinceNowDateFormatter --------------------------------------------------

std::optional<QString> KsSinceNowDateFormatter::stringForValue(QString const& value)
{
  // An empty value shows as empty text, whereas text that is no date gives nothing, so the caller
  // can tell them apart.
  if(value.isEmpty())
    return QString();
  std::optional<double> const date = ks::list::stored_date_seconds(value);
  if(!date)
    return std::nullopt;
  return stringForDate(*date, vez::clock::now_since_1970());
}

QString KsSinceNowDateFormatter::stringForDate(double date, double now)
{
  double const d = now - date;
  // Less than five seconds either way is "now", which also covers clocks that differ slightly.
  if(std::fabs(d) < 5)
    return QStringLiteral("now");
  bool const past = d > 0;
  double const n = std::floor(std::fabs(d));
  size_t start = std::size(relative_units) - 1;
  for(size_t i = 0; i + 1 < std::size(relative_units); ++i) {
    if(relative_units[i].threshold <= n) {
      start = i;
      break;
    }
  }
  date_icu_t& icu = date_icu();
  icu.refresh();
  // The earlier moment always comes first, so the counts are positive for past and future alike.
  double const from = past ? date : now;
  double const to = past ? now : date;
  for(size_t i = start; i < std::size(relative_units); ++i) {
    unit_t const& unit = relative_units[i];
    int32_t count = 0;
    if(unit.field == UCAL_SECOND || !icu.calendar) {
      count = int32_t(std::min(n, 2147483647.0));
    } else {
      UErrorCode status = U_ZERO_ERROR;
      // Set anew for each unit, because fieldDifference moves the calendar forward by what it
      // counted.
      icu.calendar->setTime(UDate(from * 1000.0), status);
      count = icu.calendar->fieldDifference(UDate(to * 1000.0), unit.field, status);
      if(U_FAILURE(status))
        count = 0;
    }
    // A count of 0 or 1 passes on to the next smaller unit. 40 days ago starts at months, counts
    // 1, and becomes "5 weeks ago"; 90 seconds ago counts one minute and becomes "90 seconds ago".
    // Seconds accept any count and end the search.
    if(count >= 2 || unit.field == UCAL_SECOND)
      return QString::fromLatin1(past ? unit.past : unit.future).arg(count);
  }
  return QStringLiteral("now");
}

// --- KsDynamicDateFormatter ---------------------------------------------------

KsDynamicDateFormatter::KsDynamicDateFormatter()
{
  // Read once per formatter, so a changed default reaches only formatters made later. An empty
  // locale name means the default locale.
  _relative = !vez::defaults::get_bool("KsRelativeDayDisabled", false);
  if(std::optional<std::string> const locale = vez::defaults::get_string("KsLocaleDateIdentifier"))
    _localeName = QString::fromStdString(*locale);
}

KsDynamicDateFormatter::~KsDynamicDateFormatter() = default;

bool KsDynamicDateFormatter::setKsFont(QFont const& font)
{
  // An equal font returns early and spares the measuring below.
  if(_font && *_font == font)
    return false;
  _font = font;
  // Unread rows may be drawn in bold: the style chosen must fit them too,
  // and every row of a column shows the same style.
  QFont bold = font;
  bold.setBold(true);
  QFontMetricsF const metrics(bold);
  std::string const locale = _localeName.toStdString();
  date_icu_t& icu = date_icu();
  if(_includeDate) {
    _table.clear();
    // Longest style first; setMaxWidth relies on this order.
    for(style_t const style : { longStyle, mediumStyle, shortStyle }) {
      std::string const date_pattern = pattern_of(icu.format(icu_style(style), icu::DateFormat::kNone, locale, true));
      std::string const time_pattern = _includeTime
        ? pattern_of(icu.format(icu::DateFormat::kNone, icu::DateFormat::kShort, locale, true)) : std::string();
      // The underscores are not pattern letters, so they appear as they are and hold the
      // separator's place: "d MMM y__HH:mm" measures "22 Mar 2002__22:22".
      std::string measuring = time_pattern.empty() ? date_pattern
        : date_pattern.empty() ? time_pattern : date_pattern + "__" + time_pattern;
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale const loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
      icu::SimpleDateFormat measure(icu::UnicodeString::fromUTF8(measuring), loc, status);
      double width = 0;
      if(U_SUCCESS(status)) {
        measure.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
        for(int month = 0; month < 12; ++month)
          width = std::max(width, metrics.horizontalAdvance(format_date(&measure, sample_date_in_month(month))));
      }
      // The short style is entered with 0, so it is the last resort when neither longer one fits.
      _table.push_back({ style == shortStyle ? 0.0 : std::ceil(width), style });
    }
  }
  icu::DateFormat* const time = icu.format(icu::DateFormat::kNone, icu::DateFormat::kShort, locale, true);
  // Midnight and noon in UTC, so that in a locale with day halves both markers are measured and
  // the wider one counts.
  _maxTimeWidth = std::ceil(std::max(metrics.horizontalAdvance(format_date(time, 0)),
    metrics.horizontalAdvance(format_date(time, 12 * 3600))));
  return true;
}

bool KsDynamicDateFormatter::setMaxWidth(double width)
{
  if(width == _width)
    return false;
  _width = width;
  // A formatter for times alone has no style to choose, so the width changes nothing in its
  // output.
  if(!_includeDate || _table.empty())
    return false;
  // The first entry that fits is the longest. With long at 150, medium at 110 and short at 0, a
  // width of 120 gives medium and 90 gives short. True is returned only if that differs from the
  // style in use, so the caller redraws only when needed.
  for(entry_t const& entry : _table) {
    if(entry.minWidth <= width) {
      if(entry.dateFormat == _style)
        return false;
      _style = entry.dateFormat;
      return true;
    }
  }
  return false;
}

std::optional<QString> KsDynamicDateFormatter::stringForValue(QString const& value) const
{
  // Here empty text gives nothing, unlike in the relative formatter, as it fails the length test.
  std::optional<double> const date = ks::list::stored_date_seconds(value);
  if(!date)
    return std::nullopt;
  return stringForDate(*date);
}

std::optional<QString> KsDynamicDateFormatter::stringForDate(double seconds) const
{
  std::string const locale = _localeName.toStdString();
  date_icu_t& icu = date_icu();
  std::optional<QString> date_part;
  if(_includeDate) {
    // Reached when no setMaxWidth call has chosen a style yet; the cell then shows the placeholder
    // text.
    if(_style == none) {
      std::fputs("Fatal: Unexpectedly trying to format date without formatting style\n", stderr);
      date_part = QStringLiteral("missing date style");
    } else {
      // The relative flag is combined with the style, so ICU can write days near today as words
      // such as "Yesterday".
      int const style = icu_style(_style) | (_relative ? icu::DateFormat::kRelative : 0);
      date_part = format_date(icu.format(style, icu::DateFormat::kNone, locale), seconds);
    }
  }
  if(_includeTime) {
    QString const time = format_date(icu.format(icu::DateFormat::kNone, icu::DateFormat::kShort, locale), seconds);
    // The separator appears only between two parts. With neither flag set, the result below is
    // nothing.
    return date_part ? *date_part + _separator + time : time;
  }
  return date_part;
}
