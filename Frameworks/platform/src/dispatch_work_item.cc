#include "dispatch_work_item.h"

#include <mutex>
#include <utility>

namespace vez::dispatch {

struct work_item_t::state_t {
  std::mutex mutex;
  block_t block;
  std::function<void()> cancel_hook;
  enum class phase_t { pending, started, cancelled } phase = phase_t::pending;
};

work_item_t::work_item_t(block_t block) : _state(std::make_shared<state_t>())
{
  _state->block = std::move(block);
}

bool work_item_t::cancel() const
{
  if(!_state)
    return false;
  // The block is destroyed outside the lock: its captures may own other items.
  block_t released;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if(_state->phase != state_t::phase_t::pending)
      return false;
    _state->phase = state_t::phase_t::cancelled;
    released = std::move(_state->block);
    hook = std::move(_state->cancel_hook);
  }
  if(hook)
    hook();
  return true;
}

bool work_item_t::is_cancelled() const
{
  if(!_state)
    return false;
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->phase == state_t::phase_t::cancelled;
}

bool work_item_t::has_run() const
{
  if(!_state)
    return false;
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->phase == state_t::phase_t::started;
}

bool work_item_t::perform() const
{
  if(!_state)
    return false;
  block_t block;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if(_state->phase != state_t::phase_t::pending)
      return false;
    _state->phase = state_t::phase_t::started;
    block = std::move(_state->block);
    _state->cancel_hook = nullptr;
  }
  if(block)
    block();
  return true;
}

bool work_item_t::set_cancel_hook(std::function<void()> hook) const
{
  if(!_state)
    return false;
  std::function<void()> previous;
  std::lock_guard<std::mutex> lock(_state->mutex);
  if(_state->phase != state_t::phase_t::pending)
    return false;
  previous = std::exchange(_state->cancel_hook, std::move(hook));
  return true;
}

} // namespace vez::dispatch
