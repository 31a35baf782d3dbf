#pragma once
// The threading of an unthreaded message list: every message of the list's
// query is a top-level row. The list's adaptor owns it and feeds it the
// query's changes through add_remove_msg_ids. Main thread only.
#include <query/threading.h>

namespace ks {

class flat_threading_t : public threading_t {
public:
  explicit flat_threading_t(oracle_manager_t& manager) : threading_t(manager) { }

  bool add_msg_ids(id_set_t const& ids) override;
  bool remove_msg_ids(id_set_t const& ids) override;
};

} // namespace ks
