// Core alerts as Qt dialogs: answers by button, time-outs, the suppression
// box, a worker's alert answered while the main thread serves, and nothing of
// the core or of the windows running inside an alert or a store batch.
#include "../control_names.h"
#include "../qt_harness.h"

#include <toolkit/alert_dialog.h>
#include <toolkit/main_loop_qt.h>
#include <toolkit/sheet.h>

#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <platform/dispatch_queue.h>
#include <platform/dispatch_time.h>
#include <platform/input_event.h>
#include <platform/main_loop.h>
#include <store/coalesce.h>
#include <test_support/store_home.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QMimeData>
#include <QtGui/QDropEvent>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QNativeGestureEvent>
#include <QtGui/QPointingDevice>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
namespace alert = vez::alert;
namespace dispatch = vez::dispatch;

namespace {

QMessageBox* visible_alert()
{
  return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QWidget* button_titled(QMessageBox* box, QString const& title)
{
  for(QAbstractButton* button : box->buttons())
    if(button->text() == title)
      return button;
  ADD_FAILURE() << "no button " << title.toStdString();
  box->done(0);
  return box;
}

std::vector<QPointer<QTimer>>& pending_answers()
{
  static std::vector<QPointer<QTimer>> pending;
  return pending;
}

// Runs `answer` on the alert once it is on screen (checked from Qt's loop,
// which turns inside the dialog). A test that shows nothing leaves no
// answer behind for the next (the fixture removes it).
void answer_when_shown(std::function<void(QMessageBox*)> answer)
{
  auto* poll = new QTimer;
  pending_answers().push_back(poll);
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, answer] {
    if(QMessageBox* box = visible_alert(); box && box->isVisible()) {
      poll->stop();
      poll->deleteLater();
      answer(box);
    }
  });
  poll->start();
}

alert::request_t question(std::vector<std::string> buttons)
{
  alert::request_t request;
  request.header = "Retry the connection?";
  request.message = "The server did not answer.";
  request.buttons = std::move(buttons);
  return request;
}

class AlertDialogs : public ::testing::Test {
protected:
  void SetUp() override
  {
    vez::defaults::reset();
    ASSERT_TRUE(vez::toolkit::install_qt_main_loop());
    vez::toolkit::install_alert_service();
  }
  void TearDown() override
  {
    for(QPointer<QTimer> const& poll : pending_answers())
      delete poll.data();
    pending_answers().clear();
    vez::toolkit::uninstall_alert_service();
    ks::test::pump_for(20ms);
    vez::toolkit::uninstall_qt_main_loop();
    vez::defaults::reset();
  }
};

TEST_F(AlertDialogs, AnswersByButtonPositionAndShowsTheRequest)
{
  struct case_t { char const* click; int expected; };
  for(case_t const& c : {case_t{"Retry", alert::first_button}, case_t{"Try Later", alert::second_button}, case_t{"Quit", alert::third_button}}) {
    QString seen_text, seen_informative, default_title;
    answer_when_shown([&](QMessageBox* box) {
      seen_text = box->text();
      seen_informative = box->informativeText();
      default_title = box->defaultButton() ? box->defaultButton()->text() : QString();
      QTest::mouseClick(button_titled(box, QString::fromLatin1(c.click)), Qt::LeftButton);
    });
    EXPECT_EQ(alert::show(question({"Retry", "Try Later", "Quit"})), c.expected) << c.click;
    EXPECT_EQ(seen_text, QStringLiteral("Retry the connection?"));
    EXPECT_EQ(seen_informative, QStringLiteral("The server did not answer."));
    EXPECT_EQ(default_title, QStringLiteral("Retry"));
  }

  // Closed without a button (Escape with no cancel button closes nothing,
  // so the window is closed as a window manager would).
  answer_when_shown([](QMessageBox* box) { box->done(0); });
  EXPECT_EQ(alert::show(question({"Retry", "Quit"})), alert::cancelled);
}

