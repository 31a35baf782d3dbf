/*
 * Runs a child process and reduces its outcome to one string. exec gathers its variadic arguments
 * into a list, and vexec spawns the child, collects its output and judges its status.
 */
#include "process_exec.h"

#include "no_header_value.h"
#include "process_environment.h"
#include "process_io.h"
#include "text.h"

#include <platform/log.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/wait.h>

namespace process {

std::string exec(char const* command, ...)
{
  std::vector<std::string> arguments;
  va_list ap;
  va_start(ap, command);
  // Empty arguments are still kept here; vexec cuts the list at the first one.
  while(char const* argument = va_arg(ap, char const*))
    arguments.emplace_back(argument);
  va_end(ap);

  if(!command)
  {
    std::fprintf(stderr, "Error: process::exec: no command\n");
    return no_header_value;
  }
  return vexec(vez::rw_environment(), command, arguments);
}

std::string vexec(environment_t const& environment, std::string const& command, std::vector<std::string> const& arguments)
{
  std::vector<std::string> argv{ command };
  for(auto const& argument : arguments)
  {
    if(argument.empty())
      break;
    argv.push_back(argument);
  }

  child_t child = spawn(argv, environment);
  if(!child.started())
    return no_header_value;

  std::string output, error;
  // Standard error is collected although it is not used, since a child could block on a full pipe
  // that nobody reads.
  outcome_t const outcome = communicate(child, { }, output, error);

  if(!outcome.waited)
  {
    // perror reads errno, so the saved error is put back first.
    errno = outcome.wait_error;
    std::perror("process::vexec: waitpid");
    return no_header_value;
  }
  // Tested before the exit code, because WEXITSTATUS has a meaning only for a child that exited by
  // itself.
  if(WIFSIGNALED(outcome.status))
  {
    vez::log::error("Abnormal exit (%d) from ‘%s’ (%zu arguments)", outcome.status, argv.front().c_str(), argv.size() - 1);
    return no_header_value;
  }
  if(WEXITSTATUS(outcome.status) != 0)
  {
    vez::log::error("Exit code %d from ‘%s’ (%zu arguments)", WEXITSTATUS(outcome.status), argv.front().c_str(), argv.size() - 1);
    return no_header_value;
  }
  return output;
}

} // namespace process
