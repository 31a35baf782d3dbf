// The base views: key state, background fills, focus given back by a
// viewer's controller, and the application window's key routing.
#include "../qt_harness.h"

#include <toolkit/application_window.h>
#include <toolkit/auto_responder.h>
#include <toolkit/background_fill_view.h>
#include <toolkit/key_state_view.h>

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Puts real widgets into shown windows, changes focus, activation or input, and checks what the
// views, the window and the current event then report. Activation and focus arrive through the
// event loop, so most tests wait on a condition with pump_both before they compare. A window is
// made inactive by activating a second one beside it. The assertion in this helper returns from
// the helper alone, so a calling test goes on after a failure here.
void activate(QWidget& window)
{
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(BaseViews, KeyStateFollowsWindowAndFocus)
{
  QWidget window;
  window.setAccessibleName(QStringLiteral("First"));
  auto* layout = new QVBoxLayout(&window);
  auto* view = new VezView;
  view->setFocusPolicy(Qt::StrongFocus);
  view->setAccessibleName(QStringLiteral("Key state view"));
  layout->addWidget(view);
  activate(window);
  view->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return (view->key_state() & VezView::first_responder) != 0; }));
  // The mask drops other bits the state may hold. All three must be set together: the window is
  // main and key, and the view has focus in it.
  EXPECT_EQ(view->key_state() & (VezView::window_main | VezView::window_key | VezView::first_responder),
            VezView::window_main | VezView::window_key | VezView::first_responder);

  QWidget other;
  other.setAccessibleName(QStringLiteral("Second"));
  activate(other);
  ASSERT_TRUE(ks::test::pump_both([&] { return (view->key_state() & VezView::window_key) == 0; }));
  // Losing the window clears the main bit as well, yet first_responder stays, because the view
  // remains the focus widget of its own inactive window.
  EXPECT_EQ(view->key_state() & (VezView::window_main | VezView::first_responder), VezView::first_responder);
}

TEST(BaseViews, FillsChooseTheValueForTheWindowsState)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* fill = new VezBackgroundFillView;
  fill->setMinimumSize(60, 20);
  layout->addWidget(fill);
  activate(window);
  ASSERT_TRUE(ks::test::pump_both([&] { return fill->is_active(); }));

  fill->set_inactive_fill(QColor(Qt::red));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fill->shown_fill())) << "only an inactive value: nothing while active";
  fill->set_active_fill(QColor(Qt::blue));
  EXPECT_EQ(fill->shown_fill(), VezBackgroundFillView::fill_t(QColor(Qt::blue)));

  QWidget other;
  activate(other);
  ASSERT_TRUE(ks::test::pump_both([&] { return !fill->is_active(); }));
  EXPECT_EQ(fill->shown_fill(), VezBackgroundFillView::fill_t(QColor(Qt::red)));
  // The monostate takes the inactive value away while the window is still inactive, so blue can
  // only come from the active value.
  fill->set_inactive_fill(std::monostate{});
  EXPECT_EQ(fill->shown_fill(), VezBackgroundFillView::fill_t(QColor(Qt::blue))) << "the active value serves both";

  // Reads a pixel from the middle of the rendered widget, so the painting is checked and not just
  // the value reported by shown_fill.
  QImage const picture = fill->grab().toImage();
  EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(Qt::blue));
}

TEST(BaseViews, ViewerGivesFocusBackWhenItsViewGoesAway)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* outside = new QLineEdit;
  outside->setAccessibleName(QStringLiteral("Outside"));
  auto* viewer_view = new QWidget;
  auto* inner_layout = new QVBoxLayout(viewer_view);
  auto* inside = new QLineEdit;
  inside->setAccessibleName(QStringLiteral("Inside"));
  inner_layout->addWidget(inside);
  layout->addWidget(outside);
  layout->addWidget(viewer_view);
  activate(window);
  outside->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return outside->hasFocus(); }));

  // Declared after the window, so it is destroyed before the window deletes viewer_view and the
  // fields.
  VezAutoResponderViewController controller(viewer_view);
  // The outside field must already hold focus here, since that is what the controller reports as
  // the previous responder.
  ASSERT_TRUE(controller.make_temporary_first_responder(inside));
  EXPECT_TRUE(inside->hasFocus());
  EXPECT_EQ(controller.previous_first_responder(), outside);
  viewer_view->hide();
  EXPECT_TRUE(ks::test::pump_both([&] { return outside->hasFocus(); }));

  // Focus that already left the viewer is not moved.
  viewer_view->show();
  controller.make_temporary_first_responder(inside);
  outside->setFocus();
  // A third field tells the two outcomes apart: a wrong give-back would land on the outside field,
  // the previous responder.
  auto* third = new QLineEdit;
  layout->addWidget(third);
  third->setFocus();
  ASSERT_TRUE(ks::test::pump_both([&] { return third->hasFocus(); }));
  viewer_view->hide();
  // There is no change to wait for, so events run for a short while to let a late focus move show
  // itself.
  ks::test::pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(third->hasFocus());
}

