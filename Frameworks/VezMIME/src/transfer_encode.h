#pragma once
// Writing a decoded body in its content transfer encoding, and estimating how
// large it becomes. Bodies arrive with LF line ends; a CR is an ordinary
// control byte.
#include <cstddef>
#include <string>
#include <vector>

// Appends [first, last) in the encoding named ("quoted-printable", "base64",
// "7bit", "8bit"; the last two copy the bytes). Any other name writes nothing.
void encode_transfer_encoding(char const* first, char const* last, std::vector<char>& out, std::string const& encoding);
void encode_transfer_encoding(char const* first, char const* last, std::string& out, std::string const& encoding);

// Quoted-printable with output lines of at most 76 characters. Besides the
// bytes that must be escaped, "=" and a "." or "From " at the start of a line
// are escaped, so that no transport can take the line for a command or a
// message separator; a blank before a line end (or at the very end) is kept
// visible by a soft line break (or its escape).
void encode_quoted_printable(char const* first, char const* last, std::vector<char>& out);
void encode_quoted_printable(char const* first, char const* last, std::string& out);

// The encoded size of a body of `size` decoded bytes on the wire (CR LF line
// ends): exact for base64, the size itself for 7bit and 8bit, 0 for any other
// encoding (quoted-printable included: its size depends on the bytes).
std::size_t encoded_size_for_size(std::string const& encoding, std::size_t size);
