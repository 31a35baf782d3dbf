#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace text {

std::string format(char const* format, ...)
{
  va_list ap;
  va_start(ap, format);
  char* buffer = nullptr;
  int const len = vasprintf(&buffer, format, ap);
  va_end(ap);
  if(len < 0)
    return std::string();
  std::string result(buffer, len);
  free(buffer);
  return result;
}

} // namespace text
