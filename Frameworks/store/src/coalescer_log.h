#pragma once
// The query graph's trace: the last 200 lines about coalescers and
// propagation, kept in memory and printed when an invariant of the graph
// breaks. Lines are indented by two spaces per open coalescer.
//
// Every change to the store writes several lines, so the lines live in a
// ring whose strings keep their buffers: once warm, a line is written in
// place without allocating, from its parts (no formatting pass).
//
// Main thread only.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace query {

// The user default "KsDebugCoalescer", read once per process: coalescers
// report their creation and end on standard error.
bool debug_coalescer();

void debug_log(std::string const& text);

// One part of a line for debug_log_of: a text it points to, or a number
// in its own digits.
class log_part_t {
public:
  log_part_t(std::string_view text) : _text(text) { }
  log_part_t(std::string const& text) : _text(text) { }
  log_part_t(char const* text) : _text(text ? std::string_view(text) : std::string_view("(null)")) { }
  log_part_t(size_t number);
  log_part_t(log_part_t const&) = delete;
  log_part_t& operator=(log_part_t const&) = delete;

  std::string_view text() const { return _number ? std::string_view(_digits, _length) : _text; }

private:
  std::string_view _text;
  char _digits[20];
  unsigned char _length = 0;
  bool _number = false;
};
// Writes the parts as a new line, after its indentation.
void append_log_line(log_part_t const* parts, size_t count);
// A line of texts and numbers: debug_log_of("added: ", n) logs "added: 3".
// Every change to the store writes such lines: the writing is one function
// for every kind of line, so that a change runs the same few lines of code
// for all of them.
template <typename... parts_t>
void debug_log_of(parts_t const&... parts)
{
  log_part_t const line[] = { log_part_t(parts)... };
  append_log_line(line, sizeof...(parts));
}
// Logs the text, prints "Log:" and every kept line on standard error, and aborts.
[[noreturn]] void fatal_failed_invariant(std::string const& text);

// The kept lines, oldest first.
std::vector<std::string> coalesce_log();
// The nesting of open coalescers: names pushed by create_coalescer and
// popped by destroy_coalescer.
std::vector<std::string>& function_names();
int& indent();

namespace detail {
// Forgets the log and the nesting; for tests.
void reset_log();
} // namespace detail

} // namespace query
