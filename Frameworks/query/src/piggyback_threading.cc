#include "piggyback_threading.h"

#include "reference_threading.h"

#include <platform/main_thread.h>

#include <cstdio>

namespace ks {

piggyback_threading_t::piggyback_threading_t(oracle_manager_t& manager, reference_threading_t& global)
  : threading_t(manager), _global(global)
{
}

bool piggyback_threading_t::add_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  // A list can hold a message the global threading does not: one a list
  // still shows after its deletion reached the global threading (a flat
  // list turned threaded before its next reload), or one stored without
  // the adding path. It is shown as a thread of its own.
  std::vector<threading_node_t*> global_nodes;
  global_nodes.reserve(ids.size());
  size_t missing = 0;
  int32_t first_missing = 0;
  for(int32_t id : ids)
  {
    threading_node_t* const global = _global.msg_node_ptr_if_exists(id);
    if(!global && missing++ == 0)
      first_missing = id;
    global_nodes.push_back(global);
  }
  if(missing)
    std::fprintf(stderr, "Warning: %zu messages of a list are not in the store's threading (the first: %d); each is shown as a thread of its own\n",
      missing, first_missing);
  std::vector<threading_node_t*> batch;
  batch.reserve(ids.size());
  if(live_count() == 0)
  {
    add_to_empty_view(ids, global_nodes, batch);
    return true;
  }
  size_t position = 0;
  foreach_new_message_node(ids, [&](threading_node_t* node) {
    threading_node_t* const global = global_nodes[position++];
    batch.push_back(node);
    if(!global)
    {
      update_sorting_with_added_message(nullptr, node->msg_id);
      return;
    }

    // Replies already in the view as top-level rows come under it. Within
    // a batch the order does not matter: a reply handled before its parent
    // is taken in when the parent comes.
    for(threading_node_t* global_child : global->get_children())
    {
      threading_node_t* const child = msg_node_ptr_if_exists(global_child->msg_id);
      if(!child || child->has_parents() || child == node)
        continue;
      _roots.erase(child);
      update_sorting_with_removed_message(nullptr, child->msg_id, nullptr);
      node->add_child(child);
      child->add_parent(node);
      update_sorting_with_added_message(node, child->msg_id);
    }

    // Only the first parent present in the view.
    for(threading_node_t* global_parent : global->get_parents())
    {
      threading_node_t* const parent = msg_node_ptr_if_exists(global_parent->msg_id);
      if(!parent)
        continue;
      parent->add_child(node);
      node->add_parent(parent);
      update_sorting_with_added_message(parent, node->msg_id);
      return;
    }
    update_sorting_with_added_message(nullptr, node->msg_id);
  });

  std::vector<threading_node_t*> roots;
  for(threading_node_t* node : batch)
  {
    if(!node->has_parents())
      roots.push_back(node);
  }
  add_children(nullptr, roots);
  return true;
}

void piggyback_threading_t::add_to_empty_view(id_set_t const& ids, std::vector<threading_node_t*> const& global_nodes,
                                              std::vector<threading_node_t*>& batch)
{
  // Every node first, then each under its first parent in the view: the
  // parents that one at a time would find, without looking at every
  // message's replies in the store's threading (a list's first million
  // messages).
  foreach_new_message_node(ids, [&](threading_node_t* node) { batch.push_back(node); });
  std::vector<threading_node_t*> roots;
  for(size_t position = 0; position < batch.size(); ++position)
  {
    threading_node_t* const node = batch[position];
    threading_node_t* parent = nullptr;
    if(threading_node_t* const global = global_nodes[position])
    {
      for(threading_node_t* global_parent : global->get_parents())
      {
        parent = msg_node_ptr_if_exists(global_parent->msg_id);
        if(parent == node)
          parent = nullptr;
        if(parent)
          break;
      }
    }
    if(!parent)
    {
      roots.push_back(node);
      update_sorting_with_added_message(nullptr, node->msg_id);
      continue;
    }
    parent->add_child(node);
    node->add_parent(parent);
    update_sorting_with_added_message(parent, node->msg_id);
  }
  add_children(nullptr, roots);
}

bool piggyback_threading_t::remove_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  foreach_deleted_message_node(ids, [](threading_node_t*) { });
  return true;
}

} // namespace ks
