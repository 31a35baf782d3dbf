#include "single_field_query.h"
#include "field_query.h"

#include <store/header_oracle.h>

#include <vector>

namespace query {

void single_field_query_source_query_t::init()
{
  replace_source(nullptr, _field_query);
}

void single_field_query_source_query_t::compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed)
{
  // Membership is asked id by id with the result's waiting change counted
  // in (own_result_holds): a flip must not merge a large result's waiting
  // ids to ask for one.
  // Collected unsorted (an id may come from both steps) and sorted once.
  std::vector<int32_t> gained;
  std::vector<int32_t> lost;
  auto test = [&](int32_t id) {
    bool const member = own_result_holds(id);
    bool const matches = compare_for_msg_id(id);
    if(matches && !member)
      gained.push_back(id);
    else if(!matches && member)
      lost.push_back(id);
  };

  // The values of the messages tested are made at once: a derived column
  // ("#flags.flag") made one message's at a time placed each among all its
  // slots with a pass over them, so marking 30,000 of 100,000 messages read
  // took seconds.
  header_oracle_t* const column = _field_query->column();
  if(id_set_ptr_t const& updated = _field_query->updated())
  {
    if(column)
      column->prepare_for_walk(*updated, walk_options());
    for(int32_t id : *updated)
      test(id);
  }
  if(id_set_ptr_t const& source_added = _field_query->added_set())
  {
    if(column)
      column->prepare_for_walk(*source_added, walk_options());
    for(int32_t id : *source_added)
    {
      if(!own_result_holds(id) && compare_for_msg_id(id))
        gained.push_back(id);
    }
    if(id_set_ptr_t const& source_removed = _field_query->removed_set())
    {
      for(int32_t id : *source_removed)
      {
        if(own_result_holds(id))
          lost.push_back(id);
      }
    }
  }

  // The two never share an id: the updated set holds no id that left the
  // source, and an id that joined the source was no member before.
  // A flip gains or loses one id: the other side shares one empty set.
  static id_set_ptr_t const none = std::make_shared<id_set_t const>();
  added = gained.empty() ? none : std::make_shared<id_set_t const>(gained.begin(), gained.end());
  removed = lost.empty() ? none : std::make_shared<id_set_t const>(lost.begin(), lost.end());
}

bool single_field_query_source_query_t::change_bound(id_set_t& ids, int depth) const
{
  return depth <= deepest_change_bound && _field_query->change_bound(ids, depth + 1);
}

} // namespace query
