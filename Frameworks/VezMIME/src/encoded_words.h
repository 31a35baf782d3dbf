#pragma once
// Encoded words in header values: finding, merging and decoding them into
// UTF-8 text, and writing UTF-8 text back as header-safe ASCII. Also the base64
// decoder, strict for body parts and lenient for everything else.
//
// Nothing here fails: malformed input is decoded as far as possible and what
// was wrong is noted in the collector, when one is given.
#include <VezMIME/error_handler.h>
#include <VezMIME/value_syntax.h>

#include <functional>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace encoded_words_detail {

template <typename It>
char const* chars_of(It it)
{
  static_assert(sizeof(*std::to_address(it)) == 1, "encoded words work on bytes");
  return reinterpret_cast<char const*>(std::to_address(it));
}

} // namespace encoded_words_detail

// Base64 with the standard alphabet. Whitespace ends a group of digits (in
// strict mode blank lines are skipped); a line that holds anything else is passed through
// unchanged and counted in one note. In strict mode a group may continue on
// the next line until it has a multiple of four digits, and a group must end
// its line (LF or CR LF).
std::vector<char> decode_base_64_data(char const* first, char const* last, bool strict, vez::error::handler_t* collector = nullptr);
// The lenient decoder, for texts that need not be body parts.
std::string decode_base_64(char const* first, char const* last, vez::error::handler_t* collector = nullptr);

inline std::string decode_base_64(std::string_view text, vez::error::handler_t* collector = nullptr)
{
  return decode_base_64(text.data(), text.data() + text.size(), collector);
}

// A word found by `find_encoded_word`; every position points into the
// searched text. `end` is null when no word was found.
struct encoded_word_t {
  char const* start = nullptr;      // the "=?"
  char const* end = nullptr;        // just past the "?="
  char const* text_start = nullptr; // the encoded text, between the third "?"
  char const* text_end = nullptr;   // and the closing "?="
  char encoding = 0;                // 'q' or 'b'
  std::string charset;              // lower-cased, without surrounding single quotes

  explicit operator bool() const { return end != nullptr; }
};

// The first acceptable encoded word of [first, last).
encoded_word_t find_encoded_word(char const* first, char const* last, vez::error::handler_t* collector = nullptr);

// Joins neighbouring encoded words of the same charset and encoding that only
// whitespace separates, so that a character split over two words decodes
// whole; a base64 word joins its neighbour only when its text ends on a whole
// group (an unpadded "YQ" would otherwise run into the next word's digits).
// Returns true when anything was merged; only then is `out` the whole
// rewritten text.
bool merge_encoded_words(char const* first, char const* last, std::string& out);

// Appends the UTF-8 form of one header value, whose folded line breaks may
// still be in it: encoded words are decoded and converted from their charset,
// the text around them from `default_charset`. The charset and the supplier of
// a fallback charset go to the charset conversion unchanged. Neighbouring
// words that only whitespace separates form one piece of text; the bytes of
// neighbouring words of one charset are joined before conversion.
//
// `syntax` keeps decoded text from becoming syntax of a structured field: in
// an address list or a parameter list, what an encoded word (or a run of
// them) decodes to stays one phrase, comment, quoted string or parameter
// value; where no form of it could (inside the angle brackets of an address,
// in a parameter name), the words stay as written (see value_syntax.h).
void decode_header_line(char const* first, char const* last, std::string& out, vez::error::handler_t* collector,
  std::string const& default_charset, std::function<std::string()> const& fallback_charset,
  value_syntax_t syntax = value_syntax_t::text);

inline void decode_header_line(std::string_view value, std::string& out, vez::error::handler_t* collector,
  std::string const& default_charset, std::function<std::string()> const& fallback_charset,
  value_syntax_t syntax = value_syntax_t::text)
{
  decode_header_line(value.data(), value.data() + value.size(), out, collector, default_charset, fallback_charset, syntax);
}

// Appends the bytes unchanged and returns the charset they need: "us-ascii"
// or "utf-8".
std::string utf8_to_encoded_ascii(char const* first, char const* last, std::string& out);

inline constexpr std::size_t no_length_limit = SIZE_MAX;
// RFC 2047: no encoded word is longer, whatever limit a caller asks for.
inline constexpr std::size_t longest_encoded_word = 75;

// The text of one encoded word, within `budget` (characters written for 'q',
// bytes consumed for 'b') but never splitting a UTF-8 character. Returns how
// far the range was consumed; at least one whole character is always
// consumed.
char const* encode_quoted_printable_segment(char const* first, char const* last, std::string& out, std::size_t budget);
char const* encode_base64_segment(char const* first, char const* last, std::string& out, std::size_t budget);

// Appends UTF-8 text as encoded words separated by single spaces, or unchanged
// when it is plain ASCII. Each word holds whole characters and is at most
// `max_length` characters long, and never longer than `longest_encoded_word`
// (a single character always fits).
void encode_words(char const* first, char const* last, std::string& out, std::size_t max_length = no_length_limit);

template <typename It>
void encode_words(It first, It last, std::string& out, std::size_t max_length = no_length_limit)
{
  char const* begin = encoded_words_detail::chars_of(first);
  encode_words(begin, begin + (last - first), out, max_length);
}

inline void encode_words(std::string_view text, std::string& out, std::size_t max_length = no_length_limit)
{
  encode_words(text.data(), text.data() + text.size(), out, max_length);
}

// Appends the text with only its non-ASCII words encoded, and its ASCII
// words longer than `longest_plain_word` bytes; neighbouring words to encode
// share one run of encoded words.
void encode_single_words(char const* first, char const* last, std::string& out,
  std::size_t longest_plain_word = no_length_limit);

inline void encode_single_words(std::string_view text, std::string& out, std::size_t longest_plain_word = no_length_limit)
{
  encode_single_words(text.data(), text.data() + text.size(), out, longest_plain_word);
}
