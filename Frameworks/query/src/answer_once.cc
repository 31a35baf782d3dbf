#include "answer_once.h"
#include "comparison_query.h"
#include "exists_query.h"
#include "field_query.h"
#include "id_set_ops.h"
#include "logical_query.h"

#include <store/database_header_oracle.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace query {
namespace {

// Reading one stored value costs tens of times what a whole-store walk pays
// per message (which often tests each distinct value once): per-id tests
// win only when the ids in question are far fewer.
constexpr size_t default_narrowing_ratio = 32;
size_t narrowing_ratio = default_narrowing_ratio;

// A comparison or exists query whose column gives one message's values by
// a stored read: not a computed column (the thread ids would load the
// whole threading) and not body text (a message's text is large, and the
// whole-store search has the word index).
bool reads_one_stored_value(query_t const& query)
{
  auto const* const single = dynamic_cast<single_field_query_source_query_t const*>(&query);
  if(!single || !dynamic_cast<database_header_oracle_t const*>(single->field_query()->column()))
    return false;
  if(auto const* const comparison = dynamic_cast<comparison_query_t const*>(&query))
  {
    if(comparison->all_body_parts())
      return false;
  }
  else if(auto const* const exists = dynamic_cast<exists_query_t const*>(&query))
  {
    if(exists->all_body_parts())
      return false;
  }
  else
  {
    return false;
  }
  field_path_t const& path = single->field_query()->field_path();
  return path.empty() || (path.front().rfind("#unquoted", 0) != 0 && path.front().rfind("#quoted", 0) != 0);
}

// Whether membership of one id can be decided without the query's result.
bool testable_per_id(query_t const& query)
{
  if(query.is_live())
    return true;
  if(reads_one_stored_value(query))
    return true;
  auto const* const logical = dynamic_cast<logical_query_t const*>(&query);
  if(!logical)
    return false;
  for(query_t const* member : logical->subqueries())
  {
    if(!testable_per_id(*member))
      return false;
  }
  return !logical->context() || testable_per_id(*logical->context());
}

// How many messages a whole evaluation of a testable query walks (its
// field query's messages), 0 for a live query (its result is there).
size_t walked_messages(query_t& query)
{
  if(query.is_live())
    return 0;
  if(auto* const single = dynamic_cast<single_field_query_source_query_t*>(&query))
    return single->field_query()->current_set().size();
  size_t most = 0;
  auto& logical = static_cast<logical_query_t&>(query);
  for(query_t* member : logical.subqueries())
    most = std::max(most, walked_messages(*member));
  if(logical.context())
    most = std::max(most, walked_messages(*logical.context()));
  return most;
}

// Membership of ascending ids in a testable query, as its result would
// answer it. Built whole before the first test: making a field query live
// must not happen while another member's cursor is open.
class member_test_t {
public:
  explicit member_test_t(query_t& query)
  {
    if(query.is_live())
    {
      _result.emplace(query.current_result());
      return;
    }
    if(auto* const single = dynamic_cast<single_field_query_source_query_t*>(&query))
    {
      _single = single;
      _result.emplace(single->field_query()->current_set());
      return;
    }
    _logical = static_cast<logical_query_t*>(&query);
    for(query_t* member : _logical->subqueries())
      _members.push_back(std::make_unique<member_test_t>(*member));
    if(_logical->context())
      _context = std::make_unique<member_test_t>(*_logical->context());
  }

  bool operator()(int32_t id)
  {
    if(_single)
      return _result->contains(id) && _single->compare_for_msg_id(id);
    if(!_logical)
      return _result->contains(id);
    return combined(id);
  }

private:
  bool combined(int32_t id)
  {
    switch(_logical->type())
    {
      case logical_and:
        return std::all_of(_members.begin(), _members.end(), [&](auto& member) { return (*member)(id); });
      case logical_or:
        return std::any_of(_members.begin(), _members.end(), [&](auto& member) { return (*member)(id); });
      case logical_xor:
      {
        bool odd = false;
        for(auto& member : _members)
          odd = odd != (*member)(id);
        return odd;
      }
      case logical_not:
        return std::none_of(_members.begin(), _members.end(), [&](auto& member) { return (*member)(id); })
          && (*_context)(id);
    }
    return false;
  }

  single_field_query_source_query_t* _single = nullptr;
  logical_query_t* _logical = nullptr;
  std::optional<ids::ascending_lookup_t> _result;
  std::vector<std::unique_ptr<member_test_t>> _members;
  std::unique_ptr<member_test_t> _context;
};

// Live members first (their results are there), then those that must be
// computed anyway, then the testable ones, equalities before the rest:
// an equality is narrow by its nature.
int evaluation_rank(query_t const& member)
{
  if(member.is_live())
    return 0;
  if(!testable_per_id(member))
    return 1;
  auto const* const comparison = dynamic_cast<comparison_query_t const*>(&member);
  return comparison && comparison->type() == comparison_equal && !comparison->negated() ? 2 : 3;
}

bool is_cold_and(query_t const& query)
{
  auto const* const logical = dynamic_cast<logical_query_t const*>(&query);
  return logical && !query.is_live() && logical->type() == logical_and && !logical->context()
    && logical->subqueries().size() > 1;
}

void keep_passing(id_set_t& ids, query_t& member)
{
  member_test_t test(member);
  std::vector<int32_t> kept;
  kept.reserve(ids.size());
  for(int32_t id : ids)
  {
    if(test(id))
      kept.push_back(id);
  }
  ids.replace(std::move(kept));
}

} // namespace

id_set_t const& answer_once(query_t& query, id_set_t& storage)
{
  if(!is_cold_and(query))
    return query.current_set();
  std::vector<query_t*> members = static_cast<logical_query_t&>(query).subqueries();
  std::stable_sort(members.begin(), members.end(),
    [](query_t const* a, query_t const* b) { return evaluation_rank(*a) < evaluation_rank(*b); });

  bool started = false;
  for(query_t* member : members)
  {
    if(started && storage.empty())
      break;
    if(started && testable_per_id(*member) && storage.size() * narrowing_ratio <= walked_messages(*member))
    {
      keep_passing(storage, *member);
      continue;
    }
    id_set_t nested;
    id_set_t const& result = answer_once(*member, nested);
    storage = started ? ids::intersection(storage, result) : result;
    started = true;
  }
  return storage;
}

namespace detail {
void set_narrowing_ratio(size_t ratio)
{
  narrowing_ratio = ratio == 0 ? default_narrowing_ratio : ratio;
}
} // namespace detail

} // namespace query
