#pragma once
// The store a benchmark times: opened on a support folder after the recovery
// of any interrupted save, with the collector that saves it. `save_and_wait`
// returns once the changes are on disk, so both sides of a comparison pay for
// durability. Main thread only.
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/save_collector.h>

#include <memory>
#include <string>

namespace bench {

struct store_t {
  std::unique_ptr<database_t> store;
  std::unique_ptr<database::save_collector_t> collector;

  explicit store_t(std::string const& support)
  {
    atomic_saving::handle_markers(support);
    store = std::make_unique<database_t>();
    collector = std::make_unique<database::save_collector_t>(*store, support);
    store->init(support);
  }
  void save_and_wait()
  {
    // As the controller's save_now: what is due is written now.
    header_files::values_catch_up_t const catch_up;
    collector->save();
    atomic_saving::wait_for_pending_saves();
  }
};

} // namespace bench
