// The rule editor's row model without widgets: inserting and removing rows
// at every kind of position, nesting, the add button's position, keyboard
// selection moves, where the focus goes after a removal, and the shared
// criteria chains.
#include <toolkit/rule_rows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace vez::rule_rows;
constexpr row_type_t S = row_type_t::simple;
constexpr row_type_t C = row_type_t::compound;

// 0 compound (top)
//   1 simple
//   2 compound
//     3 simple
// 4 simple (top)
rows_t rule_rows_fixture()
{
  // Each row is its type, its parent's index and its id. The ids are the starting index plus 10,
  // so a row can still be recognised after an edit has moved it: id 13 is the row that began at
  // index 3.
  return {{C, no_parent, 10}, {S, 0, 11}, {C, 0, 12}, {S, 2, 13}, {S, no_parent, 14}};
}

// Parents are stored as indexes, so every edit that shifts rows must renumber them. This list
// shows whether that was done.
std::vector<std::ptrdiff_t> parents_of(rows_t const& rows)
{
  std::vector<std::ptrdiff_t> parents;
  for(row_t const& row : rows)
    parents.push_back(row.parent);
  return parents;
}

// Ids do not change when rows move, so this list shows which rows are left and in what order,
// apart from the renumbering that parents_of shows.
std::vector<std::uint64_t> ids_of(rows_t const& rows)
{
  std::vector<std::uint64_t> ids;
  for(row_t const& row : rows)
    ids.push_back(row.id);
  return ids;
}

TEST(RuleRows, InsertAtEveryKindOfPosition)
{
  struct case_t {
    char const* what;
    std::size_t index;
    std::ptrdiff_t parent;
    edit_status_t status;
    // For a refused edit this is the fixture's own list, since the rows must come back unchanged.
    std::vector<std::ptrdiff_t> parents; // after the edit
  };
  // The value -1 in the lists is no_parent. Parent indexes at or past the insertion point go up by
  // one: inserting at 0 turns -1, 0, 0, 2, -1 into -1, then -1, 1, 1, 3, -1. Inserting at 4 shifts
  // no parent, because no row has row 4 as its parent.
  std::vector<case_t> const cases = {
    {"first top-level row", 0, no_parent, edit_status_t::ok, {-1, -1, 1, 1, 3, -1}},
    {"last top-level row", 5, no_parent, edit_status_t::ok, {-1, 0, 0, 2, -1, -1}},
    {"top-level row between two", 4, no_parent, edit_status_t::ok, {-1, 0, 0, 2, -1, -1}},
    {"top level inside a subtree", 1, no_parent, edit_status_t::bad_index, {-1, 0, 0, 2, -1}},
    {"first subrow", 1, 0, edit_status_t::ok, {-1, 0, 0, 0, 3, -1}},
    {"subrow before a compound sibling", 2, 0, edit_status_t::ok, {-1, 0, 0, 0, 3, -1}},
    {"last subrow, after a nested subtree", 4, 0, edit_status_t::ok, {-1, 0, 0, 2, 0, -1}},
    {"subrow inside a sibling's subtree", 3, 0, edit_status_t::bad_index, {-1, 0, 0, 2, -1}},
    {"nested subrow at its end", 4, 2, edit_status_t::ok, {-1, 0, 0, 2, 2, -1}},
    {"subrow before its parent", 0, 2, edit_status_t::bad_index, {-1, 0, 0, 2, -1}},
    {"subrow past its parent's subtree", 5, 2, edit_status_t::bad_index, {-1, 0, 0, 2, -1}},
    {"under a simple row", 2, 1, edit_status_t::parent_not_compound, {-1, 0, 0, 2, -1}},
    {"under no such row", 6, 9, edit_status_t::bad_parent, {-1, 0, 0, 2, -1}},
    {"past the end", 6, no_parent, edit_status_t::bad_index, {-1, 0, 0, 2, -1}},
  };
  for(case_t const& c : cases) {
    // The fixture has no id 99, so finding it at the requested index proves that the new row
    // landed there and not just that the list grew.
    edit_result_t const result = insert_row(rule_rows_fixture(), c.index, S, c.parent, 99);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(parents_of(result.rows), c.parents) << c.what;
    EXPECT_TRUE(well_formed(result.rows)) << c.what;
    if(c.status == edit_status_t::ok)
      EXPECT_EQ(result.rows[c.index].id, 99u) << c.what;
    else
      EXPECT_EQ(result.rows, rule_rows_fixture()) << c.what;
  }
  // An empty model accepts a first row at index 0, as long as it is at the top level.
  edit_result_t const first = insert_row({}, 0, C, no_parent, 1);
  ASSERT_EQ(first.status, edit_status_t::ok);
  EXPECT_EQ(first.rows, (rows_t{{C, no_parent, 1}}));
}

