/*
 * Both writers take a slot from one shared ring, already indented for the current nesting, and
 * append to it; the readers walk from the oldest slot and wrap around. Callers change the nesting
 * through a reference, so a new depth affects only lines started afterwards.
 */
#include "coalescer_log.h"

#include <foundation/user_defaults.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace query {
namespace {

constexpr size_t kept_lines = 200;

std::vector<std::string> names;
int nesting = 0;

// `count` lines, the oldest at `first`.
struct ring_t {
  std::array<std::string, kept_lines> lines;
  size_t first = 0;
  size_t count = 0;

  // The slot of a new line (the oldest one once the ring is full), holding
  // the indentation.
  std::string& next()
  {
    // With `first` 5 and a full ring, (5 + 200) % 200 is 5: the oldest line is overwritten and
    // `first` becomes 6.
    std::string& line = lines[(first + count) % kept_lines];
    if(count == kept_lines)
      first = (first + 1) % kept_lines;
    else
      ++count;
    // A negative nesting counts as zero; cast unchecked, it would ask for a huge string.
    line.assign(size_t(nesting > 0 ? nesting : 0) * 2, ' ');
    return line;
  }
};

ring_t ring;

void print_log()
{
  std::fputs("Log:\n", stderr);
  for(size_t i = 0; i != ring.count; ++i)
    std::fprintf(stderr, "%s\n", ring.lines[(ring.first + i) % kept_lines].c_str());
}

} // namespace

bool debug_coalescer()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugCoalescer");
  return enabled;
}

void debug_log(std::string const& text)
{
  ring.next().append(text);
}

log_part_t::log_part_t(size_t number) : _number(true)
{
  // Twenty digits hold the largest 64-bit number, 18446744073709551615; no terminator is written,
  // hence the length.
  auto const written = std::to_chars(_digits, _digits + sizeof _digits, number);
  _length = static_cast<unsigned char>(written.ptr - _digits);
}

void append_log_line(log_part_t const* parts, size_t count)
{
  std::string& line = ring.next();
  for(size_t i = 0; i != count; ++i)
    line.append(parts[i].text());
}

void fatal_failed_invariant(std::string const& text)
{
  // Logged before printing, so the failure is the last line shown.
  debug_log(text);
  print_log();
  std::abort();
}

std::vector<std::string> coalesce_log()
{
  std::vector<std::string> lines;
  lines.reserve(ring.count);
  for(size_t i = 0; i != ring.count; ++i)
    lines.push_back(ring.lines[(ring.first + i) % kept_lines]);
  return lines;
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
  ring.first = 0;
  ring.count = 0;
  names.clear();
  nesting = 0;
}
} // namespace detail

} // namespace query
