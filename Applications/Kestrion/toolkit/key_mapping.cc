/*
 * Translates between three forms of a shortcut: event strings, platform flags and Qt's keys and
 * modifiers. Two tables hold the pairs and are searched in both directions, so reading and writing
 * agree. A key event is written as modifier characters followed by one key; for display, the
 * string is parsed back, turned into a QKeySequence and worded by Qt. A key that cannot be named
 * is written as the marker.
 */
#include "key_mapping.h"

#include "control_key_maps.h"

#include <QtGui/QKeyEvent>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace vez::toolkit {
namespace {

// The missing-value marker: U+FFFF in UTF-8.
std::string const key_marker = "\xEF\xBF\xBF";

// One modifier in its three forms. Qt's ControlModifier pairs with command_flag and MetaModifier
// with control_flag, so '@' is Ctrl and '^' is Meta.
struct modifier_t {
  char character;
  std::uint64_t flag;
  Qt::KeyboardModifier qt;
};

// The order in which event strings are written.
constexpr std::array<modifier_t, 5> modifiers{{
  {'#', numeric_pad_flag, Qt::KeypadModifier},
  {'^', control_flag, Qt::MetaModifier},
  {'~', option_flag, Qt::AltModifier},
  {'$', shift_flag, Qt::ShiftModifier},
  {'@', command_flag, Qt::ControlModifier},
}};

struct special_key_t {
  char32_t code;
  Qt::Key key;
};

// Keys that event strings write as a control character or a function-key
// character of the private-use range.
constexpr std::array<special_key_t, 18> special_keys{{
  {0xF700, Qt::Key_Up}, {0xF701, Qt::Key_Down}, {0xF702, Qt::Key_Left}, {0xF703, Qt::Key_Right},
  {0xF728, Qt::Key_Delete}, {0xF729, Qt::Key_Home}, {0xF72B, Qt::Key_End},
  {0xF72C, Qt::Key_PageUp}, {0xF72D, Qt::Key_PageDown}, {0xF739, Qt::Key_NumLock}, {0xF746, Qt::Key_Help},
  {0x09, Qt::Key_Tab}, {0x0D, Qt::Key_Return}, {0x03, Qt::Key_Enter}, {0x19, Qt::Key_Backtab},
  {0x1B, Qt::Key_Escape}, {0x7F, Qt::Key_Backspace}, {0x20, Qt::Key_Space},
}};

constexpr char32_t first_function_key = 0xF704; // F1
constexpr char32_t last_function_key = 0xF726;  // F35

// Code points after the first are ignored; an empty text gives nothing.
std::optional<char32_t> first_code_point(std::string const& text)
{
  QList<uint> const ucs4 = QString::fromStdString(text).toUcs4();
  if(ucs4.isEmpty())
    return std::nullopt;
  return static_cast<char32_t>(ucs4.front());
}

std::string utf8(char32_t code)
{
  char32_t const text[] = {code};
  return QString::fromUcs4(text, 1).toStdString();
}

// The table is searched first, since Tab, Return and Escape would otherwise fall to the
// control-character test below. 0xF708 gives F5, and 'k' gives Key_K.
std::optional<Qt::Key> qt_key_for(char32_t code)
{
  for(special_key_t const& entry : special_keys)
    if(entry.code == code)
      return entry.key;
  if(code >= first_function_key && code <= last_function_key)
    return static_cast<Qt::Key>(Qt::Key_F1 + (code - first_function_key));
  if(code < 0x20 || (code >= 0xF700 && code <= 0xF8FF) || code == 0xFFFF)
    return std::nullopt;
  // Qt names a character key by its capital.
  return static_cast<Qt::Key>(QChar::toUpper(code));
}

// No value means an ordinary character key, which the caller must name by other means.
std::optional<char32_t> code_for(int key)
{
  for(special_key_t const& entry : special_keys)
    if(entry.key == key)
      return entry.code;
  if(key >= Qt::Key_F1 && key <= Qt::Key_F35)
    return first_function_key + (key - Qt::Key_F1);
  return std::nullopt;
}

} // namespace

std::uint64_t platform_flags(Qt::KeyboardModifiers qt)
{
  std::uint64_t flags = 0;
  for(modifier_t const& modifier : modifiers)
    if(qt.testFlag(modifier.qt))
      flags |= modifier.flag;
  return flags;
}

Qt::KeyboardModifiers qt_modifiers(std::uint64_t flags)
{
  Qt::KeyboardModifiers qt;
  for(modifier_t const& modifier : modifiers)
    if(flags & modifier.flag)
      qt |= modifier.qt;
  return qt;
}

// Table order makes equal flags give equal text, so event strings can be compared directly:
// control and command give "^@".
std::string string_for(std::uint64_t flags)
{
  std::string text;
  for(modifier_t const& modifier : modifiers)
    if(flags & modifier.flag)
      text += modifier.character;
  return text;
}

