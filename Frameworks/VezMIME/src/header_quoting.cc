/*
 * Converts header text between its bare, quoted and percent-encoded forms. Text that quote_string
 * puts in quotes comes back unchanged from dequote_string, while dequote_string_if_needed first
 * tries to answer by narrowing the range and builds a string only when that is not enough.
 * Incomplete quoting is no error: it is read as far as it goes.
 */
#include "header_quoting.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstring>

namespace header {

namespace {

bool is_ascii_alnum(unsigned char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string quote_string(std::string_view text, char const* allowed)
{
  // A string_view without the terminator, so that a NUL byte in the text is
  // never taken for a member of the set.
  std::string_view const set = allowed ? std::string_view(allowed, std::strlen(allowed)) : std::string_view();
  bool const bare = std::all_of(text.begin(), text.end(), [&](char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || set.find(c) != std::string_view::npos;
  });
  if(bare)
    return std::string(text);

  std::string result;
  result.reserve(text.size() + 2);
  result.push_back('"');
  for(char c : text)
  {
    if(c == '\\' || c == '"')
      result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('"');
  return result;
}

std::string dequote_string(char const* first, char const* last)
{
  std::string result;
  if(!first || first >= last)
    return result;
  result.reserve(last - first);

  bool quoted = false;
  for(char const* p = first; p < last; ++p)
  {
    char const c = *p;
    if(c == '"')
    {
      quoted = !quoted;
    }
    else if(c == '\\' && quoted)
    {
      // The escaped byte is consumed here, so an escaped double quote does not end the quoted
      // part: "a\"b" gives a"b. A backslash that is the last byte has nothing to escape and is
      // dropped.
      if(p + 1 < last)
        result.push_back(*++p);
    }
    else if(c == ' ' && !quoted)
    {
      while(p + 1 < last && p[1] == ' ')
        ++p;
      result.push_back(' ');
    }
    else
    {
      result.push_back(c);
    }
  }
  return result;
}

bool dequote_string_if_needed(char const*& first, char const*& last, std::string& out)
{
  if(!first || first >= last || !std::memchr(first, '"', last - first))
    return false;

  std::size_t const length = last - first;
  if(length >= 2 && first[0] == '"' && last[-1] == '"')
  {
    char const* inner_first = first + 1;
    char const* inner_last = last - 1;
    // Quotes at both ends are not enough: "a" "b" has them too, but is two words. The length check
    // above keeps a single quote character from counting as both ends.
    bool const plain = !std::memchr(first, '\\', length) && !std::memchr(inner_first, '"', inner_last - inner_first);
    if(plain)
    {
      first = inner_first;
      last = inner_last;
      return false;
    }
  }
  out = dequote_string(first, last);
  return true;
}

std::string percent_encoded_string(std::string_view text, bool printable_only)
{
  static constexpr std::string_view special = "*'%()<>@,;:\\\"/[]?=";

  std::string result;
  result.reserve(text.size());
  for(char c : text)
  {
    // Unsigned, so that bytes from 0x80 up compare as large numbers, not negative ones, and print
    // as two digits: the UTF-8 bytes C3 A9 become "%c3%a9".
    unsigned char const byte = c;
    bool keep;
    if(printable_only)
      keep = byte >= 0x20 && byte <= 0x7E;
    else
      keep = byte > 0x20 && byte < 0x7F && special.find(c) == std::string_view::npos;

    if(keep)
      result.push_back(c);
    else
      result += text::format("%%%02x", byte);
  }
  return result;
}

} // namespace header
