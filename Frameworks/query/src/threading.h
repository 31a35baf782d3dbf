#pragma once
// The thread graph over a set of message ids, shared by the store's global
// threading (reference_threading.h: parents from Message-ID, In-Reply-To
// and References) and by the view threading of every message list
// (piggyback_threading.h, flat_threading.h). It holds the nodes and their
// links, takes batches of added and removed ids, keeps the expansion state
// of the list that shows it, answers questions about parents and threads,
// and keeps one sorted child list per parent for display (the sibling order,
// below "Sibling order").
//
// A node may have several parents. Operations that need one parent take the
// first of the parent set (ordered by message id); get_parent_msg_id answers
// 0 when there are several. Nodes without parents are the children of the
// virtual root, kMsgRootID (0).
//
// Nodes live from the first addition of their id until clear (or the
// threading's end): a deleted message leaves a dead node (id 0, no links) in
// the table, which is reused when the id is added again.
//
// Broken invariants (deleting an absent id, adding a present one, asking for
// an absent node) end the process with a "Fatal: " line.
//
// Main thread only. Blocks passed to the traversals run synchronously and
// must not add or delete messages of the same threading.
#include <query/sort_descriptor.h>
#include <query/threading_node.h>

#include <foundation/flat_set.h>
#include <foundation/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class header_oracle_t;
class oracle_manager_t;

namespace ks {

class threading_t {
public:
  using node_function_t = function_ref<void(threading_node_t* node)>;
  using id_function_t = function_ref<void(int32_t id)>;
  using comparator_initializer_t = std::function<void(descriptor_compare_t& comparator)>;

  explicit threading_t(oracle_manager_t& manager);
  virtual ~threading_t();
  threading_t(threading_t const&) = delete;
  threading_t& operator=(threading_t const&) = delete;

  // ---------------------------------------------------------------------
  // Changing the set of messages

  // Empties the graph, the expansion state and the sorted child lists.
  // Prepared values (indexes of the nodes gone), the comparator, pending
  // expansion checks and largest_msg_id stay.
  virtual void clear();
  virtual bool add_msg_ids(id_set_t const& ids) = 0;
  virtual bool remove_msg_ids(id_set_t const& ids) = 0;
  // The surviving parents and children of a deletion batch (global
  // threading only). Base: nothing.
  virtual void handle_broken_nodes(node_set_t const& nodes);
  // Base: nothing.
  virtual void check_invariant();

  // Removes first, then adds; rows that lost their last child are
  // collapsed at the end. False means the sibling caches cannot be trusted.
  bool add_remove_msg_ids(id_set_t const& added, id_set_t const& removed);

  // ---------------------------------------------------------------------
  // Looking up nodes and ids

  // The live node of an id; "Fatal: " for an id that is absent or deleted.
  threading_node_t* msg_node_of(int32_t id);
  // Null when the id has no live node.
  threading_node_t* msg_node_ptr_if_exists(int32_t id);
  std::vector<threading_node_t*> const_msg_nodes_of(id_set_t const& ids);
  std::vector<int32_t> get_msg_ids() const;
  bool contains(int32_t id) { return msg_node_ptr_if_exists(id) != nullptr; }

  size_t live_count() const { return _live_count; }
  int32_t largest_msg_id() const { return _largest_msg_id; }
  node_set_t const& roots() const { return _roots; }

  // ---------------------------------------------------------------------
  // Parents and threads

