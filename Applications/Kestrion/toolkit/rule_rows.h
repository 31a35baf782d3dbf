#pragma once
// The row structure behind the rule editor (VezRuleEditor), without widgets:
// rows in display order, each simple (one condition or action) or compound
// (any or all of the rows below it, its subrows), each knowing its parent
// row. A row's subtree is the row and the rows that follow it while they
// descend from it, so every subtree is one contiguous run of indexes.
//
// Every edit is a pure function: it takes rows and answers new rows (or the
// reason it refused), so the editor and its tests see the same rules. The
// criteria cache that makes rows of one shape share one chain of criteria is
// here too, over any handle type.
//
// Any thread (values only); the editor uses it on the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vez::rule_rows {

enum class row_type_t { simple = 0, compound = 1 };

// No parent: a top-level row.
inline constexpr std::ptrdiff_t no_parent = -1;

struct row_t {
  row_type_t type = row_type_t::simple;
  std::ptrdiff_t parent = no_parent;
  std::uint64_t id = 0; // the editor's key of the row's controls
  bool operator==(row_t const&) const = default;
};
using rows_t = std::vector<row_t>;

enum class edit_status_t {
  ok,
  bad_index,           // outside the rows, or inside another row's subtree
  bad_parent,          // no such row
  parent_not_compound, // only compound rows hold subrows
};

struct edit_result_t {
  edit_status_t status = edit_status_t::ok;
  rows_t rows; // the rows after the edit; the rows given when refused
};

// One past the last row of the subtree of `row`; for no_parent, the count.
std::size_t subtree_end(rows_t const& rows, std::ptrdiff_t row);
// How many ancestors the row has (0 for a top-level row).
std::size_t depth(rows_t const& rows, std::size_t row);
// The direct subrows of `row` (of the top level for no_parent), in order.
std::vector<std::size_t> subrows(rows_t const& rows, std::ptrdiff_t row);
// Whether parents come before their subrows, are compound, and every
// subtree is contiguous.
bool well_formed(rows_t const& rows);

// Inserts a row at `index` as the subrow of `parent`: `index` must lie after
// the parent and at most at the end of its subtree, and at a boundary
// between two of its subrows (before the subrow that is there now).
edit_result_t insert_row(rows_t const& rows, std::size_t index, row_type_t type, std::ptrdiff_t parent, std::uint64_t id);

// Removes the rows at `indexes`. With `include_subrows` their subtrees go
// too; without, each subrow of a removed row passes to its nearest ancestor
// that stays (or becomes a top-level row). An index past the end refuses
// the whole edit.
edit_result_t remove_rows(rows_t const& rows, std::set<std::size_t> const& indexes, bool include_subrows);

// Where the add button of `row` puts a new row: after a simple row as its
// sibling, at the end of a compound row's subrows.
struct position_t {
  std::size_t index;
  std::ptrdiff_t parent;
  bool operator==(position_t const&) const = default;
};
position_t add_position(rows_t const& rows, std::size_t row);

// Keyboard selection moves over `count` rows: with no selection, down
// selects the first row and up the last; otherwise the single row after the
// last selected (or before the first), staying at the ends. Nothing moves
// when there are no rows.
enum class move_t { up, down };
std::set<std::size_t> moved_selection(std::set<std::size_t> const& selected, std::size_t count, move_t move);

// Where the focus goes after removing rows: when the focused row was among
// those removed, the row that now has its index, or the last row; nothing
// when it was not removed or no row is left.
std::optional<std::size_t> focus_after_removal(std::optional<std::size_t> focused, std::set<std::size_t> const& removed, std::size_t count_after);

// Rows of one shape share one chain of criteria: per distinct sequence of
// prototypes, an array of copies of all but the last, which stays the
// prototype itself, each control's target the next one. Handles compare by
// identity; entries live as long as the cache.
template <class handle_t> class criteria_cache_t {
public:
  using copy_t = std::function<handle_t(handle_t)>;
  using has_target_t = std::function<bool(handle_t)>;
  using set_target_t = std::function<void(handle_t, handle_t)>;

  // The chain for `prototypes`; fewer than two are their own chain, and so
  // is a chain this cache made (a row set again with its criteria). Nothing
  // when a control of a new chain already has a target: a driver that reuses
  // chained controls as prototypes has broken the editor's invariant.
  std::optional<std::vector<handle_t>> chain(std::vector<handle_t> const& prototypes, copy_t const& copy, has_target_t const& has_target, set_target_t const& set_target)
  {
    if(prototypes.size() < 2)
      return prototypes;
    if(auto found = _chains.find(prototypes); found != _chains.end())
      return found->second;
    if(_made.contains(prototypes))
      return prototypes;
    std::vector<handle_t> controls;
    for(std::size_t i = 0; i < prototypes.size(); ++i) {
      handle_t control = i + 1 == prototypes.size() ? prototypes[i] : copy(prototypes[i]);
      if(has_target(control))
        return std::nullopt;
      controls.push_back(control);
    }
    for(std::size_t i = 0; i + 1 < controls.size(); ++i)
      set_target(controls[i], controls[i + 1]);
    _made.insert(controls);
    return _chains.emplace(prototypes, std::move(controls)).first->second;
  }
  std::size_t size() const { return _chains.size(); }

private:
  std::map<std::vector<handle_t>, std::vector<handle_t>> _chains;
  std::set<std::vector<handle_t>> _made;
};

} // namespace vez::rule_rows
