// The rule editor on the offscreen platform, driven as the conditions
// editor will drive it: rows built from dictionaries and read back, rows
// added and removed with their buttons, subrows of compound rows, the
// placeholder, the check box, shared criteria chains, focus kept across a
// removal, keyboard selection and Tab order through a row.
#include "../qt_harness.h"
#include "../rule_editor_driver.h"

#include <toolkit/rule_editor.h>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using ks::test::conditions_driver_t;
using row_type_t = VezRuleEditor::row_type_t;

// The "disabled" key goes in only when it is true. The tests compare whole maps, and a map holding
// "disabled" as false is not equal to one without the key, so an enabled row must read back with
// just "field" and "text".
QVariantMap condition(char const* field, char const* text, bool disabled = false)
{
  QVariantMap values{{QStringLiteral("field"), QString::fromLatin1(field)}, {QStringLiteral("text"), QString::fromLatin1(text)}};
  if(disabled)
    values.insert(QStringLiteral("disabled"), true);
  return values;
}

// The row that the driver's add button is expected to produce. It is compared by value with what
// the editor reads back, so it has to change together with the driver's own default.
QVariantMap default_condition()
{
  return condition("Subject", "");
}

// ASSERT_TRUE leaves only this helper, not the test that called it. A null button, such as one
// from a failed qobject_cast, is reported and not clicked, and the caller goes on with its next
// line.
void click_with(QAbstractButton* button, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton, modifiers);
}

