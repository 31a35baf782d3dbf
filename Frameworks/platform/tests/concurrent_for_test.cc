#include <platform/concurrent_for.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ConcurrentFor, DoesEveryIndexOnceBeforeItReturns)
{
  struct case_t {
    size_t count;
    size_t threads;
  };
  // No work, fewer indices than threads, one thread, counts that do not
  // divide into the threads' runs.
  case_t const cases[] = { { 0, 4 }, { 1, 4 }, { 3, 4 }, { 4, 4 }, { 5, 1 }, { 7, 3 }, { 1000, 4 }, { 1001, 7 } };
  for(case_t const& c : cases)
  {
    std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[c.count + 1]);
    for(size_t index = 0; index <= c.count; ++index)
      done[index] = 0;
    vez::concurrent_for(c.count, c.threads, [&](size_t index) { ++done[index]; });
    for(size_t index = 0; index != c.count; ++index)
      EXPECT_EQ(done[index].load(), 1) << index << " of " << c.count << " on " << c.threads;
    EXPECT_EQ(done[c.count].load(), 0);
  }
}

// Callers sort their work (files by path, so by folder): each thread must
// begin on a stretch of adjacent indices of its own, not every thread on the
// same few indices one after the other.
TEST(ConcurrentFor, EachThreadBeginsOnAStretchOfItsOwn)
{
  constexpr size_t threads = 4;
  constexpr size_t count = 400;
  std::mutex mutex;
  std::condition_variable began;
  std::map<std::thread::id, size_t> first_index;
  // A thread's first index waits until every thread has taken one: a quick
  // thread must not get through its stretch before the others start.
  vez::concurrent_for(count, threads, [&](size_t index) {
    std::unique_lock lock(mutex);
    if(!first_index.emplace(std::this_thread::get_id(), index).second)
      return;
    began.notify_all();
    began.wait_for(lock, std::chrono::seconds(10), [&] { return first_index.size() == threads; });
  });
  std::set<size_t> firsts;
  for(auto const& [thread, index] : first_index)
    firsts.insert(index);
  EXPECT_EQ(firsts, (std::set<size_t>{ 0, 100, 200, 300 }));
}

} // namespace
