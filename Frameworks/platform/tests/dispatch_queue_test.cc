/*
 * Exercises serial and concurrent queues, the worker pool, groups, empty handles and throwing
 * blocks with real threads. Blocks are held back by semaphores or counters, so that an overlap or
 * an order is forced and not left to luck. The semaphore and group waits carry time limits, which
 * turns a stuck queue into a failed expectation. Pool limits and workers outlive a single test, so
 * the pool tests measure against the current limits, and the one that changes them puts them back.
 */
#include <platform/dispatch_group.h>
#include <platform/dispatch_pool.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_semaphore.h>

#include <test_support/stderr_capture.h>

#include <platform/main_loop.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace dispatch = vez::dispatch;

namespace {

// Runs `body` on a worker and reports whether it finished in time, so that a
// deadlock fails the test instead of hanging the binary.
bool finishes_within(std::chrono::milliseconds limit, std::function<void()> body)
{
  // Captured by copy below: after a time-out the block may still signal when this function's own
  // handle is gone. The copies share one semaphore, or the wait would never see the signal.
  dispatch::semaphore_t done;
  dispatch::global_queue().async([body = std::move(body), done]{
    body();
    done.signal();
  });
  return done.wait(limit);
}

} // namespace

TEST(DispatchQueue, SerialQueuesKeepOrderAndNeverOverlap)
{
  // Each queue gets 4 * 300 = 1200 blocks, fed by four threads at once.
  constexpr int queue_count = 32, producers = 4, per_producer = 300;
  struct record_t {
    dispatch::queue_t queue;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::vector<std::pair<int, int>> seen; // touched only by the queue's blocks
  };
  // Sized once and never grown: the blocks keep references to the elements, and the atomics in
  // them cannot be moved.
  std::vector<record_t> records(queue_count);
  for(int q = 0; q < queue_count; ++q)
    records[q].queue = dispatch::queue_t::serial("test.serial." + std::to_string(q));

  dispatch::group_t group;
  std::vector<std::thread> threads;
  for(int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p]{
      for(int i = 0; i < per_producer; ++i) {
        for(auto& record : records) {
          record.queue.async(group, [&record, p, i]{
            // fetch_add returns the value before the addition, so anything but 0 means that
            // another block of this queue is still between its two counter steps.
            if(record.running.fetch_add(1) != 0)
              ++record.overlaps;
            record.seen.emplace_back(p, i);
            record.running.fetch_sub(1);
          });
        }
      }
    });
  }
  // The producers must be done before the group is waited for; until then it could be empty for a
  // moment with blocks still to come.
  for(auto& thread : threads)
    thread.join();
  ASSERT_TRUE(group.wait(30s));

  for(auto& record : records) {
    EXPECT_EQ(record.overlaps, 0) << record.queue.label();
    ASSERT_EQ(record.seen.size(), std::size_t(producers * per_producer)) << record.queue.label();
    // Only the order within one producer is fixed, not how the producers interleave. (0,0), (1,0),
    // (0,1) passes; (0,1) ahead of (0,0) fails, because next[0] is still 0.
    std::vector<int> next(producers, 0);
    for(auto const& [p, i] : record.seen)
      ASSERT_EQ(i, next[p]++) << record.queue.label() << " producer " << p;
  }
}

