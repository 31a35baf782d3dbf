#pragma once
// One-shot timers on the main queue: the handler runs once on the main thread,
// after a delay or at a wall-clock time. Destroying the timer before it fires
// means the handler never runs; owners keep timers in shared pointers, so
// replacing or clearing the pointer withdraws the pending run. Owners that need
// a repeating timer make a new one from the handler.
//
// Times are read from <platform/clock.h>: a delay on its monotonic reading, a
// wall-clock time on its wall reading, so a pinned clock drives these timers.
#include <platform/dispatch_queue.h>
#include <platform/dispatch_work_item.h>

namespace vez::dispatch {

// 0: the interval is a wall-clock time in Unix seconds (its whole part counts);
// any other value: the interval is a delay in seconds from now (fractions kept).
enum type_t : int { wall_clock = 0, relative = 1 };

class timer_t {
public:
  // The quality of service is accepted and ignored: main-queue work all runs on
  // the one main thread.
  timer_t(type_t type, double interval, qos_class_t qos, block_t handler);
  ~timer_t();
  timer_t(timer_t const&) = delete;
  timer_t& operator=(timer_t const&) = delete;

  bool has_fired() const { return _block.has_run(); }

private:
  work_item_t _block;
};

} // namespace vez::dispatch
