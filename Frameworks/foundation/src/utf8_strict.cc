/*
 * Checks and decodes UTF-8 in two stages: the lead byte fixes the sequence length, then
 * is_well_formed_start tests the bytes that follow. That test accepts sequences cut short, so the
 * prefix scan and the decoder first make sure that the full length is present.
 */
#include "utf8_strict.h"

#include <cstdint>
#include <cstring>

namespace utf8 {

std::size_t well_formed_length(unsigned char lead)
{
  if(lead < 0x80) return 1;
  if(lead < 0xC2) return 0;
  if(lead < 0xE0) return 2;
  if(lead < 0xF0) return 3;
  if(lead < 0xF5) return 4;
  return 0;
}

bool is_well_formed_start(std::string_view bytes)
{
  if(bytes.empty())
    return false;
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t const needed = well_formed_length(byte(0));
  if(needed == 0 || bytes.size() > needed)
    return false;
  if(bytes.size() == 1)
    return true;

  // The lead bytes at the edges of the ranges narrow the second byte: that is
  // where overlong forms, surrogates and values above U+10FFFF show.
  unsigned char low = 0x80, high = 0xBF;
  // E0 80 80 would be an overlong NUL, ED A0 80 the surrogate U+D800, and F4 90 80 80 the value
  // 0x110000.
  switch(byte(0))
  {
    case 0xE0: low = 0xA0; break;
    case 0xED: high = 0x9F; break;
    case 0xF0: low = 0x90; break;
    case 0xF4: high = 0x8F; break;
  }
  if(byte(1) < low || byte(1) > high)
    return false;
  for(std::size_t i = 2; i < bytes.size(); ++i)
  {
    if((byte(i) & 0xC0) != 0x80)
      return false;
  }
  return true;
}

std::size_t well_formed_prefix(std::string_view text)
{
  char const* const p = text.data();
  std::size_t const length = text.size();
  std::size_t i = 0;
  while(i < length)
  {
    // Most text is ASCII: take it a word at a time.
    while(length - i >= 8)
    {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof(word));
      // The mask picks the top bit of each of the eight bytes, which ASCII leaves clear; as it is
      // the same for every byte, byte order does not matter.
      if(word & 0x8080808080808080ull)
        break;
      i += 8;
    }
    if(i == length)
      break;
    std::size_t const needed = well_formed_length(static_cast<unsigned char>(p[i]));
    if(needed == 0 || length - i < needed || !is_well_formed_start(text.substr(i, needed)))
      break;
    i += needed;
  }
  return i;
}

std::size_t decode_well_formed(std::string_view text, std::size_t pos, char32_t& cp)
{
  if(pos >= text.size())
    return 0;
  auto const lead = static_cast<unsigned char>(text[pos]);
  std::size_t const length = well_formed_length(lead);
  if(length == 0 || text.size() - pos < length || !is_well_formed_start(text.substr(pos, length)))
    return 0;
  if(length == 1)
  {
    cp = lead;
    return 1;
  }
  // For E2 82 AC the mask 0x7F >> 3 keeps 2 from the lead byte; the loop then makes it 0x82 and
  // finally 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for(std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  cp = value;
  return length;
}

} // namespace utf8
