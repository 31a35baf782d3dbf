#include "piggyback_threading.h"

#include "reference_threading.h"

#include <platform/main_thread.h>

namespace ks {

piggyback_threading_t::piggyback_threading_t(oracle_manager_t& manager, reference_threading_t& global)
  : threading_t(manager), _global(global)
{
}

bool piggyback_threading_t::add_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<threading_node_t*> const global_nodes = _global.const_msg_nodes_of(ids);
  std::vector<threading_node_t*> batch;
  batch.reserve(ids.size());
  size_t position = 0;
  foreach_new_message_node(ids, [&](threading_node_t* node) {
    threading_node_t* const global = global_nodes[position++];
    batch.push_back(node);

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

bool piggyback_threading_t::remove_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  foreach_deleted_message_node(ids, [](threading_node_t*) { });
  return true;
}

} // namespace ks
