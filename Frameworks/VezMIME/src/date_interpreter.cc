/*
 * Turns typed text into seconds since 1970 by trying several readings in a fixed order: a relative
 * time, the user's long date format through ICU, a relative time after "in", and last a small
 * phrase grammar. A phrase is cut into tokens, parsed into an optional day and an optional time,
 * and then placed on the local calendar with mktime. The present is read once per call and handed
 * down, so all steps measure against the same moment. The ICU formatter is shared by the whole
 * process and used under a lock.
 */
#include "date_interpreter.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/time_units.h>
#include <platform/clock.h>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <limits>

namespace date_interpreter {

namespace {

int64_t now_seconds()
{
  return static_cast<int64_t>(std::floor(vez::clock::now_since_1970()));
}

// ======================================
// = The user's long date and time form =
// ======================================

// One formatter for the process, rebuilt when the default locale or TZ
// changes (ICU would keep the zone it read first).
struct long_format_t {
  // Held by read_long_format across both refresh and the parse, since either one touches the
  // shared formatter.
  std::mutex mutex;
  std::string locale_name;
  std::string zone_setting;
  std::unique_ptr<icu::DateFormat> format;

  // Call with the mutex held. A failed build leaves format null, so the next call tries again even
  // when the settings are unchanged.
  void refresh()
  {
    char const* tz = std::getenv("TZ");
    // The "=" tells an empty TZ from an unset one: unset gives "", empty gives "=", so a switch
    // between them counts as a change.
    std::string const zone = tz ? std::string("=") + tz : std::string();
    std::string const locale = icu::Locale::getDefault().getName();
    if(format && zone == zone_setting && locale == locale_name)
      return;
    zone_setting = zone;
    locale_name = locale;
    format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kLong, icu::Locale::getDefault()));
    if(format)
      format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  }
};

std::optional<int64_t> read_long_format(std::string const& text)
{
  static long_format_t* state = new long_format_t; // used until exit
  std::lock_guard<std::mutex> lock(state->mutex);
  state->refresh();
  if(!state->format)
    return std::nullopt;

  icu::UnicodeString const unicode = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition position(0);
  UDate const date = state->format->parse(unicode, position);
  // ICU may stop early and still report success, so the index must have reached the end; otherwise
  // a valid date with other text behind it would pass.
  if(position.getErrorIndex() >= 0 || position.getIndex() != unicode.length())
    return std::nullopt;
  // ICU counts milliseconds. The floor rounds dates before 1970 down as well: -1500 ms becomes -2,
  // where a bare cast would give -1.
  return static_cast<int64_t>(std::floor(date / 1000.0));
}

// ===========
// = Phrases =
// ===========

struct token_t {
  enum kind_t { word, number, punctuation } kind;
  std::string text;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lower-case words (dots kept, for "a.m."), numbers of up to four digits and
// the punctuation ",", ":", "-" and "/". Anything else is no phrase.
bool tokenize(std::string_view text, std::vector<token_t>& tokens)
{
  for(size_t i = 0; i < text.size(); )
  {
    char const c = text[i];
    if(c == ' ' || c == '\t')
    {
      ++i;
    }
    else if(is_letter(c))
    {
      std::string word;
      while(i < text.size() && (is_letter(text[i]) || text[i] == '.'))
        word += char(text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]), ++i;
      tokens.push_back({ token_t::word, word });
    }
    else if(is_digit(c))
    {
      // Digits and letters end each other's tokens, so "9am" gives 9 and "am", and "3rd" gives 3
      // and "rd" without a blank between them.
      std::string number;
      while(i < text.size() && is_digit(text[i]))
        number += text[i++];
      // The limit also keeps the later std::stoi within the range of int.
      if(number.size() > 4)
        return false;
      tokens.push_back({ token_t::number, number });
    }
    else if(c == ',' || c == ':' || c == '-' || c == '/')
    {
      tokens.push_back({ token_t::punctuation, std::string(1, c) });
      ++i;
    }
    else
    {
      return false;
    }
  }
  return !tokens.empty();
}

