#pragma once
// A real message store in a memory folder, for the tests that add generated
// messages through the whole add path (parsing, columns, the global
// threading) rather than setting columns by hand (query_fixture.h).
#include <store/database.h>
#include <store/save_collector.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace ks::test {

class message_store_test_t : public testing::Test {
protected:
  void SetUp() override
  {
    field_parsers_singleton.init();
    support = make_memory_temp_dir("ks-message-store") + "/";
    vez::application_t::set_support_path(support);
    clock = std::make_unique<fixed_clock_t>(1700000000);
    open();
  }
  void TearDown() override
  {
    collector.reset();
    store.reset();
    atomic_saving::wait_for_pending_saves();
    clock.reset();
    vez::application_t::reset();
    remove_tree(support);
  }

  void open()
  {
    atomic_saving::handle_markers(support);
    store = std::make_unique<database_t>();
    collector = std::make_unique<database::save_collector_t>(*store, support);
    store->init(support);
  }
  // Saves everything, closes the store and opens it again.
  void reopen()
  {
    collector->save();
    atomic_saving::wait_for_pending_saves();
    collector.reset();
    store.reset();
    open();
  }

  // Lets the pending releases whose delay has passed run.
  void pass_time(double seconds)
  {
    clock->advance(seconds);
    for(int i = 0; i < 4; ++i)
      vez::dispatch::main_loop::run_once(std::chrono::nanoseconds(0));
  }

  std::string support;
  std::unique_ptr<fixed_clock_t> clock;
  std::unique_ptr<database_t> store;
  std::unique_ptr<database::save_collector_t> collector;
};

} // namespace ks::test
