#pragma once
// Questions about body bytes that decide whether text survives transport and
// signing unchanged.
#include <algorithm>

// A byte of 0x80 or above occurs.
inline bool has_8bit_bytes(char const* first, char const* last)
{
  return std::any_of(first, last, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

// Some line ends in a space or tab (before its LF, or at the very end).
inline bool has_blank_line_end(char const* first, char const* last)
{
  for(char const* p = first; p != last; ++p)
  {
    if((*p == ' ' || *p == '\t') && (p + 1 == last || p[1] == '\n'))
      return true;
  }
  return false;
}