// Returns 1 to 12, or 0 for no month, so the result serves as a condition. One final dot is
// dropped from the copy: "sept." becomes "sept", matches at i = 8 and gives 9.
int month_number(std::string word)
{
  if(!word.empty() && word.back() == '.')
    word.pop_back();
  static char const* const names[12][2] = {
    { "january", "jan" }, { "february", "feb" }, { "march", "mar" }, { "april", "apr" },
    { "may", "may" }, { "june", "jun" }, { "july", "jul" }, { "august", "aug" },
    { "september", "sep" }, { "october", "oct" }, { "november", "nov" }, { "december", "dec" },
  };
  for(int i = 0; i < 12; ++i)
  {
    if(word == names[i][0] || word == names[i][1] || (i == 8 && word == "sept"))
      return i + 1;
  }
  return 0;
}

// Counts from Sunday as 0, like tm_wday, so "no weekday" has to be -1 and callers must test for >=
// 0.
int weekday_number(std::string word)
{
  if(!word.empty() && word.back() == '.')
    word.pop_back();
  static char const* const names[7][4] = {
    { "sunday", "sun", "", "" }, { "monday", "mon", "", "" }, { "tuesday", "tue", "tues", "" },
    { "wednesday", "wed", "", "" }, { "thursday", "thu", "thur", "thurs" }, { "friday", "fri", "", "" },
    { "saturday", "sat", "", "" },
  };
  for(int i = 0; i < 7; ++i)
  {
    for(char const* name : names[i])
    {
      // The empty names only pad the rows to four and must not match.
      if(*name && word == name)
        return i;
    }
  }
  return -1;
}

// The kind decides which of the other fields count; the rest keep their defaults.
struct day_t {
  enum kind_t { by_offset, by_weekday, by_calendar } kind = by_offset;
  int days = 0;              // offset: days after today
  int weekday = 0;           // weekday: 0 is Sunday
  bool after_today = false;  // weekday: "next"
  int year = 0;              // calendar: 0 when not given
  int month = 0;
  int day = 0;
};

// On the 24-hour clock. The defaults are the noon that read_phrase uses for a day without a time.
struct time_of_day_t {
  int hour = 12;
  int minute = 0;
};

// Reads the tokens from left to right, with _pos at the next unread one. parse_day and parse_time
// put _pos back when they fail, so that another reading can start from the same token. An object
// serves one parse, as _pos is not reset.
class phrase_parser_t {
public:
  explicit phrase_parser_t(std::vector<token_t> tokens) : _tokens(std::move(tokens)) { }

  // Tries the day first, and the time first only when no day opens the phrase: "tomorrow at 9"
  // takes the first branch, "9am on friday" the second. The results count only when this returns
  // true, since a day may be stored before a later token fails.
  bool parse(std::optional<day_t>& day, std::optional<time_of_day_t>& time)
  {
    day_t d;
    time_of_day_t t;
    if(parse_day(d))
    {
      day = d;
      accept(",");
      bool const at = accept("at");
      if(parse_time(t, at))
        time = t;
      else if(at)
        return false;
    }
    else
    {
      bool const at = accept("at");
      if(!parse_time(t, at))
        return false;
      time = t;
      accept(",");
      bool const on = accept("on");
      if(parse_day(d))
        day = d;
      else if(on)
        return false;
    }
    // Unread tokens reject the whole phrase. In "tomorrow 9" the bare 9 is no time without "at",
    // stays unread, and the phrase fails.
    return _pos == _tokens.size();
  }

private:
  token_t const* peek(size_t ahead = 0) const
  {
    return _pos + ahead < _tokens.size() ? &_tokens[_pos + ahead] : nullptr;
  }

  bool accept(std::string_view text)
  {
    if(auto token = peek(); token && token->kind != token_t::number && token->text == text)
    {
      ++_pos;
      return true;
    }
    return false;
  }

  // The digit count tells days from years: with the default limits "2025" is no day, and with 4
  // and 4 "25" is no year.
  bool number(int& value, size_t min_digits = 1, size_t max_digits = 2)
  {
    auto token = peek();
    if(!token || token->kind != token_t::number || token->text.size() < min_digits || token->text.size() > max_digits)
      return false;
    value = std::stoi(token->text);
    ++_pos;
    return true;
  }

  void ordinal_suffix()
  {
    for(char const* suffix : { "st", "nd", "rd", "th" })
    {
      if(accept(suffix))
        return;
    }
  }

