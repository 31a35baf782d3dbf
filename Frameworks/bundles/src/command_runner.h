#pragma once
// Runs one command as a child process: a bundle command (its script text is
// saved in the per-user cache, named by its SHA-1 digest, and started as a
// program, so it begins with an interpreter line), or an outside program such
// as gpg started from its argument vector. The client (`delegate_t`) writes
// the child's standard input and hears the outcome.
//
// Every child is started with process::spawn from an argument vector (never
// through a shell), receives descriptors 0-2 only and leads a process group
// of its own. A cached script runs only when foundation's run_command.h
// checks pass (a regular file of ours that nobody else may write, holding
// exactly the text, in a private folder), so a file someone else placed
// there never runs. A command may outlive the program (an outside editor
// holding the user's text): the runner ends a child only when it would
// otherwise take the program down with it. A bundle script whose standard
// output or error grows past `max_output_size` is ended (its process group
// killed), so that a command writing without end cannot use up the
// program's memory; and a synchronous `wait` ends its child after the limit
// it was given (`end_after` does so for a run in the background), so that a command that never finishes cannot hold the main
// loop (and with it every window and the mail arriving) for good. Both
// report as a failure through `show_error` with what the child had written
// and the reason at the end of its error text.
//
// Exit codes: 0 and 201 deliver the output (`accept_result`) unless the
// output is discarded; 200 delivers nothing; any other code calls
// `show_error` with both texts. A child ended by a signal also calls
// `show_error` (code 128 + the signal) with what it printed: a crash is not
// success, so truncated output is never taken for an answer. A child that
// cannot be started calls `show_error` (code -1) too. `done` is always the
// last call.
//
// Thread: create, `launch`, `wait` and every delegate call on the main
// thread. Standard output and error are drained on global queues, one 8 KiB
// chunk at a time handed to the main loop, and the child is reaped there; a
// runner launched in wait mode delivers only in the private main-loop mode
// `wait_loop_mode`, which `wait` turns (nothing else runs meanwhile), else
// in the default mode.
#include "bundle_command.h"

#include <foundation/process_spawn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ng {

// Ranges of the input that only delegates create and read.
struct range_t {
  size_t first = 0;
  size_t last = 0;
  bool operator==(range_t const&) const = default;
};
using ranges_t = std::vector<range_t>;

} // namespace ng

namespace command {

inline char const* const wait_loop_mode = "VezRunnerWaitLoopMode";

// What a bundle script may write on each of standard output and error.
inline constexpr size_t max_output_size = 64 << 20;
// What an outside program (gpg, tnef) may write on each of them: a
// decrypted or unpacked message is a message, and this is well above the
// largest one the store takes, so only a program writing without end (a
// compressed message that unpacks to gigabytes) reaches it.
inline constexpr size_t max_program_output_size = size_t(256) << 20;
// How long a synchronous run may take before its child is ended.
inline constexpr std::chrono::seconds default_wait_limit{ 120 };

class runner_t;

class delegate_t {
public:
  virtual ~delegate_t() = default;
  // Writes the command's input to `fd` (the child's standard input) and
  // closes it, now or later on another thread (write_input does both on a
  // global queue). May add variables to `environment`: the child gets them.
  virtual ng::ranges_t write_unit_to_fd(int fd, input::type input, input::type fallback_input, input_format::type format,
    scope::selector_t const& scope, process::environment_t& environment, bool* input_was_selection);
  // Streamed HTML output; this runner never streams.
  virtual void accept_html_data(std::shared_ptr<runner_t> const& runner, char const* data, size_t length) {}
  virtual void discard_html() {}
  virtual void accept_result(std::string const& output, output::type type, output_format::type format,
    output_caret::type caret, ng::ranges_t const& input_ranges, process::environment_t const& environment) {}
  virtual void show_document(std::string const& text) {}
  virtual void show_tool_tip(std::string const& text) {}
  virtual void show_error(bundle_command_t const& command, int exit_code, std::string const& output, std::string const& error) {}
  virtual void detach() {}
  // The last call of a run.
  virtual void done() {}
};

// Writes the bytes to the descriptor and closes it, on a global queue; a
// child that stops reading ends the writing without a SIGPIPE.
void write_input(int fd, std::string bytes);

class runner_t : public std::enable_shared_from_this<runner_t> {
public:
  // A bundle command: its script text becomes the program.
  static std::shared_ptr<runner_t> create(bundle_command_t const& command, process::environment_t const& environment,
    std::string const& directory, std::shared_ptr<delegate_t> delegate);
  // An outside program: argv[0] is its absolute path; `command` names it and
  // chooses input and output.
  static std::shared_ptr<runner_t> create(bundle_command_t const& command, std::vector<std::string> argv,
    process::environment_t const& environment, std::string const& directory, std::shared_ptr<delegate_t> delegate);