// Keys as the desktop's dialogs take them: Return the first (default)
// button, Escape the one titled "Cancel", and with a lone button that one;
// without a Cancel among several, Escape chooses nothing. A key that does
// nothing leaves the alert up, closed here after a while.
TEST_F(AlertDialogs, ReturnTakesTheFirstButtonAndEscapeTheCancelButton)
{
  struct case_t { std::vector<std::string> buttons; Qt::Key key; int expected; };
  std::vector<case_t> const cases = {
    {{"Reply to Entire Message", "Cancel"}, Qt::Key_Escape, alert::second_button},
    {{"Retry", "Cancel", "Quit"}, Qt::Key_Escape, alert::second_button},
    {{"OK"}, Qt::Key_Escape, alert::first_button},
    {{"Retry", "Quit"}, Qt::Key_Escape, alert::cancelled},
    {{"Reply to Entire Message", "Cancel"}, Qt::Key_Return, alert::first_button},
  };
  for(case_t const& c : cases) {
    answer_when_shown([key = c.key](QMessageBox* box) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, key);
      QTimer::singleShot(300ms, box, [box] { box->done(0); });
    });
    EXPECT_EQ(alert::show(question(c.buttons)), c.expected) << testing::PrintToString(c.buttons) << " key " << static_cast<int>(c.key);
  }
}

// An alert with its suppression box as a keyboard user goes round it.
TEST_F(AlertDialogs, TheAlertIsGoneRoundByTab)
{
  std::vector<std::string> faults;
  bool walked = false;
  answer_when_shown([&](QMessageBox* box) {
    faults = ks::test::keyboard_faults(box);
    walked = true;
    box->done(0);
  });
  vez::toolkit::show_suppressible_alert(question({"Reply to Entire Message", "Cancel"}), "KsSuppressWalkedAlert", [](int) {});
  ASSERT_TRUE(walked);
  EXPECT_THAT(faults, testing::IsEmpty());
}

// A name without a blank to break it at (a mailbox or attachment name of
// 200 letters) in the question and in its explanation wraps inside the
// alert and the sheet: no label is narrower than its longest line.
TEST_F(AlertDialogs, ALongUnbrokenNameWrapsInsideTheAlert)
{
  std::string const name = "Jahresabschlussbericht_" + std::string(180, 'x');
  alert::request_t request;
  request.header = "Delete the mailbox \u201C" + name + "\u201D?";
  request.message = "The messages of \u201C" + name + "\u201D are deleted too.";
  request.buttons = { "Delete", "Cancel" };
  auto clipped = [](QMessageBox* box) {
    std::vector<std::string> found;
    for(QLabel* label : box->findChildren<QLabel*>())
      if(label->isVisible() && !label->text().isEmpty() && label->minimumSizeHint().width() > label->width())
        found.push_back(label->objectName().toStdString());
    return found;
  };
  std::vector<std::string> in_alert{ "not shown" };
  answer_when_shown([&](QMessageBox* box) {
    ks::test::pump_for(50ms);
    in_alert = clipped(box);
    box->done(0);
  });
  alert::show(request);
  EXPECT_THAT(in_alert, testing::IsEmpty()) << "alert";

  QWidget owner;
  owner.resize(400, 300);
  owner.show();
  QPointer<QMessageBox> const sheet = qobject_cast<QMessageBox*>(vez::toolkit::show_sheet(&owner, request, std::string(), nullptr));
  ASSERT_TRUE(sheet);
  ks::test::pump_for(50ms);
  EXPECT_THAT(clipped(sheet), testing::IsEmpty()) << "sheet";
  sheet->done(0);
}