// Puts the driver's view into a real top-level window. The window is declared after the driver, so
// it is destroyed first and takes the view, by then its child, with it while the driver still
// exists.
struct window_t {
  conditions_driver_t driver;
  QWidget window;
  window_t()
  {
    window.setAccessibleName(QStringLiteral("Rule"));
    (new QVBoxLayout(&window))->addWidget(driver.view());
    window.resize(640, 300);
  }
  // The tests that check focus need this first, since a widget gets the application's focus only
  // in an active window. As in click_with, a failed wait ends this method but not the calling
  // test.
  void activate()
  {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  VezRuleEditor* editor() { return driver.rule_editor(); }
};

TEST(RuleEditor, AddRemoveAndReadDictionariesBack)
{
  window_t w;
  VezRuleEditor* editor = w.editor();
  w.driver.show_placeholder();
  // The placeholder occupies index 0 like a row and has an add button there, but it has no values,
  // which is why the result is nullopt and not an empty map.
  EXPECT_TRUE(editor->has_no_real_rows());
  EXPECT_EQ(editor->values_for_row(0), std::nullopt);
  EXPECT_EQ(editor->focusPolicy(), Qt::NoFocus) << "the placeholder takes no focus";
  w.activate();

  // The placeholder's add button: the new row replaces it.
  click_with(editor->add_button_for_row(0));
  EXPECT_FALSE(editor->has_no_real_rows());
  // One row and not two: the placeholder gave up index 0 to the new row.
  ASSERT_EQ(editor->number_of_rows(), 1);
  EXPECT_EQ(w.driver.dictionaries(), (QList<std::optional<QVariantMap>>{default_condition()}));

  // build_row fills the existing row 0 again, while add_row appends, so two rows are expected
  // after these calls.
  w.driver.build_row(0, condition("Subject", "invoice"));
  w.driver.add_row(condition("From", "ann@example.org", true));
  EXPECT_EQ(w.driver.dictionaries(), (QList<std::optional<QVariantMap>>{condition("Subject", "invoice"), condition("From", "ann@example.org", true)}));
  // The first display value of a condition row is its check box. It is checked for an enabled row,
  // so the "disabled" entry shows as unchecked.
  EXPECT_FALSE(static_cast<QAbstractButton*>(editor->display_values_for_row(1).front())->isChecked());

  // Add after row 0, remove row 2.
  int const added = w.driver.added;
  // The counter is compared with the value read just before the click, so additions made earlier
  // in the test do not matter.
  click_with(editor->add_button_for_row(0));
  EXPECT_EQ(w.driver.added, added + 1);
  EXPECT_EQ(w.driver.dictionaries(), (QList<std::optional<QVariantMap>>{condition("Subject", "invoice"), default_condition(), condition("From", "ann@example.org", true)}));
  // The row inserted at index 1 pushed the "From" row from 1 to 2, so index 2 now removes that
  // one.
  click_with(editor->remove_button_for_row(2));
  EXPECT_EQ(w.driver.dictionaries(), (QList<std::optional<QVariantMap>>{condition("Subject", "invoice"), default_condition()}));

  // The check box: its row is set again with "disabled".
  click_with(qobject_cast<QAbstractButton*>(editor->display_values_for_row(0).front()));
  EXPECT_EQ(w.driver.toggled, 1);
  // The click changes the row's dictionary in place: "Subject" and "text" are kept, "disabled" is
  // added, and the row count stays at 2.
  EXPECT_EQ(editor->values_for_row(0), condition("Subject", "invoice", true));
  EXPECT_EQ(editor->number_of_rows(), 2);

  // Removing every row brings the placeholder back.
  click_with(editor->remove_button_for_row(1));
  // Once this last row is gone, index 0 is the placeholder again. Its remove button still exists
  // but is hidden, so the lookup below returns a button that can be asked.
  click_with(editor->remove_button_for_row(0));
  EXPECT_TRUE(editor->has_no_real_rows());
  EXPECT_TRUE(editor->remove_button_for_row(0)->isHidden()) << "the placeholder cannot be removed";
}

TEST(RuleEditor, CompoundRowsHoldTheirSubrows)
{
  window_t w;
  VezRuleEditor* editor = w.editor();
  // The last argument of add_row is the parent's index. The two calls with 0 give rows 1 and 2
  // below the compound row, and the call without a parent gives top-level row 3.
  w.driver.add_row({{QStringLiteral("any"), false}}, row_type_t::compound);
  w.driver.add_row(condition("To", "team"), row_type_t::simple, 0);
  w.driver.add_row(condition("Body", "agenda"), row_type_t::simple, 0);
  w.driver.add_row(condition("Subject", "minutes"));
  w.activate();
  EXPECT_EQ(editor->subrows_for_row(0), (QList<int>{1, 2}));
  // Here -1 stands for the top level. Only direct children are listed, so rows 1 and 2 are missing
  // from this answer.
  EXPECT_EQ(editor->subrows_for_row(-1), (QList<int>{0, 3}));
  EXPECT_FALSE(editor->has_no_real_rows()) << "row 0 is compound";

  // Rows of one shape share one chain; the compound row has its own. The
  // chain's links lead to the driver's last prototype.
  QList<QWidget*> const simple = editor->criteria_for_row(1);
  ASSERT_EQ(simple.size(), 3);
  EXPECT_EQ(editor->criteria_for_row(2), simple);
  EXPECT_EQ(editor->criteria_for_row(3), simple);
  EXPECT_NE(editor->criteria_for_row(0), simple);
  // Three simple rows and one compound row make two chains, because the count goes by shape and
  // not by row.
  EXPECT_EQ(editor->criteria_chain_count(), 2u);
  EXPECT_EQ(editor->target_of(simple[0]), simple[1]);
  EXPECT_EQ(editor->target_of(simple[1]), simple[2]);
  EXPECT_EQ(editor->target_of(simple[2]), nullptr);
  EXPECT_NE(simple[0], editor->check_box_button()) << "a copy, not the prototype";
  // Criteria are shared between rows, but display values are not: each of the three controls
  // exists once per row, so that rows can show different contents.
  EXPECT_EQ(editor->display_values_for_row(1).size(), 3);
  EXPECT_NE(editor->display_values_for_row(1).front(), editor->display_values_for_row(2).front()) << "each row has its own controls";

  // The compound row's add button appends a subrow; with Alt, a compound one.
  click_with(editor->add_button_for_row(0));
  // Row 0 already had subrows 1 and 2, so the new one lands at 3, the end of its subtree, and the
  // top-level "Subject" row moves on to 4.
  EXPECT_EQ(editor->parent_for_row(3), 0);
  EXPECT_EQ(editor->values_for_row(3), default_condition());
  // Row 1 is simple, so its button adds a sibling directly after it. The new compound row takes
  // index 2 and the former rows 2 and 3 become 3 and 4, still under row 0.
  click_with(editor->add_button_for_row(1), Qt::AltModifier);
  EXPECT_EQ(editor->row_type_for_row(2), row_type_t::compound);
  EXPECT_EQ(editor->parent_for_row(2), 0);
  EXPECT_EQ(editor->values_for_row(2), (QVariantMap{{QStringLiteral("any"), true}}));
  EXPECT_EQ(editor->subrows_for_row(0), (QList<int>{1, 2, 3, 4}));

  // Subrows are indented under their parent.
  int const top = editor->display_values_for_row(0).front()->mapTo(editor, QPoint()).x();
  int const nested = editor->display_values_for_row(1).front()->mapTo(editor, QPoint()).x();
  EXPECT_GT(nested, top);

  // Removing the compound row takes its subrows with it.
  click_with(editor->remove_button_for_row(0));
  EXPECT_EQ(w.driver.dictionaries(), (QList<std::optional<QVariantMap>>{condition("Subject", "minutes")}));
}

TEST(RuleEditor, NotificationsFollowThePathOfTheChange)
{
  window_t w;
  VezRuleEditor* editor = w.editor();
  w.driver.add_row(condition("Subject", "a"));
  EXPECT_EQ(w.driver.added, 0) << "programmatic insertions never reach did_add_row";
  // With the last argument true the insertion is reported, and the count goes from 0 to 1.
  EXPECT_TRUE(editor->insert_row(1, row_type_t::simple, -1, true));
  EXPECT_EQ(w.driver.added, 1);
  // Ignoring changes silences the report but not the edit: insert_row still returns true and the
  // row is there afterwards.
  editor->set_ignore_changes(true);
  EXPECT_TRUE(editor->insert_row(2, row_type_t::simple, -1, true));
  editor->set_ignore_changes(false);
  EXPECT_EQ(w.driver.added, 1) << "nothing is told while changes are ignored";
  // The editor holds three rows at this point, so index 9 lies past the end and the insertion is
  // refused.
  EXPECT_FALSE(editor->insert_row(9, row_type_t::simple, -1, true));
  EXPECT_FALSE(editor->insert_row(1, row_type_t::simple, 0)) << "a simple row holds no subrows";

  int const removed = w.driver.removed;
  editor->clear_rows();
  EXPECT_EQ(editor->number_of_rows(), 0);
  EXPECT_EQ(w.driver.removed, removed) << "clearing tells no removal";
  EXPECT_FALSE(editor->has_no_real_rows()) << "no rows is not the placeholder";
  // Clearing an editor that has no rows must be harmless too.
  editor->clear_rows();
}

TEST(RuleEditor, FocusStaysInTheRowThatTakesTheRemovedPlace)
{
  window_t w;
  VezRuleEditor* editor = w.editor();
  w.driver.add_row(condition("Subject", "one"));
  w.driver.add_row(condition("From", "two"));
  w.driver.add_row(condition("To", "three"));
  w.activate();
  // Looks the control up afresh at each call, since the widget found at an index changes with
  // every removal. Index 2 is the last of a condition row's three controls.
  auto field_of = [editor](int row) { return editor->display_values_for_row(row).at(2); };

  field_of(1)->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return QApplication::focusWidget() == field_of(1); }));
  // Of "Subject", "From" and "To" the middle row goes. "To" moves from index 2 to 1 and its field
  // receives the focus.
  editor->remove_rows({1}, true);
  EXPECT_EQ(QApplication::focusWidget(), field_of(1)) << "the row that now has index 1";

  field_of(1)->setFocus();
  // Now row 1 is the last one, so its removal leaves no row at that index and the focus falls back
  // to row 0.
  editor->remove_rows({1}, true);
  EXPECT_EQ(QApplication::focusWidget(), field_of(0)) << "past the end: the last row";

  // Removing another row leaves the focus alone.
  w.driver.add_row(condition("Body", "four"));
  field_of(0)->setFocus();
  editor->remove_rows({1}, true);
  EXPECT_EQ(QApplication::focusWidget(), field_of(0));

  // Up and Down select rows while the editor has the focus, marking them.
  w.driver.add_row(condition("Body", "five"));
  // The focus has to be on the editor itself and not on a control inside a row for the arrow keys
  // to move the selection.
  editor->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return editor->hasFocus(); }));
  QTest::keyClick(editor, Qt::Key_Down);
  EXPECT_EQ(editor->selected_row_indexes(), std::set<int>{0});
  // Two more presses with two rows: the first moves the selection from 0 to 1, the second finds no
  // further row and leaves it at 1.
  QTest::keyClick(editor, Qt::Key_Down);
  QTest::keyClick(editor, Qt::Key_Down);
  EXPECT_EQ(editor->selected_row_indexes(), std::set<int>{1});
  auto* box = qobject_cast<VezCheckBoxButton*>(editor->display_values_for_row(1).front());
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->row_selected());
  // Moving the focus into a field takes it from the editor, which must clear the mark on the check
  // box of row 1.
  field_of(0)->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return !editor->hasFocus(); }));
  EXPECT_FALSE(box->row_selected()) << "marks only while the editor has the focus";
}

