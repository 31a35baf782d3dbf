#pragma once
// What a bundle command reads and what its output means: shared by the
// command definitions of the bundle framework and the generators' filter
// chains (VezMIME/event_callback.h), which must name the same kinds.
#include <cstddef>
#include <iterator>

namespace input {
enum type { none = 0, raw = 1, decoded = 2, canonical = 3, html = 4, selection = 5, formatted = 6, json = 7 };

// The kind's name as traces print it; "undefined" for a value out of range.
inline char const* name(type kind)
{
  static char const* const names[] = { "none", "raw", "decoded", "canonical", "html", "selection", "formatted", "json" };
  return int(kind) >= 0 && size_t(kind) < std::size(names) ? names[kind] : "undefined";
}
} // namespace input

namespace output {
enum type { raw = 0, canonical = 1, html = 2, actions = 3, discard = 4 };

inline char const* name(type kind)
{
  static char const* const names[] = { "raw", "canonical", "html", "actions", "discard" };
  return int(kind) >= 0 && size_t(kind) < std::size(names) ? names[kind] : "undefined";
}
} // namespace output
