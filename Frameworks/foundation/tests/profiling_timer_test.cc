/*
 * Drives vez::timer_t with a tick count set by hand and compares what it writes to standard error.
 * The fixture installs a clock function that reads its ticks member, at a hundred ticks to the
 * second, so the time a timer measures is the difference between two assignments. A timer reports
 * when it is destroyed, which is why timers sit in inner blocks and the captured text is read
 * after those have closed. Timers must be enabled before the first one is made.
 */
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

// Timers with a CPU clock that only moves when the test says so.
class ProfilingTimer : public ::testing::Test {
protected:
  void SetUp() override
  {
    vez::defaults::reset();
    vez::timers::reset();
    // The function captures the fixture, so it must not outlive it. The previous one is kept and
    // put back in TearDown.
    _previous = vez::timers::set_cpu_ticks_function([this] { return ticks.load(); });
  }
  void TearDown() override
  {
    vez::timers::set_cpu_ticks_function(std::move(_previous));
    vez::timers::reset();
    vez::defaults::reset();
  }

  static void enable(bool full_names = false)
  {
    vez::defaults::register_defaults({ { "TimersEnabled", ":true" }, { "KsCompleteTimerNamesEnabled", full_names } });
  }

  ks::test::temp_home_t home;
  // Atomic because one test moves the clock from a second thread.
  std::atomic<int64_t> ticks{ 0 };

private:
  vez::timers::ticks_function_t _previous;
};

} // namespace

TEST(TimeString, MinutesSecondsHundredthsOrHours)
{
  // The hundredths are cut into units without rounding. 6150 is 61.50 seconds, so 1:01.50.
  // 2147483647 holds 5965 hours of 360000 with 83647 left over, which is 13 full minutes of 6000.
  // From 360000 on, the form changes to hours and minutes.
  struct {
    int32_t ticks;
    char const* expected;
  } const cases[] = {
    { 0, " 0:00.00" },
    { 6150, " 1:01.50" },
    { 99, " 0:00.99" },
    { 359999, "59:59.99" },
    { 360000, "1 hour(s) 0 minute(s)" },
    { 366000, "1 hour(s) 1 minute(s)" },
    { 2147483647, "5965 hour(s) 13 minute(s)" },
    { -360000, "-1 hour(s) 0 minute(s)" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(get_time_string(c.ticks), c.expected) << c.ticks;
}

TEST_F(ProfilingTimer, SilentUnlessEnabledAtFirstUse)
{
  ks::test::stderr_capture_t capture;
  ticks = 1000;
  {
    vez::timer_t timer("Disabled");
    ticks = 5000;
  }
  // The switch is read once: turning it on later changes nothing.
  enable();
  {
    vez::timer_t timer("Still disabled");
    ticks = 9000;
  }
  EXPECT_EQ(capture.text(), "");
}

TEST_F(ProfilingTimer, NestedTimersReportSelfAndElapsedTime)
{
  enable();
  ks::test::stderr_capture_t capture;

  ticks = 1000;
  // The optional builds the timer in place and lets reset() end it at a chosen tick without
  // another block.
  std::optional<vez::timer_t> outer(std::in_place, "Outer");
  ticks = 1100;
  {
    vez::timer_t inner("Inner(a)");
    ticks = 1400;
  }
  ticks = 1401;
  {
    vez::timer_t inner("Inner(b)"); // under 2 ticks: counted, not printed
    ticks = 1402;
  }
  ticks = 1500;
  outer.reset();

  ticks = 1501; // under 2 ticks since the last top-level timer ended
  {
    vez::timer_t next("Next");
  }

  // Outer runs from 1000 to 1500, or 5.00 seconds. The inner timers take 300 and 1 ticks, which
  // leaves 199, or 1.99, as its own time. The totals join names up to the bracket, so Inner has
  // 3.01 from two runs. They are written each time a top-level timer ends, hence twice here.
  EXPECT_EQ(capture.text(),
    "0:  0:10.00/ 0:10.00 elapsed since last top-level timer 'Outer'\n"
    "00:00:04: T0  0:04.00: ( 0:03.00/ 0:03.00)/( 0:03.00/ 0:03.00) elapsed for 'Inner(a)' (1)\n"
    "00:00:05: T0  0:05.00: ( 0:01.99/ 0:05.00)/( 0:01.99/ 0:05.00)elapsed for 'Outer' (1)\n"
    " 0:03.01: Inner (2)\n"
    " 0:01.99: Outer (1)\n"
    " 0:03.01: Inner (2)\n"
    " 0:01.99: Outer (1)\n"
    " 0:00.00: Next (1)\n");
}

TEST_F(ProfilingTimer, GapSinceTheLastTopLevelTimer)
{
  enable();
  ks::test::stderr_capture_t capture;
  ticks = 1;
  { vez::timer_t first("First"); }
  // The gap is 251 - 1 = 250 ticks, shown as 2.50, next to the clock's own 2.51. The first timer
  // starts at tick 1, too early for such a line.
  ticks = 251;
  { vez::timer_t second("Second"); }
  EXPECT_EQ(capture.text(),
    " 0:00.00: First (1)\n"
    "0:  0:02.50/ 0:02.51 elapsed since last top-level timer 'Second'\n"
    " 0:00.00: First (1)\n"
    " 0:00.00: Second (1)\n");
}

TEST_F(ProfilingTimer, LongNamesAreCutUnlessCompleteNamesAreEnabled)
{
  std::string const name(100, 'x');
  for(bool const full : { false, true })
  {
    // The timers are reset along with the defaults so that the second round begins like a first
    // use and takes up the changed switch.
    vez::timers::reset();
    vez::defaults::reset();
    enable(full);
    ks::test::stderr_capture_t capture;
    ticks = 0;
    {
      vez::timer_t timer(name);
      ticks = 300;
    }
    std::string const expected_name = full ? name : name.substr(0, 80);
    EXPECT_NE(capture.text().find("elapsed for '" + expected_name + "' (1)\n"), std::string::npos) << capture.text();
  }
}

TEST_F(ProfilingTimer, OtherThreadsCountButDoNotPrint)
{
  enable();
  ks::test::stderr_capture_t capture;
  ticks = 0;
  {
    vez::timer_t main("Main");
    // The clock moves on while both worker timers run, yet each is expected in the totals with a
    // count of 1 and no time. The join comes before the main timer ends, so the order of events is
    // fixed.
    std::thread worker([this] {
      vez::timer_t timer("Worker(job)");
      ticks = 700;
      vez::timer_t nested("Worker nested");
      ticks = 900;
    });
    worker.join();
    ticks = 1000;
  }
  // The worker's time belongs to the main timer's self time: it was not
  // nested on the main thread.
  EXPECT_EQ(capture.text(),
    "00:00:10: T0  0:10.00: ( 0:10.00/ 0:10.00)/( 0:10.00/ 0:10.00)elapsed for 'Main' (1)\n"
    " 0:10.00: Main (1)\n"
    " 0:00.00: Worker (1)\n"
    " 0:00.00: Worker nested (1)\n");
}
