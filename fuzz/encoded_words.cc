// Header values of any bytes: decoding must give well-formed UTF-8 text and
// readable diagnostics, and UTF-8 text written as encoded words must read back
// unchanged.
#include <VezMIME/encoded_words.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Names the broken expectation before stopping, so that a finding explains itself.
void check(bool condition, int line = __builtin_LINE())
{
  if(condition)
    return;
  std::fprintf(stderr, "Expectation at line %d does not hold\n", line);
  std::abort();
}

// Shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view text)
{
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* const end = p + text.size();
  while(p != end)
  {
    unsigned char const lead = *p++;
    if(lead < 0x80)
      continue;
    int extra;
    unsigned int code;
    if(lead >= 0xC2 && lead <= 0xDF) { extra = 1; code = lead & 0x1F; }
    else if(lead >= 0xE0 && lead <= 0xEF) { extra = 2; code = lead & 0x0F; }
    else if(lead >= 0xF0 && lead <= 0xF4) { extra = 3; code = lead & 0x07; }
    else return false;
    for(int i = 0; i < extra; ++i, ++p)
    {
      if(p == end || (*p & 0xC0) != 0x80)
        return false;
      code = code << 6 | (*p & 0x3F);
    }
    if((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
  }
  return true;
}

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
