#pragma once
// Quoting and unquoting of header words, and the percent-encoding of
// parameter values. Character classes are ASCII only: a byte of 0x80 or
// above is never a letter, digit or printable character here.
#include <string>
#include <string_view>

namespace header {

// The allowed extra characters of parameter values and of display names. A
// backslash is no text of a bare phrase (RFC 5322 atext): a name that holds
// one is quoted, its backslash escaped.
inline constexpr char parameter_value_characters[] = "._-";
inline constexpr char display_name_characters[] = "-_ ";

// The text itself when every byte is an ASCII letter or digit or one of
// `allowed` (a NUL-terminated set; the empty text too); otherwise the text in
// double quotes with a backslash before every backslash and double quote.
std::string quote_string(std::string_view text, char const* allowed);

// Drops double quotes, takes the byte after a backslash inside quotes
// literally and turns each run of spaces outside quotes into one space.
std::string dequote_string(char const* first, char const* last);

inline std::string dequote_string(std::string_view text)
{
  return dequote_string(text.data(), text.data() + text.size());
}

// Avoids a copy where it can: false when [first, last) (possibly narrowed by
// one byte at each end, for a plain quoted word) is the unquoted text; true
// when `out` holds it instead.
bool dequote_string_if_needed(char const*& first, char const*& last, std::string& out);

// Every byte that is not an attribute character of an extended parameter
// value becomes "%" and two lower-case hexadecimal digits. With
// `printable_only`, exactly the bytes from space to "~" are kept instead.
std::string percent_encoded_string(std::string_view text, bool printable_only = false);

} // namespace header