  // The parent's id when there is exactly one parent, else 0.
  int32_t get_parent_msg_id(int32_t id);
  std::vector<int32_t> get_parent_msg_ids(int32_t id);
  // First parents upward: parent, grandparent, ... up to a node without
  // parents (the node itself not included).
  std::vector<int32_t> get_parent_path_ids(int32_t id);
  void foreach_non_root_parent_id(int32_t id, id_function_t function);
  void foreach_non_root_parent_id(threading_node_t* node, function_ref<void(int32_t id, bool& stop)> function);
  void foreach_child_id(threading_node_t* node, id_function_t function);
  // Null stands for the virtual root: the roots.
  void foreach_child_node(threading_node_t* node, node_function_t function);
  // Inserts the ids of the node's connected component (parents and children
  // followed), or of the node and its descendants; nothing when the id is
  // already in `ids`.
  void messages_in_thread_of(int32_t id, id_set_t& ids, bool whole_thread);
  // The size of the node's subtree (itself included) into `counts`, and of
  // every subtree below it not yet there. A node reachable through two
  // parents counts on each path.
  void compute_thread_count(std::unordered_map<int32_t, size_t>& counts, threading_node_t* node);
  size_t size_of_thread(int32_t id);
  // The largest value (byte order) of the column over the node and its
  // descendants; "" when none has one.
  std::string maximum_value_for_header(int32_t id, std::string const& field_path);
  std::string maximum_value_for_header(int32_t id, header_oracle_t* column);

  // ---------------------------------------------------------------------
  // Expansion (the list's outline state)

  void did_expand(int32_t id);
  void did_collapse(int32_t id);
  // False for an absent id; else whether every first-parent ancestor is
  // expanded.
  bool is_selectable(int32_t id);
  bool is_expanded(int32_t id) const { return _expanded.contains(id); }
  id_set_t expanded_msg_id_set() const;
  // Collapses the rows that lost their last child.
  void do_expansion_check();
  // The ids that are in the threading, each after its ancestors that are in
  // `ids`, one thread's ids together.
  std::vector<int32_t> reorder_for_expansion(id_set_t const& ids);
  // The collapsed ancestors to expand, outermost first, so that the
  // messages become visible.
  std::vector<int32_t> get_unexpanded_parent_path_ids(id_set_t const& ids);

  // ---------------------------------------------------------------------
  // Traversals

  // Every live node, in id order.
  void foreach_message_node(node_function_t function);
  // The nodes of the ids (each must have an entry); stops when asked.
  void foreach_message_node(id_set_t const& ids, function_ref<void(threading_node_t* node, bool& stop)> function);
  using tree_function_t = function_ref<void(size_t depth, threading_node_t* node, bool& stop, bool& descend)>;
  // Depth first, each node before its children, each node once (under the
  // first parent through which it is reached). A null start is the virtual
  // root (not reported itself).
  void foreach_tree_node(threading_node_t* start, tree_function_t function);
  void foreach_tree_node(std::vector<threading_node_t*> const& starts, tree_function_t function);
  // The same in display order (sorted children); starts must not be null.
  void foreach_ordered_tree_node(std::vector<threading_node_t*> const& starts, function_ref<void(size_t depth, threading_node_t* node)> function);
  // Breadth first over the connected component.
  void foreach_thread_node(threading_node_t* start, node_function_t function);

  // The tree (or the subtree of `root_id`) with one line per message:
  // `format` is a header format string expanded with the message's values.
  void print(std::string const& format, FILE* output, int32_t root_id, int unused = 0);

  // ---------------------------------------------------------------------
  // Sibling order (threading_sort.cc)

  // The parent's children in display order (0: the top level). The list
  // belongs to the threading and stays valid until the next change.
  std::vector<threading_node_t*> const& sorted_children_of_msg_id(int32_t id);
  // Where each message stands in the parent's display order (-1 for one
  // that is not its child), each found by the order's binary search once
  // the list is brought up to date: a few changes of a long list are placed
  // without reading the rest of it.
  std::vector<ptrdiff_t> sorted_positions_of(int32_t parent, std::vector<int32_t> const& ids);
  // Called whenever a link to a parent (null: the top level) is made or
  // removed. `batch` is the deletion batch, or null.
  void update_sorting_with_added_message(threading_node_t* parent, int32_t id);
  void update_sorting_with_removed_message(threading_node_t* parent, int32_t id, id_set_t const* batch);
  void reset_sorting_for_message(int32_t id);
  void reset_sorted_children();

