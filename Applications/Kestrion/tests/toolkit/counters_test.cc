// The counters on the window icon and the launcher, the tray items, and the
// count badge of list cells: geometry, the choice of what shows where, and
// that nothing repaints when no number changed.
#include "../qt_harness.h"

#include <toolkit/application_icon.h>
#include <toolkit/badge_button.h>
#include <toolkit/status_bar_counters.h>

#include <test_support/defaults_pin.h>

#include <QtGui/QContextMenuEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vez::toolkit;
using testing::ElementsAre;

counter_t counter(std::uint64_t count, char const* position, QColor color = QColor(0x3478f6))
{
  counter_t result;
  result.count = count;
  result.position = QString::fromLatin1(position);
  result.color = color;
  return result;
}

TEST(IconCounters, BadgeRectanglesSitAtTheirCornersAndNeverNarrowerThanHigh)
{
  struct row_t {
    char const* position;
    QSizeF text;
    bool old_style;
    QRectF expected;
  };
  QSizeF const icon(128, 128);
  row_t const rows[] = {
    // Two digits at the bottom left: (tw + 16) wide, (th + 17) high.
    { "bottomLeft", { 30, 20 }, false, { 0, 128 - 37, 46, 37 } },
    // One digit is a circle.
    { "bottomRight", { 10, 20 }, false, { 128 - 37, 128 - 37, 37, 37 } },
    { "topRight", { 60, 20 }, false, { 128 - 76, 0, 76, 37 } },
    { "topLeft", { 60, 20 }, true, { 0, 0, 74, 35 } },
  };
  for(row_t const& row : rows)
    EXPECT_EQ(icon_counters::badge_rect(icon, row.text, QString::fromLatin1(row.position), row.old_style), row.expected)
      << row.position;
}

TEST(IconCounters, TheLauncherShowsTheTopRightCounterOnlyWhenChosen)
{
  auto const launcher = [](std::vector<counter_t> const& counters, bool standard) {
    return icon_counters::plan(counters, standard).launcher_count;
  };
  auto const painted = [](std::vector<counter_t> const& counters, bool standard) {
    std::vector<QString> positions;
    for(counter_t const& c : icon_counters::plan(counters, standard).painted)
      positions.push_back(c.position);
    return positions;
  };
  // One top-right counter goes to the launcher, and disappears at 0.
  EXPECT_EQ(launcher({ counter(7, "topRight") }, false), 7u);
  EXPECT_TRUE(painted({ counter(7, "topRight") }, false).empty());
  EXPECT_EQ(launcher({ counter(0, "topRight") }, false), std::nullopt);
  // Two counters: both painted, unless the standard label is asked for.
  std::vector<counter_t> const two = { counter(3, "topRight"), counter(5, "bottomRight") };
  EXPECT_EQ(launcher(two, false), std::nullopt);
  EXPECT_THAT(painted(two, false), ElementsAre("topRight", "bottomRight"));
  EXPECT_EQ(launcher(two, true), 3u);
  EXPECT_THAT(painted(two, true), ElementsAre("bottomRight"));
  // The standard label without a top-right counter: no launcher badge at
  // all (none left over from before), every counter painted.
  std::vector<counter_t> const bottom = { counter(4, "bottomLeft") };
  EXPECT_EQ(launcher(bottom, true), std::nullopt);
  EXPECT_THAT(painted(bottom, true), ElementsAre("bottomLeft"));
}

TEST(IconCounters, PaintsEachShownCounterInItsColourAtItsCorner)
{
  QImage base(128, 128, QImage::Format_ARGB32_Premultiplied);
  base.fill(Qt::white);
  QColor const red(0xd0, 0x20, 0x20), green(0x20, 0xa0, 0x40);
  QFont const font = icon_counters::counter_font(0);
  EXPECT_EQ(font.pointSizeF(), 26);
  EXPECT_EQ(icon_counters::counter_font(40).pointSizeF(), 40);
  std::vector<counter_t> const counters = { counter(12, "bottomLeft", red), counter(0, "topRight", green) };
  QImage const hidden_zero = icon_counters::paint(base, counters, false, font, false);
  // The capsule's left end at the bottom left, away from the digits.
  QFontMetricsF const metrics(font);
  QRectF const badge = icon_counters::badge_rect({ 128, 128 }, { metrics.horizontalAdvance("12"), metrics.height() }, "bottomLeft", false);
  QPoint const inside(int(badge.left() + 3), int(badge.center().y()));
  EXPECT_EQ(hidden_zero.pixelColor(inside).rgb(), red.rgb());
  EXPECT_EQ(hidden_zero.pixelColor(124, 4).rgb(), QColor(Qt::white).rgb());
  // Zero counts shown: the top-right "0" appears.
  QImage const shown_zero = icon_counters::paint(base, counters, true, font, false);
  EXPECT_EQ(shown_zero.pixelColor(124, 18).rgb(), green.rgb());
}

