#include "answer_once.h"
#include "comparison_query.h"
#include "field_query.h"
#include "id_set_ops.h"
#include "logical_query.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace query {
namespace {

// A member asked about a few ids reads the passing values' id lists up to
// the last of them from its column's values file. Computed whole from the
// word index it reads only its words' parts: narrowing pays once the ids
// in question are far fewer. Computed whole otherwise it reads the same
// file, and every message's changes and bit besides: narrowing pays once
// the ids in question are fewer than its messages.
constexpr size_t default_narrowing_ratio = 32;
constexpr size_t values_narrowing_ratio = 2;
size_t narrowing_ratio = default_narrowing_ratio;

// Whether the query can say which of some ids it holds without being
// computed whole: a live one (its result is there), a comparison of stored
// values, and combinations of those. Only an attempt tells whether a
// column's values file answers; that is why among() may still refuse.
bool narrowable(query_t const& query)
{
  if(query.is_live())
    return true;
  if(auto const* const comparison = dynamic_cast<comparison_query_t const*>(&query))
    return !comparison->all_body_parts() && !comparison->every_value_rule_applies();
  auto const* const logical = dynamic_cast<logical_query_t const*>(&query);
  if(!logical)
    return false;
  for(query_t const* member : logical->subqueries())
  {
    if(!narrowable(*member))
      return false;
  }
  return !logical->context() || narrowable(*logical->context());
}

// Whether a whole evaluation of the query, or of one of its members, comes
// from the word index.
bool word_indexed(query_t const& query)
{
  if(auto const* const comparison = dynamic_cast<comparison_query_t const*>(&query))
    return comparison->word_indexed();
  auto const* const logical = dynamic_cast<logical_query_t const*>(&query);
  if(!logical)
    return false;
  for(query_t const* member : logical->subqueries())
  {
    if(word_indexed(*member))
      return true;
  }
  return logical->context() && word_indexed(*logical->context());
}

// How many times the ids in question must be fewer than the messages the
// member walks for a narrowed ask to pay.
size_t narrowing_ratio_for(query_t const& member)
{
  return word_indexed(member) ? narrowing_ratio : std::min(narrowing_ratio, values_narrowing_ratio);
}

// How many messages a whole evaluation walks: its field query's messages,
// or the most of its members'; none for a live query.
size_t walked_messages(query_t& query)
{
  if(query.is_live())
    return 0;
  if(auto* const comparison = dynamic_cast<comparison_query_t*>(&query))
    return comparison->field_query()->current_ids().size();
  size_t most = 0;
  auto& logical = static_cast<logical_query_t&>(query);
  for(query_t* member : logical.subqueries())
    most = std::max(most, walked_messages(*member));
  if(logical.context())
    most = std::max(most, walked_messages(*logical.context()));
  return most;
}

bool among(query_t& query, id_set_t const& ids, id_set_t& found);

// The ids of a combination's members among `ids`, member by member.
bool logical_among(logical_query_t& logical, id_set_t const& ids, id_set_t& found)
{
  id_set_t members;
  bool first = true;
  for(query_t* member : logical.subqueries())
  {
    id_set_t const& asked = logical.type() == logical_and && !first ? members : ids;
    id_set_t part;
    if(!among(*member, asked, part))
      return false;
    if(first || logical.type() == logical_and)
      members = std::move(part);
    else if(logical.type() == logical_xor)
      members = ids::symmetric_difference(members, part);
    else
      ids::insert_all(members, part);
    first = false;
  }
  if(logical.type() != logical_not)
  {
    found = std::move(members);
    return true;
  }
  id_set_t context;
  if(!among(*logical.context(), ids, context))
    return false;
  found = ids::difference(context, members);
  return true;
}

// The ids among `ids` that `query` holds, without computing it whole;
// false when some member cannot tell (nothing is made live then either,
// except field queries and their sources).
bool among(query_t& query, id_set_t const& ids, id_set_t& found)
{
  if(ids.empty())
  {
    found.clear();
    return true;
  }
  if(query.is_live())
  {
    found = ids::intersection(ids, query.current_result());
    return true;
  }
  if(auto* const comparison = dynamic_cast<comparison_query_t*>(&query))
  {
    // Its messages are its field query's: an and may join members over
    // other messages.
    id_set_t const candidates = ids::intersection(ids, comparison->field_query()->current_ids());
    std::vector<int32_t> passing;
    if(!candidates.empty() && !comparison->passing_among_from_values(candidates, passing))
      return false;
    found.replace(std::move(passing));
    return true;
  }
  if(auto* const logical = dynamic_cast<logical_query_t*>(&query))
    return logical_among(*logical, ids, found);
  return false;
}

// Live members first (their results are there), then those that must be
// computed anyway, then the narrowable ones, equalities before the rest:
// an equality is narrow by its nature.
int evaluation_rank(query_t const& member)
{
  if(member.is_live())
    return 0;
  if(!narrowable(member))
    return 1;
  auto const* const comparison = dynamic_cast<comparison_query_t const*>(&member);
  return comparison && comparison->type() == comparison_equal && !comparison->negated() ? 2 : 3;
}

// The member after `at` that bounds the same stored column as the one at
// `at` from the other side ("> a" beside "< b"), or none.
size_t range_partner(std::vector<query_t*> const& members, size_t at)
{
  auto const* const bound = dynamic_cast<comparison_query_t const*>(members[at]);
  if(!bound || bound->is_live())
    return members.size();
  for(size_t other = at + 1; other != members.size(); ++other)
  {
    auto const* const candidate = dynamic_cast<comparison_query_t const*>(members[other]);
    if(candidate && !candidate->is_live() && bound->bounds_range_with(*candidate))
      return other;
  }
  return members.size();
}

// The ids of both bounds of a range, among `held` when it is given (the ids
// in question, then few), else among all their messages; false when the
// column's values file cannot answer.
bool range_answer(comparison_query_t& bound, comparison_query_t const& other, id_set_t const* held, id_set_t& found)
{
  id_set_t const& messages = bound.field_query()->current_set();
  id_set_t const narrowed = held ? ids::intersection(*held, messages) : id_set_t();
  id_set_t const& ids = held ? narrowed : messages;
  std::vector<int32_t> passing;
  if(!ids.empty() && !bound.passing_between_from_values(other, ids, held != nullptr, passing))
    return false;
  found.replace(std::move(passing));
  return true;
}

bool is_cold_and(query_t const& query)
{
  auto const* const logical = dynamic_cast<logical_query_t const*>(&query);
  return logical && !query.is_live() && logical->type() == logical_and && !logical->context()
    && logical->subqueries().size() > 1;
}

} // namespace

