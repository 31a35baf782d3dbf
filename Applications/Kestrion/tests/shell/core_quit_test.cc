// The quit's last save as the user meets it, with the real dialogs: a column
// the disk refuses (a full disk: its strings file would pass the limit)
// brings up the question of every write a save cannot make, after the
// windows have closed; "Retry" writes again, asks again while the disk is
// still full and saves once there is room, and the next start finds the
// changes. ("Quit" ends the process at once with nothing of that save
// committed, which the headless core's test covers.) Settings the disk
// refused are told of too.
//
// KS_QUIT_ALERT_GRAB=<file.png> also writes the question as shown (and the
// settings notice as <file>-settings.png), with
// KS_QUIT_ALERT_GRAB_STYLE=dark in the dark palette (QT_SCALE_FACTOR=2 for
// twice the size).
#include "../grab_style.h"
#include "../qt_harness.h"

#include <shell/core_quit.h>
#include <toolkit/alert_dialog.h>
#include <toolkit/main_loop_qt.h>
#include <toolkit/text_cut.h>

#include <controller/controller.h>
#include <network/reachability.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <test_support/temp_home.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// Network facts nobody asks for: the accounts stay offline.
struct offline_network_t : ks::net::network_source_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return {}; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override {}
};

// What the user does with one showing of the question.
struct quit_answer_t {
  char const* click;
  bool make_room; // the disk has room again before the click
};

// One showing of the question as the user saw it.
struct shown_question_t {
  QString text;
  QString informative;
  QStringList buttons;
  QString default_button;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class QuitWithUnsavedChanges : public ::testing::Test {
protected:
  void SetUp() override
  {
    vez::defaults::reset();
    support = ks::test::make_memory_temp_dir("ks-quit") + "/";
    vez::application_t::set_support_path(support);
    ks::net::set_reachability_source(network);
    ASSERT_TRUE(vez::toolkit::install_qt_main_loop());
    vez::toolkit::install_alert_service();
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    xfsz_handler = std::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override
  {
    make_room();
    std::signal(SIGXFSZ, xfsz_handler);
    delete poll.data();
    if(core)
      core->cleanup();
    core.reset();
    vez::toolkit::uninstall_alert_service();
    ks::test::pump_for(std::chrono::milliseconds(20));
    vez::toolkit::uninstall_qt_main_loop();
    ks::net::set_reachability_source(nullptr);
    vez::defaults::reset();
    vez::application_t::reset();
    ks::test::remove_tree(support);
  }

  void start()
  {
    core = std::make_shared<ks::controller_t>();
    core->init(support);
    core->init_managers_1();
    core->init_managers();
    core->init_scripts_manager();
  }
  int32_t add_message(std::string const& subject)
  {
    std::string const text = "From: anna@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", "imap://anna%40example.com@mail.example.com/INBOX");
    return core->database->add_message(message, database::add_none);
  }
  // Files pass 4000 bytes no more; each message file fits.
  void fill_disk()
  {
    struct rlimit const full = { 4000, unlimited.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  }
  void make_room() { ::setrlimit(RLIMIT_FSIZE, &unlimited); }

  // Gives the answers in turn to the questions as they come up; a question
  // beyond them fails the test and is dismissed, so no run waits for ever.
  void answer_with(std::vector<quit_answer_t> answers)
  {
    poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [this, answers] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if(!box || !box->isVisible() || answered.contains(box))
        return;
      answered.append(box);
      shown_question_t shown;
      shown.text = box->text();
      // As read: a long path is made breakable to wrap inside the box.
      shown.informative = vez::toolkit::unbroken_text(box->informativeText());
      for(QAbstractButton* button : box->buttons())
        shown.buttons << button->text();
      shown.default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
      shown.icon = box->icon();
      seen.push_back(shown);
      if(seen.size() == 1)
        grab(*box);
      quit_answer_t const answer = seen.size() <= answers.size() ? answers[seen.size() - 1] : quit_answer_t{ "(none)", false };
      if(answer.make_room)
        make_room();
      for(QAbstractButton* button : box->buttons())
        if(button->text() == QLatin1String(answer.click)) {
          QTest::mouseClick(button, Qt::LeftButton);
          return;
        }
      ADD_FAILURE() << "no button " << answer.click;
      box->done(0);
    });
    poll->start();
  }
  // Kept in memory while the disk is full, written once there is room.
  void grab(QMessageBox& box)
  {
    if(!std::getenv("KS_QUIT_ALERT_GRAB"))
      return;
    ks::grab::use_style(std::getenv("KS_QUIT_ALERT_GRAB_STYLE"));
    box.style()->unpolish(&box);
    box.style()->polish(&box);
    box.adjustSize();
    QApplication::processEvents();
    grabbed = box.grab().toImage();
  }
  void write_grab(QString const& suffix = QString())
  {
    char const* const target = std::getenv("KS_QUIT_ALERT_GRAB");
    if(!target || grabbed.isNull())
      return;
    QString path = QString::fromLocal8Bit(target);
    path.replace(QStringLiteral(".png"), suffix + QStringLiteral(".png"));
    EXPECT_TRUE(grabbed.save(path)) << path.toStdString();
  }

