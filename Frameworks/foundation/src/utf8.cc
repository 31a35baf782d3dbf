#include "utf8.h"

namespace utf8 {

std::string to_s(uint32_t code_point)
{
  // Number of bytes, and the lead byte's marker bits for that number.
  size_t length;
  uint8_t marker;
  if(code_point < 0x80)
    return std::string(1, static_cast<char>(code_point));
  else if(code_point < 0x800)
    length = 2, marker = 0xC0;
  else if(code_point <= 0xFFFF)
    length = 3, marker = 0xE0;
  else if(code_point <= 0x1FFFFF)
    length = 4, marker = 0xF0;
  else if(code_point <= 0x3FFFFFF)
    length = 5, marker = 0xF8;
  else
    length = 6, marker = 0xFC;

  std::string result(length, '\0');
  for(size_t i = length - 1; i > 0; --i)
  {
    result[i] = static_cast<char>(0x80 | (code_point & 0x3F));
    code_point >>= 6;
  }
  // Six bytes carry 31 bits: the top bit of a 32-bit value has no room.
  result[0] = static_cast<char>(marker | (code_point & (0x7F >> length)));
  return result;
}

} // namespace utf8
