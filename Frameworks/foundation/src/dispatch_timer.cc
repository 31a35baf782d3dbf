#include "dispatch_timer.h"

#include <platform/dispatch_time.h>

#include <cmath>

namespace vez::dispatch {

timer_t::timer_t(type_t type, double interval, qos_class_t, block_t handler) : _block(std::move(handler))
{
  deadline_t const when = type == wall_clock ? deadline_t::at_wall_time(std::trunc(interval)) : deadline_t::after(interval);
  main_queue().after(when, _block);
}

timer_t::~timer_t()
{
  _block.cancel();
}

} // namespace vez::dispatch