TEST_F(AlertDialogs, AServersWordsAreShownAsTheyAreNeverAsMarkup)
{
  alert::request_t request = question({"OK"});
  request.header = "Mailbox <b>“Inbox”</b> refused";
  request.message = "The server said: <h1><font color=red>Log in at</font></h1><img src=\"file:///etc/hostname\">";
  std::vector<std::pair<QString, Qt::TextFormat>> shown;
  answer_when_shown([&](QMessageBox* box) {
    for(char const* name : { "qt_msgbox_label", "qt_msgbox_informativelabel" })
      if(auto* label = box->findChild<QLabel*>(QLatin1String(name)))
        shown.emplace_back(label->text(), label->textFormat());
    box->done(0);
  });
  alert::show(request);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(QString::fromStdString(request.header), Qt::PlainText));
  EXPECT_EQ(shown[1], std::make_pair(QString::fromStdString(request.message), Qt::PlainText));
}

TEST_F(AlertDialogs, UnansweredAlertEndsWithItsHeadlessResponseAfterItsTimeout)
{
  alert::request_t request = question({"Retry", "Quit"});
  request.headless_response = alert::second_button;
  request.timeout = 1s;
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(alert::show(request), alert::second_button);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(visible_alert(), nullptr);
}

TEST_F(AlertDialogs, ModifierKeysAtTheAnswerComeFromQt)
{
  answer_when_shown([](QMessageBox* box) {
    QTest::mouseClick(button_titled(box, QStringLiteral("OK")), Qt::LeftButton);
  });
  alert::answer_t const answer = alert::ask(question({"OK"}));
  EXPECT_EQ(answer.response, alert::first_button);
  EXPECT_EQ(answer.modifier_flags, 0u); // nothing held on the offscreen keyboard
}

// A worker raises an alert while the main thread waits for that worker in
// serve_until: the alert is shown and answered, and neither waits for ever.
TEST_F(AlertDialogs, WorkerAlertIsAnsweredWhileTheMainThreadServes)
{
  std::atomic<int> response{0};
  std::atomic<bool> worker_done{false};
  answer_when_shown([](QMessageBox* box) {
    QTest::mouseClick(button_titled(box, QStringLiteral("Try Later")), Qt::LeftButton);
  });
  std::thread worker([&] {
    response = alert::show(question({"Retry", "Try Later"})); // off the main thread: carried over
    worker_done = true;
  });
  auto const start = std::chrono::steady_clock::now();
  alert::serve_until([&] { return worker_done.load() || std::chrono::steady_clock::now() - start > 10s; });
  worker.join();
  EXPECT_TRUE(worker_done);
  EXPECT_EQ(response, alert::second_button);
}

// The suppression box is recorded only when the first button ends the alert;
// a suppressed alert then answers the first button without showing anything.
TEST_F(AlertDialogs, SuppressedAlertAnswersTheRememberedFirstButton)
{
  std::string const key = "KsSuppressDigestWarning";
  vez::defaults::remove(key);
  auto run = [&](char const* click, bool tick) {
    int result = 0;
    bool shown = false;
    answer_when_shown([&](QMessageBox* box) {
      shown = true;
      if(tick)
        box->checkBox()->setChecked(true);
      QTest::mouseClick(button_titled(box, QString::fromLatin1(click)), Qt::LeftButton);
    });
    vez::toolkit::show_suppressible_alert(question({"Reply to Entire Message", "Cancel"}), key, [&](int r) { result = r; });
    return std::make_pair(result, shown);
  };

  // Ticked with another button: answered, nothing recorded.
  EXPECT_EQ(run("Cancel", true), std::make_pair(alert::second_button, true));
  EXPECT_FALSE(vez::defaults::get_bool(key));
  // Not ticked: nothing recorded.
  EXPECT_EQ(run("Reply to Entire Message", false), std::make_pair(alert::first_button, true));
  EXPECT_FALSE(vez::defaults::get_bool(key));
  // Ticked with the first button: recorded.
  EXPECT_EQ(run("Reply to Entire Message", true), std::make_pair(alert::first_button, true));
  EXPECT_TRUE(vez::defaults::get_bool(key));

  // Suppressed: no dialog, and the caller goes on with the first button.
  int result = 0;
  vez::toolkit::show_suppressible_alert(question({"Reply to Entire Message", "Cancel"}), key, [&](int r) { result = r; });
  EXPECT_EQ(result, alert::first_button);
  EXPECT_EQ(visible_alert(), nullptr);
}

