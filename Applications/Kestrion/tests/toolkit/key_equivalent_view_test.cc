// The shortcut recorder: recording, clearing with Delete, Escape and the
// clear button, what it shows, and that it keeps only well-formed event
// strings.
#include "../qt_harness.h"

#include <toolkit/key_equivalent_view.h>
#include <toolkit/rollover_button.h>

#include <foundation/utf8.h>

#include <QtGui/QAccessible>
#include <QtGui/QAction>
#include <QtGui/QKeyEvent>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// A window with the recorder above a plain line edit that can take the focus away from it. Both
// are created without a parent and handed to the window through the layout, so destroying the
// fixture destroys them too.
struct recorder_window_t {
  QWidget window;
  VezKeyEquivalentView* view = new VezKeyEquivalentView;
  QLineEdit* other = new QLineEdit;

  recorder_window_t()
  {
    auto* column = new QVBoxLayout(&window);
    column->addWidget(view);
    other->setAccessibleName(QStringLiteral("Name"));
    column->addWidget(other);
    window.show();
    window.activateWindow();
    // An EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
};

// Delivers a single key press straight to the widget, with no release. Unlike QTest::keyClick() it
// does not try shortcuts first, and the text can be one that no ordinary key would give.
void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers, QString const& text = {})
{
  QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(target, &down);
}

TEST(KeyEquivalentView, ClickRecordsTheNextKeyAsAnEventString)
{
  recorder_window_t fixture;
  VezKeyEquivalentView* view = fixture.view;
  QSignalSpy values(view, &VezKeyEquivalentView::value_changed);
  QAction shortcut(QStringLiteral("Compose"));
  // The same combination that is recorded below. If the view let the key through while recording,
  // this action would trigger and the count would not be 0.
  shortcut.setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
  fixture.window.addAction(&shortcut);
  QSignalSpy fired(&shortcut, &QAction::triggered);

  QTest::mouseClick(view, Qt::LeftButton);
  ASSERT_TRUE(view->recording());
  EXPECT_TRUE(view->hasFocus());
  EXPECT_EQ(view->display_string(), QStringLiteral("\u2026"));

  press(view, Qt::Key_Control, Qt::ControlModifier);
  press(view, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(view->display_string(), QStringLiteral("Ctrl+Shift+")) << "held modifiers show while recording";
  // A release event still carries the modifier that is being let go, here Shift and then Control.
  // The display must drop the released key itself, or it would still show Ctrl+ after the second
  // release.
  QKeyEvent release_shift(QEvent::KeyRelease, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
  QApplication::sendEvent(view, &release_shift);
  QKeyEvent release_control(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier);
  QApplication::sendEvent(view, &release_control);
  EXPECT_EQ(view->display_string(), QStringLiteral("\u2026"));

  // Sent with keyClick() so that the window's shortcuts are tried as they are for real typing,
  // which gives the action above its chance to fire.
  QTest::keyClick(view, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(view->recording());
  // The capital letter already stands for Shift, so no "$" is written.
  EXPECT_EQ(view->event_string(), "@K") << "stored as an event string";
  EXPECT_EQ(view->display_string(), QStringLiteral("Ctrl+Shift+K")) << "shown in the desktop's words";
  EXPECT_EQ(fired.count(), 0) << "a key being recorded reaches no menu";
  ASSERT_EQ(values.count(), 1);
  EXPECT_EQ(values.front().front().toString(), QStringLiteral("@K"));
  ASSERT_NE(view->clear_button(), nullptr);
  EXPECT_TRUE(view->clear_button()->isVisible());

  view->set_event_string("@K");
  EXPECT_EQ(values.count(), 1) << "the same shortcut again is no change";

  // Space starts recording from the keyboard; Escape is then recorded.
  QTest::keyClick(view, Qt::Key_Space);
  ASSERT_TRUE(view->recording());
  EXPECT_FALSE(view->clear_button()->isVisible()) << "no clear button while recording";
  QTest::keyClick(view, Qt::Key_Escape);
  // While recording, Escape is a key like the others and is stored. It clears a shortcut only
  // outside recording.
  EXPECT_EQ(view->event_string(), "\x1B");
  EXPECT_EQ(view->display_string(), QStringLiteral("Esc"));
}

// Covers the keys outside recording, where their effect depends on whether a shortcut is set: with
// none they are left alone, with one they remove it.
TEST(KeyEquivalentView, DeleteEscapeAndTheClearButtonClear)
{
  recorder_window_t fixture;
  VezKeyEquivalentView* view = fixture.view;
  view->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return view->hasFocus(); }));

  // Without a shortcut the keys go on to the window.
  for(Qt::Key key : {Qt::Key_Escape, Qt::Key_Backspace, Qt::Key_Delete}) {
    // The event is built by hand because the test has to read its accepted flag afterwards. An
    // ignored key press is what Qt offers to the parent widgets.
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(view, &down);
    EXPECT_FALSE(down.isAccepted()) << "passed on: " << key;
  }
  struct case_t { Qt::Key key; char const* name; };
  for(case_t const& c : {case_t{Qt::Key_Backspace, "Backspace"}, case_t{Qt::Key_Delete, "Delete"}, case_t{Qt::Key_Escape, "Escape"}}) {
    // Set again for each key, because the previous round cleared it.
    view->set_event_string("~@p");
    ASSERT_TRUE(view->clear_button()->isVisible());
    QTest::keyClick(view, c.key);
    EXPECT_EQ(view->event_string(), "") << c.name;
    EXPECT_FALSE(view->clear_button()->isVisible()) << c.name;
    EXPECT_TRUE(view->display_string().isEmpty()) << c.name;
  }

  view->set_event_string("@r");
  // The button lies inside the view, where a click normally starts recording, so the recording
  // state is checked after the click as well.
  QTest::mouseClick(view->clear_button(), Qt::LeftButton);
  EXPECT_EQ(view->event_string(), "");
  EXPECT_FALSE(view->clear_button()->isVisible());
  EXPECT_FALSE(view->recording()) << "the clear button does not start recording";
}

