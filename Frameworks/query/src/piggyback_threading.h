#pragma once
// The threading of one message list: exactly the ids of the list's query,
// threaded by borrowing the links of the store's global threading. A
// message goes under its global parent when that parent is in the list too;
// otherwise it is a top-level row, even when an older ancestor is in the
// list. Each node has at most one parent here.
//
// A view reflects the global links as they stood when each message entered
// it: later global changes between two messages already in the view show
// only after one of them leaves and comes back.
//
// The list's adaptor owns it, feeds it the query's changes through
// add_remove_msg_ids, and supplies the sort cascade. Main thread only.
#include <query/threading.h>

#include <vector>

namespace ks {

class reference_threading_t;

class piggyback_threading_t : public threading_t {
public:
  // `global` is the store's threading (not owned); every id of the view must
  // be in it.
  piggyback_threading_t(oracle_manager_t& manager, reference_threading_t& global);

  bool add_msg_ids(id_set_t const& ids) override;
  // The replies of a removed message become top-level rows.
  bool remove_msg_ids(id_set_t const& ids) override;

private:
  // A batch into a view that holds nothing: `global_nodes` are the batch's
  // nodes in the store's threading (null where it lacks one).
  void add_to_empty_view(id_set_t const& ids, std::vector<threading_node_t*> const& global_nodes, std::vector<threading_node_t*>& batch);

  reference_threading_t& _global;
};

} // namespace ks