TEST(IconCounters, BadgesAtDifferentCornersNeverOverlapAndALoneBadgeKeepsItsLook)
{
  QFont const font = icon_counters::counter_font(0);
  QFontMetricsF const metrics(font);
  QSizeF const icon(128, 128);
  struct row_t {
    std::vector<counter_t> counters;
    bool shrinks; // the numbers must get a smaller font to stay apart
  };
  row_t const rows[] = {
    // Alone, at every size: exactly the badge of its number in the full font.
    { { counter(7, "topRight") }, false },
    { { counter(148, "bottomLeft") }, false },
    { { counter(123456789012ull, "topLeft") }, false },
    // Two at one corner lie over each other as before.
    { { counter(1204, "bottomLeft"), counter(9, "bottomLeft") }, false },
    // Narrow pairs leave room: untouched.
    { { counter(7, "topLeft"), counter(3, "topRight") }, false },
    { { counter(12, "topRight"), counter(3, "bottomRight"), counter(5, "bottomLeft") }, false },
    // A wide bottom-left number runs into the bottom right's, and on the top edge.
    { { counter(12, "topRight"), counter(3, "bottomRight"), counter(148, "bottomLeft") }, true },
    { { counter(1204, "topLeft"), counter(87, "topRight") }, true },
    { { counter(35210, "bottomLeft"), counter(99999, "bottomRight"), counter(4, "topRight") }, true },
    // Very long numbers: smaller still, but whole.
    { { counter(123456789012ull, "bottomLeft"), counter(987654321098ull, "bottomRight") }, true },
    { { counter(123456789012ull, "topLeft"), counter(5, "topRight"), counter(987654321098ull, "bottomRight"),
        counter(55555555555ull, "bottomLeft") }, true },
  };
  for(row_t const& row : rows) {
    std::vector<icon_counters::placed_badge_t> const badges = icon_counters::layout(icon, row.counters, false, font, false);
    ASSERT_EQ(badges.size(), row.counters.size());
    std::string const label = [&] {
      std::string text;
      for(counter_t const& c : row.counters)
        text += std::to_string(c.count) + "@" + c.position.toStdString() + " ";
      return text;
    }();
    bool shrunk = false;
    for(std::size_t i = 0; i < badges.size(); ++i) {
      icon_counters::placed_badge_t const& a = badges[i];
      // Every number whole inside its badge.
      QFontMetricsF const own(a.font);
      EXPECT_FALSE(a.clipped) << label;
      EXPECT_LE(own.horizontalAdvance(a.text), a.rect.width()) << label << a.text.toStdString();
      shrunk = shrunk || a.font.pointSizeF() < font.pointSizeF();
      if(a.font == font) {
        // Full size: the very rectangle a lone badge of that number gets.
        QRectF const alone = icon_counters::badge_rect(icon, { metrics.horizontalAdvance(a.text), metrics.height() }, a.position, false);
        EXPECT_EQ(a.rect, alone) << label << a.text.toStdString();
      }
      for(std::size_t j = i + 1; j < badges.size(); ++j) {
        icon_counters::placed_badge_t const& b = badges[j];
        bool const same_corner = icon_counters::at_top(a.position) == icon_counters::at_top(b.position) &&
          icon_counters::at_right(a.position) == icon_counters::at_right(b.position);
        if(!same_corner)
          EXPECT_FALSE(a.rect.intersects(b.rect)) << label << a.text.toStdString() << " meets " << b.text.toStdString();
        // Two that had to give way share one font.
        if(!same_corner && (a.font != font || b.font != font) && a.rect.adjusted(-8, -8, 8, 8).intersects(b.rect))
          EXPECT_EQ(a.font.pointSizeF(), b.font.pointSizeF()) << label;
      }
    }
    EXPECT_EQ(shrunk, row.shrinks) << label;
  }
  // An icon too small for any font: each badge keeps to its quarter.
  std::vector<counter_t> const crowded = { counter(123456789012ull, "topLeft"), counter(98765432109ull, "topRight"),
    counter(5555555555ull, "bottomLeft"), counter(44444444ull, "bottomRight") };
  std::vector<icon_counters::placed_badge_t> const tiny = icon_counters::layout({ 16, 16 }, crowded, false, font, false);
  ASSERT_EQ(tiny.size(), 4u);
  for(std::size_t i = 0; i < tiny.size(); ++i) {
    EXPECT_TRUE(tiny[i].clipped) << tiny[i].text.toStdString();
    for(std::size_t j = i + 1; j < tiny.size(); ++j)
      EXPECT_FALSE(tiny[i].rect.intersects(tiny[j].rect)) << tiny[i].text.toStdString() << " meets " << tiny[j].text.toStdString();
  }
}

