#pragma once
// Shared by the fuzz targets: a broken expectation names its line before the
// target stops, so that a finding explains itself, and text the program
// promises as UTF-8 is held to the strict form.
#include <foundation/utf8_strict.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace fuzz {

inline void check(bool condition, int line = __builtin_LINE())
{
  if(condition)
    return;
  std::fprintf(stderr, "Expectation at line %d does not hold\n", line);
  std::abort();
}

// Shortest forms only, no surrogates, nothing above U+10FFFF.
inline bool is_strict_utf8(std::string_view text)
{
  return utf8::is_well_formed(text);
}

inline bool is_ascii(std::string_view text)
{
  for(char c : text)
  {
    if(static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

// The bytes before the first line feed and those after it (nothing when there
// is no line feed), for targets that take two texts.
inline std::pair<std::string_view, std::string_view> split_at_line_feed(std::string_view input)
{
  std::size_t const line_feed = input.find('\n');
  if(line_feed == std::string_view::npos)
    return { input, {} };
  return { input.substr(0, line_feed), input.substr(line_feed + 1) };
}

} // namespace fuzz
