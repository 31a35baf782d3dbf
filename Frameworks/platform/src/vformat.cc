/*
 * Lets vasprintf size and allocate the text, copies it by length and frees the C buffer.
 */
#include "vformat.h"

#include <cstdio>
#include <cstdlib>

namespace vez {

std::optional<std::string> vformat(char const* format, va_list ap)
{
  char* buffer = nullptr;
  int const length = vasprintf(&buffer, format, ap);
  if(length < 0)
    return std::nullopt;
  std::string result(buffer, length);
  std::free(buffer);
  return result;
}

} // namespace vez
