#include "rule_rows.h"

#include <algorithm>

namespace vez::rule_rows {

std::size_t subtree_end(rows_t const& rows, std::ptrdiff_t row)
{
  if(row < 0 || static_cast<std::size_t>(row) >= rows.size())
    return rows.size();
  std::size_t end = static_cast<std::size_t>(row) + 1;
  // Subtrees are contiguous: the run ends at the first row whose parent
  // chain does not reach `row`; parents precede their subrows, so a parent
  // index below `row` means the run is over.
  while(end < rows.size() && rows[end].parent >= row)
    ++end;
  return end;
}

std::size_t depth(rows_t const& rows, std::size_t row)
{
  std::size_t levels = 0;
  for(std::ptrdiff_t parent = rows[row].parent; parent != no_parent; parent = rows[static_cast<std::size_t>(parent)].parent)
    ++levels;
  return levels;
}

std::vector<std::size_t> subrows(rows_t const& rows, std::ptrdiff_t row)
{
  std::vector<std::size_t> children;
  std::size_t const begin = row == no_parent ? 0 : static_cast<std::size_t>(row) + 1;
  std::size_t const end = subtree_end(rows, row);
  for(std::size_t i = begin; i < end; ++i) {
    if(rows[i].parent == row)
      children.push_back(i);
  }
  return children;
}

bool well_formed(rows_t const& rows)
{
  for(std::size_t i = 0; i < rows.size(); ++i) {
    std::ptrdiff_t const parent = rows[i].parent;
    if(parent == no_parent)
      continue;
    if(parent < 0 || static_cast<std::size_t>(parent) >= i || rows[static_cast<std::size_t>(parent)].type != row_type_t::compound)
      return false;
    // The row before this one must be the parent or inside its subtree.
    std::ptrdiff_t ancestor = static_cast<std::ptrdiff_t>(i) - 1;
    while(ancestor != no_parent && ancestor != parent)
      ancestor = rows[static_cast<std::size_t>(ancestor)].parent;
    if(ancestor != parent)
      return false;
  }
  return true;
}

edit_result_t insert_row(rows_t const& rows, std::size_t index, row_type_t type, std::ptrdiff_t parent, std::uint64_t id)
{
  if(parent != no_parent && (parent < 0 || static_cast<std::size_t>(parent) >= rows.size()))
    return {edit_status_t::bad_parent, rows};
  if(parent != no_parent && rows[static_cast<std::size_t>(parent)].type != row_type_t::compound)
    return {edit_status_t::parent_not_compound, rows};
  std::size_t const first = parent == no_parent ? 0 : static_cast<std::size_t>(parent) + 1;
  std::size_t const end = subtree_end(rows, parent);
  if(index < first || index > end || (index < end && rows[index].parent != parent))
    return {edit_status_t::bad_index, rows};
  rows_t result;
  result.reserve(rows.size() + 1);
  for(std::size_t i = 0; i <= rows.size(); ++i) {
    if(i == index)
      result.push_back({type, parent, id});
    if(i == rows.size())
      break;
    row_t row = rows[i];
    if(row.parent != no_parent && static_cast<std::size_t>(row.parent) >= index)
      ++row.parent;
    result.push_back(row);
  }
  return {edit_status_t::ok, std::move(result)};
}

edit_result_t remove_rows(rows_t const& rows, std::set<std::size_t> const& indexes, bool include_subrows)
{
  if(!indexes.empty() && *indexes.rbegin() >= rows.size())
    return {edit_status_t::bad_index, rows};
  std::vector<bool> removed(rows.size(), false);
  for(std::size_t index : indexes) {
    std::size_t const end = include_subrows ? subtree_end(rows, static_cast<std::ptrdiff_t>(index)) : index + 1;
    std::fill(removed.begin() + static_cast<std::ptrdiff_t>(index), removed.begin() + static_cast<std::ptrdiff_t>(end), true);
  }
  // New index of every kept row, and for each row its nearest kept ancestor.
  std::vector<std::ptrdiff_t> new_index(rows.size(), no_parent);
  rows_t result;
  for(std::size_t i = 0; i < rows.size(); ++i) {
    if(removed[i])
      continue;
    row_t row = rows[i];
    std::ptrdiff_t parent = row.parent;
    while(parent != no_parent && removed[static_cast<std::size_t>(parent)])
      parent = rows[static_cast<std::size_t>(parent)].parent;
    row.parent = parent == no_parent ? no_parent : new_index[static_cast<std::size_t>(parent)];
    new_index[i] = static_cast<std::ptrdiff_t>(result.size());
    result.push_back(row);
  }
  return {edit_status_t::ok, std::move(result)};
}

position_t add_position(rows_t const& rows, std::size_t row)
{
  if(rows[row].type == row_type_t::compound)
    return {subtree_end(rows, static_cast<std::ptrdiff_t>(row)), static_cast<std::ptrdiff_t>(row)};
  return {row + 1, rows[row].parent};
}

std::set<std::size_t> moved_selection(std::set<std::size_t> const& selected, std::size_t count, move_t move)
{
  if(count == 0)
    return selected;
  if(selected.empty())
    return {move == move_t::down ? 0 : count - 1};
  if(move == move_t::down)
    return {std::min(*selected.rbegin() + 1, count - 1)};
  std::size_t const first = *selected.begin();
  return {first == 0 ? 0 : std::min(first - 1, count - 1)};
}

std::optional<std::size_t> focus_after_removal(std::optional<std::size_t> focused, std::set<std::size_t> const& removed, std::size_t count_after)
{
  if(!focused || !removed.contains(*focused) || count_after == 0)
    return std::nullopt;
  return std::min(*focused, count_after - 1);
}

} // namespace vez::rule_rows