  // Succeeds with or without a year. The comma is given back when no year follows: in "May 3, 9am"
  // parse then takes it as the separator before the time.
  bool optional_year(int& year)
  {
    size_t const start = _pos;
    accept(",");
    if(number(year, 4, 4))
      return true;
    _pos = start;
    return true;
  }

  bool parse_day(day_t& day)
  {
    size_t const start = _pos;
    if(accept("today") || accept("tomorrow"))
    {
      day = {};
      day.days = _tokens[_pos - 1].text == "tomorrow" ? 1 : 0;
      return true;
    }

    // "this" changes nothing, while "next" rules out today. If no weekday follows, both are given
    // back and the calendar readings start from the first token.
    bool const next = accept("next");
    if(!next)
      accept("this");
    if(auto token = peek(); token && token->kind == token_t::word && weekday_number(token->text) >= 0)
    {
      ++_pos;
      day = {};
      day.kind = day_t::by_weekday;
      day.weekday = weekday_number(token->text);
      day.after_today = next;
      return true;
    }
    _pos = start;

    day = {};
    day.kind = day_t::by_calendar;
    // yyyy-mm-dd
    if(number(day.year, 4, 4))
    {
      // Ranges are not checked here: month 13 or day 0 gets through and is refused later by
      // local_moment.
      if(accept("-") && number(day.month) && accept("-") && number(day.day))
        return true;
      _pos = start;
      return false;
    }
    // May 3rd, 2025
    if(auto token = peek(); token && token->kind == token_t::word && month_number(token->text))
    {
      ++_pos;
      day.month = month_number(token->text);
      if(!number(day.day))
      {
        _pos = start;
        return false;
      }
      ordinal_suffix();
      return optional_year(day.year);
    }
    // 3rd of May 2025
    if(number(day.day))
    {
      ordinal_suffix();
      accept("of");
      if(auto token = peek(); token && token->kind == token_t::word && month_number(token->text))
      {
        ++_pos;
        day.month = month_number(token->text);
        return optional_year(day.year);
      }
    }
    _pos = start;
    return false;
  }

  bool parse_time(time_of_day_t& time, bool after_at)
  {
    size_t const start = _pos;
    if(accept("noon") || accept("midday"))
    {
      time = { 12, 0 };
      return true;
    }
    if(accept("midnight"))
    {
      time = { 0, 0 };
      return true;
    }

    int hour = 0, minute = 0;
    if(!number(hour))
      return false;
    bool const has_minutes = accept(":");
    if(has_minutes && !number(minute, 2, 2))
    {
      _pos = start;
      return false;
    }

    int meridiem = 0; // 1 am, 2 pm
    // Once a word has matched, accept is not called again, so in "9 am pm" the "pm" stays unread
    // and parse refuses the phrase.
    for(char const* word : { "am", "a.m.", "a.m" })
      meridiem = meridiem ? meridiem : accept(word) ? 1 : 0;
    for(char const* word : { "pm", "p.m.", "p.m" })
      meridiem = meridiem ? meridiem : accept(word) ? 2 : 0;

    // A bare "14" is no time, but "at 14" and "14:30" are; with am or pm the hour must be 1 to 12,
    // so "14 pm" fails.
    bool const valid = (meridiem || has_minutes || after_at) && minute <= 59
      && (meridiem ? hour >= 1 && hour <= 12 : hour <= 23);
    if(!valid)
    {
      _pos = start;
      return false;
    }
    // The remainder turns 12 into 0 first: 12 am gives 0, 12 pm gives 12 and 9 pm gives 21.
    if(meridiem)
      hour = hour % 12 + (meridiem == 2 ? 12 : 0);
    time = { hour, minute };
    return true;
  }

  std::vector<token_t> _tokens;
  size_t _pos = 0;
};

// The local moment of a calendar day and time, when that day exists.
std::optional<int64_t> local_moment(int year, int month, int day, time_of_day_t time)
{
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = time.hour;
  fields.tm_min = time.minute;
  // A negative value lets mktime find out whether daylight saving time applies on that day.
  fields.tm_isdst = -1;
  time_t const moment = std::mktime(&fields);
  // mktime rolls impossible dates over instead of failing: 30 February 2025 comes back as 2 March,
  // and the changed month gives it away.
  if(moment == time_t(-1) || fields.tm_year != year - 1900 || fields.tm_mon != month - 1 || fields.tm_mday != day)
    return std::nullopt;
  return static_cast<int64_t>(moment);
}