TEST(RuleEditor, TabRunsThroughARowAndEveryControlIsNamed)
{
  window_t w;
  VezRuleEditor* editor = w.editor();
  w.driver.add_row(condition("Subject", "one"));
  w.driver.add_row(condition("From", "two"));
  w.activate();

  QList<QWidget*> expected;
  // The stops of a row are its own controls, then the remove button, then the add button. With
  // three controls in each condition row that makes five stops per row and ten in all.
  for(int row = 0; row < 2; ++row) {
    expected.append(editor->display_values_for_row(row));
    expected.append(editor->remove_button_for_row(row));
    expected.append(editor->add_button_for_row(row));
  }
  for(QWidget* control : expected)
    EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();

  expected.front()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(ks::test::pump_both([&] { return QApplication::focusWidget() == expected.front(); }));
  // Stop 0 already has the focus, so the loop starts at 1. Each key goes to whichever widget has
  // the focus, so one wrong stop shows up in the stops after it as well.
  for(qsizetype i = 1; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected[i]) << "stop " << i << ": " << QApplication::focusWidget()->accessibleName().toStdString();
  }
  // Shift+Tab goes back through the same stops.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  // The loop ended on the last stop, index 9, so one step back is index 8, the remove button of
  // row 1.
  EXPECT_EQ(QApplication::focusWidget(), expected[expected.size() - 2]);

  // Space on the focused add button adds a row, as a click does; with Alt,
  // a compound row.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QWidget* add = QApplication::focusWidget();
  ASSERT_EQ(add, editor->add_button_for_row(1));
  // The same button is used for both presses, so it must survive the insertion. Each press inserts
  // directly after row 1: the simple row lands at 2, then the compound row takes 2 and pushes the
  // simple one to 3.
  QTest::keyClick(add, Qt::Key_Space);
  EXPECT_EQ(editor->number_of_rows(), 3);
  EXPECT_EQ(editor->row_type_for_row(2), row_type_t::simple);
  QTest::keyClick(add, Qt::Key_Space, Qt::AltModifier);
  EXPECT_EQ(editor->number_of_rows(), 4);
  EXPECT_EQ(editor->row_type_for_row(2), row_type_t::compound);
}

