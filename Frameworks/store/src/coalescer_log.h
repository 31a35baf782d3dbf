#pragma once
// The query graph's trace: the last 200 lines about coalescers and
// propagation, kept in memory and printed when an invariant of the graph
// breaks. Lines are indented by two spaces per open coalescer.
//
// Main thread only.
#include <deque>
#include <string>
#include <vector>

namespace query {

// The user default "KsDebugCoalescer", read once per process: coalescers
// report their creation and end on standard error.
bool debug_coalescer();

void debug_log(std::string const& text);
// Logs the text, prints "Log:" and every kept line on standard error, and aborts.
[[noreturn]] void fatal_failed_invariant(std::string const& text);

std::deque<std::string> const& coalesce_log();
// The nesting of open coalescers: names pushed by create_coalescer and
// popped by destroy_coalescer.
std::vector<std::string>& function_names();
int& indent();

namespace detail {
// Forgets the log and the nesting; for tests.
void reset_log();
} // namespace detail

} // namespace query
