#include "logical_query.h"
#include "id_set_ops.h"

#include <algorithm>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstdlib>

namespace query {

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

logical_query_t::logical_query_t(std::vector<query_t*> subqueries, LogicalType type, query_t* context)
  : _subqueries(std::move(subqueries)), _type(type), _context(context)
{
  std::stable_sort(_subqueries.begin(), _subqueries.end(), less_than_unique());
  _subqueries.erase(std::unique(_subqueries.begin(), _subqueries.end(),
    [](query_t* a, query_t* b) { return a->global_id() == b->global_id(); }), _subqueries.end());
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
  result = _subqueries.front()->current_result();
  for(size_t i = 1; i < _subqueries.size(); ++i)
  {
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

bool logical_query_t::include(int32_t id) const
{
  bool value = _subqueries.front()->current_result().contains(id);
  for(size_t i = 1; i < _subqueries.size(); ++i)
  {
    bool const contained = _subqueries[i]->current_result().contains(id);
    switch(_type)
    {
      case logical_and: value = value && contained; break;
      case logical_xor: value = value != contained; break;
      case logical_or:
      case logical_not: value = value || contained; break;
    }
  }
  if(_type == logical_not)
    return !value && _context && _context->current_result().contains(id);
  return value;
}

void logical_query_t::compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed)
{
  // The ids some subquery gained (A) or lost (R) in this propagation.
  id_set_t gained;
  id_set_t lost;
  for(query_t* subquery : _subqueries)
  {
    if(!subquery->carries_change())
      continue;
    ids::insert_all(gained, *subquery->added_set());
    if(subquery->removed_set())
      ids::insert_all(lost, *subquery->removed_set());
  }
  if(!gained.empty() && !lost.empty())
  {
    // Added in one subquery, removed in another: or and not look at it as
    // an addition, and and xor as a removal (the membership test decides
    // in the end).
    if(_type == logical_or || _type == logical_not)
      lost = ids::difference(lost, gained);
    else
      gained = ids::difference(gained, lost);
  }

  id_set_t const& current = own_result();
  // Decisions in the order they are taken; the last one about an id holds.
  std::vector<std::pair<int32_t, bool>> decisions;
  auto add = [&](int32_t id) { decisions.emplace_back(id, true); };
  auto remove = [&](int32_t id) { decisions.emplace_back(id, false); };

  for(int32_t id : gained)
  {
    bool const member = current.contains(id);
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
  for(int32_t id : lost)
  {
    bool const member = current.contains(id);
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
  if(_type == logical_not && _context && _context->carries_change())
  {
    for(int32_t id : *_context->added_set())
    {
      if(include(id))
        add(id);
    }
    if(_context->removed_set())
    {
      for(int32_t id : *_context->removed_set())
      {
        if(current.contains(id))
          remove(id);
      }
    }
  }
  std::stable_sort(decisions.begin(), decisions.end(),
    [](auto const& a, auto const& b) { return a.first < b.first; });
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
