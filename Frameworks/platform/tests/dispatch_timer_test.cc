/*
 * Checks delayed work made with a queue's after(): when it fires, in what order, on which queue,
 * and what cancelling does. Most tests pin the clock, so hours pass by calling advance or set; a
 * following run_ready then fires the main-queue timers that have come due. The work item returned
 * by after() is the handle for cancelling and for asking whether the block ran. Two tests stand
 * outside the fixture: one waits in real time, the other makes and destroys pinned clocks while a
 * second thread reads the time.
 */
#include <platform/clock.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_semaphore.h>
#include <platform/dispatch_time.h>
#include <platform/main_loop.h>

#include <test_support/fixed_clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;

namespace {

constexpr double start_time = 1700000000.0;

class MainQueueTimers : public testing::Test {
protected:
  void SetUp() override { main_loop::run_ready(); }
  void TearDown() override { main_loop::run_ready(); }
  // As a member it is built before SetUp and destroyed after TearDown, so both drains run under
  // pinned time.
  ks::test::fixed_clock_t clock{start_time};
};

} // namespace

TEST_F(MainQueueTimers, LongDelaysFireWhenThePinnedClockMoves)
{
  // steady_clock keeps real time while the pin is in place; the last check uses it to show that a
  // day of timers took under a second.
  auto const started = std::chrono::steady_clock::now();
  std::vector<int> fired;
  std::vector<dispatch::work_item_t> items;
  // Made out of order on purpose, so that firing as 600, 1800, 86400 shows ordering by deadline
  // and not by creation.
  for(int seconds : {86400, 600, 1800})
    items.push_back(dispatch::main_queue().after(dispatch::deadline_t::after(double(seconds)), [&fired, seconds]{ fired.push_back(seconds); }));
  EXPECT_EQ(main_loop::pending_timers(), 3u);

  struct step_t {
    // Relative to the step before: the totals reached are 599.999, 600, 1799, 1800, 86399 and
    // 86400, just short of each deadline and then on it.
    double advance;
    // Everything fired so far, not just what this step adds.
    std::vector<int> expected;
  } const steps[] = {
    {599.999, {}},
    {0.001, {600}},
    {1199, {600}},
    {1, {600, 1800}},
    {84599, {600, 1800}},
    {1, {600, 1800, 86400}},
  };
  for(auto const& step : steps) {
    clock.advance(step.advance);
    main_loop::run_ready();
    EXPECT_EQ(fired, step.expected) << "after advancing " << step.advance;
  }
  EXPECT_EQ(main_loop::pending_timers(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(MainQueueTimers, AMovedClockWakesAWaitingLoop)
{
  bool fired = false;
  // Stores the thread check instead of true, so a block run on the mover thread, which moves the
  // clock, would fail the test.
  auto item = dispatch::main_queue().after(dispatch::deadline_t::after(1800.0), [&]{ fired = dispatch::is_main_thread(); });
  std::thread mover([&]{
    // Gives the loop time to fall asleep first, so that the move has a waiting loop to wake.
    std::this_thread::sleep_for(30ms);
    clock.advance(1800);
  });
  auto const started = std::chrono::steady_clock::now();
  // One turn that could sleep for ten seconds: the move must cut it short.
  main_loop::run_once(10s);
  mover.join();
  // The turn may end on the wake-up alone, before the timer runs. After the join the clock has
  // surely moved, so one more turn without waiting is enough.
  if(!fired)
    main_loop::run_once(0ns);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(MainQueueTimers, WallClockTimersFollowTheWallClock)
{
  std::vector<std::string> fired;
  auto at = dispatch::main_queue().after(dispatch::deadline_t::at_wall_time(start_time + 100), [&]{ fired.push_back("wall"); });
  // A deadline long past is due at once, yet the block still waits for the loop to turn.
  auto past = dispatch::main_queue().after(dispatch::deadline_t::at_wall_time(start_time - 1e12), [&]{ fired.push_back("past"); });
  main_loop::run_ready();
  EXPECT_EQ(fired, std::vector<std::string>{"past"});
  // Half a second short fires nothing; exactly start_time + 100 does, so a timer is due when the
  // clock reaches its deadline, not only when it passes it.
  clock.set(start_time + 99.5);
  main_loop::run_ready();
  EXPECT_EQ(fired.size(), 1u);
  clock.set(start_time + 100);
  main_loop::run_ready();
  EXPECT_EQ(fired, (std::vector<std::string>{"past", "wall"}));
}

TEST_F(MainQueueTimers, ZeroAndOddDelaysRunAtTheNextTurn)
{
  std::vector<std::string> fired;
  std::vector<dispatch::work_item_t> items;
  // name = name copies the string into the block. The vector is a temporary that is gone after the
  // loop, before the blocks run, so a reference into it would dangle.
  for(auto const& [name, seconds] : std::vector<std::pair<std::string, double>>{{"zero", 0.0}, {"negative", -5.0}, {"nan", std::nan("")}})
    items.push_back(dispatch::main_queue().after(dispatch::deadline_t::after(seconds), [&fired, name = name]{ fired.push_back(name); }));
  auto never = dispatch::main_queue().after(dispatch::deadline_t::after(INFINITY), [&]{ fired.push_back("never"); });
  auto huge = dispatch::main_queue().after(dispatch::deadline_t::after(1e300), [&]{ fired.push_back("huge"); });
  main_loop::run_ready();
  // Zero, negative and NaN delays all count as due now, which leaves the order of creation to
  // decide.
  EXPECT_EQ(fired, (std::vector<std::string>{"zero", "negative", "nan"}));
  clock.advance(1e9);
  main_loop::run_ready();
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_EQ(main_loop::pending_timers(), 0u); // deadlines that never come are not kept
}

TEST_F(MainQueueTimers, CancelledBeforeItRunsMeansItNeverRuns)
{
  std::vector<int> fired;
  // Two timers due at the same instant: the first cancels the second while the
  // second already waits in the same turn.
  dispatch::work_item_t second;
  // second is still empty here. It is captured by reference and assigned below, before the loop
  // can run this block.
  auto first = dispatch::main_queue().after(dispatch::deadline_t::after(10.0), [&]{
    fired.push_back(1);
    EXPECT_TRUE(second.cancel());
  });
  second = dispatch::main_queue().after(dispatch::deadline_t::after(10.0), [&]{ fired.push_back(2); });
  auto third = dispatch::main_queue().after(dispatch::deadline_t::after(5.0), [&]{ fired.push_back(3); });
  EXPECT_TRUE(third.cancel());
  // cancel returns true just for the call that withdraws the timer; a repeat has nothing left to
  // withdraw.
  EXPECT_FALSE(third.cancel());
  EXPECT_EQ(main_loop::pending_timers(), 2u); // a cancelled timer leaves at once

  clock.advance(10);
  main_loop::run_ready();
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_TRUE(first.has_run());
  EXPECT_FALSE(first.cancel()); // too late: it ran
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(second.has_run());
}

TEST_F(MainQueueTimers, CancellingReleasesTheBlockAtOnce)
{
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  auto item = dispatch::main_queue().after(dispatch::deadline_t::after(3600.0), [token]{});
  // From here the block holds the only strong reference, so watch expires exactly when the block
  // is destroyed. The item itself stays alive, which shows that a cancelled item does not keep its
  // block until the deadline.
  token.reset();
  EXPECT_FALSE(watch.expired());
  item.cancel();
  EXPECT_TRUE(watch.expired());
}

TEST_F(MainQueueTimers, ManyTimersWithCancellationsFireInDeadlineOrder)
{
  // A fixed seed gives the same delays and cancellations on each run, so a failure can be
  // repeated.
  std::mt19937 random(12345);
  constexpr int count = 2000;
  struct entry_t {
    int delay;
    bool cancel;
    dispatch::work_item_t item;
  };
  std::vector<entry_t> timers(count);
  std::vector<int> fired;
  for(int i = 0; i < count; ++i) {
    // 2000 timers share 1000 possible delays, so equal deadlines are certain and the tie order is
    // really tested.
    timers[i].delay = int(random() % 1000);
    timers[i].cancel = random() % 3 == 0;
    timers[i].item = dispatch::main_queue().after(dispatch::deadline_t::after(double(timers[i].delay)), [&fired, i]{ fired.push_back(i); });
  }
  for(auto& timer : timers)
    if(timer.cancel)
      timer.item.cancel();

  // Running before advancing lets delay 0 fire at time 0; the next round, at time 10, fires delays
  // 1 to 10 together. The clock ends at 1010, past the longest delay of 999.
  for(int step = 0; step < 101; ++step) {
    main_loop::run_ready();
    clock.advance(10);
  }
  main_loop::run_ready();

  std::vector<int> expected;
  for(int i = 0; i < count; ++i)
    if(!timers[i].cancel)
      expected.push_back(i);
  // Timers that come due in one step fire together, the longest overdue first,
  // and those due at the same instant in the order they were made.
  std::stable_sort(expected.begin(), expected.end(), [&](int a, int b){ return timers[a].delay < timers[b].delay; });
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(main_loop::pending_timers(), 0u);
}

TEST_F(MainQueueTimers, CancellingWhileTheLoopFiresEitherWinsOrLosesCleanly)
{
  constexpr int count = 3000;
  std::vector<dispatch::work_item_t> items;
  std::vector<std::atomic<int>> runs(count);
  // Needs no atomics: only the canceller writes it, and it is read after the join.
  std::vector<char> cancelled(count, 0);
  for(int i = 0; i < count; ++i)
    items.push_back(dispatch::main_queue().after(dispatch::deadline_t::after(1.0), [&runs, i]{ ++runs[i]; }));
  // All timers are due before the thread starts, so each outcome depends only on whether cancel or
  // the loop gets there first.
  clock.advance(1);

  std::atomic<bool> started{false};
  std::thread canceller([&]{
    started = true;
    // Goes from the last timer down while the loop fires from the first up, so the two meet
    // somewhere in between.
    for(int i = count - 1; i >= 0; --i)
      cancelled[i] = items[i].cancel();
  });
  // Without this wait the loop could fire everything before the first cancel.
  while(!started)
    std::this_thread::yield();
  for(int turn = 0; turn < 50; ++turn)
    main_loop::run_ready();
  canceller.join();
  main_loop::run_ready();

  int ran = 0, withdrawn = 0;
  for(int i = 0; i < count; ++i) {
    // Exactly one side must win. A sum of 0 would be a lost timer, and 2 a block that ran although
    // cancel had reported success.
    EXPECT_EQ(runs[i] + cancelled[i], 1) << "timer " << i;
    EXPECT_EQ(items[i].has_run(), runs[i] == 1);
    ran += runs[i];
    withdrawn += cancelled[i];
  }
  EXPECT_EQ(ran + withdrawn, count);
}

TEST_F(MainQueueTimers, TimersOfOtherQueuesRunThereWhenDue)
{
  auto queue = dispatch::queue_t::serial("test.timer-target");
  dispatch::semaphore_t ran;
  std::atomic<bool> on_queue{false};
  std::atomic<bool> cancelled_ran{false};
  auto item = queue.after(dispatch::deadline_t::after(600.0), [&]{
    on_queue = queue.is_current();
    ran.signal();
  });
  auto cancelled = queue.after(dispatch::deadline_t::after(300.0), [&]{ cancelled_ran = true; });
  // This waits 30 ms of real time; the pinned clock stands still, so nothing is due. The main loop
  // is not turned in this test, so timers of other queues must fire without it.
  EXPECT_FALSE(ran.wait(30ms));
  // Due at 300, this one would have come due in the jump to 600 had it stayed.
  EXPECT_TRUE(cancelled.cancel());
  clock.advance(600);
  ASSERT_TRUE(ran.wait(5s));
  EXPECT_TRUE(on_queue);
  queue.sync([]{}); // anything handed to the queue before has run
  EXPECT_FALSE(cancelled_ran);
}

TEST(MainQueueRealClock, ShortTimerFiresAfterItsDelay)
{
  main_loop::run_ready();
  // Taken before the timer is made, so the deadline is at least 20 ms after it and the lower bound
  // holds however slow the machine is.
  auto const started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fired_at{};
  auto item = dispatch::main_queue().after(dispatch::deadline_t::after(0.02), [&]{ fired_at = std::chrono::steady_clock::now(); });
  EXPECT_TRUE(main_loop::pump_until([&]{ return item.has_run(); }, 5s));
  EXPECT_GE(fired_at - started, 20ms);
}

// The timer thread outlives every pinned clock and reads the clock while one
// goes: a reading begun just before the pin was taken away may still run the
// pin's function afterwards, which must not read the clock object that is gone
// (shows under ThreadSanitizer).
TEST(PinnedClock, AClockThatGoesWhileAnotherThreadReadsItLeavesNothingBehind)
{
  std::atomic<bool> stop{false};
  std::atomic<int> readings{0};
  std::thread reader([&]{
    // The reader's own limit, longer than the 5 s of the main thread, ends it even if stop is
    // never set.
    auto const until = std::chrono::steady_clock::now() + 10s;
    while(!stop.load() && std::chrono::steady_clock::now() < until)
    {
      // The results are dropped: reading both clocks while pins change is the whole point.
      vez::clock::monotonic_now();
      vez::clock::now();
      readings.fetch_add(1);
    }
  });
  auto const until = std::chrono::steady_clock::now() + 5s;
  // The pins come and go while the reader reads, not before it has started.
  while(readings.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  for(int round = 0; round != 2000 && std::chrono::steady_clock::now() < until; ++round)
  {
    // Destroyed at the end of each round, so a pin appears, moves and goes up to 2000 times under
    // the reader.
    auto pinned = std::make_unique<ks::test::fixed_clock_t>(start_time + round);
    pinned->advance(1);
  }
  stop = true;
  reader.join();
  EXPECT_GT(readings.load(), 0);
  // With the last pin destroyed, the real clock must be in force again.
  EXPECT_FALSE(vez::clock::is_pinned());
}