TEST(KeyEquivalentView, AnotherWindowEndsRecordingAndKeepsTheShortcut)
{
  recorder_window_t fixture;
  VezKeyEquivalentView* view = fixture.view;
  // A shortcut is set beforehand, so the test can tell recording that ended with the old value
  // from recording that cleared it.
  view->set_event_string("@s");
  QTest::mouseClick(view, Qt::LeftButton);
  ASSERT_TRUE(view->recording());
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  // Losing the active window reaches the view through events, so the end of recording is waited
  // for.
  ASSERT_TRUE(ks::test::pump_both([&] { return !view->recording(); }));
  EXPECT_EQ(view->event_string(), "@s");
  EXPECT_EQ(view->display_string(), QStringLiteral("Ctrl+S"));

  // Focus moving to another field ends recording too.
  fixture.window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&fixture.window));
  QTest::mouseClick(view, Qt::LeftButton);
  ASSERT_TRUE(view->recording());
  fixture.other->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return !view->recording(); }));
  QTest::keyClick(fixture.other, Qt::Key_A);
  EXPECT_EQ(fixture.other->text(), QStringLiteral("a")) << "keys reach other views once recording ended";
}

// Tests the check on its own first, then the two ways into the view: a string set by code and a
// key pressed while recording.
TEST(KeyEquivalentView, OnlyWellFormedEventStringsAreKept)
{
  struct case_t { char const* what; std::string text; bool recordable; };
  // What decides is the key after the modifiers: it has to be there and be a valid character, also
  // beyond the basic plane. The surrogate is given both as literal bytes and from utf8::to_s(),
  // which does not refuse it, so the check can't rely on the encoder.
  std::vector<case_t> const cases = {
    {"Ctrl+K", "@k", true},
    {"a key beyond the basic plane", "@\xF0\x9F\x98\x80", true},
    {"Forward Delete", "\xEF\x9C\xA8", true},
    {"empty", "", false},
    {"modifiers only, then the marker", "@\xEF\xBF\xBF", false},
    {"an encoded surrogate", "@\xED\xA0\x80", false},
    {"the surrogate as the encoder writes it", "@" + utf8::to_s(0xD800), false},
    {"beyond U+10FFFF", "@\xF4\x90\x80\x80", false},
    {"a six-byte form", "@" + utf8::to_s(0x7FFFFFFF), false},
    {"an over-long form", "@\xC0\xAF", false},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(vez::toolkit::is_recordable_event_string(c.text), c.recordable) << c.what;

  recorder_window_t fixture;
  VezKeyEquivalentView* view = fixture.view;
  view->set_event_string("@" + utf8::to_s(0xDFFF));
  EXPECT_EQ(view->event_string(), "") << "a value that is not well-formed is not taken";

  QTest::mouseClick(view, Qt::LeftButton);
  ASSERT_TRUE(view->recording());
  // A lone surrogate typed by an input method, and a key with no name.
  press(view, Qt::Key_unknown, Qt::ControlModifier, QString(QChar(0xD800)));
  // Only half of a surrogate pair arrives as text, which can't be stored as a character, even
  // though the key code itself is a large valid number.
  press(view, static_cast<Qt::Key>(0x1F600), Qt::NoModifier, QString(QChar(0xDE00)));
  EXPECT_TRUE(view->recording()) << "nothing recordable was pressed";
  EXPECT_EQ(view->event_string(), "");
  // The same recording is still open after the two refused presses and takes the first usable key,
  // which ends up as "~" for Alt followed by the function-key character for F5.
  QTest::keyClick(view, Qt::Key_F5, Qt::AltModifier);
  EXPECT_EQ(view->event_string(), "~\xEF\x9C\x88");
  EXPECT_TRUE(vez::toolkit::is_recordable_event_string(view->event_string()));
}

TEST(KeyEquivalentView, ScreenReadersSeeATextFieldWithTheShortcut)
{
  recorder_window_t fixture;
  VezKeyEquivalentView* view = fixture.view;
  view->set_event_string("$@n");
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::EditableText);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Key Equivalent"));
  EXPECT_EQ(accessible->text(QAccessible::Description), QStringLiteral("Key Equivalent"));
  // The value is the text shown to the user, not the stored "$@n".
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Ctrl+Shift+N"));
  view->set_recording(true);
  // The view displays an ellipsis at this point, so the accessible value can't simply be the
  // display string.
  EXPECT_EQ(accessible->text(QAccessible::Value), QString()) << "the placeholder is no value";
  view->set_recording(false);
  QAccessibleInterface* clear = QAccessible::queryAccessibleInterface(view->clear_button());
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->text(QAccessible::Name), QStringLiteral("Remove key equivalent"));
}

} // namespace
