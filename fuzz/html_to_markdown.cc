// Feeds arbitrary bytes as HTML to the quoting conversion and to the screenshot
// distortion, and as text to the reference decoder. Besides crashes, leaks and
// runaway parses it checks that the conversion only appends, that distortion
// keeps the shape of ASCII text, and that escaping then decoding gives the text
// back.
#include <foundation/html_entities.h>
#include <foundation/distortion.h>
#include <foundation/html_to_markdown.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

using fuzz::check;
using fuzz::is_ascii;

namespace {

char kind(char c)
{
  if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return 'a';
  if(c >= '0' && c <= '9')
    return '0';
  return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);

  std::string const prefix = "quoted:";
  std::string output = prefix;
  bool const parsed = html_to_markdown(input, output);
  check(output.compare(0, prefix.size(), prefix) == 0);
  check(parsed || output == prefix);

  long state = 12345;
  distortion_t distortion([&state] { return state = (state * 1103515245 + 12345) & 0x7FFFFFFF; });
  distortion.set_enabled(true);
  std::string const html = distortion.distort_html(input);
  check(!html.empty() || input.empty());

  std::string const text = distortion.distort(input);
  if(is_ascii(input))
  {
    check(text.size() == input.size());
    for(size_t i = 0; i < text.size(); ++i)
      check(kind(text[i]) == kind(input[i]));
  }

  std::string escaped;
  html_copy(input.begin(), input.end(), std::back_inserter(escaped), (size & 1) != 0);
  check(decode::entities(escaped) == input);
  decode::entities(input);
  return 0;
}
