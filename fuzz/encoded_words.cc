// Header values of any bytes: decoding must give well-formed UTF-8 text and
// readable diagnostics, and UTF-8 text written as encoded words must read back
// unchanged. In address and parameter fields, what encoded words decode to
// never creates structure: the value splits into as many addresses (with no
// more "@" addresses) or parameters as it does with each run of words
// replaced by a plain word. (An address may be lost where an encoded word is
// glued to it: the word stays a phrase and is no part of the address.)
#include <VezMIME/address_list.h>
#include <VezMIME/encoded_words.h>
#include <VezMIME/header_block.h>
#include <VezMIME/header_parameters.h>
#include "support/fuzz_support.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using fuzz::check;
using fuzz::is_strict_utf8;

namespace {

std::string decode(std::string_view value, std::string const& charset, vez::error::handler_t* handler)
{
  std::string out;
  decode_header_line(value, out, handler, charset, [] { return std::string("iso-8859-1"); });
  return out;
}

std::string decode(std::string_view value, value_syntax_t syntax)
{
  std::string out;
  decode_header_line(value, out, nullptr, "", [] { return std::string("iso-8859-1"); }, syntax);
  return out;
}

bool is_separator_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct plain_t {
  std::string text;
  // Some run decodes to what no form could hold in a parameter name or an
  // unquoted value, where the reader keeps its words as written instead.
  bool parameter_syntax_decoded = false;
  // The runs of encoded words as written.
  std::vector<std::string_view> runs;
};

// The value with each run of encoded words (those that only whitespace
// separates) replaced by the plain word "x"; nothing when a word's own text
// holds syntax, which the reader keeps as written inside angle brackets.
std::optional<plain_t> with_plain_words(std::string_view value)
{
  plain_t plain;
  std::string& result = plain.text;
  char const* p = value.data();
  char const* const end = p + value.size();
  encoded_word_t word = find_encoded_word(p, end);
  while(word)
  {
    result.append(p, word.start);
    char const* const run_start = word.start;
    for(;;)
    {
      for(char const* c = word.start; c != word.end; ++c)
      {
        if(!std::isalnum(static_cast<unsigned char>(*c)) && std::strchr("=?_+/-.", *c) == nullptr)
          return std::nullopt;
      }
      p = word.end;
      encoded_word_t next = find_encoded_word(p, end);
      if(!next || !std::all_of(p, next.start, is_separator_space))
      {
        word = std::move(next);
        break;
      }
      word = std::move(next);
    }
    plain.runs.emplace_back(run_start, p - run_start);
    std::string const text = decode(plain.runs.back(), value_syntax_t::text);
    // Runs of nothing but white space and NUL bytes may vanish,
    // stay as written or join their neighbours: no plain word models them.
    if(text.find_first_not_of(std::string_view(" \t\r\n\v\f\0", 7)) == std::string::npos)
      return std::nullopt;
    result += 'x';
    plain.parameter_syntax_decoded = plain.parameter_syntax_decoded || text.find_first_of("=;\"\\") != std::string::npos;
  }
  result.append(p, end);
  return plain;
}

struct shape_t {
  std::size_t elements = 0;
  std::size_t addresses = 0; // elements whose address holds "@"
};

shape_t address_shape(std::string const& value)
{
  shape_t shape;
  header::for_each_address(value.data(), value.data() + value.size(), [&](header::match_t const&, header::name_and_email_t const& parts) {
    ++shape.elements;
    if(parts.email.view().find('@') != std::string_view::npos)
      ++shape.addresses;
  });
  return shape;
}

std::size_t parameter_count(std::string const& value)
{
  std::size_t count = 0;
  char const* cursor = value.data() + std::min(value.find(';'), value.size());
  char const* const end = value.data() + value.size();
  while(cursor < end && !header::parameter_split_function(cursor, end).empty())
    ++count;
  return count;
}

void check_structure(std::string_view value)
{
  if(!fuzz::is_ascii(value) || value.find('\x1B') != std::string_view::npos)
    return; // plain text then reads back as itself
  std::optional<plain_t> const plain = with_plain_words(value);
  if(!plain)
    return;
  // As stored: unfolded and trimmed, as the field parsers read it.
  std::string decoded_text = decode(value, value_syntax_t::addresses);
  // Where a structured value keeps a run as written (a word glued to other
  // text is no encoded word there), the plain word does not model it.
  // The run is looked for without its NUL bytes, which decoding dropped.
  for(std::string_view const run : plain->runs)
  {
    std::string kept(run);
    kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
    if(decoded_text.find(kept) != std::string::npos)
      return;
  }
  // Decoding a structured value drops its NUL bytes, as storing it does.
  std::string without_nul = plain->text;
  without_nul.erase(std::remove(without_nul.begin(), without_nul.end(), '\0'), without_nul.end());
  std::string written_text = without_nul;
  cleanup_header_body(decoded_text);
  cleanup_header_body(written_text);
  shape_t const decoded = address_shape(decoded_text);
  shape_t const written = address_shape(written_text);
  check(decoded.elements == written.elements);
  check(decoded.addresses <= written.addresses);
  if(!plain->parameter_syntax_decoded)
    check(parameter_count(decode(value, value_syntax_t::parameters)) == parameter_count(without_nul));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  if(size == 0)
    return 0;
  static std::string const charsets[] = { "", "us-ascii", "utf-8", "iso-8859-1", "windows-1252", "iso-2022-jp", "shift_jis", "gb2312", "x-unknown", "utf-16" };
  std::string const& charset = charsets[data[0] % std::size(charsets)];
  std::string_view const value(reinterpret_cast<char const*>(data) + 1, size - 1);

  vez::error::handler_t handler;
  std::string const decoded = decode(value, charset, &handler);
  check(is_strict_utf8(decoded));
  // A context may quote a slice of the raw value cut at any byte; every other
  // text of a note is ours.
  for(auto const& entry : handler.entries())
    for(auto const& [key, text] : entry)
      check(key == "context" || is_strict_utf8(text));
  check(decode(value, charset, nullptr) == decoded);

  check_structure(value);

  std::string merged;
  if(merge_encoded_words(value.data(), value.data() + value.size(), merged))
    check(merged.size() < value.size());

  if(is_strict_utf8(value))
  {
    // Plain text reads back as itself unless it looks like an encoded word or
    // holds an escape sequence that makes it ISO-2022-JP.
    bool const plain = value.find_first_of("=?\x1B") == std::string_view::npos;
    for(std::size_t limit : { no_length_limit, std::size_t(76) })
    {
      std::string encoded;
      encode_words(value, encoded, limit);
      if(plain || encoded != value)
        check(decode(encoded, "", nullptr) == value);
    }
    if(plain)
    {
      std::string encoded;
      encode_single_words(value, encoded);
      check(decode(encoded, "", nullptr) == value);
    }
  }
  return 0;
}
