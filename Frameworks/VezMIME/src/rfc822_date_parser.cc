/*
 * Reads the date text of a mail message into separate fields and prints them, either converted to
 * UTC or with the zone as written. A strict pass expects the parts in their usual order; if it
 * fails, a second pass over the same text picks them out in whatever order they come. Both passes
 * move one shared cursor over a length-limited view of the caller's text. A step that fails
 * part-way rewinds to a checkpoint, which also drops the remarks it queued, so the collector hears
 * only about the reading that was accepted. Printing gives an empty string unless a pass
 * succeeded.
 */
#include "rfc822_date_parser.h"
#include "header_scan.h"

#include <foundation/text.h>
#include <foundation/time_units.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

namespace {

// Every message's dates are written twice in this form: without the printf
// machinery for the usual values, with it for the rest.
void put_digits(std::string& out, long value, int width)
{
  // Fills exactly `width` places from the right, so 7 in two places gives "07". The value must not
  // be negative, and digits beyond the width are dropped from the left, so callers check the range
  // first.
  std::size_t const at = out.size();
  out.append(std::size_t(width), '0');
  for(int i = width; i-- > 0 && value != 0; value /= 10)
    out[at + std::size_t(i)] = char('0' + value % 10);
}

// "%4d-%02d-%02d %02d:%02d:%02d"
std::string date_time_text(int year, int month, int day, int hours, int minutes, int seconds)
{
  auto const two_digits = [](int value) { return value >= 0 && value <= 99; };
  // Years below 1000 must take the printf route: "%4d" pads with blanks, put_digits with zeros.
  if(year < 1000 || year > 9999 || !two_digits(month) || !two_digits(day) || !two_digits(hours) || !two_digits(minutes)
     || !two_digits(seconds))
    return text::format("%4d-%02d-%02d %02d:%02d:%02d", year, month, day, hours, minutes, seconds);
  std::string text;
  // Room for the 19 characters written here and the six, such as " +0100", that
  // local_canonical_format appends.
  text.reserve(25);
  put_digits(text, year, 4);
  text += '-';
  put_digits(text, month, 2);
  text += '-';
  put_digits(text, day, 2);
  text += ' ';
  put_digits(text, hours, 2);
  text += ':';
  put_digits(text, minutes, 2);
  text += ':';
  put_digits(text, seconds, 2);
  return text;
}

// The offset is hours times 100 plus minutes, signed as a whole: -330 is three and a half hours
// behind UTC. It is not a count of minutes, so it can't be added to or compared as a duration.
struct zone_t {
  char const* name;
  long offset;
};

constexpr char const* day_names[] = { "mon", "tue", "wed", "thu", "fri", "sat", "sun" };
// The index is the month counted from zero, so the order matters here; of day_names only a match
// or no match is used.
constexpr char const* month_names[] = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };

// Names must be upper case, since parse_zone raises the text before an exact comparison. This
// table is searched before other_zones, and a hit here is noted with low priority only.
constexpr zone_t rfc822_zones[] = {
  { "UT", 0 }, { "GMT", 0 }, { "EDT", -400 }, { "EST", -500 }, { "CDT", -500 },
  { "CST", -600 }, { "MDT", -600 }, { "MST", -700 }, { "PDT", -700 }, { "PST", -800 },
};

constexpr zone_t other_zones[] = {
  { "UTC", 0 }, { "BST", 100 }, { "IST", 100 }, { "WET", 0 }, { "WEST", 100 }, { "WEDT", 100 },
  { "CET", 100 }, { "MEZ", 100 }, { "CEST", 200 }, { "CEDT", 200 }, { "MESZ", 200 }, { "EET", 200 },
  { "EEDT", 300 }, { "MSK", 300 }, { "MSD", 400 }, { "NST", -330 }, { "HNT", -330 }, { "NDT", -230 },
  { "HAT", -230 }, { "AST", -400 }, { "HNA", -400 }, { "ADT", -300 }, { "HAA", -300 }, { "EEST", 300 },
  { "AKST", -900 }, { "AKDT", -800 }, { "HAST", -1000 }, { "HADT", -900 }, { "FT", 1130 }, { "WST", 800 },
  { "AWST", 800 }, { "WDT", 900 }, { "AWDT", 900 }, { "CXT", 700 }, { "SGT", 800 },
};