std::optional<int64_t> local_moment_after_days(struct tm const& today, int days, time_of_day_t time)
{
  struct tm fields = today;
  // Here the rollover is wanted: 31 May plus one day is day 32, which mktime turns into 1 June.
  fields.tm_mday += days;
  fields.tm_hour = 12; // normalises the day without tripping over a DST change at midnight
  fields.tm_isdst = -1;
  if(std::mktime(&fields) == time_t(-1))
    return std::nullopt;
  return local_moment(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, time);
}

std::optional<int64_t> read_phrase(std::string const& text, int64_t now)
{
  std::vector<token_t> tokens;
  if(!tokenize(text, tokens))
    return std::nullopt;

  std::optional<day_t> day;
  std::optional<time_of_day_t> time;
  if(!phrase_parser_t(std::move(tokens)).parse(day, time))
    return std::nullopt;

  time_t const now_time = static_cast<time_t>(now);
  struct tm today = {};
  if(!localtime_r(&now_time, &today))
    return std::nullopt;
  time_of_day_t const at = time.value_or(time_of_day_t());

  // A time alone means today, even when it has passed; string_to_time then turns the past moment
  // into 0.
  if(!day)
    return local_moment(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, at);

  switch(day->kind)
  {
    case day_t::by_offset:
      return local_moment_after_days(today, day->days, at);
    case day_t::by_weekday:
      // On a Friday at 10:00 "friday" is today at noon. At 15:00 that noon has passed, and the
      // walk goes on to offset 7, a week later. "next friday" starts at 1 and so reaches 7 at
      // once.
      for(int offset = day->after_today ? 1 : 0; offset <= 7; ++offset)
      {
        if((today.tm_wday + offset) % 7 != day->weekday)
          continue;
        std::optional<int64_t> const moment = local_moment_after_days(today, offset, at);
        if(day->after_today || !moment || *moment > now)
          return moment;
      }
      return local_moment_after_days(today, 7, at);
    case day_t::by_calendar:
      if(day->year)
        return local_moment(day->year, day->month, day->day, at);
      // Without a year: this year's day, or next year's once it has passed.
      for(int year = today.tm_year + 1900; year <= today.tm_year + 1900 + 4; ++year)
      {
        std::optional<int64_t> const moment = local_moment(year, day->month, day->day, at);
        if(moment && *moment > now)
          return moment;
        // Only 29 February may be missing from a year: typed in March 2025, it skips 2025 to 2027
        // and is found in 2028. A day like 31 April ends the search at once.
        if(!moment && !(day->month == 2 && day->day == 29))
          return std::nullopt;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// A typed "in 900000000000 years" must not wrap into the past.
int64_t later_by(int64_t now, uint64_t seconds)
{
  // Compares with the room left before adding, because signed overflow is undefined; a larger span
  // gives the greatest int64_t. Expects now not to be negative.
  uint64_t const room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now);
  return seconds >= room ? std::numeric_limits<int64_t>::max() : now + static_cast<int64_t>(seconds);
}

} // namespace

int64_t string_to_time(std::string const& input)
{
  if(is_no_header_value(input) || input.empty())
    return 0;
  std::string const text = text::trim(input, " \t");
  if(text.empty())
    return 0;

  int64_t const now = now_seconds();
  // Zero counts as "not a relative time" and lets the next reading try.
  if(uint64_t const relative = parse_relative_time(text))
    return later_by(now, relative);

  // A date in the long format is returned as read, even a past one; only phrases must lie in the
  // future.
  if(std::optional<int64_t> const date = read_long_format(text))
    return *date;

  // "in 3 days" is a relative time after the word.
  if(text.size() > 3 && (text[0] == 'i' || text[0] == 'I') && (text[1] == 'n' || text[1] == 'N') && (text[2] == ' ' || text[2] == '\t'))
  {
    if(uint64_t const relative = parse_relative_time(text::trim(std::string_view(text).substr(3), " \t")))
      return later_by(now, relative);
  }

  std::optional<int64_t> const phrase = read_phrase(text, now);
  // "today" typed at 15:00 means noon, which has passed, and so gives 0.
  return phrase && *phrase > now ? *phrase : 0;
}

} // namespace date_interpreter
