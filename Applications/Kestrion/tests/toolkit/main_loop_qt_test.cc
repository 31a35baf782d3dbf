// The core's main loop turning inside Qt's event loop: order, timers,
// descriptor and signal sources, and a private mode waited for inside it.
#include "../qt_harness.h"

#include <toolkit/input_gate.h>
#include <toolkit/main_loop_qt.h>

#include <platform/dispatch_fd_source.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_signal_source.h>
#include <platform/dispatch_time.h>
#include <platform/main_loop.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
namespace dispatch = vez::dispatch;
namespace main_loop = vez::dispatch::main_loop;

namespace {

class QtMainLoop : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(vez::toolkit::install_qt_main_loop()); }
  void TearDown() override
  {
    // Leaves nothing behind for the next test.
    ks::test::pump_for(20ms);
    vez::toolkit::uninstall_qt_main_loop();
  }
};

// Blocks from the main thread and from workers run in the order they were
// posted, between Qt's own events, without anyone turning the core's loop.
TEST_F(QtMainLoop, BlocksRunInPostingOrderInsideQtsLoop)
{
  std::vector<std::string> ran;
  dispatch::main_queue().async([&] { ran.push_back("main 1"); });
  QTimer::singleShot(0, [&] { ran.push_back("qt"); });
  std::thread([&] {
    for(int i = 1; i <= 50; ++i)
      dispatch::main_queue().async([&, i] { ran.push_back("worker " + std::to_string(i)); });
  }).join();
  dispatch::main_queue().async([&] { ran.push_back("main 2"); });

  ASSERT_TRUE(ks::test::pump_both([&] { return ran.size() == 53; }));
  std::vector<std::string> core;
  for(auto const& entry : ran)
    if(entry != "qt")
      core.push_back(entry);
  ASSERT_EQ(core.size(), 52u);
  EXPECT_EQ(core.front(), "main 1");
  for(int i = 1; i <= 50; ++i)
    EXPECT_EQ(core[i], "worker " + std::to_string(i));
  EXPECT_EQ(core.back(), "main 2");
  for(auto const& entry : ran)
    EXPECT_TRUE(dispatch::is_main_thread() || entry.empty());
}

TEST_F(QtMainLoop, TimersFireInQtsLoopAndCancelledOnesDoNot)
{
  auto const start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration fired_after{};
  bool cancelled_ran = false;
  dispatch::main_queue().after(dispatch::deadline_t::after(0.08), [&] { fired_after = std::chrono::steady_clock::now() - start; });
  auto item = dispatch::main_queue().after(dispatch::deadline_t::after(0.04), [&] { cancelled_ran = true; });
  item.cancel();
  ASSERT_TRUE(ks::test::pump_both([&] { return fired_after.count() != 0; }));
  EXPECT_GE(fired_after, 80ms);
  EXPECT_LT(fired_after, 1s);
  ks::test::pump_for(50ms);
  EXPECT_FALSE(cancelled_ran);
}

TEST_F(QtMainLoop, DescriptorAndSignalSourcesRunInQtsLoop)
{
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  dispatch::fd_source_t reader(fds[0], dispatch::fd_source_t::kind_t::read, dispatch::main_queue(), [&] {
    char buffer[64];
    ssize_t const n = ::read(fds[0], buffer, sizeof buffer);
    if(n > 0)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  std::thread([&] { ASSERT_EQ(::write(fds[1], "ping", 4), 4); }).join();
  EXPECT_TRUE(ks::test::pump_both([&] { return received == "ping"; }));

  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &saved);
  int signals = 0;
  {
    dispatch::signal_source_t source(SIGUSR2, dispatch::main_queue(), [&] { ++signals; });
    std::thread([] { ::kill(::getpid(), SIGUSR2); }).join();
    EXPECT_TRUE(ks::test::pump_both([&] { return signals == 1; }));
  }
  sigaction(SIGUSR2, &saved, nullptr);
  reader.cancel();
  ks::test::pump_for(10ms); // the loop lets go of the descriptor before it closes
  ::close(fds[0]);
  ::close(fds[1]);
}

// A caller inside a main-queue block waits in a private mode, as the command
// runner does: only the blocks for that mode run; a main-queue block and a
// click that come meanwhile wait, and run after it in order.
TEST_F(QtMainLoop, PrivateModeTurnsInsideQtsLoopAndHoldsEverythingElse)
{
  std::string const mode = "test.private-mode";
  QPushButton button(QStringLiteral("Press"));
  button.setAccessibleName(QStringLiteral("Press"));
  button.show();
  std::vector<std::string> log;
  QObject::connect(&button, &QPushButton::clicked, [&] { log.push_back("click"); });

  bool waited = false;
  dispatch::main_queue().async([&] {
    std::atomic<bool> answered{false};
    std::thread worker([&] {
      std::this_thread::sleep_for(50ms);
      main_loop::perform(mode, [&] { log.push_back("private"); answered = true; });
    });
    dispatch::main_queue().async([&] { log.push_back("queued block"); });
    // Clicked while the caller waits (Qt's timers fire in the wait).
    QTimer::singleShot(10, [&] { QTest::mouseClick(&button, Qt::LeftButton); log.push_back("clicked"); });
    auto const limit = std::chrono::steady_clock::now() + 5s;
    while(!answered && std::chrono::steady_clock::now() < limit)
      main_loop::run_once(100ms, mode);
    worker.join();
    log.push_back("wait over");
    waited = true;
  });
  ASSERT_TRUE(ks::test::pump_both([&] { return waited && log.size() == 5; }));
  EXPECT_EQ(log, (std::vector<std::string>{"clicked", "private", "wait over", "click", "queued block"}))
    << "the click and the block came during the wait";
  EXPECT_EQ(vez::toolkit::deferred_input_count(), 0u);
}

} // namespace
