#include "body_part_relations.h"
#include "header_oracle.h"

#include <algorithm>
#include <string>

id_set_t const* body_part_relations_t::find(std::vector<entry_t> const& entries, int32_t id)
{
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
    [](entry_t const& entry, int32_t value) { return entry.first < value; });
  return it != entries.end() && it->first == id ? it->second.get() : nullptr;
}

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
    if(!_parent_oracle)
      continue;
    std::vector<int32_t> children = _parent_oracle->get_unsorted_msg_ids_for_value(std::to_string(part));
    std::sort(children.begin(), children.end());
    // Reversed onto the stack, so that the smallest child is visited first.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

id_set_t const& body_part_relations_t::all_subpart_ids(int32_t id)
{
  if(id_set_t const* known = find(_cached, id))
    return *known;
  if(id_set_t const* known = find(_recent, id))
    return *known;

  std::vector<int32_t> parts;
  visit_depth_first(id, parts);
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  auto set = std::make_unique<id_set_t>(ks::sorted_unique, std::move(parts));
  id_set_t const& result = *set;

  if(_cached.empty() || _cached.back().first < id)
  {
    _cached.emplace_back(id, std::move(set));
    return result;
  }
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

void body_part_relations_t::all_subpart_ids(int32_t id, std::vector<int32_t>& out)
{
  visit_depth_first(id, out);
}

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
