#include "rule_reach.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace stripping {

void char_set_t::add(char_set_t const& more)
{
  ascii |= more.ascii;
  other = other || more.other;
  other_spaces = other_spaces || more.other_spaces;
}

namespace {

bool is_other_space(char32_t c)
{
  // Unicode's white space past ASCII, with the format characters that once
  // counted as such.
  return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200D) || c == 0x2028
    || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

} // namespace

bool char_set_t::contains(char32_t c) const
{
  if(c < 128)
    return ascii[c];
  return other || (other_spaces && is_other_space(c));
}

namespace {

constexpr std::size_t kNoBound = 1'000'000; // a width past this counts as no bound at all

bool is_continuation(unsigned char byte)
{
  return (byte & 0xC0) == 0x80;
}

// The start of the character before `offset`.
std::size_t previous_character(std::string_view text, std::size_t offset)
{
  std::size_t start = offset - 1;
  while(start > 0 && offset - start < 4 && is_continuation(text[start]))
    --start;
  return is_continuation(text[start]) ? offset - 1 : start;
}

// The code point of the character in [start, end); nothing when those bytes
// are no whole character.
std::optional<char32_t> code_point(std::string_view text, std::size_t start, std::size_t end)
{
  unsigned char const lead = text[start];
  if(lead < 0x80)
    return end - start == 1 ? std::optional<char32_t>(lead) : std::nullopt;
  std::size_t const length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if(length == 0 || length != end - start)
    return std::nullopt;
  char32_t value = lead & (0x3F >> (length - 1));
  for(std::size_t i = start + 1; i < end; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return value;
}

char_set_t all_characters()
{
  char_set_t all;
  all.ascii.set();
  all.other = true;
  return all;
}

char_set_t one(char32_t c)
{
  char_set_t set;
  if(c < 128)
    set.ascii.set(c);
  else
    set.other = true;
  return set;
}

char_set_t ascii_range(unsigned char from, unsigned char to)
{
  char_set_t set;
  for(unsigned c = from; c <= to; ++c)
    set.ascii.set(c);
  return set;
}

char_set_t spaces()
{
  char_set_t set = ascii_range('\t', '\r');
  set.ascii.set(' ');
  set.other_spaces = true;
  return set;
}

char_set_t word_characters()
{
  char_set_t set = ascii_range('a', 'z');
  set.add(ascii_range('A', 'Z'));
  set.add(ascii_range('0', '9'));
  set.ascii.set('_');
  set.other = true;
  return set;
}

// Ignoring case, a letter may match its other case, letters past ASCII
// (the Kelvin sign for "k") and, folded, several letters ("ss" for "ß"): so
// a set with any letter may take every letter and every character past ASCII.
char_set_t folded(char_set_t set)
{
  bool const letters = (set.ascii & (ascii_range('a', 'z').ascii | ascii_range('A', 'Z').ascii)).any();
  if(letters || set.other)
  {
    set.add(ascii_range('a', 'z'));
    set.add(ascii_range('A', 'Z'));
    set.other = true;
  }
  return set;
}

// What a piece of a pattern consumes and looks at.
struct piece_t {
  std::size_t width = 0; // characters outside repetitions without a bound
  std::size_t behind = 0;
  char_set_t chars;      // every character it may consume or look at
  char_set_t repeated;   // those of its repetitions without a bound
};

struct flags_t {
  bool ignore_case = false;
  bool dot_all = false;
  bool extended = false;
};

// A reader of the pattern; any construct it does not know sets `unknown`.
class reader_t {
public:
  explicit reader_t(std::string_view source) : _source(source) {}

  std::optional<piece_t> whole()
  {
    flags_t flags;
    piece_t const result = alternatives(flags);
    if(_unknown || _at != _source.size())
      return std::nullopt;
    return result;
  }

private:
  bool done() const { return _at >= _source.size(); }
  char peek(std::size_t ahead = 0) const { return _at + ahead < _source.size() ? _source[_at + ahead] : '\0'; }

  piece_t fail()
  {
    _unknown = true;
    _at = _source.size();
    return { };
  }

  // Alternatives up to ")" or the end; an option set on its own applies to
  // the rest of the group, later alternatives too.
  piece_t alternatives(flags_t& flags)
  {
    piece_t result = sequence(flags);
    while(!_unknown && peek() == '|' && !done())
    {
      ++_at;
      piece_t const next = sequence(flags);
      result.width = std::max(result.width, next.width);
      result.behind = std::max(result.behind, next.behind);
      result.chars.add(next.chars);
      result.repeated.add(next.repeated);
    }
    return result;
  }

  void skip_extended(flags_t const& flags)
  {
    while(flags.extended && !done())
    {
      char const c = peek();
      if(c == ' ' || (c >= '\t' && c <= '\r'))
        ++_at;
      else if(c == '#')
      {
        while(!done() && peek() != '\n')
          ++_at;
      }
      else
        break;
    }
  }

  piece_t sequence(flags_t& flags)
  {
    piece_t result;
    while(!_unknown)
    {
      skip_extended(flags);
      if(done() || peek() == '|' || peek() == ')')
        break;
      std::optional<piece_t> atom = this->atom(flags);
      if(!atom)
        continue; // an option set or a comment
      skip_extended(flags);
      quantified(*atom, flags);
      result.width = std::min(kNoBound, result.width + atom->width);
      result.behind = std::min(kNoBound, result.behind + atom->behind);
      result.chars.add(atom->chars);
      result.repeated.add(atom->repeated);
    }
    return result;
  }

  std::optional<std::size_t> number()
  {
    std::size_t const start = _at;
    std::size_t value = 0;
    while(!done() && peek() >= '0' && peek() <= '9')
    {
      value = std::min<std::size_t>(kNoBound, value * 10 + (peek() - '0'));
      ++_at;
    }
    return _at == start ? std::nullopt : std::optional<std::size_t>(value);
  }

  // "{n}", "{n,}", "{,m}", "{n,m}": the upper bound, or kNoBound for none;
  // nothing (and the reader where it was) for a "{" that is a character.
  std::optional<std::size_t> interval()
  {
    std::size_t const start = _at;
    ++_at;
    std::optional<std::size_t> const low = number();
    std::optional<std::size_t> high = low;
    bool comma = false;
    if(peek() == ',')
    {
      comma = true;
      ++_at;
      high = number();
    }
    if(peek() == '}' && (low || high))
    {
      ++_at;
      return comma && !high ? kNoBound : *high;
    }
    // What reads like an interval and is not one is better left alone.
    if(low || comma)
      fail();
    _at = start;
    return std::nullopt;
  }

  void quantified(piece_t& atom, flags_t const& flags)
  {
    while(!_unknown && !done())
    {
      char const c = peek();
      std::size_t bound = 1;
      if(c == '*' || c == '+')
      {
        ++_at;
        bound = kNoBound;
      }
      else if(c == '?')
      {
        ++_at;
      }
      else if(c == '{')
      {
        std::optional<std::size_t> const high = interval();
        if(!high)
          return;
        bound = *high;
      }
      else
        return;
      if(bound >= kNoBound || atom.width * bound >= kNoBound)
      {
        // One copy's worth still counts: the last one may look past what it consumed.
        atom.repeated.add(atom.chars);
      }
      else
      {
        atom.width *= bound;
      }
      skip_extended(flags);
    }
  }

  piece_t character(char_set_t set, flags_t const& flags, bool folds = true)
  {
    piece_t piece;
    piece.width = flags.ignore_case ? 3 : 1;
    piece.chars = flags.ignore_case && folds ? folded(set) : set;
    return piece;
  }

  piece_t zero_width(std::size_t ahead)
  {
    piece_t piece;
    piece.width = ahead;
    return piece;
  }

  // A character written as itself: its code point, a whole UTF-8 sequence.
  char32_t literal()
  {
    std::size_t const start = _at;
    unsigned char const lead = peek();
    std::size_t const length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    _at = std::min(_source.size(), _at + length);
    return code_point(_source, start, _at).value_or(0x80);
  }

  std::optional<char32_t> hex(std::size_t digits)
  {
    char32_t value = 0;
    for(std::size_t i = 0; i < digits; ++i)
    {
      char const c = peek();
      int const digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if(digit < 0)
        return i == 0 ? std::nullopt : std::optional<char32_t>(value);
      value = value * 16 + digit;
      ++_at;
    }
    return value;
  }

  // After "\\": a class escape as a set, a character escape as its code
  // point; nothing for anything else (the reader then fails).
  std::optional<char_set_t> class_escape(char c)
  {
    switch(c)
    {
      case 's': return spaces();
      case 'd': { char_set_t set = ascii_range('0', '9'); set.other = true; return set; }
      case 'w': return word_characters();
      case 'h': { char_set_t set = ascii_range('0', '9'); set.add(ascii_range('a', 'f')); set.add(ascii_range('A', 'F')); return set; }
      case 'S': case 'D': case 'W': case 'H': return all_characters();
      default: return std::nullopt;
    }
  }

  std::optional<char32_t> character_escape(char c)
  {
    switch(c)
    {
      case 't': return U'\t';
      case 'n': return U'\n';
      case 'r': return U'\r';
      case 'f': return U'\f';
      case 'v': return U'\v';
      case 'a': return U'\a';
      case 'e': return U'\x1b';
      case 'x':
        if(peek() == '{')
        {
          ++_at;
          std::optional<char32_t> const value = hex(8);
          if(!value || peek() != '}')
            return std::nullopt;
          ++_at;
          return value;
        }
        else
        {
          // Two digits past 0x7f name a byte, not a character: left alone.
          std::optional<char32_t> const value = hex(2);
          return value && *value < 0x80 ? value : std::nullopt;
        }
      case 'u':
      {
        std::size_t const start = _at;
        std::optional<char32_t> const value = hex(4);
        return value && _at - start == 4 ? value : std::nullopt;
      }
      default: return std::nullopt;
    }
  }

  // What "\\" and the characters after it stand for: a set of characters, or
  // one character (which may begin or end a range in brackets).
  struct escape_t {
    char_set_t set;
    std::optional<char32_t> code;
  };

  std::optional<escape_t> escape()
  {
    ++_at;
    if(done())
      return std::nullopt;
    unsigned char const c = peek();
    if(c >= 0x80 || !std::isalnum(c))
    {
      char32_t const code = literal();
      return escape_t{ one(code), code };
    }
    ++_at;
    if(std::optional<char_set_t> const set = class_escape(char(c)))
      return escape_t{ *set, std::nullopt };
    if(c == 'p' || c == 'P')
    {
      if(peek() != '{')
        return std::nullopt;
      while(!done() && peek() != '}')
        ++_at;
      if(done())
        return std::nullopt;
      ++_at;
      return escape_t{ all_characters(), std::nullopt };
    }
    if(std::optional<char32_t> const code = character_escape(char(c)))
      return escape_t{ one(*code), *code };
    return std::nullopt;
  }

  // "[...]" with ranges, escapes and POSIX brackets; negated, nested and
  // intersected classes take every character, or are not read.
  std::optional<char_set_t> bracket(flags_t const& flags)
  {
    ++_at;
    bool const negated = peek() == '^';
    if(negated)
      ++_at;
    if(peek() == ']')
      return std::nullopt;
    char_set_t set;
    std::optional<char32_t> previous; // a character that may begin a range
    while(true)
    {
      if(done())
        return std::nullopt;
      char const c = peek();
      if(c == ']')
      {
        ++_at;
        break;
      }
      if(c == '[')
      {
        if(peek(1) != ':')
          return std::nullopt; // a nested class
        std::size_t const close = _source.find(":]", _at + 2);
        if(close == std::string_view::npos)
          return std::nullopt;
        std::string_view const name = _source.substr(_at + 2, close - _at - 2);
        _at = close + 2;
        set.add(name == "space" ? spaces() : all_characters());
        previous.reset();
        continue;
      }
      if(c == '&' && peek(1) == '&')
        return std::nullopt;
      if(c == '-' && previous && peek(1) != ']')
      {
        ++_at;
        std::optional<char32_t> high;
        if(peek() == '\\')
        {
          std::optional<escape_t> const end = escape();
          if(!end || !end->code)
            return std::nullopt;
          high = end->code;
        }
        else if(peek() == '[')
          return std::nullopt;
        else
          high = literal();
        if(*high < *previous)
          return std::nullopt;
        if(*previous < 128)
          set.add(ascii_range(static_cast<unsigned char>(*previous), static_cast<unsigned char>(std::min<char32_t>(*high, 127))));
        if(*high >= 128)
          set.other = true;
        previous.reset();
        continue;
      }
      if(c == '\\')
      {
        std::optional<escape_t> const item = escape();
        if(!item)
          return std::nullopt;
        set.add(item->set);
        previous = item->code;
        continue;
      }
      char32_t const code = literal();
      set.add(one(code));
      previous = code;
    }
    if(negated)
      return all_characters();
    return flags.ignore_case ? folded(set) : set;
  }

  // "(?" options: letters of i, m and x, with "-" before those turned off.
  bool options(flags_t& flags)
  {
    bool on = true;
    while(!done())
    {
      char const c = peek();
      if(c == '-')
        on = false;
      else if(c == 'i')
        flags.ignore_case = on;
      else if(c == 'm')
        flags.dot_all = on;
      else if(c == 'x')
        flags.extended = on;
      else
        return c == ')' || c == ':';
      ++_at;
    }
    return false;
  }

  piece_t group_body(flags_t flags)
  {
    piece_t const inner = alternatives(flags);
    if(peek() != ')' || done())
      return fail();
    ++_at;
    return inner;
  }

  // A group; nothing for an option set on its own or a comment.
  std::optional<piece_t> group(flags_t& flags)
  {
    ++_at;
    if(peek() != '?')
    {
      if(peek() == '*')
        return fail();
      return group_body(flags);
    }
    ++_at;
    char const c = peek();
    if(c == ':' || c == '=' || c == '!' || c == '>')
    {
      ++_at;
      return group_body(flags);
    }
    if(c == '#')
    {
      while(!done() && peek() != ')')
        ++_at;
      if(done())
        return fail();
      ++_at;
      return std::nullopt;
    }
    if(c == '<' && (peek(1) == '=' || peek(1) == '!'))
    {
      _at += 2;
      piece_t behind = group_body(flags);
      behind.behind = std::min(kNoBound, behind.behind + behind.width);
      return behind;
    }
    if(c == '<' || c == '\'')
    {
      char const close = c == '<' ? '>' : '\'';
      std::size_t const end = _source.find(close, _at + 1);
      if(end == std::string_view::npos)
        return fail();
      _at = end + 1;
      return group_body(flags);
    }
    flags_t changed = flags;
    if(!options(changed))
      return fail();
    if(peek() == ')')
    {
      ++_at;
      flags = changed;
      return std::nullopt;
    }
    ++_at; // ":"
    return group_body(changed);
  }

  std::optional<piece_t> atom(flags_t& flags)
  {
    char const c = peek();
    switch(c)
    {
      case '(':
        return group(flags);
      case '[':
      {
        std::optional<char_set_t> const set = bracket(flags);
        if(!set)
          return fail();
        return character(*set, flags, false);
      }
      case '.':
      {
        ++_at;
        char_set_t set = all_characters();
        if(!flags.dot_all)
          set.ascii.reset('\n');
        return character(set, flags, false);
      }
      case '^':
        ++_at;
        return zero_width(0);
      case '$':
        ++_at;
        return zero_width(0);
      case '*': case '+': case '?': case '{':
        return fail();
      case '\\':
      {
        char const next = peek(1);
        // Zero-width tests: \b and \B read the characters on both sides,
        // \z whether one follows, \Z also the one after a last line feed.
        if(next == 'b' || next == 'B' || next == 'A' || next == 'z' || next == 'Z')
        {
          _at += 2;
          return zero_width(next == 'Z' ? 1 : 0);
        }
        std::optional<escape_t> const item = escape();
        if(!item)
          return fail();
        // Classes hold both cases already; a character may be folded.
        return character(item->set, flags, item->code.has_value());
      }
      default:
        return character(one(literal()), flags);
    }
  }

  std::string_view _source;
  std::size_t _at = 0;
  bool _unknown = false;
};

} // namespace

std::size_t reach_t::earliest_reaching(std::string_view text, std::size_t offset) const
{
  if(!known)
    return 0;
  std::size_t counted = 0;
  std::size_t at = offset;
  while(at > 0)
  {
    std::size_t const start = previous_character(text, at);
    // Bytes that are no whole character may be any the repetitions take.
    std::optional<char32_t> const c = code_point(text, start, at);
    if(c && !repeated.contains(*c) && ++counted > bounded)
      return start;
    at = start;
  }
  return 0;
}

std::size_t reach_t::context_start(std::string_view text, std::size_t from) const
{
  if(!known)
    return 0;
  std::size_t at = from;
  for(std::size_t count = 0; at > 0 && count < behind + 2; ++count)
    at = previous_character(text, at);
  return at;
}

reach_t reach_of(std::string_view source)
{
  reach_t reach;
  std::optional<piece_t> const piece = reader_t(source).whole();
  if(!piece || piece->width >= kNoBound || piece->behind >= kNoBound)
    return reach;
  reach.known = true;
  // One character more than the pieces count: the one an attempt looks at
  // to find that its repetition ends there.
  reach.bounded = piece->width + 1;
  reach.behind = piece->behind;
  reach.repeated = piece->repeated;
  return reach;
}

} // namespace stripping
