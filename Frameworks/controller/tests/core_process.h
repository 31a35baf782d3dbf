#pragma once
// One run of tools/ks-core (or another tool of tools/) as a process of its
// own, its standard output read line by line; killed with SIGKILL when the
// object goes before it ended. run_core runs one to its end and collects
// what it said.
#include <foundation/path_file_ops.h>
#include <test_support/exec_strings.h>
#include <test_support/test_data.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {

// One run of the tool; its standard output is read line by line.
class core_process_t {
public:
  // `error_path`: the file that takes its standard error ("" keeps ours);
  // `unset`: environment variables the run goes without; `tool_name`: the
  // program in tools/.
  explicit core_process_t(std::vector<std::string> arguments, std::string const& error_path = std::string(),
    std::vector<std::string> const& unset = {}, std::string const& tool_name = "ks-core")
  {
    int fds[2];
    if(::pipe2(fds, O_CLOEXEC) != 0)
      return;
    std::string const tool = build_path("tools/" + tool_name);
    arguments.insert(arguments.begin(), tool);
    // Made before the fork: the child only calls what is safe after it.
    exec_strings_t const argv(std::move(arguments));
    exec_strings_t const environment = environment_with({}, unset);
    _pid = ::fork();
    if(_pid == 0)
    {
      ::dup2(fds[1], 1);
      if(!error_path.empty())
      {
        int const error = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if(error < 0)
          ::_exit(126);
        ::dup2(error, 2);
      }
      ::execve(tool.c_str(), argv.data(), environment.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    _out = fds[0];
  }
  ~core_process_t()
  {
    if(_pid > 0 && !_waited)
    {
      ::kill(_pid, SIGKILL);
      wait();
    }
    if(_out >= 0)
      ::close(_out);
  }

  // The next line of output, or "" at its end or after 60 s.
  std::string line()
  {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while(true)
    {
      if(size_t const end = _buffer.find('\n'); end != std::string::npos)
      {
        std::string result = _buffer.substr(0, end);
        _buffer.erase(0, end + 1);
        return result;
      }
      int const left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd poll_fd{ _out, POLLIN, 0 };
      if(left <= 0 || ::poll(&poll_fd, 1, left) <= 0)
        return std::string();
      char chunk[4096];
      ssize_t const length = ::read(_out, chunk, sizeof chunk);
      if(length <= 0)
        return std::string();
      _buffer.append(chunk, static_cast<size_t>(length));
    }
  }
  void kill() { ::kill(_pid, SIGKILL); }
  // The wait status.
  int wait()
  {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _waited = true;
    return status;
  }

private:
  pid_t _pid = -1;
  int _out = -1;
  bool _waited = false;
  std::string _buffer;
};

// What one run of the tool ended with.
struct core_result_t {
  int status = -1; // the exit code, -1 when a signal ended it
  std::string output;
  std::string errors;
  std::chrono::duration<double> took{};
};

// Runs the tool to its end; its standard error goes through `error_path`.
inline core_result_t run_core(std::vector<std::string> const& arguments, std::string const& error_path,
  std::vector<std::string> const& unset = {}, std::string const& tool_name = "ks-core")
{
  auto const start = std::chrono::steady_clock::now();
  core_process_t process(arguments, error_path, unset, tool_name);
  core_result_t result;
  for(std::string line = process.line(); !line.empty(); line = process.line())
    result.output += line + "\n";
  int const status = process.wait();
  result.took = std::chrono::steady_clock::now() - start;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.errors = path::content(error_path);
  return result;
}

} // namespace ks::test
