/*
 * Adds selection, row lookup and scrolling helpers to a QTreeView. The outline_rows helpers
 * translate between model rows and viewport positions; the public functions build on them. Rows
 * are normalised to column 0, while positions are measured through a column on screen, because a
 * hidden column has no rectangle. Selection moves go through select_row_and_make_visible(), and
 * centring through scroll_row_to_visible_center(). Code that sets the scroll bar first checks
 * whether it counts pixels or rows.
 */
#include "outline_view_extensions.h"

#include <QtCore/QItemSelectionModel>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTreeView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vez::toolkit {

// Named, not anonymous: the sources of a library are built as one unit.
namespace outline_rows {

QModelIndex first_column(QModelIndex const& index)
{
  return index.isValid() ? index.siblingAtColumn(0) : QModelIndex();
}

// Decides the unit of the vertical scroll bar: pixels when true, rows otherwise. Adding a viewport
// coordinate to the bar's value makes sense only in pixels.
bool per_pixel(QTreeView const& view)
{
  return view.verticalScrollMode() == QAbstractItemView::ScrollPerPixel;
}

// The row at a height of the viewport, through a column on screen.
QModelIndex row_at(QTreeView const& view, int y)
{
  int const shown = view.header()->logicalIndexAt(0);
  if(shown < 0)
    return QModelIndex();
  // One pixel inside the column's left edge, so the point falls in that column and not on its
  // border.
  return first_column(view.indexAt(QPoint(view.header()->sectionViewportPosition(shown) + 1, y)));
}

// The row's rectangle in the viewport, through a shown column.
QRect row_rect(QTreeView const& view, QModelIndex const& row)
{
  if(!row.isValid())
    return QRect();
  int const shown = view.header()->logicalIndexAt(0);
  return view.visualRect(row.siblingAtColumn(shown < 0 ? 0 : shown));
}

// Follows what is expanded, not what is on screen. If the last of five top rows is expanded with
// three children, the answer is the third child; an expanded row without children is itself the
// answer. Invalid for an empty model.
QModelIndex last_row(QTreeView const& view)
{
  QAbstractItemModel const* model = view.model();
  if(!model)
    return QModelIndex();
  QModelIndex parent = view.rootIndex();
  QModelIndex last;
  // Down the last child of every expanded last row.
  for(int rows = model->rowCount(parent); rows > 0; rows = model->rowCount(parent)) {
    last = model->index(rows - 1, 0, parent);
    if(!view.isExpanded(last))
      break;
    parent = last;
  }
  return last;
}

QModelIndex first_row(QTreeView const& view)
{
  QAbstractItemModel const* model = view.model();
  return model && model->rowCount(view.rootIndex()) > 0 ? model->index(0, 0, view.rootIndex()) : QModelIndex();
}

// The selected row the next and previous actions start from: the current
// row when it is selected, else the last selected one.
QModelIndex selected_row(QTreeView const& view)
{
  QItemSelectionModel const* selection = view.selectionModel();
  if(!selection || !selection->hasSelection())
    return QModelIndex();
  QModelIndex const current = first_column(selection->currentIndex());
  // The current row can be unselected, for instance after it was toggled off, so being current is
  // not enough.
  if(current.isValid() && selection->isRowSelected(current.row(), current.parent()))
    return current;
  QModelIndexList const items = selected_items(view);
  return items.isEmpty() ? QModelIndex() : items.back();
}

// Whether the view shows the item's row: not hidden, every ancestor expanded.
bool is_shown(QTreeView const& view, QModelIndex const& row)
{
  if(!row.isValid() || row.model() != view.model() || view.isRowHidden(row.row(), row.parent()))
    return false;
  // The root index is the view's invisible top and needs no expansion, so the walk ends before it.
  for(QModelIndex parent = row.parent(); parent.isValid() && parent != view.rootIndex(); parent = parent.parent())
    if(!view.isExpanded(parent) || view.isRowHidden(parent.row(), parent.parent()))
      return false;
  return true;
}

void scroll_vertically(QTreeView& view, int value)
{
  view.verticalScrollBar()->setValue(value);
}

} // namespace outline_rows

using namespace outline_rows;

// --- items -------------------------------------------------------------------------

