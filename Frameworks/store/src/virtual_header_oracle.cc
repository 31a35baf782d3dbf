/*
 * Has the subclass compute the values of the asked ids before handing the predicate one slot per
 * id; an update drops a value and reports a change only if there was one.
 */
#include "virtual_header_oracle.h"

#include <foundation/no_header_value.h>

bool virtual_header_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  prepare_values_for_msg_ids(ids);
  for(int32_t id : ids)
  {
    std::string const& value = value_for_msg_id(id);
    if(!is_no_header_value(value))
    {
      if(predicate(body_header_string_t(value.data(), uint32_t(value.size()), id)) && (options & header::apply_stop_when_true))
        return true;
    }
    else if(options & header::apply_missing)
    {
      // A null buffer means no value; a present value's pointer is never null.
      if(predicate(body_header_string_t(nullptr, 0, id)) && (options & header::apply_stop_when_true))
        return true;
    }
  }
  return false;
}

bool virtual_header_oracle_t::update_header(int32_t id)
{
  if(!silent_clear_header(id))
    return false;
  did_change_header(id);
  return true;
}