// While the core shows an alert, from a main-queue block inside a store batch
// or outside one: a click on a window and a block posted meanwhile do not run
// inside it; the blocks run after it in the order they were posted; the
// click never reaches the window behind an application-modal alert.
class AlertsOverAStore : public AlertDialogs, public ks::test::store_home_t {
protected:
  AlertsOverAStore() : ks::test::store_home_t("ks-toolkit") {}
};

TEST_F(AlertsOverAStore, NothingReentersDuringAnAlertOrAStoreBatch)
{
  open_store();

  QPushButton window_button(QStringLiteral("Behind"));
  window_button.setAccessibleName(QStringLiteral("Behind"));
  window_button.show();
  std::vector<std::string> log;
  QObject::connect(&window_button, &QPushButton::clicked, [&] { log.push_back("click"); });

  // The alert comes from a main-queue block, with or without a batch, or from
  // a Qt event handler (a click handler calling the core), in a batch.
  struct case_t { bool in_batch; bool from_block; };
  for(case_t const c : {case_t{false, true}, case_t{true, true}, case_t{true, false}}) {
    log.clear();
    bool finished = false;
    auto body = [&] {
      std::optional<database::coalesce_t> batch;
      if(c.in_batch)
        batch.emplace(*store, "test");
      answer_when_shown([&](QMessageBox* box) {
        dispatch::main_queue().async([&] { log.push_back("block 1"); });
        QTest::mouseClick(&window_button, Qt::LeftButton);
        std::thread([&] { dispatch::main_queue().async([&] { log.push_back("block 2"); }); }).join();
        QCoreApplication::postEvent(&window_button, new QMouseEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5),
          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        // Given time to run, if anything would run inside the alert.
        QTimer::singleShot(50, box, [&, box] { QTest::mouseClick(button_titled(box, QStringLiteral("OK")), Qt::LeftButton); });
      });
      EXPECT_EQ(alert::show(question({"OK"})), alert::first_button);
      log.push_back("alert over");
      batch.reset();
      log.push_back("batch over");
      finished = true;
    };
    if(c.from_block)
      dispatch::main_queue().async(body);
    else
      QTimer::singleShot(0, body);
    ASSERT_TRUE(ks::test::pump_both([&] { return finished && log.size() >= 4; }));
    ks::test::pump_for(50ms);
    EXPECT_EQ(log, (std::vector<std::string>{"alert over", "batch over", "block 1", "block 2"}))
      << "in a batch: " << c.in_batch << ", from a block: " << c.from_block;
  }
}

