#include "value_formatters.h"

#include <foundation/format_string.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/time_zone_name.h>
#include <foundation/time_zone_watch.h>
#include <platform/clock.h>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// ICU reads the default time zone once; the process's TZ may change (tests
// pin it, the user may move), so every object below remembers the zone and
// the default locale it was built for and is rebuilt when either differs. The
// zone is TZ's text and the zone watch's generation: a system zone set anew
// leaves TZ as it was.
// The zone by its name when the C library's zone has one (ICU's own guess
// loses summer time when TZ names a file), else ICU's guess.
icu::TimeZone* host_zone()
{
  std::string const name = time_zone::zone_name();
  if(!name.empty())
  {
    std::unique_ptr<icu::TimeZone> named(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    if(named && *named != icu::TimeZone::getUnknown())
      return named.release();
  }
  return icu::TimeZone::detectHostTimeZone();
}

struct icu_state_t {
  std::mutex mutex;
  std::string locale_name;
  std::string zone_setting;
  std::unique_ptr<icu::DateFormat> with_time;
  std::unique_ptr<icu::DateFormat> without_time;
  std::unique_ptr<icu::Calendar> calendar;
  bool calendar_failed = false;

  void refresh()
  {
    char const* tz = std::getenv("TZ");
    std::string const zone = (tz ? std::string("=") + tz : std::string()) + "|" + std::to_string(time_zone::generation());
    std::string const locale = icu::Locale::getDefault().getName();
    if(zone == zone_setting && locale == locale_name && with_time)
      return;

    zone_setting = zone;
    locale_name = locale;
    std::unique_ptr<icu::TimeZone> const host(host_zone());
    icu::Locale const& current = icu::Locale::getDefault();

    with_time.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort, current));
    without_time.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kLong, current));
    for(auto* format : { with_time.get(), without_time.get() })
    {
      if(format && host)
        format->setTimeZone(*host);
    }

    UErrorCode status = U_ZERO_ERROR;
    calendar.reset(icu::Calendar::createInstance(host ? host->clone() : icu::TimeZone::createDefault(), current, status));
    calendar_failed = U_FAILURE(status) || !calendar;
  }
};

icu_state_t& icu_state()
{
  static icu_state_t* state = new icu_state_t; // used until exit, also from static destructors
  return *state;
}

UDate to_udate(vez::date_t date)
{
  return date.seconds_since_1970() * 1000.0;
}

std::string to_utf8(icu::UnicodeString const& text)
{
  std::string result;
  text.toUTF8String(result);
  return result;
}

// Reads the stored date and formats it with the shared ICU objects, which
// follow the user's locale and zone; "unknown" for a date that does not read.
template <typename formatter_t>
std::string with_stored_date(char const* first, char const* last, formatter_t const& format)
{
  vez::date_t const date = date_for_string(std::string_view(first, last - first));
  if(is_no_date(date))
    return "unknown";

  icu_state_t& state = icu_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.refresh();
  return format(date, state);
}

std::string format_in_locale(char const* first, char const* last, bool include_time)
{
  return with_stored_date(first, last, [include_time](vez::date_t const& date, icu_state_t& state) -> std::string {
    icu::DateFormat* format = include_time ? state.with_time.get() : state.without_time.get();
    if(!format)
      return "unknown";
    icu::UnicodeString result;
    format->format(to_udate(date), result);
    return to_utf8(result);
  });
}

std::string count_back_from_now(vez::date_t const& date, icu_state_t& state);

} // namespace

vez::date_t date_for_string(std::string_view text)
{
  bool const utc = text.size() == 19;
  std::optional<vez::date_t> const date = utc ? vez::date_t::parse(std::string(text) + " +0000") : vez::date_t::parse(text);
  if(date)
    return *date;

  std::fprintf(stderr, utc ? "Failed to parse utc_date: '%.*s'\n" : "Failed to parse #date: '%.*s'\n", int(text.size()), text.data());
  return vez::date_t(no_date_seconds_since_2001);
}

std::string formatted_date(char const* first, char const* last)
{
  return format_in_locale(first, last, true);
}

std::string formatted_date_without_time(char const* first, char const* last)
{
  return format_in_locale(first, last, false);
}

std::string relative_date(char const* first, char const* last)
{
  return with_stored_date(first, last, count_back_from_now);
}

