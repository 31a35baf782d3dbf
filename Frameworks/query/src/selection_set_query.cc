/*
 * Keeps a selection inside a collection query while both change, and works out what each
 * propagation adds and removes. Explicit changes come in through set_msg_ids and add_msg_ids,
 * which cut the ids down to the collection, if there is one, before the base gets them. During
 * propagation compute_changed_msg_ids acts on the first cause it finds: a pending explicit change,
 * then ids moved by the selection source, then ids lost by the collection. In invariant mode the
 * outcome is checked against the collection and a violation ends the program.
 */
#include "selection_set_query.h"
#include "id_set_ops.h"

#include <foundation/application.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace query {
namespace {

// At most ten ids, separated by blanks, then "..." when there are more.
std::string some_ids(id_set_t const& ids)
{
  std::string text;
  size_t count = 0;
  for(int32_t id : ids)
  {
    if(count == 10)
      return text + "...";
    // The count still excludes this id, so the first gets no blank before it. Ids 1 to 11 give "1
    // 2 3 4 5 6 7 8 9 10...".
    if(count++)
      text += " ";
    text += std::to_string(id);
  }
  return text;
}

// A change whose two sets are both empty does not count. The removed set may be null, but the
// added set is dereferenced as soon as the query carries a change.
bool carries_ids(query_t const* query)
{
  if(!query || !query->carries_change())
    return false;
  return !query->added_set()->empty() || (query->removed_set() && !query->removed_set()->empty());
}

} // namespace

selection_set_query_t::selection_set_query_t(oracle_manager_t* manager, std::string name)
  : set_query_t(manager, std::move(name))
{
}

selection_set_query_t::~selection_set_query_t()
{
  // The base unlinks every edge. The collection may be gone already: the
  // manager destroys queries newest first, and a collection can be newer
  // than its selection.
  selection_source = nullptr;
  _collection = nullptr;
  _next_message_block = nullptr;
}

void selection_set_query_t::set_selection_source(query_t* source)
{
  if(source == selection_source)
    return;
  // Needs the old pointer as well as the new one, so it runs before the member is overwritten.
  replace_source(selection_source, source);
  selection_source = source;
}

void selection_set_query_t::set_collection_query(query_t* collection)
{
  if(collection == _collection)
    return;
  replace_source(_collection, collection);
  _collection = collection;
  if(!is_live())
    return;
  // The new collection is stored by now, so set_msg_ids filters against it: a selection of 3, 5, 8
  // and a collection of 5, 8, 9 leave 5 and 8. The copy keeps the argument apart from the result
  // being replaced.
  if(_collection)
    set_msg_ids(id_set_t(own_result()), change_with_callbacks);
  else
    set_query_t::set_msg_ids(id_set_t(), change_with_callbacks);
}

void selection_set_query_t::set_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind)
{
  if(!_collection || ids.empty())
  {
    set_query_t::set_msg_ids(ids, kind);
    return;
  }
  id_set_t const& collection = _collection->current_set();
  if(_collection->contains(ids) == ids.size())
  {
    set_query_t::set_msg_ids(ids, kind);
    return;
  }
  id_set_t const chosen = ids::intersection(ids, collection);
  _last_chosen_id = 0;
  for(int32_t id : chosen)
  {
    if(!own_result().contains(id))
    {
      _last_chosen_id = id;
      break;
    }
  }
  set_query_t::set_msg_ids(chosen, kind);
}

void selection_set_query_t::add_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind)
{
  if(!_collection)
  {
    query_t::add_msg_ids(ids, kind);
    return;
  }
  // Ids outside the collection are dropped silently; when none remain, the base is not called at
  // all.
  id_set_t const present = ids::intersection(ids, _collection->current_set());
  if(!present.empty())
    query_t::add_msg_ids(present, kind);
}

