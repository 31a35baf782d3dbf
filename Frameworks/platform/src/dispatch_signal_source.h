#pragma once
// Runs a handler on a queue when the process receives a signal. The signal is
// caught by a handler of ours that only notes it and wakes the main loop, so it
// may arrive on any thread; the main loop then hands it to every source of that
// signal. Several arrivals before the loop turns are delivered as one call.
// The main loop must be turning for handlers to run.
//
// While at least one source watches a signal our catcher replaces the signal's
// disposition (a disposition "ignore" set beforehand no longer discards it);
// when the last source of the signal is cancelled the previous disposition
// returns. SIGKILL, SIGSTOP and numbers that are not signals are refused with a
// diagnostic and give a cancelled source.
#include "dispatch_queue.h"

#include <memory>

namespace vez::dispatch {

class signal_source_t {
public:
  signal_source_t(int signal, queue_t const& queue, block_t handler);
  ~signal_source_t();
  signal_source_t(signal_source_t const&) = delete;
  signal_source_t& operator=(signal_source_t const&) = delete;

  void cancel();
  bool is_cancelled() const;
  int signal() const { return _signal; }

  struct state_t;

private:
  int _signal;
  std::shared_ptr<state_t> _state;
};

} // namespace vez::dispatch