  // Ordering a long list off the main thread. detach_sort applies the
  // list's pending changes, prepares the values (here, on the main thread)
  // and copies what its sort needs; null when the list is in order already.
  // Until a sort is adopted the list stays as detached (in no particular
  // order: provisional_children_of_msg_id shows it so) and any other request
  // sorts it here as usual. adopt_sort installs the order when nothing
  // changed since the sort was detached; false (and nothing done) otherwise.
  std::unique_ptr<detached_sort_t> detach_sort(int32_t id);
  // The same in steps, for a list long enough to hold a frame while its
  // nodes are read (a million top-level messages: 35-50 ms): begin copies
  // the list as detach_sort would, without reading its nodes, and each
  // continue reads at most `most` of them; true once all are read. A sort
  // that a change made stale (or another threading's) is not read on:
  // false, with nothing touched.
  std::unique_ptr<detached_sort_t> begin_detach_sort(int32_t id);
  bool continue_detach_sort(detached_sort_t& sort, size_t most);
  // The order is taken over from the sort (its list of nodes in order).
  bool adopt_sort(detached_sort_t& sort);
  // Whether the parent's list was made (and sorted once) since it was last
  // dropped: a later sort only brings it up to date.
  bool has_sorted_children(int32_t id) { return sorted_list(id) != nullptr; }
  // The list as it stands, sorted or not (with its pending changes applied).
  std::vector<threading_node_t*> const& provisional_children_of_msg_id(int32_t id);
  // Counts every change that can make a detached sort stale: the message
  // set, sort values, prepared values and descriptors, dropped lists.
  uint64_t sort_generation() const { return _sort_generation; }

  // Reading a million values takes a while: this runs the comparator
  // initializer now when due, with the values' reading deferred, and
  // read_waiting_values then reads them `most` messages at a time (between
  // events). Anything that sorts first reads what is left. False when
  // nothing waits (a thread count is compared: prepared in full when
  // sorted).
  bool prepare_comparator_deferred();
  // True once no value waits.
  bool read_waiting_values(size_t most);
  bool has_waiting_values() const { return _waiting_from < _unprepared.size(); }

  void set_comparator_initializer_block(comparator_initializer_t block) { _comparator_initializer = std::move(block); }
  descriptor_compare_t const& comparator() const { return _comparator; }
  // Cleared by the owner after it changed the descriptors or dropped the
  // prepared values, so the initializer runs again before the next sort.
  bool comparator_ready = false;

  // For the comparator initializer, once per descriptor (values are kept
  // under the first column). Every live node is numbered afresh in id
  // order; values prepared earlier under another numbering are dropped.
  //
  // Prepared values then follow the message set: nodes added later are
  // numbered after the others, and at the next sort only their values are
  // read (and the thread maxima above them, and above removed links,
  // brought up to date); a message whose maximum changed moves within its
  // parent's list. Values derived from the shape of the threads
  // ("###thread-count") are prepared anew instead, as is everything once
  // more than half of the numbers belong to removed messages.
  void prepare_values(std::vector<header_oracle_t*> const& columns, bool thread_maximum);
  void prepare_integer_values(std::vector<header_oracle_t*> const& columns);
  void prepare_float_values(std::vector<header_oracle_t*> const& columns);
  // Drops every prepared value; when changes since they were read are
  // dropped with them, the lists that exist are sorted again when next
  // asked for.
  void clear_prepared_values();
  bool has_prepared_values() const { return !_string_values.empty() || !_integer_values.empty() || !_float_values.empty(); }
  // A column changed for these messages: their values in every prepared
  // column are read again (now, when prepared), thread maxima above them
  // follow, and each message whose value changed moves within its parent's
  // list at the next request. True when rows move: a list that exists
  // holds one of them (or an ancestor whose maximum changed) out of its
  // place; false when every one still stands between its neighbours.
  bool did_update_specifier_for_msg_ids(id_set_t const& ids, std::string const& field_name);

  // Prepared values by column (null when none).
  prepared_texts_t const* string_values(header_oracle_t* column) const;
  std::vector<uint64_t> const* integer_values(header_oracle_t* column) const;
  std::vector<float> const* float_values(header_oracle_t* column) const;
  // The columns with prepared values of each kind, for diagnostics.
  std::vector<header_oracle_t*> prepared_columns(int kind) const;

