/*
 * Keeps one replaceable callback as the source of the current event, and tests an event's modifier
 * bits against a mask.
 */
#include "input_event.h"

namespace vez {
namespace {

std::function<std::optional<input_event_t>()>& provider()
{
  static std::function<std::optional<input_event_t>()> current;
  return current;
}

} // namespace

void set_current_event_provider(std::function<std::optional<input_event_t>()> new_provider)
{
  provider() = std::move(new_provider);
}

std::optional<input_event_t> current_event()
{
  return provider() ? provider()() : std::nullopt;
}

} // namespace vez

bool VezIsAlternateKeyOrMouseEvent(std::uint64_t modifier_mask, std::optional<vez::input_event_t> const& event)
{
  if(!event || event->kind == vez::input_event_t::kind_t::other)
    return false;
  // Every mask bit must be set: flags 0x20000 against mask 0xA0000 give false, while a zero mask
  // gives true.
  return (event->modifier_flags & modifier_mask) == modifier_mask;
}
