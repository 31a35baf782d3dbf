#include "coalescer_log.h"

#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>

namespace query {
namespace {

constexpr size_t kept_lines = 200;

std::deque<std::string> log_lines;
std::vector<std::string> names;
int nesting = 0;

} // namespace

bool debug_coalescer()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugCoalescer");
  return enabled;
}

void debug_log(std::string const& text)
{
  log_lines.push_back(std::string(size_t(nesting > 0 ? nesting : 0) * 2, ' ') + text);
  while(log_lines.size() > kept_lines)
    log_lines.pop_front();
}

void fatal_failed_invariant(std::string const& text)
{
  debug_log(text);
  std::fputs("Log:\n", stderr);
  for(std::string const& line : log_lines)
    std::fprintf(stderr, "%s\n", line.c_str());
  std::abort();
}

std::deque<std::string> const& coalesce_log()
{
  return log_lines;
}

std::vector<std::string>& function_names()
{
  return names;
}

int& indent()
{
  return nesting;
}

namespace detail {
void reset_log()
{
  log_lines.clear();
  names.clear();
  nesting = 0;
}
} // namespace detail

} // namespace query
