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

#include <cstdint>
#include <memory>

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

  // A delay counted on the wall clock, so that time asleep counts and a poll
  // or retry due during sleep runs on waking; its fire time is the current
  // time in whole seconds plus the delay, in whole seconds (0.1: at once). When the clock is set back, a fire
  // time more than the delay ahead is brought back to the delay from the new
  // time: a clock corrected from years ahead would otherwise hold the run for
  // those years. A clock set forward past it makes it due at once. Main
  // thread only (the clock-set reports arrive there).
  static std::shared_ptr<timer_t> wall_clock_delay(double seconds, qos_class_t qos, block_t handler);

  bool has_fired() const { return _block.has_run(); }

private:
  struct wall_delay_t {};
  timer_t(wall_delay_t, double seconds, block_t handler);
  void arm_wall_delay();
  void clock_was_set();

  block_t _handler;
  work_item_t _block;
  double _delay = 0;
  double _fire_at = 0;
  std::uint64_t _clock_token = 0;
};

} // namespace vez::dispatch
