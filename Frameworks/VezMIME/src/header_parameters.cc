/*
 * Breaks the parameter list of a header body into single parameters and rewrites sectioned or
 * percent-encoded ones as plain UTF-8. decode_parameters does this in three steps: splitting,
 * joining the sections of a name, decoding. Joining leaves an encoded value in the "name*=" form
 * that the decoding step recognises, so the order is fixed. split_parameter is the scanner under
 * both this path and the strict parameter_split_function, and its cursor tells the caller how far
 * it got.
 */
#include "header_parameters.h"

#include "charset.h"
#include "header_quoting.h"
#include "header_scan.h"

#include <foundation/text.h>
#include <foundation/utf8_strict.h>

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace header {

namespace {

using scan::is_blank;
using scan::skip_blanks;
using scan::skip_quoted;
using scan::trim_blanks_right;

constexpr std::size_t max_shown_rest = 256;

std::string_view skip_blanks(std::string_view text)
{
  while(!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  return text;
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// A section of a value given in pieces has a name that ends in "*" and
// digits, optionally followed by the "*" of an encoded section.
bool is_section_name(char const* name, char const* equals)
{
  // Read backwards from the equals sign: for "filename*0*=" the closing star is dropped, then the
  // 0, and the star before it decides. A lone "filename*=" fails the digit test, so it counts as a
  // complete extended value and is not joined.
  char const* p = equals;
  if(p - name >= 2 && p[-1] == '*')
    --p;
  if(p == name || !is_digit(p[-1]))
    return false;
  while(p > name && is_digit(p[-1]))
    --p;
  return p > name + 1 && p[-1] == '*';
}

struct parameter_t {
  std::string text;
  bool is_continuation;
};

std::vector<parameter_t> split_parameters(std::string const& body, std::size_t semicolon)
{
  std::vector<parameter_t> parameters;
  char const* cursor = body.data() + semicolon;
  char const* const end = body.data() + body.size();
  while(cursor < end)
  {
    bool is_continuation = false;
    match_t const match = split_parameter(cursor, end, &is_continuation, true);
    if(match.empty())
    {
      // The scan stopped at text without an equals sign. It is kept as an ordinary parameter, so
      // that rewriting the body does not lose it; after a trailing semicolon the rest is empty and
      // nothing is added.
      std::string_view const rest(cursor, trim_blanks_right(cursor, end) - cursor);
      if(!rest.empty())
      {
        std::fprintf(stderr, "Warning: Unable to parse parameter (%s)\n", text::visible_controls(rest).c_str());
        parameters.push_back({ std::string(rest), false });
      }
      break;
    }
    parameters.push_back({ match.str(), is_continuation });
  }
  return parameters;
}

// What follows the name of a section: its value and whether it is encoded.
struct section_t {
  std::string_view value;
  bool encoded;
};

section_t section_of(std::string_view text, std::size_t base_length)
{
  // For "filename*1*=%20b" and a base length of 8, p passes the star and the 1 and meets "*=", so
  // the value is "%20b" and encoded.
  std::size_t p = base_length;
  if(p < text.size() && text[p] == '*')
    ++p;
  while(p < text.size() && is_digit(text[p]))
    ++p;
  if(text.substr(p).starts_with("*="))
    return { skip_blanks(text.substr(p + 2)), true };
  std::size_t const equals = text.find('=', p);
  if(equals == std::string_view::npos)
    return { std::string_view(), false };
  return { skip_blanks(text.substr(equals + 1)), false };
}

std::string_view base_name(std::string const& text)
{
  return std::string_view(text).substr(0, text.find('*'));
}

// The number after "name*"; numbers too large to tell apart end up equal.
std::size_t section_number(std::string_view text, std::size_t base_length)
{
  constexpr std::size_t limit = 1'000'000'000;
  std::size_t number = 0;
  for(std::size_t p = base_length + 1; p < text.size() && is_digit(text[p]); ++p)
    number = std::min(limit, number * 10 + static_cast<std::size_t>(text[p] - '0'));
  return number;
}

// Joins the sections of each name into a single parameter that stands where
// its first section stood. Sections belong together by their name in any case
// ("FILENAME*0" and "filename*1"), wherever they stand, and are joined in the
// order of their numbers; sections of one number keep the order in which they
// stand.
std::vector<parameter_t> join_sections(std::vector<parameter_t> const& parameters)
{
  std::map<std::string, std::vector<std::size_t>> sections_of_name;
  for(std::size_t i = 0; i < parameters.size(); ++i)
  {
    if(parameters[i].is_continuation)
      sections_of_name[text::ascii_lowercase(base_name(parameters[i].text))].push_back(i);
  }

  std::vector<parameter_t> result;
  for(std::size_t i = 0; i < parameters.size(); ++i)
  {
    if(!parameters[i].is_continuation)
    {
      result.push_back(parameters[i]);
      continue;
    }
    // An emptied list marks a name as done: its first section takes the whole list, and later ones
    // find it empty and are skipped. Indexes were added in ascending order, so front() is the
    // section that stands first in the body.
    std::vector<std::size_t>& standing = sections_of_name[text::ascii_lowercase(base_name(parameters[i].text))];
    if(standing.empty() || standing.front() != i)
      continue; // joined where the first of them stood
    std::vector<std::size_t> sections = std::move(standing);
    standing.clear();
    std::stable_sort(sections.begin(), sections.end(), [&](std::size_t a, std::size_t b) {
      std::string const& first = parameters[a].text;
      std::string const& second = parameters[b].text;
      return section_number(first, base_name(first).size()) < section_number(second, base_name(second).size());
    });

    // After the sort the lowest-numbered section sets the spelling of the name and whether the
    // whole value is encoded, since the charset prefix belongs at the start of the value.
    std::string_view const base = base_name(parameters[sections.front()].text);
    bool const encoded = section_of(parameters[sections.front()].text, base.size()).encoded;
    std::string joined;
    for(std::size_t const j : sections)
    {
      section_t const section = section_of(parameters[j].text, base.size());
      std::string const value = dequote_string(section.value);
      if(encoded)
      {
        // A plain section among encoded ones is percent-encoded first, because the joined value is
        // later decoded as a whole: utf-8''a%20 followed by a plain "b%" gives utf-8''a%20b%25,
        // which decodes to "a b%".
        joined += section.encoded ? value : percent_encoded_string(value);
      }
      else
      {
        // The first section named no charset, so the joined value is never decoded and the escapes
        // of this section stay in it as literal text.
        if(section.encoded)
          std::fprintf(stderr, "Warning: Illegal continuation used for parameter (%s)\n", text::visible_controls(parameters[j].text).c_str());
        joined += value;
      }
    }

    if(encoded)
      result.push_back({ std::string(base) + "*=" + joined, false });
    else
      result.push_back({ std::string(base) + "=" + quote_string(joined, parameter_value_characters), false });
  }
  return result;
}

// "name*=charset'language'percent-encoded" becomes "name=" and the decoded
// UTF-8 value, quoted where needed.
void decode_extended_value(std::string& parameter)
{
  // The name needs at least one character before its star. On this and each later early return the
  // parameter keeps its extended form.
  std::size_t const equals = parameter.find('=');
  if(equals == std::string::npos || equals < 2 || parameter[equals - 1] != '*')
    return;

  std::string const value = dequote_string(skip_blanks(std::string_view(parameter).substr(equals + 1)));
  std::vector<std::string> const parts = text::split(value, "'", 3);
  if(parts.size() != 3)
    return;

  auto const encoded = boost::urls::make_pct_string_view(parts[2]);
  if(!encoded)
  {
    std::fprintf(stderr, "Warning: Failed to decode percent escaped string (%s)\n", text::visible_controls(parts[2]).c_str());
    return;
  }
  std::string const bytes = encoded->decode();
  std::string const charset = text::ascii_lowercase(parts[0]);

  std::string decoded;
  if(charset == "utf-8" && utf8::is_well_formed(bytes))
    decoded = bytes;
  else
    convert_to_utf8(bytes.begin(), bytes.end(), std::back_inserter(decoded), charset, [] { return std::string("iso-8859-1"); });

  // For "filename*=utf-8''a%3Bb.txt" equals is 9, so the first 8 characters are kept and the star
  // goes. The decoded a;b.txt is put in quotes; bare, its semicolon would start another parameter.
  parameter = parameter.substr(0, equals - 1) + "=" + quote_string(decoded, parameter_value_characters);
}

} // namespace

match_t split_parameter(char const*& cursor, char const* end, bool* is_continuation, bool lenient)
{
  if(is_continuation)
    *is_continuation = false;

  char const* p = skip_blanks(cursor, end);
  if(p == end)
  {
    cursor = end;
    return {};
  }
  if(*p == ';')
  {
    ++p;
  }
  else if(!lenient)
  {
    cursor = p;
    return {};
  }
  else
  {
    // Shown in part only: a body of many such parameters would otherwise
    // print its rest once for each of them.
    std::size_t const shown = std::min<std::size_t>(end - p, max_shown_rest);
    std::fprintf(stderr, "Warning: Ignoring missing semi-colon (%s)\n", text::visible_controls(std::string_view(p, shown)).c_str());
  }

  p = skip_blanks(p, end);
  // From here a failure leaves the cursor after the semicolon, at the unread text, which
  // split_parameters picks up as the rest.
  cursor = p;
  if(p == end)
    return {};

  char const* const name = p;
  char const* const equals = static_cast<char const*>(std::memchr(name, '=', end - name));
  if(!equals)
    return {};
  if(is_continuation)
    *is_continuation = is_section_name(name, equals);

  // A semicolon inside quotes belongs to the value, so a quoted value ends where skip_quoted stops
  // and not at the next semicolon.
  char const* value_end = skip_blanks(equals + 1, end);
  if(value_end < end && *value_end == '"')
    value_end = skip_quoted(value_end, end);
  else if(char const* semicolon = static_cast<char const*>(std::memchr(value_end, ';', end - value_end)))
    value_end = semicolon;
  else
    value_end = end;

  cursor = skip_blanks(value_end, end);
  return make_match(name, trim_blanks_right(name, value_end));
}

match_t parameter_split_function(char const*& cursor, char const* end)
{
  return split_parameter(cursor, end, nullptr, false);
}

void decode_parameters(std::string& body)
{
  std::size_t const semicolon = body.find(';');
  if(semicolon == std::string::npos || body.find('*') == std::string::npos)
    return;

  // Joining comes before decoding because a character may be cut between sections: "%C3" in one
  // and "%A9" in the next are valid UTF-8 only together. The parameters are copies, so body can be
  // replaced at the end.
  std::vector<parameter_t> parameters = join_sections(split_parameters(body, semicolon));
  std::string result = body.substr(0, semicolon);
  for(parameter_t& parameter : parameters)
  {
    decode_extended_value(parameter.text);
    result += "; ";
    result += parameter.text;
  }
  body = std::move(result);
}

value_function_t create_parameter_value_function(std::string const& name)
{
  // The function holds its own copy of the name, as it may outlive the argument. The cursor goes
  // to the end before any test, so a mismatch is final too and a caller does not loop on the same
  // text.
  return [name](char const*& cursor, char const* end) -> match_t {
    char const* const first = cursor;
    cursor = end;
    if(!first || first >= end)
      return {};

    char const* const equals = static_cast<char const*>(std::memchr(first, '=', end - first));
    if(!equals)
      return {};
    char const* const name_end = trim_blanks_right(first, equals);
    if(static_cast<std::size_t>(name_end - first) != name.size() || text::ascii_lowercase(std::string_view(first, name_end - first)) != name)
      return {};
    return make_match(skip_blanks(equals + 1, end), end);
  };
}

} // namespace header
