/*
 * Runs a callback on the main queue through a chain of one-shot delayed blocks. schedule() builds
 * the timer and arms it, the block calls fire(), and fire() arms the next block when the timer
 * repeats. Each block holds only a weak pointer to a cell with the timer's address. The destructor
 * clears that cell, so a block that comes late does nothing.
 */
#include "named_timer.h"

#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_time.h>

#include <cstdio>

namespace vez::toolkit {
namespace {

bool debug_timers()
{
  static bool const on = vez::defaults::get_bool("KsDebugAllTimers");
  return on;
}

} // namespace

std::unique_ptr<named_timer_t> named_timer_t::schedule(std::string name, double interval, bool repeats, callback_t callback)
{
  std::unique_ptr<named_timer_t> timer(new named_timer_t(std::move(name), interval, repeats, std::move(callback)));
  if(debug_timers())
    std::fprintf(stderr, "Scheduled timer: %s timeInterval: %f repeats:%d\n", timer->_name.c_str(), interval, repeats ? 1 : 0);
  timer->arm();
  return timer;
}

named_timer_t::named_timer_t(std::string name, double interval, bool repeats, callback_t callback)
  : _name(std::move(name)), _interval(interval), _repeats(repeats), _callback(std::move(callback)),
    _self(std::make_shared<named_timer_t*>(this))
{
}

named_timer_t::~named_timer_t()
{
  *_self = nullptr;
  stop();
}

void named_timer_t::stop()
{
  _valid = false;
  if(_pending)
    _pending.cancel();
}

void named_timer_t::arm()
{
  std::weak_ptr<named_timer_t*> self = _self;
  _pending = vez::dispatch::main_queue().after(vez::dispatch::deadline_t::after(_interval), [self] {
    if(auto alive = self.lock(); alive && *alive)
      (*alive)->fire();
  });
}

void named_timer_t::fire()
{
  // Stops a block that still runs after stop().
  if(!_valid)
    return;
  if(debug_timers())
    std::fprintf(stderr, "Fired timer: %s\n", _name.c_str());
  if(_repeats)
    arm(); // before the callback, which may stop the timer
  else
    _valid = false;
  // The callback may destroy the timer: it runs from a copy.
  callback_t const callback = _callback;
  // No member may be touched after this call, since `this` may already be gone.
  callback(*this);
}

} // namespace vez::toolkit
