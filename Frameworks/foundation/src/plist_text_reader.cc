/*
 * Turns old-style property list text into a value by recursive descent over one string view. A
 * single cursor, _pos, is shared by every parse method: each starts on the first character of its
 * form and, on success, leaves the cursor just past the last. parse_object picks the method from
 * that first character, and containers call back into it for their elements. Any false return ends
 * the whole read, so partly built values are dropped and the cursor need not be restored.
 */
#include "plist_text_reader.h"
#include "text.h"
#include "utf8.h"

namespace plist {
namespace {

// Plain comparisons keep the answer independent of the locale and well defined for bytes above
// 127.
bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Bytes that may stand in a word without quotes. The colon and minus are what let ":true" and "-5"
// through; bytes of non-ASCII characters are not among them and need quotes.
bool is_unquoted(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
    || c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}


class reader_t {
public:
  reader_t(std::string_view text, std::vector<std::string>* repeated_keys) : _text(text), _repeated(repeated_keys) {}

  std::optional<any_t> read()
  {
    // A UTF-8 byte order mark would otherwise reach parse_object as a byte that starts no form,
    // and the read would fail.
    if(_text.substr(0, 3) == "\xEF\xBB\xBF")
      _pos = 3;
    size_t const start = _pos;

    // Text that is empty or holds only space and comments fails here, so it gives nothing rather
    // than an empty dictionary.
    any_t value;
    if(!parse_object(value))
      return std::nullopt;
    skip_space();
    if(at_end())
      return value;

    // "key = value;" entries without braces, as in strings files.
    if(!std::holds_alternative<std::string>(value) || (peek() != '=' && peek() != ';'))
      return std::nullopt;
    // The first key was consumed as a lone string, so the entries are read again from the start.
    // Nothing was reported in the first pass, since a string holds no keys.
    _pos = start;
    dictionary_t dictionary;
    if(!parse_entries(dictionary, false))
      return std::nullopt;
    return any_t(std::move(dictionary));
  }

private:
  bool at_end() const { return _pos >= _text.size(); }
  char peek() const { return _text[_pos]; }

  void skip_space()
  {
    while(!at_end())
    {
      char const c = peek();
      if(is_space(c))
      {
        ++_pos;
      }
      else if(c == '/' && _pos + 1 < _text.size() && _text[_pos + 1] == '*')
      {
        size_t const close = _text.find("*/", _pos + 2);
        // An unclosed comment runs to the end of the text; the caller then meets at_end() and
        // decides whether the text may stop there.
        _pos = close == std::string_view::npos ? _text.size() : close + 2;
      }
      else if(c == '/' && _pos + 1 < _text.size() && _text[_pos + 1] == '/')
      {
        size_t const newline = _text.find('\n', _pos + 2);
        _pos = newline == std::string_view::npos ? _text.size() : newline + 1;
      }
      else
      {
        break;
      }
    }
  }

  bool parse_object(any_t& out)
  {
    skip_space();
    if(at_end())
      return false;
    switch(char const c = peek())
    {
      case '{':  return parse_dictionary(out);
      case '(':  return parse_array(out);
      case '<':  return parse_data(out);
      case '@':  return parse_date(out);
      case '"':
      case '\'': return parse_quoted(out, c);
      default:
        if(!is_unquoted(c))
          return false;
        size_t const start = _pos;
        // Comments are not looked for inside a word, so a//b stays one string; they count only
        // where skip_space runs.
        while(!at_end() && is_unquoted(peek()))
          ++_pos;
        out = std::string(_text.substr(start, _pos - start));
        return true;
    }
  }

  // Where the value being read stands, kept only for a report of repeated
  // keys (no path: nothing is kept).
  struct path_step_t {
    std::string* const path;
    size_t const size;
    path_step_t(std::string* p, std::string_view separator, std::string_view step) : path(p), size(p ? p->size() : 0)
    {
      if(!path)
        return;
      // Without this test a path would begin with a separator. Array steps pass an empty one,
      // giving "sources[2]" and then "sources[2].port".
      if(!path->empty())
        path->append(separator);
      path->append(step);
    }
    // Cutting back to the saved size undoes this step on every way out, early returns included.
    // Steps nest strictly, so the innermost is removed first.
    ~path_step_t()
    {
      if(path)
        path->resize(size);
    }
    path_step_t(path_step_t const&) = delete;
    path_step_t& operator=(path_step_t const&) = delete;
  };

