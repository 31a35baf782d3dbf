/*
 * Turns a key press in a search field into a command name, and a command name into a new selection
 * in a table. A command's direction and distance come from a constant table. The distance becomes
 * a signed row offset, from which a function that touches no widget works out the rows to select.
 * The Qt side takes a snapshot of the table beforehand and applies the answer afterwards, so the
 * snapshot must keep its selected rows ascending. Accept and cancel are answered without
 * consulting the table.
 */
#include "table_view_navigation.h"

#include <foundation/user_defaults.h>

#include <QtCore/QItemSelection>
#include <QtCore/QItemSelectionModel>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QTableView>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vez::toolkit {

std::optional<table_move_t> move_selected_row(table_state_t const& table, int offset, bool extending, bool loop,
  std::function<bool(int row)> const& may_select)
{
  int const count = table.row_count;
  if(count <= 0)
    return std::nullopt;
  // With nothing selected the start is -1, just before the first row, so one step down lands on
  // row 0.
  int const selected = table.selected.empty() ? -1 : table.selected.front();
  // 64 bits: the document offsets plus a row must not overflow.
  long long target = static_cast<long long>(selected) + offset;
  // The remainder of a negative number is negative in C++, hence the added count: in 5 rows, up
  // from row 0 gives -1, then 4.
  if(std::abs(offset) == 1 && loop)
    target = ((target % count) + count) % count;
  else
    target = std::clamp<long long>(target, 0, count - 1);
  int row = static_cast<int>(target);

  // The search runs on in the direction of movement to the edge of the list without wrapping. If
  // it finds no row, the selection stays: from row 2 of 5, with 3 and 4 not selectable, down gives
  // 2 again.
  if(may_select) {
    int const step = offset > 0 ? 1 : -1;
    int found = -1;
    for(int candidate = row; candidate >= 0 && candidate < count; candidate += step) {
      if(may_select(candidate)) {
        found = candidate;
        break;
      }
    }
    row = found >= 0 ? found : selected;
  }

  table_move_t move;
  move.extend = extending && table.allows_multiple_selection;
  if(row < 0)
    return move; // nothing selected and nothing acceptable: no row to select
  move.scroll_to = row;
  // A longer extending move selects the whole range from the near edge of the selection: with 4
  // and 5 selected, an offset of -3 gives rows 1 to 4, an offset of 3 rows 5 to 7.
  if(std::abs(offset) > 1 && move.extend && !table.selected.empty()) {
    int const anchor = offset < 0 ? table.selected.front() : table.selected.back();
    for(int r = std::min(anchor, row); r <= std::max(anchor, row); ++r)
      if(!may_select || may_select(r))
        move.rows.push_back(r);
  } else {
    move.rows.push_back(row);
  }
  return move;
}

int visible_rows(int visible_height, int row_height)
{
  // An empty table reports height 0, which must not reach the division.
  if(row_height <= 0)
    return 1;
  return std::max(1, visible_height / row_height - 1);
}

std::string command_for_key(QKeyEvent const& event)
{
  // Keys of the numeric keypad carry this modifier; left in, the exact comparisons below would
  // reject the keypad's Enter.
  Qt::KeyboardModifiers const modifiers = event.modifiers() & ~Qt::KeypadModifier;
  bool const shift = modifiers == Qt::ShiftModifier;
  bool const plain = modifiers == Qt::NoModifier;
  switch(event.key()) {
    case Qt::Key_Up: return plain ? "moveUp:" : shift ? "moveUpAndModifySelection:" : "";
    case Qt::Key_Down: return plain ? "moveDown:" : shift ? "moveDownAndModifySelection:" : "";
    case Qt::Key_PageUp: return plain ? "pageUp:" : shift ? "pageUpAndModifySelection:" : "";
    case Qt::Key_PageDown: return plain ? "pageDown:" : shift ? "pageDownAndModifySelection:" : "";
    // Plain Home and End move within the typed text, as in every field here.
    case Qt::Key_Home: return modifiers == Qt::ControlModifier ? "moveToBeginningOfDocument:" : "";
    case Qt::Key_End: return modifiers == Qt::ControlModifier ? "moveToEndOfDocument:" : "";
    case Qt::Key_Return:
    case Qt::Key_Enter: return plain || shift ? "insertNewline:" : "";
    case Qt::Key_Escape: return "cancelOperation:";
    case Qt::Key_Tab: return "insertTab:";
    case Qt::Key_Backtab: return "insertBacktab:";
    default: return "";
  }
}

} // namespace vez::toolkit

