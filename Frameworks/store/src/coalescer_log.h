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

// The slot of a new line, holding its indentation, for debug_log_of.
std::string& new_log_line();
inline void append_log_part(std::string& line, std::string_view text) { line.append(text); }
inline void append_log_part(std::string& line, char const* text) { line.append(text ? text : "(null)"); }
void append_log_part(std::string& line, size_t number);
// A line of texts and numbers: debug_log_of("added: ", n) logs "added: 3".
template <typename... parts_t>
void debug_log_of(parts_t const&... parts)
{
  std::string& line = new_log_line();
  (append_log_part(line, parts), ...);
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
