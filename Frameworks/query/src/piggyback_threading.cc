#include "piggyback_threading.h"

#include "reference_threading.h"

#include <platform/main_thread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

struct piggyback_threading_t::fill_t {
  std::vector<int32_t> ids;
  // The new nodes, in id order; those before `linked` hang where they go.
  std::vector<threading_node_t*> nodes;
  size_t linked = 0;
  std::vector<threading_node_t*> roots;
  // The roots before `rooted` are the view's top level already.
  size_t rooted = 0;
  size_t missing = 0;
  int32_t first_missing = 0;
};

piggyback_threading_t::piggyback_threading_t(oracle_manager_t& manager, reference_threading_t& global)
  : threading_t(manager), _global(global)
{
}

piggyback_threading_t::~piggyback_threading_t() = default;

bool piggyback_threading_t::add_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  if(live_count() == 0 && !_fill)
  {
    begin_filling(ids);
    while(!fill_step(ids.size()))
      ;
    return true;
  }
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

void piggyback_threading_t::begin_filling(id_set_t ids)
{
  KS_MAIN_THREAD_ONLY();
  if(live_count() != 0 || _fill)
  {
    std::fprintf(stderr, "Fatal: A view threading was asked to fill in steps while it holds messages\n");
    std::abort();
  }
  _fill = std::make_unique<fill_t>();
  _fill->ids.assign(ids.begin(), ids.end());
  _fill->nodes.reserve(_fill->ids.size());
  reserve_nodes(_fill->ids.size());
}

bool piggyback_threading_t::fill_step(size_t most)
{
  KS_MAIN_THREAD_ONLY();
  if(!_fill)
    return true;
  fill_t& fill = *_fill;
  most = std::max<size_t>(most, 1);
  // Every node first, then each under its first parent in the view: the
  // parents that one at a time would find, without looking at every
  // message's replies in the store's threading (a list's first million
  // messages).
  if(fill.nodes.size() < fill.ids.size())
  {
    auto const from = fill.ids.begin() + ptrdiff_t(fill.nodes.size());
    auto const to = from + ptrdiff_t(std::min(most, fill.ids.size() - fill.nodes.size()));
    foreach_new_message_node(id_set_t(sorted_unique, std::vector<int32_t>(from, to)),
      [&](threading_node_t* node) { fill.nodes.push_back(node); });
    return false;
  }
  if(fill.linked < fill.nodes.size())
  {
    link_some(most);
    return false;
  }
  // The roots last, `most` a step: a few hundred thousand of them at once
  // held a frame for 30 ms. They come in id order, so each step appends.
  if(fill.rooted < fill.roots.size())
  {
    size_t const end = fill.rooted + std::min(most, fill.roots.size() - fill.rooted);
    add_children(nullptr, std::vector<threading_node_t*>(fill.roots.begin() + ptrdiff_t(fill.rooted), fill.roots.begin() + ptrdiff_t(end)));
    fill.rooted = end;
    if(end < fill.roots.size())
      return false;
  }
  if(fill.missing)
    std::fprintf(stderr, "Warning: %zu messages of a list are not in the store's threading (the first: %d); each is shown as a thread of its own\n",
      fill.missing, fill.first_missing);
  _fill.reset();
  return true;
}

void piggyback_threading_t::link_some(size_t most)
{
  fill_t& fill = *_fill;
  size_t const end = fill.linked + std::min(most, fill.nodes.size() - fill.linked);
  for(; fill.linked < end; ++fill.linked)
  {
    threading_node_t* const node = fill.nodes[fill.linked];
    threading_node_t* parent = nullptr;
    if(threading_node_t* const global = _global.msg_node_ptr_if_exists(node->msg_id))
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
    else if(fill.missing++ == 0)
    {
      fill.first_missing = node->msg_id;
    }
    if(!parent)
    {
      fill.roots.push_back(node);
      update_sorting_with_added_message(nullptr, node->msg_id);
      continue;
    }
    parent->add_child(node);
    node->add_parent(parent);
    update_sorting_with_added_message(parent, node->msg_id);
  }
}

bool piggyback_threading_t::remove_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  foreach_deleted_message_node(ids, [](threading_node_t*) { });
  return true;
}

} // namespace ks
