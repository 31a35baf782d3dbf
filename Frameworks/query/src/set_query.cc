/*
 * Turns edits to an owner-filled set into a pending pair of added and removed ids, then hands that
 * pair to propagation. Each edit is first reduced against the set's own result, so ids that would
 * change nothing are dropped, and an edit left empty starts no propagation. The first edit goes
 * through record_change; while a change is pending, later edits adjust the two slots in place and
 * do not queue the set again. Such later edits must use change_with_callbacks, or the process
 * aborts.
 */
#include "set_query.h"
#include "id_set_ops.h"
#include "propagation.h"

#include <foundation/application.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace query {
namespace {

[[noreturn]] void fatal(char const* message)
{
  std::fprintf(stderr, "Fatal: %s\n", message);
  std::abort();
}

// A pending set that may be changed in place: it is ours alone until the
// propagation shares it.
id_set_t& writable(id_set_ptr_t& set)
{
  // A missing set becomes an empty one and a shared set is copied, so other holders keep the ids
  // they saw.
  if(!set || set.use_count() != 1)
    set = std::make_shared<id_set_t>(set ? *set : id_set_t());
  // The cast is sound only for objects created non-const, as they are here and in record_change.
  return const_cast<id_set_t&>(*set);
}

} // namespace

set_query_t::set_query_t(oracle_manager_t* manager, std::string name)
  : _oracle_manager(manager), _name(std::move(name))
{
}

bool set_query_t::blindly_less_than(query_t const& other) const
{
  // The cast is unchecked, so the other query must also be a set.
  return _name < static_cast<set_query_t const&>(other)._name;
}

void set_query_t::compute_changed_msg_ids(id_set_ptr_t&, id_set_ptr_t&)
{
  // With a change pending, both arguments are left as they are.
  if(!carries_change())
    fatal("Simple sets should not need to compute changes");
}

std::string set_query_t::derive_query_string() const
{
  return _name;
}

void set_query_t::perform_full_query(id_set_t&)
{
  fatal("Query does not support computation.");
}

void set_query_t::record_change(id_set_t added, id_set_t removed, change_msg_ids_type_t kind, char const* name)
{
  // Made writable so that later changes in the same scope add to them.
  set_change_sets(std::make_shared<id_set_t>(std::move(added)), std::make_shared<id_set_t>(std::move(removed)));
  if(kind == change_with_callbacks)
  {
    coalesce_perform_callbacks(_oracle_manager, name);
  }
  else
  {
    // The silent path propagates before returning, with this set as the only sentinel.
    std::vector<query_t*> sentinels{ this };
    execute_for_sentinels(sentinels, nullptr);
  }
}

void set_query_t::add_remove_msg_ids(id_set_t const& added, id_set_t const& removed, change_msg_ids_type_t kind)
{
  if(added.empty() && removed.empty())
    return;
  id_set_t const& result = own_result();

  if(carries_change())
  {
    if(kind != change_with_callbacks)
      fatal("Unexpectedly found existing added/removed ids.");
    if(vez::invariant_mode_enabled() && !allows_multiple_updates())
      std::fprintf(stderr, "Warning: Only persistent sets allow multiple updates of the same set (%s)\n", to_string().c_str());
    // Against the set as this scope's earlier changes left it; the set is
    // already queued on the running coalescer.
    id_set_t& pending_added = writable(added_slot());
    id_set_t& pending_removed = writable(removed_slot());
    for(int32_t id : added)
    {
      // Adding an id whose removal is pending only cancels that removal. With result {1, 2} and 2
      // pending removal, adding 2 leaves nothing pending.
      if(!pending_removed.erase(id) && !result.contains(id))
        pending_added.insert(id);
    }
    for(int32_t id : removed)
    {
      if(!pending_added.erase(id) && result.contains(id))
        pending_removed.insert(id);
    }
    return;
  }

  id_set_t effective_added;
  if(added.size() == 1)
  {
    if(!result.contains(added.front()))
      effective_added = added;
  }
  else
  {
    // For result {5}, adding {5, 7} leaves {7}; if the same call removes 7, nothing remains and no
    // change is recorded.
    effective_added = ids::difference(added, result);
  }
  id_set_t effective_removed;
  if(removed.size() == 1)
  {
    if(result.contains(removed.front()))
      effective_removed = removed;
  }
  else
  {
    effective_removed = ids::intersection(removed, result);
  }
  // An id both added and removed by one call: the removal comes second.
  if(!effective_added.empty() && !removed.empty())
    effective_added = ids::difference(effective_added, removed);
  if(effective_added.empty() && effective_removed.empty())
    return;
  record_change(std::move(effective_added), std::move(effective_removed), kind, "add_remove_msg_ids");
}

void set_query_t::set_msg_ids(id_set_t const& ids, change_msg_ids_type_t kind)
{
  id_set_t const& result = own_result();
  if(carries_change())
  {
    if(kind != change_with_callbacks)
      fatal("Unexpectedly found existing added/removed ids.");
    // Queued already: the pending change becomes the whole difference.
    writable(added_slot()) = ids::difference(ids, result);
    // Both slots are overwritten, dropping earlier edits: result {1, 2, 3} set to {2, 4} gives
    // added {4} and removed {1, 3}.
    writable(removed_slot()) = ids::difference(result, ids);
    return;
  }
  if(ids.empty() && result.empty())
    return;
  id_set_t added = ids::difference(ids, result);
  id_set_t removed = ids::difference(result, ids);
  if(added.empty() && removed.empty())
    return;
  record_change(std::move(added), std::move(removed), kind, "replace_msg_ids");
}

void set_query_t::clear_msg_ids(change_msg_ids_type_t kind)
{
  if(carries_change() && kind != change_with_callbacks)
    fatal("Unexpectedly found existing added/removed ids.");
  if(!is_live())
    fatal("Unexpectedly clearing non-live query.");
  if(carries_change())
  {
    // Pending additions must vanish too: with result {1, 2} and 3 pending, this leaves added empty
    // and removed {1, 2}.
    set_msg_ids(id_set_t(), kind);
    return;
  }
  if(own_result().empty())
    return;
  record_change(id_set_t(), own_result(), kind, "clear_msg_ids");
}

} // namespace query
