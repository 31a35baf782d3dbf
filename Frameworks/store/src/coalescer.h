#pragma once
// The coalescer: the batch that one outermost coalescing scope of the store
// opens, and the place where the store hands its changes to the live query
// graph.
//
// While a coalescer is open, changed header columns only record their ids
// (oracle_coalescion.h), and changed set queries queue themselves as
// "sentinels". When the last holder ends it (destroy_coalescer), commit()
// runs in passes until nothing is left to do:
//   1. the oracle manager's commit runs the columns' observers (field queries
//      among them queue sentinels);
//   2. the query graph propagates the sentinels' changes and records one
//      callback entry per query whose deferred callbacks must hear of it;
//   3. the entries are delivered; whatever the callbacks changed is
//      committed and propagated in the next pass.
// Column observers therefore always run before the query callbacks of the
// same pass.
//
// The query graph lives above the store, so it plugs steps 2 and 3 in
// through graph_hooks_t. Without hooks there is no graph: the coalescer then
// only commits the columns, and a sentinel or entry is a fatal error.
//
// Main thread only.
#include <foundation/flat_set.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class oracle_manager_t;

namespace coalescing {

// A small integer the store's scope records on the coalescer it opens; the
// query graph reads it. The store passes 0, except the IMAP account's
// handling of one kind of server data, which passes 1.
using coalescing_type_t = int32_t;

class coalescing_t {
public:
  virtual ~coalescing_t() = default;
  virtual void commit() = 0;

  coalescing_type_t type = 0;
};

} // namespace coalescing

namespace query {

// A node of the live query graph (defined by the query framework).
class query_t;

// The change a query reports to its deferred callbacks: the ids it gained,
// lost, and (for field queries) whose values changed.
struct callback_data_t {
  std::shared_ptr<id_set_t const> added;
  std::shared_ptr<id_set_t const> removed;
  std::shared_ptr<id_set_t const> updated;
};

class query_coalescing_t;

// What the query graph does for the coalescer.
struct graph_hooks_t {
  // Propagates the pending changes of the sentinels through the graph,
  // recording callback entries on the coalescer (null: a silent propagation).
  void (*execute_for_sentinels)(std::vector<query_t*>& sentinels, query_coalescing_t* coalescer) = nullptr;
  // Calls the query's deferred callbacks with one entry's change sets.
  void (*deliver_callbacks)(query_t* query, callback_data_t& data) = nullptr;
};

// Installs the graph's hooks for the process (the query manager does so when
// it is created); returns the previous ones.
graph_hooks_t set_graph_hooks(graph_hooks_t hooks);
graph_hooks_t const& graph_hooks();

class query_coalescing_t : public coalescing::coalescing_t {
public:
  query_coalescing_t(std::string name, oracle_manager_t* manager);
  // A coalescer must have committed before it goes: "Fatal: Destroying
  // coalescer before committing callbacks".
  ~query_coalescing_t() override;

  // The passes described above; then the manager's coalescer count returns
  // to 0 and the coalescer forgets its manager.
  void commit() override;
  // Commits the columns, then propagates the queued sentinels.
  void trigger_sentinels();

  // Queues a query whose pending change must be propagated.
  void add_sentinel(query_t* query) { _sentinels.push_back(query); }
  // Appends an entry for the query (no lookup of earlier entries) and
  // returns its change sets for the graph to fill.
  callback_data_t& get_callback_data(query_t* query);

  std::string const& name() const { return _name; }
  oracle_manager_t* oracle_manager() const { return _oracle_manager; }
  std::vector<query_t*> const& sentinels() const { return _sentinels; }
  std::vector<std::pair<query_t*, callback_data_t>> const& callback_entries() const { return _callback_entries; }

private:
  std::string _name;
  oracle_manager_t* _oracle_manager;
  std::vector<std::pair<query_t*, callback_data_t>> _callback_entries;
  std::vector<query_t*> _sentinels;
};

// The running coalescer of the manager, or a new one: a new coalescer raises
// the manager's count of uncommitted coalescers (oracle_coalescion_t::depth)
// to 1 (a second one aborts) and becomes the manager's current coalescer.
std::shared_ptr<coalescing::coalescing_t> create_coalescer(oracle_manager_t* manager, char const* name);

// Ends one use of the manager's coalescer; when the caller holds the last
// reference, commits it. The caller drops its reference afterwards.
void destroy_coalescer(oracle_manager_t* manager);

} // namespace query
