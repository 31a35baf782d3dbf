#pragma once
// Shortcuts on keyboards whose letters are not Latin. With Ctrl or Meta held,
// a key of a Cyrillic, Greek or Hebrew layout types a letter that no event
// string of a menu or key binding names; the shortcut is then read from the
// key's position as the US layout names it, as the user expects (Ctrl with
// the key of "c" copies on every layout).
//
// Positions are X keycodes (evdev codes plus 8), which Qt reports as the
// native scan code on X11 and Wayland alike. The maps hold the 47 character
// keys: 0 to 9, a to z, [ ] / \ , . - = ' ` and ;, unshifted and shifted.
// Any thread: the maps are constant.
#include <cstdint>
#include <optional>

namespace vez::toolkit {

// The US character of the key at `scan_code`; nothing for another key.
std::optional<char> us_character_for_scan_code(std::uint32_t scan_code, bool shifted);

} // namespace vez::toolkit
