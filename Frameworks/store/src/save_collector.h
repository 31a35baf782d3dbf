#pragma once
// The save cycle of the core controller, for programs that run the store
// without one (tools, tests, benchmarks): it is the changes callback of the
// store and of everything the store saves, and `save` puts every object that
// reported a change into one crash-safe save, runs it in the background and
// installs a fresh one in the store.
#include <foundation/changes.h>

#include <memory>
#include <string>
#include <vector>

class database_t;

namespace atomic_saving {
class atomic_saving_t;
}

namespace database {

class save_collector_t {
public:
  // Before the store's init: installs the callback and a first collection
  // for the support folder (ending in "/").
  save_collector_t(database_t& store, std::string support_folder);
  save_collector_t(save_collector_t const&) = delete;
  save_collector_t& operator=(save_collector_t const&) = delete;

  // Saves the changed objects; returns the save handed to the background
  // queue, or null when there was nothing to write. The store must be
  // outside any coalescing scope.
  std::shared_ptr<atomic_saving::atomic_saving_t> save();
  bool has_changes() const { return !_changed.empty(); }

private:
  database_t& _store;
  std::string _support_folder;
  std::vector<changes_t*> _changed;
};

} // namespace database