// A note nobody waits for, raised inside a store batch: the caller goes on
// at once and the core's work (a delivery, a timer) runs while the note is
// still up, application-modal, until it is answered or its time-out ends it.
TEST_F(AlertsOverAStore, ANoteNobodyWaitsForLeavesTheCoresWorkGoing)
{
  open_store();
  struct case_t { std::chrono::seconds timeout; bool answered; };
  for(case_t const c : {case_t{0s, true}, case_t{1s, false}}) {
    alert::request_t note = question({"OK"});
    note.header = "A message cannot be sent";
    note.waits_for_answer = false;
    note.timeout = c.timeout;
    std::vector<std::string> log;
    std::optional<Qt::WindowModality> modality;
    if(c.answered)
      answer_when_shown([&](QMessageBox* box) {
        modality = box->windowModality();
        // A user takes a while to read it; the core does not wait meanwhile.
        QTimer::singleShot(200, box, [&, box] {
          log.push_back("answered");
          QTest::mouseClick(button_titled(box, QStringLiteral("OK")), Qt::LeftButton);
        });
      });
    bool finished = false;
    dispatch::main_queue().async([&] {
      {
        database::coalesce_t batch(*store, "test");
        dispatch::main_queue().async([&] { log.push_back("delivery"); });
        dispatch::main_queue().after(dispatch::deadline_t::after(0.02), [&] { log.push_back("timer"); });
        EXPECT_EQ(alert::show(note), alert::first_button);
        log.push_back("shown");
      }
      log.push_back("batch over");
      finished = true;
    });
    ASSERT_TRUE(ks::test::pump_both([&] { return finished && log.size() >= 4; }, 5s));
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
      (std::vector<std::string>{"shown", "batch over", "delivery", "timer"})) << "time-out " << c.timeout.count();
    QMessageBox* const up = visible_alert();
    ASSERT_NE(up, nullptr) << "the note stays up";
    EXPECT_EQ(up->text().toStdString(), "A message cannot be sent");
    EXPECT_EQ(up->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(ks::test::pump_both([&] { return visible_alert() == nullptr; }, 5s)) << "time-out " << c.timeout.count();
    if(c.answered) {
      EXPECT_EQ(log.back(), "answered");
      EXPECT_EQ(modality, Qt::ApplicationModal);
    }
  }
}

// A question asked later inside a store batch: the caller goes on at once,
// and the core's work (a delivery, a timer) runs while it is up,
// application-modal. Its answer comes once, from the main queue after the
// batch: the button clicked with the keys held, or the unattended answer when
// its time-out passes or the box goes unanswered (its parent closed).
TEST_F(AlertsOverAStore, AQuestionAskedLaterLeavesTheCoresWorkGoingAndIsAnsweredFromTheMainQueue)
{
  open_store();
  enum class end_t { clicked, timed_out, taken_away };
  struct case_t { end_t end; alert::answer_t expected; };
  for(case_t const c : {case_t{end_t::clicked, {alert::second_button, vez::shift_key_mask}},
        case_t{end_t::timed_out, {alert::third_button, 0}}, case_t{end_t::taken_away, {alert::third_button, 0}}}) {
    alert::request_t asked = question({"Take Account Offline", "Retry", "Cancel Rename"});
    asked.headless_response = alert::third_button;
    asked.timeout = c.end == end_t::timed_out ? 1s : 0s;
    std::vector<std::string> log;
    std::vector<alert::answer_t> answers;
    QPointer<QMessageBox> up;
    answer_when_shown([&](QMessageBox* box) {
      up = box;
      EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
      // A user takes a while; the core does not wait meanwhile.
      QTimer::singleShot(300, box, [&, box] {
        log.push_back("user");
        if(c.end == end_t::clicked)
          QTest::mouseClick(button_titled(box, QStringLiteral("Retry")), Qt::LeftButton, Qt::ShiftModifier);
        else if(c.end == end_t::taken_away)
          box->deleteLater();
      });
    });
    bool finished = false;
    dispatch::main_queue().async([&] {
      {
        database::coalesce_t batch(*store, "test");
        dispatch::main_queue().async([&] { log.push_back("delivery"); });
        dispatch::main_queue().after(dispatch::deadline_t::after(0.02), [&] { log.push_back("timer"); });
        alert::ask_later(asked, [&](alert::answer_t answer) {
          log.push_back("answer");
          answers.push_back(answer);
        });
        log.push_back("asked");
      }
      log.push_back("batch over");
      finished = true;
    });
    ASSERT_TRUE(ks::test::pump_both([&] { return finished && !answers.empty(); }, 5s)) << int(c.end);
    ks::test::pump_for(50ms);
    EXPECT_EQ(log, (std::vector<std::string>{"asked", "batch over", "delivery", "timer", "user", "answer"})) << int(c.end);
    ASSERT_EQ(answers.size(), 1u) << "answered once";
    EXPECT_EQ(answers[0].response, c.expected.response) << int(c.end);
    if(c.end == end_t::clicked)
      EXPECT_NE(answers[0].modifier_flags & vez::shift_key_mask, 0u) << "Shift held at the answer";
    EXPECT_TRUE(ks::test::pump_both([&] { return up.isNull(); }, 5s)) << "the box goes with its answer";
  }
}

} // namespace