void selection_set_query_t::follow_selection_source(id_set_t const& current, id_set_t& added, id_set_t& removed)
{
  // Removal compares with the whole source, not just its losses, so an id selected by other means
  // goes too. With 1 and 2 selected and a source of 2 and 3 that just gained 3, 1 leaves and 3
  // joins.
  id_set_t const& source = selection_source->current_result();
  for(int32_t id : current)
  {
    if(!source.contains(id))
      removed.insert(id);
  }
  for(int32_t id : *selection_source->added_set())
  {
    if(current.contains(id))
      continue;
    // Without a collection there is nothing to keep the selection inside.
    if(!_collection || _collection->current_result().contains(id))
      added.insert(id);
    else
      std::fprintf(stderr, "Note: Selection source query contains message which is not part of the current collection (%d)\n", id);
  }
}

void selection_set_query_t::follow_collection(id_set_t const& current, id_set_t& added, id_set_t& removed)
{
  id_set_ptr_t const& lost = _collection->removed_set();
  if(!lost)
    return;
  for(int32_t id : *lost)
  {
    if(current.contains(id))
      removed.insert(id);
  }
  // Every removed id was selected, so equal sizes mean that the whole selection is lost. With 4
  // and 7 selected and 4, 7, 9 lost, both sizes are 2 and the block is asked.
  if(!_next_message_block || current.empty() || removed.size() != current.size() || _collection->current_result().empty())
    return;
  // The reference must be one of the messages just lost; a stale one gives way to the first of
  // them.
  if(!current.contains(_last_chosen_id))
    _last_chosen_id = current.front();
  _last_chosen_id = _next_message_block(_last_chosen_id, lost);
  if(_last_chosen_id != 0)
    added.insert(_last_chosen_id);
}

void selection_set_query_t::compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed)
{
  id_set_t const& current = own_result();
  if(carries_change())
  {
    // An explicit change of the selection: its pending sets stand, except
    // for ids the collection lost in this same propagation.
    if(carries_ids(_collection) && _collection->removed_set())
    {
      // With 5 and 6 pending, 2 selected, and 2 and 6 lost by the collection, this adds only 5 and
      // removes 2.
      id_set_t pending_added = ids::difference(*added_set(), *_collection->removed_set());
      id_set_t pending_removed = *removed_set();
      for(int32_t id : *_collection->removed_set())
      {
        if(current.contains(id))
          pending_removed.insert(id);
      }
      added = std::make_shared<id_set_t const>(std::move(pending_added));
      removed = std::make_shared<id_set_t const>(std::move(pending_removed));
    }
    if(vez::invariant_mode_enabled() && _collection)
    {
      id_set_t const& check = added ? *added : *added_set();
      for(int32_t id : check)
      {
        if(!_collection->current_result().contains(id))
        {
          std::fputs("Fatal: Explicitly selected message which is not in the selection\n", stderr);
          std::abort();
        }
      }
    }
    return;
  }

  id_set_t gained;
  id_set_t lost;
  if(carries_ids(selection_source))
    follow_selection_source(current, gained, lost);
  else if(carries_ids(_collection))
    follow_collection(current, gained, lost);
  added = std::make_shared<id_set_t const>(std::move(gained));
  removed = std::make_shared<id_set_t const>(std::move(lost));
}

void selection_set_query_t::did_dispatch_changed_msg_ids(query_coalescing_t* coalescer)
{
  if(vez::invariant_mode_enabled() && _collection)
  {
    id_set_t const outside = ids::difference(own_result(), _collection->current_result());
    if(!outside.empty())
    {
      std::fprintf(stderr, "Fatal: Selection includes messages which are not part of the collection: %s\n", to_string().c_str());
      std::fprintf(stderr, " collection_query: %s\n", _collection->to_string().c_str());
      std::fprintf(stderr, " ids: %s\n", some_ids(outside).c_str());
      std::fprintf(stderr, " selection: %s\n", some_ids(own_result()).c_str());
      std::fprintf(stderr, " collection: %s\n", some_ids(_collection->current_result()).c_str());
      std::abort();
    }
  }
  set_query_t::did_dispatch_changed_msg_ids(coalescer);
}

} // namespace query
