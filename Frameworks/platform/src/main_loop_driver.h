#pragma once
// How the main loop sleeps and is woken. Our own driver sleeps in poll(2) and is
// woken through an eventfd; the interface later installs one bound to its
// toolkit's event loop, so callers of the main queue never change.
//
// A driver bound to another event loop does not need run(): it calls
// main_loop::run_ready() when woken, arms its own timer for
// main_loop::next_timer_delay(), watches main_loop::watched_fds() and hands what
// became ready to main_loop::handle_ready(). Its wait() serves nested turns
// (main_loop::run_once, pump_until) by turning that event loop once.
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include <poll.h>

namespace vez::dispatch {

class main_loop_driver_t {
public:
  virtual ~main_loop_driver_t() = default;

  // Any thread, any number of times: makes the current or the next wait()
  // return soon (for a foreign event loop: makes it call run_ready() soon).
  virtual void wake() = 0;

  // Main thread: sleeps until wake(), until one of `fds` is ready (its revents
  // set), or until the timeout passes (no value: no limit).
  virtual void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) = 0;
};

std::unique_ptr<main_loop_driver_t> make_poll_driver();

} // namespace vez::dispatch