  std::string path_to(std::string const& key) const { return _path.empty() ? key : _path + "." + key; }

  // Counts open dictionaries and arrays together, which bounds the recursion. The count goes up
  // before ok() is asked, so exactly max_nesting levels pass and the next is refused; the
  // destructor lowers it in both cases.
  struct depth_guard_t {
    size_t& depth;
    explicit depth_guard_t(size_t& d) : depth(d) { ++depth; }
    ~depth_guard_t() { --depth; }
    bool ok() const { return depth <= max_nesting; }
  };

  bool parse_dictionary(any_t& out)
  {
    depth_guard_t guard(_depth);
    if(!guard.ok())
      return false;
    ++_pos;
    dictionary_t dictionary;
    if(!parse_entries(dictionary, true))
      return false;
    out = std::move(dictionary);
    return true;
  }

  // Entries up to "}" (or the end of the text for a brace-less top level).
  bool parse_entries(dictionary_t& dictionary, bool braced)
  {
    while(true)
    {
      skip_space();
      if(at_end())
        return !braced;
      if(braced && peek() == '}')
      {
        ++_pos;
        return true;
      }

      // A key goes through the same parser as a value, so it may be bare or quoted, but data,
      // dates and containers are turned down.
      any_t key;
      if(!parse_object(key) || !std::holds_alternative<std::string>(key))
        return false;
      skip_space();
      if(at_end())
        return false;

      any_t value;
      if(peek() == ';')
      {
        value = key; // "key;" is short for "key = key;"
      }
      else if(peek() == '=')
      {
        ++_pos;
        path_step_t const step(_repeated ? &_path : nullptr, ".", std::get<std::string>(key));
        if(!parse_object(value))
          return false;
        skip_space();
        if(at_end() || peek() != ';')
          return false;
      }
      else
      {
        return false;
      }
      ++_pos;
      std::string& name = std::get<std::string>(key);
      // Must come before the assignment, which moves the name away and would make the key present.
      // The path step for the value has already ended, so _path names the enclosing container and
      // path_to adds the key once.
      if(_repeated && dictionary.count(name))
        _repeated->push_back(path_to(name));
      dictionary[std::move(name)] = std::move(value);
    }
  }

  bool parse_array(any_t& out)
  {
    depth_guard_t guard(_depth);
    if(!guard.ok())
      return false;
    ++_pos;
    array_t array;
    while(true)
    {
      skip_space();
      if(at_end())
        return false;
      if(peek() == ')')
        break;
      // The size is taken before the element is added, hence the plus one: the first element is
      // "[1]".
      path_step_t const step(_repeated ? &_path : nullptr, "",
        _repeated ? "[" + std::to_string(array.size() + 1) + "]" : std::string());
      if(!parse_object(array.emplace_back()))
        return false;
      skip_space();
      if(at_end())
        return false;
      // After a comma the loop looks for the closing parenthesis again, so "(a, b, )" holds two
      // elements.
      if(peek() == ',')
        ++_pos;
      else if(peek() != ')')
        return false;
    }
    ++_pos;
    out = std::move(array);
    return true;
  }

  bool parse_data(any_t& out)
  {
    ++_pos;
    data_t data;
    while(true)
    {
      // Space may stand between bytes but not inside one: "<0A 0B>" gives 10 and 11, while "<0 A>"
      // fails on its low digit. Comments are not skipped here.
      while(!at_end() && is_space(peek()))
        ++_pos;
      if(at_end())
        return false;
      if(peek() == '>')
        break;
      if(_pos + 1 >= _text.size())
        return false;
      int const high = text::hex_digit_value(_text[_pos]);
      int const low = text::hex_digit_value(_text[_pos + 1]);
      if(high < 0 || low < 0)
        return false;
      data.push_back(uint8_t(high << 4 | low));
      _pos += 2;
    }
    ++_pos;
    out = std::move(data);
    return true;
  }

  // "@" followed by date, time and offset, each a run of digits, "-", ":" or
  // "+", separated by single spaces.
  bool parse_date(any_t& out)
  {
    size_t const start = _pos + 1;
    size_t end = start;
    for(int part = 0; part < 3; ++part)
    {
      if(part > 0)
      {
        if(end >= _text.size() || _text[end] != ' ')
          return false;
        ++end;
      }
      size_t const part_start = end;
      while(end < _text.size() && ((_text[end] >= '0' && _text[end] <= '9') || _text[end] == '-' || _text[end] == ':' || _text[end] == '+'))
        ++end;
      if(end == part_start)
        return false;
    }
    auto date = vez::date_t::parse(_text.substr(start, end - start));
    if(!date)
      return false;
    // Moved only once the date has parsed; the scan above works on its own index.
    _pos = end;
    out = *date;
    return true;
  }

