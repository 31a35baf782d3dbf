// Header values of any bytes: decoding must give well-formed UTF-8 text and
// readable diagnostics, and UTF-8 text written as encoded words must read back
// unchanged.
#include <VezMIME/encoded_words.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using fuzz::check;
using fuzz::is_strict_utf8;

namespace {

std::string decode(std::string_view value, std::string const& charset, vez::error::handler_t* handler)
{
  std::string out;
  decode_header_line(value, out, handler, charset, [] { return std::string("iso-8859-1"); });
  return out;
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
