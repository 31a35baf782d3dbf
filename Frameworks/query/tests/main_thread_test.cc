// The query graph locks nothing: its entry points called from a worker end
// the program with a line that names them.
#include "query_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using testing::HasSubstr;

class QueryMainThread : public ks::test::query_test_t {};

TEST_F(QueryMainThread, EntryPointsCalledFromAWorkerEndTheProgramNamingThemselves)
{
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
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(std::string("Fatal: ") + row.function + " called off the main thread")) << row.function;
  }
}

} // namespace
