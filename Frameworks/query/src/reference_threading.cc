#include "reference_threading.h"

#include "hashing_handler.h"
#include "thread_id_header_oracle.h"

#include <platform/main_thread.h>
#include <store/header_oracle.h>
#include <store/message_id_hash.h>
#include <store/oracle_manager.h>

#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

reference_threading_t::reference_threading_t(oracle_manager_t& manager) : threading_t(manager)
{
  collect_broken_nodes = true;
}

reference_threading_t::~reference_threading_t() = default;

void reference_threading_t::clear()
{
  ++_edits;
  threading_t::clear();
  _message_id_nodes.clear();
  _waiting_children.clear();
  _cut_links.clear();
}

void reference_threading_t::link(threading_node_t* parent, threading_node_t* child)
{
  parent->add_child(child);
  child->add_parent(parent);
}

int32_t reference_threading_t::thread_id(int32_t id)
{
  threading_node_t* const node = msg_node_ptr_if_exists(id);
  return node ? thread_id_of(node) : unassigned;
}

void reference_threading_t::report_thread_id_change(int32_t id)
{
  if(_thread_id_column)
    _thread_id_column->update_header(id);
}

// ---------------------------------------------------------------------------
// Adding

bool reference_threading_t::look_for_parents(threading_node_t* node, uint64_t hash)
{
  bool found = false;
  for(threading_node_t* parent : _message_id_nodes.find(hash))
  {
    if(parent->msg_id == node->msg_id)
      continue;
    link(parent, node);
    found = true;
  }
  _waiting_children.append(hash, node);
  return found;
}

bool reference_threading_t::add_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Performing threading");
  add_hashed_msg_ids(ids, hashing_handler_t(oracle_manager(), ids));
  return false;
}

void reference_threading_t::add_hashed_msg_ids(id_set_t const& ids, hashing_handler_t const& hashes)
{
  int32_t const limit = largest_msg_id();

  std::vector<threading_node_t*> batch;
  batch.reserve(ids.size());
  std::vector<threading_node_t*> cycle_check;
  size_t position = 0;
  foreach_new_message_node(ids, [&](threading_node_t* node) {
    size_t const at = position++;
    batch.push_back(node);
    set_thread_id(node, unassigned);

    bool found_parent = false;
    if(uint64_t const parent = hashes.parent_hash(at))
    {
      found_parent = look_for_parents(node, parent);
    }
    else
    {
      for(uint64_t hash : hashes.in_reply_to_set(at))
        found_parent = look_for_parents(node, hash) || found_parent;
    }

    uint64_t const message_id = hashes.message_id_hash(at);
    if(message_id == 0)
      return;
    for(threading_node_t* child : _waiting_children.find(message_id))
    {
      if(child->msg_id == node->msg_id)
        continue;
      if(!child->has_parents())
        _roots.erase(child);
      link(node, child);
      // Gaining a parent and a child in one step is the only way a new
      // message can close a cycle.
      if(found_parent)
        cycle_check.push_back(node);
    }
    _message_id_nodes.append(message_id, node);
  });

  for(threading_node_t* node : batch)
    update_thread_id_for_msg_node(node, node->msg_id, limit);

  std::vector<threading_node_t*> roots;
  for(threading_node_t* node : batch)
  {
    if(!node->has_parents())
      roots.push_back(node);
  }
  add_children(nullptr, roots);

  if(!cycle_check.empty())
  {
    vez::timer_t const cycle_timer(text::format("New cycle code (%zu)", cycle_check.size()));
    std::unordered_set<int32_t> visited;
    std::unordered_set<int32_t> path;
    for(threading_node_t* node : cycle_check)
    {
      path.clear();
      check_for_cycles(node, path, visited);
    }
  }
}

