#pragma once
// Strict UTF-8: shortest forms only, no encoded surrogates, nothing above
// U+10FFFF. For telling well-formed text from stray bytes; the iterator in
// utf8.h is lenient on purpose and takes whatever it is given.
#include <cstddef>
#include <string_view>

namespace utf8 {

// Bytes in the well-formed sequence that `lead` starts; 0 when no well-formed
// sequence starts with it (continuation bytes, 0xC0, 0xC1, 0xF5 to 0xFF).
std::size_t well_formed_length(unsigned char lead);

// Whether `bytes`, at most one sequence long, can begin a well-formed
// sequence: a sequence cut short by the end of the text may still be the
// start of one, while a wrong second byte already rules it out.
bool is_well_formed_start(std::string_view bytes);

// The number of leading bytes of `text` that form whole well-formed sequences.
std::size_t well_formed_prefix(std::string_view text);

inline bool is_well_formed(std::string_view text)
{
  return well_formed_prefix(text) == text.size();
}

// Length of the well-formed sequence at `pos` with its code point in `cp`;
// 0, with `cp` left alone, when the bytes there are not one or `pos` is at the
// end.
std::size_t decode_well_formed(std::string_view text, std::size_t pos, char32_t& cp);

} // namespace utf8
