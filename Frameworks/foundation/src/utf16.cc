/*
 * Converts whole strings between UTF-16 and UTF-8, and from Latin-1, one code point at a time.
 * Decoding leaves validation to utf8::decode_well_formed and gives up at the first bad sequence,
 * while encoding joins surrogate pairs itself before it calls utf8::encode.
 */
#include "utf16.h"
#include "utf8.h"
#include "utf8_strict.h"

#include <cstdint>

namespace utf16 {

namespace {

void append_code_point(std::u16string& out, uint32_t cp)
{
  if(cp < 0x10000)
  {
    out.push_back(static_cast<char16_t>(cp));
  }
  else
  {
    // U+1F600 leaves 0xF600 here: its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
    // give 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

} // namespace

std::optional<std::u16string> from_utf8(std::string_view bytes)
{
  std::u16string out;
  out.reserve(bytes.size());

  char32_t cp;
  for(size_t i = 0; i < bytes.size();)
  {
    size_t const length = utf8::decode_well_formed(bytes, i, cp);
    if(length == 0)
      return std::nullopt;
    append_code_point(out, cp);
    i += length;
  }
  return out;
}

std::u16string from_latin1(std::string_view bytes)
{
  std::u16string out;
  out.reserve(bytes.size());
  // Without the cast, a signed char would be sign-extended: 0xE9 must become U+00E9, not U+FFE9.
  for(char byte : bytes)
    out.push_back(static_cast<uint8_t>(byte));
  return out;
}

std::string to_utf8(std::u16string_view text, char loss_byte)
{
  std::string out;
  out.reserve(text.size());

  for(size_t i = 0; i < text.size(); ++i)
  {
    uint32_t const unit = text[i];
    if(unit < 0xD800 || unit > 0xDFFF)
    {
      utf8::encode(unit, std::back_inserter(out));
    }
    else if(unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
    {
      utf8::encode(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00), std::back_inserter(out));
      ++i;
    }
    else if(loss_byte != 0)
    {
      out.push_back(loss_byte);
    }
    else
    {
      break;
    }
  }
  return out;
}

} // namespace utf16
