#include "logical_query.h"
#include "id_set_ops.h"
#include "comparison_query.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace query {
namespace {

// Whether an id belongs to the combination, given whether each member
// (`member(i)`) and the context hold it.
template <typename Member, typename InContext>
bool combine(LogicalType type, size_t members, Member member, InContext in_context)
{
  bool value = member(0);
  for(size_t i = 1; i < members; ++i)
  {
    bool const contained = member(i);
    switch(type)
    {
      case logical_and: value = value && contained; break;
      case logical_xor: value = value != contained; break;
      case logical_or:
      case logical_not: value = value || contained; break;
    }
  }
  if(type == logical_not)
    return !value && in_context();
  return value;
}

// include() for an ascending run of ids: one forward cursor per member.
// An "and" stops at its first member without the id, asking the smallest
// members first (fewest misses of a cold cache, most likely to say no), and
// skips `holder`, a member known to hold every id of the run: a flip gained
// in "unread" need not be looked for in all the unread ids.
class ascending_include_t {
public:
  ascending_include_t(std::vector<query_t*> const& members, LogicalType type, query_t* context, query_t const* holder = nullptr)
    : _type(type), _context(context)
  {
    _members.reserve(members.size());
    for(query_t* member : members)
      _members.emplace_back(member);
    if(_type != logical_and)
      return;
    _order.reserve(members.size());
    for(size_t i = 0; i < members.size(); ++i)
    {
      if(members[i] != holder)
        _order.push_back(i);
    }
    // Not stable_sort: that one allocates a buffer even for two members.
    std::sort(_order.begin(), _order.end(),
      [&](size_t a, size_t b) { return members[a]->result_size() < members[b]->result_size(); });
  }

  bool operator()(int32_t id)
  {
    if(_type == logical_and)
      return std::all_of(_order.begin(), _order.end(), [&](size_t i) { return _members[i].contains(id); });
    return combine(_type, _members.size(), [&](size_t i) { return _members[i].contains(id); },
      [&]() { return _context.contains(id); });
  }

private:
  // A member's cursor, made at its first question; a result with a waiting
  // change is asked id by id instead, as merging it would move it.
  class member_t {
  public:
    explicit member_t(query_t const* query) : _query(query) { }

    bool contains(int32_t id)
    {
      if(!_query)
        return false;
      if(!_lookup)
      {
        if(_query->result_waits())
          return _query->result_holds(id);
        _lookup.emplace(_query->current_result());
      }
      return _lookup->contains(id);
    }

  private:
    query_t const* _query;
    std::optional<ids::ascending_lookup_t> _lookup;
  };

  LogicalType _type;
  std::vector<member_t> _members;
  std::vector<size_t> _order;
  member_t _context;
};

} // namespace

char const* joining_word(LogicalType type)
{
  switch(type)
  {
    case logical_and: return " and ";
    case logical_or:  return " or ";
    case logical_xor: return " xor ";
    case logical_not: return " or ";
  }
  return " unknown ";
}

std::vector<query_t*> logical_query_t::normalized_subqueries(std::vector<query_t*> subqueries, LogicalType type)
{
  std::stable_sort(subqueries.begin(), subqueries.end(), less_than_unique());
  auto same = [](query_t* a, query_t* b) { return a->global_id() == b->global_id(); };
  if(type != logical_xor)
  {
    subqueries.erase(std::unique(subqueries.begin(), subqueries.end(), same), subqueries.end());
    return subqueries;
  }
  // "a xor a" is empty and "a xor b xor a" is b: equal members cancel in
  // pairs, where keeping one of each would change the result.
  std::vector<query_t*> odd;
  for(size_t i = 0; i < subqueries.size();)
  {
    size_t j = i;
    while(j < subqueries.size() && same(subqueries[i], subqueries[j]))
      ++j;
    if((j - i) % 2 == 1)
      odd.push_back(subqueries[i]);
    i = j;
  }
  return odd;
}

logical_query_t::logical_query_t(std::vector<query_t*> subqueries, LogicalType type, query_t* context)
  : _subqueries(normalized_subqueries(std::move(subqueries), type)), _type(type), _context(context)
{
}

void logical_query_t::init()
{
  for(query_t* subquery : _subqueries)
    replace_source(nullptr, subquery);
  // A context that is also a subquery is linked once; the result is then
  // empty, as it should be.
  if(_context && std::find(_subqueries.begin(), _subqueries.end(), _context) == _subqueries.end())
    replace_source(nullptr, _context);
}

