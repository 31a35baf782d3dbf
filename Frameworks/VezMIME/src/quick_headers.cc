/*
 * Scans a header block once and leaves the cursor behind it. Each wanted field is decoded in a way
 * that depends on its name and stored in a map; the "#" entries are then derived from these stored
 * values, so the scan has to be finished first. The parameter helpers read an already decoded
 * Content-Type value and can also be called alone.
 */
#include "quick_headers.h"

#include "encoded_words.h"
#include "header_block.h"
#include "header_parameters.h"
#include "header_scan.h"
#include "rfc822_date_parser.h"

#include <foundation/text.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

std::string without_spaces(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for(char c : text)
  {
    if(c != ' ')
      out += c;
  }
  return out;
}

// A field that tells a part's structure keeps its first value, as the
// message reader takes it: with a second Content-Type or encoding read in
// its place, a rewrite for transport took the part for something else and
// wrote its body out under that reading.
bool keeps_first_value(std::string const& name, quick_headers_t const& result)
{
  if(name != "content-type" && name != "content-transfer-encoding" && name != "content-disposition")
    return false;
  auto const found = result.find(name);
  // An empty first value does not count, so a later field of the same name may still replace it.
  return found != result.end() && !found->second.empty();
}

std::string canonical_date(std::string_view text)
{
  return rfc822_date_t(text).canonical_format();
}

// A value as the scan stores it: parameters decoded for the two structured
// fields, other "content-" fields raw, everything else unfolded text.
std::string decoded_value(std::string const& name, std::string_view raw)
{
  std::string value;
  if(name == "content-type" || name == "content-disposition")
  {
    value.assign(raw);
    cleanup_header_body(value);
    header::decode_parameters(value);
  }
  else if(name.starts_with("content-"))
  {
    value.assign(raw);
  }
  else
  {
    decode_header_line(raw, value, nullptr, "us-ascii", [] { return std::string("iso-8859-1"); });
    cleanup_header_body(value);
  }
  return value;
}

void store_received(std::string_view value, quick_headers_t& result)
{
  // The date follows the last ";", as earlier text may hold one too. Without a ";" or a date that
  // parses nothing is stored, and the next Received field gets its turn.
  std::size_t const semicolon = value.rfind(';');
  if(semicolon == std::string_view::npos)
    return;
  std::string_view rest = value.substr(semicolon + 1);
  // Characters before the first letter or digit are skipped. If there is none, the rest is an
  // empty text, which gives no date.
  auto const first = std::find_if(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  std::string const date = canonical_date(rest.substr(static_cast<std::size_t>(first - rest.begin())));
  if(!date.empty())
    result["received"] = date;
}

void derive_content_type(quick_headers_t& result)
{
  std::string type = "text", subtype = "plain", charset = "us-ascii", boundary;
  if(auto const found = result.find("content-type"); found != result.end())
  {
    std::string const& value = found->second;
    std::size_t const semicolon = value.find(';');
    std::string const media = without_spaces(std::string_view(value).substr(0, semicolon));
    // Without a "/" the type and subtype keep their defaults, yet the parameters are still read:
    // "text; charset=UTF-8" gives text, plain and "utf-8".
    if(std::size_t const slash = media.find('/'); slash != std::string::npos)
    {
      std::string const lower = text::ascii_lowercase(media);
      type = lower.substr(0, slash);
      subtype = lower.substr(slash + 1);
    }
    if(semicolon != std::string::npos)
    {
      char const* const list = value.data() + semicolon;
      char const* const end = value.data() + value.size();
      if(type == "text")
      {
        std::string parameter;
        parse_parameter(list, end, "charset", parameter);
        if(!parameter.empty())
          charset = text::ascii_lowercase(parameter);
      }
      else if(type == "multipart")
      {
        // The case is kept because delimiter lines must match the boundary exactly.
        parse_parameter(list, end, "boundary", boundary);
      }
    }
  }
  result["#type"] = type;
  result["#subtype"] = subtype;
  result["#charset"] = charset;
  result["#boundary"] = boundary;
}

// The lower-cased value without spaces up to `stop`, or the default.
void derive_word(quick_headers_t& result, std::string const& name, char stop, std::string const& key,
  std::string const& default_value)
{
  std::string word;
  // With ";" as `stop`, "attachment; filename=x" gives "attachment". With the null character,
  // which a header value normally lacks, the whole value is taken and its words are joined.
  if(auto const found = result.find(name); found != result.end())
    word = text::ascii_lowercase(without_spaces(std::string_view(found->second).substr(0, found->second.find(stop))));
  result[key] = word.empty() ? default_value : word;
}

} // namespace

