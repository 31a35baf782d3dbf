#include "process_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process {

namespace {

constexpr size_t block_size = 64 * 1024;
// How often a child is asked whether it has ended while its pipes stay open,
// and how long its output may stay open after that.
constexpr std::chrono::milliseconds check_interval{ 200 };
constexpr std::chrono::seconds exit_grace{ 1 };

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread,
// which by default ends the application. While alive, SIGPIPE stays blocked in
// this thread; one that our writes caused is taken off the pending set before
// the old mask comes back.
class sigpipe_blocked_t {
public:
  sigpipe_blocked_t()
  {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_previous);
    _was_pending = is_pending();
  }

  ~sigpipe_blocked_t()
  {
    if(!_was_pending && is_pending())
    {
      timespec const no_wait = { 0, 0 };
      while(sigtimedwait(&_pipe, nullptr, &no_wait) == -1 && errno == EINTR)
        ;
    }
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
  }

  sigpipe_blocked_t(sigpipe_blocked_t const&) = delete;
  sigpipe_blocked_t& operator=(sigpipe_blocked_t const&) = delete;

private:
  static bool is_pending()
  {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t _pipe;
  sigset_t _previous;
  bool _was_pending = false;
};

void close_fd(int32_t& fd)
{
  if(fd != -1)
    ::close(fd);
  fd = -1;
}

// One read of a ready descriptor; closes it at end of file or on an error.
// False when the text would grow past `max`: it keeps its first `max` bytes.
bool read_some(int32_t& fd, std::string& text, char* buffer, size_t max)
{
  ssize_t const len = ::read(fd, buffer, block_size);
  if(len > 0)
  {
    if(size_t(len) > max - std::min(max, text.size()))
    {
      text.append(buffer, max - std::min(max, text.size()));
      return false;
    }
    text.append(buffer, len);
  }
  else if(len == 0 || (errno != EINTR && errno != EAGAIN))
    close_fd(fd);
  return true;
}

// One write to a ready, non-blocking descriptor; closes it when all is
// written or the child no longer takes input.
void write_some(int32_t& fd, std::string_view input, outcome_t& outcome)
{
  size_t const len = std::min(input.size() - outcome.written, block_size);
  ssize_t const n = ::write(fd, input.data() + outcome.written, len);
  if(n > 0)
    outcome.written += n;
  else if(n == -1 && errno != EINTR && errno != EAGAIN)
    outcome.write_error = errno;
  if(outcome.written == input.size() || outcome.write_error != 0)
    close_fd(fd);
}

void set_non_blocking(int fd)
{
  int const flags = ::fcntl(fd, F_GETFL);
  if(flags != -1)
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Without poll, input is given up and the streams are read one after the
// other: a child that fills its error pipe first may then have to end first.
void drain_without_poll(child_t& child, std::string& output, std::string& error)
{
  close_fd(child.in);
  if(child.out != -1)
    exhaust_fd(child.out, output);
  if(child.err != -1)
    exhaust_fd(child.err, error);
  child.out = child.err = -1;
}

// Whether the child has ended, asked without waiting; its status then goes
// into the outcome.
bool has_ended(child_t const& child, outcome_t& outcome)
{
  if(child.pid == -1)
    return false;
  int status = 0;
  pid_t rc;
  while((rc = ::waitpid(child.pid, &status, WNOHANG)) == -1 && errno == EINTR)
    ;
  if(rc != child.pid)
    return false;
  outcome.waited = true;
  outcome.status = status;
  return true;
}

// The child wrote more than its caller takes, or ran past its time: it is
// killed, its pipes are closed (input not yet taken ends with EPIPE) and the
// caller waits for it. `reason` is the outcome's flag that says why.
void cut_off(child_t& child, std::string_view input, outcome_t& outcome, bool outcome_t::* reason = &outcome_t::cut_off)
{
  outcome.*reason = true;
  if(child.pid != -1 && !outcome.waited)
    ::kill(child.pid, SIGKILL);
  if(child.in != -1 && outcome.written < input.size() && outcome.write_error == 0)
    outcome.write_error = EPIPE;
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);
}

void pump(child_t& child, std::string_view input, std::string& output, std::string& error, outcome_t& outcome,
  size_t max_output, std::chrono::milliseconds time_limit)
{
  using clock = std::chrono::steady_clock;
  char buffer[block_size];
  clock::time_point const started = clock::now();
  clock::time_point next_check = started + check_interval;
  std::optional<clock::time_point> const deadline =
    time_limit > std::chrono::milliseconds::zero() ? std::optional(started + time_limit) : std::nullopt;
  std::optional<clock::time_point> ended_at;
  while(child.in != -1 || child.out != -1 || child.err != -1)
  {
    clock::time_point const now = clock::now();
    if(deadline && !ended_at && now >= *deadline)
    {
      if(has_ended(child, outcome))
        ended_at = now;
      else
      {
        cut_off(child, input, outcome, &outcome_t::timed_out);
        return;
      }
    }
    if(!ended_at && now >= next_check)
    {
      next_check = now + check_interval;
      if(has_ended(child, outcome))
        ended_at = now;
    }
    if(ended_at && now >= *ended_at + exit_grace)
    {
      // Something the child started (a background job, a daemon that kept
      // its descriptors) holds them and may for long.
      std::fprintf(stderr, "Warning: process::communicate: the child ended but left its output open; not read further\n");
      if(child.in != -1 && outcome.written < input.size() && outcome.write_error == 0)
        outcome.write_error = EPIPE;
      close_fd(child.in);
      close_fd(child.out);
      close_fd(child.err);
      return;
    }
    clock::time_point const wake = ended_at ? *ended_at + exit_grace : deadline ? std::min(next_check, *deadline) : next_check;
    int const timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;

    pollfd fds[3];
    int32_t* owners[3];
    nfds_t count = 0;
    auto watch = [&](int32_t& fd, short events) {
      if(fd == -1)
        return;
      fds[count] = { fd, events, 0 };
      owners[count++] = &fd;
    };
    watch(child.in, POLLOUT);
    watch(child.out, POLLIN);
    watch(child.err, POLLIN);

    int const ready = ::poll(fds, count, child.pid == -1 ? -1 : std::max(timeout, 1));
    if(ready == -1)
    {
      if(errno == EINTR)
        continue;
      std::perror("process::communicate: poll");
      drain_without_poll(child, output, error);
      return;
    }

    for(nfds_t i = 0; i < count && ready > 0; ++i)
    {
      if(fds[i].revents == 0)
        continue;
      if(owners[i] == &child.in)
        write_some(child.in, input, outcome);
      else if(!read_some(*owners[i], owners[i] == &child.out ? output : error, buffer, max_output))
      {
        cut_off(child, input, outcome);
        return;
      }
    }
  }
}

} // namespace

