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

#include <memory>
#include <vector>

namespace ks {

class reference_threading_t;

class piggyback_threading_t : public threading_t {
public:
  // `global` is the store's threading (not owned); every id of the view must
  // be in it.
  piggyback_threading_t(oracle_manager_t& manager, reference_threading_t& global);

  ~piggyback_threading_t() override;

  bool add_msg_ids(id_set_t const& ids) override;
  // The replies of a removed message become top-level rows.
  bool remove_msg_ids(id_set_t const& ids) override;

  // Filling a view that holds nothing in steps, between events: a list of
  // a million messages must not hold the window while its view is made.
  // begin_filling takes the ids; each fill_step adds about `most` of them
  // and answers true once the view is whole, exactly as add_msg_ids of the
  // same ids would have made it (that is how add_msg_ids fills an empty
  // view). Meanwhile the view is half made: nothing else may be asked of it
  // or done to it, and the store's threading must stay as it was (whoever
  // changes it asks for it first, which is the moment to finish: see
  // complete_threading_t::before_next_change).
  void begin_filling(id_set_t ids);
  bool fill_step(size_t most);
  bool filling() const { return _fill != nullptr; }

private:
  struct fill_t;
  // Hangs up to `most` more of the filling's nodes under their parents.
  void link_some(size_t most);

  reference_threading_t& _global;
  std::unique_ptr<fill_t> _fill;
};

} // namespace ks
