// First byte: flags (bit 0 wildcards match dot names, bit 1 ignore case); then
// the glob, a line feed, and a path. Besides crashes and runaway parses it
// checks that a glob of plain characters matches exactly its own name.
#include <foundation/glob.h>
#include <foundation/no_header_value.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using fuzz::is_strict_utf8;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size == 0)
    return 0;
  bool const dot_names = data[0] & 1;
  bool const case_sensitive = !(data[0] & 2);
  std::string const input(reinterpret_cast<char const*>(data) + 1, size - 1);
  auto const [glob_text, path_text] = fuzz::split_at_line_feed(input);
  std::string const glob(glob_text), path(path_text);

  std::string const regexp = path::convert_glob_to_regexp(glob, dot_names);
  bool const holds_nothing = glob.empty() || glob[0] == '\0';
  if(holds_nothing != is_no_header_value(regexp))
    __builtin_trap();
  if(!holds_nothing && !(regexp.starts_with("\\A") && regexp.ends_with("\\z")))
    __builtin_trap();

  path::glob_t const compiled(glob, dot_names, case_sensitive);
  bool const matched = compiled.does_match(path);

  bool const plain = !holds_nothing && glob.find_first_of(std::string_view("\\?*{[!~\0", 8)) == std::string::npos;
  if(plain && case_sensitive && is_strict_utf8(glob) && is_strict_utf8(path))
  {
    bool const expected = path == glob || path.ends_with("/" + glob);
    if(matched != expected)
      __builtin_trap();
    if(!compiled.does_match(glob) || !compiled.does_match("dir/" + glob))
      __builtin_trap();
  }
  return 0;
}
