#include "header_lookup.h"

#include "field_parser_registry.h"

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

bool starts_with(char const* p, char const* last, std::string_view prefix)
{
  return size_t(last - p) >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0;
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
  if(name.empty())
    return { last, last };
  // Only at the start of a line: "Bcc:" inside "Resent-Bcc:" or inside the
  // text of another field must not be taken for the field.
  for(char const* line = first; line < last; line = next_line(line, last))
  {
    if(!starts_with(line, last, name))
      continue;
    char const* end = next_line(line, last);
    while(end < last && (*end == ' ' || *end == '\t'))
      end = next_line(end, last);
    return { line, end };
  }
  return { last, last };
}

char const* resent_headers_end(char const* first, char const* last)
{
  char const* p = first;
  while(p < last && (starts_with(p, last, "Resent-") || *p == ' ' || *p == '\t'))
    p = next_line(p, last);
  return p;
}

} // namespace header_parser