quick_headers_t quick_parse_headers(char const*& position, char const* end, std::set<std::string> const& wanted)
{
  quick_headers_t result;
  char const* p = position;
  while(p < end && *p != '\n')
  {
    char const* const line = p;
    while(p < end && *p != ':' && *p != '\n')
      ++p;
    std::string const name = text::ascii_lowercase(std::string_view(line, static_cast<std::size_t>(p - line)));
    if(p < end && *p == ':')
      ++p;
    while(p < end && *p == ' ')
      ++p;
    char const* const value_start = p;
    for(;;)
    {
      while(p < end && *p != '\n')
        ++p;
      // A line feed followed by a blank is a fold, so the value goes on. The raw view spans the
      // fold with its line feed, and removing it is left to the decoding.
      if(p + 1 < end && header::scan::is_blank(p[1]))
      {
        ++p;
        continue;
      }
      break;
    }
    std::string_view const raw(value_start, static_cast<std::size_t>(p - value_start));
    // Steps over the line feed, so the next round starts at a line start, where another line feed
    // means the end of the block.
    if(p < end)
      ++p;

    if(!wanted.count(name))
      continue;
    // A Date field ends the search for a Received date as well, but it is known here only when
    // "date" is wanted too.
    if(name == "received" && (result.count("received") || result.count("date")))
      continue;
    if(keeps_first_value(name, result))
      continue;
    std::string const value = raw.empty() ? std::string() : decoded_value(name, raw);
    if(name == "received")
      store_received(value, result);
    else
      result[name] = value;
  }
  // The loop stops before `end` only at the empty line, which is stepped over so that the caller's
  // cursor stands on the body.
  if(p < end)
    ++p;
  position = p;

  // Derived whenever the field is wanted, even if it did not occur, so callers find the defaults
  // without a check of their own.
  if(wanted.count("content-type"))
    derive_content_type(result);
  if(wanted.count("content-transfer-encoding"))
    derive_word(result, "content-transfer-encoding", '\0', "#encoding", "7bit");
  if(wanted.count("content-disposition"))
    derive_word(result, "content-disposition", ';', "#disposition", "inline");
  if(wanted.count("date"))
  {
    if(auto const found = result.find("date"); found != result.end())
    {
      // The date is converted only after the scan: until then its mere presence, parsable or not,
      // has to hold back later Received fields.
      std::string const date = canonical_date(found->second);
      result.erase(found);
      if(!date.empty())
        result["date"] = date;
    }
  }
  return result;
}

void parse_parameter(char const* first, char const* end, std::string const& name, std::string& out)
{
  // Each round starts at a ";"; a list that begins with anything else yields nothing, and `out`
  // stays as it was.
  while(first < end && *first == ';')
  {
    char const* p = header::scan::skip_blanks(first + 1, end);
    char const* const equals = std::find(p, end, '=');
    std::string const found = text::ascii_lowercase(without_spaces(std::string_view(p, static_cast<std::size_t>(equals - p))));
    if(found == name && equals != end)
    {
      p = header::scan::skip_blanks(equals + 1, end);
      // A value that is not a properly closed quoted string is read bare, up to a space or ";". It
      // is appended to `out`, whereas a quoted one replaces it, so callers pass an empty string.
      if(!parse_quoted_string(p, end, out))
      {
        char const* stop = p;
        while(stop < end && *stop != ' ' && *stop != ';')
          ++stop;
        out.append(p, stop);
      }
      return;
    }
    first = std::find(equals == end ? equals : equals + 1, end, ';');
  }
}

bool parse_quoted_string(char const* first, char const* end, std::string& out)
{
  if(first >= end || *first != '"')
    return false;
  std::string content;
  for(char const* p = first + 1; p < end; ++p)
  {
    // A backslash makes the next character literal, so an escaped quote does not end the string; a
    // backslash as the last character leaves it unclosed.
    if(*p == '\\')
    {
      if(++p == end)
        return false;
      content += *p;
    }
    else if(*p == '"')
    {
      out = std::move(content);
      return true;
    }
    else
    {
      content += *p;
    }
  }
  return false;
}
