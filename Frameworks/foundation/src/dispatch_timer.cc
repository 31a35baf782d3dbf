#include "dispatch_timer.h"

#include <platform/clock.h>
#include <platform/clock_set_watch.h>
#include <platform/dispatch_time.h>

#include <cmath>

namespace vez::dispatch {

timer_t::timer_t(type_t type, double interval, qos_class_t, block_t handler) : _block(std::move(handler))
{
  deadline_t const when = type == wall_clock ? deadline_t::at_wall_time(std::trunc(interval)) : deadline_t::after(interval);
  main_queue().after(when, _block);
}

timer_t::timer_t(wall_delay_t, double seconds, block_t handler)
  : _handler(std::move(handler)), _delay(std::isnan(seconds) || seconds < 0 ? 0 : seconds)
{
  arm_wall_delay();
  _clock_token = clock::add_set_observer([this] { clock_was_set(); });
}

std::shared_ptr<timer_t> timer_t::wall_clock_delay(double seconds, qos_class_t, block_t handler)
{
  return std::shared_ptr<timer_t>(new timer_t(wall_delay_t{}, seconds, std::move(handler)));
}

timer_t::~timer_t()
{
  if(_clock_token != 0)
    clock::remove_set_observer(_clock_token);
  _block.cancel();
}

void timer_t::arm_wall_delay()
{
  // Whole seconds, as for any wall-clock time: a delay under a second is due at once.
  _fire_at = std::trunc(std::trunc(clock::now_since_1970()) + _delay);
  _block = work_item_t(_handler);
  main_queue().after(deadline_t::at_wall_time(_fire_at), _block);
}

void timer_t::clock_was_set()
{
  if(_block.has_run() || _block.is_cancelled())
    return;
  if(_fire_at <= std::trunc(std::trunc(clock::now_since_1970()) + _delay))
    return;
  // Only a block that had not started is replaced, so the handler runs once.
  if(_block.cancel())
    arm_wall_delay();
}

} // namespace vez::dispatch
