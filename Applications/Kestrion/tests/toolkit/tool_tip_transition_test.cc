// The tool tip's closing rule and placement, and the pane transition's
// window frame and hosting.
#include "../qt_harness.h"

#include <toolkit/animation.h>
#include <toolkit/tool_tip.h>
#include <toolkit/transition_view.h>

#include <foundation/user_defaults.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using vez::toolkit::tool_tip_rule_t;

// Animations end at once unless a test asks for them.
struct no_animations_t {
  no_animations_t() { vez::toolkit::set_animation_scale(0); }
  // The scale goes back to 1, not to the value found before, so a guard nested in another turns
  // animations on again for the rest of the outer one's scope.
  ~no_animations_t() { vez::toolkit::set_animation_scale(1); }
};

TEST(ToolTip, ClosingRuleForPointerMovement)
{
  // The frame covers x from 100 to 300 and y from 100 to 140; the points below are chosen by their
  // distance from those edges and from the recorded point.
  QRectF const frame(100, 100, 200, 40);
  tool_tip_rule_t const rule;
  std::optional<QPointF> recorded;
  EXPECT_FALSE(vez::toolkit::tool_tip_should_close(rule, 0.5, recorded, QPointF(500, 500), frame)) << "within the ignore period";
  EXPECT_FALSE(recorded) << "nothing recorded during the ignore period";
  EXPECT_FALSE(vez::toolkit::tool_tip_should_close(rule, 1.5, recorded, QPointF(90, 90), frame)) << "the first move records";
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, QPointF(90, 90));
  // The point is 4 left of the frame's edge at x = 100. It lies about 30 from the recorded (90,
  // 90), so only its nearness to the frame keeps the tool tip open.
  EXPECT_FALSE(vez::toolkit::tool_tip_should_close(rule, 1.6, recorded, QPointF(96, 120), frame)) << "within 5 points of the edge";
  // The distance is measured from (90, 90), which the call before must leave as recorded: had it
  // recorded (96, 120), this point would be some 35 away and would close the tool tip.
  EXPECT_FALSE(vez::toolkit::tool_tip_should_close(rule, 1.6, recorded, QPointF(90, 85), frame)) << "5 points away: not beyond the threshold";
  EXPECT_TRUE(vez::toolkit::tool_tip_should_close(rule, 1.6, recorded, QPointF(90, 84), frame)) << "6 points away, outside";
  EXPECT_FALSE(vez::toolkit::tool_tip_should_close(rule, 1.6, recorded, QPointF(150, 120), frame)) << "on the tool tip";

  // Turning the threshold off also overrides the ignore period and the recording step: the age is
  // 0 and no point is recorded, yet the rule says to close.
  tool_tip_rule_t unenforced;
  unenforced.enforce_threshold = false;
  std::optional<QPointF> none;
  EXPECT_TRUE(vez::toolkit::tool_tip_should_close(unenforced, 0, none, QPointF(0, 0), frame)) << "without the threshold any move closes";
}

TEST(ToolTip, PlacementKeepsItOnTheVisibleArea)
{
  // The area's top is at 25, so its bottom edge is at 25 + 1055 = 1080. A 200 × 40 tool tip
  // therefore fits with x up to 1920 - 200 = 1720 and y up to 1080 - 40 = 1040.
  QRect const visible(0, 25, 1920, 1055);
  QSize const size(200, 40);
  EXPECT_EQ(vez::toolkit::tool_tip_origin(QPoint(500, 300), size, visible), QPoint(500, 300));
  EXPECT_EQ(vez::toolkit::tool_tip_origin(QPoint(1850, 300), size, visible), QPoint(1720, 300)) << "moved left to stay whole";
  EXPECT_EQ(vez::toolkit::tool_tip_origin(QPoint(500, 10), size, visible), QPoint(500, 25)) << "above the area: its top at the area's top";
  EXPECT_EQ(vez::toolkit::tool_tip_origin(QPoint(500, 1070), size, visible), QPoint(500, 1040)) << "below: raised";
  EXPECT_EQ(vez::toolkit::tool_tip_origin(QPoint(-30, 300), size, visible), QPoint(0, 300));
  // Raising a height of 2000 to fit the bottom would give y = 1080 - 2000 = -920; the limit at the
  // top has to be applied after the one at the bottom.
  EXPECT_EQ(vez::toolkit::tool_tip_origin(QPoint(10, 10), QSize(200, 2000), visible), QPoint(10, 25)) << "taller than the area: the top wins";
}

