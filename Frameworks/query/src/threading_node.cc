/*
 * Creates a node's link sets on first use and frees them when erasing empties them, while readers
 * get one shared empty set in place of null.
 */
#include "threading_node.h"

#include <cstdio>
#include <cstdlib>

namespace ks {
namespace {

node_set_t const empty_set;

void insert_into(std::unique_ptr<node_set_t>& set, threading_node_t* node)
{
  if(!set)
    set = std::make_unique<node_set_t>();
  set->insert(node);
}

void erase_from(std::unique_ptr<node_set_t>& set, threading_node_t* node)
{
  if(!set)
    return;
  set->erase(node);
  // Dropping the last link destroys the set, so a reference from get_children or get_parents must
  // not be held across a removal.
  if(set->empty())
    set.reset();
}

} // namespace

void threading_node_t::add_child(threading_node_t* child)
{
  insert_into(children, child);
}

void threading_node_t::add_parent(threading_node_t* parent)
{
  insert_into(parents, parent);
}

void threading_node_t::add_children(std::vector<threading_node_t*> const& nodes)
{
  if(nodes.empty())
    return;
  if(!children)
    children = std::make_unique<node_set_t>();
  children->insert(nodes.begin(), nodes.end());
}

void threading_node_t::reserve(size_t count)
{
  // Allocates even for a count of 0, so a non-null set may be empty.
  if(!children)
    children = std::make_unique<node_set_t>();
  children->reserve(count);
}

void threading_node_t::remove_child(threading_node_t* child)
{
  erase_from(children, child);
}

void threading_node_t::remove_parent(threading_node_t* parent)
{
  // Unlike remove_child, which ignores a missing set, this aborts.
  if(!parents)
  {
    std::fprintf(stderr, "Fatal: Removing a parent of message %d, which has none\n", msg_id);
    std::abort();
  }
  erase_from(parents, parent);
}

void threading_node_t::clear()
{
  // Clears this node's side only; neighbours' sets still hold its pointer.
  children.reset();
  parents.reset();
}

node_set_t const& threading_node_t::get_children() const
{
  return children ? *children : empty_set;
}

node_set_t const& threading_node_t::get_parents() const
{
  return parents ? *parents : empty_set;
}

} // namespace ks
