/*
 * Runs a program by pairing process::spawn with process::communicate, in a blocking and a queued
 * form. The blocking form reduces the outcome to a bool. The runner takes its outcome from a
 * global queue back to the main queue, where the exit status decides which delegate calls are
 * made.
 */
#include "command_runner.h"

#include <foundation/process_io.h>
#include <platform/dispatch_queue.h>

#include <sys/wait.h>

namespace security {

bool run_synchronously(std::vector<std::string> const& argv, process::environment_t const& environment,
  std::string const& input, std::string& output, std::string& error_output)
{
  // Cleared before the spawn, so a failed start leaves both empty instead of holding an earlier
  // run's text.
  output.clear();
  error_output.clear();
  process::child_t child = process::spawn(argv, environment);
  if(!child.started())
    return false;
  process::outcome_t const outcome = process::communicate(child, input, output, error_output);
  return outcome.waited && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

} // namespace security

namespace command {

std::shared_ptr<runner_t> runner_t::create(command_t command, process::environment_t environment,
  std::shared_ptr<delegate_t> delegate)
{
  return std::shared_ptr<runner_t>(new runner_t(std::move(command), std::move(environment), std::move(delegate)));
}

runner_t::runner_t(command_t command, process::environment_t environment, std::shared_ptr<delegate_t> delegate)
  : _command(std::move(command)), _environment(std::move(environment)), _delegate(std::move(delegate))
{
}

bool runner_t::launch()
{
  process::child_t child = process::spawn(_command.argv, _environment);
  if(!child.started())
    return false;
  // Writing and reading share one poll loop, so a program that writes much
  // before it has read its input never stalls, and a program that stops
  // reading ends the input without a SIGPIPE.
  std::string input = _delegate->standard_input();
  // The captured shared_ptr keeps the runner and its delegate alive, so the caller may drop its
  // own pointer after launch.
  vez::dispatch::global_queue().async([self = shared_from_this(), child, input = std::move(input)]() mutable {
    std::string output, error_output;
    process::outcome_t const outcome = process::communicate(child, input, output, error_output);
    // A program killed by a signal has no exit status and becomes -1, which finish reports as an
    // error; exit 3 stays 3.
    int const status = outcome.waited && WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1;
    vez::dispatch::main_queue().async([self, status, output = std::move(output), error_output = std::move(error_output)] {
      self->finish(status, output, error_output);
    });
  });
  return true;
}

void runner_t::finish(int status, std::string const& output, std::string const& error_output)
{
  // With raw output, 201 reaches accept_result, 200 skips straight to done, and 1 reaches
  // show_error.
  if(status != 0 && status != 200 && status != 201)
    _delegate->show_error(_command, status, output, error_output);
  else if(_command.output != output_t::discard && status != 200)
    _delegate->accept_result(output, error_output);
  _delegate->done();
}

} // namespace command