// A control made elsewhere: a container of a pop-up and a play button that
// copies itself for new rows.
class rule_test_sound_control_t final : public QWidget, public VezRuleEditorCopyable {
public:
  rule_test_sound_control_t()
  {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    sounds = new QComboBox;
    sounds->addItems({QStringLiteral("message-new-email"), QStringLiteral("bell")});
    sounds->setAccessibleName(QStringLiteral("Sound"));
    play = new QToolButton;
    play->setText(QStringLiteral("Play"));
    play->setAccessibleName(QStringLiteral("Play sound"));
    play->setFocusPolicy(Qt::StrongFocus);
    line->addWidget(sounds);
    line->addWidget(play);
  }
  // Returns a fresh control without a parent, so the caller has to place or delete it. The chosen
  // sound is not carried over: a copy starts at the first entry.
  QWidget* copy_for_rule_editor() const override { return new rule_test_sound_control_t; }
  QComboBox* sounds;
  QToolButton* play;
};

TEST(RuleEditor, HostsAnyWidgetAndTabsThroughItsParts)
{
  window_t w;
  VezRuleEditor* editor = w.editor();
  rule_test_sound_control_t prototype;
  // The row is inserted empty and filled by set_row below. Between begin_row and end_row each
  // control asked for becomes part of the row that end_row returns.
  editor->insert_row(0, row_type_t::simple, -1);
  w.driver.begin_row();
  w.driver.instance_of_control(editor->check_box_button());
  // The class has no Q_OBJECT macro, so qobject_cast cannot be used on it and dynamic_cast is
  // needed.
  auto* sound = dynamic_cast<rule_test_sound_control_t*>(w.driver.instance_of_control(&prototype));
  ASSERT_TRUE(sound);
  VezRuleEditorViewController::built_row_t const row = w.driver.end_row();
  // The dictionary is handed over separately from the controls. The test never sets the pop-up to
  // "bell", yet "bell" is read back, so the values come from this map.
  editor->set_row(row.criteria, row.display_values, QVariantMap{{QStringLiteral("sound"), QStringLiteral("bell")}}, 0);
  w.activate();
  EXPECT_EQ(editor->values_for_row(0), (QVariantMap{{QStringLiteral("sound"), QStringLiteral("bell")}}));
  // The play button lies inside the row's second control and is not a display value itself, but it
  // must still lead to row 0.
  EXPECT_EQ(editor->row_for_display_value(sound->play), 0);

  // The container is not a stop itself; its two parts are, which gives five stops.
  QList<QWidget*> const expected = {editor->display_values_for_row(0).front(), sound->sounds, sound->play, editor->remove_button_for_row(0), editor->add_button_for_row(0)};
  expected.front()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(ks::test::pump_both([&] { return QApplication::focusWidget() == expected.front(); }));
  for(qsizetype i = 1; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected[i]) << "stop " << i;
  }
}

} // namespace

