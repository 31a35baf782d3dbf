/*
 * Counts outstanding work under one mutex; the leave() that brings the count to zero wakes waiters
 * and posts the stored notification blocks. A group can be used again after that, with new
 * notifications for the next round.
 */
#include "dispatch_group.h"

#include "dispatch_queue.h"
#include "dispatch_time.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace vez::dispatch {

struct group_t::state_t {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t outstanding = 0;
  std::vector<std::pair<queue_t, block_t>> notifications;
};

group_t::group_t() : _state(std::make_shared<state_t>())
{
}

void group_t::enter() const
{
  std::lock_guard<std::mutex> lock(_state->mutex);
  ++_state->outstanding;
}

void group_t::leave() const
{
  std::vector<std::pair<queue_t, block_t>> due;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if(_state->outstanding == 0) {
      std::fprintf(stderr, "Error: dispatch group left more often than entered; ignored\n");
      return;
    }
    if(--_state->outstanding > 0)
      return;
    // Swapping empties the stored list, so a notification is posted once even if the group fills
    // again. Posting waits until the mutex is released, so no queue is called with it held.
    due.swap(_state->notifications);
    _state->idle.notify_all();
  }
  for(auto& [queue, block] : due)
    queue.async(std::move(block));
}

bool group_t::wait(std::optional<std::chrono::nanoseconds> timeout) const
{
  std::unique_lock<std::mutex> lock(_state->mutex);
  auto const done = [this]{ return _state->outstanding == 0; };
  if(!timeout) {
    _state->idle.wait(lock, done);
    return true;
  }
  return _state->idle.wait_for(lock, bounded_wait(*timeout), done);
}

void group_t::notify(queue_t const& queue, block_t block) const
{
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    // Test and append share one lock, so the last leave() cannot slip between them and strand the
    // block.
    if(_state->outstanding > 0) {
      _state->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

std::size_t group_t::outstanding() const
{
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->outstanding;
}

} // namespace vez::dispatch
