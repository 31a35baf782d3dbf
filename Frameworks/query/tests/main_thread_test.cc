// The query graph locks nothing: its entry points called from a worker end
// the program with a line that names them.
#include "query_fixture.h"
#include "threading_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>
#include <query/threading_navigation.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using testing::HasSubstr;

// Each test here builds its objects on the main thread, then runs a table of calls on a worker
// inside a death test. The worker must end the process with a "Fatal:" line that holds the
// function name given in the row. One fixture supplies a query store, the other a threading with
// two messages, and both tests share the same loop.
class QueryMainThread : public ks::test::query_test_t {};

TEST_F(QueryMainThread, EntryPointsCalledFromAWorkerEndTheProgramNamingThemselves)
{
  // Compiled here, on the main thread, so that the rows for increase_live_count and current_set
  // reach their own check and not the one in the compile call.
  query::query_t* const compiled = store->queries.query_for_query_string("subject ~ hello");
  ASSERT_NE(compiled, nullptr);
  struct row_t {
    char const* function;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "query::query_manager_t::query_for_query_string", [&] { store->queries.query_for_query_string("subject ~ other"); } },
    { "query::query_manager_t::verify_query_string", [&] { store->queries.verify_query_string("subject ~ other"); } },
    { "query::query_t::increase_live_count", [&] { compiled->increase_live_count(); } },
    { "query::query_t::current_set", [&] { compiled->current_set(); } },
  };
  for(auto const& row : rows)
  {
    // The statement runs in a child process, so this store outlives the death and the loop goes on
    // to the next row. The join matters: destroying a joinable thread also ends the program, but
    // without the expected line.
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(std::string("Fatal: ") + row.function + " called off the main thread")) << row.function;
  }
}

class QueryThreadingMainThread : public ks::test::threading_test_t {};

// The threading and its navigation, the list an interface draws, check too.
TEST_F(QueryThreadingMainThread, EntryPointsCalledFromAWorkerEndTheProgramNamingThemselves)
{
  post(1);
  post(2, { 1 });
  add({ 1, 2 });
  // Fetched before the table is built, so that a row's lambda makes only the call it names.
  ks::reference_threading_t& global = threading();
  struct row_t {
    char const* function;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "complete_threading_t::threading", [&] { complete->threading(); } },
    { "complete_threading_t::add_msg_ids", [&] { complete->add_msg_ids({ 3 }); } },
    { "complete_threading_t::load_in_background", [&] { complete->load_in_background([] { }); } },
    { "ks::reference_threading_t::add_msg_ids", [&] { global.add_msg_ids({ 3 }); } },
    { "ks::threading_t::add_remove_msg_ids", [&] { global.add_remove_msg_ids({ 3 }, {}); } },
    { "ks::threading_t::get_msg_ids", [&] { global.get_msg_ids(); } },
    { "ks::threading_t::size_of_thread", [&] { global.size_of_thread(2); } },
    { "ks::threading_t::did_expand", [&] { global.did_expand(1); } },
    { "ks::threading_t::foreach_message_node", [&] { global.foreach_message_node([](ks::threading_node_t*) { }); } },
    { "ks::message_after_message", [&] { ks::message_after_message(global, 1, true, [](int32_t) { return true; }); } },
  };
  for(auto const& row : rows)
  {
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(std::string("Fatal: ") + row.function + " called off the main thread")) << row.function;
  }
  // On the main thread the same calls go through.
  EXPECT_EQ(global.size_of_thread(1), 2u);
}

} // namespace
