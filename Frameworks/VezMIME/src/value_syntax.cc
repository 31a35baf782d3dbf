#include "value_syntax.h"
#include "header_scan.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// Bytes that would read as syntax in a phrase of an address list: RFC 5322's
// specials without ".", which is common in names and separates nothing here.
constexpr std::string_view address_specials = "\"(),:;<>@[\\]";
// MIME's tspecials.
constexpr std::string_view parameter_specials = "()<>@,;:\\\"/[]?=";

bool holds_any(std::string_view text, std::string_view set)
{
  return text.find_first_of(set) != std::string_view::npos;
}

using header::scan::is_blank;

// Whether the address reader starts a new token at this byte, so that a
// quoted string written just before it joins no word: a space, a quote or a
// comment; NUL for the end of the value. Not a tab, which a word runs on
// over, nor "<", which it runs on over when another "<" follows before the
// next ">".
bool starts_token(char c)
{
  return c == '\0' || c == ' ' || c == '"' || c == '(';
}

// Inside a quoted string the quote and the backslash take a backslash.
void append_escaped_quoted(std::string_view text, std::string& out)
{
  for(char const c : text)
  {
    if(c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
}

std::string quoted(std::string_view text)
{
  std::string out = "\"";
  append_escaped_quoted(text, out);
  out += '"';
  return out;
}

// Inside a comment a nested pair of parentheses is still a comment; only a
// parenthesis that would end the comment early or leave one open, the
// backslash, and "@" and "<" (our address reader takes a comment that holds
// an "@" and no "<" for an address: "Ann (ann@x)") take a backslash.
std::string escaped_comment(std::string_view text)
{
  std::string out;
  std::vector<std::size_t> open; // positions in `out` of "(" not yet closed
  for(char const c : text)
  {
    if(c == '\\' || c == '@' || c == '<' || (c == ')' && open.empty()))
      out += '\\';
    else if(c == ')')
      open.pop_back();
    else if(c == '(')
      open.push_back(out.size());
    out += c;
  }
  for(auto it = open.rbegin(); it != open.rend(); ++it)
    out.insert(*it, 1, '\\');
  return out;
}

} // namespace

value_syntax_t value_syntax_of(std::string_view name)
{
  // Asked for every field of every message: a scan that compares lengths
  // first, where a set compared the bytes of names on its path.
  static constexpr std::string_view address_fields[] = {
    "apparently-to", "bcc", "cc", "delivered-to", "disposition-notification-to", "envelope-to", "errors-to", "from",
    "mail-followup-to", "mail-reply-to", "reply-to", "resent-bcc", "resent-cc", "resent-from", "resent-reply-to",
    "resent-sender", "resent-to", "return-path", "return-receipt-to", "sender", "to", "x-envelope-to", "x-original-to",
  };
  if(std::any_of(std::begin(address_fields), std::end(address_fields), [name](std::string_view field) { return field == name; }))
    return value_syntax_t::addresses;
  if(name == "content-type" || name == "content-disposition")
    return value_syntax_t::parameters;
  return value_syntax_t::text;
}

value_syntax_tracker_t::value_syntax_tracker_t(value_syntax_t syntax)
  : _syntax(syntax), _place(syntax == value_syntax_t::parameters ? place_t::type : place_t::phrase)
{
}

void value_syntax_tracker_t::written(std::string_view text)
{
  for(char const c : text)
  {
    place_t const place = _place;
    unsigned long const angle_depth = _angle_depth;
    // A line break is no blank here: unfolding joins a bare one to the text
    // after it.
    bool const space = c == ' ' && !_escaped;
    if(_escaped && (c == '\r' || c == '\n'))
      continue; // unfolding drops it: the backslash takes the byte after it
    if(_escaped)
      _escaped = false;
    else if(_syntax == value_syntax_t::addresses)
      address_byte(c);
    else if(_syntax == value_syntax_t::parameters)
      parameter_byte(c);
    // A token of the address reader ends with a space (a word runs on over a
    // tab), and with the quote, parenthesis or bracket that closes a quoted
    // string, comment or address.
    _token_ended = space || (place != place_t::phrase && _place == place_t::phrase) || (angle_depth > 0 && _angle_depth == 0);
  }
}

void value_syntax_tracker_t::end_element()
{
  _address_seen = _angle_seen = _in_group = _readers_differ = _element_started = false;
  _angle_depth = 0;
}

// As address_split_function and the address reader read the list.
void value_syntax_tracker_t::address_byte(char c)
{
  if(_angle_depth > 0)
  {
    if(c == '<')
      ++_angle_depth;
    else if(c == '>')
      --_angle_depth;
  }

  switch(_place)
  {
    case place_t::quoted:
      if(c == '\\')
        _escaped = true;
      else if(c == '"')
        _place = place_t::phrase;
      return;
    case place_t::comment:
      if(c == '\\')
        _escaped = true;
      else if(c == '(')
        ++_depth;
      else if(c == ')' && --_depth == 0)
        _place = place_t::phrase;
      return;
    default:
      break;
  }

  if(!is_blank(c) && c != ',' && c != ';')
    _element_started = true;
  switch(c)
  {
    case '"':
    case '(':
      _place = c == '"' ? place_t::quoted : place_t::comment;
      _depth = 1;
      _readers_differ = _readers_differ || _angle_depth > 0;
      break;
    case ';':
      end_element();
      break;
    case ',':
      // A comma with nothing before it in the element only moves its start.
      if((_address_seen || _in_group) && _element_started)
        end_element();
      break;
    case ':':
      if(!_address_seen && !_angle_seen && !_in_group)
      {
        _in_group = true;
        _element_started = false; // the members start after the label
        return;
      }
      break;
    case '@':
      _address_seen = true;
      break;
    case '<':
      _angle_seen = true;
      if(_angle_depth == 0)
        _angle_depth = 1;
      break;
    case '>':
      _address_seen = _address_seen || _angle_seen;
      break;
    default:
      break;
  }
}

// As the parameter splitter reads: a list begins at the first ";" of the
// body; a name runs to the next "=" (";" included); a value that begins with
// a quote runs to the closing quote, any other to the next ";".
void value_syntax_tracker_t::parameter_byte(char c)
{
  switch(_place)
  {
    case place_t::type:
      if(c == ';')
        _place = place_t::name;
      break;
    case place_t::name:
    case place_t::after_value:
      if(c == '=')
        _place = place_t::value_start;
      else if(c == ';')
        _place = place_t::name;
      break;
    case place_t::value_start:
      if(c == '"')
        _place = place_t::quoted_value;
      else if(c == ';')
        _place = place_t::name;
      else if(!is_blank(c))
        _place = place_t::value;
      break;
    case place_t::value:
      if(c == ';')
        _place = place_t::name;
      break;
    case place_t::quoted_value:
      if(c == '\\')
        _escaped = true;
      else if(c == '"')
        _place = place_t::after_value;
      break;
    default:
      break;
  }
}

std::optional<std::string> value_syntax_tracker_t::protect(std::string_view decoded, char next)
{
  if(_syntax == value_syntax_t::text || decoded.empty())
    return std::string(decoded);

  // A backslash written just before the word takes its first byte.
  std::string out;
  if(_escaped)
  {
    out += decoded.front();
    decoded.remove_prefix(1);
  }

  if(_syntax == value_syntax_t::addresses && (_angle_depth > 0 || _readers_differ))
    return std::nullopt;

  switch(_place)
  {
    case place_t::phrase:
    {
      // Written into the word it is glued to, quotes or blanks would cut that
      // word in two, and a part of it could read as an address: there the
      // word stays as written.
      bool const glued = !_token_ended || !starts_token(next);
      bool const syntax = holds_any(decoded, address_specials);
      if(glued && (syntax || holds_any(decoded, " \t\r\n")))
        return std::nullopt;
      if(syntax)
        return out + quoted(decoded);
      break;
    }
    case place_t::quoted:
    case place_t::quoted_value:
    {
      append_escaped_quoted(decoded, out);
      return out;
    }
    case place_t::comment:
      return out + escaped_comment(decoded);
    case place_t::value_start:
      if(holds_any(decoded, parameter_specials))
      {
        _quote_owed = true;
        out += '"';
        append_escaped_quoted(decoded, out);
        return out;
      }
      break;
    case place_t::value:
      if(holds_any(decoded, ";"))
        return std::nullopt;
      break;
    case place_t::name:
    case place_t::after_value:
      if(holds_any(decoded, "=;\"\\"))
        return std::nullopt;
      break;
    case place_t::type:
      return std::nullopt;
  }
  return out.append(decoded);
}

std::string value_syntax_tracker_t::plain(std::string_view text)
{
  if(!_quote_owed)
    return std::string(text);

  // The unquoted value would have run to the next ";".
  std::size_t const semicolon = std::min(text.find(';'), text.size());
  std::size_t value_end = semicolon;
  if(semicolon < text.size())
  {
    while(value_end > 0 && is_blank(text[value_end - 1]))
      --value_end;
  }
  std::string out;
  append_escaped_quoted(text.substr(0, value_end), out);
  if(semicolon < text.size())
  {
    out += '"';
    out.append(text.substr(value_end));
    _quote_owed = false;
  }
  return out;
}

std::string value_syntax_tracker_t::finish()
{
  if(!_quote_owed)
    return {};
  _quote_owed = false;
  return "\"";
}
