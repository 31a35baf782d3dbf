#pragma once
// Shared by the fuzz targets: a broken expectation names its line before the
// target stops, so that a finding explains itself, and text the program
// promises as UTF-8 is held to the strict form.
#include <foundation/utf8_strict.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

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

} // namespace fuzz
