// The rollover button's images and pointer signals, and the scope bar with
// none, one and many labels.
#include "../qt_harness.h"

#include <toolkit/rollover_button.h>
#include <toolkit/scope_bar.h>

#include <QtGui/QAccessible>
#include <QtGui/QCursor>
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Checks the rollover button first through the free function that chooses its images, then as a
// live widget fed with hand-made enter and leave events. The scope bar goes the same way: the
// index arithmetic alone, then selection through calls, clicks, keys and menu actions. Icons are
// told apart by cache key, so a comparison needs the very icon that was handed in. Signal spies
// count the changes, which shows both that a change is reported and that a repeat is not. Whatever
// depends on the active window has to go through the activation helper first.
QIcon scope_test_icon(QColor colour)
{
  // A new pixmap on each call gives each icon its own cache key, even for a repeated colour, while
  // copies of one icon share its key.
  QPixmap pixmap(8, 8);
  pixmap.fill(colour);
  return QIcon(pixmap);
}

void scope_test_activate(QWidget& window)
{
  window.show();
  window.activateWindow();
  // Activation is granted by the window system and arrives as an event, so it has to be waited
  // for. A failed ASSERT returns from this helper only; the calling test records the failure and
  // goes on.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(RolloverButton, ImagesFollowPointerAndWindowState)
{
  using B = VezRolloverButton;
  QIcon const regular = scope_test_icon(Qt::red), pressed = scope_test_icon(Qt::green), rollover = scope_test_icon(Qt::blue);
  QIcon const inactive_regular = scope_test_icon(Qt::gray), inactive_pressed = scope_test_icon(Qt::black), inactive_rollover = scope_test_icon(Qt::cyan);
  B::images_t const all = {regular, pressed, rollover, inactive_regular, inactive_pressed, inactive_rollover};
  // A set without inactive images, to show that an inactive window then falls back on the active
  // ones.
  B::images_t const close = {regular, pressed, rollover, {}, {}, {}};
  B::images_t const only_regular = {regular, {}, {}, {}, {}, {}};
  struct case_t { char const* what; B::images_t const* images; bool inside, active; QIcon image, alternate; };
  // The alternate is the image while pressed. Inside the button it is the active pressed image
  // even when the window is inactive; only outside and inactive does it change. There a missing
  // inactive pressed image gives the regular image, not the pressed one, as the "close" row shows:
  // regular and regular, though pressed is set.
  std::vector<case_t> const cases = {
    {"all, inside, active", &all, true, true, rollover, pressed},
    {"all, inside, inactive", &all, true, false, inactive_rollover, pressed},
    {"all, outside, active", &all, false, true, regular, pressed},
    {"all, outside, inactive", &all, false, false, inactive_regular, inactive_pressed},
    {"close, outside, inactive", &close, false, false, regular, regular},
    {"close, inside, inactive", &close, true, false, rollover, pressed},
    {"regular only, inside, active", &only_regular, true, true, regular, {}},
    {"regular only, inside, inactive", &only_regular, true, false, regular, {}},
    {"regular only, outside, active", &only_regular, false, true, regular, {}},
    {"regular only, outside, inactive", &only_regular, false, false, regular, regular},
  };
  for(case_t const& c : cases) {
    auto const [image, alternate] = choose_rollover_images(*c.images, c.inside, c.active);
    EXPECT_EQ(image.cacheKey(), c.image.cacheKey()) << c.what;
    EXPECT_EQ(alternate.isNull(), c.alternate.isNull()) << c.what;
    // Keys are compared only where an icon is expected; for the rows with an empty alternate the
    // null check above is the whole test.
    if(!c.alternate.isNull())
      EXPECT_EQ(alternate.cacheKey(), c.alternate.cacheKey()) << c.what;
  }
}

TEST(RolloverButton, EnterAndLeaveAreSignalledOnceAndHidingLeaves)
{
  QWidget window;
  auto* button = new VezRolloverButton(&window);
  button->setAccessibleName(QStringLiteral("Remove"));
  button->set_image(VezRolloverButton::regular, scope_test_icon(Qt::red));
  button->set_image(VezRolloverButton::rollover, scope_test_icon(Qt::blue));
  // The pointer is moved away before the window shows, so that no real enter event sets the inside
  // state or adds to the counts.
  QCursor::setPos(QPoint(5000, 5000));
  scope_test_activate(window);
  EXPECT_TRUE(button->active());
  EXPECT_FALSE(button->mouse_inside());
  // The spies start after activation, so they count only what the events below cause.
  QSignalSpy entered(button, &VezRolloverButton::mouse_did_enter);
  QSignalSpy left(button, &VezRolloverButton::mouse_did_leave);
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), button->mapToGlobal(QPointF(2, 2)));
  // sendEvent delivers before it returns, so the counts can be read at once. The second enter
  // finds the pointer already inside and must stay silent.
  QApplication::sendEvent(button, &enter);
  QApplication::sendEvent(button, &enter);
  EXPECT_EQ(entered.count(), 1);
  EXPECT_EQ(button->shown_image().cacheKey(), button->image(VezRolloverButton::rollover).cacheKey());
  button->hide();
  EXPECT_EQ(left.count(), 1) << "hiding the button under the pointer leaves it";
  // Hiding has already reported the leave, so a leave event that comes afterwards must not be
  // reported again.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_EQ(left.count(), 1);
  EXPECT_EQ(button->shown_image().cacheKey(), button->image(VezRolloverButton::regular).cacheKey());
  button->show();
  EXPECT_EQ(entered.count(), 1) << "shown again away from the pointer";

  QWidget other;
  scope_test_activate(other);
  // The loss of activation reaches the button through the event loop, hence the pumping rather
  // than a direct check.
  ASSERT_TRUE(ks::test::pump_both([&] { return !button->active(); }));
  window.showFullScreen();
  ASSERT_TRUE(ks::test::pump_both([&] { return button->active(); })) << "a full-screen window keeps its buttons active";
}