namespace {

using vez::toolkit::table_action_t;

enum class distance_t { row, page, document };

struct move_command_t {
  std::string_view name;
  int direction;
  distance_t distance;
  bool extending;
};

// Keep the size equal to the number of rows: a spare entry would have an empty name and match the
// "" that stands for no command.
constexpr std::array<move_command_t, 14> move_commands{{
  {"moveUp:", -1, distance_t::row, false},
  {"moveDown:", 1, distance_t::row, false},
  {"moveUpAndModifySelection:", -1, distance_t::row, true},
  {"moveDownAndModifySelection:", 1, distance_t::row, true},
  {"pageUp:", -1, distance_t::page, false},
  {"scrollPageUp:", -1, distance_t::page, false},
  {"pageDown:", 1, distance_t::page, false},
  {"scrollPageDown:", 1, distance_t::page, false},
  {"pageUpAndModifySelection:", -1, distance_t::page, true},
  {"pageDownAndModifySelection:", 1, distance_t::page, true},
  {"moveToBeginningOfDocument:", -1, distance_t::document, false},
  {"scrollToBeginningOfDocument:", -1, distance_t::document, false},
  {"moveToEndOfDocument:", 1, distance_t::document, false},
  {"scrollToEndOfDocument:", 1, distance_t::document, false},
}};

vez::toolkit::table_state_t state_of(QTableView* table)
{
  vez::toolkit::table_state_t state;
  state.row_count = table->model() ? table->model()->rowCount(table->rootIndex()) : 0;
  if(QItemSelectionModel* selection = table->selectionModel())
    for(QModelIndex const& index : selection->selectedRows())
      state.selected.push_back(index.row());
  // The selection model promises no order, while the move reads the front as the lowest row and
  // the back as the highest.
  std::sort(state.selected.begin(), state.selected.end());
  QAbstractItemView::SelectionMode const mode = table->selectionMode();
  state.allows_multiple_selection = mode == QAbstractItemView::ExtendedSelection || mode == QAbstractItemView::MultiSelection
    || mode == QAbstractItemView::ContiguousSelection;
  int const row_height = state.row_count > 0 ? table->rowHeight(0) : 0;
  state.visible_rows = vez::toolkit::visible_rows(table->viewport()->height(), row_height);
  return state;
}

table_action_t move(QTableView* table, move_command_t const& command)
{
  vez::toolkit::table_state_t const state = state_of(table);
  int const step = command.distance == distance_t::row ? 1
    : command.distance == distance_t::page             ? state.visible_rows
                                                       : vez::toolkit::document_offset;
  QAbstractItemModel* model = table->model();
  auto const may_select = [table, model](int row) {
    return bool(model->flags(model->index(row, 0, table->rootIndex())) & Qt::ItemIsSelectable);
  };
  bool const loop = vez::defaults::get_bool("enableLoopFilterList");
  std::optional<vez::toolkit::table_move_t> const answer
    = vez::toolkit::move_selected_row(state, command.direction * step, command.extending, loop, may_select);
  if(!answer)
    return table_action_t::not_handled;
  // Must come before `scroll_to` is read, which is unset when there is no row to go to.
  if(answer->rows.empty())
    return table_action_t::moved;
  QItemSelection selection;
  int const last_column = std::max(0, model->columnCount(table->rootIndex()) - 1);
  for(int row : answer->rows)
    selection.select(model->index(row, 0, table->rootIndex()), model->index(row, last_column, table->rootIndex()));
  QItemSelectionModel::SelectionFlags flags = answer->extend ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect;
  QModelIndex const current = model->index(*answer->scroll_to, 0, table->rootIndex());
  // Moves only the current index; the selection is left to the next call, whose flags decide
  // between adding and replacing.
  table->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
  // All rows go in one call, since with ClearAndSelect a call for each row would drop the one
  // before.
  table->selectionModel()->select(selection, flags | QItemSelectionModel::Rows);
  table->scrollTo(current);
  return table_action_t::moved;
}

} // namespace

table_action_t VezPerformTableViewActionFromSelector(QTableView* table, std::string_view command)
{
  if(command == "insertNewline:" || command == "insertNewlineIgnoringFieldEditor:")
    return table_action_t::accept;
  if(command == "cancelOperation:")
    return table_action_t::cancel;
  if(!table || !table->model())
    return table_action_t::not_handled;
  for(move_command_t const& entry : move_commands)
    if(entry.name == command)
      return move(table, entry);
  return table_action_t::not_handled;
}
