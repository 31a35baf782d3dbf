// Thread arcs: the geometry (positions, arcs, depth limit, flattening,
// parity), hit testing, that every arc stays inside low views and for
// replies listed before their parent, and the view's hover tool tips,
// clicks, keyboard and vertical form.
#include "../qt_harness.h"

#include <toolkit/thread_arcs_layout.h>
#include <toolkit/thread_arcs_view.h>

#include <foundation/user_defaults.h>

#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPalette>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>

namespace {

namespace ta = vez::thread_arcs;

double cot_degrees(double degrees)
{
  return 1 / std::tan(degrees * std::numbers::pi / 180);
}

TEST(ThreadArcsLayout, PositionsArcsAndDepth)
{
  // One node sits at the centre.
  ta::layout_t const one = ta::layout(1, {0, 0, 400, 100}, 60, 5);
  ASSERT_EQ(one.positions.size(), 1u);
  EXPECT_DOUBLE_EQ(one.positions[0], 200);
  EXPECT_DOUBLE_EQ(one.center_y, 50);

  // Two nodes in a wide view that is not tall: 2 (h - 10) cot(A/2) apart,
  // and the arc touches the depth limit h - 10 exactly.
  ta::layout_t const two = ta::layout(2, {0, 0, 1000, 60}, 60, 5);
  EXPECT_NEAR(two.step, 2 * 20 * cot_degrees(30), 1e-9);
  ta::arc_t const touching = ta::arc(two, 1, 0);
  EXPECT_NEAR(touching.depth, 20, 1e-9);
  EXPECT_FALSE(touching.flattened());
  EXPECT_NEAR(touching.radius, touching.half_span / std::sin(std::numbers::pi / 3), 1e-9);

  // A reply three places later: flattened at the depth limit.
  ta::layout_t const four = ta::layout(4, {0, 0, 1000, 60}, 60, 5);
  ta::arc_t const flat = ta::arc(four, 3, 0);
  EXPECT_TRUE(flat.flattened());
  EXPECT_NEAR(flat.depth, 20, 1e-9);
  EXPECT_NEAR(flat.right - flat.left, 3 * four.step, 1e-9);

  // Even positions hang below the line (larger y on screen), odd rise.
  EXPECT_TRUE(ta::arc(four, 2, 1).below);
  EXPECT_GT(ta::arc(four, 2, 1).extreme_y(), four.center_y);
  EXPECT_FALSE(ta::arc(four, 3, 2).below);
  EXPECT_LT(ta::arc(four, 3, 2).extreme_y(), four.center_y);

  // Many nodes in a narrow view: the hover squares shrink to step / 2.5.
  ta::layout_t const crowded = ta::layout(50, {0, 0, 100, 60}, 60, 5);
  EXPECT_DOUBLE_EQ(crowded.step, 2);
  EXPECT_DOUBLE_EQ(crowded.hover_half, 0.8);
  EXPECT_DOUBLE_EQ(four.hover_half, 9);

  // Offset bounds move everything with them.
  ta::layout_t const offset = ta::layout(1, {30, 40, 400, 100}, 60, 5);
  EXPECT_DOUBLE_EQ(offset.positions[0], 230);
  EXPECT_DOUBLE_EQ(offset.center_y, 90);

  EXPECT_TRUE(ta::layout(0, {0, 0, 400, 100}, 60, 5).positions.empty());
}

TEST(ThreadArcsLayout, ParentsResolveToTheFirstMatch)
{
  std::vector<std::uint64_t> const nodes = {7, 8, 7, 9};
  std::vector<std::optional<std::uint64_t>> const parents = {std::nullopt, 7, 8, 42};
  std::vector<std::optional<std::size_t>> const expected = {std::nullopt, 0, 1, std::nullopt};
  EXPECT_EQ(ta::ref_indexes(nodes, parents), expected);
}

TEST(ThreadArcsLayout, HitTesting)
{
  ta::layout_t const layout = ta::layout(4, {0, 0, 1000, 60}, 60, 5);
  struct case_t {
    char const* what;
    double x, y;
    std::optional<std::size_t> expected;
  };
  double const s = layout.hover_half, cy = layout.center_y;
  std::vector<case_t> const cases = {
    {"first centre", layout.positions[0], cy, 0},
    {"last centre", layout.positions[3], cy, 3},
    {"inside the square's corner", layout.positions[1] - s, cy - s, 1},
    {"just past the square's right edge", layout.positions[1] + s, cy, std::nullopt},
    {"above the square", layout.positions[2], cy - s - 0.5, std::nullopt},
    {"between two nodes", (layout.positions[1] + layout.positions[2]) / 2, cy, std::nullopt},
    {"far outside", -50, -50, std::nullopt},
  };
  for(case_t const& c : cases)
    EXPECT_EQ(ta::hit_test(layout, c.x, c.y), c.expected) << c.what;

  // All nodes on one spot (no height for spacing): the first in list order.
  ta::layout_t const piled = ta::layout(3, {0, 0, 300, 20}, 60, 5);
  EXPECT_EQ(ta::hit_test(piled, 150, 10), std::optional<std::size_t>(0));
  EXPECT_EQ(ta::hit_test(ta::layout(0, {0, 0, 300, 60}, 60, 5), 150, 30), std::nullopt);
}

// Low views and replies listed before their parent: every arc as stroked
// (its path plus half the pen) and every node circle stays in the view.
TEST(ThreadArcsLayout, LowViewsAndForwardRepliesDrawInside)
{
  std::mt19937 random(11);
  double const pen = 1.5 / 2;
  for(double height : {2.0, 3.0, 5.0, 9.0, 12.0, 19.0, 19.9, 20.0, 24.0, 60.0, 200.0}) {
    for(double width : {30.0, 300.0, 1200.0}) {
      for(double angle : {20.0, 60.0, 90.0, 120.0}) {
        std::size_t const count = 1 + random() % 40;
        ta::layout_t const layout = ta::layout(count, {0, 0, width, height}, angle, 5);
        EXPECT_GE(layout.depth_limit, 0) << height;
        EXPECT_LE(layout.node_radius, std::max(height / 2, 0.5)) << height;
        for(double x : layout.positions) {
          EXPECT_GE(x, 0);
          EXPECT_LE(x, width);
        }
        for(std::size_t i = 0; i < count; ++i) {
          // Parents anywhere in the list, after the reply as often as before.
          std::size_t const parent = random() % count;
          if(parent == i)
            continue;
          ta::arc_t const arc = ta::arc(layout, i, parent);
          std::string const what = "height " + std::to_string(height) + " width " + std::to_string(width) + " angle " + std::to_string(angle) + " arc " + std::to_string(i) + "->" + std::to_string(parent);
          EXPECT_GE(arc.depth, 0) << what;
          EXPECT_LE(arc.depth, layout.depth_limit + 1e-9) << what;
          QRectF const drawn = VezThreadArcsView::arc_path(arc, layout.angle).boundingRect().adjusted(-pen, -pen, pen, pen);
          if(arc.half_span > 0.01) {
            EXPECT_GE(drawn.top(), -1e-6) << what;
            EXPECT_LE(drawn.bottom(), height + 1e-6) << what;
            // Up to a right angle an arc spans no wider than its two ends
            // (within a pixel: Qt draws the circles as Bezier segments).
            if(angle <= 90) {
              EXPECT_NEAR(drawn.left() + pen, std::min(layout.positions[i], layout.positions[parent]), 1.0) << what;
              EXPECT_NEAR(drawn.right() - pen, std::max(layout.positions[i], layout.positions[parent]), 1.0) << what;
            }
          }
        }
      }
    }
  }
}

// A delegate that names nodes and records clicks.
class arcs_test_delegate_t final : public VezThreadArcsDelegate {
public:
  std::optional<QString> tool_tip_for_node(VezThreadArcsView*, std::uint64_t node) override { return QStringLiteral("Message %1").arg(node); }
  void selected_node(VezThreadArcsView*, std::uint64_t node) override { selected.push_back(node); }
  std::vector<std::uint64_t> selected;
};

VezThreadArcsNodes arcs_test_thread()
{
  // 100 <- 101, 100 <- 102, 101 <- 103, and 104 replies to 105, listed later.
  return std::make_shared<std::vector<VezThreadArcsNode> const>(std::vector<VezThreadArcsNode>{
    {100, std::nullopt, {}}, {101, 100, QColor(Qt::red)}, {102, 100, {}}, {103, 101, {}}, {104, 105, {}}, {105, std::nullopt, {}}});
}

void arcs_test_mouse(QWidget& view, QEvent::Type type, QPointF at)
{
  QMouseEvent event(type, at, view.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &event);
}

TEST(ThreadArcsView, HoverShowsToolTipAndClickSelects)
{
  VezThreadArcsView view;
  arcs_test_delegate_t delegate;
  view.set_delegate(&delegate);
  view.resize(600, 80);
  view.show();
  VezThreadArcsNodes const nodes = arcs_test_thread();
  view.set_threading_nodes(nodes);
  EXPECT_EQ(view.ref_index(1), std::optional<std::size_t>(0));
  EXPECT_EQ(view.ref_index(4), std::optional<std::size_t>(5)) << "a parent listed after its reply";
  ta::layout_t const layout = view.current_layout();
  ASSERT_EQ(layout.positions.size(), 6u);

  arcs_test_mouse(view, QEvent::MouseMove, {layout.positions[2], layout.center_y});
  EXPECT_EQ(view.hovered_index(), std::optional<std::size_t>(2));
  EXPECT_EQ(view.toolTip(), QStringLiteral("Message 102"));
  arcs_test_mouse(view, QEvent::MouseButtonPress, {layout.positions[2], layout.center_y});
  arcs_test_mouse(view, QEvent::MouseButtonRelease, {layout.positions[2], layout.center_y});
  EXPECT_EQ(delegate.selected, std::vector<std::uint64_t>{102});

  // The very same list changes nothing; another one is laid out anew.
  view.set_threading_nodes(nodes);
  EXPECT_EQ(view.hovered_index(), std::optional<std::size_t>(2));
  view.set_threading_nodes(arcs_test_thread());
  EXPECT_EQ(view.hovered_index(), std::nullopt);
  EXPECT_TRUE(view.toolTip().isEmpty());

  // Away from every node: no tool tip, and a click reports nothing.
  arcs_test_mouse(view, QEvent::MouseMove, {1, 1});
  arcs_test_mouse(view, QEvent::MouseButtonRelease, {1, 1});
  EXPECT_TRUE(view.toolTip().isEmpty());
  EXPECT_EQ(delegate.selected.size(), 1u);

  EXPECT_TRUE(view.set_selected_nodes({101}));
  EXPECT_FALSE(view.set_selected_nodes({101})) << "an equal selection needs no redraw";
  EXPECT_TRUE(view.set_selected_nodes({}));

  // No nodes: hovering and clicking anywhere report nothing.
  view.set_threading_nodes(std::make_shared<std::vector<VezThreadArcsNode> const>());
  arcs_test_mouse(view, QEvent::MouseMove, {300, 40});
  arcs_test_mouse(view, QEvent::MouseButtonRelease, {300, 40});
  EXPECT_EQ(delegate.selected.size(), 1u);
}

// The node under the pointer stands out from the other nodes on a light
// and on a dark background alike: darker on light, lighter on dark.
TEST(ThreadArcsView, TheHoveredNodeStandsOutInLightAndDark)
{
  struct row_t {
    char const* name;
    QColor window, text, base;
  };
  row_t const rows[] = {
    { "light", QColor(239, 239, 239), QColor(Qt::black), QColor(Qt::white) },
    { "dark", QColor(45, 45, 48), QColor(230, 230, 230), QColor(30, 30, 30) },
  };
  for(row_t const& row : rows) {
    QPalette const former = QApplication::palette();
    QPalette palette = former;
    palette.setColor(QPalette::Window, row.window);
    palette.setColor(QPalette::WindowText, row.text);
    palette.setColor(QPalette::Base, row.base);
    palette.setColor(QPalette::Text, row.text);
    QApplication::setPalette(palette);
    {
      VezThreadArcsView view;
      view.resize(600, 80);
      view.show();
      view.set_threading_nodes(arcs_test_thread());
      ta::layout_t const layout = view.current_layout();
      ASSERT_EQ(layout.positions.size(), 6u);
      arcs_test_mouse(view, QEvent::MouseMove, {layout.positions[2], layout.center_y});
      ASSERT_EQ(view.hovered_index(), std::optional<std::size_t>(2));
      QImage const image = view.grab().toImage();
      auto const lightness = [&](std::size_t i) {
        return image.pixelColor(QPoint(int(layout.positions[i]), int(layout.center_y))).lightness();
      };
      int const background = row.base.lightness();
      int const hovered = lightness(2), other = lightness(3);
      // Further from the background than the other nodes are.
      EXPECT_GT(std::abs(hovered - background), std::abs(other - background) + 20) << row.name << " " << hovered << " " << other;
    }
    QApplication::setPalette(former);
  }
}

TEST(ThreadArcsView, KeyboardAndVerticalForm)
{
  VezThreadArcsView view;
  arcs_test_delegate_t delegate;
  view.set_delegate(&delegate);
  view.set_is_vertical(true);
  view.resize(80, 600);
  view.show();
  view.set_threading_nodes(arcs_test_thread());
  EXPECT_EQ(view.accessibleName(), QStringLiteral("Thread arcs"));

  // The line runs from the top down: the first node is above the last.
  ta::layout_t const layout = view.current_layout();
  QPointF const first = view.from_line({layout.positions[0], layout.center_y});
  QPointF const last = view.from_line({layout.positions[5], layout.center_y});
  EXPECT_DOUBLE_EQ(first.x(), 40);
  EXPECT_LT(first.y(), last.y());
  arcs_test_mouse(view, QEvent::MouseMove, last);
  EXPECT_EQ(view.toolTip(), QStringLiteral("Message 105"));

  // Down, Down, Return: the second message; End, Up, Space: the fifth.
  view.setFocus();
  view.set_threading_nodes(arcs_test_thread());
  QTest::keyClick(&view, Qt::Key_Down);
  QTest::keyClick(&view, Qt::Key_Down);
  EXPECT_EQ(view.accessibleDescription(), QStringLiteral("Message 101"));
  QTest::keyClick(&view, Qt::Key_Return);
  QTest::keyClick(&view, Qt::Key_End);
  QTest::keyClick(&view, Qt::Key_Up);
  QTest::keyClick(&view, Qt::Key_Space);
  EXPECT_EQ(delegate.selected, (std::vector<std::uint64_t>{101, 104}));
}

// The angle and colours follow the user defaults in every view at once.
TEST(ThreadArcsView, FollowsTheDefaults)
{
  VezThreadArcsView first, second;
  EXPECT_DOUBLE_EQ(first.angle(), 60);
  char const* arguments[] = {"kestrion", "-VezThreadArcsAngle", "90", "-VezThreadArcsOtherArcsColor", "#336699"};
  vez::defaults::set_arguments(5, arguments);
  EXPECT_TRUE(ks::test::pump_both([&] { return first.angle() == 90 && second.angle() == 90; }));
  EXPECT_EQ(second.other_arcs_color(), QColor(0x33, 0x66, 0x99));
  EXPECT_EQ(first.current_layout().angle, std::numbers::pi / 2);
  char const* none[] = {"kestrion"};
  vez::defaults::set_arguments(1, none);
  EXPECT_TRUE(ks::test::pump_both([&] { return first.angle() == 60; }));
  EXPECT_EQ(first.other_arcs_color(), QColor::fromRgbF(0.6f, 0.6f, 0.6f));
}

} // namespace