  bool parse_quoted(any_t& out, char quote)
  {
    ++_pos;
    std::string text;
    while(true)
    {
      if(at_end())
        return false;
      char const c = _text[_pos++];
      if(c == quote)
      {
        // A doubled quote is one quote of text, so 'it''s' reads as it's. At the end of the text a
        // single quote can only close.
        if(quote == '\'' && !at_end() && peek() == '\'')
        {
          text += '\'';
          ++_pos;
          continue;
        }
        break;
      }
      if(c == '\\' && quote == '"')
      {
        if(!parse_escape(text))
          return false;
        continue;
      }
      // In single quotes a backslash escapes only a quote or a backslash;
      // any other stays as written, so the patterns and format strings of
      // formatting dictionaries keep theirs.
      if(c == '\\' && quote == '\'' && !at_end() && (peek() == '\'' || peek() == '\\'))
      {
        text += _text[_pos++];
        continue;
      }
      text += c;
    }
    out = std::move(text);
    return true;
  }

  // Up to four hex digits after "\U"; -1 when there are none.
  long read_unicode_unit()
  {
    long unit = 0;
    int digits = 0;
    // Stops after four digits so that following text is not swallowed: "\U00412" is "A" and then
    // "2".
    while(digits < 4 && !at_end() && text::hex_digit_value(peek()) >= 0)
    {
      unit = unit * 16 + text::hex_digit_value(peek());
      ++_pos;
      ++digits;
    }
    return digits == 0 ? -1 : unit;
  }

  bool parse_escape(std::string& text)
  {
    if(at_end())
      return false;
    char const c = _text[_pos++];
    switch(c)
    {
      case 'a': text += '\a'; return true;
      case 'b': text += '\b'; return true;
      case 'f': text += '\f'; return true;
      case 'n': text += '\n'; return true;
      case 'r': text += '\r'; return true;
      case 't': text += '\t'; return true;
      case 'v': text += '\v'; return true;
      case 'U':
      {
        long unit = read_unicode_unit();
        if(unit < 0)
        {
          text += 'U';
          return true;
        }
        // A high half needs the low half from the next escape: D83D and DE00 give 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. If the next escape is no low half, the cursor goes back and
        // that escape is read on its own.
        if(unit >= 0xD800 && unit <= 0xDBFF && _text.substr(_pos, 2) == "\\U")
        {
          size_t const saved = _pos;
          _pos += 2;
          long const low = read_unicode_unit();
          if(low >= 0xDC00 && low <= 0xDFFF)
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          else
            _pos = saved;
        }
        if(unit >= 0xD800 && unit <= 0xDFFF)
          unit = 0xFFFD; // a lone surrogate has no UTF-8 form
        ::utf8::encode(uint32_t(unit), std::back_inserter(text));
        return true;
      }
    }
    // Takes at most three digits: "\101" is 1, then 8, then 65, "A". The number is a code point,
    // not a raw byte, so "\200" becomes two UTF-8 bytes.
    if(c >= '0' && c <= '7')
    {
      unsigned value = c - '0';
      for(int i = 0; i < 2 && !at_end() && peek() >= '0' && peek() <= '7'; ++i)
        value = value * 8 + (_text[_pos++] - '0');
      ::utf8::encode(value, std::back_inserter(text));
      return true;
    }
    // Covers the escaped quote and backslash; any other character also just loses its backslash.
    text += c;
    return true;
  }

  std::string_view _text;
  size_t _pos = 0;
  size_t _depth = 0;
  // Null when no report is wanted; path steps then do nothing.
  std::vector<std::string>* _repeated;
  std::string _path;
};

} // namespace

std::optional<any_t> read_text_form(std::string_view text, std::vector<std::string>* repeated_keys)
{
  // Repeats gather here first, so a failed read leaves the caller's list as it was.
  std::vector<std::string> repeated;
  std::optional<any_t> value = reader_t(text, repeated_keys ? &repeated : nullptr).read();
  if(value && repeated_keys)
    repeated_keys->insert(repeated_keys->end(), repeated.begin(), repeated.end());
  return value;
}

} // namespace plist
