/*
 * Gathers the output of encode, one to six bytes.
 */
#include "utf8.h"

namespace utf8 {

std::string to_s(uint32_t code_point)
{
  std::string result;
  encode(code_point, std::back_inserter(result));
  return result;
}

} // namespace utf8
