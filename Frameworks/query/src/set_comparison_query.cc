#include "set_comparison_query.h"
#include "field_query.h"
#include "id_set_ops.h"
#include "substring_set.h"

#include <store/header_oracle.h>

#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace query {

// What a full evaluation needs to know of the other set, gathered once.
struct set_comparison_query_t::right_side_t {
  // Some message of the other set has no value.
  bool has_missing = false;
  // "=", exact: the distinct values (the right field query's own prepared set).
  std::shared_ptr<field_query_t::values_t> exact_values;
  // "=" ignoring case, and "~": the distinct values, lowered unless exact.
  std::unordered_set<std::string> values;
  // "~": the values, searched for all at once.
  std::unique_ptr<substring_set_t> needles;
  // "<" and ">": whether there is any value, and the least and greatest.
  std::optional<std::string> least;
  std::optional<std::string> greatest;
};

namespace {

header_string_t view_of(std::string const& text)
{
  return header_string_t(text.data(), uint32_t(text.size()));
}

bool occurs_in(std::string_view needle, std::string_view haystack)
{
  if(needle.size() > haystack.size())
    return false;
  return needle.empty() || memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

} // namespace

set_comparison_query_t::set_comparison_query_t(field_query_t* left, field_query_t* right, ComparisonType type,
  bool negated, bool exact, bool all_body_parts)
  : _left(left), _right(right), _type(type), _negated(negated), _exact(exact), _all_body_parts(all_body_parts)
{
}

set_comparison_query_t::~set_comparison_query_t() = default;

void set_comparison_query_t::init()
{
  if(_left == _right)
    std::fprintf(stderr, "Warning: Inefficient/unnecessary self-referencing query (%s)\n", to_string().c_str());
  replace_source(nullptr, _left);
  if(_right != _left)
    replace_source(nullptr, _right);
}

// ---------------------------------------------------------------------------
// Comparing

bool set_comparison_query_t::raw_compare(header_string_t const& left, header_string_t const& right) const
{
  switch(_type)
  {
    case comparison_equal:
      if(left.len != right.len)
        return false;
      if(left.len == 0)
        return true;
      return _exact ? std::memcmp(left.buf, right.buf, left.len) == 0 : hstrcasecmp(left, right) == 0;
    case comparison_less:
      return hstrcmp(left, right) < 0;
    case comparison_greater:
      return hstrcmp(right, left) < 0;
    case comparison_contains:
      if(_exact)
        return occurs_in(right.view(), left.view());
      return occurs_in(text::ascii_lowercase(right.view()), text::ascii_lowercase(left.view()));
  }
  return false;
}

bool set_comparison_query_t::compare(header_string_t const& left, header_string_t const& right) const
{
  return raw_compare(left, right) != _negated;
}

std::unique_ptr<set_comparison_query_t::right_side_t> set_comparison_query_t::summarize_right_side() const
{
  auto right = std::make_unique<right_side_t>();
  if(_type == comparison_equal && _exact)
  {
    _right->prepare_values();
    right->exact_values = _right->prepared_values();
    return right;
  }
  _right->column()->apply_no_return(_right->current_set(), [&](body_header_string_t const& value) {
    if(value.buf == nullptr)
    {
      right->has_missing = true;
      return;
    }
    switch(_type)
    {
      case comparison_less:
      case comparison_greater:
        if(!right->least || hstrcmp(value, view_of(*right->least)) < 0)
          right->least = value.to_string();
        if(!right->greatest || hstrcmp(view_of(*right->greatest), value) < 0)
          right->greatest = value.to_string();
        break;
      case comparison_equal:
      case comparison_contains:
        right->values.insert(_exact ? value.to_string() : text::ascii_lowercase(value.view()));
        break;
    }
  }, header::apply_other_set | header::apply_missing);
  if(_type == comparison_contains)
    right->needles = std::make_unique<substring_set_t>(right->values);
  return right;
}

bool set_comparison_query_t::left_value_matches(header_string_t const& value, right_side_t const& right) const
{
  // Whether some right value compares with this one (before negation).
  bool some = false;
  switch(_type)
  {
    case comparison_equal:
      // Negated "=" asks for a value equal to none: missing values play no part.
      if(right.exact_values)
        return right.exact_values->count(value.to_string()) != _negated;
      return right.values.count(text::ascii_lowercase(value.view())) != _negated;
    case comparison_less:
      some = right.greatest && hstrcmp(value, view_of(*right.greatest)) < 0;
      break;
    case comparison_greater:
      some = right.least && hstrcmp(view_of(*right.least), value) < 0;
      break;
    case comparison_contains:
      some = right.needles->found_in(value.view(), !_exact);
      break;
  }
  if(!_negated)
    return some;
  // A message of the other set without a value counts as a match for all.
  return !some && !right.has_missing;
}

bool set_comparison_query_t::message_matches(int32_t id, right_side_t const& right)
{
  header::apply_options_t const options = (_all_body_parts ? header::apply_all_body_parts : 0) | header::apply_stop_when_true;
  return _left->column()->apply(id, [&](header_string_t const& value) { return left_value_matches(value, right); }, options);
}

void set_comparison_query_t::perform_full_query(id_set_t& result)
{
  if(vez::defaults::get_bool("KsDebugLoadCrash"))
    std::fprintf(stderr, "perform_full_query: (%s)\n", to_string().c_str());
  // Always gathered anew: while the query was not live, the other set went
  // on changing unseen.
  _right_summary = summarize_right_side();
  right_side_t const& right = *_right_summary;
  header::apply_options_t const options = _all_body_parts ? header::apply_all_body_parts : 0;
  _left->insert_if(result, [&](header_string_t const& value) { return left_value_matches(value, right); }, options, nullptr);
}

// ---------------------------------------------------------------------------
// Changes

void set_comparison_query_t::compute_changed_msg_ids(id_set_ptr_t& added_out, id_set_ptr_t& removed_out)
{
  auto non_empty = [](id_set_ptr_t const& ids) { return ids && !ids->empty(); };
  // Messages that arrive usually get their values in the same scope: those
  // are read as they are now by the membership steps, and are no change of
  // values that the result may depend on.
  auto values_changed_of = [&](field_query_t* field) {
    id_set_ptr_t const& updated = field->updated();
    if(!non_empty(updated))
      return false;
    id_set_ptr_t const& arrived = field->added_set();
    return !arrived || !ids::difference(*updated, *arrived).empty();
  };
  bool const values_changed = values_changed_of(_left) || values_changed_of(_right) || _right->departed_values_changed();
  bool const right_moved = non_empty(_right->added_set()) || non_empty(_right->removed_set());
  // Values that the other set gains and loses only decide exact equality by
  // themselves (and only for the message's own values: the column's reverse
  // lookup knows body parts, not the messages they belong to), where both
  // columns find the holders of a value; any other pays a full evaluation.
  bool const by_value = _type == comparison_equal && _exact && !_all_body_parts && _left->column()->finds_ids_by_value()
    && _right->column()->finds_ids_by_value();

  // While the query is live every change of the other set comes here.
  if(right_moved || non_empty(_right->updated()) || _right->departed_values_changed())
    _right_summary.reset();

  id_set_t added;
  id_set_t removed;
  if(values_changed || (right_moved && !by_value))
  {
    full_difference(added, removed);
  }
  else
  {
    if(_left->added_set())
      left_membership(added, removed);
    if(right_moved)
      right_membership(added, removed);
  }
  added_out = std::make_shared<id_set_t const>(std::move(added));
  removed_out = std::make_shared<id_set_t const>(std::move(removed));
}

void set_comparison_query_t::full_difference(id_set_t& added, id_set_t& removed)
{
  vez::timer_t const timer(text::format("Performing full query in set_comparison_query_t::compute_changed_msg_ids (%zu): %s",
    own_result().size(), to_string().c_str()));
  id_set_t fresh;
  perform_full_query(fresh);
  added = ids::difference(fresh, own_result());
  removed = ids::difference(own_result(), fresh);
}

void set_comparison_query_t::left_membership(id_set_t& added, id_set_t& removed)
{
  id_set_t const& current = own_result();
  for(int32_t id : *_left->added_set())
  {
    if(current.contains(id))
      continue;
    if(!_right_summary)
      _right_summary = summarize_right_side();
    if(message_matches(id, *_right_summary))
    {
      added.insert(id);
      removed.erase(id);
    }
  }
  if(id_set_ptr_t const& left_removed = _left->removed_set())
  {
    for(int32_t id : *left_removed)
    {
      if(current.contains(id))
      {
        removed.insert(id);
        added.erase(id);
      }
    }
  }
}

void set_comparison_query_t::right_membership(id_set_t& added, id_set_t& removed)
{
  header_oracle_t* const left_column = _left->column();
  header_oracle_t* const right_column = _right->column();
  id_set_t const& current = own_result();

  auto values_of = [&](id_set_ptr_t const& ids) {
    std::unordered_set<std::string> values;
    if(ids)
      right_column->apply_no_return(*ids, [&](body_header_string_t const& value) { values.insert(value.to_string()); }, 0);
    return values;
  };
  // Whether a message of the other set holds the value, each value looked
  // up once.
  std::unordered_map<std::string, bool> held;
  auto is_held = [&](std::string const& value) {
    auto const found = held.find(value);
    if(found != held.end())
      return found->second;
    bool const holds = right_column->apply_for_msg_ids_for_value(value, [&](int32_t id) { return _right->contains(id); },
      header::apply_stop_when_true);
    held.emplace(value, holds);
    return holds;
  };
  std::unordered_set<std::string> const arrived = values_of(_right->added_set());
  std::unordered_set<std::string> gone;
  for(std::string const& value : values_of(_right->removed_set()))
  {
    if(!is_held(value))
      gone.insert(value);
  }

  auto join = [&](int32_t id) {
    added.insert(id);
    removed.erase(id);
  };
  auto leave = [&](int32_t id) {
    removed.insert(id);
    added.erase(id);
  };
  // The left messages (in the left set) holding one of the values.
  auto holders = [&](std::unordered_set<std::string> const& values) {
    std::vector<int32_t> ids;
    for(std::string const& value : values)
    {
      left_column->get_unsorted_msg_ids_for_value(value, [&](int32_t id) {
        if(_left->contains(id))
          ids.push_back(id);
      });
    }
    id_set_t sorted(ids.begin(), ids.end());
    return sorted;
  };
  auto some_value = [&](int32_t id, bool wanted) {
    return left_column->apply(id, [&](header_string_t const& value) { return is_held(value.to_string()) == wanted; },
      header::apply_stop_when_true);
  };

  if(!_negated)
  {
    for(int32_t id : holders(arrived))
    {
      if(!current.contains(id))
        join(id);
    }
    for(int32_t id : holders(gone))
    {
      if(current.contains(id) && !some_value(id, true))
        leave(id);
    }
    return;
  }
  // Negated: a message matches while one of its values is held by none.
  for(int32_t id : holders(arrived))
  {
    if(current.contains(id) && !some_value(id, false))
      leave(id);
  }
  for(int32_t id : holders(gone))
  {
    if(!current.contains(id))
      join(id);
  }
}

// ---------------------------------------------------------------------------
// Identity

bool set_comparison_query_t::blindly_less_than(query_t const& other) const
{
  auto const& rhs = static_cast<set_comparison_query_t const&>(other);
  auto const key = [](set_comparison_query_t const& q) {
    return std::make_tuple(q._type, q._left->global_id(), q._right->global_id(), q._negated, q._exact, q._all_body_parts);
  };
  return key(*this) < key(rhs);
}

std::string set_comparison_query_t::derive_query_string() const
{
  static char const symbols[] = { '=', '<', '>', '~' };
  std::string options;
  if(_exact)
    options += 'c';
  if(_all_body_parts)
    options += 'a';
  return _left->to_string() + " " + (_negated ? "!" : "") + symbols[_type & 3] + (options.empty() ? "" : "[" + options + "]")
    + " " + _right->to_string();
}

} // namespace query