  oracle_manager_t& oracle_manager() const { return _oracle_manager; }

protected:
  // Adds a batch (ascending): a node per id, handed to `block`, which links
  // it; newly added messages start collapsed, and so does the chain of
  // expanded rows that comes to hang below one.
  void foreach_new_message_node(id_set_t const& ids, node_function_t block);
  // Deletes a batch (ascending): unlinks each node (its orphaned children
  // become roots), hands it to `block`, and kills it.
  void foreach_deleted_message_node(id_set_t const& ids, node_function_t block);
  // Links the nodes below the parent or, for null, makes them roots.
  void add_children(threading_node_t* parent, std::vector<threading_node_t*> const& nodes);
  // Room for this many nodes (with an eighth to spare), so that a large
  // batch added in pieces does not copy the node table at each growth.
  void reserve_nodes(size_t count);
  void remove_child(threading_node_t* parent, threading_node_t* child);

  node_set_t _roots;
  // Set only in the global threading: deletions collect the surviving
  // neighbours of deleted nodes for handle_broken_nodes.
  bool collect_broken_nodes = false;

private:
  using node_entry_t = std::pair<int32_t, threading_node_t*>;

  // The entry of an id, or null.
  node_entry_t* find_entry(int32_t id);
  void recompute_largest_msg_id();
  void collapse_below(threading_node_t* node);
  // What reorder_for_expansion was asked for, their paths to the top and
  // what it answered, and the tree, when ids it was given are absent.
  void report_reordering(id_set_t const& ids, std::vector<int32_t> const& result);
  // After a deletion batch: the roots that went (in their order) leave the
  // top level and the nodes left without parents join it, each in one pass.
  void update_roots(std::vector<threading_node_t*> const& leaving, std::unordered_set<threading_node_t*> const& joining);
  void mark_for_resort(threading_node_t* parent);
  // A child of the parent came or went.
  void relinked(threading_node_t* parent);
  std::vector<threading_node_t*>* sorted_list(int32_t id);
  void sort_list(int32_t id, std::vector<threading_node_t*>& list, size_t sorted_prefix);
  // The list with its pending changes applied; whether it must be sorted.
  // `sorted_prefix` is how many of its first elements are in order (the
  // rest to be merged in); 0 when the whole list is to be sorted.
  std::vector<threading_node_t*>& pending_applied_list(int32_t id, bool& sort_needed, size_t& sorted_prefix);
  // Runs the comparator initializer when due and looks its values up.
  resolved_compare_t resolved_comparator();
  bool reversed_order(int32_t id) const;
  bool ties_descending(int32_t id) const;
  void number_live_nodes();
  std::vector<threading_node_t*> live_nodes();
  // Calls `function` once per id (ascending, each in the threading) with
  // the column's first value.
  void read_first_values(header_oracle_t* column, std::vector<int32_t> const& ids,
                         function_ref<void(size_t position, char const* bytes, size_t length, bool present)> function);
  // The values of the ids into the slots `index_of` names.
  void read_texts(std::vector<header_oracle_t*> const& columns, std::vector<int32_t> const& ids, prepared_texts_t& texts,
                  function_ref<uint32_t(size_t position)> index_of);
  void read_integers(header_oracle_t* column, std::vector<int32_t> const& ids, std::vector<uint64_t>& values,
                     function_ref<uint32_t(size_t position)> index_of);
  void read_floats(header_oracle_t* column, std::vector<int32_t> const& ids, std::vector<float>& values,
                   function_ref<uint32_t(size_t position)> index_of);
  // Brings prepared values up to date with the changes since they were
  // prepared; false when they must be prepared anew instead.
  // `moved_listed`: the messages marked to move in a list that exists.
  bool refresh_prepared_values(std::vector<threading_node_t*>* moved_listed = nullptr);
  // Whether any of the messages is out of place in a list that holds it.
  bool rows_move(std::vector<threading_node_t*> const& moved);
  void refresh_before_sorting();
  // Reads the values of the nodes (which it sorts by id, dropping dead
  // ones and repeats) into every prepared column.
  void read_values_of(std::vector<threading_node_t*>& nodes);
  // Every thread maximum from the own values.
  void compute_thread_maxima(prepared_texts_t& texts);
  // The thread maxima after the values of `reading` were read again and
  // the relinked parents changed; the nodes whose maximum changed among
  // those prepared before go into `moved`.
  void update_thread_maxima(prepared_texts_t& texts, std::vector<threading_node_t*> const& reading,
                            std::vector<threading_node_t*>& moved);
  bool has_pending_values() const { return !_unprepared.empty() || !_revalue.empty() || !_relinked.empty(); }
  void drop_pending_values();
  // Moves the node within each list that holds it at the next request;
  // true when such a list exists.
  bool mark_moved(threading_node_t* node);
  bool is_child_of(threading_node_t* node, int32_t parent);