TEST(IconCounters, AWideNumberNoLongerHidesUnderItsNeighbour)
{
  // Painted in order, the bottom-right badge used to cover the end of the
  // wide bottom-left one; now the left badge's own right end shows its colour.
  QImage base(128, 128, QImage::Format_ARGB32_Premultiplied);
  base.fill(Qt::white);
  QColor const blue(0x34, 0x78, 0xf6), orange(0xf0, 0x9a, 0x37);
  QFont const font = icon_counters::counter_font(0);
  std::vector<counter_t> const counters = { counter(1480, "bottomLeft", blue), counter(3, "bottomRight", orange) };
  QImage const painted = icon_counters::paint(base, counters, false, font, false);
  std::vector<icon_counters::placed_badge_t> const badges = icon_counters::layout({ 128, 128 }, counters, false, font, false, &painted);
  ASSERT_EQ(badges.size(), 2u);
  QRectF const left = badges[0].rect, right = badges[1].rect;
  EXPECT_EQ(painted.pixelColor(int(left.right() - 4), int(left.center().y())).rgb(), blue.rgb());
  EXPECT_EQ(painted.pixelColor(int(right.left() + 4), int(right.center().y())).rgb(), orange.rgb());
  // The full-size left badge would reach past the right one's left edge.
  QFontMetricsF const metrics(font, &painted);
  QRectF const full = icon_counters::badge_rect({ 128, 128 }, { metrics.horizontalAdvance("1480"), metrics.height() }, "bottomLeft", false);
  EXPECT_GT(full.right(), right.left());
}

TEST(IconCounters, TheControllerRepaintsAndTellsTheLauncherOnlyWhenANumberChanges)
{
  ks::test::defaults_pin_t const pin({ { "KsUseStandardBadgeLabel", false } });
  VezApplicationIconController& controller = VezApplicationIconController::shared();
  std::vector<std::optional<std::uint64_t>> sent;
  controller.set_launcher_sink([&](std::optional<std::uint64_t> count) { sent.push_back(count); });
  std::vector<counter_t> counters = { counter(2, "topRight") };
  controller.set_data_source([&] { return counters; });
  std::uint64_t const first = controller.paint_count();
  EXPECT_THAT(sent, ElementsAre(2u));
  controller.did_update_counter(); // nothing changed
  controller.did_update_counter();
  EXPECT_EQ(controller.paint_count(), first);
  counters[0].count = 3; // only the launcher's number moves
  controller.did_update_counter();
  EXPECT_EQ(controller.paint_count(), first);
  counters.push_back(counter(1, "bottomLeft"));
  controller.did_update_counter(); // two counters: all painted, the launcher cleared
  EXPECT_THAT(sent, ElementsAre(2u, 3u, std::nullopt));
  EXPECT_EQ(controller.paint_count(), first + 1);
  counters[1].count = 4;
  controller.did_update_counter();
  counters[1].color = Qt::green;
  controller.did_update_counter();
  EXPECT_EQ(controller.paint_count(), first + 3);
  controller.did_update_counter();
  EXPECT_EQ(controller.paint_count(), first + 3);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_FALSE(controller.icon().isNull());
  controller.set_data_source(nullptr);
  controller.set_launcher_sink(nullptr);
}