namespace {

// A store batch whose code waits in a private mode (as for a child process):
// a click and a main-queue block that come meanwhile reach neither the batch
// nor the window until the batch has ended; then the click is delivered and
// the block runs.
TEST_F(AlertsOverAStore, NothingReentersAStoreBatchWaitingInAPrivateMode)
{
  open_store();
  std::string const mode = "test.batch-wait";
  QPushButton window_button(QStringLiteral("Behind"));
  window_button.setAccessibleName(QStringLiteral("Behind"));
  window_button.show();
  std::vector<std::string> log;
  QObject::connect(&window_button, &QPushButton::clicked, [&] { log.push_back("click"); });

  bool finished = false;
  dispatch::main_queue().async([&] {
    {
      database::coalesce_t batch(*store, "test");
      std::atomic<bool> answered{false};
      std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        vez::dispatch::main_loop::perform(mode, [&] { answered = true; });
      });
      dispatch::main_queue().async([&] { log.push_back("block"); });
      QTimer::singleShot(10, [&] { QTest::mouseClick(&window_button, Qt::LeftButton); });
      auto const limit = std::chrono::steady_clock::now() + 5s;
      while(!answered && std::chrono::steady_clock::now() < limit)
        vez::dispatch::main_loop::run_once(100ms, mode);
      worker.join();
      log.push_back("batch over");
    }
    finished = true;
  });
  ASSERT_TRUE(ks::test::pump_both([&] { return finished && log.size() == 3; }));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "batch over");
  EXPECT_EQ(std::count(log.begin(), log.end(), "click"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "block"), 1);
}

} // namespace

namespace {

// Takes every drop offered and notes it.
class VezDropTarget final : public QWidget {
public:
  explicit VezDropTarget(std::vector<std::string>& log) : _log(log)
  {
    setAcceptDrops(true);
    setAccessibleName(QStringLiteral("Drop here"));
    resize(120, 80);
  }

protected:
  void dragEnterEvent(QDragEnterEvent* event) override { event->acceptProposedAction(); }
  void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }
  void dropEvent(QDropEvent* event) override
  {
    _log.push_back("drop");
    event->acceptProposedAction();
  }

private:
  std::vector<std::string>& _log;
};

// A drag brought over a window as the desktop delivers it; true when the
// window took the drop.
bool drop_on(QWidget& target)
{
  QMimeData data;
  data.setText(QStringLiteral("dragged"));
  QPoint const at(10, 10);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  return drop.isAccepted();
}

