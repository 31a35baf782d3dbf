/*
 * Encodes one code point as one to four UTF-8 bytes, by its size, at the end of a string.
 */
#pragma once
// UTF-8 encoding for the property-list readers.
#include <cstddef>
#include <string>
#include <string_view>

namespace plist::utf8 {

inline void append(std::string& out, char32_t cp)
{
  if(cp < 0x80)
  {
    out += char(cp);
  }
  else if(cp < 0x800)
  {
    // U+00E9 gives C3 (top bits 3) and A9 (low six bits 29).
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  }
  else if(cp < 0x10000)
  {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  else
  {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

} // namespace plist::utf8
