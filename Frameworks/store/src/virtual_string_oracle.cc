/*
 * Answers queries from a map of computed values: apply has the subclass fill in the missing ids,
 * then reads the map, while updates, forgets and resets erase entries so that the next apply
 * computes them again.
 */
#include "virtual_string_oracle.h"

#include <foundation/no_header_value.h>

#include <set>
#include <vector>

bool virtual_string_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  std::vector<int32_t> missing;
  for(int32_t id : ids)
  {
    if(!values.contains(id))
      missing.push_back(id);
  }
  // Collected in the order of `ids`, so still sorted and unique: asked for 3, 5 and 9 with 5
  // known, the subclass gets 3 and 9.
  prepare_values_for_msg_ids(id_set_t(ks::sorted_unique, std::move(missing)));

  for(int32_t id : ids)
  {
    auto const entry = values.find(id);
    bool const has_value = entry != values.end() && !is_no_header_value(entry->second);
    if(has_value)
    {
      body_header_string_t const slot(entry->second.data(), uint32_t(entry->second.size()), id);
      if(predicate(slot) && (options & header::apply_stop_when_true))
        return true;
    }
    else if(options & header::apply_missing)
    {
      if(predicate(body_header_string_t(nullptr, 0, id)) && (options & header::apply_stop_when_true))
        return true;
    }
  }
  return false;
}

bool virtual_string_oracle_t::update_header(int32_t id)
{
  // An id recorded as having no value has an entry too, so dropping it also notifies.
  if(values.erase(id) == 0)
    return false;
  did_change_header(id);
  return true;
}

void virtual_string_oracle_t::silent_forget_header(int32_t id)
{
  values.erase(id);
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
}

void virtual_string_oracle_t::get_unique_values(std::vector<std::string>& out)
{
  // Many ids may share a text; the set passes each on once, sorted.
  std::set<std::string> distinct;
  for(auto const& [id, value] : values)
  {
    if(!is_no_header_value(value))
      distinct.insert(value);
  }
  out.insert(out.end(), distinct.begin(), distinct.end());
}

size_t virtual_string_oracle_t::dump_space_usage()
{
  return 0;
}

void virtual_string_oracle_t::did_reset_root()
{
  values.clear();
}