TEST(RuleRows, RemoveWithAndWithoutSubrows)
{
  struct case_t {
    char const* what;
    // Indexes refer to the rows before the edit. Being a set, they cannot hold duplicates and
    // their order does not matter.
    std::set<std::size_t> indexes;
    bool include_subrows;
    edit_status_t status;
    std::vector<std::uint64_t> ids;
    std::vector<std::ptrdiff_t> parents;
  };
  // Without subrows, an orphan goes to its nearest remaining ancestor. Removing 0 and 2 leaves id
  // 13 with neither parent nor grandparent, so it rises to the top level. Removing only 0 keeps
  // its parent, which moves from index 2 to 1.
  std::vector<case_t> const cases = {
    {"compound row with its subtree", {0}, true, edit_status_t::ok, {14}, {-1}},
    {"compound row, subrows rise to the top level", {0}, false, edit_status_t::ok, {11, 12, 13, 14}, {-1, -1, 1, -1}},
    {"nested compound row with its subrow", {2}, true, edit_status_t::ok, {10, 11, 14}, {-1, 0, -1}},
    {"nested compound row, its subrow goes to the grandparent", {2}, false, edit_status_t::ok, {10, 11, 13, 14}, {-1, 0, 0, -1}},
    {"two simple rows", {1, 3}, true, edit_status_t::ok, {10, 12, 14}, {-1, 0, -1}},
    {"a parent and its own subrow", {0, 2}, false, edit_status_t::ok, {11, 13, 14}, {-1, -1, -1}},
    {"every row", {0, 1, 2, 3, 4}, true, edit_status_t::ok, {}, {}},
    {"nothing", {}, true, edit_status_t::ok, {10, 11, 12, 13, 14}, {-1, 0, 0, 2, -1}},
    {"an index past the end refuses all", {1, 5}, true, edit_status_t::bad_index, {10, 11, 12, 13, 14}, {-1, 0, 0, 2, -1}},
  };
  for(case_t const& c : cases) {
    edit_result_t const result = remove_rows(rule_rows_fixture(), c.indexes, c.include_subrows);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(ids_of(result.rows), c.ids) << c.what;
    EXPECT_EQ(parents_of(result.rows), c.parents) << c.what;
    EXPECT_TRUE(well_formed(result.rows)) << c.what;
  }
}

