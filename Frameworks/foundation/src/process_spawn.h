#pragma once
// Starting child processes with their standard input, output and error
// connected to pipes. A child receives descriptors 0, 1 and 2 only, every
// signal at its default disposition and an empty signal mask, and exactly the
// environment it is given (no search of PATH either).
//
// Done with posix_spawn and three close-on-exec pipes (pipe2). glibc 2.36 has
// no close-on-exec-by-default flag, so the file action
// posix_spawn_file_actions_addclosefrom_np(3) closes every other descriptor in
// the child, also ones that other threads open without O_CLOEXEC. sigfillset
// leaves out glibc's two internal signals (32, 33), which glibc keeps ignored in
// the child until the child's own libc takes them over.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace process {

// Variable name to value; children receive "NAME=value" in name order.
using environment_t = std::map<std::string, std::string>;

struct child_t
{
  int32_t pid = -1;
  int32_t in = -1;  // write end of the child's standard input
  int32_t out = -1; // read end of its standard output
  int32_t err = -1; // read end of its standard error

  bool started() const { return pid != -1; }
};

// Read end first, then write end, both close-on-exec; -1 for both (after a
// "process::create_pipe: pipe: why" line) when no pipe can be made.
std::pair<int, int> create_pipe();

// Starts argv[0] (a path) with the arguments and the environment. A child
// that cannot be started gives -1 in all four fields after a line on standard
// error; nothing is left open then. Environment entries whose name is empty
// or holds "=" or a NUL byte, or whose value holds a NUL byte, cannot be
// passed intact and are left out with a warning.
child_t spawn(std::vector<std::string> const& argv, environment_t const& environment);

struct spawn_options_t
{
  // A read end to become the child's standard input instead of a new pipe
  // (`in` of the result is then -1); the caller keeps and closes its copy.
  int input = -1;
  // The child's working directory; one that is not a folder (or the
  // missing-value marker) leaves the inherited one.
  std::string directory;
  // The child leads a process group of its own, so signals sent to ours
  // (a terminal's interrupt, say) do not reach it.
  bool new_process_group = false;
};

child_t spawn(std::vector<std::string> const& argv, environment_t const& environment, spawn_options_t const& options);

} // namespace process