TEST(TrayCounters, ItemsFollowTheCountersAndKeepTheirPlaces)
{
  using tray_counters::item_t;
  std::vector<item_t> items;
  QColor const blue(0x3478f6), orange(0xf09a37);
  tray_counters::refresh(items, { counter(4, "unread", blue), counter(0, "flagged", orange) }, false);
  // Walked from last to first: the item table is in that order.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], (item_t{ "unread", blue, true, false, "4", 0 }));
  EXPECT_EQ(items[0], (item_t{ "flagged", orange, false, true, "0", 1 }));
  // Zero counts shown: visible, "0", dimmed.
  tray_counters::refresh(items, { counter(4, "unread", blue), counter(0, "flagged", orange) }, true);
  EXPECT_EQ(items[0], (item_t{ "flagged", orange, true, true, "0", 1 }));
  // A counter that goes hides its item; back with another colour, the item
  // is shown again with its first colour.
  tray_counters::refresh(items, { counter(4, "unread", blue) }, false);
  EXPECT_FALSE(items[0].visible);
  EXPECT_EQ(items[0].counter, -1);
  tray_counters::refresh(items, { counter(6, "flagged", Qt::green), counter(4, "unread", blue) }, false);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (item_t{ "flagged", orange, true, false, "6", 0 }));
  // Two counters at one position: the earlier one decides.
  tray_counters::refresh(items, { counter(1, "unread"), counter(9, "unread") }, false);
  EXPECT_EQ(items[1].title, "1");
  EXPECT_EQ(items[1].counter, 0);
}

TEST(TrayCounters, ADimmedItemIsPaintedAtHalfOpacity)
{
  tray_counters::item_t item{ "unread", QColor(0x3478f6), true, false, "12", 0 };
  QImage const bright = tray_counters::paint(item, 22, 2);
  item.dimmed = true;
  QImage const dim = tray_counters::paint(item, 22, 2);
  EXPECT_EQ(bright.size(), QSize(44, 44));
  // The pill's left end, clear of the digits.
  QPoint const edge(4, 22);
  EXPECT_EQ(bright.pixelColor(edge).alpha(), 255);
  EXPECT_NEAR(dim.pixelColor(edge).alpha(), 128, 2);
}

TEST(TrayCounters, TheControllerShowsNothingWithoutATrayAndRepaintsOnlyChangedItems)
{
  VezStatusBarCountersController& controller = VezStatusBarCountersController::shared();
  EXPECT_FALSE(controller.shows_tray_icons()); // the offscreen platform has none
  controller.pop_up_status_item_menu(0);     // nothing to open: nothing happens
  std::vector<counter_t> counters = { counter(1, "a") };
  int filled = 0;
  counters[0].fill_menu = [&](QMenu* menu) {
    ++filled;
    menu->addAction(QStringLiteral("Unread in Inbox"));
  };
  controller.set_data_source([&] { return counters; });
  std::uint64_t const first = controller.paint_count();
  // The counter fills its item's menu each time it opens.
  std::size_t const item = controller.items().size() - 1;
  ASSERT_NE(controller.menu(item), nullptr);
  QMetaObject::invokeMethod(controller.menu(item), "aboutToShow");
  QMetaObject::invokeMethod(controller.menu(item), "aboutToShow");
  EXPECT_EQ(filled, 2);
  ASSERT_EQ(controller.menu(item)->actions().size(), 1);
  EXPECT_EQ(controller.menu(item)->actions().front()->text(), "Unread in Inbox");
  controller.did_update_counter();
  EXPECT_EQ(controller.paint_count(), first);
  counters[0].count = 2;
  controller.did_update_counter();
  EXPECT_EQ(controller.paint_count(), first + 1);
  // Zero counts: hidden, shown while asked for, and always shown (dimmed)
  // when the user default says so, whatever is asked.
  counters[0].count = 0;
  controller.did_update_counter();
  EXPECT_FALSE(controller.items().back().visible);
  controller.set_show_zero_counts(true);
  EXPECT_TRUE(controller.items().back().visible);
  controller.set_show_zero_counts(false);
  EXPECT_FALSE(controller.items().back().visible);
  {
    ks::test::defaults_pin_t const pin({ { "KsStatusBarShowZeroCounts", true } });
    VezStatusBarCountersController::forget_always_show_zero_counts();
    controller.set_show_zero_counts(false);
    controller.did_update_counter();
    EXPECT_TRUE(controller.items().back().visible);
    EXPECT_TRUE(controller.items().back().dimmed);
  }
  VezStatusBarCountersController::forget_always_show_zero_counts();
  // No data source: the items stay as they are.
  counters[0].count = 2;
  controller.did_update_counter();
  controller.set_data_source(nullptr);
  counters[0].count = 5;
  controller.did_update_counter();
  EXPECT_EQ(controller.items().back().title, "2");
}