namespace {

std::string count_back_from_now(vez::date_t const& date, icu_state_t& state)
{
  if(state.calendar_failed)
    return "unknown";

  struct unit_t { UCalendarDateFields field; char const* format; };
  static unit_t const units[] = {
    { UCAL_YEAR, "%d years ago" },
    { UCAL_MONTH, "%d months ago" },
    { UCAL_DATE, "%d days ago" },
    { UCAL_HOUR_OF_DAY, "%d hours ago" },
    { UCAL_MINUTE, "%d minutes ago" },
    { UCAL_SECOND, "%d seconds ago" },
  };

  UDate const now = vez::clock::now_since_1970() * 1000.0;
  bool future = false;
  for(auto const& unit : units)
  {
    // Each unit is counted from the date itself, not from where the larger
    // units left off: one year and three months is 15 months.
    UErrorCode status = U_ZERO_ERROR;
    state.calendar->setTime(to_udate(date), status);
    int32_t const count = state.calendar->fieldDifference(now, unit.field, status);
    if(U_FAILURE(status))
      break; // a count past 32 bits: only seconds or minutes of far dates get here
    if(count >= 2)
      return text::format(unit.format, count);
    if(count < 0 && unit.field != UCAL_SECOND)
      future = true;
  }
  return future ? "future time" : "now";
}

} // namespace

std::string local_date(char const* first, char const* last)
{
  vez::date_t const date = date_for_string(std::string_view(first, last - first));
  if(is_no_date(date))
    return "unknown";
  return vez::to_s(date, "%F %T");
}

std::string time_of_date(char const* first, char const* last)
{
  std::string_view const text(first, last - first);
  size_t const space = text.find(' ');
  if(space == std::string_view::npos)
    return "00:00:00";
  size_t const end = text.find(' ', space + 1);
  return std::string(text.substr(space + 1, end == std::string_view::npos ? std::string_view::npos : end - space - 1));
}

std::string no_tabs(char const* first, char const* last)
{
  std::string result(first, last);
  for(char& c : result)
  {
    if(c == '\t')
      c = ' ';
  }
  return result;
}

std::string formatted_size(char const* first, char const* last)
{
  char const* p = first;
  while(p != last && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
    ++p;
  bool negative = false;
  if(p != last && (*p == '+' || *p == '-'))
    negative = *p++ == '-';

  long long value = 0;
  for(; p != last && *p >= '0' && *p <= '9'; ++p)
    value = std::min<long long>(value * 10 + (*p - '0'), INT_MAX);
  return text::format_size(negative ? 0 : static_cast<uint64_t>(value));
}

std::string demunge_address_string(std::string const& input)
{
  // B: white space, brackets of all kinds, quotes and "=" around the words.
  static regexp::pattern_t const invalid_suffix("(?i:\\.invalid)$");
  static regexp::pattern_t const mailto_prefix("^(?i:mailto:)");
  static regexp::pattern_t const no_spam("[\\s\\[({\\])}\"'=]*N[O0]_?SPAM[\\s\\[({\\])}\"'=]*");
  static regexp::pattern_t const remove_this("[\\s\\[({\\])}\"'=]*REM[O0]VE_?(?:THIS)?[\\s\\[({\\])}\"'=]*");
  static regexp::pattern_t const at("(?i:[\\s\\[({\\])}\"'=]+at[\\s\\[({\\])}\"'=]+)");
  static regexp::pattern_t const dot("(?i:[\\s\\[({\\])}\"'=]+d[o0]t[\\s\\[({\\])}\"'=]+)");
  static format_string::format_string_t const nothing(""), at_sign("@"), period(".");

  std::string text = text::trim(input, " \t\r\n");
  text = format_string::replace(text, invalid_suffix, nothing, true);
  text = format_string::replace(text, mailto_prefix, nothing, true);
  text = format_string::replace(text, no_spam, nothing, true);
  text = format_string::replace(text, remove_this, nothing, true);
  text = format_string::replace(text, at, at_sign, true);
  text = format_string::replace(text, dot, period, true);
  return text;
}

namespace text {

std::string escape_single_quotes(std::string const& input)
{
  if(input.find('\'') == std::string::npos)
    return input;
  std::string result;
  result.reserve(input.size() + 8);
  for(char c : input)
  {
    result += c;
    if(c == '\'')
      result += '\'';
  }
  return result;
}

std::string backslash_escape_single_quotes(std::string const& input)
{
  if(input.find_first_of("'\\") == std::string::npos)
    return input;
  std::string result;
  result.reserve(input.size() + 8);
  for(char c : input)
  {
    if(c == '\'' || c == '\\')
      result += '\\';
    result += c;
  }
  return result;
}

} // namespace text
