/*
 * Splits a field query's messages by whether its column holds a value for them, whatever that
 * value is. The full computation collects the ids with a value and, when negated, subtracts them
 * from the field query's current result, while the single-message check asks the column directly.
 * Both honour the body-part flag, so that they answer the same question.
 */
#include "exists_query.h"
#include "field_query.h"
#include "id_set_ops.h"

#include <store/header_oracle.h>

namespace query {

exists_query_t::exists_query_t(field_query_t* field_query, bool negated, bool all_body_parts)
  : single_field_query_source_query_t(field_query), _negated(negated), _all_body_parts(all_body_parts)
{
}

bool exists_query_t::blindly_less_than(query_t const& other) const
{
  auto const& rhs = static_cast<exists_query_t const&>(other);
  if(field_query()->global_id() != rhs.field_query()->global_id())
    return field_query()->global_id() < rhs.field_query()->global_id();
  // The plain query sorts before the negated one: plain against negated gives true and the reverse
  // false, which keeps the order strict.
  if(_negated != rhs._negated)
    return !_negated;
  // "from exists" and "from exists[a]" answer differently: never shared.
  return !_all_body_parts && rhs._all_body_parts;
}

std::string exists_query_t::derive_query_string() const
{
  return field_query()->to_string() + (_negated ? " !exists" : " exists") + (_all_body_parts ? "[a]" : "");
}

void exists_query_t::perform_full_query(id_set_t& result)
{
  id_set_t with_value;
  header::apply_options_t const options = _all_body_parts ? header::apply_all_body_parts : 0;
  field_query()->insert_if(with_value, [](header_string_t const&) { return true; }, options, nullptr);
  if(_negated)
    result = ids::difference(field_query()->current_result(), with_value);
  else
    result = std::move(with_value);
}

bool exists_query_t::compare_for_msg_id(int32_t id)
{
  header_oracle_t* const column = field_query()->column();
  bool exists = false;
  if(_all_body_parts)
  {
    // The same question as the full computation asks: a value of the
    // message or of any of its parts.
    exists = column->apply(id, [](header_string_t const&) { return true; },
      header::apply_all_body_parts | header::apply_stop_when_true);
  }
  else
  {
    exists = column->exists_header(id);
  }
  // Negation flips the answer: a message without a value gives false != true, so it matches.
  return exists != _negated;
}

} // namespace query
