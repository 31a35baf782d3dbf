// The check every main-thread-only entry point makes, as the optimiser
// leaves it: a call from a worker ends the process with the "Fatal:" line
// naming the function (return type, parameters and anonymous namespaces
// left out; the queue the worker works for added), and the same call on the
// main thread goes through. The frameworks' death tests call their own
// entry points; these run in the release build as well (scripts/test), on
// the platform alone.
#include <platform/dispatch_queue.h>
#include <platform/main_thread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace checks {

struct column_t {
  int value = 0;
  int const* lookup(int, std::string const&) const
  {
    KS_MAIN_THREAD_ONLY();
    return &value;
  }
  std::vector<int>& values()
  {
    KS_MAIN_THREAD_ONLY();
    return _values;
  }
  std::vector<int> _values;
};

template <typename T>
T first_of(std::vector<T> const& list)
{
  KS_MAIN_THREAD_ONLY();
  return list.empty() ? T() : list.front();
}

namespace {

bool scope_opened(char const*)
{
  KS_MAIN_THREAD_ONLY();
  return true;
}

} // namespace
} // namespace checks

namespace {

using testing::HasSubstr;

TEST(main_thread_checks, entry_points_called_from_a_worker_end_the_program_naming_themselves)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  checks::column_t column;
  std::vector<int> const list{ 7 };
  struct row_t {
    char const* line;
    std::function<void()> call;
  };
  row_t const rows[] = {
    { "Fatal: checks::column_t::lookup called off the main thread\n", [&] { column.lookup(1, "subject"); } },
    { "Fatal: checks::column_t::values called off the main thread\n", [&] { column.values(); } },
    { "Fatal: checks::first_of called off the main thread\n", [&] { checks::first_of(list); } },
    { "Fatal: checks::scope_opened called off the main thread\n", [&] { checks::scope_opened("worker"); } },
  };
  for(auto const& row : rows)
  {
    EXPECT_DEATH({
      std::thread worker(row.call);
      worker.join();
    }, HasSubstr(row.line)) << row.line;
  }
  // A thread working for a queue is named by the queue's label (sync runs
  // the block on the calling thread).
  EXPECT_DEATH({
    std::thread worker([&] { vez::dispatch::queue_t::serial("ks.checks.worker").sync([&] { column.values(); }); });
    worker.join();
  }, HasSubstr("Fatal: checks::column_t::values called off the main thread (on 'ks.checks.worker')\n"));

  // On the main thread the same calls go through.
  EXPECT_EQ(*column.lookup(1, "subject"), 0);
  EXPECT_TRUE(column.values().empty());
  EXPECT_EQ(checks::first_of(list), 7);
  EXPECT_TRUE(checks::scope_opened("main"));
}

} // namespace
