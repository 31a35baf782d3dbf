#pragma once
// Small functions on UTF-8 byte strings used by every part of the program.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace text {

// printf into a string; an empty string when the text cannot be produced.
std::string format(char const* format, ...) __attribute__((format(printf, 1, 2)));

// Cuts `text` at each occurrence of `separator`. There is always at least one
// part; with a maximum, the last part holds the unsplit rest. An empty
// separator does not split.
std::vector<std::string> split(std::string_view text, std::string_view separator,
                               size_t max_parts = std::numeric_limits<size_t>::max());

// The maximal runs of characters that are none of `delimiters`, in order:
// leading, trailing and repeated delimiters give no empty part.
std::vector<std::string> tokenize(std::string_view text, std::string_view delimiters);

// The elements in order with `separator` between each two.
template <typename Range>
std::string join(Range const& items, std::string_view separator)
{
  std::string result;
  bool first = true;
  for(auto const& item : items)
  {
    if(!first)
      result.append(separator);
    result.append(std::string_view(item));
    first = false;
  }
  return result;
}

inline std::string join(std::initializer_list<std::string_view> items, std::string_view separator)
{
  return join<std::initializer_list<std::string_view>>(items, separator);
}

// Strips the bytes of `set` from both ends; each byte of `set` counts alone.
std::string trim(std::string_view text, std::string_view set);

// Every occurrence of `from` (text, never a pattern) replaced by `to`, left to
// right without overlaps; an empty `from` changes nothing. Values taken from
// messages are replaced this way, so that "." or "+" in them means itself.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// "1 byte", "12 bytes", "1.5 KiB", "3.2 MiB", "931.3 GiB".
std::string format_size(uint64_t bytes);

// Full Unicode case mapping, the same in every language setting (U+00DF
// upper-cases to "SS"). Invalid UTF-8 with a byte of 0x80 or above gives a
// warning and an empty string; pure ASCII never touches the Unicode tables.
std::string uppercase(std::string_view text);
std::string lowercase(std::string_view text);

// ASCII case mapping, for names that are ASCII by definition (charset names,
// parameter names, domain labels): only A-Z and a-z change, whatever the
// locale, and every other byte stays as it is.
constexpr char ascii_lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c)
{
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// Compares as strcasecmp does in the POSIX locale, whatever locale the process
// runs in: Qt's application object hands the desktop's to the C library, and
// a Turkish one lowers "I" to a dotless i, so strcasecmp took "INBOX" and
// "inbox" (or "Message-ID" and "message-id") for different names. NUL bytes
// compare like any other.
int ascii_casecmp(std::string_view lhs, std::string_view rhs);
bool ascii_iequals(std::string_view lhs, std::string_view rhs);

// Converts UTF-16 text in place with the given locale ("" is the root locale).
using unicode_conversion_t = void (*)(std::u16string& text, char const* locale);
void unicode_uppercase(std::u16string& text, char const* locale);
void unicode_lowercase(std::u16string& text, char const* locale);

// The case conversion behind `uppercase` and `lowercase`: ASCII text is
// converted byte by byte (and returned as it is when no byte passes
// `byte_test`); other text goes through `conversion` with the root locale.
std::string optimized_convert_helper(std::string_view text, unicode_conversion_t conversion,
                                     int (*byte_conversion)(int), int (*byte_test)(int));

// Classification of code points: ASCII by the POSIX locale's table, the rest by
// the Unicode general category (upper: Lu and Lt; alphanumeric: letters, marks
// and numbers).
bool is_upper(uint32_t code_point);
bool is_alnum(uint32_t code_point);

// The length of a bidirectional embedding, override or isolate (U+202A to
// U+202E, U+2066 to U+2069) in UTF-8 at `at`, else 0: one in a sender's
// file name turns "invoice<RLO>fdp.exe" into what every window draws as
// "invoiceexe.pdf".
size_t reordering_control_at(std::string_view text, size_t at);
// The UTF-8 text with a closing mark appended for every embedding, override
// (U+202A, U+202B, U+202D, U+202E) and isolate (U+2066 to U+2068) it leaves
// open, innermost first: a sender's text set beside the program's own words
// then cannot turn those words around.
std::string closed_directions(std::string text);

// The text with its control bytes (below 0x20, and DEL) written as "\xHH":
// a sender's text in a diagnostic then stays one line, and an escape
// sequence in it is no command to the terminal that reads it.
std::string visible_controls(std::string_view text);

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c)
{
  if(c >= '0' && c <= '9')
    return c - '0';
  if(c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if(c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Writes exactly `digits` upper-case hexadecimal digits of `value`, most
// significant first. A signed value is taken as its unsigned bit pattern, so
// char(0xE2) gives "E2".
template <typename T, typename OutputIterator>
OutputIterator int_to_hex(T value, OutputIterator out, size_t digits)
{
  static_assert(std::is_integral_v<T>);
  auto const bits = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
  for(size_t i = digits; i > 0; --i)
  {
    size_t const shift = 4 * (i - 1);
    unsigned const nibble = shift < 64 ? (bits >> shift) & 0xF : 0;
    *out++ = "0123456789ABCDEF"[nibble];
  }
  return out;
}

} // namespace text

// Byte-wise ASCII case-insensitive ordering, for sets and maps of names
// (text::ascii_casecmp).
struct less_than_strcasecmp {
  using is_transparent = void;
  bool operator()(std::string_view lhs, std::string_view rhs) const;
};

namespace decode {

// Each ASCII letter moves 13 places in its alphabet; every other byte stays.
std::string rot13(std::string text);

} // namespace decode

namespace encode {

// Percent-escapes every byte except the unreserved characters of RFC 2396 and
// the bytes of `safe`.
std::string url_part(std::string_view text, std::string_view safe = "");

} // namespace encode
