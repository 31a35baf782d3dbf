#include "dispatch_fd_source.h"

#include "main_loop.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vez::dispatch {

struct fd_source_t::state_t : std::enable_shared_from_this<state_t> {
  int fd;
  kind_t kind;
  queue_t queue;
  std::mutex mutex;
  std::shared_ptr<block_t const> handler;
  std::atomic<main_loop::detail::watch_id_t> watch{0};
  std::atomic<bool> cancelled{false};

  void ready(short revents)
  {
    if(revents & POLLNVAL) {
      std::fprintf(stderr, "Error: Descriptor %d was closed while a dispatch source still watched it; the source is cancelled\n", fd);
      cancel();
      return;
    }
    if(queue.kind() == queue_t::kind_t::main) {
      call();
      return;
    }
    // Out of the poll set until the handler has run, so a condition that the
    // handler is about to clear does not start it twice.
    main_loop::detail::pause_watch(watch, true);
    queue.async([self = shared_from_this()]{
      self->call();
      if(!self->cancelled)
        main_loop::detail::pause_watch(self->watch, false);
    });
  }

  void call()
  {
    std::shared_ptr<block_t const> block;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if(cancelled)
        return;
      block = handler;
    }
    if(*block)
      (*block)();
  }

  void cancel()
  {
    std::shared_ptr<block_t const> released;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if(cancelled.exchange(true))
        return;
      released = std::move(handler);
    }
    main_loop::detail::remove_watch(watch);
  }
};

fd_source_t::fd_source_t(int fd, kind_t kind, queue_t const& queue, block_t handler) : _state(std::make_shared<state_t>())
{
  _state->fd = fd;
  _state->kind = kind;
  _state->queue = queue;
  _state->handler = std::make_shared<block_t const>(std::move(handler));
  if(fd < 0 || !queue) {
    std::fprintf(stderr, "Error: A dispatch source needs an open descriptor and a queue (descriptor %d); it stays cancelled\n", fd);
    _state->cancelled = true;
    _state->handler = nullptr;
    return;
  }
  short const events = kind == kind_t::read ? POLLIN : POLLOUT;
  std::weak_ptr<state_t> weak = _state;
  // Starts paused: the main loop may call it before this constructor knows the id.
  _state->watch = main_loop::detail::add_watch(fd, events, [weak](short revents){
    if(auto state = weak.lock())
      state->ready(revents);
  }, true);
  main_loop::detail::pause_watch(_state->watch, false);
}

fd_source_t::~fd_source_t()
{
  cancel();
}

void fd_source_t::cancel()
{
  _state->cancel();
}

bool fd_source_t::is_cancelled() const
{
  return _state->cancelled;
}

int fd_source_t::fd() const
{
  return _state->fd;
}

} // namespace vez::dispatch