QModelIndexList selected_items(QTreeView const& view)
{
  QModelIndexList rows;
  if(!view.selectionModel())
    return rows;
  for(QModelIndex const& index : view.selectionModel()->selectedRows(0))
    rows.push_back(index);
  // Qt answers in the order the ranges were selected: row order is the
  // order on screen.
  std::sort(rows.begin(), rows.end(), [&view](QModelIndex const& a, QModelIndex const& b) {
    if(a.parent() == b.parent())
      return a.row() < b.row();
    return view.visualRect(a).top() < view.visualRect(b).top();
  });
  return rows;
}

// A null list means "nothing": it clears the selection, or leaves it as it is when extending. An
// empty list without `extend` also clears it.
void set_selected_items(QTreeView& view, QModelIndexList const* items, bool extend)
{
  QItemSelectionModel* const selection = view.selectionModel();
  if(!selection)
    return;
  if(!items) {
    if(!extend)
      selection->clearSelection();
    return;
  }
  QItemSelection chosen;
  // Items the view does not show (collapsed away) are left out.
  for(QModelIndex const& item : *items)
    if(QModelIndex const row = first_column(item); is_shown(view, row))
      chosen.select(row, row);
  selection->select(chosen, (extend ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) | QItemSelectionModel::Rows);
}

// With `expand`, opens the ancestors of each item before selecting; without it, items under
// collapsed parents are dropped. The old selection is replaced in both cases, even when no item
// could be taken.
void set_selected_items_expanding_parents(QTreeView& view, QModelIndexList const& items, bool expand)
{
  if(!expand) {
    set_selected_items(view, &items, false);
    return;
  }
  QModelIndexList taken;
  for(QModelIndex const& item : items) {
    QModelIndex const row = first_column(item);
    if(!row.isValid() || row.model() != view.model()) {
      std::fprintf(stderr, "Warning: Could not select item since it was not in the view: '%d'\n", item.row());
      continue;
    }
    std::vector<QModelIndex> parents;
    for(QModelIndex parent = row.parent(); parent.isValid() && parent != view.rootIndex(); parent = parent.parent())
      parents.push_back(parent);
    // The parents were gathered from the inside out, so the reverse walk opens the outermost
    // first: for a row under B under A, first A, then B.
    for(auto it = parents.rbegin(); it != parents.rend(); ++it)
      view.expand(*it);
    // Expanding does not reveal hidden rows, so the row can still be missing from the view.
    if(!is_shown(view, row)) {
      std::fprintf(stderr, "Warning: Could not select item since it was not in the view: '%d'\n", row.row());
      continue;
    }
    taken.push_back(row);
  }
  set_selected_items(view, &taken, false);
}

// --- rows on screen ------------------------------------------------------------------

bool row_is_visible(QTreeView const& view, QModelIndex const& row)
{
  QRect const rect = row_rect(view, row);
  // Only a row that fits whole counts. QRect::bottom() is the last pixel inside: in a viewport 200
  // high, a row 20 high at 180 ends at 199 and counts, while one at 181 ends at 200 and does not.
  return rect.isValid() && rect.top() >= 0 && rect.bottom() < view.viewport()->height();
}

// The first and last rows that touch the viewport, even if cut off at an edge. Both are invalid
// when no row lies at the top.
std::pair<QModelIndex, QModelIndex> visible_rows(QTreeView const& view)
{
  int const height = view.viewport()->height();
  QModelIndex const first = row_at(view, 0);
  if(!first.isValid())
    return {};
  QModelIndex last = row_at(view, height - 1);
  if(!last.isValid()) {
    // The list ends above the bottom of the viewport.
    last = first;
    for(QModelIndex next = view.indexBelow(last); next.isValid() && row_rect(view, next).top() < height; next = view.indexBelow(next))
      last = next;
  }
  return { first, first_column(last) };
}

// The row that best stands for what the user is looking at: the topmost selected row on screen,
// else the first row not cut off at the top. A cut row is kept when it is the only one.
QModelIndex primary_row(QTreeView const& view)
{
  auto const [first, last] = visible_rows(view);
  if(!first.isValid())
    return QModelIndex();
  if(QItemSelectionModel const* selection = view.selectionModel(); selection && selection->hasSelection()) {
    for(QModelIndex row = first; row.isValid(); row = first_column(view.indexBelow(row))) {
      if(selection->isRowSelected(row.row(), row.parent()))
        return row;
      if(row == last)
        break;
    }
  }
  if(first != last && row_rect(view, first).top() < 0)
    return first_column(view.indexBelow(first));
  return first;
}

// --- keeping a row in place ------------------------------------------------------------

