#include "dispatch_signal_source.h"

#include "dispatch_source_handler.h"
#include "main_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vez::dispatch {

struct signal_source_t::state_t {
  state_t(queue_t const& queue, block_t block) : queue(queue), handler(std::move(block)) {}

  queue_t queue;
  detail::source_handler_t handler;

  void deliver(std::shared_ptr<state_t> const& self)
  {
    if(queue.kind() == queue_t::kind_t::main)
      handler.call();
    else
      queue.async([self]{ self->handler.call(); });
  }
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal catcher needs lock-free flags");

// Written by the catcher, which may run on any thread at any moment: only
// lock-free atomics and write(2) there.
std::atomic<int> g_arrived[NSIG];
std::atomic<int> g_wake_fd{-1};

extern "C" void catch_signal(int signal)
{
  int const saved = errno;
  if(signal > 0 && signal < NSIG)
    g_arrived[signal].store(1);
  int const fd = g_wake_fd.load();
  if(fd >= 0) {
    char const byte = 0;
    // A full pipe already holds a wake-up; the flag above keeps the signal.
    [[maybe_unused]] ssize_t const ignored = write(fd, &byte, 1);
  }
  errno = saved;
}

bool acceptable(int signal)
{
  return signal > 0 && signal < NSIG && signal != SIGKILL && signal != SIGSTOP;
}

class registry_t {
public:
  bool add(int signal, std::shared_ptr<signal_source_t::state_t> const& source)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if(!ensure_pipe_locked())
      return false;
    auto& sources = _sources[signal];
    if(sources.empty()) {
      struct sigaction action{};
      action.sa_handler = &catch_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      struct sigaction previous{};
      if(sigaction(signal, &action, &previous) != 0) {
        std::fprintf(stderr, "Error: Unable to catch signal %d for a dispatch source: %s\n", signal, std::strerror(errno));
        _sources.erase(signal);
        return false;
      }
      _previous[signal] = previous;
    }
    sources.push_back(source);
    return true;
  }

  void remove(int signal, signal_source_t::state_t const* source)
  {
    std::shared_ptr<signal_source_t::state_t> released;
    std::lock_guard<std::mutex> lock(_mutex);
    auto const it = _sources.find(signal);
    if(it == _sources.end())
      return;
    auto& sources = it->second;
    auto const found = std::find_if(sources.begin(), sources.end(), [&](auto const& s){ return s.get() == source; });
    if(found == sources.end())
      return;
    released = std::move(*found);
    sources.erase(found);
    if(!sources.empty())
      return;
    _sources.erase(it);
    sigaction(signal, &_previous[signal], nullptr);
    _previous.erase(signal);
    g_arrived[signal].store(0);
  }

private:
  bool ensure_pipe_locked()
  {
    if(_read_fd >= 0)
      return true;
    int fds[2];
    if(pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::fprintf(stderr, "Error: Unable to create the pipe of the dispatch signal sources: %s\n", std::strerror(errno));
      return false;
    }
    _read_fd = fds[0];
    g_wake_fd.store(fds[1]);
    main_loop::detail::add_watch(_read_fd, POLLIN, [this](short){ drain(); });
    return true;
  }

  // On the main thread, when the catcher has written to the pipe.
  void drain()
  {
    char buffer[256];
    for(;;) {
      ssize_t const got = read(_read_fd, buffer, sizeof buffer);
      if(got > 0 || (got < 0 && errno == EINTR))
        continue;
      break;
    }
    for(int signal = 1; signal < NSIG; ++signal) {
      if(g_arrived[signal].exchange(0) == 0)
        continue;
      std::vector<std::shared_ptr<signal_source_t::state_t>> sources;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        if(auto const it = _sources.find(signal); it != _sources.end())
          sources = it->second;
      }
      for(auto const& source : sources)
        source->deliver(source);
    }
  }

  std::mutex _mutex;
  std::map<int, std::vector<std::shared_ptr<signal_source_t::state_t>>> _sources;
  std::map<int, struct sigaction> _previous;
  int _read_fd = -1;
};

// Never destroyed: the catcher may run while the process exits.
registry_t& the_registry()
{
  static registry_t* registry = new registry_t;
  return *registry;
}

} // namespace

signal_source_t::signal_source_t(int signal, queue_t const& queue, block_t handler) : _signal(signal), _state(std::make_shared<state_t>(queue, std::move(handler)))
{
  if(!acceptable(signal) || !queue) {
    std::fprintf(stderr, "Error: A dispatch source cannot watch signal %d%s; it stays cancelled\n", signal, queue ? "" : " without a queue");
    _state->handler.cancel();
    return;
  }
  if(!the_registry().add(signal, _state))
    _state->handler.cancel();
}

signal_source_t::~signal_source_t()
{
  cancel();
}

void signal_source_t::cancel()
{
  if(auto const released = _state->handler.cancel())
    the_registry().remove(_signal, _state.get());
}

bool signal_source_t::is_cancelled() const
{
  return _state->handler.is_cancelled();
}

} // namespace vez::dispatch
