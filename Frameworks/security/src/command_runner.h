#pragma once
// Running the outside programs of this layer (gpg, tnef). Every run starts
// the program directly from an argument vector (process::spawn): no shell
// ever reads a value from a message or a setting, and each value reaches the
// program as one argument whatever it holds.
//
// Two forms: `run_synchronously` blocks until the program has ended;
// `command::runner_t` (a narrow stand-in for the bundle framework's command
// runner) returns at once, feeds and reads the program on a global queue
// and reports the end to its delegate on the main queue.
#include <foundation/process_spawn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace security {

// Starts argv[0] with the environment, writes `input` to its standard input
// and collects its standard output and error until it ends. True when it was
// started and exited with status 0; `output` and `error_output` are replaced.
bool run_synchronously(std::vector<std::string> const& argv, process::environment_t const& environment,
  std::string const& input, std::string& output, std::string& error_output);

} // namespace security

namespace command {

// What a runner does with the standard output of a successful run.
enum class output_t { raw, discard };

struct command_t {
  std::string name;
  std::vector<std::string> argv; // argv[0]: the program's absolute path
  output_t output = output_t::raw;
};

// The client of one run; called on the main thread.
class delegate_t {
public:
  virtual ~delegate_t() = default;
  // The bytes for the program's standard input (asked once, at launch).
  virtual std::string standard_input() { return {}; }
  // Exit status 0 or 201 (and 200 never): the run's output and error text.
  virtual bool accept_result(std::string const& output, std::string const& error_output) { return true; }
  // Any other exit status, or a program that could not be started or
  // waited for (status -1).
  virtual void show_error(command_t const& command, int status, std::string const& output, std::string const& error_output) {}
  // Last call of every run.
  virtual void done() {}
};

class runner_t : public std::enable_shared_from_this<runner_t> {
public:
  static std::shared_ptr<runner_t> create(command_t command, process::environment_t environment,
    std::shared_ptr<delegate_t> delegate);
  // Starts the program. The delegate hears of the end on the main queue:
  // `show_error` for an exit status other than 0, 200 and 201, otherwise
  // `accept_result` unless the output is discarded or the status is 200;
  // then `done`. The runner keeps itself alive until then. False (and no
  // call on the delegate) when the program cannot be started.
  bool launch();

private:
  runner_t(command_t command, process::environment_t environment, std::shared_ptr<delegate_t> delegate);
  void finish(int status, std::string const& output, std::string const& error_output);

  command_t _command;
  process::environment_t _environment;
  std::shared_ptr<delegate_t> _delegate;
};

} // namespace command
