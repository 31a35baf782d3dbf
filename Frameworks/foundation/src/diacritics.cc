/*
 * Looks up a code point's general category in ICU, answering false beyond U+10FFFF.
 */
#include "diacritics.h"

#include <unicode/uchar.h>

namespace diacritics {

bool is_non_base(uint32_t code_point)
{
  if(code_point > 0x10FFFF)
    return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & U_GC_M_MASK) != 0;
}

} // namespace diacritics
