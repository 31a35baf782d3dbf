#pragma once
// The input event the interface is handling now, and the question whether
// it holds a modifier key. Without an interface (tools, tests, the core on
// its own) there is no current event, and every such question answers false.
#include <cstdint>
#include <functional>
#include <optional>

namespace vez {

struct input_event_t {
  enum class kind_t { key, mouse, other };
  kind_t kind = kind_t::other;
  std::uint64_t modifier_flags = 0;
};

// The desktop platform's bit values, so that callers can keep its masks.
inline constexpr std::uint64_t shift_key_mask = std::uint64_t(1) << 17;
inline constexpr std::uint64_t option_key_mask = std::uint64_t(1) << 19;

// Installed by the interface; none: no current event. Main thread.
void set_current_event_provider(std::function<std::optional<input_event_t>()> provider);
std::optional<input_event_t> current_event();

} // namespace vez

// True when the event is a key or mouse event whose modifier flags hold every
// bit of the mask.
bool VezIsAlternateKeyOrMouseEvent(std::uint64_t modifier_mask, std::optional<vez::input_event_t> const& event);
