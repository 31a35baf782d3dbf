#pragma once
// The one table between the program's modifier keys and the desktop's.
//
// Event strings ("@s", "~^x": modifier characters, then the key) and the
// modifier masks stay as stored everywhere; only this boundary maps them:
//
//   stored        event string  mask       Qt on the Linux desktop
//   Command       "@"           0x100000   Ctrl   (Qt::ControlModifier)
//   Option        "~"           0x80000    Alt    (Qt::AltModifier)
//   Control       "^"           0x40000    Meta   (Qt::MetaModifier, the Super key)
//   Shift         "$"           0x20000    Shift  (Qt::ShiftModifier)
//   numeric pad   "#"           0x200000   Qt::KeypadModifier
//
// Main thread or any: pure functions.
#include <QtCore/QString>
#include <QtGui/QKeySequence>

#include <cstdint>
#include <string>

class QKeyEvent;

namespace vez::toolkit {

inline constexpr std::uint64_t shift_flag = 0x20000;
inline constexpr std::uint64_t control_flag = 0x40000;
inline constexpr std::uint64_t option_flag = 0x80000;
inline constexpr std::uint64_t command_flag = 0x100000;
inline constexpr std::uint64_t numeric_pad_flag = 0x200000;

std::uint64_t platform_flags(Qt::KeyboardModifiers modifiers);
Qt::KeyboardModifiers qt_modifiers(std::uint64_t flags);

// The modifier characters for flags, in the order "#^~$@".
std::string string_for(std::uint64_t flags);

// An event string split into its flags and its key: the characters before the
// last one are read while they are among "$^~@#"; the rest is the key. The
// empty string and the missing-value marker give no key.
struct event_string_parts_t {
  std::uint64_t flags = 0;
  std::string key;
};
event_string_parts_t parse_event_string(std::string const& event_string);

// The shortcut of an event string on this desktop; empty when there is none
// or the key has no Qt key. A capital letter implies Shift ("@S" is
// Ctrl+Shift+S), as it does where event strings come from.
QKeySequence key_sequence_for_event_string(std::string const& event_string);

// The event string of a key press: modifier characters (numeric pad only when
// asked) followed by the key; a shifted letter is written as the capital
// without "$", other shifted printable characters as what the key typed. With
// Ctrl or Meta held, a key that types no ASCII character (a Cyrillic letter)
// is written as the US layout's character at its place (control_key_maps.h).
std::string event_string_for_key_event(QKeyEvent const& event, bool numeric_pad);

// How the desktop shows an event string (Qt's native text of its shortcut,
// "Ctrl+Shift+S"); `key_start`, when given, receives the length in bytes of
// the modifier part in front of the key.
std::string glyphs_for_event_string(std::string const& event_string, std::size_t* key_start = nullptr);
// The held modifiers as the desktop names them, "Meta+Alt+Shift+Ctrl+" style.
std::string glyphs_for_flags(std::uint64_t flags);

} // namespace vez::toolkit
