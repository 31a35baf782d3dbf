// Walks arbitrary bytes by code point and by character, and runs the text
// functions that take any bytes, checking that the walks cover the input exactly
// and that the results keep their promises.
#include <foundation/diacritics.h>
#include <foundation/platform_string.h>
#include <foundation/text.h>
#include <foundation/utf8.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using fuzz::check;
using fuzz::is_ascii;
using fuzz::is_strict_utf8;

namespace {

// The walk must move forward on every step and end exactly at the end of the
// range; `data` comes from the fuzzer in a buffer of exactly `size` bytes, so
// any read past it is reported.
template <typename Iterator, typename T>
void walk(T first, T last, size_t size, size_t max_step)
{
  size_t total = 0, steps = 0;
  Iterator const end(last, last);
  for(Iterator it(first, last); it != end; ++it)
  {
    check(it.length() >= 1 && it.length() <= max_step);
    total += it.length();
    check(++steps <= size);
  }
  check(total == size);
}

void case_conversions(std::string const& text)
{
  bool const ascii = is_ascii(text);
  bool const valid = is_strict_utf8(text);

  // Invalid text prints a warning line on every call; a few calls cover that
  // path without flooding the fuzzer's log.
  static int invalid_calls = 0;
  if(!valid && ++invalid_calls > 16)
    return;

  std::string const upper = text::uppercase(text);
  std::string const lower = text::lowercase(text);
  if(ascii)
  {
    check(upper.size() == text.size() && lower.size() == text.size());
  }
  else if(valid)
  {
    check(is_strict_utf8(upper) && is_strict_utf8(lower));
    check(upper.empty() == text.empty() && lower.empty() == text.empty());
  }
  else
  {
    check(upper.empty() && lower.empty());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  char const* const first = reinterpret_cast<char const*>(data);
  char const* const last = first + size;

  walk<utf8::iterator_t<char const*>>(first, last, size, 6);
  walk<diacritics::iterator_t<char const*>>(first, last, size, size);

  std::string text(first, last);
  walk<utf8::iterator_t<std::string::iterator>>(text.begin(), text.end(), size, 6);
  walk<diacritics::iterator_t<std::string::iterator>>(text.begin(), text.end(), size, size);

  // The first byte chooses a separator, a set of bytes and a maximum from the
  // start of the input; the rest is the text they apply to.
  if(size >= 1)
  {
    size_t const control = data[0];
    std::string_view const body(first + 1, size - 1);
    std::string_view const separator = body.substr(0, control % 4);
    std::string_view const set = body.substr(0, control % 5);
    size_t const max_parts = control >> 4;

    std::vector<std::string> const parts = text::split(body, separator);
    check(!parts.empty());
    if(!separator.empty())
      check(text::join(parts, separator) == body);

    if(max_parts > 0)
    {
      std::vector<std::string> const limited = text::split(body, separator, max_parts);
      check(!limited.empty() && limited.size() <= max_parts);
      if(!separator.empty())
        check(text::join(limited, separator) == body);
    }

    std::string const trimmed = text::trim(body, set);
    check(body.find(trimmed) != std::string_view::npos);
    if(!trimmed.empty() && !set.empty())
      check(set.find(trimmed.front()) == std::string_view::npos && set.find(trimmed.back()) == std::string_view::npos);
  }

  case_conversions(text);

  if(is_strict_utf8(text))
    check(to_s(to_ns(text)) == text || text == "\xEF\xBF\xBF");

  if(size >= 4)
  {
    uint32_t const cp = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    std::string const bytes = utf8::to_s(cp & 0x7FFFFFFF);
    utf8::iterator_t it(bytes.begin(), bytes.end());
    check(*it == (cp & 0x7FFFFFFF) && it.length() == bytes.size());
  }
  return 0;
}
