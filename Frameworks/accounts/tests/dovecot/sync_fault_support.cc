/*
 * Runs external programs as child processes for the mail tests and reads their standard output
 * line by line through a pipe. Each child leads its own process group, so one signal reaches it
 * and the helpers it forks. Waiting for an exit, a line or a match all goes through the same line
 * reader, which also records what it reads. The two proxies and the second mail client are built
 * on this: start the program, then wait for a sign of readiness or for its exit.
 */
#include "sync_fault_support.h"

#include <foundation/text.h>
#include <platform/build_paths.h>
#include <test_support/exec_strings.h>
#include <test_support/loopback.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
using namespace std::chrono_literals;

child_process_t::~child_process_t()
{
  if(running())
    kill_now();
  if(_out != -1)
    ::close(_out);
}

// True means only that the fork succeeded. If the program cannot be executed, the child exits with
// 127, which shows up later through wait().
bool child_process_t::start(std::vector<std::string> const& argv, std::map<std::string, std::string> const& environment,
  std::string const& error_file)
{
  if(running() || argv.empty())
    return false;
  // wait() and kill_now() leave the pipe open so that remaining output can still be read; it is
  // closed here before reuse. The recorded lines are kept across restarts.
  if(_out != -1)
    ::close(_out);
  _out = -1;
  _pending.clear();
  int pipe[2];
  // Close-on-exec drops both pipe ends in the new program; the dup2 copy on descriptor 1 survives.
  if(::pipe2(pipe, O_CLOEXEC) != 0)
    return false;
  // Made before the fork: the child only calls what is safe after it.
  exec_strings_t const arguments(argv);
  exec_strings_t const child_environment = environment_with(environment);
  pid_t const parent = ::getpid();
  _pid = ::fork();
  if(_pid == -1)
  {
    ::close(pipe[0]);
    ::close(pipe[1]);
    return false;
  }
  if(_pid == 0)
  {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child checks
    // for a changed parent itself.
    if(::getppid() != parent)
      ::_exit(127);
    ::dup2(pipe[1], 1);
    int const null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if(!error_file.empty())
    {
      int const err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if(err != -1)
        ::dup2(err, 2);
    }
    ::execve(arguments.front(), arguments.data(), child_environment.data());
    ::_exit(127);
  }
  ::setpgid(_pid, _pid); // also from here: the group exists before any kill
  ::close(pipe[1]);
  _out = pipe[0];
  return true;
}

void child_process_t::signal(int number)
{
  if(running())
    ::kill(-_pid, number);
}

void child_process_t::kill_now()
{
  if(!running())
    return;
  ::kill(-_pid, SIGKILL);
  int status = 0;
  ::waitpid(_pid, &status, 0);
  _pid = -1;
}

