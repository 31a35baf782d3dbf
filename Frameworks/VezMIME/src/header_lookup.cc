#include "header_lookup.h"
#include "header_scan.h"

#include "field_parser_registry.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstring>

namespace header_parser {

namespace {

// After the line feed that ends the line at `p`, or `last`.
char const* next_line(char const* p, char const* last)
{
  char const* const newline = static_cast<char const*>(std::memchr(p, '\n', last - p));
  return newline ? newline + 1 : last;
}

bool starts_with_ignoring_case(char const* p, char const* last, std::string_view prefix)
{
  return size_t(last - p) >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p, [](char a, char b) {
    return text::ascii_lower(a) == text::ascii_lower(b);
  });
}

using header::scan::is_blank;

bool is_empty_line(char const* p, char const* last)
{
  return *p == '\n' || (*p == '\r' && p + 1 < last && p[1] == '\n');
}

// Whether the line at `p` is a field called `name`: the name, blanks (the
// obsolete syntax that servers still accept) and a colon.
bool is_field(char const* p, char const* last, std::string_view name)
{
  if(!starts_with_ignoring_case(p, last, name))
    return false;
  p += name.size();
  while(p < last && is_blank(*p))
    ++p;
  return p < last && *p == ':';
}

} // namespace

std::string parse_from_header(std::string_view path, std::string const& body)
{
  return field_parsers_singleton.apply_field_string(path, body);
}

std::vector<std::string> parse_all_from_header(std::string_view path, std::string const& body)
{
  return field_parsers_singleton.apply_field_string_all(path, body);
}

std::pair<char const*, char const*> locate_header(std::string_view name, char const* first, char const* last)
{
  if(!name.empty() && name.back() == ':')
    name.remove_suffix(1);
  if(name.empty())
    return { last, last };
  // Only at the start of a line: "Bcc:" inside "Resent-Bcc:" or inside the
  // text of another field must not be taken for the field.
  for(char const* line = first; line < last && !is_empty_line(line, last); line = next_line(line, last))
  {
    if(!is_field(line, last, name))
      continue;
    char const* end = next_line(line, last);
    while(end < last && is_blank(*end))
      end = next_line(end, last);
    return { line, end };
  }
  return { last, last };
}

char const* resent_headers_end(char const* first, char const* last)
{
  char const* p = first;
  while(p < last && (starts_with_ignoring_case(p, last, "Resent-") || is_blank(*p)))
    p = next_line(p, last);
  return p;
}

char const* newest_resent_block_end(char const* first, char const* last)
{
  std::vector<std::string> seen;
  bool after_message_id = false;
  char const* const end = resent_headers_end(first, last);
  for(char const* p = first; p < end; p = next_line(p, end))
  {
    if(is_blank(*p))
      continue;
    char const* const colon = std::find(p, next_line(p, end), ':');
    std::string name = text::ascii_lowercase(std::string(p, colon));
    while(!name.empty() && is_blank(name.back()))
      name.pop_back();
    if(std::find(seen.begin(), seen.end(), name) != seen.end() || after_message_id)
      return p;
    after_message_id = name == "resent-message-id";
    seen.push_back(std::move(name));
  }
  return end;
}

} // namespace header_parser
