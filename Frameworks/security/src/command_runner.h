#pragma once
// Running the outside programs of this layer (gpg, tnef). Every run starts
// the program directly from an argument vector (process::spawn): no shell
// ever reads a value from a message or a setting, and each value reaches the
// program as one argument whatever it holds.
#include <foundation/process_spawn.h>

#include <string>
#include <vector>

namespace security {

// Starts argv[0] with the environment, writes `input` to its standard input
// and collects its standard output and error until it ends. True when it was
// started and exited with status 0; `output` and `error_output` are replaced.
bool run_synchronously(std::vector<std::string> const& argv, process::environment_t const& environment,
  std::string const& input, std::string& output, std::string& error_output);

} // namespace security
