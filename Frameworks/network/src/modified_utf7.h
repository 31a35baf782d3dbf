#pragma once
// Mailbox names and Gmail labels between UTF-8 and the modified UTF-7 of
// IMAP (RFC 3501, 5.1.3): printable ASCII stands for itself, "&-" for "&",
// and every other run of characters is "&", its UTF-16BE form in a base64
// alphabet with "," for "/" and without padding, and "-".
//
// Neither direction fails: the encoder drops what it cannot convert (after a
// diagnostic on standard error); the decoder returns malformed input as it
// came, made valid UTF-8. Pure functions, usable from any thread.
#include <string>

namespace ks {

std::string encode_modified_utf_7(std::string const& text);
std::string decode_modified_utf_7(std::string const& text);

// Appends the modified-base64 form of the UTF-16BE encoding of [first, last)
// (UTF-8) to `out`.
void encode_modified_base_64(char const* first, char const* last, std::string& out);

// One level of a mailbox name (the text between two hierarchy delimiters)
// between the server's bytes and the account's name of it.
//
// A level in the canonical modified UTF-7 is named by its decoded text, as
// it always was. A level that is not ("R&D" sent raw, an unterminated or
// non-canonical shift sequence, raw 8-bit UTF-8) is named by the bytes it
// came in followed by `level_kept_as_sent`: decoded, it would be the name
// of another level ("R&D" is also what "R&-D" decodes to), and encoded
// again it would name a mailbox the server does not have. A canonical level
// whose text happens to end in the mark is kept as sent too, so no two
// levels of a server share a name. Bytes that are no UTF-8 (raw Latin-1)
// are named by themselves: no decoded level looks like them.
//
// `level_for_server(level_from_server(sent)) == sent` for every level.
// Pure functions, usable from any thread.
inline constexpr char level_kept_as_sent[] = " \u2039raw\u203A";
std::string level_from_server(std::string const& sent);
std::string level_for_server(std::string const& level);
// Whether the name of a level ends in `level_kept_as_sent`.
bool is_level_kept_as_sent(std::string const& level);

} // namespace ks
