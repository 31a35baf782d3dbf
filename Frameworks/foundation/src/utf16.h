#pragma once
// Conversions between UTF-8 byte strings and the UTF-16 text that platform
// strings hold.
#include <optional>
#include <string>
#include <string_view>

namespace utf16 {

// Strict decoding: no value when the bytes are not well-formed UTF-8 (overlong
// forms, encoded surrogates, code points above U+10FFFF, stray continuation
// bytes, sequences cut short). NUL bytes are ordinary characters.
std::optional<std::u16string> from_utf8(std::string_view bytes);

// Every byte is the code point of the same value (ISO 8859-1).
std::u16string from_latin1(std::string_view bytes);

// Encodes as UTF-8. A lone surrogate has no UTF-8 form: it is written as
// `loss_byte`, or, when `loss_byte` is 0, the result stops before it.
std::string to_utf8(std::u16string_view text, char loss_byte);

} // namespace utf16
