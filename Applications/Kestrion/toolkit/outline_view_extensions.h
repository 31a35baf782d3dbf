#pragma once
// What every list of the interface asks of its tree view beyond Qt's own:
// selection by items (with the parents of collapsed items expanded first),
// the "primary" row that stands for the scroll position, keeping a row at
// the same place on screen across reloads, centring a row, the actions that
// select the next or previous row or scroll to either end, and scrolling by
// lines.
//
// A row is a model index of the view's first column (any column of the row
// will do as an argument); an invalid index is "no row". Rows are found by
// their place on screen (indexAt, visualRect), so nothing here walks the
// model: a list of a million rows costs what a screenful does.
//
// Coordinates: Qt's viewport already starts below the header, so the
// visible area is the viewport and no header height is taken off. Offsets
// and scroll positions are in pixels of the viewport; the views are
// expected to scroll per pixel (with per-item scrolling the scroll bar
// counts rows, and the helpers fall back to QAbstractItemView::scrollTo).
//
// Main thread only.
#include <QtCore/QModelIndex>
#include <QtCore/QPoint>

#include <utility>

class QTreeView;

namespace vez::toolkit {

// --- items ---------------------------------------------------------------
// The selected rows, in row order (first column).
QModelIndexList selected_items(QTreeView const& view);
// Selects the rows of the items, replacing the selection or extending it.
// Items the view does not show (invalid, hidden, or below a collapsed
// parent) are skipped. With `items` null and no extension, everything
// is deselected; null with extension does nothing.
void set_selected_items(QTreeView& view, QModelIndexList const* items, bool extend = false);
// As set_selected_items, first expanding the collapsed parents of each item
// from the outermost down, so that every item has a row. An item the view
// still cannot show is skipped with "Warning: Could not select item since
// it was not in the view". With `expand` off the items are selected as
// they are.
void set_selected_items_expanding_parents(QTreeView& view, QModelIndexList const& items, bool expand = true);

// --- rows on screen ----------------------------------------------------------
// Whether the whole row lies inside the visible area.
bool row_is_visible(QTreeView const& view, QModelIndex const& row);
// The first and the last row with a pixel in the visible area (invalid
// when there are none).
std::pair<QModelIndex, QModelIndex> visible_rows(QTreeView const& view);
// The row that stands for the scroll position: the first selected row among
// the visible ones, else the first visible row, or the second when more
// than one is visible and the first is cut off at the top.
QModelIndex primary_row(QTreeView const& view);

// --- keeping a row in place ---------------------------------------------------
// (horizontal scroll position, the row's top below the top of the visible
// area); (0, 0) for no row.
QPoint visible_offset_for_fixing_row(QTreeView const& view, QModelIndex const& row);
// Scrolls so that the row's top is `offset.y()` below the top of the
// visible area again (the horizontal position is kept); when the visible
// area is lower than that, centres the row instead.
void scroll_row_to_visible_offset(QTreeView& view, QModelIndex const& row, QPoint const& offset);
// Scrolls the row's middle to the middle of the visible area (as far as the
// list lets it). Nothing for no row, nor, with `only_if_not_visible`, for a
// row that is wholly visible already.
void scroll_row_to_visible_center(QTreeView& view, QModelIndex const& row, bool only_if_not_visible);

// --- actions -------------------------------------------------------------------
// Selects exactly the row (and makes it current) and centres it unless it
// is visible; nothing for no row.
void select_row_and_make_visible(QTreeView& view, QModelIndex const& row);
// The row after the current one (the first with nothing selected); nothing
// at the last row or in an empty list.
void select_next_row(QTreeView& view);
// The row before the current one (the last with nothing selected); nothing
// at the first row or in an empty list.
void select_previous_row(QTreeView& view);
void center_selection_in_visible_area(QTreeView& view);
void scroll_to_top(QTreeView& view);
void scroll_to_bottom(QTreeView& view);

// --- lines -----------------------------------------------------------------------
// Moves the visible area down by `distance` pixels (up when negative),
// clamped to the list.
void scroll_line(QTreeView& view, double distance);
// By the vertical scroll bar's single step, down or up.
void scroll_line_down(QTreeView& view);
void scroll_line_up(QTreeView& view);

} // namespace vez::toolkit