TEST(RuleRows, NestingQueriesAndAddPositions)
{
  rows_t const rows = rule_rows_fixture();
  // The end is one past the last row of the subtree. A simple row ends right after itself, so row
  // 1 gives 2, and no_parent covers the whole list and gives 5.
  EXPECT_EQ(subtree_end(rows, 0), 4u);
  EXPECT_EQ(subtree_end(rows, 2), 4u);
  EXPECT_EQ(subtree_end(rows, 1), 2u);
  EXPECT_EQ(subtree_end(rows, no_parent), 5u);
  EXPECT_EQ(subrows(rows, no_parent), (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(subrows(rows, 0), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(subrows(rows, 2), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(subrows(rows, 3).empty());
  // Depth counts the steps up to the top level: row 3 goes to 2 and then to 0, which makes 2.
  std::vector<std::size_t> depths;
  for(std::size_t i = 0; i < rows.size(); ++i)
    depths.push_back(depth(rows, i));
  EXPECT_EQ(depths, (std::vector<std::size_t>{0, 1, 1, 2, 0}));

  // A simple row adds its next sibling; a compound row adds its last subrow.
  EXPECT_EQ(add_position(rows, 0), (position_t{4, 0}));
  // A position is an index and a parent. Row 1 gives index 2 under row 0, while rows 2 and 3 both
  // give index 4 under row 2: the last subrow of row 2 is also the next sibling of row 3.
  EXPECT_EQ(add_position(rows, 1), (position_t{2, 0}));
  EXPECT_EQ(add_position(rows, 2), (position_t{4, 2}));
  EXPECT_EQ(add_position(rows, 3), (position_t{4, 2}));
  EXPECT_EQ(add_position(rows, 4), (position_t{5, no_parent}));
  // Whatever add_position proposes must be accepted by insert_row, or an add button would do
  // nothing.
  for(std::size_t row = 0; row < rows.size(); ++row) {
    position_t const at = add_position(rows, row);
    EXPECT_EQ(insert_row(rows, at.index, S, at.parent, 50).status, edit_status_t::ok) << row;
  }

  // Each list breaks a single rule, so a check that well_formed lost would show up in its own
  // line.
  EXPECT_FALSE(well_formed({{S, no_parent, 1}, {S, 0, 2}})) << "a simple parent";
  EXPECT_FALSE(well_formed({{S, 1, 1}, {C, no_parent, 2}})) << "a parent after its subrow";
  EXPECT_FALSE(well_formed({{C, no_parent, 1}, {S, no_parent, 2}, {S, 0, 3}})) << "a subtree split by another row";
}

// Random edits through the public functions keep every subtree contiguous
// and every parent compound: the invariant the editor's layout relies on.
TEST(RuleRows, RandomEditsStayWellFormed)
{
  // The fixed seed yields the same numbers on every run, so a failure at a given step can be
  // repeated.
  std::mt19937 random(7);
  rows_t rows;
  std::uint64_t next_id = 1;
  for(int step = 0; step < 2000; ++step) {
    // An empty model must take the insertion branch, because the removal branch takes a remainder
    // by the row count, which would then be zero. Otherwise about two steps in three insert, so
    // the model tends to grow.
    if(rows.empty() || random() % 3 != 0) {
      std::ptrdiff_t const parent = rows.empty() || random() % 4 == 0 ? no_parent : static_cast<std::ptrdiff_t>(random() % rows.size());
      // The index may equal the row count, which means appending. Index and parent are drawn
      // independently, so many pairs do not fit together; those must be refused with the rows
      // untouched.
      std::size_t const index = random() % (rows.size() + 1);
      // The id is used up even if the insertion is refused, so no two rows ever share one.
      edit_result_t result = insert_row(rows, index, random() % 2 ? C : S, parent, next_id++);
      if(result.status == edit_status_t::ok)
        rows = std::move(result.rows);
      else
        EXPECT_EQ(result.rows, rows);
    } else {
      // Both draws are below the row count, so the removal is not refused. They may be equal, and
      // then the set holds one index.
      std::set<std::size_t> indexes = {random() % rows.size(), random() % rows.size()};
      rows = remove_rows(rows, indexes, random() % 2).rows;
    }
    // Stops at the first broken step, since later edits would start from a model that is already
    // malformed.
    ASSERT_TRUE(well_formed(rows)) << "step " << step;
    // Keeps the model small by dropping the first top-level row with everything below it.
    if(rows.size() > 60)
      rows = remove_rows(rows, {0}, true).rows;
  }
}

TEST(RuleRows, SelectionMovesAndFocusAfterRemoval)
{
  struct move_case_t {
    std::set<std::size_t> selected;
    std::size_t count;
    move_t move;
    std::set<std::size_t> expected;
  };
  // Down goes one past the highest selected row and up one before the lowest, both held within the
  // list: 1 and 2 give 3, while 2 and 4 of five rows give 4. With nothing selected, down picks the
  // first row and up the last, and an empty list yields nothing.
  std::vector<move_case_t> const moves = {
    {{1, 2}, 5, move_t::down, {3}},
    {{2, 4}, 5, move_t::down, {4}},
    {{0, 3}, 5, move_t::up, {0}},
    {{3}, 5, move_t::up, {2}},
    {{}, 5, move_t::down, {0}},
    {{}, 5, move_t::up, {4}},
    {{}, 0, move_t::down, {}},
  };
  for(move_case_t const& c : moves)
    EXPECT_EQ(moved_selection(c.selected, c.count, c.move), c.expected) << c.selected.size() << " selected of " << c.count;

  struct focus_case_t {
    std::optional<std::size_t> focused;
    std::set<std::size_t> removed;
    // The count is taken after the removal, so the last valid index is one less: focus on removed
    // row 4 with 4 rows left gives 3.
    std::size_t count_after;
    std::optional<std::size_t> expected;
  };
  // An empty result means that the focus is not to be moved, either because its row was not
  // removed or because no row is left.
  std::vector<focus_case_t> const focus = {
    {2, {2}, 4, 2},              // the row that now has the index
    {4, {4}, 4, 3},              // the last row, past the end
    {1, {3}, 4, std::nullopt},   // another row: the focus stays
    {std::nullopt, {0}, 3, std::nullopt},
    {0, {0, 1, 2}, 0, std::nullopt}, // nothing left
  };
  for(focus_case_t const& c : focus)
    EXPECT_EQ(focus_after_removal(c.focused, c.removed, c.count_after), c.expected);
}

TEST(RuleRows, CriteriaChainsAreSharedPerShape)
{
  // Handles are ints; copies are 100 + the prototype, then 200 + ...
  criteria_cache_t<int> cache;
  // Stands for the links between controls. The cache reaches it only through the two functions
  // below, so it shows exactly which links were set.
  std::map<int, int> targets;
  int copies = 0;
  // The hundreds tell which copy it was and the rest which prototype it came from: 202 is the
  // second copy, made from 2.
  auto copy = [&copies](int prototype) { return 100 * ++copies + prototype; };
  auto has_target = [&targets](int control) { return targets.contains(control); };
  auto set_target = [&targets](int control, int target) { targets[control] = target; };

  EXPECT_EQ(cache.chain({5}, copy, has_target, set_target), std::vector<int>{5}) << "one criterion is used as it is";
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(cache.size(), 0u);

  // The links run 101 to 202 to 3. The last prototype gets no target of its own, so the chain ends
  // there.
  std::optional<std::vector<int>> const three = cache.chain({1, 2, 3}, copy, has_target, set_target);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<int>{101, 202, 3})) << "copies of all but the last, which stays the prototype";
  EXPECT_EQ(targets.at(101), 202);
  EXPECT_EQ(targets.at(202), 3);
  EXPECT_FALSE(targets.contains(3));

  EXPECT_EQ(cache.chain({1, 2, 3}, copy, has_target, set_target), three) << "same shape, same chain";
  // The chain's own handles, 101, 202 and 3, are recognised as well as the prototypes. Without
  // that, setting a row again would copy the copies and the count would pass 2.
  EXPECT_EQ(cache.chain(*three, copy, has_target, set_target), three) << "a row set again with its own chain";
  EXPECT_EQ(copies, 2);
  // Sharing prototype 1 with the first chain is not enough: the shape differs, so 1 is copied
  // again as 301.
  std::optional<std::vector<int>> const other = cache.chain({1, 4}, copy, has_target, set_target);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (std::vector<int>{301, 4}));
  // Two chains are stored; the single criterion at the start was not. In the call below, 202
  // already leads to 3, so it cannot end a new chain, and the result is empty.
  EXPECT_EQ(cache.size(), 2u);

  // A prototype that is already a link of a chain breaks the invariant.
  EXPECT_FALSE(cache.chain({7, 202}, copy, has_target, set_target));
}

} // namespace
