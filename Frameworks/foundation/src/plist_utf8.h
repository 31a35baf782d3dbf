#pragma once
// Strict UTF-8 decoding and encoding shared by the property-list readers and
// writers, which must tell well-formed text from stray bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace plist::utf8 {

// Length of the well-formed sequence at `pos` (shortest form, no surrogates,
// at most U+10FFFF) with its code point in `cp`; 0 when the bytes there are
// not one.
inline size_t decode(std::string_view text, size_t pos, char32_t& cp)
{
  unsigned char const lead = text[pos];
  if(lead < 0x80)
  {
    cp = lead;
    return 1;
  }

  size_t length;
  char32_t minimum;
  if((lead & 0xE0) == 0xC0)      { length = 2; cp = lead & 0x1F; minimum = 0x80; }
  else if((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; minimum = 0x800; }
  else if((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; minimum = 0x10000; }
  else                           return 0;

  if(text.size() - pos < length)
    return 0;
  for(size_t i = 1; i < length; ++i)
  {
    unsigned char const byte = text[pos + i];
    if((byte & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte & 0x3F);
  }
  if(cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

inline bool is_valid(std::string_view text)
{
  char32_t cp;
  for(size_t pos = 0; pos < text.size(); )
  {
    size_t const length = decode(text, pos, cp);
    if(length == 0)
      return false;
    pos += length;
  }
  return true;
}

inline void append(std::string& out, char32_t cp)
{
  if(cp < 0x80)
  {
    out += char(cp);
  }
  else if(cp < 0x800)
  {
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