// Returns the raw waitpid status, so an exit code of 1 arrives as 256 and needs WEXITSTATUS. Empty
// means no child or time up; a limit of zero checks once.
std::optional<int> child_process_t::wait(std::chrono::milliseconds limit)
{
  if(!running())
    return std::nullopt;
  auto const end = std::chrono::steady_clock::now() + limit;
  for(;;)
  {
    // Keep its output flowing: a full pipe would stall it.
    while(next_line(0ms))
      ;
    int status = 0;
    if(::waitpid(_pid, &status, WNOHANG) == _pid)
    {
      _pid = -1;
      // Output written between the last drain and the exit is still in the pipe.
      while(next_line(0ms))
        ;
      return status;
    }
    if(std::chrono::steady_clock::now() >= end)
      return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Hands out one line without its newline. After reading "a\nb" it returns "a" and keeps "b"
// pending; a last line that never gets a newline is not returned.
std::optional<std::string> child_process_t::next_line(std::chrono::milliseconds limit)
{
  auto const end = std::chrono::steady_clock::now() + limit;
  for(;;)
  {
    std::size_t const newline = _pending.find('\n');
    if(newline != std::string::npos)
    {
      std::string line = _pending.substr(0, newline);
      _pending.erase(0, newline + 1);
      lines.push_back(line);
      return line;
    }
    if(_out == -1)
      return std::nullopt;
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd entry{ _out, POLLIN, 0 };
    // A negative timeout would make poll wait forever. Clamped to zero, it still picks up data
    // that is ready.
    int const ready = ::poll(&entry, 1, int(std::max<std::int64_t>(0, left.count())));
    if(ready <= 0)
      return std::nullopt;
    char buffer[4096];
    ssize_t const count = ::read(_out, buffer, sizeof buffer);
    if(count <= 0)
    {
      ::close(_out);
      _out = -1;
      return std::nullopt;
    }
    _pending.append(buffer, std::size_t(count));
  }
}

// The limit covers all lines together. Lines that don't match are consumed, but stay in the
// record.
bool child_process_t::wait_for(std::function<bool(std::string const&)> const& match, std::chrono::milliseconds limit)
{
  auto const end = std::chrono::steady_clock::now() + limit;
  while(std::chrono::steady_clock::now() < end)
  {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> const line = next_line(left);
    if(!line)
      return false;
    if(match(*line))
      return true;
  }
  return false;
}

bool child_process_t::wait_for_line(std::string const& line, std::chrono::milliseconds limit)
{
  return wait_for([&](std::string const& candidate) { return candidate == line; }, limit);
}

bool proxy_t::start()
{
  for(int attempt = 0; attempt < 5; ++attempt)
  {
    // The port is chosen once and kept, so a start after kill() listens at the same address again.
    if(_port == 0)
      _port = free_loopback_port();
    std::string const listen = "TCP4-LISTEN:" + std::to_string(_port) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string const target = "TCP4:127.0.0.1:" + std::to_string(_target);
    if(!_socat.start({ "/usr/bin/socat", listen, target }))
      return false;
    auto const end = std::chrono::steady_clock::now() + 5s;
    while(std::chrono::steady_clock::now() < end)
    {
      if(accepts_connections(_port))
        return true;
      if(_socat.wait(0ms))
        break; // the port was taken
      std::this_thread::sleep_for(10ms);
    }
    _socat.kill_now();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void proxy_t::kill()
{
  _socat.kill_now();
}

bool throttle_t::start()
{
  for(int attempt = 0; attempt < 5; ++attempt)
  {
    // Unlike the proxy above, each attempt takes a new port, so read the port only after a
    // successful start.
    _port = free_loopback_port();
    if(!_python.start({ "/usr/bin/python3",
          std::string(vez::build::source_root()) + "/Frameworks/accounts/tests/dovecot/throttle_proxy.py",
          std::to_string(_port), std::to_string(_target), std::to_string(_rate) }))
      return false;
    if(_python.wait_for_line("ready", 10s))
      return true;
    _python.kill_now(); // the port was taken
  }
  return false;
}

// The size is a minimum, since only whole lines are added: for the name "a" a line has 46 bytes,
// so filling overshoots by at most 45. A size below the header's length gives an empty body.
std::string test_message(std::string const& name, std::size_t size)
{
  std::string text = "From: Fault Test <fault@test.example>\r\nTo: ann@test.example\r\nSubject: " + name
    + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + name
    + "@fault.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  std::string const line = "The body of " + name + ", repeated to fill the message.\r\n";
  while(text.size() < size)
    text += line;
  return text;
}

bool start_second_client(child_process_t& client, std::uint16_t port, std::string const& user,
  std::string const& password, std::vector<std::string> const& commands)
{
  std::vector<std::string> argv = { "/usr/bin/python3",
    std::string(vez::build::source_root()) + "/Frameworks/accounts/tests/dovecot/second_client.py",
    std::to_string(port), user };
  argv.insert(argv.end(), commands.begin(), commands.end());
  // The password travels in the environment, not on the command line.
  return client.start(argv, { { "KS_CLIENT_PASSWORD", password } });
}

bool second_client(std::uint16_t port, std::string const& user, std::string const& password,
  std::vector<std::string> const& commands, std::string* output)
{
  child_process_t client;
  if(!start_second_client(client, port, user, password, commands))
    return false;
  std::optional<int> const status = client.wait(30s);
  if(output)
    *output = text::join(client.lines, "\n");
  // A timeout or death by signal counts as failure; on a timeout the destructor kills the client.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string sync_driver_path()
{
  return std::string(vez::build::build_root()) + "/Frameworks/accounts/accounts_sync_driver";
}

} // namespace ks::test