// The signs as RFC 822 wrote them, which is the reverse of what was meant;
// mail written by that rule is what we have to read.
std::optional<long> military_zone(char letter)
{
  // 'J' falls between the ranges and is no zone. 'K' carries on at ten: 'I' gives -900, 'K' -1000,
  // 'M' -1200, while 'N' to 'Y' run from 100 to 1200. Only capitals are known.
  if(letter >= 'A' && letter <= 'I')
    return -100L * (letter - 'A' + 1);
  if(letter >= 'K' && letter <= 'M')
    return -100L * (letter - 'K' + 10);
  if(letter >= 'N' && letter <= 'Y')
    return 100L * (letter - 'N' + 1);
  if(letter == 'Z')
    return 0L;
  return std::nullopt;
}

std::optional<long> find_zone(zone_t const* first, zone_t const* last, std::string const& name)
{
  auto const it = std::find_if(first, last, [&](zone_t const& zone) { return name == zone.name; });
  return it == last ? std::nullopt : std::optional<long>(it->offset);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
using header::scan::is_blank;
using text::ascii_lower;

// The index of the name whose three letters begin [first, last), or -1.
template <std::size_t N>
int match_three_letters(char const* first, char const* last, char const* const (&names)[N])
{
  // Only the first three letters are compared, so "Sept" and "September" both match "sep"; callers
  // that accept the match step over the rest of the word themselves.
  if(last - first < 3 || !is_alpha(first[0]) || !is_alpha(first[1]) || !is_alpha(first[2]))
    return -1;
  char const lower[3] = { ascii_lower(first[0]), ascii_lower(first[1]), ascii_lower(first[2]) };
  for(std::size_t i = 0; i < N; ++i)
  {
    if(std::memcmp(lower, names[i], 3) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

} // namespace

// The text is not copied: it must outlive parse and parse_soup, which read it through these
// pointers. Anything past max_length is ignored.
rfc822_date_parser_t::rfc822_date_parser_t(char const* first, char const* last, vez::error::handler_t* collector)
  : _start(first), _cursor(first), _end(first + std::min<std::size_t>(last - first, max_length)), _collector(collector)
{
}

// Rewinds the cursor and the queued notes, but none of the date fields. A caller that needs an old
// field value back has to keep it itself, as parse_soup does with the zone.
void rfc822_date_parser_t::restore(checkpoint_t const& checkpoint)
{
  _cursor = checkpoint.cursor;
  _notes.resize(checkpoint.notes);
}

void rfc822_date_parser_t::note(std::string const& description, bool low_priority)
{
  vez::error::map_t entry{ { "description", description }, { "context", std::string(_start, _end) } };
  if(low_priority)
    entry.emplace("#priority", "low");
  _notes.push_back(std::move(entry));
}

// Called only once a pass has succeeded. Without a collector the notes are simply dropped.
void rfc822_date_parser_t::commit_notes()
{
  if(_collector)
  {
    for(auto const& entry : _notes)
      _collector->push_back(entry);
  }
  _notes.clear();
}

void rfc822_date_parser_t::reset_fields()
{
  _cursor = _start;
  _notes.clear();
  _valid = false;
  _zone_known = false;
  _zone = 0;
  _seconds = _minutes = _hours = _day = _month = _year = 0;
}

// A line end counts as folding only when a blank follows it; otherwise it is consumed and the
// skipping stops there. The result tells whether a blank was passed, not whether the cursor moved,
// and parse relies on that to separate the date from the time.
bool rfc822_date_parser_t::skip_fws()
{
  bool skipped_blank = false;
  while(_cursor != _end)
  {
    if(is_blank(*_cursor))
    {
      ++_cursor;
      skipped_blank = true;
    }
    else if(*_cursor == '\r')
    {
      ++_cursor;
      if(at('\n'))
        ++_cursor;
      if(_cursor == _end || !is_blank(*_cursor))
        break;
    }
    else
    {
      break;
    }
  }
  return skipped_blank;
}

void rfc822_date_parser_t::skip_ccontent()
{
  // Runs until a round makes no progress, which happens at a parenthesis, at the end, at a lone
  // final backslash or at a byte outside printable ASCII. The backslash pair is taken first so
  // that "\)" does not close the comment.
  for(char const* before = nullptr; before != _cursor;)
  {
    before = _cursor;
    skip_fws();
    if(at('\\') && _end - _cursor >= 2)
    {
      _cursor += 2;
      continue;
    }
    while(_cursor != _end && *_cursor >= 0x21 && *_cursor <= 0x7E && *_cursor != '(' && *_cursor != ')' && *_cursor != '\\')
      ++_cursor;
  }
}

// Nested comments are counted rather than recursed into, so that deep
// nesting in hostile input cannot exhaust the stack.
bool rfc822_date_parser_t::skip_single_comment()
{
  // Either a whole balanced comment is consumed or nothing, not even the blanks before it. Blanks
  // after the last comment therefore stay for the caller. For "(a(b)c)" the depth goes 1, 2, 1, 0.
  auto const start = save();
  skip_fws();
  if(!at('('))
  {
    restore(start);
    return false;
  }
  ++_cursor;
  for(std::size_t depth = 1;;)
  {
    skip_ccontent();
    if(at('('))
    {
      ++_cursor;
      ++depth;
    }
    else if(at(')'))
    {
      ++_cursor;
      if(--depth == 0)
        return true;
    }
    else
    {
      restore(start);
      return false;
    }
  }
}

void rfc822_date_parser_t::skip_comments()
{
  while(skip_single_comment())
    ;
}

// Takes one to four digits. A fifth digit makes the whole number fail instead of splitting it,
// which also keeps the result at 9999 or less. On failure neither the cursor nor `value` changes.
bool rfc822_date_parser_t::parse_int(int& value)
{
  char const* it = _cursor;
  int result = 0;
  while(it != _end && is_digit(*it) && it - _cursor < 4)
    result = result * 10 + (*it++ - '0');
  if(it == _cursor || (it != _end && is_digit(*it)))
    return false;
  _cursor = it;
  value = result;
  return true;
}

bool rfc822_date_parser_t::parse_day_name()
{
  if(match_three_letters(_cursor, _end, day_names) < 0)
    return false;
  _cursor += 3;
  while(_cursor != _end && is_alpha(*_cursor))
    ++_cursor;
  return true;
}

// The day name is optional and both passes ignore the result. Without its comma the name is left
// in place, so "Mon 3 Feb 2020" fails the strict pass and is left to parse_soup, which skips the
// word.
bool rfc822_date_parser_t::parse_day_of_week()
{
  auto const start = save();
  skip_fws();
  if(parse_day_name() && at(','))
  {
    ++_cursor;
    return true;
  }
  restore(start);

  skip_comments();
  if(parse_day_name())
  {
    skip_comments();
    if(at(','))
    {
      ++_cursor;
      return true;
    }
  }
  restore(start);
  return false;
}

bool rfc822_date_parser_t::parse_day()
{
  auto const start = save();
  skip_fws();
  skip_comments();
  int day = 0;
  // The limit is 31 for every month, as the month may not be known yet; canonical_format carries
  // any surplus into the next month.
  if(!parse_int(day) || day < 1 || day > 31)
  {
    restore(start);
    return false;
  }
  skip_fws();
  skip_comments();
  _day = day;
  return true;
}

void rfc822_date_parser_t::skip_dash()
{
  if(at('-'))
  {
    ++_cursor;
    note("Non-standard use of '-' ignored");
  }
}

// Beyond the three letters that name the month, the rest of a written-out
// name ("July", "September") is part of the month too: left behind, its tail
// would be read as a zone ("y" is a military zone twelve hours off).
bool rfc822_date_parser_t::parse_month()
{
  auto const start = save();
  skip_fws();
  skip_comments();
  int const month = match_three_letters(_cursor, _end, month_names);
  if(month < 0)
  {
    restore(start);
    return false;
  }
  _cursor += 3;
  while(_cursor != _end && is_alpha(*_cursor))
    ++_cursor;
  skip_fws();
  skip_comments();
  _month = month;
  return true;
}

bool rfc822_date_parser_t::parse_year()
{
  auto const start = save();
  skip_comments();
  int year = 0;
  char const* const digits = _cursor;
  if(!parse_int(year))
  {
    restore(start);
    return false;
  }
  // The number of digits is tested before the value, so "120" becomes 2020 and "049" becomes 1949,
  // not 2049. Below that "20" gives 2020 and "99" gives 1999; a four-digit year of 100 or more
  // stays as written.
  if(_cursor - digits == 3)
  {
    // The year less 1900, as some software wrote it after 1999.
    year += 1900;
    note("Three-digit years obsoleted in RFC2822 (parsed according to RFC2822 as 1900 + year)", true);
  }
  else if(year < 50)
  {
    year += 2000;
    note("Two-digit years obsoleted in RFC2822 (parsed according to RFC822, but assumed to be 20xx instead of 19xx)", true);
  }
  else if(year < 100)
  {
    year += 1900;
    note("Two-digit years obsoleted in RFC2822 (parsed according to RFC822 as 19xx)", true);
  }
  skip_comments();
  _year = year;
  return true;
}

bool rfc822_date_parser_t::parse_date()
{
  auto const start = save();
  if(parse_day())
  {
    skip_dash();
    if(parse_month())
    {
      skip_dash();
      if(parse_year())
        return true;
    }
  }
  restore(start);

  // The order "Feb 3 2020". A day or month stored by the failed first attempt does no harm,
  // because success here sets all three fields again.
  if(parse_month())
  {
    skip_dash();
    if(parse_day())
    {
      skip_dash();
      if(parse_year())
        return true;
    }
  }
  restore(start);
  return false;
}

bool rfc822_date_parser_t::parse_time_of_day()
{
  auto const start = save();
  int hours = 0, minutes = 0, seconds = 0;
  skip_comments();
  if(!parse_int(hours) || hours > 23)
  {
    restore(start);
    return false;
  }
  skip_comments();
  if(!at(':'))
  {
    restore(start);
    return false;
  }
  ++_cursor;
  if(!parse_int(minutes) || minutes > 59)
  {
    restore(start);
    return false;
  }
  skip_comments();
  if(at(':'))
  {
    // Bad seconds do not spoil the time: the cursor returns to the second ':' and the seconds
    // count as zero. 60 is let through for leap seconds.
    auto const after_minutes = save();
    ++_cursor;
    if(parse_int(seconds) && seconds <= 60)
    {
      skip_comments();
    }
    else
    {
      seconds = 0;
      restore(after_minutes);
    }
  }
  // "10:00 PM": the twelve-hour clock, which some senders write. Hours
  // past twelve stay as they are.
  auto const before_meridiem = save();
  skip_fws();
  // The letter after the 'm' is checked so that a longer word beginning with "am" or "pm" is left
  // for the zone.
  if(_end - _cursor >= 2 && (ascii_lower(_cursor[0]) == 'a' || ascii_lower(_cursor[0]) == 'p')
     && ascii_lower(_cursor[1]) == 'm' && (_end - _cursor == 2 || !is_alpha(_cursor[2])))
  {
    bool const pm = ascii_lower(_cursor[0]) == 'p';
    // The remainder handles twelve: 12 AM gives 0, 12 PM gives 12 and 1 PM gives 13.
    if(hours >= 1 && hours <= 12)
      hours = hours % 12 + (pm ? 12 : 0);
    _cursor += 2;
    note("Non-standard AM/PM after the time of day");
    skip_comments();
  }
  else
  {
    restore(before_meridiem);
  }
  // Stored only now, so a failed attempt leaves the fields untouched.
  _hours = hours;
  _minutes = minutes;
  _seconds = seconds;
  return true;
}

bool rfc822_date_parser_t::parse_time()
{
  auto const start = save();
  if(!parse_time_of_day())
    return false;
  skip_fws();
  // The zone may be missing only where the text ends. An unknown zone name still passes, since
  // parse_zone accepts it as UTC.
  if(_cursor == _end || parse_zone())
    return true;
  restore(start);
  return false;
}

// A signed number at the cursor. Four digits (or three) are hours and
// minutes; senders also write "+01:00" and "+01", which are hours: read
// as a plain number they were a zone a minute off UTC.
bool rfc822_date_parser_t::parse_zone_number(bool has_sign)
{
  auto const start = save();
  long const sign = at('-') ? -1 : 1;
  if(has_sign)
    ++_cursor;
  char const* const digits = _cursor;
  int number = 0;
  if(!parse_int(number))
  {
    restore(start);
    return false;
  }
  if(!has_sign)
    note("Non-standard missing +/- in time zone");
  if(has_sign && _cursor - digits <= 2)
  {
    // "-03:30" arrives here as 3 with ":30" ahead and becomes 330, then -330 once the sign is
    // applied. With "+01:75" the minutes are out of range: 60 marks them as unusable, the zone
    // becomes 100 and ":75" is left unread.
    bool const two_digits = at(':') && _end - _cursor >= 3 && is_digit(_cursor[1]) && is_digit(_cursor[2])
      && (_end - _cursor == 3 || !is_digit(_cursor[3]));
    int const written = two_digits ? (_cursor[1] - '0') * 10 + (_cursor[2] - '0') : 60;
    int minutes = 0;
    if(written < 60)
    {
      minutes = written;
      _cursor += 3;
      note("Non-standard ':' in time zone");
    }
    else
    {
      note("Non-standard time zone of hours only");
    }
    number = number * 100 + minutes;
  }
  if(number >= 9960)
    note("Zone number is out of bounds (accepted anyway)");
  _zone = sign * number;
  _zone_known = true;
  return true;
}

bool rfc822_date_parser_t::parse_zone()
{
  // True means that something was consumed as a zone, not that it was understood; _zone_known
  // tells the two apart. False is returned only when there is neither a usable number nor a name.
  auto const start = save();
  _zone_known = false;

  if(_cursor != _end && (*_cursor == '+' || *_cursor == '-' || is_digit(*_cursor))
     && parse_zone_number(!is_digit(*_cursor)))
    return true;
  // A sign without a usable number after it is dropped, so "-EST" reads as "EST".
  if(at('+') || at('-'))
    ++_cursor;

  char const* const name_start = _cursor;
  while(_cursor != _end && (is_alpha(*_cursor) || *_cursor == '"'))
    ++_cursor;
  if(_cursor == name_start)
  {
    restore(start);
    return false;
  }

  std::string name = text::ascii_uppercase(std::string_view(name_start, _cursor - name_start));
  if(name.size() >= 2 && name.front() == '"' && name.back() == '"')
  {
    note("Non-standard double-quoted zone name");
    name = name.substr(1, name.size() - 2);
  }

  // "GMT+01:00", "UTC-0400": the offset from UTC is the zone.
  if((name == "GMT" || name == "UT" || name == "UTC") && (at('+') || at('-')) && _end - _cursor >= 2 && is_digit(_cursor[1]))
  {
    auto const before_offset = save();
    note("Non-standard offset after the name of UTC");
    if(parse_zone_number(true))
      return true;
    // Also removes the note just queued; the bare name is then looked up in the tables below.
    restore(before_offset);
  }

  if(auto const offset = find_zone(std::begin(rfc822_zones), std::end(rfc822_zones), name))
  {
    note("Zone names obsoleted in RFC2822 (parsed according to RFC822)", true);
    _zone = *offset;
    _zone_known = true;
  }
  else if(auto const offset = find_zone(std::begin(other_zones), std::end(other_zones), name))
  {
    note(text::format("Zone name does not exist in RFC822 (assumed to be %+05ld)", *offset));
    _zone = *offset;
    _zone_known = true;
  }
  else if(auto const offset = name.size() == 1 ? military_zone(name[0]) : std::nullopt)
  {
    note("Military zone names obsoleted in RFC2822 (parsed according to RFC822)");
    _zone = *offset;
    _zone_known = true;
  }
  else
  {
    note("Non-parsable zone name ignored (assumed UTC)");
    _zone = 0;
  }
  return true;
}

bool rfc822_date_parser_t::parse()
{
  reset_fields();
  parse_day_of_week();
  if(!parse_date())
  {
    reset_fields();
    return false;
  }

  bool const blank = skip_fws();
  _zone = 0;
  _hours = _minutes = _seconds = 0;
  // A date alone is valid and means midnight UTC. If anything follows, it must be set off by a
  // blank and begin with a readable time.
  if(_cursor != _end && (!blank || !parse_time()))
  {
    reset_fields();
    return false;
  }
  // Text left after the zone and its comments is not examined and does not make the date invalid.
  skip_comments();

  _valid = true;
  commit_notes();
  return true;
}

// Words that are none of the parts (a day name without its comma, "at", a
// zone already read) are skipped, and so are comments, whose words are no
// parts either. A word that looks like a zone name but is none we know does
// not use up the zone, so a real zone later in the text is still read.
bool rfc822_date_parser_t::parse_soup()
{
  reset_fields();
  bool month = false, time = false, day = false, year = false, zone = false;
  while(_cursor != _end)
  {
    skip_fws();
    skip_comments();
    parse_day_of_week();
    if(_cursor == _end)
      break;

    // The order of the attempts settles what a number means: time comes before day, or "10:00"
    // would give day 10, and day before year, or "20" would give 2020. In "Jan 5, 2020 10:00" the
    // 2020 is too large for an hour or a day and so becomes the year.
    char const* const before = _cursor;
    if(!month && parse_month())
      month = true;
    else if(!time && parse_time_of_day())
      time = true;
    else if(!day && parse_day())
      day = true;
    else if(!year && parse_year())
      year = true;
    else
    {
      if(!zone)
      {
        auto const mark = save();
        long const previous = _zone;
        if(parse_zone() && _zone_known)
        {
          zone = true;
        }
        else
        {
          restore(mark);
          _zone = previous;
        }
      }
      // Drops the rest of the word, including what is glued to a zone just read, so that no part
      // is picked from its middle.
      while(_cursor != _end && !is_blank(*_cursor))
        ++_cursor;
    }
    if(_cursor == before) // only a lone CR or similar: never stand still
      ++_cursor;
  }

  if(!(month && time && day && year))
  {
    reset_fields();
    return false;
  }
  _valid = true;
  commit_notes();
  return true;
}

std::string rfc822_date_parser_t::canonical_format() const
{
  if(!_valid)
    return {};
  // The fields read as UTC and normalised (day 31 of a 30-day month, second
  // 60), as timegm and gmtime do; the zone of the process plays no part.
  civil_time_t fields;
  fields.year = _year;
  fields.month = _month + 1;
  fields.day = _day;
  fields.hour = _hours;
  fields.minute = _minutes;
  fields.second = _seconds;
  // Division and remainder both keep the sign: -330 splits into -3 hours and -30 minutes, and
  // subtracting them turns 10:00 into 13:30 UTC.
  civil_time_t const utc = civil_from_seconds(seconds_from_civil(fields) - ((_zone / 100) * 3600 + (_zone % 100) * 60));
  // gmtime fails for a year past the range of its fields.
  if(utc.year < std::numeric_limits<int>::min() + 1900 || utc.year > std::numeric_limits<int>::max())
    return {};
  return date_time_text(int(utc.year), int(utc.month), int(utc.day), int(utc.hour), int(utc.minute), int(utc.second));
}

// Prints the fields as they were read, without normalising: second 60 or day 31 of a short month
// stays. A missing or unknown zone appears as "+0000".
std::string rfc822_date_parser_t::local_canonical_format() const
{
  if(!_valid)
    return {};
  std::string text = date_time_text(_year, _month + 1, _day, _hours, _minutes, _seconds);
  // put_digits would cut a longer offset to four digits.
  if(_zone < -9999 || _zone > 9999)
    return text + text::format(" %+05ld", _zone);
  text += ' ';
  text += _zone < 0 ? '-' : '+';
  put_digits(text, _zone < 0 ? -_zone : _zone, 4);
  return text;
}

rfc822_date_t::rfc822_date_t(char const* first, char const* last, vez::error::handler_t* collector)
  : _parser(std::make_shared<rfc822_date_parser_t>(first, last, collector))
{
  // Each pass resets all fields first, so nothing of a failed strict pass reaches the second. If
  // both fail, the date stays invalid and both formats return an empty string.
  if(!_parser->parse())
    _parser->parse_soup();
}
