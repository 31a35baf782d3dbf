/*
 * Ties a main-loop watch on a descriptor to a handler on a queue. The watch callback reaches the
 * shared state through a weak pointer, and ready() either calls the handler in place (main queue)
 * or pauses the watch, posts the handler and resumes the watch afterwards. That pause is what
 * keeps two calls from overlapping.
 */
#include "dispatch_fd_source.h"

#include "dispatch_source_handler.h"
#include "main_loop.h"

#include <atomic>
#include <cstdio>

namespace vez::dispatch {

struct fd_source_t::state_t : std::enable_shared_from_this<state_t> {
  state_t(int fd, kind_t kind, queue_t const& queue, block_t block) : fd(fd), kind(kind), queue(queue), handler(std::move(block)) {}

  int fd;
  kind_t kind;
  queue_t queue;
  detail::source_handler_t handler;
  std::atomic<main_loop::detail::watch_id_t> watch{0};

  void ready(short revents)
  {
    if(revents & POLLNVAL) {
      std::fprintf(stderr, "Error: Descriptor %d was closed while a dispatch source still watched it; the source is cancelled\n", fd);
      cancel();
      return;
    }
    if(queue.kind() == queue_t::kind_t::main) {
      handler.call();
      return;
    }
    // Out of the poll set until the handler has run, so a condition that the
    // handler is about to clear does not start it twice.
    main_loop::detail::pause_watch(watch, true);
    // The block owns the state, so destroying the source while it is queued is harmless. A handler
    // that cancelled its own source must not have the watch resumed.
    queue.async([self = shared_from_this()]{
      self->handler.call();
      if(!self->handler.is_cancelled())
        main_loop::detail::pause_watch(self->watch, false);
    });
  }

  void cancel()
  {
    // `released` lives to the end of the if statement, so what cancel() hands back is destroyed
    // only after the watch is removed.
    if(auto const released = handler.cancel())
      main_loop::detail::remove_watch(watch);
  }
};

fd_source_t::fd_source_t(int fd, kind_t kind, queue_t const& queue, block_t handler) : _state(std::make_shared<state_t>(fd, kind, queue, std::move(handler)))
{
  if(fd < 0 || !queue) {
    std::fprintf(stderr, "Error: A dispatch source needs an open descriptor and a queue (descriptor %d); it stays cancelled\n", fd);
    _state->handler.cancel();
    return;
  }
  short const events = kind == kind_t::read ? POLLIN : POLLOUT;
  // A callback that arrives once the state is gone finds the pointer expired and does nothing.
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
  return _state->handler.is_cancelled();
}

int fd_source_t::fd() const
{
  return _state->fd;
}

} // namespace vez::dispatch
