// What lists ask of their tree view beyond Qt's own: selection by items,
// the primary row, keeping a row in place across a reload, centring,
// next and previous row, line scrolling, and Select All handed to the
// list's owner. Over a 100-row list with one thread three levels deep,
// shown offscreen in a fixed size.
#include "../qt_harness.h"

#include <toolkit/header_menu_outline_view.h>
#include <toolkit/outline_view_extensions.h>

#include <QtGui/QStandardItemModel>
#include <QtTest/QTest>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace vez::toolkit;

class OutlineViewExtensions : public testing::Test {
protected:
  void SetUp() override
  {
    for(int i = 0; i < 100; ++i)
      model.appendRow(new QStandardItem(QStringLiteral("Row %1").arg(i)));
    // Row 5 holds a thread three levels deep.
    QStandardItem* parent = model.item(5);
    for(int level = 1; level <= 3; ++level) {
      auto* child = new QStandardItem(QStringLiteral("Level %1").arg(level));
      parent->appendRow(child);
      parent = child;
    }
    deepest = parent->index();
    view.setModel(&model);
    view.setUniformRowHeights(true);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.resize(300, 240);
    view.show();
    ks::test::pump_both([this] { return view.isVisible(); }, std::chrono::seconds(2));
    row_height = view.visualRect(row(0)).height();
    ASSERT_GT(row_height, 0);
  }
  QModelIndex row(int r) const { return model.index(r, 0); }
  std::vector<int> selected() const
  {
    std::vector<int> rows;
    for(QModelIndex const& index : selected_items(view))
      rows.push_back(index.parent().isValid() ? -1 : index.row());
    return rows;
  }
  int viewport_height() const { return view.viewport()->height(); }
  int top_of(QModelIndex const& index) const { return view.visualRect(index).top(); }

  QStandardItemModel model;
  VezHeaderContextMenuOutlineView view;
  QModelIndex deepest;
  int row_height = 0;
};

TEST_F(OutlineViewExtensions, ItemsSelectInRowOrderAndCollapsedOnesOnlyWhenTheirParentsOpen)
{
  QModelIndexList const picked{ row(7), row(3), row(5) };
  set_selected_items(view, &picked);
  EXPECT_EQ(selected(), (std::vector<int>{ 3, 5, 7 }));
  QModelIndexList const more{ row(9) };
  set_selected_items(view, &more, true);
  EXPECT_EQ(selected(), (std::vector<int>{ 3, 5, 7, 9 }));
  // Nothing with extension changes nothing; without it, deselects.
  set_selected_items(view, nullptr, true);
  EXPECT_EQ(selected().size(), 4u);
  set_selected_items(view, nullptr, false);
  EXPECT_TRUE(selected().empty());

  // Below a collapsed ancestor: left out as it is, selected once its
  // ancestors (all three levels) are expanded.
  QModelIndexList const deep{ deepest, row(2) };
  set_selected_items(view, &deep);
  EXPECT_EQ(selected(), (std::vector<int>{ 2 }));
  set_selected_items_expanding_parents(view, deep, false);
  EXPECT_EQ(selected(), (std::vector<int>{ 2 }));
  set_selected_items_expanding_parents(view, deep);
  EXPECT_TRUE(view.isExpanded(row(5)));
  EXPECT_TRUE(view.isExpanded(deepest.parent()));
  EXPECT_TRUE(view.isExpanded(deepest.parent().parent()));
  QModelIndexList const items = selected_items(view);
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0], row(2));
  EXPECT_EQ(items[1], deepest);
}

