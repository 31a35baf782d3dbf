#pragma once
// A count of outstanding work: blocks given with queue_t::async(group, ...) and
// explicit enter()/leave() pairs. Waiters and notification blocks learn when
// the count drops to zero. Copies share one group.
#include "dispatch_work_item.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace vez::dispatch {

class queue_t;

class group_t {
public:
  group_t();

  void enter() const;
  // A leave() without a matching enter() is reported on standard error and ignored.
  void leave() const;

  // Blocks until nothing is outstanding; false when the timeout (real time)
  // passed first. Never call it on the main thread for work that needs the main
  // queue: that work cannot run while the main thread waits.
  bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

  // Runs the block on the queue once nothing is outstanding (at once when that is already so).
  void notify(queue_t const& queue, block_t block) const;

  std::size_t outstanding() const;

  friend bool operator==(group_t const&, group_t const&) = default;

private:
  struct state_t;
  std::shared_ptr<state_t> _state;
};

} // namespace vez::dispatch
