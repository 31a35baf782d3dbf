#pragma once
// One message of a threading (threading.h): its id, a number the owner
// keeps in it (a view's position in its prepared sort values, or the global
// threading's thread id), and its links. A threading is a directed graph:
// a node may have several parents.
//
// Link sets are ordered by message id, which makes everything that nothing
// else orders (the first of several parents, the order of unrelated roots)
// the same however the graph was built. They are allocated with the first
// link only: most messages of a mailbox have no replies.
//
// The threading owns its nodes; links are plain pointers, always made and
// removed in pairs by the caller (add_child on the parent, add_parent on the
// child).
#include <foundation/flat_set.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ks {

// The virtual root: the parent of every node without parents.
inline constexpr int32_t kMsgRootID = 0;

struct threading_node_t;

// Orders nodes by message id. A node must not be in any set while its id
// changes (deletion clears its links first).
struct node_order_t {
  bool operator()(threading_node_t const* lhs, threading_node_t const* rhs) const;
};

using node_set_t = flat_set<threading_node_t*, node_order_t>;

struct threading_node_t {
  explicit threading_node_t(int32_t id) : msg_id(id) { }

  // 0 once the message was deleted; the node then has no links.
  int32_t msg_id;
  uint32_t index = 0;
  std::unique_ptr<node_set_t> children;
  std::unique_ptr<node_set_t> parents;

  void add_child(threading_node_t* child);
  void add_parent(threading_node_t* parent);
  void add_children(std::vector<threading_node_t*> const& nodes);
  void reserve(size_t count);
  void remove_child(threading_node_t* child);
  // Only called on a node that has parents.
  void remove_parent(threading_node_t* parent);
  void clear();

  // The child set, or one shared empty set.
  node_set_t const& get_children() const;
  node_set_t const& get_parents() const;
  bool has_children() const { return children && !children->empty(); }
  bool has_parents() const { return parents && !parents->empty(); }
  // The first parent in set order, or null.
  threading_node_t* first_parent() const { return has_parents() ? parents->front() : nullptr; }
};

inline bool node_order_t::operator()(threading_node_t const* lhs, threading_node_t const* rhs) const
{
  return lhs->msg_id < rhs->msg_id;
}

} // namespace ks
