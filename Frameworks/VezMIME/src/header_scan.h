#pragma once
// Byte scanning shared by the header value functions: blanks are spaces and
// tabs only, and a quoted string runs to the next double quote that no
// backslash escapes.
#include <cstddef>

namespace header::scan {

inline bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

// White space as the C locale's isspace has it (blanks, line ends, vertical
// tab and form feed), whatever the process's locale.
inline bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline char const* skip_blanks(char const* p, char const* end)
{
  while(p < end && is_blank(*p))
    ++p;
  return p;
}

inline char const* trim_blanks_right(char const* first, char const* last)
{
  while(last > first && is_blank(last[-1]))
    --last;
  return last;
}

// `p` points at the opening double quote; returns just past the closing one,
// or `end` when there is none.
inline char const* skip_quoted(char const* p, char const* end)
{
  for(++p; p < end; ++p)
  {
    if(*p == '\\')
    {
      if(++p == end)
        break;
    }
    else if(*p == '"')
    {
      return p + 1;
    }
  }
  return end;
}

} // namespace header::scan
