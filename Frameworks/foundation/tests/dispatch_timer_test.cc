#include <foundation/dispatch_timer.h>

#include <platform/main_loop.h>

#include <test_support/fixed_clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;

namespace {

constexpr double start_time = 1700000000.0;

class DispatchTimer : public testing::Test {
protected:
  void SetUp() override { main_loop::run_ready(); }
  void TearDown() override { main_loop::run_ready(); }
  ks::test::fixed_clock_t clock{start_time};
  std::vector<std::string> fired;

  auto note(std::string name)
  {
    return [this, name]{
      EXPECT_TRUE(dispatch::is_main_thread());
      fired.push_back(name);
    };
  }
};

} // namespace

TEST_F(DispatchTimer, RelativeAndWallClockTimersFireOnceOnTheMainQueue)
{
  dispatch::timer_t delay(dispatch::relative, 600.5, dispatch::qos_default, note("delay"));
  dispatch::timer_t other_type(dispatch::type_t(7), 1800, dispatch::qos_background, note("any non-zero type"));
  // Wall-clock time: only the whole seconds count.
  dispatch::timer_t wall(dispatch::wall_clock, start_time + 100.9, dispatch::qos_user_interactive, note("wall"));

  struct step_t {
    double at;
    std::vector<std::string> expected;
  } const steps[] = {
    {start_time + 99.9, {}},
    {start_time + 100, {"wall"}},
    {start_time + 600.4, {"wall"}},
    {start_time + 600.5, {"wall", "delay"}},
    {start_time + 1800, {"wall", "delay", "any non-zero type"}},
    {start_time + 86400, {"wall", "delay", "any non-zero type"}},
  };
  for(auto const& step : steps) {
    clock.set(step.at);
    main_loop::run_ready();
    EXPECT_EQ(fired, step.expected) << "at +" << step.at - start_time;
  }
  EXPECT_TRUE(delay.has_fired());
  EXPECT_TRUE(wall.has_fired());
}

TEST_F(DispatchTimer, ZeroDelayRunsAtTheMainQueuesNextTurn)
{
  dispatch::timer_t now(dispatch::relative, 0, dispatch::qos_default, note("now"));
  EXPECT_TRUE(fired.empty());
  main_loop::run_ready();
  EXPECT_EQ(fired, std::vector<std::string>{"now"});
}

TEST_F(DispatchTimer, DestroyingItBeforeItFiresMeansItNeverRuns)
{
  std::size_t const before = main_loop::pending_timers();
  {
    dispatch::timer_t doomed(dispatch::relative, 60, dispatch::qos_default, note("relative"));
    dispatch::timer_t doomed_wall(dispatch::wall_clock, start_time + 60, dispatch::qos_default, note("wall"));
    dispatch::timer_t doomed_now(dispatch::relative, 0, dispatch::qos_default, note("zero"));
    EXPECT_EQ(main_loop::pending_timers(), before + 3);
  }
  EXPECT_EQ(main_loop::pending_timers(), before);
  clock.advance(3600);
  main_loop::run_ready();
  EXPECT_TRUE(fired.empty());
}

TEST_F(DispatchTimer, ReplacingTheSharedPointerCancelsThePendingRun)
{
  // How owners hold their timers: a new timer replaces (and so cancels) the old one.
  std::shared_ptr<dispatch::timer_t> timer;
  timer = std::make_shared<dispatch::timer_t>(dispatch::relative, 10, dispatch::qos_default, note("first"));
  timer = std::make_shared<dispatch::timer_t>(dispatch::relative, 20, dispatch::qos_default, note("second"));
  clock.advance(15);
  main_loop::run_ready();
  EXPECT_TRUE(fired.empty());
  clock.advance(5);
  main_loop::run_ready();
  EXPECT_EQ(fired, std::vector<std::string>{"second"});

  // Destroying a timer from its own handler is allowed.
  timer = std::make_shared<dispatch::timer_t>(dispatch::relative, 1, dispatch::qos_default, [&]{
    fired.push_back("self-reset");
    timer.reset();
  });
  clock.advance(1);
  main_loop::run_ready();
  EXPECT_EQ(fired.back(), "self-reset");
  EXPECT_EQ(timer, nullptr);
}