event_string_parts_t parse_event_string(std::string const& event_string)
{
  event_string_parts_t parts;
  if(event_string.empty() || event_string == key_marker)
    return parts;
  std::size_t i = 0;
  // Stops before the last byte, so a modifier character at the end is the key: "@$" is
  // command_flag with the key "$".
  for(; i + 1 < event_string.size(); ++i) {
    auto const it = std::find_if(modifiers.begin(), modifiers.end(), [&](modifier_t const& m){ return m.character == event_string[i]; });
    if(it == modifiers.end())
      break;
    parts.flags |= it->flag;
  }
  parts.key = event_string.substr(i);
  return parts;
}

QKeySequence key_sequence_for_event_string(std::string const& event_string)
{
  event_string_parts_t parts = parse_event_string(event_string);
  auto const code = first_code_point(parts.key);
  if(!code)
    return {};
  auto const key = qt_key_for(*code);
  if(!key)
    return {};
  // A capital carries Shift by itself: "@K" becomes Ctrl+Shift+K, "@k" becomes Ctrl+K.
  if(QChar::isUpper(*code))
    parts.flags |= shift_flag;
  return QKeySequence(QKeyCombination(qt_modifiers(parts.flags), *key));
}

std::string event_string_for_key_event(QKeyEvent const& event, bool numeric_pad)
{
  std::uint64_t const held = platform_flags(event.modifiers());
  // Shift is held back here, because a capital or shifted character already tells it. It is added
  // where the key's text cannot show it: Shift+F5 becomes "$" and U+F708, while Ctrl+Shift+K
  // becomes "@K".
  std::uint64_t written = held & (control_flag | option_flag | command_flag);
  std::string key;
  int const qt_key = event.key();
  if(auto const code = code_for(qt_key)) {
    key = utf8(*code);
    written |= held & shift_flag;
  } else if(auto const us = (held & (control_flag | command_flag)) && !(qt_key > 0x20 && qt_key < 0x7F)
              ? us_character_for_scan_code(event.nativeScanCode(), held & shift_flag) : std::nullopt) {
    // A non-Latin letter with Ctrl or Meta: the shortcut of the key's place.
    key = std::string(1, *us);
  } else if(qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) {
    char const letter = static_cast<char>('a' + (qt_key - Qt::Key_A));
    key = std::string(1, (held & shift_flag) ? static_cast<char>(letter - 32) : letter);
  } else {
    // Empty text, a control character or more than one UTF-16 unit does not name the key; a
    // printable ASCII key code then stands in, with Shift written out.
    QString const text = event.text();
    if(text.size() == 1 && text.front().isPrint()) {
      key = text.toStdString(); // a shifted character is what the key typed
    } else if(qt_key > 0x20 && qt_key < 0x7F) {
      key = std::string(1, static_cast<char>(QChar::toLower(static_cast<char32_t>(qt_key))));
      written |= held & shift_flag;
    }
  }
  // The pad is marked when the caller asks for it and the key is one of these characters, so 5 on
  // the pad becomes "#5", but "5" when numeric_pad is false.
  if(numeric_pad && (held & numeric_pad_flag) && key.size() == 1 && std::string_view("0123456789=/*-+.,").find(key[0]) != std::string_view::npos)
    written |= numeric_pad_flag;
  return string_for(written) + (key.empty() ? key_marker : key);
}

std::string glyphs_for_event_string(std::string const& event_string, std::size_t* key_start)
{
  QKeySequence const sequence = key_sequence_for_event_string(event_string);
  if(sequence.isEmpty()) {
    if(key_start)
      *key_start = 0;
    // With no Qt key to word, the key part is shown as it stands, without its modifiers.
    return event_string == key_marker ? std::string() : parse_event_string(event_string).key;
  }
  QString const whole = sequence.toString(QKeySequence::NativeText);
  // The key worded alone has the length of the tail of the whole text. For "Ctrl+Shift+K" that is
  // 1 of 12, so key_start is 11, counted in UTF-8 bytes.
  QString const key = QKeySequence(sequence[0].key()).toString(QKeySequence::NativeText);
  if(key_start)
    *key_start = whole.left(whole.size() - key.size()).toStdString().size();
  return whole.toStdString();
}

std::string glyphs_for_flags(std::uint64_t flags)
{
  if((flags & (shift_flag | control_flag | option_flag | command_flag)) == 0)
    return {};
  // Key_A is a placeholder that lets Qt word the modifiers; its one letter is cut off again,
  // leaving "Ctrl+Shift+" from "Ctrl+Shift+A".
  QKeySequence const sequence(QKeyCombination(qt_modifiers(flags & ~numeric_pad_flag), Qt::Key_A));
  QString const whole = sequence.toString(QKeySequence::NativeText);
  return whole.left(whole.size() - 1).toStdString();
}

} // namespace vez::toolkit
