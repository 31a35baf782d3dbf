/*
 * Walks the bytes as a small state machine: a lead byte sets the expected length, and continuation
 * bytes count up to it. The state stays in the object, so a later scan resumes inside a cut
 * sequence.
 */
#include "utf8_validate.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace utf8 {

bool validate_t::scan(char const* first, char const* last)
{
  auto p = reinterpret_cast<unsigned char const*>(first);
  auto const end = reinterpret_cast<unsigned char const*>(last);
  while(valid && p != end)
  {
    if(expected == 0)
    {
      // Most text is ASCII: skip it a word at a time.
      while(end - p >= 8)
      {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        // A set top bit in any of the eight bytes leaves the word to the bytewise path.
        if(word & 0x8080808080808080ull)
          break;
        p += 8;
      }
      if(p == end)
        break;

      unsigned char const c = *p++;
      if(c < 0x80)
        continue;
      // 0xE2 is 11100010, so three ones announce three bytes.
      int const ones = std::countl_one(c);
      if(ones == 1 || ones >= 7) // stray continuation byte, or 0xFE / 0xFF
      {
        valid = false;
        break;
      }
      expected = ones;
      seen = 1;
    }
    else
    {
      if((*p++ & 0xC0) != 0x80)
      {
        valid = false;
        break;
      }
      if(++seen == expected)
        expected = seen = 0;
    }
  }
  return valid;
}

bool is_valid(char const* first, char const* last)
{
  validate_t validator;
  return validator.scan(first, last) && validator.expected == 0;
}

} // namespace utf8