TEST(DispatchQueue, SyncWaitsForEarlierBlocksAndRunsOnTheCaller)
{
  auto queue = dispatch::queue_t::serial("test.sync-order");
  std::vector<int> order;
  dispatch::semaphore_t gate;
  // Holds the queue until the releaser signals, so that blocks 1 to 100 pile up behind it and the
  // sync below has something to wait for.
  queue.async([&]{ gate.wait(5s); order.push_back(0); });
  for(int i = 1; i <= 100; ++i)
    queue.async([&order, i]{ order.push_back(i); });

  std::thread::id ran_on;
  std::thread releaser([&]{
    std::this_thread::sleep_for(20ms);
    gate.signal();
  });
  queue.sync([&]{
    ran_on = std::this_thread::get_id();
    EXPECT_TRUE(queue.is_current());
    EXPECT_EQ(dispatch::current_queue_label(), "test.sync-order");
    order.push_back(-1);
  });
  releaser.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Blocks 0 to 100 make 101 entries, and the sync's -1 is the last one.
  ASSERT_EQ(order.size(), 102u);
  EXPECT_EQ(order.back(), -1);
  for(int i = 0; i <= 100; ++i)
    EXPECT_EQ(order[i], i);
  EXPECT_FALSE(queue.is_current());

  // Blocks given after the sync run after it.
  dispatch::semaphore_t after;
  queue.async([&]{ order.push_back(200); after.signal(); });
  ASSERT_TRUE(after.wait(5s));
  EXPECT_EQ(order.back(), 200);
}

TEST(DispatchQueue, SyncOntoAQueueTheThreadAlreadyHoldsRunsInline)
{
  auto a = dispatch::queue_t::serial("test.a");
  auto b = dispatch::queue_t::serial("test.b");
  std::vector<std::string> trail;
  // A sync that waited for a queue its own thread holds would never return, hence the time limit.
  // The trail needs no lock, since the nested blocks run inline on one worker.
  EXPECT_TRUE(finishes_within(5s, [&]{
    a.sync([&]{
      trail.push_back("a");
      a.sync([&]{ trail.push_back("a again"); });
      b.sync([&]{
        trail.push_back("b");
        EXPECT_TRUE(a.is_current());
        EXPECT_TRUE(b.is_current());
        // The innermost queue here is b, so looking only at that one would miss that the thread
        // still holds a further out.
        a.sync([&]{ trail.push_back("a inside b"); });
      });
    });
  }));
  EXPECT_EQ(trail, (std::vector<std::string>{"a", "a again", "b", "a inside b"}));

  // The same from a block given with async.
  dispatch::semaphore_t done;
  a.async([&]{
    a.sync([&]{ done.signal(); });
  });
  EXPECT_TRUE(done.wait(5s));
}