TEST(ToolTip, ActionsCloseAtOnceAndMovementOnlyFarAway)
{
  // With the scale at 0 a fade ends inside the call that starts it, so visibility can be checked
  // straight after each action without running the event loop.
  no_animations_t quick;
  QWidget window;
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  struct case_t { char const* what; std::function<void()> act; };
  std::vector<case_t> const actions = {
    {"a click", [&] { QTest::mouseClick(&window, Qt::LeftButton); }},
    {"a key", [&] { QTest::keyClick(&window, Qt::Key_A); }},
    {"scrolling", [&] {
      QWheelEvent wheel(QPointF(10, 10), window.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(&window, &wheel);
    }},
  };
  // Each action closes the tool tip, so each case needs one of its own; the window is shared.
  for(case_t const& c : actions) {
    VezToolTip tip;
    tip.set_string_value(QStringLiteral("12 unread of 340"));
    tip.show_at_location(QPoint(40, 40));
    ASSERT_TRUE(tip.isVisible()) << c.what;
    c.act();
    EXPECT_FALSE(tip.watching()) << c.what;
    EXPECT_FALSE(tip.isVisible()) << c.what;
    EXPECT_EQ(tip.last_fade_was_slow(), std::optional<bool>(false)) << c.what << " fades quickly";
  }

  // With no ignore period the first move is recorded at once, and the test need not wait for the
  // tool tip to age. The key is removed at the end so that later tests get the default back.
  vez::defaults::set("VezToolTipMouseMoveIgnorePeriod", plist::any_t(int32_t(0)));
  VezToolTip tip;
  tip.show_at_location(QPoint(40, 40));
  QWindow* handle = window.windowHandle();
  auto move_to = [&](QPointF global) {
    QMouseEvent move(QEvent::MouseMove, handle->mapFromGlobal(global), handle->mapFromGlobal(global), global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
  };
  QRect const frame = tip.frameGeometry();
  // The start lies well outside the 5-point margin around the frame, so only the distance moved
  // decides.
  QPointF const start(frame.right() + 20, frame.bottom() + 20);
  move_to(start);
  move_to(start + QPointF(3, 3));
  EXPECT_TRUE(tip.isVisible()) << "the first move records, a small one keeps it";
  // This is 6 from the start but only about 4.2 from the move before. It closes the tool tip
  // because distance counts from the first recorded point, not from the latest one.
  move_to(start + QPointF(0, 6));
  EXPECT_FALSE(tip.isVisible());
  EXPECT_EQ(tip.last_fade_was_slow(), std::optional<bool>(true)) << "moving away fades slowly";
  vez::defaults::remove("VezToolTipMouseMoveIgnorePeriod");
}

// The window changes by the difference between the views: width 600 + (500 - 400) = 700, height
// 500 + (200 - 300) = 400.
TEST(Transition, WindowFrameKeepsTheTopLeftCorner)
{
  // 400 × 300 replaced by 500 × 200 in a window at (100, 100, 600, 500).
  EXPECT_EQ(vez::toolkit::transition_window_frame(QRect(100, 100, 600, 500), QSize(400, 300), QSize(500, 200)), QRect(100, 100, 700, 400));
  EXPECT_EQ(vez::toolkit::transition_window_frame(QRect(100, 100, 600, 500), QSize(400, 300), QSize(400, 0)), QRect(100, 100, 600, 200))
    << "no view: the window loses the old height";

  // A frame that fits is moved, not resized: 900 + 700 passes the right edge at 1280, so x becomes
  // 1280 - 700 = 580. Only a frame larger than the screen loses size.
  QRect const screen(0, 0, 1280, 800);
  struct case_t { QRect frame, expected; char const* what; };
  std::vector<case_t> const cases = {
    {QRect(100, 100, 700, 400), QRect(100, 100, 700, 400), "inside"},
    {QRect(900, 100, 700, 400), QRect(580, 100, 700, 400), "past the right edge: moved left"},
    {QRect(-50, -20, 700, 400), QRect(0, 0, 700, 400), "past the left and top edges"},
    {QRect(100, 600, 700, 400), QRect(100, 400, 700, 400), "past the bottom: moved up"},
    {QRect(0, 0, 1500, 900), QRect(0, 0, 1280, 800), "larger than the screen: cut"},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(vez::toolkit::keep_frame_on_screen(c.frame, screen), c.expected) << c.what;
}

TEST(Transition, ViewsAreReplacedAndFocusLetGo)
{
  no_animations_t quick;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* pane = new VezTransitionView;
  column->addWidget(pane);
  window.setGeometry(100, 100, 400, 300);
  window.show();
  window.activateWindow();
  // A widget reports focus only in the active window, so the focus checks below depend on this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(pane->sizeHint().height(), 0) << "an empty pane takes no room";

  QWidget general;
  general.setAccessibleName(QStringLiteral("General"));
  general.resize(400, 300);
  auto* field = new QLineEdit(&general);
  field->setAccessibleName(QStringLiteral("Downloads folder"));
  QWidget accounts;
  accounts.setAccessibleName(QStringLiteral("Accounts"));
  accounts.resize(500, 200);

  pane->set_subview(&general);
  // The layout settles in the event loop; the window's geometry is a usable base for the later
  // differences only after that.
  ASSERT_TRUE(ks::test::pump_both([&] { return pane->size() == QSize(400, 300); }));
  QRect const before = window.geometry();
  field->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return field->hasFocus(); }));

  pane->set_subview(&accounts);
  EXPECT_FALSE(field->hasFocus()) << "focus in the old view is let go";
  EXPECT_EQ(pane->hosted_subviews(), QList<QWidget*>{&accounts}) << "an invisible transition ends at once";
  EXPECT_EQ(general.parentWidget(), nullptr) << "the old view is handed back";
  EXPECT_FALSE(general.isVisible());
  EXPECT_EQ(window.geometry().topLeft(), before.topLeft());
  EXPECT_EQ(window.geometry().size(), QSize(before.width() + 100, before.height() - 100));

  pane->set_subview(&accounts);
  EXPECT_EQ(pane->hosted_subviews(), QList<QWidget*>{&accounts}) << "the same view again does nothing";

  pane->set_subview(nullptr);
  EXPECT_TRUE(pane->hosted_subviews().isEmpty());
  // Going from 300 to 200 took 100 off the height, and removing the second view takes its 200 as
  // well: 300 in all.
  EXPECT_EQ(window.geometry().height(), before.height() - 300) << "the window loses the old view's height";
  EXPECT_EQ(pane->sizeHint().height(), 0);
}

