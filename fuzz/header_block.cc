// Raw header blocks of any bytes. Besides crashes and runaway parses it checks
// what the rest of the program relies on: the body starts inside the text;
// names are lower-case header names; values are non-empty UTF-8 without line
// breaks, NUL bytes or trailing blanks; no field of the block claims a name
// that starts with "#", and the date pseudo-headers come last, each at most
// once, in their order; the multimap form holds the same fields. Every field
// is also written back as a header line, which must stay one line.
//
// The same bytes also go to the header writer directly, as a name (its length
// is the first byte) and a value that never passed the parser: whatever they
// hold, the writer either refuses the name or writes one line that reads back
// as at most that one field.
#include <VezMIME/header_line.h>
#include <VezMIME/header_block.h>
#include "support/fuzz_support.h"

#include <foundation/text.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using fuzz::check;
using fuzz::is_strict_utf8;

namespace {

void check_field(header_pair_t const& pair)
{
  check(!pair.name.empty() && pair.name.size() <= 200);
  for(char const c : pair.name)
    check(c >= '!' && c <= '~' && c != ':' && !(c >= 'A' && c <= 'Z'));
  check(!pair.value.empty());
  check(pair.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  char const last = pair.value.back();
  check(last != ' ' && last != '\t' && last != '\v' && last != '\f');
  check(is_strict_utf8(pair.value));
}

// "YYYY-MM-DD hh:mm:ss", optionally followed by " +hhmm".
void check_date(std::string const& value, bool with_zone)
{
  std::size_t const size = value.size();
  check(size >= 19);
  std::size_t const year = with_zone ? size - 15 - 6 : size - 15;
  check(value[year] == '-' && value[year + 3] == '-' && value[year + 6] == ' ' && value[year + 9] == ':' && value[year + 12] == ':');
  if(with_zone)
    check(value[size - 6] == ' ' && (value[size - 5] == '+' || value[size - 5] == '-'));
}

std::string latin1() { return "iso-8859-1"; }

bool is_line_break_or_nul(char c)
{
  return c == '\r' || c == '\n' || c == '\0';
}

void check_written_line(std::string const& name, std::string const& value)
{
  if(name.empty() || name.front() == '#')
    return; // a broken invariant of the caller, which aborts by design
  for(bool const encode : { true, false })
  {
    std::optional<std::string> const line = construct_header_line(name, value, encode);
    check(line.has_value() == is_field_name(name));
    if(!line)
      continue;
    check(std::none_of(line->begin(), line->end(), is_line_break_or_nul));
    std::string const block = *line + "\n";
    header_list_t fields;
    parse_headers_func(block.data(), block.data() + block.size(), fields, nullptr, "", latin1, true);
    std::size_t count = 0;
    for(auto const& pair : fields)
    {
      if(pair.name.front() == '#')
        continue;
      check(pair.name == text::ascii_lowercase(name));
      ++count;
    }
    check(count <= 1);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  char const* const first = reinterpret_cast<char const*>(data);
  char const* const last = first + size;

  if(size > 0)
  {
    std::size_t const name_size = std::min<std::size_t>(data[0], size - 1);
    check_written_line(std::string(first + 1, name_size), std::string(first + 1 + name_size, last));
  }

  vez::error::handler_t collector;
  header_list_t headers;
  char const* const body = parse_headers_func(first, last, headers, &collector, "", latin1);
  check(body >= first && body <= last);

  static char const* const pseudo[] = { "#date-received", "#date-sent", "#date" };
  std::size_t next_pseudo = 0;
  bool in_pseudo = false;
  for(auto const& pair : headers)
  {
    check_field(pair);
    if(pair.name.front() != '#')
    {
      check(!in_pseudo);
      std::string const prefix = title_case_header_name(pair.name) + ": ";
      for(bool const encode : { true, false })
      {
        std::optional<std::string> const line = construct_header_line(pair.name, pair.value, encode);
        check(line.has_value());
        check(line->compare(0, prefix.size(), prefix) == 0);
        check(std::none_of(line->begin(), line->end(), is_line_break_or_nul));
      }
      continue;
    }
    in_pseudo = true;
    while(next_pseudo < 3 && pair.name != pseudo[next_pseudo])
      ++next_pseudo;
    check(next_pseudo < 3);
    check_date(pair.value, next_pseudo == 2);
    ++next_pseudo;
  }
  for(auto const& entry : collector.entries())
    check(entry.count("description") == 1);

  header_map_t map;
  check(parse_headers_func(first, last, map, nullptr, "", latin1) == body);
  check(map.size() == headers.size());
  header_map_t from_list;
  for(auto const& pair : headers)
    from_list.emplace(pair.name, pair.value);
  check(map == from_list);
  return 0;
}
