/*
 * Searches the start of a message with one regular expression and returns the leftmost charset
 * name it finds in lower case.
 */
#include "charset_guess.h"

#include <foundation/regexp.h>
#include <foundation/text.h>

#include <algorithm>

std::string guess_charset(char const* first, char const* last)
{
  // A function-local static: made once, safely, by the first thread to ask.
  static regexp::pattern_t const pattern(
    "((?i:iso-8859-\\d|windows-(?:125\\d|874)|euc-(?:cn|jp|kr|tw)|shift_jis|gb2312|koi8-(?:[ruto]|cs)|iso-2022-(?:jp|cn|kr)|\\e\\$))");
  constexpr std::ptrdiff_t window = 3000;
  char const* const end = first + std::min(last - first, window);
  auto const match = regexp::search(pattern, first, end);
  if(!match)
    return {};
  std::string const found(first + match.begin(), first + match.end());
  // The escape alternative matches two raw bytes, not a usable name, so it is translated before
  // the lower-casing.
  if(found == "\x1b$")
    return "iso-2022-jp";
  return text::ascii_lowercase(found);
}
