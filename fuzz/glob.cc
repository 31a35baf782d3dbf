// First byte: flags (bit 0 wildcards match dot names, bit 1 ignore case); then
// the glob, a line feed, and a path. Besides crashes and runaway parses it
// checks that a glob of plain characters matches exactly its own name.
#include <foundation/glob.h>
#include <foundation/no_header_value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool is_valid_utf8(std::string_view text)
{
  for(size_t i = 0; i < text.size();)
  {
    unsigned char const c = text[i];
    size_t length;
    uint32_t code;
    if(c < 0x80)
    {
      ++i;
      continue;
    }
    else if(c >= 0xC2 && c <= 0xDF) { length = 2; code = c & 0x1F; }
    else if(c >= 0xE0 && c <= 0xEF) { length = 3; code = c & 0x0F; }
    else if(c >= 0xF0 && c <= 0xF4) { length = 4; code = c & 0x07; }
    else return false;

    if(i + length > text.size())
      return false;
    for(size_t j = 1; j < length; ++j)
    {
      unsigned char const next = text[i + j];
      if((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    if((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size == 0)
    return 0;
  bool const dot_names = data[0] & 1;
  bool const case_sensitive = !(data[0] & 2);
  std::string const input(reinterpret_cast<char const*>(data) + 1, size - 1);
  auto const newline = input.find('\n');
  std::string const glob = input.substr(0, newline);
  std::string const path = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  std::string const regexp = path::convert_glob_to_regexp(glob, dot_names);
  bool const holds_nothing = glob.empty() || glob[0] == '\0';
  if(holds_nothing != is_no_header_value(regexp))
    __builtin_trap();
  if(!holds_nothing && !(regexp.starts_with("\\A") && regexp.ends_with("\\z")))
    __builtin_trap();

  path::glob_t const compiled(glob, dot_names, case_sensitive);
  bool const matched = compiled.does_match(path);

  bool const plain = !holds_nothing && glob.find_first_of(std::string_view("\\?*{[!~\0", 8)) == std::string::npos;
  if(plain && case_sensitive && is_valid_utf8(glob) && is_valid_utf8(path))
  {
    bool const expected = path == glob || path.ends_with("/" + glob);
    if(matched != expected)
      __builtin_trap();
    if(!compiled.does_match(glob) || !compiled.does_match("dir/" + glob))
      __builtin_trap();
  }
  return 0;
}
