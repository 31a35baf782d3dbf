/*
 * Formats messages and hands them to one process-wide sink, or to standard error when none is set.
 */
#include "log.h"
#include "vformat.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vez::log {
namespace {

std::mutex& sink_mutex()
{
  static std::mutex mutex;
  return mutex;
}

sink_t& current_sink()
{
  static sink_t sink;
  return sink;
}

void default_sink(level_t level, std::string const& message)
{
  char const* prefix = level == level_t::error ? "Error: " : level == level_t::info ? "Note: " : "";
  std::fprintf(stderr, "%s%s\n", prefix, message.c_str());
}

} // namespace

sink_t set_sink(sink_t sink)
{
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink_t previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

void write(level_t level, std::string const& message)
{
  sink_t sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    // Copied under the lock but called after its release, so a sink may itself log or call
    // set_sink without deadlocking on the non-recursive mutex.
    sink = current_sink();
  }
  if(sink)
    sink(level, message);
  else
    default_sink(level, message);
}

void error(char const* format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::optional<std::string> const message = vformat(format, ap);
  va_end(ap);
  // When vformat yields no string, the message is dropped and no sink is called.
  if(message)
    write(level_t::error, *message);
}

} // namespace vez::log