TEST(DispatchQueue, ManySyncCallersAndAsyncBlocksShareASerialQueue)
{
  auto queue = dispatch::queue_t::serial("test.mixed");
  std::atomic<int> running{0};
  int overlaps = 0, total = 0; // guarded by the queue
  EXPECT_TRUE(finishes_within(20s, [&]{
    std::vector<std::thread> threads;
    for(int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t]{
        for(int i = 0; i < 200; ++i) {
          // Refers only to the test's own variables, not to the loop's: given with async, it may
          // run after its iteration is over.
          auto const block = [&]{
            if(running.fetch_add(1) != 0)
              ++overlaps;
            ++total;
            running.fetch_sub(1);
          };
          // Each thread alternates between the two calls, and neighbouring threads start opposite:
          // thread 0 with async, thread 1 with sync.
          if((i + t) % 2)
            queue.sync(block);
          else
            queue.async(block);
        }
      });
    }
    for(auto& thread : threads)
      thread.join();
    // The threads are joined, so this empty sync queues behind their last async blocks and returns
    // once those have run.
    queue.sync([]{});
  }));
  // The counters are plain ints, so they are read on the queue that guards them.
  queue.sync([&]{
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, 8 * 200);
  });
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksSideBySide)
{
  auto queue = dispatch::queue_t::concurrent("test.concurrent");
  constexpr int width = 4;
  std::atomic<int> arrived{0};
  std::atomic<int> saw_all{0};
  dispatch::group_t group;
  for(int i = 0; i < width; ++i) {
    queue.async(group, [&]{
      EXPECT_TRUE(queue.is_current());
      ++arrived;
      // Each block waits (bounded) until all are running at once.
      auto const limit = std::chrono::steady_clock::now() + 5s;
      while(arrived < width && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
      if(arrived == width)
        ++saw_all;
    });
  }
  // Run one at a time, the first three blocks would each use up their 5 s, 15 s in all, and this
  // wait would fail after 10 s.
  ASSERT_TRUE(group.wait(10s));
  EXPECT_EQ(saw_all, width);
}

TEST(DispatchQueue, PoolKeepsServingWhileFiftyJobsBlock)
{
  // The same must hold for the global queue and for a queue of background quality.
  for(auto const& queue : {dispatch::global_queue(), dispatch::queue_t::concurrent("com.zorvath.server-background", dispatch::qos_background)}) {
    SCOPED_TRACE(queue.label());
    constexpr int blocked_count = 50;
    dispatch::semaphore_t release;
    dispatch::group_t blocked;
    std::atomic<int> waiting{0};
    for(int i = 0; i < blocked_count; ++i) {
      // Each of these blocks keeps a worker until it is released, so the quick blocks below depend
      // on the pool adding threads.
      queue.async(blocked, [&]{
        ++waiting;
        release.wait(20s);
      });
    }

    auto const start = std::chrono::steady_clock::now();
    dispatch::group_t quick;
    std::atomic<int> quick_done{0};
    for(int i = 0; i < 20; ++i)
      queue.async(quick, [&]{ ++quick_done; });
    EXPECT_TRUE(quick.wait(5s));
    EXPECT_EQ(quick_done, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(dispatch::pool::stats().threads, std::size_t(blocked_count));

    // A signal lets one waiter through, so each blocked job needs its own.
    for(int i = 0; i < blocked_count; ++i)
      release.signal();
    EXPECT_TRUE(blocked.wait(10s));
    EXPECT_EQ(waiting, blocked_count);
  }
  EXPECT_LE(dispatch::pool::stats().threads, dispatch::pool::limits().max_threads);
}

TEST(DispatchQueue, IdleWorkersAboveTheBaseRetire)
{
  auto const saved = dispatch::pool::limits();
  auto quick = saved;
  quick.retire_after = 30ms;
  dispatch::pool::set_limits(quick);
  auto const base = dispatch::pool::limits().base_threads;
  // Polls until the pool is back at its base or 5 s have passed. It returns the count either way
  // and leaves the verdict to the caller.
  auto const settle = [&]{
    auto const limit = std::chrono::steady_clock::now() + 5s;
    while(dispatch::pool::stats().threads > base && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    return dispatch::pool::stats().threads;
  };
  EXPECT_LE(settle(), base); // workers left over by earlier tests

  dispatch::semaphore_t release;
  dispatch::group_t group;
  // Six more blocking jobs than base workers: the pool has to grow past its base to run them.
  for(std::size_t i = 0; i < base + 6; ++i)
    dispatch::global_queue().async(group, [&]{ release.wait(10s); });
  auto const limit = std::chrono::steady_clock::now() + 5s;
  while(dispatch::pool::stats().threads <= base && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(dispatch::pool::stats().threads, base);
  for(std::size_t i = 0; i < base + 6; ++i)
    release.signal();
  ASSERT_TRUE(group.wait(10s));
  // Equal, not merely at most: retiring stops at the base and leaves those workers in place.
  EXPECT_EQ(settle(), base);
  dispatch::pool::set_limits(saved);
}

TEST(DispatchGroup, NotifiesOnceAllWorkIsDoneAndWaitsWithATimeout)
{
  dispatch::group_t group;
  dispatch::semaphore_t gate;
  std::atomic<int> done{0};
  for(int i = 0; i < 10; ++i)
    dispatch::global_queue().async(group, [&]{ gate.wait(5s); ++done; });
  // Raises the count to 11 along with the ten blocks, and only the explicit leave() below takes it
  // back.
  group.enter(); // work outside any queue

  dispatch::semaphore_t notified;
  // Starts at -1 so that a notification that never ran differs from one that ran before any block
  // was done.
  std::atomic<int> seen_at_notify{-1};
  std::atomic<int> notifications{0};
  group.notify(dispatch::global_queue(), [&]{ seen_at_notify = done.load(); ++notifications; notified.signal(); });

  EXPECT_FALSE(group.wait(20ms));
  EXPECT_EQ(group.outstanding(), 11u);
  for(int i = 0; i < 10; ++i)
    gate.signal();
  EXPECT_FALSE(notified.wait(50ms)); // the explicit enter is still outstanding
  group.leave();
  ASSERT_TRUE(notified.wait(5s));
  EXPECT_EQ(seen_at_notify, 10);
  // With a zero timeout the wait only asks whether the group is idle.
  EXPECT_TRUE(group.wait(0ns));

  // A notification on an idle group runs at once; the earlier one does not run again.
  dispatch::semaphore_t again;
  group.notify(dispatch::global_queue(), [&]{ again.signal(); });
  EXPECT_TRUE(again.wait(5s));
  EXPECT_EQ(notifications, 1);
}

TEST(DispatchGroup, UnbalancedLeaveIsReportedAndIgnored)
{
  dispatch::group_t group;
  ks::test::stderr_capture_t capture;
  group.leave();
  EXPECT_NE(capture.text().find("Error: dispatch group left more often than entered"), std::string::npos);
  EXPECT_EQ(group.outstanding(), 0u);
  // The surplus leave must not linger as a debt: one enter after it has to count as 1, not 0.
  group.enter();
  EXPECT_EQ(group.outstanding(), 1u);
  group.leave();
  EXPECT_TRUE(group.wait(0ns));
}

TEST(DispatchQueue, EmptyHandleRefusesWorkWithADiagnostic)
{
  dispatch::queue_t none;
  ks::test::stderr_capture_t capture;
  bool ran = false;
  none.async([&]{ ran = true; });
  // The refused sync has to return as well; waiting for a block that nobody runs would hang the
  // test.
  none.sync([&]{ ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_NE(capture.text().find("Error: async on an empty dispatch queue handle"), std::string::npos);
  EXPECT_NE(capture.text().find("Error: sync on an empty dispatch queue handle"), std::string::npos);
}

// The layer's exception policy: a block that throws ends the process with a
// message naming the queue and the exception, wherever it runs. It never
// unwinds into the layer and leaves its queue held with later callers of
// sync() waiting for ever.
TEST(DispatchQueueDeathTest, ABlockThatThrowsEndsTheProcessWithAMessage)
{
  // The threadsafe style runs the test binary anew for the child instead of relying on a bare
  // fork, which matters with pool workers already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto const throwing = []{ throw std::runtime_error("boom"); };
  struct row_t { char const* label; std::function<void()> run; };
  std::vector<row_t> const rows = {
    { "test.serial.sync", [&]{ dispatch::queue_t::serial("test.serial.sync").sync(throwing); } },
    { "test.serial.async", [&]{
      dispatch::queue_t::serial("test.serial.async").async(throwing);
      // Keeps the child alive until a worker reaches the throw; a statement that simply finished
      // would count as not having died.
      std::this_thread::sleep_for(10s);
    } },
    { "test.concurrent", [&]{
      dispatch::queue_t::concurrent("test.concurrent").async(throwing);
      std::this_thread::sleep_for(10s);
    } },
    { "main", [&]{
      // The sync comes from a second thread while this one turns the main loop, so the block
      // throws inside a turn. The condition is never true, which leaves the loop up to 10 s to get
      // there.
      std::thread caller([&]{ dispatch::main_queue().sync(throwing); });
      dispatch::main_loop::pump_until([]{ return false; }, 10s);
      caller.join();
    } },
  };
  for(auto const& row : rows)
  {
    EXPECT_DEATH(row.run(), ::testing::HasSubstr(std::string("Fatal: A block on dispatch queue \"") + row.label +
      "\" threw an exception: boom\n")) << row.label;
  }
  // An int is no std::exception and has no what(), so the message carries a fixed text in its
  // place.
  EXPECT_DEATH(dispatch::queue_t::serial("test.other").sync([]{ throw 42; }),
    ::testing::HasSubstr("Fatal: A block on dispatch queue \"test.other\" threw an exception: (not a standard exception)\n"));
}