void reference_threading_t::update_thread_id_for_msg_node(threading_node_t* node, int32_t candidate, int32_t limit)
{
  // A worklist instead of recursion: joining two long threads would
  // otherwise recurse once per message.
  std::vector<std::pair<threading_node_t*, int32_t>> work{ { node, candidate } };
  while(!work.empty())
  {
    auto const [current, proposed] = work.back();
    work.pop_back();
    int32_t smallest = proposed;
    for(threading_node_t* child : current->get_children())
      smallest = std::min(smallest, thread_id_of(child));
    for(threading_node_t* parent : current->get_parents())
      smallest = std::min(smallest, thread_id_of(parent));
    if(smallest == thread_id_of(current))
      continue;
    set_thread_id(current, smallest);
    // Messages of this batch are new to every watcher; those stored before
    // (the largest earlier id included) changed.
    if(current->msg_id <= limit)
      report_thread_id_change(current->msg_id);
    for(node_set_t const* links : { &current->get_children(), &current->get_parents() })
    {
      for(threading_node_t* next : *links)
      {
        int32_t const id = thread_id_of(next);
        if(id != unassigned && id > smallest)
          work.emplace_back(next, smallest);
      }
    }
  }
}

void reference_threading_t::check_for_cycles(threading_node_t* start, std::unordered_set<int32_t>& path, std::unordered_set<int32_t>& visited)
{
  // Depth first without recursion. A child on the current path closes a
  // cycle: the edge to it is cut (the nodes stay connected through the rest
  // of the cycle) and remembered for when a deletion breaks the cycle.
  struct frame_t {
    threading_node_t* node;
    size_t next;
  };
  std::vector<frame_t> stack;
  if(!visited.insert(start->msg_id).second)
    return;
  path.insert(start->msg_id);
  stack.push_back({ start, 0 });
  while(!stack.empty())
  {
    threading_node_t* const node = stack.back().node;
    size_t const next = stack.back().next;
    node_set_t const& children = node->get_children();
    if(next == children.size())
    {
      path.erase(node->msg_id);
      stack.pop_back();
      continue;
    }
    threading_node_t* const child = children[next];
    if(path.contains(child->msg_id))
    {
      std::fprintf(stderr, "Note: Message reference cycle encountered (%d)\n", child->msg_id);
      node->remove_child(child);
      child->remove_parent(node);
      if(!child->has_parents())
        _roots.insert(child);
      _cut_links.emplace(node->msg_id, child->msg_id);
      continue; // the next child now sits at `next`
    }
    ++stack.back().next;
    if(visited.insert(child->msg_id).second)
    {
      path.insert(child->msg_id);
      stack.push_back({ child, 0 });
    }
  }
}

// ---------------------------------------------------------------------------
// Deleting

void reference_threading_t::delete_hash_to_msg_id(hash_to_nodes_t& map, int32_t id, uint64_t hash)
{
  if(map.remove(hash, id))
    return;
  // The header changed behind the threading's back (a writer that does not
  // tell it): find the registration the slow way rather than end the
  // program or leave a dead node to be adopted later.
  std::fprintf(stderr, "Warning: Message %d was not registered under its current Message-ID hash (%016llx); searching every entry\n",
               id, static_cast<unsigned long long>(hash));
  map.remove_everywhere(id);
}

bool reference_threading_t::remove_msg_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  ++_edits;
  // The messages are still in the store: their hashes say where they are
  // registered.
  hashing_handler_t const hashes(oracle_manager(), ids);
  size_t position = 0;
  foreach_deleted_message_node(ids, [&](threading_node_t* node) {
    size_t const at = position++;
    if(uint64_t const message_id = hashes.message_id_hash(at))
      delete_hash_to_msg_id(_message_id_nodes, node->msg_id, message_id);
    for(uint64_t hash : hashes.parent_hashes(at))
      delete_hash_to_msg_id(_waiting_children, node->msg_id, hash);
    set_thread_id(node, unassigned);
  });
  if(!_cut_links.empty())
  {
    std::erase_if(_cut_links, [&](std::pair<int32_t, int32_t> const& edge) {
      return !msg_node_ptr_if_exists(edge.first) || !msg_node_ptr_if_exists(edge.second);
    });
  }
  return false;
}

