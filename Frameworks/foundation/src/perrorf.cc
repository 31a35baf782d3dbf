#include "perrorf.h"

#include <platform/vformat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Reads errno before formatting, which may change it, and puts it back after.
// A message that cannot be formatted is shown as its format.
std::string report(char const* format, va_list ap) __attribute__((format(printf, 1, 0)));
std::string report(char const* format, va_list ap)
{
  int const saved = errno;
  std::string const why = std::strerror(saved);
  std::optional<std::string> const message = vez::vformat(format, ap);
  errno = saved;
  return std::string(message ? message->c_str() : format) + ": " + why + "\n";
}

} // namespace

void perrorf(char const* format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::string const line = report(format, ap);
  va_end(ap);
  int const saved = errno;
  std::fputs(line.c_str(), stderr);
  errno = saved;
}

std::string perrorf_text(char const* format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::string line = report(format, ap);
  va_end(ap);
  return line;
}