QPoint visible_offset_for_fixing_row(QTreeView const& view, QModelIndex const& row)
{
  if(!row.isValid())
    return QPoint();
  return QPoint(view.horizontalScrollBar()->value(), row_rect(view, row).top());
}

void scroll_row_to_visible_offset(QTreeView& view, QModelIndex const& row, QPoint const& offset)
{
  if(!row.isValid())
    return;
  // An offset below the viewport, as after the view shrank, would leave the row out of sight, and
  // a bar that counts rows cannot hold a pixel offset. Both cases centre the row.
  if(view.viewport()->height() < offset.y() || !per_pixel(view)) {
    scroll_row_to_visible_center(view, row, false);
    return;
  }
  // Viewport top plus bar value gives the row's place in the whole list. With the bar at 300 and
  // the row at 40 that is 340; for an offset of 100 the bar goes to 240, which puts the row at
  // 100.
  int const top = row_rect(view, row).top() + view.verticalScrollBar()->value();
  scroll_vertically(view, top - offset.y());
}

void scroll_row_to_visible_center(QTreeView& view, QModelIndex const& row, bool only_if_not_visible)
{
  if(!row.isValid() || (only_if_not_visible && row_is_visible(view, row)))
    return;
  if(!per_pixel(view)) {
    // scrollTo() may also move the view sideways, so the horizontal position is put back.
    int const kept = view.horizontalScrollBar()->value();
    view.scrollTo(row, QAbstractItemView::PositionAtCenter);
    view.horizontalScrollBar()->setValue(kept);
    return;
  }
  QRect const rect = row_rect(view, row);
  if(!rect.isValid())
    return;
  double const top = rect.top() + view.verticalScrollBar()->value();
  // Lines up the middle of the row with that of the viewport: a row at 500, 20 high, in a viewport
  // of 200 gives 500 + 10 - 100 = 410. Near the ends of the list the scroll bar clamps the value
  // to its range.
  double const y = top + rect.height() / 2.0 - view.viewport()->height() / 2.0;
  scroll_vertically(view, int(std::lround(y)));
}

// --- actions -------------------------------------------------------------------------

void select_row_and_make_visible(QTreeView& view, QModelIndex const& row)
{
  // An invalid row leaves the selection alone, so "next" on the last row and "previous" on the
  // first do nothing.
  if(!row.isValid() || !view.selectionModel())
    return;
  int const kept = view.horizontalScrollBar()->value();
  view.selectionModel()->setCurrentIndex(first_column(row), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view.horizontalScrollBar()->setValue(kept);
  scroll_row_to_visible_center(view, row, true);
}

void select_next_row(QTreeView& view)
{
  QModelIndex const selected = selected_row(view);
  // Without a selection, "next" starts at the first row, and "previous" below at the last.
  select_row_and_make_visible(view, selected.isValid() ? first_column(view.indexBelow(selected)) : first_row(view));
}

void select_previous_row(QTreeView& view)
{
  QModelIndex const selected = selected_row(view);
  select_row_and_make_visible(view, selected.isValid() ? first_column(view.indexAbove(selected)) : last_row(view));
}

void center_selection_in_visible_area(QTreeView& view)
{
  scroll_row_to_visible_center(view, selected_row(view), false);
}

void scroll_to_top(QTreeView& view)
{
  // Centring the first row asks for a value below the bar's minimum when the viewport is taller
  // than the row, and the clamp turns that into the top. Nothing moves if the row is already
  // wholly visible.
  scroll_row_to_visible_center(view, first_row(view), true);
}

void scroll_to_bottom(QTreeView& view)
{
  scroll_row_to_visible_center(view, last_row(view), true);
}

// --- lines ------------------------------------------------------------------------------

void scroll_line(QTreeView& view, double distance)
{
  QScrollBar* const bar = view.verticalScrollBar();
  if(!per_pixel(view)) {
    // The bar counts rows: a line is at least one.
    if(distance != 0)
      bar->setValue(bar->value() + (distance > 0 ? 1 : -1));
    return;
  }
  bar->setValue(bar->value() + int(std::lround(distance)));
}

void scroll_line_down(QTreeView& view)
{
  scroll_line(view, view.verticalScrollBar()->singleStep());
}

void scroll_line_up(QTreeView& view)
{
  scroll_line(view, -view.verticalScrollBar()->singleStep());
}

} // namespace vez::toolkit