TEST(ScopeBar, NextAndPreviousWithNoneOneAndManyLabels)
{
  struct case_t { std::uint64_t selected, count; std::optional<std::uint64_t> next, previous; };
  // Both directions wrap around: with 3 labels, next from 2 gives 0 and previous from 0 gives 2. A
  // count of zero has no index to offer and gives nullopt, whatever was selected. Previous from
  // not-found is (2^63 - 2) mod 3, which is 0.
  std::vector<case_t> const cases = {
    {0, 0, std::nullopt, std::nullopt},
    {VezScopeBar::not_found, 0, std::nullopt, std::nullopt},
    {0, 1, 0, 0},
    {2, 3, 0, 1},
    {0, 3, 1, 2},
    // No selection steps from the not-found value itself: 2^63 mod 3 is 2.
    {VezScopeBar::not_found, 3, 2, 0},
  };
  for(case_t const& c : cases) {
    EXPECT_EQ(scope_bar_next_index(c.selected, c.count), c.next) << c.selected << " of " << c.count;
    EXPECT_EQ(scope_bar_previous_index(c.selected, c.count), c.previous) << c.selected << " of " << c.count;
  }

  VezScopeBar empty;
  QSignalSpy empty_changes(&empty, &VezScopeBar::value_changed);
  empty.select_next_button();
  empty.select_previous_button();
  // A bar without labels holds index 0, not the not-found value.
  EXPECT_EQ(empty.selected_index(), 0u);
  EXPECT_EQ(empty_changes.count(), 0) << "a bar without labels does nothing";
  EXPECT_TRUE(empty.buttons().isEmpty());

  VezScopeBar one;
  one.set_labels({QStringLiteral("All")});
  // With a single label the step wraps onto itself: (0 + 1) mod 1 is 0, and the button must stay
  // checked.
  one.select_next_button();
  EXPECT_EQ(one.selected_index(), 0u);
  EXPECT_TRUE(one.buttons().front()->isChecked());

  VezScopeBar many;
  many.set_labels({QStringLiteral("Installed"), QStringLiteral("Updates"), QStringLiteral("Available")});
  QSignalSpy changes(&many, &VezScopeBar::value_changed);
  many.set_selected_index(2);
  many.select_next_button();
  EXPECT_EQ(many.selected_index(), 0u);
  many.select_previous_button();
  EXPECT_EQ(many.selected_index(), 2u);
  many.select_previous_button();
  EXPECT_EQ(many.selected_index(), 1u);
  // The four changes are 0 to 2, 2 to 0, 0 to 2 and 2 to 1; the spy was attached after the labels
  // were set.
  ASSERT_EQ(changes.count(), 4);
  EXPECT_EQ(changes.back().front().value<std::uint64_t>(), 1u);
  QList<QPushButton*> const buttons = many.buttons();
  EXPECT_FALSE(buttons[0]->isChecked());
  EXPECT_TRUE(buttons[1]->isChecked());
  many.set_selected_index(1);
  EXPECT_EQ(changes.count(), 4) << "the same index is no change";
}