// A drop (files from the file manager, messages from another window) that
// comes while the core holds the main loop inside a store batch, showing an
// alert or waiting in a private mode, is refused: it would reach the store
// under the batch, and its data is the drag's, gone once the drag ends.
// Outside a hold the window takes it.
TEST_F(AlertsOverAStore, ADropDuringAnAlertOrAWaitInABatchIsRefused)
{
  open_store();
  std::vector<std::string> log;
  VezDropTarget target(log);
  target.show();
  EXPECT_TRUE(drop_on(target));
  EXPECT_EQ(log, (std::vector<std::string>{"drop"}));

  std::string const mode = "test.drop-wait";
  for(bool const alert_shown : {true, false}) {
    log.clear();
    std::optional<bool> accepted;
    bool finished = false;
    dispatch::main_queue().async([&] {
      {
        database::coalesce_t batch(*store, "test");
        if(alert_shown) {
          answer_when_shown([&](QMessageBox* box) {
            accepted = drop_on(target);
            QTest::mouseClick(button_titled(box, QStringLiteral("OK")), Qt::LeftButton);
          });
          alert::show(question({"OK"}));
        } else {
          QTimer::singleShot(10, [&] { accepted = drop_on(target); });
          std::thread worker([&] {
            std::this_thread::sleep_for(100ms);
            vez::dispatch::main_loop::perform(mode, [] {});
          });
          auto const limit = std::chrono::steady_clock::now() + 5s;
          while(!accepted && std::chrono::steady_clock::now() < limit)
            vez::dispatch::main_loop::run_once(100ms, mode);
          worker.join();
        }
        log.push_back("batch over");
      }
      finished = true;
    });
    ASSERT_TRUE(ks::test::pump_both([&] { return finished; }, 5s)) << "alert: " << alert_shown;
    ks::test::pump_for(50ms);
    ASSERT_TRUE(accepted.has_value()) << "alert: " << alert_shown;
    EXPECT_FALSE(*accepted) << "alert: " << alert_shown;
    EXPECT_EQ(log, (std::vector<std::string>{"batch over"})) << "alert: " << alert_shown;
  }
}

} // namespace

namespace {

// Notes the swipes and the text an input method commits that reach it.
class VezGestureTarget final : public QWidget {
public:
  explicit VezGestureTarget(std::vector<std::string>& log) : _log(log)
  {
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Typed and swiped at"));
    resize(120, 80);
  }

protected:
  bool event(QEvent* event) override
  {
    if(event->type() == QEvent::NativeGesture) {
      _log.push_back("swipe");
      return true;
    }
    return QWidget::event(event);
  }
  void inputMethodEvent(QInputMethodEvent* event) override { _log.push_back("typed " + event->commitString().toStdString()); }

private:
  std::vector<std::string>& _log;
};

// Text an input method commits and a swipe (the windows' Back and Forward)
// that come while the core waits inside a store batch reach the window after
// the batch, as keys and clicks do; they reached it under the batch.
TEST_F(AlertsOverAStore, InputMethodTextAndSwipesWaitForTheBatch)
{
  open_store();
  std::string const mode = "test.gesture-wait";
  std::vector<std::string> log;
  VezGestureTarget target(log);
  target.show();
  target.setFocus();

  struct case_t { char const* expected; std::function<void()> send; };
  std::vector<case_t> const cases{
    { "typed zoë", [&] {
        QInputMethodEvent typed;
        typed.setCommitString(QStringLiteral("zoë"));
        QApplication::sendEvent(&target, &typed);
      } },
    { "swipe", [&] {
        QNativeGestureEvent swipe(Qt::SwipeNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(5, 5),
          QPointF(5, 5), target.mapToGlobal(QPointF(5, 5)), 180.0, QPointF());
        QApplication::sendEvent(&target, &swipe);
      } },
  };
  for(case_t const& c : cases) {
    log.clear();
    bool finished = false;
    dispatch::main_queue().async([&] {
      {
        database::coalesce_t batch(*store, "test");
        bool sent = false;
        QTimer::singleShot(10, [&] { c.send(); sent = true; });
        std::thread worker([&] {
          std::this_thread::sleep_for(100ms);
          vez::dispatch::main_loop::perform(mode, [] {});
        });
        auto const limit = std::chrono::steady_clock::now() + 5s;
        while(!sent && std::chrono::steady_clock::now() < limit)
          vez::dispatch::main_loop::run_once(100ms, mode);
        worker.join();
        log.push_back("batch over");
      }
      finished = true;
    });
    ASSERT_TRUE(ks::test::pump_both([&] { return finished && log.size() >= 2; }, 5s)) << c.expected;
    EXPECT_EQ(log, (std::vector<std::string>{"batch over", c.expected}));
  }
}

} // namespace
