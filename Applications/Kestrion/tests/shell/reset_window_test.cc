// The window of a store-corruption report: the report shown, each choice
// the code it stands for, no answer but Restart and Quit, the core held
// while it is up, a worker's report asked on the main thread, and its help
// usable while the rest of the program is not.
#include "../control_names.h"
#include "../qt_harness.h"

#include <shell/reset_window.h>
#include <toolkit/help_viewer.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/corruption.h>
#include <platform/alert.h>
#include <platform/dispatch_queue.h>

#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QTextBrowser>

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

KsResetWindowController* shown_window()
{
  return qobject_cast<KsResetWindowController*>(QApplication::activeModalWidget());
}

template<typename T>
T* named(QWidget& window, QString const& name)
{
  for(T* const child : window.findChildren<T*>())
    if(child->accessibleName() == name)
      return child;
  return nullptr;
}

// Runs `act` on the window once it is up (Qt's loop turns inside its exec).
void when_shown(std::function<void(KsResetWindowController&)> act)
{
  auto* const poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
    if(KsResetWindowController* const window = shown_window(); window && window->isVisible()) {
      poll->stop();
      poll->deleteLater();
      act(*window);
    }
  });
  poll->start(20);
}

class ResetWindow : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(vez::toolkit::install_qt_main_loop()); }
  void TearDown() override
  {
    KsResetWindowController::set_quit({});
    vez::toolkit::uninstall_qt_main_loop();
  }
};

TEST_F(ResetWindow, EachChoiceIsTheCodeRestartGivesAndTheCoreWaitsMeanwhile)
{
  struct row_t {
    char const* choice;
    std::int32_t code;
  };
  for(row_t const row : { row_t{ nullptr, corruption::restart_only },
         row_t{ "Start again without changes", corruption::restart_only },
         row_t{ "Rebuild the database from the message files", corruption::rebuild_store },
         row_t{ "Reset the database and download all mail again", corruption::reset_store } }) {
    SCOPED_TRACE(row.choice ? row.choice : "the default");
    bool core_ran_while_up = false;
    bool core_ran = false;
    QString shown;
    when_shown([&](KsResetWindowController& window) {
      shown = window.errorString();
      EXPECT_TRUE(ks::test::grab_when_asked(&window, "KS_RESET_GRAB"));
      // Posted while the window is up: it must wait for the answer.
      vez::dispatch::main_queue().async([&] { core_ran = true; });
      ks::test::pump_for(std::chrono::milliseconds(150));
      core_ran_while_up = core_ran;
      if(row.choice) {
        QRadioButton* const choice = named<QRadioButton>(window, row.choice);
        ASSERT_NE(choice, nullptr);
        QTest::mouseClick(choice, Qt::LeftButton);
      }
      QPushButton* const restart = named<QPushButton>(window, "Restart");
      ASSERT_NE(restart, nullptr);
      QTest::mouseClick(restart, Qt::LeftButton);
    });
    KsResetWindowController window;
    std::int32_t const code = window.runWithErrorString("Missing strings file for '/x/Headers/subject.cache'\n");
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(shown, "Missing strings file for '/x/Headers/subject.cache'");
    EXPECT_FALSE(core_ran_while_up) << "the core's queue ran while the report was up";
    EXPECT_TRUE(ks::test::pump_both([&] { return core_ran; }));
  }
}

// The report as a keyboard and screen-reader user meets it: Tab goes round
// every choice and button, each named, and no key answers two of them.
TEST_F(ResetWindow, TabGoesRoundTheReportAndNoKeyClashes)
{
  KsResetWindowController::set_quit([] {});
  std::vector<std::string> faults;
  bool walked = false;
  when_shown([&](KsResetWindowController& window) {
    for(std::vector<std::string> const& found : { ks::test::keyboard_faults(&window), ks::test::name_faults(&window),
           ks::test::shortcut_clashes(&window) })
      faults.insert(faults.end(), found.begin(), found.end());
    walked = true;
    QTest::mouseClick(named<QPushButton>(window, "Quit"), Qt::LeftButton);
  });
  KsResetWindowController window;
  EXPECT_EQ(window.runWithErrorString("damage"), KsResetWindowController::no_choice);
  ASSERT_TRUE(walked);
  EXPECT_THAT(faults, testing::IsEmpty());
}