  std::string support;
  std::shared_ptr<offline_network_t> network = std::make_shared<offline_network_t>();
  std::shared_ptr<ks::controller_t> core;
  struct rlimit unlimited = {};
  void (*xfsz_handler)(int) = SIG_DFL;
  QPointer<QTimer> poll;
  QList<QPointer<QMessageBox>> answered;
  std::vector<shown_question_t> seen;
  QImage grabbed;
};

TEST_F(QuitWithUnsavedChanges, TheUserIsAskedUntilThereIsRoomAndTheChangesAreKept)
{
  struct case_t {
    std::vector<quit_answer_t> answers;
  } const cases[] = {
    { { { "Retry", true } } },
    // Trying again while the disk is still full asks again.
    { { { "Retry", false }, { "Retry", true } } },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(&c - cases);
    start();
    int32_t const id = add_message("noted" + std::to_string(&c - cases));
    core->save_now();
    std::string const value(8000, 'n');
    {
      database::coalesce_t const scope(*core->database, "note");
      core->database->set_column_value(id, "x-note", value);
    }
    fill_disk();
    answered.clear();
    seen.clear();
    answer_with(c.answers);
    ks::shell::core_quit_t const quit = ks::shell::quit_core(*core, 0);
    make_room();
    write_grab();
    delete poll.data();
    core.reset();

    ASSERT_EQ(seen.size(), c.answers.size());
    for(shown_question_t const& shown : seen) {
      EXPECT_EQ(shown.text, QStringLiteral("Kestrion failed to save a file to disk"));
      EXPECT_TRUE(shown.informative.startsWith(QStringLiteral("Failed writing file (")));
      EXPECT_TRUE(shown.informative.contains(QStringLiteral("x-note.cache)"))) << shown.informative.toStdString();
      EXPECT_EQ(shown.buttons, (QStringList{ QStringLiteral("Retry"), QStringLiteral("Quit") }));
      EXPECT_EQ(shown.default_button, QStringLiteral("Retry"));
    }
    EXPECT_TRUE(quit.stopped);
    EXPECT_EQ(quit.status, 0);
    start();
    EXPECT_EQ(core->database->get_header_string(id, "x-note"), value);
    answered.clear();
    seen.clear();
    answer_with({});
    ks::shell::core_quit_t const clean = ks::shell::quit_core(*core, 3);
    delete poll.data();
    core.reset();
    // A quit with everything saved asks nothing, and the run's own
    // failure stays what it was.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(clean.status, 3);
  }
}

// Settings whose last write the disk refused are gone with the run: the
// quit says so instead of leaving that on standard error.
TEST_F(QuitWithUnsavedChanges, SettingsTheDiskRefusedAreToldOfAtTheQuit)
{
  start();
  core->save_now();
  fill_disk();
  // Larger than a file may grow.
  vez::defaults::set("KsQuitTestArrangement", std::string(5000, 'w'));
  answer_with({ { "OK", false } });
  ks::shell::core_quit_t const quit = ks::shell::quit_core(*core, 0);
  make_room();
  write_grab(QStringLiteral("-settings"));
  delete poll.data();
  core.reset();

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Kestrion could not save its settings"));
  EXPECT_TRUE(seen[0].informative.contains(QStringLiteral("could not be written to disk"))) << seen[0].informative.toStdString();
  EXPECT_EQ(seen[0].buttons, QStringList{ QStringLiteral("OK") });
  EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(quit.status, 1);
}

} // namespace