TEST(BadgeButton, TheFontFollowsTheRowHeightAndIsMeasuredOncePerHeight)
{
  double const size = VezBadgeButton::font_size_for_height(16);
  ASSERT_GT(size, 0);
  QFont bold = QApplication::font();
  bold.setBold(true);
  bold.setPixelSize(int(size));
  EXPECT_LT(QFontMetricsF(bold).capHeight(), 7);
  bold.setPixelSize(int(size) + 1);
  EXPECT_GE(QFontMetricsF(bold).capHeight(), 7);
  std::uint64_t const measured = VezBadgeButton::fonts_measured();
  EXPECT_EQ(VezBadgeButton::font_size_for_height(16), size);
  EXPECT_EQ(VezBadgeButton::fonts_measured(), measured);
}

TEST(BadgeButton, WiderNumbersMakeWiderBadgesOfOneHeight)
{
  VezBadgeButton small, large;
  small.resize(40, 16);
  large.resize(40, 16);
  small.set_count(5);
  large.set_count(1234);
  ASSERT_TRUE(small.number_font().has_value());
  EXPECT_EQ(small.sizeHint().height(), large.sizeHint().height());
  EXPECT_GT(large.sizeHint().width(), small.sizeHint().width());
  // A one-digit badge is never narrower than high.
  EXPECT_GE(small.sizeHint().width(), small.sizeHint().height());
  // The same count again asks for no repaint.
  std::uint64_t const before = large.redisplay_count();
  large.set_count(1234);
  EXPECT_EQ(large.redisplay_count(), before);
  large.set_count(12);
  EXPECT_EQ(large.redisplay_count(), before + 1);
}

TEST(BadgeButton, AMinimumWidthTextWidensShortNumbers)
{
  ks::test::defaults_pin_t const pin({ { "KsBadgeButtonMinimumWidthString", "000" } });
  VezBadgeButton::forget_minimum_width_string();
  VezBadgeButton one, two, four;
  for(auto [badge, count] : { std::pair{ &one, 5u }, std::pair{ &two, 12u }, std::pair{ &four, 1234u } }) {
    badge->resize(40, 16);
    badge->set_count(count);
  }
  EXPECT_EQ(one.sizeHint().width(), two.sizeHint().width());
  QFontMetricsF const metrics(*one.number_font());
  EXPECT_EQ(one.sizeHint().width(), int(std::ceil(2 * one.text_margin() + metrics.horizontalAdvance("000"))));
  EXPECT_GT(four.sizeHint().width(), one.sizeHint().width());
  VezBadgeButton::forget_minimum_width_string();
}

TEST(BadgeButton, WithoutAColourTheCapsuleIsTheSecondaryTextColour)
{
  VezBadgeButton badge;
  badge.resize(30, 16);
  badge.set_count(3);
  // Over white, as the colour itself (it may be translucent) shows there.
  QImage expected(1, 1, QImage::Format_RGB32);
  expected.fill(Qt::white);
  QPainter(&expected).fillRect(0, 0, 1, 1, badge.palette().color(QPalette::PlaceholderText));
  QImage image(badge.size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  badge.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  EXPECT_EQ(image.pixelColor(3, 8).rgb(), expected.pixelColor(0, 0).rgb());
  badge.set_primary_color(Qt::red);
  image.fill(Qt::white);
  badge.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  EXPECT_EQ(image.pixelColor(3, 8).rgb(), QColor(Qt::red).rgb());
}

class menu_cell_t final : public QWidget {
public:
  int menus = 0;

protected:
  void contextMenuEvent(QContextMenuEvent* event) override
  {
    ++menus;
    event->accept();
  }
};

TEST(BadgeButton, ARightClickShowsTheMenuOfTheCellItSitsIn)
{
  menu_cell_t cell;
  auto* const badge = new VezBadgeButton(&cell);
  badge->resize(30, 16);
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), badge->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(badge, &event);
  EXPECT_EQ(cell.menus, 1);
}

TEST(TrackingCell, TellsItsDelegateOfEnteringAndLeavingWhileItHasOne)
{
  VezTrackingTableCellView cell;
  std::vector<char const*> heard;
  cell.set_tracking_delegate({ [&](VezTrackingTableCellView*) { heard.push_back("enter"); },
    [&](VezTrackingTableCellView*) { heard.push_back("leave"); } });
  EXPECT_TRUE(cell.is_tracking());
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&cell, &enter);
  QApplication::sendEvent(&cell, &leave);
  cell.set_tracking_delegate({});
  EXPECT_FALSE(cell.is_tracking());
  QApplication::sendEvent(&cell, &enter);
  EXPECT_THAT(heard, ElementsAre(testing::StrEq("enter"), testing::StrEq("leave")));

  VezShowHideButton button;
  EXPECT_TRUE(button.isHidden());
  EXPECT_TRUE(button.isFlat());
}

} // namespace
