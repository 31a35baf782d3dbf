#pragma once
// A message store of its own in a memory folder, opened the way the
// controller opens one (interrupted saves recovered first, then init) and
// saved through the controller's save cycle. Header only, so the support
// library itself does not depend on the store: only tests that link the
// store include it. Fixtures derive from it next to testing::Test.
#include <store/database.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <test_support/temp_home.h>

#include <memory>
#include <string>

namespace ks::test {

class store_home_t {
protected:
  explicit store_home_t(char const* folder_prefix)
  {
    field_parsers_singleton.init();
    support = make_memory_temp_dir(folder_prefix) + "/";
    vez::application_t::set_support_path(support);
  }
  virtual ~store_home_t()
  {
    close_store();
    vez::application_t::reset();
    remove_tree(support);
  }

  void open_store()
  {
    atomic_saving::handle_markers(support);
    store = std::make_shared<database_t>();
    collector = std::make_unique<database::save_collector_t>(*store, support);
    store->init(support);
  }
  // Saves everything and waits until it is on disk.
  void save()
  {
    collector->save();
    atomic_saving::wait_for_pending_saves();
  }
  // Saves, then closes; closing twice is harmless.
  void close_store()
  {
    if(!store)
      return;
    save();
    collector.reset();
    store.reset();
  }

  std::string support;
  std::shared_ptr<database_t> store;
  std::unique_ptr<database::save_collector_t> collector;
};

} // namespace ks::test