bool logical_query_t::same_title_prefix(std::string const& prefix) const
{
  for(query_t* subquery : _subqueries)
  {
    if(!subquery->same_title_prefix(prefix))
      return false;
  }
  return true;
}

std::string logical_query_t::title(bool flag, std::string& prefix) const
{
  std::string text = _type == logical_not ? "!" : "";
  bool const grouped = _subqueries.size() > 1;
  if(grouped)
    text += "(";
  for(size_t i = 0; i < _subqueries.size(); ++i)
  {
    if(i > 0)
    {
      flag = _subqueries[i]->same_title_prefix(prefix);
      text += joining_word(_type);
    }
    text += _subqueries[i]->title(flag, prefix);
  }
  if(grouped)
    text += ")";
  return text;
}

bool logical_query_t::blindly_less_than(query_t const& other) const
{
  auto const& rhs = static_cast<logical_query_t const&>(other);
  if(_type != rhs._type)
    return _type < rhs._type;
  if(_subqueries.size() != rhs._subqueries.size())
    return _subqueries.size() < rhs._subqueries.size();
  for(size_t i = 0; i < _subqueries.size(); ++i)
  {
    if(_subqueries[i]->global_id() != rhs._subqueries[i]->global_id())
      return _subqueries[i]->global_id() < rhs._subqueries[i]->global_id();
  }
  uint64_t const lhs_context = _context ? _context->global_id() : 0;
  uint64_t const rhs_context = rhs._context ? rhs._context->global_id() : 0;
  return lhs_context < rhs_context;
}

std::string logical_query_t::derive_query_string() const
{
  std::string text = _type == logical_not ? "!(" : "(";
  for(size_t i = 0; i < _subqueries.size(); ++i)
  {
    if(i > 0)
      text += joining_word(_type);
    text += _subqueries[i]->to_string();
  }
  return text + ")";
}

void logical_query_t::perform_full_query(id_set_t& result)
{
  if(_subqueries.empty())
  {
    std::fputs("Warning: No subqueries for a logical expression!\n", stderr);
    std::abort();
  }
  // An intersection starts from its smallest member: a mailbox's few
  // messages against all unread ones copies the few.
  size_t first = 0;
  if(_type == logical_and)
  {
    for(size_t i = 1; i < _subqueries.size(); ++i)
    {
      if(_subqueries[i]->current_result().size() < _subqueries[first]->current_result().size())
        first = i;
    }
  }
  result = _subqueries[first]->current_result();
  for(size_t i = 0; i < _subqueries.size(); ++i)
  {
    if(i == first)
      continue;
    id_set_t const& other = _subqueries[i]->current_result();
    switch(_type)
    {
      case logical_and: result = ids::intersection(result, other); break;
      case logical_or:
      case logical_not: ids::insert_all(result, other); break;
      case logical_xor: result = ids::symmetric_difference(result, other); break;
    }
  }
  if(_type == logical_not)
  {
    if(!_context)
    {
      std::fputs("Fatal: No context query\n", stderr);
      std::abort();
    }
    result = ids::difference(_context->current_result(), result);
  }
}

bool logical_query_t::change_bound(id_set_t& ids, int depth) const
{
  if(depth > deepest_change_bound)
    return false;
  for(query_t* subquery : _subqueries)
  {
    if(!subquery->change_bound(ids, depth + 1))
      return false;
  }
  return !_context || _context->change_bound(ids, depth + 1);
}

query_t* logical_query_t::routing_guard(query_t const* source) const
{
  if(_type != logical_and || _context || _subqueries.size() < 2)
    return nullptr;
  if(std::find(_subqueries.begin(), _subqueries.end(), source) == _subqueries.end())
    return nullptr;
  for(query_t* subquery : _subqueries)
  {
    if(subquery == source)
      continue;
    auto const* const comparison = dynamic_cast<comparison_query_t const*>(subquery);
    if(comparison && comparison->indexed())
      return subquery;
  }
  return nullptr;
}

bool logical_query_t::include(int32_t id) const
{
  return combine(_type, _subqueries.size(), [&](size_t i) { return _subqueries[i]->result_holds(id); },
    [&]() { return _context && _context->result_holds(id); });
}

