/*
 * Both overloads end in the second, which reports to standard error first, so the message is out
 * even if the log cannot be opened.
 */
#include "abort_log.h"
#include "application.h"

#include <platform/clock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

void log_abort(char const* format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  log_abort(format, arguments);
}

void log_abort(char const* format, va_list arguments)
{
  char message[2048];
  std::vsnprintf(message, sizeof(message), format, arguments);
  std::fprintf(stderr, "Fatal: %s\n", message);

  std::string const log_path = vez::application_t::support("abort.log");
  FILE* file = std::fopen(log_path.c_str(), "a");
  if(!file)
    std::abort();

  time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  struct tm utc = {};
  // Stays empty if the time cannot be converted; the message is logged all the same.
  char time_text[256] = "";
  if(gmtime_r(&now, &utc))
    std::strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &utc);
  std::fprintf(file, "%s: %s\n", time_text, message);
  // Closing writes out the buffered line, which abort need not do.
  std::fclose(file);
  std::abort();
}
