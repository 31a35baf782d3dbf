#pragma once
// Chooses the content transfer encoding that lets a body or header text pass
// through mail transport unharmed.
#include <string>
#include <string_view>

namespace encoding_options {

// 8-bit bytes may be sent as they are ("8bit" instead of an encoding).
inline constexpr unsigned allow_8bit = 1;
// Spaces and tabs at the end of a line may be sent as they are.
inline constexpr unsigned allow_trailing_blanks = 2;
// The blank of a signature separator ("-- ", also quoted) may be sent as it is.
inline constexpr unsigned allow_signature_separator = 4;

} // namespace encoding_options

// One of "7bit", "8bit", "quoted-printable" and "base64". A text with long
// lines, control bytes or trailing blanks (or 8-bit bytes, unless allowed)
// needs an encoding: base64 when such bytes make up at least about one in
// eight, else quoted-printable. Texts of more than 1000 bytes are only scanned
// until the answer is certain.
std::string which_mime_encoding(char const* first, char const* last, unsigned options = 0);

inline std::string which_mime_encoding(std::string_view bytes, unsigned options = 0)
{
  return which_mime_encoding(bytes.data(), bytes.data() + bytes.size(), options);
}
