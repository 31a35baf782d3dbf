#include "command_runner.h"

#include <foundation/process_io.h>

#include <sys/wait.h>

namespace security {

bool run_synchronously(std::vector<std::string> const& argv, process::environment_t const& environment,
  std::string const& input, std::string& output, std::string& error_output)
{
  output.clear();
  error_output.clear();
  process::child_t child = process::spawn(argv, environment);
  if(!child.started())
    return false;
  process::outcome_t const outcome = process::communicate(child, input, output, error_output);
  return outcome.waited && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

} // namespace security
