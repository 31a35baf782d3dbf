#pragma once
// What a bundle command reads and what its output means: shared by the
// command definitions of the bundle framework and the generators' filter
// chains (VezMIME/event_callback.h), which must name the same kinds.
namespace input {
enum type { none = 0, raw = 1, decoded = 2, canonical = 3, html = 4, selection = 5, formatted = 6, json = 7 };
} // namespace input

namespace output {
enum type { raw = 0, canonical = 1, html = 2, actions = 3, discard = 4 };
} // namespace output