void exhaust_fd(int fd, std::string& text)
{
  char buffer[block_size];
  while(true)
  {
    ssize_t const len = ::read(fd, buffer, sizeof(buffer));
    if(len > 0)
      text.append(buffer, len);
    else if(len == 0 || errno != EINTR)
      break;
  }
  ::close(fd);
}

size_t write_and_close(int fd, std::string_view data, int& error)
{
  error = 0;
  size_t written = 0;
  {
    sigpipe_blocked_t blocked;
    while(written < data.size())
    {
      ssize_t const len = ::write(fd, data.data() + written, data.size() - written);
      if(len > 0)
        written += len;
      else if(len == -1 && errno != EINTR)
      {
        error = errno;
        break;
      }
    }
  }
  ::close(fd);
  return written;
}

outcome_t communicate(child_t& child, std::string_view input, std::string& output, std::string& error, size_t max_output,
  std::chrono::milliseconds time_limit)
{
  outcome_t outcome;
  if(input.empty())
    close_fd(child.in);

  if(child.in != -1)
  {
    set_non_blocking(child.in);
    sigpipe_blocked_t guard;
    pump(child, input, output, error, outcome, max_output, time_limit);
  }
  else
  {
    pump(child, input, output, error, outcome, max_output, time_limit);
  }

  if(child.pid == -1 || outcome.waited)
    return outcome;

  pid_t rc;
  int status = 0;
  while((rc = ::waitpid(child.pid, &status, 0)) == -1 && errno == EINTR)
    ;
  if(rc == child.pid)
  {
    outcome.waited = true;
    outcome.status = status;
  }
  else
  {
    outcome.wait_error = rc == -1 ? errno : ECHILD;
  }
  return outcome;
}

} // namespace process
