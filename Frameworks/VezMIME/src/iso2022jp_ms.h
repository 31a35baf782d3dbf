#pragma once
// ISO-2022-JP with the vendor extensions of the CP932 code page, which glibc
// does not provide: JIS X 0208 rows are read through CP932 (NEC special
// characters, NEC-selected IBM extensions), JIS X 0212 through EUC-JP, and
// half-width katakana through ESC ( I or SO/SI.
#include "charset_converter.h"

namespace vez::charset {

// A decoder to UTF-8; nullptr when glibc lacks CP932 or EUC-JP.
std::unique_ptr<converter_t> make_iso2022jp_ms_decoder();

} // namespace vez::charset