TEST(ScopeBar, ClicksSelectAndEmptySelection)
{
  QWidget window;
  auto* bar = new VezScopeBar(&window);
  (new QVBoxLayout(&window))->addWidget(bar);
  bar->set_labels({QStringLiteral("Mail"), QStringLiteral("Themes"), QStringLiteral("Commands")});
  scope_test_activate(window);
  QSignalSpy changes(bar, &VezScopeBar::value_changed);
  // The button pointers are kept to be compared further down: equal pointers after setting the
  // same labels prove that the buttons were not replaced.
  QList<QPushButton*> buttons = bar->buttons();
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  EXPECT_EQ(bar->selected_index(), 1u);
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  EXPECT_EQ(bar->selected_index(), 1u) << "without empty selection a click keeps the button on";
  EXPECT_TRUE(buttons[1]->isChecked());
  EXPECT_EQ(changes.count(), 1);

  // From here on a click on the checked button clears the selection, and the signal carries the
  // not-found value instead of an index.
  bar->set_allows_empty_selection(true);
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  EXPECT_EQ(bar->selected_index(), VezScopeBar::not_found);
  for(QPushButton* button : buttons)
    EXPECT_FALSE(button->isChecked());
  ASSERT_EQ(changes.count(), 2);
  EXPECT_EQ(changes.back().front().value<std::uint64_t>(), VezScopeBar::not_found);

  bar->set_labels({QStringLiteral("Mail"), QStringLiteral("Themes"), QStringLiteral("Commands")});
  EXPECT_EQ(bar->buttons(), buttons) << "the same labels do not rebuild";

  // Keyboard: Tab reaches a button, arrows move the selection.
  bar->set_selected_index(0);
  buttons[0]->setFocus();
  QTest::keyClick(buttons[0], Qt::Key_Right);
  EXPECT_EQ(bar->selected_index(), 1u);
  EXPECT_TRUE(buttons[1]->hasFocus());
  // Left from 1 gives 0, and Left from 0 wraps to the last label, 2. Each key goes to the button
  // that the previous step should have focused, since focus moves with the selection.
  QTest::keyClick(buttons[1], Qt::Key_Left);
  QTest::keyClick(buttons[0], Qt::Key_Left);
  EXPECT_EQ(bar->selected_index(), 2u);
}

TEST(ScopeBar, GoToMenuAndAccessibility)
{
  QWidget window;
  auto* bar = new VezScopeBar(&window);
  (new QVBoxLayout(&window))->addWidget(bar);
  QStringList labels;
  // Ten labels are one more than the digits 1 to 9 can serve as shortcuts.
  for(int i = 1; i <= 10; ++i)
    labels << QStringLiteral("Source %1").arg(i);
  bar->set_labels(labels);
  bar->set_selected_index(3);

  QMenu inactive;
  // The window has not been shown yet, so the menu gets a single disabled placeholder instead of
  // the labels.
  bar->update_go_to_menu(&inactive);
  ASSERT_EQ(inactive.actions().size(), 1) << "not in the active window";
  EXPECT_EQ(inactive.actions().front()->text(), QStringLiteral("No Sources"));
  EXPECT_FALSE(inactive.actions().front()->isEnabled());

  scope_test_activate(window);
  QMenu menu;
  bar->update_go_to_menu(&menu);
  QList<QAction*> const items = menu.actions();
  ASSERT_EQ(items.size(), 10);
  EXPECT_EQ(items[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_1));
  EXPECT_EQ(items[8]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_9));
  EXPECT_TRUE(items[9]->shortcut().isEmpty()) << "a tenth label has no key equivalent";
  EXPECT_TRUE(items[3]->isChecked());
  // Triggering an item selects in the bar by position: item 6 is "Source 7", because the labels
  // count from 1.
  items[6]->trigger();
  EXPECT_EQ(bar->selected_index(), 6u);

  QAccessibleInterface* group = QAccessible::queryAccessibleInterface(bar);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->role(), QAccessible::Grouping);
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(bar->buttons()[6]);
  ASSERT_NE(button, nullptr);
  // The radio button role tells assistive technology that the buttons are choices within one
  // group, with the checked state following the selection.
  EXPECT_EQ(button->role(), QAccessible::RadioButton);
  EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Source 7"));
  EXPECT_TRUE(button->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(bar->buttons()[0])->state().checked);
}

} // namespace