TEST(BaseViews, WindowControllerSeesKeyEquivalentsFirstAndBindingsGetTheRest)
{
  VezDeleteKeyWindow window;
  auto* field = new QLineEdit;
  field->setAccessibleName(QStringLiteral("Field"));
  window.setCentralWidget(field);
  int shortcut = 0;
  auto* action = new QAction(&window);
  action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  window.addAction(action);
  QObject::connect(action, &QAction::triggered, [&] { ++shortcut; });
  std::vector<std::string> controller, bindings;
  bool controller_takes = true;
  window.set_key_equivalent_handler([&](std::string const& key) { controller.push_back(key); return controller_takes; });
  // The bindings are static, shared by every such window, and this lambda refers to locals of the
  // test. It reports only Escape as handled.
  VezDeleteKeyWindow::set_key_bindings([&](std::string const& key) { bindings.push_back(key); return key == "\x1B"; });
  activate(window);
  field->setFocus();

  QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
  // Comparing the whole list also proves that one key press calls the handler exactly once.
  EXPECT_EQ(controller, std::vector<std::string>{"@k"});
  EXPECT_EQ(shortcut, 0);
  EXPECT_TRUE(field->text().isEmpty());

  controller_takes = false;
  QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(shortcut, 1) << "declined: the menu shortcut runs";

  QTest::keyClick(field, Qt::Key_Escape); // the field does not take Escape
  // One entry in all: neither Ctrl+K press reached the bindings, the first taken by the controller
  // and the second by the shortcut.
  EXPECT_EQ(bindings, std::vector<std::string>{"\x1B"});
  QTest::keyClick(field, Qt::Key_A);
  EXPECT_EQ(field->text(), QStringLiteral("a"));
  EXPECT_EQ(GetWindowForView(field), &window);
  // Cleared before the captured locals go out of scope; otherwise a later key press could call
  // into a dead stack frame.
  VezDeleteKeyWindow::set_key_bindings({});
}

} // namespace

#include <toolkit/input_gate.h>
#include <toolkit/key_mapping.h>

#include <platform/input_event.h>

#include <QtWidgets/QPushButton>

namespace {

// The core asks for the current event while a click or key is handled: its
// kind and the modifiers held, in the stored masks (Ctrl is Command).
TEST(CurrentEvent, ComesFromTheInputQtIsHandling)
{
  vez::toolkit::install_input_gate();
  QPushButton button(QStringLiteral("Open Link"));
  button.setAccessibleName(QStringLiteral("Open Link"));
  activate(button);
  std::optional<vez::input_event_t> seen;
  // The event is read inside the slot, while Qt is still handling the input that caused the click.
  QObject::connect(&button, &QPushButton::clicked, [&] { seen = vez::current_event(); });

  QTest::mouseClick(&button, Qt::LeftButton, Qt::ControlModifier);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, vez::input_event_t::kind_t::mouse);
  EXPECT_TRUE(VezIsAlternateKeyOrMouseEvent(vez::toolkit::command_flag, seen));
  EXPECT_FALSE(VezIsAlternateKeyOrMouseEvent(vez::option_key_mask, seen));

  // Emptied so that the next assertion can't pass on the event left by the mouse click.
  seen.reset();
  button.setFocus();
  // A button clicks when Space is released, so the slot runs during a key event and should see Alt
  // as the option mask.
  QTest::keyClick(&button, Qt::Key_Space, Qt::AltModifier);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, vez::input_event_t::kind_t::key);
  EXPECT_TRUE(VezIsAlternateKeyOrMouseEvent(vez::option_key_mask, seen));
}

} // namespace
