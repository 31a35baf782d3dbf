/*
 * Finds the descendants of a part by following the parent column downwards and caches them as one
 * sorted set per id. Single requests look up children part by part, while prepare reads the whole
 * column once when many ids are unknown. Both ways end in keep, which files the set in one of two
 * vectors that must stay sorted by id, since find and forget search them by bisection.
 */
#include "body_part_relations.h"
#include "header_oracle.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

id_set_t const* body_part_relations_t::find(std::vector<entry_t> const& entries, int32_t id)
{
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
    [](entry_t const& entry, int32_t value) { return entry.first < value; });
  return it != entries.end() && it->first == id ? it->second.get() : nullptr;
}

// With children 3 and 2 below part 1, and 4 below 2, the order is 1, 2, 4, 3. Without a parent
// column the result is the id alone.
void body_part_relations_t::visit_depth_first(int32_t id, std::vector<int32_t>& out)
{
  // Iterative, and each part once: a damaged parent column may hold cycles
  // or chains deeper than any stack.
  std::vector<int32_t> pending = { id };
  id_set_t seen;
  while(!pending.empty())
  {
    int32_t const part = pending.back();
    pending.pop_back();
    if(!seen.insert(part).second)
      continue;
    out.push_back(part);
    header_oracle_t* const parents = parent_oracle();
    if(!parents)
      continue;
    std::vector<int32_t> children = parents->get_unsorted_msg_ids_for_value(std::to_string(part));
    std::sort(children.begin(), children.end());
    // Reversed onto the stack, so that the smallest child is visited first.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

header_oracle_t* body_part_relations_t::parent_oracle()
{
  // The function is taken out before it is called, so it runs at most once, even if it returns
  // null.
  if(!_parent_oracle && _open_parent_oracle)
    _parent_oracle = std::exchange(_open_parent_oracle, nullptr)();
  return _parent_oracle;
}

id_set_t const& body_part_relations_t::all_subpart_ids(int32_t id)
{
  if(id_set_t const* known = find(_cached, id))
    return *known;
  if(id_set_t const* known = find(_recent, id))
    return *known;

  std::vector<int32_t> parts;
  visit_depth_first(id, parts);
  return keep(id, std::move(parts));
}

id_set_t const& body_part_relations_t::keep(int32_t id, std::vector<int32_t> parts)
{
  std::sort(parts.begin(), parts.end());
  // The sorted_unique constructor below relies on sorted input without repeats.
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  auto set = std::make_unique<id_set_t>(ks::sorted_unique, std::move(parts));
  // Taken before the pointer moves into a vector; the set itself stays where it is when entries
  // are moved or merged.
  id_set_t const& result = *set;

  if(_cached.empty() || _cached.back().first < id)
  {
    _cached.emplace_back(id, std::move(set));
    return result;
  }
  // Requests for 10, 20, 5, 7, 6 fill _cached with 10 and 20 and _recent with 5 and 7; then 6
  // would break the order, so _cached becomes 5, 7, 10, 20 and _recent starts again with 6.
  if(!_recent.empty() && !(_recent.back().first < id))
  {
    std::vector<entry_t> merged;
    merged.reserve(_cached.size() + _recent.size());
    std::merge(std::make_move_iterator(_cached.begin()), std::make_move_iterator(_cached.end()),
      std::make_move_iterator(_recent.begin()), std::make_move_iterator(_recent.end()), std::back_inserter(merged),
      [](entry_t const& a, entry_t const& b) { return a.first < b.first; });
    _cached.swap(merged);
    _recent.clear();
  }
  _recent.emplace_back(id, std::move(set));
  return result;
}

void body_part_relations_t::prepare(id_set_t const& ids)
{
  // Below this many unknown ids the lookups per part cost less than a pass
  // over the whole column.
  constexpr size_t bulk = 256;
  std::vector<int32_t> unknown;
  for(int32_t id : ids)
  {
    if(!find(_cached, id) && !find(_recent, id))
      unknown.push_back(id);
  }
  // With few unknown ids nothing is computed here and the parent column is not opened;
  // all_subpart_ids makes each set when it is asked for.
  header_oracle_t* const parents = unknown.size() < bulk ? nullptr : parent_oracle();
  if(!parents)
    return;

  // (parent, child) for every value that a lookup by the parent's decimal
  // text (as visit_depth_first makes it) would find.
  std::vector<std::pair<int32_t, int32_t>> links;
  parents->foreach_value_and_id([&](header_string_t const& value, int32_t child) {
    if(!value.buf || value.len == 0)
      return;
    char const* const first = value.buf;
    char const* const last = first + value.len;
    int32_t parent = 0;
    auto const parsed = std::from_chars(first, last, parent);
    if(parsed.ec != std::errc() || parsed.ptr != last)
      return;
    char canonical[16];
    auto const written = std::to_chars(canonical, canonical + sizeof canonical, parent);
    // A text such as "007" parses as 7, but a lookup for "7" would miss it, so it is left out to
    // give both ways the same result.
    if(size_t(written.ptr - canonical) != value.len || std::memcmp(canonical, first, value.len) != 0)
      return;
    links.emplace_back(parent, child);
  });
  std::sort(links.begin(), links.end());

  std::vector<int32_t> pending;
  std::vector<int32_t> parts;
  for(int32_t id : unknown)
  {
    // Each part once: a damaged parent column may hold cycles.
    id_set_t seen;
    pending.assign(1, id);
    parts.clear();
    while(!pending.empty())
    {
      int32_t const part = pending.back();
      pending.pop_back();
      if(!seen.insert(part).second)
        continue;
      parts.push_back(part);
      // The smallest possible child id makes the search land on the first link of this parent.
      // With links (2,4), (2,9) and (5,2), id 5 collects 5, 2, 9, 4, which keep then sorts.
      auto it = std::lower_bound(links.begin(), links.end(), std::pair<int32_t, int32_t>(part, INT32_MIN));
      for(; it != links.end() && it->first == part; ++it)
        pending.push_back(it->second);
    }
    keep(id, parts);
  }
}

// Neither reads nor fills the cache, as the cached sets are sorted by id and no longer hold the
// depth-first order.
void body_part_relations_t::all_subpart_ids(int32_t id, std::vector<int32_t>& out)
{
  visit_depth_first(id, out);
}

// Destroys only the set filed under this id; sets of other ids that contain it stay as they are.
void body_part_relations_t::forget(int32_t id)
{
  for(auto* entries : { &_cached, &_recent })
  {
    auto it = std::lower_bound(entries->begin(), entries->end(), id,
      [](entry_t const& entry, int32_t value) { return entry.first < value; });
    if(it != entries->end() && it->first == id)
      entries->erase(it);
  }
}
