// The system's own old-style grammar: typed integers, ":true"/":false",
// "@" dates and C comments.
#include "plist.h"
#include "plist_bare_words.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace plist {
namespace {

using cursor_t = char const*;

using bare_words::is_alpha_or_underscore;
using bare_words::is_digit;

// The byte machines take runs at once: a comment's body up to the byte that
// may end it, a string's plain bytes up to its quote or backslash (a cold
// start parses the field specifiers, where a byte at a time was most of the
// work). They accept what they accepted byte by byte, quirks included.

// A block comment ends at a "/" right after a "*" that did not itself follow
// a "*" of a pair: in "**/" the second "*" is taken by the first, and the
// comment goes on.
cursor_t block_comment_end(cursor_t p, cursor_t end)
{
  while(p != end)
  {
    p = static_cast<cursor_t>(std::memchr(p, '*', size_t(end - p)));
    if(!p || ++p == end)
      return end;
    if(*p++ == '/')
      return p;
  }
  return end;
}

void parse_ws(cursor_t& p, cursor_t end)
{
  while(p != end)
  {
    char const c = *p;
    if(c == ' ' || c == '\t' || c == '\n')
    {
      ++p;
      continue;
    }
    if(c != '/')
      return;
    if(++p == end)
      return;
    if(*p == '*')
      p = block_comment_end(p + 1, end);
    else if(*p == '/')
    {
      cursor_t const newline = static_cast<cursor_t>(std::memchr(p + 1, '\n', size_t(end - p - 1)));
      p = newline ? newline + 1 : end;
    }
    else
      return; // the lone "/" stays consumed
  }
}

bool is_bare(char c)
{
  return is_alpha_or_underscore(c) || is_digit(c) || c == '-' || c == '.';
}

// "…" with \" and \\ for a quote and a backslash (any other escape keeps its
// backslash); '…' with '' for a quote (accepted from the first quote on, even
// when no closing one follows); or bare bytes, from a letter or "_".
bool parse_string(cursor_t& p, cursor_t end, std::string& out)
{
  if(p == end)
    return false;
  char const first = *p;
  if(first == '"')
  {
    for(++p; p != end;)
    {
      cursor_t run = p;
      while(run != end && *run != '"' && *run != '\\')
        ++run;
      out.append(p, run);
      p = run;
      if(p == end)
        return false;
      if(*p++ == '"')
        return true;
      if(p == end)
        return false;
      if(*p != '"' && *p != '\\')
        out += '\\';
      out += *p++;
    }
    return false;
  }
  if(first == '\'')
  {
    bool accepted = false;
    for(++p; p != end;)
    {
      cursor_t const quote = static_cast<cursor_t>(std::memchr(p, '\'', size_t(end - p)));
      cursor_t const run_end = quote ? quote : end;
      out.append(p, run_end);
      p = run_end;
      if(p == end)
        return accepted;
      accepted = true;
      if(++p == end || *p != '\'')
        return true;
      out += '\'';
      ++p;
    }
    return accepted;
  }
  if(!is_alpha_or_underscore(first))
    return false;
  cursor_t run = p + 1;
  while(run != end && is_bare(*run))
    ++run;
  out.append(p, run);
  p = run;
  return true;
}

bool parse_integer(cursor_t& p, cursor_t end, any_t& out)
{
  if(p == end || !(is_digit(*p) || *p == '-' || *p == '+'))
    return false;

  // strtoll needs a terminated string; it never reads past the run of sign,
  // "x" and hex digits, so a copy of that run gives the same result.
  cursor_t run_end = p;
  while(run_end != end && (std::isxdigit(static_cast<unsigned char>(*run_end)) || *run_end == 'x' || *run_end == 'X' || *run_end == '-' || *run_end == '+'))
    ++run_end;
  std::string const run(p, run_end);
  char* stop = nullptr;
  long long const n = std::strtoll(run.c_str(), &stop, 0);
  p += stop - run.c_str();

  if(n >= INT32_MIN && n <= INT32_MAX)
    out = int32_t(n);
  else
    out = uint64_t(n);
  return true;
}

bool parse_boolean(cursor_t& p, cursor_t end, any_t& out)
{
  std::string_view const rest(p, end - p);
  if(rest.starts_with(":true"))
  {
    out = true;
    p += 5;
    return true;
  }
  if(rest.starts_with(":false"))
  {
    out = false;
    p += 6;
    return true;
  }
  return false;
}

bool parse_date(cursor_t& p, cursor_t end, any_t& out)
{
  constexpr ptrdiff_t length = 25; // "%F %T %z" as the printer writes it
  if(p == end || *p != '@' || end - p - 1 < length)
    return false;
  vez::date_t const date(std::string_view(p + 1, length));
  if(date.value() == 0)
    return false;
  out = date;
  p += 1 + length;
  return true;
}

bool consume(cursor_t& p, cursor_t end, char token)
{
  parse_ws(p, end);
  if(p == end || *p != token)
    return false;
  ++p;
  return true;
}

bool parse_element(cursor_t& p, cursor_t end, any_t& out, size_t depth);

bool parse_dictionary(cursor_t& p, cursor_t end, any_t& out, size_t depth)
{
  if(depth > max_nesting || !consume(p, end, '{'))
    return false;

  dictionary_t dictionary;
  while(true)
  {
    cursor_t const entry_start = p;
    any_t key, value;
    std::string key_text;
    bool complete = parse_element(p, end, key, depth);
    if(complete)
    {
      convert_to(key, key_text); // other alternatives give the empty key, which ends the entries
      complete = !key_text.empty()
        && consume(p, end, '=')
        && parse_element(p, end, value, depth)
        && consume(p, end, ';');
    }
    if(!complete)
    {
      p = entry_start;
      break;
    }
    dictionary.emplace(std::move(key_text), std::move(value)); // the first of two equal keys stays
  }
  if(!consume(p, end, '}'))
    return false;
  out = std::move(dictionary);
  return true;
}

bool parse_array(cursor_t& p, cursor_t end, any_t& out, size_t depth)
{
  if(depth > max_nesting || !consume(p, end, '('))
    return false;

  array_t array;
  any_t element;
  if(parse_element(p, end, element, depth))
  {
    array.push_back(std::move(element));
    while(consume(p, end, ','))
    {
      cursor_t const after_comma = p;
      element = any_t();
      if(!parse_element(p, end, element, depth))
      {
        p = after_comma; // one trailing comma is accepted
        break;
      }
      array.push_back(std::move(element));
    }
  }
  if(!consume(p, end, ')'))
    return false;
  out = std::move(array);
  return true;
}

// The alternatives start with bytes no other one starts with: the first
// byte after white space picks the only one that may read the element (a
// cold start parses the field specifiers, where trying each in turn was
// most of the work). A failed one leaves the cursor where the element
// started and the value the boolean false.
bool parse_element(cursor_t& p, cursor_t end, any_t& out, size_t depth)
{
  cursor_t const start = p;
  parse_ws(p, end);
  bool parsed = false;
  if(p != end)
  {
    char const c = *p;
    if(c == '"' || c == '\'' || is_alpha_or_underscore(c))
    {
      std::string text;
      parsed = parse_string(p, end, text);
      if(parsed)
        out = std::move(text);
    }
    else if(is_digit(c) || c == '-' || c == '+')
      parsed = parse_integer(p, end, out);
    else if(c == ':')
      parsed = parse_boolean(p, end, out);
    else if(c == '@')
      parsed = parse_date(p, end, out);
    else if(c == '{')
      parsed = parse_dictionary(p, end, out, depth + 1);
    else if(c == '(')
      parsed = parse_array(p, end, out, depth + 1);
  }
  if(!parsed)
  {
    p = start;
    out = any_t();
  }
  return parsed;
}

} // namespace

any_t parse_ascii(std::string_view text, bool* success)
{
  cursor_t p = text.data();
  cursor_t const end = text.data() + text.size();
  any_t value;
  bool const ok = parse_element(p, end, value, 0) && (parse_ws(p, end), p == end);
  if(success)
    *success = ok;
  return ok ? std::move(value) : any_t();
}

} // namespace plist
