#pragma once
// The store's global threading of every stored body part, built from the
// Message-ID, In-Reply-To and References headers through the store's hash
// columns (hashing_handler.h), fed incrementally: the ids added in a
// coalescing scope when it ends, deleted ids when the store's delayed
// deletion removes them. Message lists thread their own ids on top of it
// (piggyback_threading.h).
//
// Links: a message becomes a child of every stored message whose Message-ID
// its parent hash names (its only In-Reply-To token, else the last
// References token), or, when In-Reply-To holds several tokens, of every
// message any of them names; never of itself. A message waits under every
// hash it looked for, found or not, so a parent stored later (or stored
// again after a deletion) adopts it. Two messages with one Message-ID are
// both parents of their replies.
//
// Cycles: an edge that closes a reference cycle is cut ("Note: Message
// reference cycle encountered"). Cut edges are remembered: when a deletion
// breaks the cycle, the edge is made again, so the threading stays what
// threading the remaining messages from scratch would give.
//
// Thread ids: every message's thread id is the smallest id of its connected
// component (links followed both ways), kept in the node's `index`, shown
// as the column "##thread-id" (thread_id_header_oracle.h) whose watchers
// hear of every existing message whose thread id changed.
//
// Main thread only, except for building a new threading in the background
// (add_hashed_msg_ids).
#include <query/hash_to_nodes.h>
#include <query/hashing_handler.h>
#include <query/threading.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class thread_id_header_oracle_t;

namespace ks {

class reference_threading_t : public threading_t {
public:
  // The thread id of a node that has none yet (new or deleted).
  static constexpr int32_t unassigned = INT32_MAX;

  explicit reference_threading_t(oracle_manager_t& manager);
  ~reference_threading_t() override;

  // Both answer false (nothing for the store to do).
  bool add_msg_ids(id_set_t const& ids) override;
  // The same with the batch's hashes read already (`hashes` by position in
  // `ids`). It reads nothing else of the store, so a threading that no
  // other thread uses, without a thread-id column, may be built this way on
  // a worker (the background load of complete_threading.h).
  void add_hashed_msg_ids(id_set_t const& ids, hashing_handler_t const& hashes);
  bool remove_msg_ids(id_set_t const& ids) override;
  void handle_broken_nodes(node_set_t const& nodes) override;
  void clear() override;

  // A stored message's Message-ID changed (call before the column changes).
  // Its existing links stay; messages stored later that refer to the new
  // Message-ID are linked to it.
  void set_message_id_string(int32_t id, std::string const& text);
  // A stored message's In-Reply-To or References are about to change, and
  // have changed: it then waits under the new hashes. Existing links stay,
  // as with a new Message-ID.
  void will_change_references(int32_t id);
  void did_change_references(int32_t id);

  // The ids registered under the text's first Message-ID, in registration
  // order; empty when it holds none.
  std::vector<int32_t> msg_ids_for_message_id(std::string const& text) const;

  // The thread id of a live message; unassigned for an absent one.
  int32_t thread_id(int32_t id);

  void set_thread_id_column(thread_id_header_oracle_t* column) { _thread_id_column = column; }
  thread_id_header_oracle_t* thread_id_column() const { return _thread_id_column; }

  // How often messages were removed or their Message-ID or references
  // rewritten (edits), and the rewrites alone. A rewrite keeps the links
  // made before it, so after one the thread ids may differ from what
  // threading the stored messages afresh gives.
  uint64_t edits() const { return _edits; }
  uint64_t rewrites() const { return _rewrites; }

  // For tests and diagnostics.
  hash_to_nodes_t const& message_id_nodes() const { return _message_id_nodes; }
  hash_to_nodes_t const& waiting_children() const { return _waiting_children; }
  // (parent id, child id) of every edge cut to break a cycle.
  std::set<std::pair<int32_t, int32_t>> const& cut_links() const { return _cut_links; }

private:
  static int32_t thread_id_of(threading_node_t const* node) { return int32_t(node->index); }
  static void set_thread_id(threading_node_t* node, int32_t id) { node->index = uint32_t(id); }

  void link(threading_node_t* parent, threading_node_t* child);
  bool look_for_parents(threading_node_t* node, uint64_t hash);
  void update_thread_id_for_msg_node(threading_node_t* node, int32_t candidate, int32_t limit);
  void check_for_cycles(threading_node_t* start, std::unordered_set<int32_t>& path, std::unordered_set<int32_t>& visited);
  // Whether `to` is `from` or one of its descendants.
  bool reaches(threading_node_t* from, threading_node_t* to);
  void relink_cut_links(node_set_t& affected);
  void report_thread_id_change(int32_t id);
  // Removes the id from the hash's entry (from every entry, with a warning,
  // when the hash does not hold it).
  void delete_hash_to_msg_id(hash_to_nodes_t& map, int32_t id, uint64_t hash);

  thread_id_header_oracle_t* _thread_id_column = nullptr;
  hash_to_nodes_t _message_id_nodes;
  hash_to_nodes_t _waiting_children;
  std::set<std::pair<int32_t, int32_t>> _cut_links;
  uint64_t _edits = 0;
  uint64_t _rewrites = 0;
};

} // namespace ks
