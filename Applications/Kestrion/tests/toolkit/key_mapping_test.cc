// Event strings stay as stored; only the Qt boundary maps them (Command→Ctrl,
// Option→Alt, Control→Meta).
#include <toolkit/key_mapping.h>

#include <QtGui/QKeyEvent>

#include <gtest/gtest.h>

using namespace vez::toolkit;

namespace {

// Each modifier is checked in three directions: from Qt to the flag, from the flag to Qt, and from
// the flag to its character in event strings.
TEST(KeyMapping, ModifierTableBothWays)
{
  struct row_t { std::uint64_t flag; Qt::KeyboardModifier qt; char character; };
  for(row_t const& row : {row_t{command_flag, Qt::ControlModifier, '@'}, row_t{option_flag, Qt::AltModifier, '~'},
                          row_t{control_flag, Qt::MetaModifier, '^'}, row_t{shift_flag, Qt::ShiftModifier, '$'},
                          row_t{numeric_pad_flag, Qt::KeypadModifier, '#'}}) {
    EXPECT_EQ(platform_flags(row.qt), row.flag) << row.character;
    EXPECT_EQ(qt_modifiers(row.flag), Qt::KeyboardModifiers(row.qt)) << row.character;
    EXPECT_EQ(string_for(row.flag), std::string(1, row.character));
  }
  // The flags are combined in a different order than the characters come out. The written order is
  // fixed, so one combination has one spelling and strings can be compared directly.
  EXPECT_EQ(string_for(command_flag | shift_flag | option_flag | control_flag | numeric_pad_flag), "#^~$@");
}

// The last character is the key and what comes before it are modifiers, which is why a modifier
// character at the end is taken as the key. Their order makes no difference when reading.
TEST(KeyMapping, EventStringsToShortcuts)
{
  struct case_t { char const* event_string; QKeySequence expected; };
  case_t const cases[] = {
    {"@s", QKeySequence(Qt::CTRL | Qt::Key_S)},
    {"@S", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)}, // a capital implies Shift
    {"$@s", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)},
    {"~^x", QKeySequence(Qt::ALT | Qt::META | Qt::Key_X)},
    {"^~\xEF\x9C\x80", QKeySequence(Qt::META | Qt::ALT | Qt::Key_Up)},
    {"@\xEF\x9C\x84", QKeySequence(Qt::CTRL | Qt::Key_F1)},
    {"#5", QKeySequence(Qt::KeypadModifier | Qt::Key_5)},
    {"@\x7F", QKeySequence(Qt::CTRL | Qt::Key_Backspace)},
    {"@ ", QKeySequence(Qt::CTRL | Qt::Key_Space)},
    {"@@", QKeySequence(Qt::CTRL | Qt::Key_At)},   // two Command characters: the key is "@"
    {"^@", QKeySequence(Qt::META | Qt::Key_At)},   // only modifier characters: the last is the key
    {"", QKeySequence()},
    {"\xEF\xBF\xBF", QKeySequence()},
    {"@\xEF\xBF\xBF", QKeySequence()},             // a key that produced no characters
  };
  for(case_t const& c : cases)
    EXPECT_EQ(key_sequence_for_event_string(c.event_string), c.expected) << c.event_string;
}

TEST(KeyMapping, KeyEventsToEventStrings)
{
  // The keypad value is passed separately from the event's modifiers. The two rows for 5 both
  // carry KeypadModifier, yet only the one with true gets the "#".
  struct case_t { int key; Qt::KeyboardModifiers modifiers; char const* text; bool keypad; char const* expected; };
  // Shift is folded into the character where it changes it, giving "A" or "!", and written as "$"
  // where it can't, as for the arrow key. In the third row the text is a control character, so the
  // letter has to come from the key code.
  case_t const cases[] = {
    {Qt::Key_A, Qt::NoModifier, "a", false, "a"},
    {Qt::Key_A, Qt::ShiftModifier, "A", false, "A"},
    {Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, "\x01", false, "@A"},
    {Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, "!", false, "@!"},
    {Qt::Key_A, Qt::MetaModifier, "a", false, "^a"},
    {Qt::Key_A, Qt::AltModifier, "a", false, "~a"},
    {Qt::Key_Up, Qt::ShiftModifier, "", false, "$\xEF\x9C\x80"},
    {Qt::Key_5, Qt::KeypadModifier, "5", true, "#5"},
    {Qt::Key_5, Qt::KeypadModifier, "5", false, "5"},
    {Qt::Key_unknown, Qt::ControlModifier, "", false, "@\xEF\xBF\xBF"},
  };
  for(case_t const& c : cases) {
    QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf8(c.text));
    EXPECT_EQ(event_string_for_key_event(event, c.keypad), c.expected) << c.expected;
  }
}

TEST(KeyMapping, DisplayFollowsTheDesktop)
{
  // Starts at a value no case expects, so a call that leaves it alone is noticed.
  std::size_t key_start = 99;
  EXPECT_EQ(glyphs_for_event_string("@s", &key_start), "Ctrl+S");
  // "Ctrl+" takes up positions 0 to 4, so the key begins at 5.
  EXPECT_EQ(key_start, 5u);
  EXPECT_EQ(glyphs_for_event_string("@S"), glyphs_for_event_string("$@s"));
  EXPECT_EQ(glyphs_for_event_string("", &key_start), "");
  EXPECT_EQ(key_start, 0u);
  EXPECT_EQ(glyphs_for_flags(0), "");
  EXPECT_EQ(glyphs_for_flags(command_flag), "Ctrl+");
  std::string const all = glyphs_for_flags(command_flag | option_flag | control_flag | shift_flag);
  // Looks for each name on its own, so the order in which the desktop lists modifiers is left
  // open.
  for(char const* name : {"Ctrl+", "Alt+", "Meta+", "Shift+"})
    EXPECT_NE(all.find(name), std::string::npos) << name;
}

} // namespace