namespace {

TEST(RuleEditorControls, TextGrowsTheFieldAndEqualTitlesAreKept)
{
  QLineEdit* field = VezCreateRuleEditorTextField(80);
  field->setText(QStringLiteral("a"));
  // The result says that this kind of widget can be sized, not that it grew: it is true here
  // although the width stays at 80, and false for the plain label below.
  EXPECT_TRUE(vez::toolkit::size_to_fit_with_minimum_width(field, field->minimumWidth()));
  EXPECT_EQ(field->minimumWidth(), 80) << "short text never shrinks the field";
  field->setText(QString(60, QLatin1Char('m')));
  EXPECT_TRUE(vez::toolkit::size_to_fit_with_minimum_width(field, field->minimumWidth()));
  // The width must exceed the bare text, since a line edit also needs room for its frame and
  // margins.
  EXPECT_GT(field->minimumWidth(), field->fontMetrics().horizontalAdvance(field->text()));
  QLabel label;
  EXPECT_FALSE(vez::toolkit::size_to_fit_with_minimum_width(&label, 10));
  delete field;

  VezPopUpButton* pop_up = VezCreateRuleEditorPopUpButton(60);
  vez::toolkit::add_item_with_title(pop_up, QStringLiteral("Inbox"), 1);
  // The second "Inbox" must not replace the first. The titles are equal, so only the data, 1 and
  // 2, tells the items apart.
  vez::toolkit::add_item_with_title(pop_up, QStringLiteral("Inbox"), 2);
  ASSERT_EQ(pop_up->items().size(), 2);
  EXPECT_EQ(pop_up->items().at(1)->data(), QVariant(2));
  EXPECT_FALSE(pop_up->pulls_down());
  delete pop_up;
}

} // namespace