void logical_query_t::compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed)
{
  // The ids some subquery gained (A) or lost (R) in this propagation. Most
  // often one subquery changed: its sets are used as they are.
  id_set_t const* changed_gained = nullptr;
  id_set_t const* changed_lost = nullptr;
  id_set_t gained_union;
  id_set_t lost_union;
  size_t changed = 0;
  // The one changed subquery, while it is the only one: its result now
  // holds every id it gained, unless it also lost some (an id in both runs
  // would have left it again).
  query_t* holder = nullptr;
  for(query_t* subquery : _subqueries)
  {
    if(!subquery->carries_change())
      continue;
    if(++changed == 1)
    {
      changed_gained = subquery->added_set().get();
      changed_lost = subquery->removed_set().get();
      holder = changed_lost && !changed_lost->empty() ? nullptr : subquery;
      continue;
    }
    holder = nullptr;
    if(changed == 2)
    {
      gained_union = *changed_gained;
      lost_union = changed_lost ? *changed_lost : id_set_t();
      changed_gained = &gained_union;
      changed_lost = &lost_union;
    }
    ids::insert_all(gained_union, *subquery->added_set());
    if(subquery->removed_set())
      ids::insert_all(lost_union, *subquery->removed_set());
  }
  static id_set_t const none;
  id_set_t const& gained = changed_gained ? *changed_gained : none;
  id_set_t const& lost = changed_lost ? *changed_lost : none;
  if(changed > 1 && !gained.empty() && !lost.empty())
  {
    // Added in one subquery, removed in another: or and not look at it as
    // an addition, and and xor as a removal (the membership test decides
    // in the end).
    if(_type == logical_or || _type == logical_not)
      lost_union = ids::difference(lost_union, gained_union);
    else
      gained_union = ids::difference(gained_union, lost_union);
  }

  static id_set_ptr_t const nothing_changed = std::make_shared<id_set_t const>();
  bool const context_changed = _type == logical_not && _context && _context->carries_change();
  if(gained.empty() && lost.empty() && !context_changed)
  {
    added = nothing_changed;
    removed = nothing_changed;
    return;
  }

  id_set_t const& current = own_result();
  // Decisions in the order they are taken; the last one about an id holds.
  std::vector<std::pair<int32_t, bool>> decisions;
  auto add = [&](int32_t id) { decisions.emplace_back(id, true); };
  auto remove = [&](int32_t id) { decisions.emplace_back(id, false); };

  // Each run of ids is ascending: membership tests walk forward. A change
  // is most often one id gained or lost: an empty run makes no cursors.
  if(!gained.empty())
  {
    ids::ascending_lookup_t member_of(current);
    ascending_include_t include(_subqueries, _type, _context, holder);
    for(int32_t id : gained)
    {
      bool const member = member_of.contains(id);
      switch(_type)
      {
        case logical_and:
          if(!member && include(id))
            add(id);
          break;
        case logical_or:
          if(!member)
            add(id);
          break;
        case logical_xor:
        {
          bool const included = include(id);
          if(!member && included)
            add(id);
          else if(member && !included)
            remove(id);
          break;
        }
        case logical_not:
          if(member)
            remove(id);
          break;
      }
    }
  }
  if(!lost.empty())
  {
    ids::ascending_lookup_t member_of(current);
    ascending_include_t include(_subqueries, _type, _context);
    for(int32_t id : lost)
    {
      bool const member = member_of.contains(id);
      switch(_type)
      {
        case logical_and:
          if(member)
            remove(id);
          break;
        case logical_or:
        case logical_xor:
        {
          bool const included = include(id);
          if(member && !included)
            remove(id);
          else if(!member && included)
            add(id);
          break;
        }
        case logical_not:
          if(!member && include(id))
            add(id);
          break;
      }
    }
  }
  if(context_changed)
  {
    ascending_include_t include(_subqueries, _type, _context);
    for(int32_t id : *_context->added_set())
    {
      if(include(id))
        add(id);
    }
    if(_context->removed_set())
    {
      ids::ascending_lookup_t member_of(current);
      for(int32_t id : *_context->removed_set())
      {
        if(member_of.contains(id))
          remove(id);
      }
    }
  }
  if(decisions.empty())
  {
    added = nothing_changed;
    removed = nothing_changed;
    return;
  }
  // A change is most often one decision (and stable_sort allocates).
  if(decisions.size() > 1)
    std::stable_sort(decisions.begin(), decisions.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  std::vector<int32_t> out_added;
  std::vector<int32_t> out_removed;
  for(size_t i = 0; i < decisions.size(); ++i)
  {
    if(i + 1 < decisions.size() && decisions[i + 1].first == decisions[i].first)
      continue;
    (decisions[i].second ? out_added : out_removed).push_back(decisions[i].first);
  }
  added = std::make_shared<id_set_t const>(ks::sorted_unique, std::move(out_added));
  removed = std::make_shared<id_set_t const>(ks::sorted_unique, std::move(out_removed));
}

} // namespace query
