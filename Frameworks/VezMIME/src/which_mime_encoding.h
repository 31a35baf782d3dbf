#pragma once
// Chooses the content transfer encoding that lets a body or header text pass
// through mail transport unharmed: "7bit", "8bit", "quoted-printable" or
// "base64". The results are process-wide constants; callers compare or copy
// them.
#include <string>
#include <string_view>

namespace encoding_options {

// 8-bit bytes may be sent as they are ("8bit" instead of an encoding).
inline constexpr unsigned allow_8bit = 1;
// Spaces and tabs at the end of a line may be sent as they are.
inline constexpr unsigned allow_trailing_whitespace = 2;
// The blank of a signature separator ("-- ", also after "> " or ">> ") may be
// sent as it is.
inline constexpr unsigned allow_sig_line = 4;

} // namespace encoding_options

// The text analysis. A text with long lines (80 or more characters other than
// blanks), control bytes, trailing blanks (or 8-bit bytes, unless allowed)
// needs an encoding: base64 when there are at least 4 such bytes and the text
// is at most 8 times longer than their number, else quoted-printable. Past
// offset 1001 the scan ends at the first line end at which a long line or a
// control byte or trailing blank was seen; the length up to there decides.
std::string const& which_mime_encoding(char const* first, char const* last, unsigned options = 0);

// The choice for a body of the given MIME type (lower case): images, audio,
// video and application data (but for OpenPGP signatures and control parts)
// are base64; embedded messages are 7bit or 8bit, never encoded; everything
// else follows the text analysis with 8-bit bytes allowed unless the user
// default "KsNeverAllow8Bit" (read once per process) forbids them.
std::string const& which_mime_encoding(char const* first, char const* last,
  std::string const& type, std::string const& subtype, unsigned options);

inline std::string const& which_mime_encoding(std::string_view bytes, unsigned options = 0)
{
  return which_mime_encoding(bytes.data(), bytes.data() + bytes.size(), options);
}
