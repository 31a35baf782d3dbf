// The transcoder must survive any bytes cut into any chunks; for stateless
// charsets the chunking must not change the result, and UTF-8 output must stay
// well-formed (escapes are ASCII).
//
// Input: byte 0 picks the charset pair, byte 1 the chunk size, the rest is text.
#include <VezMIME/transcode.h>
#include <VezMIME/utf8_validate.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct pair_t {
  char const* source;
  char const* target;
  bool stateless;
  bool utf8_out;
};

pair_t const pairs[] = {
  { "UTF-8", "ASCII//TRANSLIT", true, true },
  { "UTF-8", "ASCII", true, true },
  { "UTF-8//BOM", "UTF-16LE//BOM", true, false },
  { "UTF-16LE//BOM", "UTF-8", true, true },
  { "UTF-16//BOM", "UTF-8", false, true },
  { "SHIFT_JIS", "UTF-8", true, true },
  { "GB18030", "ASCII//TRANSLIT", true, true },
  { "ISO-2022-JP", "UTF-8", false, true },
  { "UTF-8", "ISO-2022-JP", false, false },
  { "ISO-8859-1", "UTF-8//BOM", true, true },
};

std::string transcode(pair_t const& pair, char const* first, char const* last, std::size_t chunk)
{
  text::transcode_t transcoder(pair.source, pair.target);
  std::string out;
  if(!transcoder.is_open())
    std::abort();
  for(char const* p = first; p != last; )
  {
    char const* const end = p + std::min<std::size_t>(chunk, last - p);
    transcoder(p, end, out);
    p = end;
  }
  transcoder(out);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
  if(size < 2)
    return 0;
  pair_t const& pair = pairs[data[0] % std::size(pairs)];
  std::size_t const chunk = 1 + data[1] % 16;
  char const* const first = reinterpret_cast<char const*>(data + 2);
  char const* const last = reinterpret_cast<char const*>(data + size);

  std::string const whole = transcode(pair, first, last, static_cast<std::size_t>(last - first) + 1);
  std::string const pieces = transcode(pair, first, last, chunk);
  if(pair.stateless && whole != pieces)
  {
    std::fprintf(stderr, "%s to %s: chunks of %zu differ from one piece\n", pair.source, pair.target, chunk);
    std::abort();
  }
  if(pair.utf8_out && !utf8::is_valid(whole.data(), whole.data() + whole.size()))
  {
    std::fprintf(stderr, "%s to %s: output is not UTF-8\n", pair.source, pair.target);
    std::abort();
  }
  return 0;
}