TEST_F(DispatchTimer, IntervalsWithoutAMeaningfulTime)
{
  dispatch::timer_t nan_delay(dispatch::relative, std::nan(""), dispatch::qos_default, note("nan delay"));
  dispatch::timer_t negative(dispatch::relative, -30, dispatch::qos_default, note("negative delay"));
  dispatch::timer_t past(dispatch::wall_clock, 0, dispatch::qos_default, note("1970"));
  dispatch::timer_t never(dispatch::relative, INFINITY, dispatch::qos_default, note("infinite delay"));
  dispatch::timer_t far(dispatch::wall_clock, 1e300, dispatch::qos_default, note("far future"));
  main_loop::run_ready();
  // The longest overdue first.
  EXPECT_EQ(fired, (std::vector<std::string>{"1970", "nan delay", "negative delay"}));
  clock.advance(1e9); // about 32 years, within the clock's nanosecond range
  main_loop::run_ready();
  EXPECT_EQ(fired.size(), 3u);
}

TEST_F(DispatchTimer, AWallClockDelayKeepsItsLengthWhenTheClockIsSetBack)
{
  // A poll or a retry "in five minutes" counts the time asleep (the wall
  // clock), but a clock set back after it was armed, as when a machine that
  // booted in 2038 is corrected, must not hold it for the years set back.
  struct case_t {
    char const* name;
    double set_to;       // where the clock is set 100 s after arming
    double fires_at;     // the first instant at which it has fired
  } const cases[] = {
    {"set back a year", start_time - 365 * 86400.0, start_time - 365 * 86400.0 + 300},
    {"set back an hour", start_time - 3600, start_time - 3600 + 300},
    {"set forward past the end", start_time + 86400, start_time + 86400},
    {"set forward a little", start_time + 200, start_time + 300},
  };
  for(auto const& c : cases) {
    clock.set(start_time);
    fired.clear();
    auto const timer = dispatch::timer_t::wall_clock_delay(300, dispatch::qos_default, note(c.name));
    clock.advance(100);
    main_loop::run_ready();
    clock.set(c.set_to);
    main_loop::run_ready();
    if(c.fires_at > c.set_to) {
      EXPECT_TRUE(fired.empty()) << c.name;
      clock.set(c.fires_at - 1);
      main_loop::run_ready();
      EXPECT_TRUE(fired.empty()) << c.name;
      clock.set(c.fires_at);
      main_loop::run_ready();
    }
    EXPECT_EQ(fired, std::vector<std::string>{c.name}) << c.name;
    clock.advance(3600);
    main_loop::run_ready();
    EXPECT_EQ(fired.size(), 1u) << c.name << ": it fires once";
  }
}

TEST_F(DispatchTimer, AWallClockDelayCountsTimeAsleepAndCancelsOnDestruction)
{
  auto timer = dispatch::timer_t::wall_clock_delay(600, dispatch::qos_default, note("after sleep"));
  // Sleeping moves only the wall clock; the pinned clock's advance stands for it.
  clock.advance(86400);
  main_loop::run_ready();
  EXPECT_EQ(fired, std::vector<std::string>{"after sleep"});
  EXPECT_TRUE(timer->has_fired());

  // Only whole seconds count, as for any wall-clock time.
  timer = dispatch::timer_t::wall_clock_delay(0.1, dispatch::qos_default, note("at once"));
  main_loop::run_ready();
  EXPECT_EQ(fired, (std::vector<std::string>{"after sleep", "at once"}));

  timer = dispatch::timer_t::wall_clock_delay(600, dispatch::qos_default, note("dropped"));
  clock.set(start_time);
  main_loop::run_ready();
  timer.reset();
  clock.advance(7200);
  main_loop::run_ready();
  EXPECT_EQ(fired, (std::vector<std::string>{"after sleep", "at once"}));
}