TEST_F(OutlineViewExtensions, ThePrimaryRowIsTheFirstSelectedOnScreenElseTheFirstWhole)
{
  EXPECT_EQ(primary_row(view), row(0));
  // The first row cut off at the top: the one after it stands for the place.
  view.verticalScrollBar()->setValue(10 * row_height + row_height / 2);
  EXPECT_EQ(primary_row(view), row(11));
  auto const [first, last] = visible_rows(view);
  EXPECT_EQ(first, row(10));
  EXPECT_GE(last.row(), 11);
  EXPECT_FALSE(row_is_visible(view, row(10)));
  EXPECT_TRUE(row_is_visible(view, row(11)));
  // A selected row on screen wins, even below a cut-off one.
  view.selectionModel()->select(row(13), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_EQ(primary_row(view), row(13));
  // A selected row off screen does not.
  view.selectionModel()->select(row(90), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_EQ(primary_row(view), row(11));
  // The selected row that is cut off still counts: it is on screen.
  view.selectionModel()->select(row(10), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_EQ(primary_row(view), row(10));
  model.clear();
  EXPECT_FALSE(primary_row(view).isValid());
}

TEST_F(OutlineViewExtensions, ARowKeepsItsPlaceAcrossAReloadAndCentres)
{
  view.verticalScrollBar()->setValue(30 * row_height + 7);
  QPersistentModelIndex const kept = row(34);
  QPoint const offset = visible_offset_for_fixing_row(view, kept);
  EXPECT_EQ(offset.y(), top_of(kept));
  // Rows arrive above it: it moves down the list.
  for(int i = 0; i < 12; ++i)
    model.insertRow(0, new QStandardItem(QStringLiteral("New %1").arg(i)));
  ks::test::pump_both([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_NE(top_of(kept), offset.y());
  scroll_row_to_visible_offset(view, kept, offset);
  EXPECT_EQ(top_of(kept), offset.y());
  // An offset lower than the list's visible height centres it instead.
  scroll_row_to_visible_offset(view, kept, QPoint(0, viewport_height() + 50));
  EXPECT_LE(std::abs(view.visualRect(kept).center().y() - viewport_height() / 2), 1);

  // Centring: only when asked, or when not wholly visible.
  scroll_row_to_visible_center(view, row(80), false);
  EXPECT_LE(std::abs(view.visualRect(row(80)).center().y() - viewport_height() / 2), 1);
  int const before = view.verticalScrollBar()->value();
  scroll_row_to_visible_center(view, row(81), true);
  EXPECT_EQ(view.verticalScrollBar()->value(), before);
  scroll_row_to_visible_center(view, QModelIndex(), false);
  EXPECT_EQ(view.verticalScrollBar()->value(), before);
  // The first row cannot come to the middle: the list stops at its top.
  scroll_row_to_visible_center(view, row(0), false);
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
  scroll_to_bottom(view);
  EXPECT_TRUE(row_is_visible(view, row(model.rowCount() - 1)));
  scroll_to_top(view);
  EXPECT_TRUE(row_is_visible(view, row(0)));
}

TEST_F(OutlineViewExtensions, NextAndPreviousRowStopAtTheEnds)
{
  struct case_t {
    int selected; // -1: none
    bool next;
    int expected; // -1: none selected afterwards
  };
  int const last = model.rowCount() - 1;
  for(case_t const& c : std::vector<case_t>{
        { -1, true, 0 }, { -1, false, last }, { 4, true, 5 }, { 4, false, 3 }, { last, true, last }, { 0, false, 0 } }) {
    if(c.selected < 0)
      view.selectionModel()->clear();
    else
      view.selectionModel()->setCurrentIndex(row(c.selected), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if(c.next)
      select_next_row(view);
    else
      select_previous_row(view);
    EXPECT_EQ(selected(), (std::vector<int>{ c.expected })) << c.selected << c.next;
    // A row newly selected comes into view.
    if(c.expected != c.selected)
      EXPECT_TRUE(row_is_visible(view, row(c.expected))) << c.selected << c.next;
  }
  // An empty list selects nothing.
  model.clear();
  select_next_row(view);
  select_previous_row(view);
  EXPECT_TRUE(selected().empty());
}

TEST_F(OutlineViewExtensions, LinesScrollByTheStepWithinTheList)
{
  QScrollBar* const bar = view.verticalScrollBar();
  bar->setSingleStep(row_height);
  view.scrollLineDown();
  EXPECT_EQ(bar->value(), row_height);
  view.scrollLine(35.4);
  EXPECT_EQ(bar->value(), row_height + 35);
  view.scrollLineUp();
  EXPECT_EQ(bar->value(), 35);
  view.scrollLine(-1e7);
  EXPECT_EQ(bar->value(), 0);
  view.scrollLine(1e7);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(OutlineViewExtensions, SelectAllGoesToTheOwnerWhenItTakesIt)
{
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(selected().size(), 100u);
  int asked = 0;
  int cleared = 0;
  view.setSelectAllHandlers([&] { ++asked; }, [&] { ++cleared; });
  view.selectionModel()->clear();
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(selected().empty());
  view.deselectAll();
  EXPECT_EQ(cleared, 1);
  view.setSelectAllHandlers({}, {});
  view.deselectAll();
  view.selectAll();
  EXPECT_EQ(selected().size(), 100u);
}

} // namespace
