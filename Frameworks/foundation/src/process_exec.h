#pragma once
// Running a command to its end and taking its standard output.
#include <foundation/process_spawn.h>

#include <string>
#include <vector>

namespace process {

// Runs `command` (a path, no search of PATH) with the process-wide child
// environment (vez::rw_environment). The further arguments are C strings
// ended by a null pointer; an empty argument also ends them, dropping itself
// and all after it. The child's standard input is closed at once and its
// standard error is read and thrown away. Gives the standard output when the
// child exits with code 0; otherwise the missing-value marker, after a system
// log entry for a child that was killed or exited with another code.
std::string exec(char const* command, ...) __attribute__((sentinel));

// The same with a given environment and the arguments as a list (again ended
// by the first empty one).
std::string vexec(environment_t const& environment, std::string const& command, std::vector<std::string> const& arguments);

} // namespace process