id_set_t const& answer_once(query_t& query, id_set_t& storage)
{
  if(!is_cold_and(query))
    return query.current_set();
  std::vector<query_t*> members = static_cast<logical_query_t&>(query).subqueries();
  std::stable_sort(members.begin(), members.end(),
    [](query_t const* a, query_t const* b) { return evaluation_rank(*a) < evaluation_rank(*b); });

  // The ids in question: a member's own result until something narrows it
  // (a large first result is not copied only to be intersected).
  id_set_t const* held = nullptr;
  for(size_t at = 0; at != members.size(); ++at)
  {
    query_t* const member = members[at];
    // The other bound of a range answered before.
    if(!member)
      continue;
    if(held && held->empty())
      break;
    bool const narrow = held && narrowable(*member) && held->size() * narrowing_ratio_for(*member) <= walked_messages(*member);
    // Two bounds of one column ("> a", "< b") are one run of its values,
    // not two halves of the store to intersect.
    if(size_t const partner = range_partner(members, at); partner != members.size())
    {
      id_set_t found;
      if(range_answer(static_cast<comparison_query_t&>(*member), static_cast<comparison_query_t const&>(*members[partner]),
           narrow ? held : nullptr, found))
      {
        storage = held && !narrow ? ids::intersection(*held, found) : std::move(found);
        held = &storage;
        members[partner] = nullptr;
        continue;
      }
    }
    if(narrow)
    {
      id_set_t found;
      if(among(*member, *held, found))
      {
        storage = std::move(found);
        held = &storage;
        continue;
      }
    }
    id_set_t nested;
    id_set_t const& result = answer_once(*member, nested);
    if(held)
      storage = ids::intersection(*held, result);
    else if(&result == &nested)
      storage = std::move(nested);
    else
    {
      held = &result;
      continue;
    }
    held = &storage;
  }
  if(held != &storage)
    storage = *held;
  return storage;
}

namespace detail {
void set_narrowing_ratio(size_t ratio)
{
  narrowing_ratio = ratio == 0 ? default_narrowing_ratio : ratio;
}
} // namespace detail

} // namespace query