TEST_F(ResetWindow, EscapeIsNoAnswerAndQuitEndsWithoutAChoice)
{
  int quits = 0;
  KsResetWindowController::set_quit([&] { ++quits; });
  int shown = 0;
  std::function<void(KsResetWindowController&)> act = [&](KsResetWindowController& window) {
    // Escape the first time; the report must come back for an answer.
    if(++shown == 1) {
      QTest::keyClick(&window, Qt::Key_Escape);
      when_shown(act);
      return;
    }
    QTest::mouseClick(named<QPushButton>(window, "Quit"), Qt::LeftButton);
  };
  when_shown(act);
  KsResetWindowController window;
  EXPECT_EQ(window.runWithErrorString("damage"), KsResetWindowController::no_choice);
  EXPECT_EQ(shown, 2) << "Escape closed the report without an answer";
  EXPECT_EQ(quits, 1);
}

TEST_F(ResetWindow, AWorkersReportIsAskedOnTheMainThreadAndAnsweredThere)
{
  std::atomic<std::int32_t> answer{ 0 };
  std::atomic<bool> done{ false };
  when_shown([&](KsResetWindowController& window) {
    EXPECT_EQ(window.errorString(), "Offsets file is corrupt at index 7");
    QTest::mouseClick(named<QRadioButton>(window, "Rebuild the database from the message files"), Qt::LeftButton);
    QTest::mouseClick(named<QPushButton>(window, "Restart"), Qt::LeftButton);
  });
  std::thread worker([&] {
    answer = handle_corruption("Offsets file is corrupt at index 7");
    done = true;
  });
  // The main thread waits for the worker as the store waits for its queues.
  vez::alert::serve_until([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(answer.load(), corruption::rebuild_store);
}

TEST_F(ResetWindow, AWorkersReportTheMainThreadNeverTakesUpStartsAgainWithAWarning)
{
  // The main thread waits for the worker without serving, as a read of a
  // column waits for its reader.
  auto const limit = std::exchange(unanswered_limit, std::chrono::seconds(1));
  std::int32_t answer = 0;
  std::string warned;
  {
    ks::test::stderr_capture_t const capture;
    std::thread worker([&] { answer = handle_corruption("Offsets file is corrupt at index 9"); });
    worker.join();
    warned = capture.text();
  }
  unanswered_limit = limit;
  EXPECT_EQ(answer, corruption::restart_only);
  EXPECT_NE(warned.find("Warning: Nobody could be asked about the damaged store (Offsets file is corrupt at index 9)"), std::string::npos) << warned;
  // The window the main thread never took up does not come later.
  ks::test::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shown_window(), nullptr);
}

TEST_F(ResetWindow, ItsHelpIsShownAndTakesInputWhileTheWindowIsUp)
{
  bool selected = false;
  QString page;
  when_shown([&](KsResetWindowController& window) {
    QTest::mouseClick(named<QPushButton>(window, "Help"), Qt::LeftButton);
    QTextBrowser* const browser = VezHelpBrowser();
    ASSERT_NE(browser, nullptr);
    page = browser->source().fileName();
    browser->window()->activateWindow();
    QTest::keyClick(browser, Qt::Key_A, Qt::ControlModifier);
    selected = browser->textCursor().hasSelection();
    browser->window()->close();
    QTest::mouseClick(named<QPushButton>(window, "Restart"), Qt::LeftButton);
  });
  KsResetWindowController window;
  EXPECT_EQ(window.runWithErrorString("damage"), corruption::restart_only);
  EXPECT_EQ(page, "rebuild.html");
  EXPECT_TRUE(selected) << "the help took no keys while the report was up";
}

} // namespace
