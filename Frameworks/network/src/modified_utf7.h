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

} // namespace ks
