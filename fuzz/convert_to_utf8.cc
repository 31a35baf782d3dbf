// Any bytes under any declared charset and supplier answer must come out as
// well-formed UTF-8, without crash, hang or out-of-bounds access.
//
// Input: byte 0 picks the declared charset (the last choice reads the name from
// the input, up to a NUL), byte 1 picks the supplier's answer, the rest is text.
#include <VezMIME/charset.h>
#include "support/fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Stateful charsets and byte-order marks may rightly turn bytes into no
// output (a lone designation, a mark); for the others every byte shows.
struct name_t {
  char const* name;
  bool stateless;
};

name_t const charsets[] = {
  { "", true }, { "ascii", true }, { "us-ascii", true }, { "utf-8", true }, { "iso-8859-1", true },
  { "windows-1252", true }, { "gb2312", true }, { "gb18030", true }, { "shift_jis", true },
  { "iso-2022-jp", false }, { "iso-2022-jp-2", false }, { "iso-2022-jp-3", false }, { "iso-2022-jp-ms", false },
  { "euc-jp", true }, { "cp932", true }, { "euc-kr", true }, { "ks_c_5601-1987", true }, { "big5", true },
  { "big5-hkscs:2008", true }, { "utf-16", false }, { "utf-16le", false }, { "utf-32", false }, { "utf-7", false },
  { "hz-gb-2312", false }, { "x-unknown", true }, { "unknown-8bit", true }, { "koi8-r", true }, { "macgreek", true },
  { "iso-2022-kr", false }, { "iso-2022-cn", false }, { "cesu-8", true }, { "western", true }, { "iso-8859-8-i", true },
  { "no-such-charset", true },
};

name_t const fallbacks[] = {
  { "iso-8859-1", true }, { "windows-1252", true }, { "", true }, { "iso-2022-jp", false }, { "us-ascii", true },
  { "utf-8", true }, { "shift_jis", true }, { "no-such-charset", true }, { "utf-16", false },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
  if(size < 2)
    return 0;
  std::size_t const charset_choice = data[0] % (std::size(charsets) + 1);
  name_t const& supplier = fallbacks[data[1] % std::size(fallbacks)];
  std::string const fallback = supplier.name;
  char const* first = reinterpret_cast<char const*>(data + 2);
  char const* const last = reinterpret_cast<char const*>(data + size);

  std::string charset;
  bool stateless = false; // names read from the input may be anything
  if(charset_choice < std::size(charsets))
  {
    charset = charsets[charset_choice].name;
    stateless = charsets[charset_choice].stateless && supplier.stateless;
  }
  else
  {
    while(first != last && *first != '\0' && charset.size() < 80)
      charset += *first++;
    if(first != last && *first == '\0')
      ++first;
  }

  vez::error::handler_t collector;
  std::string out;
  convert_to_utf8(first, last, std::back_inserter(out), charset, [&] { return fallback; }, &collector);

  // ESC "$" in text without a charset switches to ISO-2022-JP, which is stateful.
  if(stateless && std::find(first, last, '\x1B') != last)
    stateless = false;
  if(stateless && first != last && out.empty())
  {
    std::fprintf(stderr, "no output for %zu input bytes under \"%s\"\n", static_cast<std::size_t>(last - first), charset.c_str());
    std::abort();
  }
  if(!fuzz::is_strict_utf8(out))
  {
    std::fprintf(stderr, "output is not well-formed UTF-8 under \"%s\" (supplier \"%s\")\n", charset.c_str(), fallback.c_str());
    std::abort();
  }
  for(auto const& entry : collector.entries())
  {
    if(entry.find("description") == entry.end())
      std::abort();
  }
  return 0;
}
