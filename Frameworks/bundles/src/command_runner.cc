#include "command_runner.h"

#include <foundation/process_io.h>
#include <foundation/run_command.h>
#include <foundation/text.h>
#include <platform/dispatch_group.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_semaphore.h>
#include <platform/dispatch_time.h>
#include <platform/log.h>
#include <platform/main_loop.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

namespace command {

namespace {

// NAME=value and its NUL must stay below the argument space of a child.
constexpr size_t max_variable_size = 0x100000;
constexpr size_t chunk_size = 8192;
// After its process group was killed, how long a child's output may stay
// open (held by something it started outside its group) before the outcome
// is delivered without it.
constexpr std::chrono::seconds end_grace{ 5 };
// After the child itself has ended, how long a synchronous wait lets its
// output stay open before the outcome is delivered without the rest.
constexpr std::chrono::seconds exit_grace{ 1 };

// Entries too large to pass become "(truncated)"; the command still runs.
process::environment_t passable_environment(process::environment_t environment)
{
  for(auto& [name, value] : environment)
  {
    if(name.size() + value.size() + 2 >= max_variable_size)
    {
      vez::log::error("Variable exceeds ARG_MAX: %s", name.c_str());
      value = "(truncated)";
    }
  }
  return environment;
}

std::string replace_all(std::string text, std::string const& from, std::string const& to)
{
  if(from.empty())
    return text;
  for(size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

} // namespace

ng::ranges_t delegate_t::write_unit_to_fd(int fd, input::type, input::type, input_format::type, scope::selector_t const&,
  process::environment_t&, bool*)
{
  ::close(fd);
  return {};
}

void write_input(int fd, std::string bytes)
{
  vez::dispatch::global_queue().async([fd, bytes = std::move(bytes)] {
    int error = 0;
    process::write_and_close(fd, bytes, error);
  });
}

std::shared_ptr<runner_t> runner_t::create(bundle_command_t const& command, process::environment_t const& environment,
  std::string const& directory, std::shared_ptr<delegate_t> delegate)
{
  return std::shared_ptr<runner_t>(new runner_t(command, {}, environment, directory, std::move(delegate)));
}

std::shared_ptr<runner_t> runner_t::create(bundle_command_t const& command, std::vector<std::string> argv,
  process::environment_t const& environment, std::string const& directory, std::shared_ptr<delegate_t> delegate)
{
  return std::shared_ptr<runner_t>(new runner_t(command, std::move(argv), environment, directory, std::move(delegate)));
}

runner_t::runner_t(bundle_command_t const& command, std::vector<std::string> argv, process::environment_t const& environment,
  std::string const& directory, std::shared_ptr<delegate_t> delegate)
  : _command(command), _argv(std::move(argv)), _environment(environment), _directory(directory), _delegate(std::move(delegate))
{
}

bool runner_t::launch(bool wait_mode)
{
  _mode = wait_mode ? wait_loop_mode : vez::dispatch::main_loop::default_mode;
  _running = true;

  std::vector<std::string> argv = _argv;
  if(argv.empty())
  {
    std::optional<std::string> const script = process::saved_script(_command.command);
    if(!script)
    {
      fail_to_start("Cannot save the script of ‘" + _command.name + "’\n");
      return false;
    }
    _script_path = *script;
    argv = { _script_path };
  }

  auto const [input_read, input_write] = process::create_pipe();
  if(input_read == -1)
  {
    fail_to_start("Cannot start ‘" + _command.name + "’: no pipe for its input\n");
    return false;
  }
  if(_command.input == input::none)
    ::close(input_write);
  else
    _input_ranges = _delegate->write_unit_to_fd(input_write, _command.input, _command.fallbackInput, _command.inputFormat,
      _command.scopeSelector, _environment, &_input_was_selection);

  process::spawn_options_t options;
  options.input = input_read;
  options.directory = _directory;
  options.new_process_group = true;
  process::child_t const child = process::spawn(argv, passable_environment(_environment), options);
  int const spawn_error = errno;
  ::close(input_read);
  if(!child.started())
  {
    fail_to_start(text::format("Cannot start ‘%s’: %s\n", _command.name.c_str(), std::strerror(spawn_error)));
    return false;
  }
  _pid = child.pid;

  auto self = shared_from_this();
  vez::dispatch::group_t group;
  vez::dispatch::global_queue().async(group, [self, fd = child.out] { self->drain(fd, &runner_t::_output_text, self->_mode); });
  vez::dispatch::global_queue().async(group, [self, fd = child.err] { self->drain(fd, &runner_t::_error_text, self->_mode); });
  auto status = _status;
  vez::dispatch::global_queue().async(group, [pid = child.pid, status, reaped = _reaped, mode = _mode] {
    int wait_status = 0;
    pid_t result;
    while((result = ::waitpid(pid, &wait_status, 0)) == -1 && errno == EINTR)
      ;
    if(result == pid)
      *status = { wait_status, true };
    else
      std::perror("runner_t: waitpid");
    reaped->store(true);
    // Wakes a synchronous wait, which may otherwise sleep on output that
    // something the child left running keeps open.
    vez::dispatch::main_loop::perform(mode, [] { });
  });
  group.notify(vez::dispatch::global_queue(), [self, status] {
    vez::dispatch::main_loop::perform(self->_mode, [self, status] { self->complete(status->first, status->second); });
  });
  return true;
}

// On a global queue: hands each chunk to the main loop and waits until it is
// taken, so chunks arrive in order and the texts are touched only there.
// Once the outcome is out (a wait that stopped waiting for output something
// the child left running holds), chunks are read and dropped: that job must
// not stop for good on a full pipe, nor this thread on a mode no longer run.
void runner_t::drain(int fd, std::string runner_t::* text, std::string const& mode)
{
  auto const self = shared_from_this();
  char buffer[chunk_size];
  for(;;)
  {
    ssize_t const len = ::read(fd, buffer, sizeof(buffer));
    if(len > 0)
    {
      if(_delivered->load())
        continue;
      vez::dispatch::semaphore_t handled;
      vez::dispatch::main_loop::perform(mode, [self, text, chunk = std::string(buffer, len), handled] {
        // Outside programs (gpg) may rightly write a large decrypted text.
        size_t const limit = self->_argv.empty() ? max_output_size : max_program_output_size;
        if(!self->_running)
          ; // delivered meanwhile
        else if((self.get()->*text).size() + chunk.size() <= limit)
          (self.get()->*text) += chunk;
        else
          self->end_child(text::format("Error: ‘%s’ wrote more than %zu MiB and was ended\n", self->_command.name.c_str(),
            limit >> 20));
        handled.signal();
      });
      while(!handled.wait(std::chrono::milliseconds(100)))
      {
        if(_delivered->load())
          break;
      }
    }
    else if(len == 0)
    {
      break;
    }
    else if(errno != EINTR)
    {
      std::perror("runner_t: read");
      break;
    }
  }
  ::close(fd);
}

void runner_t::complete(int status, bool waited)
{
  if(!_running)
    return; // delivered already, without waiting for the output
  int exit_code = -1;
  bool failed = !waited;
  if(waited && WIFSIGNALED(status))
  {
    vez::log::error("Process terminated after receiving %s", strsignal(WTERMSIG(status)));
    exit_code = 128 + WTERMSIG(status);
    failed = true;
  }
  else if(waited && WIFEXITED(status))
  {
    exit_code = WEXITSTATUS(status);
  }
  else if(waited)
  {
    vez::log::error("Process terminated abnormally %d", status);
    failed = true;
  }
  _pid = -1;

  if(!_script_path.empty())
  {
    _output_text = replace_all(std::move(_output_text), _script_path, _command.name);
    _error_text = replace_all(std::move(_error_text), _script_path, _command.name);
    _script_path.clear();
  }
  if(_ended)
  {
    _error_text += _end_reason;
    failed = true;
  }
  deliver(exit_code, failed);
}

void runner_t::end_child(std::string const& reason)
{
  if(_ended)
    return;
  _ended = true;
  _ended_at = std::chrono::steady_clock::now();
  _end_reason = reason;
  if(_pid > 0 && !_reaped->load())
    ::kill(-_pid, SIGKILL);
}

void runner_t::fail_to_start(std::string const& error)
{
  _error_text = error;
  vez::dispatch::main_loop::perform(_mode, [self = shared_from_this()] { self->deliver(-1, true); });
}

void runner_t::deliver(int exit_code, bool failed)
{
  std::shared_ptr<delegate_t> const delegate = std::move(_delegate);
  if(!failed && (exit_code == 0 || exit_code == 200 || exit_code == 201))
  {
    output::type const type = exit_code == 200 ? output::discard : _command.output;
    if(type != output::discard)
      delegate->accept_result(_output_text, type, _command.outputFormat, _command.outputCaret, _input_ranges, _environment);
  }
  else
  {
    delegate->show_error(_command, exit_code, _output_text, _error_text);
  }
  delegate->done();
  _running = false;
  _delivered->store(true);
}

void runner_t::wait(std::chrono::milliseconds limit)
{
  using clock = std::chrono::steady_clock;
  clock::time_point const deadline = clock::now() + limit;
  while(_running)
  {
    clock::time_point const now = clock::now();
    if(!_ended && now >= deadline)
    {
      long long const seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      end_child(text::format("Error: ‘%s’ was still running after %lld seconds and was ended\n", _command.name.c_str(), seconds));
    }
    if(!_exited && _reaped->load())
    {
      _exited = true;
      _exited_at = now;
    }
    if(_exited && now >= _exited_at + exit_grace)
    {
      // What it left running (a background job of a script) may write on
      // for long; the command's own end and what it wrote until then are
      // its outcome.
      if(_ended)
        _end_reason += text::format("Error: ‘%s’ left its output open after it was ended\n", _command.name.c_str());
      else
        std::fprintf(stderr, "Warning: ‘%s’ ended but left its output open; taking what it wrote until then\n", _command.name.c_str());
      complete(_status->first, _status->second);
      return;
    }
    if(_ended && now >= _ended_at + end_grace)
    {
      _end_reason += text::format("Error: ‘%s’ left its output open after it was ended\n", _command.name.c_str());
      complete(0, false);
      return;
    }
    clock::time_point next = _ended ? _ended_at + end_grace : deadline;
    if(_exited)
      next = std::min(next, _exited_at + exit_grace);
    auto const pause = std::min<clock::duration>(std::chrono::seconds(5), std::max<clock::duration>(next - now, std::chrono::milliseconds(1)));
    vez::dispatch::main_loop::run_once(pause, wait_loop_mode);
  }
}

void runner_t::end_after(std::chrono::milliseconds limit)
{
  std::weak_ptr<runner_t> const weak = weak_from_this();
  vez::dispatch::main_queue().after(vez::dispatch::deadline_t::after(limit), [weak, limit] {
    std::shared_ptr<runner_t> const self = weak.lock();
    if(!self || !self->_running)
      return;
    if(self->_reaped->load())
    {
      std::fprintf(stderr, "Warning: ‘%s’ ended but left its output open; taking what it wrote until then\n",
        self->_command.name.c_str());
      self->complete(self->_status->first, self->_status->second);
      return;
    }
    long long const seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    self->end_child(text::format("Error: ‘%s’ was still running after %lld seconds and was ended\n", self->_command.name.c_str(), seconds));
    vez::dispatch::main_queue().after(vez::dispatch::deadline_t::after(end_grace), [weak] {
      std::shared_ptr<runner_t> const self = weak.lock();
      if(!self || !self->_running)
        return;
      self->_end_reason += text::format("Error: ‘%s’ left its output open after it was ended\n", self->_command.name.c_str());
      self->complete(0, false);
    });
  });
}

namespace {

// The mode in which the main thread waits for a program run to its end.
std::string const synchronous_run_mode = "VezSynchronousRunWaitMode";

// One started program served on a worker for a caller on the main thread:
// the worker writes the results, then `finished`; the caller reads them
// only once it has seen `finished`.
struct synchronous_run_t {
  process::child_t child;
  std::string input;
  size_t max_output = 0;
  std::chrono::milliseconds time_limit{};
  std::string output;
  std::string error_output;
  process::outcome_t outcome;
  std::atomic<bool> finished{ false };
};

// Feeds and drains the child until it ends. On the main thread the child is
// served on a worker while the main loop turns in a mode of its own, so that
// an interface bound to the loop goes on drawing its windows (their input
// held back until the run is over) and nothing of the core runs meanwhile: a
// gpg a sender made slow must not freeze every window for minutes. The
// worker's own end is bounded by the time limit, and each turn by a short
// wait in case a wake-up was spent elsewhere.
process::outcome_t communicate_to_the_end(process::child_t& child, std::string const& input, std::string& output,
  std::string& error_output, size_t max_output, std::chrono::milliseconds time_limit)
{
  if(!vez::dispatch::is_main_thread())
    return process::communicate(child, input, output, error_output, max_output, time_limit);
  auto run = std::make_shared<synchronous_run_t>();
  run->child = std::exchange(child, process::child_t());
  run->input = input;
  run->max_output = max_output;
  run->time_limit = time_limit;
  vez::dispatch::global_queue().async([run] {
    run->outcome = process::communicate(run->child, run->input, run->output, run->error_output, run->max_output, run->time_limit);
    run->finished.store(true);
    vez::dispatch::main_loop::perform(synchronous_run_mode, [] { });
  });
  while(!run->finished.load())
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(100), synchronous_run_mode);
  output = std::move(run->output);
  error_output = std::move(run->error_output);
  return run->outcome;
}

} // namespace

bool run_synchronously(std::vector<std::string> const& argv, process::environment_t const& environment,
  std::string const& input, std::string& output, std::string& error_output, size_t max_output,
  std::chrono::milliseconds time_limit, std::string* failure)
{
  output.clear();
  error_output.clear();
  if(failure)
    failure->clear();
  process::child_t child = process::spawn(argv, environment);
  if(!child.started())
    return false;
  process::outcome_t const outcome = communicate_to_the_end(child, input, output, error_output, max_output, time_limit);
  if(outcome.cut_off || outcome.timed_out)
  {
    std::string const line = outcome.cut_off
      ? text::format("Error: ‘%s’ wrote more than %zu MiB and was ended\n", argv.front().c_str(), max_output >> 20)
      : text::format("Error: ‘%s’ was still running after %lld seconds and was ended\n", argv.front().c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    std::fputs(line.c_str(), stderr);
    if(failure)
      *failure = line;
    output.clear();
    error_output.clear();
    return false;
  }
  return outcome.waited && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

} // namespace command
