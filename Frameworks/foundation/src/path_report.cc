/*
 * Formats the caller's message with vasprintf, joins it with the error text for the errno found on
 * entry, and writes one line to standard error.
 */
#include "path_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace path::detail {

void report_errno(char const* format, ...)
{
  // Taken first, since the calls below may change errno.
  int const saved = errno;
  std::string const why = std::strerror(saved);

  va_list ap;
  va_start(ap, format);
  char* buffer = nullptr;
  int const len = vasprintf(&buffer, format, ap);
  va_end(ap);
  std::string const message = len < 0 ? std::string(format) : std::string(buffer, len);
  std::free(buffer);

  std::fprintf(stderr, "%s: %s\n", message.c_str(), why.c_str());
  errno = saved;
}

} // namespace path::detail
