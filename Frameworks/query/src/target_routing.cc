/*
 * Keeps a source query's targets filed by guard and, for one propagation, picks those a change can
 * reach. link and unlink maintain the maps; select fills a sorted choice that stays valid until
 * end_selection. Whenever select returns false nothing is chosen and the caller must visit every
 * target.
 */
#include "target_routing.h"
#include "comparison_query.h"
#include "field_query.h"
#include "value_index.h"

#include <store/header_oracle.h>

#include <algorithm>
#include <string>

namespace query {
namespace {

// The cast is unchecked, so a guard must be a comparison_query_t.
field_query_t* field_of_guard(query_t* guard)
{
  return static_cast<comparison_query_t*>(guard)->field_query();
}

} // namespace

void target_router_t::link(query_t* target, query_t* guard)
{
  if(!guard)
  {
    _others.push_back(target);
    return;
  }
  field_query_t* const field = field_of_guard(guard);
  _guard_of.emplace(target, guard_t{ guard, field });
  _by_guard[guard].push_back(target);
  ++_fields[field];
}

void target_router_t::unlink(query_t* target)
{
  auto it = _guard_of.find(target);
  if(it == _guard_of.end())
  {
    auto const other = std::find(_others.begin(), _others.end(), target);
    if(other != _others.end())
      _others.erase(other);
    return;
  }
  // Copied out because erasing the entry invalidates the iterator.
  query_t* const guard = it->second.query;
  field_query_t* const guard_field = it->second.field;
  _guard_of.erase(it);
  auto guarded = _by_guard.find(guard);
  std::vector<query_t*>& targets = guarded->second;
  targets.erase(std::find(targets.begin(), targets.end(), target));
  if(targets.empty())
    _by_guard.erase(guarded);
  auto field = _fields.find(guard_field);
  if(--field->second == 0)
    _fields.erase(field);
  // The choice is sorted by address, which the binary search relies on. Removing the target here
  // keeps a pending visit from reaching a query that has been unlinked.
  auto const chosen = std::lower_bound(_selected.begin(), _selected.end(), target);
  if(chosen != _selected.end() && *chosen == target)
    _selected.erase(chosen);
}

bool target_router_t::select(query_t& source)
{
  // Cleared first, so each early return below leaves the router not selecting.
  _selecting = false;
  _selected.clear();
  if(_guard_of.empty())
    return false;
  _bound.clear();
  if(!source.change_bound(_bound, 0) || _bound.size() > largest_bound)
    return false;
  for(auto const& [field, unused] : _fields)
  {
    value_index_t const* const index = field->value_index();
    if(!index || !index->is_settled())
    {
      // One unsettled field spoils the whole choice, including targets already picked through
      // other fields, because guards on this field could be missed.
      _selected.clear();
      return false;
    }
    auto choose = [&](std::string const& key) {
      std::vector<query_t*> const* const equalities = index->equalities_for(key);
      if(!equalities)
        return;
      for(query_t* guard : *equalities)
      {
        auto guarded = _by_guard.find(guard);
        if(guarded != _by_guard.end())
          _selected.insert(_selected.end(), guarded->second.begin(), guarded->second.end());
      }
    };
    header_oracle_t* const column = field->column();
    for(int32_t id : _bound)
    {
      // The values the index still holds (before the change) and those of
      // the column (after it): a message that moves from one value to
      // another touches the guards of both.
      index->for_each_key(id, choose);
      column->apply_no_return(id, [&](header_string_t const& value) { choose(value_index_t::key_for(value)); }, 0);
    }
  }
  std::sort(_selected.begin(), _selected.end());
  // Two changed messages with the same value pick the same guard twice; without this its targets
  // would be visited twice.
  _selected.erase(std::unique(_selected.begin(), _selected.end()), _selected.end());
  _selecting = true;
  return true;
}

void target_router_t::end_selection()
{
  _selecting = false;
  _selected.clear();
}

} // namespace query