  oracle_manager_t& _oracle_manager;
  // Every node ever added since the last clear; stable addresses.
  std::deque<threading_node_t> _node_storage;
  // Sorted by id; dead nodes keep their entry.
  std::vector<node_entry_t> _nodes;
  size_t _node_cursor = 0;
  size_t _insert_hint = 0;
  size_t _live_count = 0;
  int32_t _largest_msg_id = 0;
  std::unordered_set<int32_t> _expanded;
  std::vector<int32_t> _expansion_checks;
  bool _grouping = false;

  // Sibling order.
  std::map<int32_t, std::vector<threading_node_t*>> _sorted_children;
  std::map<int32_t, std::vector<threading_node_t*>>::iterator _sorted_cursor;
  bool _sorted_cursor_valid = false;
  std::set<int32_t> _resort_needed;
  std::map<int32_t, id_set_t> _pending_added;
  std::map<int32_t, id_set_t> _pending_removed;
  // Children whose sort value changed: taken out and merged in again.
  std::map<int32_t, id_set_t> _pending_moved;
  // Shared with detached sorts: changed in place only while no sort holds
  // them, else copied first.
  std::map<header_oracle_t*, std::shared_ptr<prepared_texts_t>> _string_values;
  std::map<header_oracle_t*, std::shared_ptr<std::vector<uint64_t>>> _integer_values;
  std::map<header_oracle_t*, std::shared_ptr<std::vector<float>>> _float_values;
  // The columns each prepared text was read from (several joined by
  // newlines), by its first column.
  std::map<header_oracle_t*, std::vector<header_oracle_t*>> _text_columns;
  // Prepared values that depend on the shape of the threads.
  bool _derived_prepared = false;
  // The column whose texts are thread maxima, or null.
  header_oracle_t* _maximum_column = nullptr;
  // What the cascade compares, kept while its values are dropped: thread
  // counts, thread maxima.
  bool _cascade_counts = false;
  bool _cascade_maximum = false;
  // The next node number; the value vectors are this long once refreshed.
  uint32_t _next_index = 0;
  // Nodes numbered below this have their values read.
  uint32_t _prepared_count = 0;
  // Since the values were prepared: nodes added, nodes whose values
  // changed, parents that gained or lost a child (kept only while a thread
  // maximum or count is prepared). Nodes may have died since.
  std::vector<threading_node_t*> _unprepared;
  // Those before this position were read already (reading in slices).
  size_t _waiting_from = 0;
  // The thread maxima are made once every value is read.
  bool _maxima_due = false;
  // Set while the initializer runs for prepare_comparator_deferred.
  bool _defer_reading = false;
  std::vector<threading_node_t*> _revalue;
  std::vector<threading_node_t*> _relinked;
  uint64_t _sort_generation = 0;
  // Columns whose bad values were already reported.
  std::set<std::string> _reported_bad_values;
  descriptor_compare_t _comparator;
  comparator_initializer_t _comparator_initializer;
};

} // namespace ks