  // Starts the child and returns at once; the outcome comes through the
  // delegate on the main loop (see above). The runner keeps itself alive
  // until then. False when the child could not be started; the delegate
  // then still hears `show_error` and `done`.
  bool launch(bool wait_mode);
  // Only after launch(true): turns the main loop in `wait_loop_mode` until
  // the outcome has been delivered. A child still running after `limit` is
  // ended and reported as failed; the call returns shortly after in any
  // case, also when something the child started holds its output open
  // (about a second after the child itself ended, with what it wrote by
  // then and its exit code).
  void wait(std::chrono::milliseconds limit = default_wait_limit);

  // Only after launch(false): a child still running after `limit` is ended
  // and reported as failed, as `wait` does; for runs nobody should wait on
  // for ever (a filter of the message display). A child that has ended by
  // then but left its output open gives its own outcome.
  void end_after(std::chrono::milliseconds limit);

  // Whether the runner ended the child (its time or its output ran over).
  bool was_ended() const { return _ended; }
  // Why: the error lines added at the end of its error text (empty when it
  // was not ended).
  std::string const& end_reason() const { return _end_reason; }
  // The child's process id while it runs, else -1.
  int32_t pid() const { return _pid; }
  // What the child wrote on standard error so far (all of it once the
  // delegate hears the outcome); for clients that read a program's status
  // lines there also when it succeeds (gpg).
  std::string const& error_text() const { return _error_text; }

private:
  runner_t(bundle_command_t const& command, std::vector<std::string> argv, process::environment_t const& environment,
    std::string const& directory, std::shared_ptr<delegate_t> delegate);

  void drain(int fd, std::string runner_t::* text, std::string const& mode);
  void complete(int status, bool waited);
  void fail_to_start(std::string const& error);
  void deliver(int exit_code, bool crashed);
  // Kills the child's process group once, noting why in the error text.
  void end_child(std::string const& reason);

  bundle_command_t _command;
  std::vector<std::string> _argv;
  process::environment_t _environment;
  std::string _directory;
  std::shared_ptr<delegate_t> _delegate;
  ng::ranges_t _input_ranges;
  bool _input_was_selection = false;
  int32_t _pid = -1;
  // Set by the reaping task: the process id may belong to another by now.
  std::shared_ptr<std::atomic<bool>> _reaped = std::make_shared<std::atomic<bool>>(false);
  // Its wait status and whether waitpid gave one; written by the reaping
  // task before `_reaped` is set.
  std::shared_ptr<std::pair<int, bool>> _status = std::make_shared<std::pair<int, bool>>(0, false);
  bool _exited = false;
  std::chrono::steady_clock::time_point _exited_at;
  bool _running = false;
  // Set once the delegate has heard the outcome; read by the draining tasks.
  std::shared_ptr<std::atomic<bool>> _delivered = std::make_shared<std::atomic<bool>>(false);
  bool _ended = false;
  std::chrono::steady_clock::time_point _ended_at;
  std::string _end_reason;
  std::string _mode;
  std::string _script_path;
  std::string _output_text;
  std::string _error_text;
};

// Starts argv[0] with the environment, writes `input` to its standard input
// and collects its standard output and error until it ends, blocking the
// calling thread (any thread). On the main thread the child is served on a
// worker while the main loop turns in a private mode of its own: no block of
// the core runs meanwhile, but an interface bound to the loop goes on drawing
// its windows (their input held back until the call returns). True when it was started and exited with
// status 0; `output` and `error_output` are replaced. A program that writes
// more than `max_output` bytes on either stream is ended, with an error line
// on standard error; false then, with both texts empty, so that no part of
// what it wrote is taken for its answer. So is a program still running after
// `time_limit` (none when zero). `failure`, when given, gets the error line
// of such an end (empty otherwise).
bool run_synchronously(std::vector<std::string> const& argv, process::environment_t const& environment,
  std::string const& input, std::string& output, std::string& error_output,
  size_t max_output = max_program_output_size, std::chrono::milliseconds time_limit = std::chrono::milliseconds::zero(),
  std::string* failure = nullptr);

} // namespace command