TEST(Transition, TwoQuickTransitionsLeaveOnlyTheLastView)
{
  // The transitions must take time here, or the first would be over before the second starts and
  // two views would never be hosted together.
  vez::toolkit::set_animation_scale(1);
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* pane = new VezTransitionView;
  column->addWidget(pane);
  window.setGeometry(100, 100, 400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Declared after the window, these are destroyed before it. The third is still hosted at the end
  // and leaves its parent by itself, so the window does not delete a stack object.
  QWidget first, second, third;
  first.resize(300, 200);
  second.resize(320, 220);
  third.resize(340, 240);
  pane->set_subview(&first);
  pane->set_subview(&second);
  EXPECT_EQ(pane->hosted_subviews().size(), 2) << "old and new while the transition runs";
  pane->set_subview(&third);
  int finished = 0;
  QObject::connect(pane, &VezTransitionView::transition_finished, [&] { ++finished; });
  ASSERT_TRUE(ks::test::pump_both([&] { return finished > 0; }));
  // The extra wait gives a replaced transition time to report its end too; without it the count of
  // 1 would only show that the wait above stopped at the first signal.
  ks::test::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(finished, 1) << "only the latest transition finishes";
  EXPECT_EQ(pane->hosted_subviews(), QList<QWidget*>{&third});
  EXPECT_EQ(first.parentWidget(), nullptr);
  EXPECT_EQ(second.parentWidget(), nullptr);
  EXPECT_EQ(pane->subview(), &third);
}

} // namespace