bool reference_threading_t::reaches(threading_node_t* from, threading_node_t* to)
{
  // Messages that share a Message-ID and name it link both ways, so each
  // of their pairs leaves a cut edge whose cycle is one link back: that
  // link answers without a walk. The walk looks at each child as it meets
  // it, so that a target one step from a wide node is not first buried
  // under all of that node's other children.
  if(from == to || from->get_children().contains(to))
    return true;
  std::vector<threading_node_t*> stack{ from };
  std::unordered_set<int32_t> seen{ from->msg_id };
  while(!stack.empty())
  {
    threading_node_t* const node = stack.back();
    stack.pop_back();
    for(threading_node_t* child : node->get_children())
    {
      if(child == to)
        return true;
      if(seen.insert(child->msg_id).second)
        stack.push_back(child);
    }
  }
  return false;
}

void reference_threading_t::relink_cut_links(node_set_t& affected)
{
  for(auto it = _cut_links.begin(); it != _cut_links.end();)
  {
    threading_node_t* const parent = msg_node_ptr_if_exists(it->first);
    threading_node_t* const child = msg_node_ptr_if_exists(it->second);
    if(!parent || !child)
    {
      it = _cut_links.erase(it);
      continue;
    }
    // The cycle still stands while the child reaches the parent.
    if(reaches(child, parent))
    {
      ++it;
      continue;
    }
    if(!child->has_parents())
      _roots.erase(child);
    link(parent, child);
    affected.insert(parent);
    affected.insert(child);
    it = _cut_links.erase(it);
  }
}

void reference_threading_t::handle_broken_nodes(node_set_t const& nodes)
{
  node_set_t affected = nodes;
  if(!_cut_links.empty())
    relink_cut_links(affected);

  // A component is settled by the walk from its first broken node.
  std::unordered_set<int32_t> settled;
  std::vector<threading_node_t*> members;
  for(threading_node_t* node : affected)
  {
    if(settled.contains(node->msg_id))
      continue;
    members.clear();
    int32_t smallest = largest_msg_id();
    foreach_thread_node(node, [&](threading_node_t* member) {
      members.push_back(member);
      smallest = std::min(smallest, member->msg_id);
    });
    for(threading_node_t* member : members)
    {
      settled.insert(member->msg_id);
      if(thread_id_of(member) == smallest)
        continue;
      set_thread_id(member, smallest);
      report_thread_id_change(member->msg_id);
    }
  }
}

// ---------------------------------------------------------------------------
// Changes of stored messages

void reference_threading_t::set_message_id_string(int32_t id, std::string const& text)
{
  ++_edits;
  ++_rewrites;
  threading_node_t* const node = msg_node_of(id);
  uint64_t old_hash = 0;
  bool first = true;
  oracle_manager().oracle_for_field_string("message-id.split.#hash")->apply_to_hash(id_set_t{ id }, [&](int32_t, uint64_t hash) {
    if(first)
      old_hash = hash;
    first = false;
  }, 0);
  uint64_t const new_hash = parse_and_hash(text);
  if(old_hash == new_hash)
    return;
  if(old_hash != 0)
    delete_hash_to_msg_id(_message_id_nodes, id, old_hash);
  _message_id_nodes.append(new_hash, node);
}

void reference_threading_t::will_change_references(int32_t id)
{
  ++_edits;
  ++_rewrites;
  msg_node_of(id);
  hashing_handler_t const hashes(oracle_manager(), id_set_t{ id });
  for(uint64_t hash : hashes.parent_hashes(0))
    delete_hash_to_msg_id(_waiting_children, id, hash);
}

void reference_threading_t::did_change_references(int32_t id)
{
  threading_node_t* const node = msg_node_of(id);
  hashing_handler_t const hashes(oracle_manager(), id_set_t{ id });
  for(uint64_t hash : hashes.parent_hashes(0))
    _waiting_children.append(hash, node);
}

std::vector<int32_t> reference_threading_t::msg_ids_for_message_id(std::string const& text) const
{
  std::vector<int32_t> ids;
  for(threading_node_t* node : _message_id_nodes.find(parse_and_hash(text)))
    ids.push_back(node->msg_id);
  return ids;
}

} // namespace ks
