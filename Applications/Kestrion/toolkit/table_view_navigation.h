#pragma once
// Lets a search field drive the list below it: while the user types a filter,
// the arrow, page and Ctrl+Home/End keys move the list's selection, Return
// accepts and Escape cancels. The field's key filter turns a key into a
// command name ("moveDown:", "insertNewline:"; command_for_key) and hands it
// to VezPerformTableViewActionFromSelector, which answers what became of it.
//
// Which rows may be selected is the model's: a row whose item lacks
// Qt::ItemIsSelectable is skipped in the direction of movement. With the user
// default "enableLoopFilterList" single steps wrap from the last row to the
// first and back; page and document moves never wrap.
//
// When nothing is selected and no row in the direction of movement may be
// selected, nothing gets selected (the move answers "moved" with no rows):
// there is no row -1 to select or scroll to.
//
// The moves are a pure function of the table's state (move_selected_row);
// the Qt part only reads that state and applies the answer. Main thread.
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QKeyEvent;
class QTableView;

namespace vez::toolkit {

// What became of a command: the selection moved, accept, cancel, or left to
// the search field's own text editing.
enum class table_action_t : std::uint64_t { moved = 0, accept = 1, cancel = 2, not_handled = 3 };

// The table as a move sees it.
struct table_state_t {
  int row_count = 0;
  std::vector<int> selected; // ascending
  bool allows_multiple_selection = false;
  int visible_rows = 1;      // the page size
};

// The answer of a move: the rows to select (ascending; empty: select nothing
// and leave the selection as it is), whether they extend the selection, and
// the row to scroll into view (none when nothing is selected).
struct table_move_t {
  std::vector<int> rows;
  bool extend = false;
  std::optional<int> scroll_to;
  friend bool operator==(table_move_t const&, table_move_t const&) = default;
};

// A move by `offset` rows; nothing for an empty table (the key then goes to
// the search field). `may_select` may be empty: every row may be selected.
std::optional<table_move_t> move_selected_row(table_state_t const& table, int offset, bool extending, bool loop,
  std::function<bool(int row)> const& may_select);

// The row offset of a page: the rows that fit the visible height less one,
// at least one (a list lower than two rows still pages).
int visible_rows(int visible_height, int row_height);

// The offset of the beginning and the end of the list.
inline constexpr int document_offset = 1073741823;

// The command name a key of the search field stands for ("" when none):
// Up, Down, Page Up/Down (with Shift: extending), Ctrl+Home/End, Return and
// Enter, Escape, Tab.
std::string command_for_key(QKeyEvent const& event);

} // namespace vez::toolkit

// Performs a command on the table and answers what became of it; a command
// the table does not know is not handled.
vez::toolkit::table_action_t VezPerformTableViewActionFromSelector(QTableView* table, std::string_view command);
