/*
 * Turns the main queue's loop by hand on the test's own thread, which stands as the main thread,
 * while worker threads post blocks to it. What a worker posts runs only when the test turns the
 * loop through run_ready, run_once, pump_until or run, so plain locals touched only by main-queue
 * blocks need no lock, and flags shared with workers are atomic. Two replacement drivers change
 * how the loop sleeps and wakes; the tests that install them put the previous driver back, since
 * the loop is shared by the tests.
 */
#include <platform/dispatch_group.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_semaphore.h>
#include <platform/main_loop.h>

#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;

namespace {

class MainLoop : public testing::Test {
protected:
  // Leftovers of other tests must not run inside this one's checks.
  void SetUp() override { main_loop::run_ready(); }
  void TearDown() override { main_loop::run_ready(); }
};

} // namespace

TEST_F(MainLoop, BlocksFromManyThreadsRunOnTheMainThreadInOrder)
{
  constexpr int threads_count = 8, per_thread = 1000;
  std::vector<std::vector<int>> seen(threads_count);
  std::atomic<int> off_main{0};
  int total = 0;
  std::vector<std::thread> threads;
  for(int t = 0; t < threads_count; ++t) {
    threads.emplace_back([&, t]{
      for(int i = 0; i < per_thread; ++i) {
        dispatch::main_queue().async([&, t, i]{
          if(!dispatch::is_main_thread() || !dispatch::main_queue().is_current() || dispatch::current_queue_label() != "main")
            ++off_main;
          // No lock: these blocks all run on the main thread. Each poster has its own list, so
          // order is checked per poster and not between posters.
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  // Pumped before the joins, so blocks run while workers are still posting. The target is 8 * 1000
  // = 8000 blocks.
  EXPECT_TRUE(main_loop::pump_until([&]{ return total == threads_count * per_thread; }, 10s));
  for(auto& thread : threads)
    thread.join();
  EXPECT_EQ(off_main, 0);
  for(auto const& list : seen) {
    ASSERT_EQ(list.size(), std::size_t(per_thread));
    for(int i = 0; i < per_thread; ++i)
      ASSERT_EQ(list[i], i);
  }
}

TEST_F(MainLoop, BlocksGivenDuringATurnWaitForTheNextTurn)
{
  int runs = 0;
  bool keep_going = true;
  // The block captures itself by reference to post itself again, so the variable has to outlive
  // each queued run.
  std::function<void()> again = [&]{
    ++runs;
    if(keep_going)
      dispatch::main_queue().async(again);
  };
  dispatch::main_queue().async(again);
  // The return value counts the blocks run in the turn: 1, although that block has already queued
  // its successor.
  EXPECT_EQ(main_loop::run_ready(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(main_loop::run_ready(), 1u);
  EXPECT_EQ(runs, 2);
  keep_going = false;
  // The run queued by the second turn is still pending. It brings runs to 3 and posts nothing,
  // which leaves the fourth turn empty.
  EXPECT_EQ(main_loop::run_ready(), 1u);
  EXPECT_EQ(main_loop::run_ready(), 0u);
  EXPECT_EQ(runs, 3);
}

TEST_F(MainLoop, SyncFromAWorkerRunsOnTheMainThreadAndFromMainInline)
{
  std::atomic<bool> worker_done{false};
  std::atomic<bool> ran_on_main{false};
  dispatch::global_queue().async([&]{
    // The worker blocks here until the main thread pumps. Setting worker_done afterwards means
    // ran_on_main is settled once the pump ends.
    dispatch::main_queue().sync([&]{ ran_on_main = dispatch::is_main_thread(); });
    worker_done = true;
  });
  EXPECT_TRUE(main_loop::pump_until([&]{ return worker_done.load(); }, 5s));
  EXPECT_TRUE(ran_on_main);

  // On the main thread, inside a main-queue block or not, sync runs at once.
  bool inner = false, outer = false;
  dispatch::main_queue().sync([&]{ outer = true; });
  dispatch::main_queue().async([&]{
    // If this sync queued its block and waited, the main thread would be waiting for itself.
    dispatch::main_queue().sync([&]{ inner = true; });
  });
  // Checked before any further pumping, so only an inline run can have set it.
  EXPECT_TRUE(outer);
  EXPECT_TRUE(main_loop::pump_until([&]{ return inner; }, 5s));
}

TEST_F(MainLoop, GroupNotifyOnTheMainQueueAfterBackgroundWork)
{
  dispatch::group_t group;
  std::atomic<int> done{0};
  for(int i = 0; i < 20; ++i)
    dispatch::queue_t::serial("test.group-" + std::to_string(i % 3)).async(group, [&]{ ++done; });
  bool notified = false;
  int seen = -1;
  group.notify(dispatch::main_queue(), [&]{
    notified = dispatch::is_main_thread();
    // Reading the count inside the notification shows that all 20 blocks, spread over three serial
    // queues, had finished by then.
    seen = done;
  });
  EXPECT_TRUE(main_loop::pump_until([&]{ return notified; }, 5s));
  EXPECT_EQ(seen, 20);
}

TEST_F(MainLoop, RunStopsWhenAsked)
{
  int turns = 0;
  dispatch::main_queue().async([&]{ ++turns; });
  dispatch::global_queue().async([&]{
    dispatch::main_queue().async([&]{ ++turns; main_loop::stop(); });
  });
  std::atomic<bool> finished{false};
  // A guard against a loop that never stops: it stops it once more after a while.
  std::thread guard([&]{
    // 500 sleeps of 10 ms make at least 5 s, beyond the 4 s bound below, so a loop that only the
    // guard ended still fails the test.
    for(int i = 0; i < 500 && !finished; ++i)
      std::this_thread::sleep_for(10ms);
    if(!finished)
      main_loop::stop();
  });
  auto const start = std::chrono::steady_clock::now();
  main_loop::run();
  // Set before the join, so the guard leaves at its next check instead of sleeping out its full
  // time.
  finished = true;
  guard.join();
  EXPECT_EQ(turns, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(MainLoop, PrivateModeRunsOnlyItsOwnBlocks)
{
  std::vector<std::string> trail;
  dispatch::main_queue().async([&]{ trail.push_back("default"); });
  std::thread poster([&]{
    main_loop::perform("test.private", [&]{ trail.push_back("private"); });
  });
  // Joined first, so the private block is already queued when the loop looks for it without
  // waiting on the poster.
  poster.join();
  EXPECT_TRUE(main_loop::run_once(1s, "test.private"));
  EXPECT_EQ(trail, std::vector<std::string>{"private"});
  // The default block is still queued, yet this turn finds nothing to run in the private mode.
  EXPECT_FALSE(main_loop::run_once(0ns, "test.private"));
  main_loop::run_ready();
  EXPECT_EQ(trail, (std::vector<std::string>{"private", "default"}));
}

TEST_F(MainLoop, TurningOffTheMainThreadIsRefused)
{
  ks::test::stderr_capture_t capture;
  // Starts true, so only a false answer from the refused call can satisfy the check.
  std::atomic<bool> answered{true};
  std::thread([&]{
    answered = main_loop::run_once(0ns);
  }).join();
  EXPECT_FALSE(answered);
  EXPECT_NE(capture.text().find("Error: main_loop::run_once called off the main thread"), std::string::npos);
}

namespace {

// Wraps our own driver and counts what the loop asks of it.
class counting_driver_t : public dispatch::main_loop_driver_t {
public:
  // Atomic because wake is called on whichever thread posts, here a worker, while the test reads
  // the count on the main thread.
  std::atomic<int> wakes{0};
  std::atomic<int> waits{0};

  void wake() override
  {
    ++wakes;
    _inner->wake();
  }

  void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) override
  {
    ++waits;
    _inner->wait(fds, timeout);
  }

private:
  std::unique_ptr<dispatch::main_loop_driver_t> _inner = dispatch::make_poll_driver();
};

} // namespace

TEST_F(MainLoop, ADriverDecidesHowTheLoopSleepsAndWakes)
{
  auto owned = std::make_unique<counting_driver_t>();
  // Ownership moves to the loop on the next line; this pointer is for reading the counters and is
  // not used once the previous driver is back.
  auto* driver = owned.get();
  auto previous = main_loop::set_driver(std::move(owned));
  ASSERT_NE(previous, nullptr);
  main_loop::run_ready(); // settles the wake-up that installing the driver made
  int const wakes_before = driver->wakes;

  std::atomic<bool> ran{false};
  // Joined before the count is read, so the post and its wake-up are complete by then.
  std::thread([&]{ dispatch::main_queue().async([&]{ ran = true; }); }).join();
  EXPECT_GT(driver->wakes.load(), wakes_before);
  EXPECT_TRUE(main_loop::pump_until([&]{ return ran.load(); }, 5s));
  EXPECT_GT(driver->waits.load(), 0);

  main_loop::set_driver(std::move(previous));
  ran = false;
  dispatch::main_queue().async([&]{ ran = true; });
  EXPECT_TRUE(main_loop::pump_until([&]{ return ran.load(); }, 5s));
}

namespace {

// Sleeps in poll(2) on the loop's descriptors for a fixed 3 seconds whatever
// timeout the loop asks for: a monotonic timeout that does not see the machine
// sleep or the wall clock being set behaves the same way for a wall-clock
// timer. Only a wake-up of the wall clock's own can end the wait early.
class deaf_driver_t : public dispatch::main_loop_driver_t {
public:
  void wake() override {}
  void wait(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds>) override
  {
    poll(fds.data(), fds.size(), 3000);
  }
};

} // namespace

TEST_F(MainLoop, AWallClockTimerWakesTheLoopOnTheWallClockItself)
{
  auto previous = main_loop::set_driver(std::make_unique<deaf_driver_t>());
  main_loop::run_ready();

  std::atomic<bool> fired{false};
  double const at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 0.3;
  auto const item = dispatch::main_queue().after(dispatch::deadline_t::at_wall_time(at), [&]{ fired = true; });
  auto const start = std::chrono::steady_clock::now();
  // A turn may end without the timer having fired, so up to four are allowed.
  for(int turn = 0; turn < 4 && !fired; ++turn)
    main_loop::run_once(std::nullopt);
  auto const took = std::chrono::steady_clock::now() - start;

  main_loop::set_driver(std::move(previous));
  EXPECT_TRUE(fired);
  // The timer is due after 0.3 s and the driver sleeps for 3 s, so finishing under 2 s means a
  // descriptor ended the wait early.
  EXPECT_LT(took, 2s);
}
