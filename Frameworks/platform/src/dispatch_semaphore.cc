#include "dispatch_semaphore.h"

#include "dispatch_time.h"

#include <condition_variable>
#include <mutex>

namespace vez::dispatch {

struct semaphore_t::state_t {
  std::mutex mutex;
  std::condition_variable available;
  std::size_t count = 0;
};

semaphore_t::semaphore_t(std::size_t initial) : _state(std::make_shared<state_t>())
{
  _state->count = initial;
}

void semaphore_t::signal() const
{
  std::lock_guard<std::mutex> lock(_state->mutex);
  ++_state->count;
  _state->available.notify_one();
}

bool semaphore_t::wait(std::optional<std::chrono::nanoseconds> timeout) const
{
  std::unique_lock<std::mutex> lock(_state->mutex);
  auto const ready = [this]{ return _state->count > 0; };
  if(!timeout)
    _state->available.wait(lock, ready);
  else if(!_state->available.wait_for(lock, bounded_wait(*timeout), ready))
    return false;
  --_state->count;
  return true;
}

} // namespace vez::dispatch
