// The running instance's side of a hand-over with real windows: a later
// start (its side run on a thread of its own, which takes the lock as another
// process would) brings forward the window last active, out of the
// minimised state, and hands over its URLs; a start that comes while the
// instance is still starting is answered once the window is there; the URLs
// wait while the core holds the loop; what is no request is ignored and the
// listener goes on answering.
#include "../qt_harness.h"

#include <shell/single_instance.h>
#include <toolkit/main_loop_qt.h>

#include <test_support/temp_home.h>

#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class InstanceHandOver : public ::testing::Test {
protected:
  void SetUp() override
  {
    folder = ks::test::make_temp_dir("ks-instance");
    if(char const* runtime = std::getenv("XDG_RUNTIME_DIR"))
      saved_runtime = runtime;
    std::string const runtime = folder + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    support = folder + "/Kestrion";
    ASSERT_TRUE(vez::toolkit::install_qt_main_loop());
  }
  void TearDown() override
  {
    if(later.joinable())
      later.join();
    ks::test::pump_for(std::chrono::milliseconds(20));
    vez::toolkit::uninstall_qt_main_loop();
    if(saved_runtime)
      ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    ks::test::remove_tree(folder);
  }

  // The later start's side, on its own thread.
  void start_later(ks::shell::hand_over_request_t request)
  {
    later = std::thread([this, request] {
      role = int(ks::shell::claim_instance(support, request, std::chrono::seconds(10)).role);
    });
  }
  bool later_ended() { return role.load() != -1; }

  std::string folder, support;
  std::optional<std::string> saved_runtime;
  std::thread later;
  std::atomic<int> role{ -1 };
};

TEST_F(InstanceHandOver, BringsTheWindowLastActiveForwardAndHandsTheURLsOver)
{
  ks::shell::instance_claim_t first = ks::shell::claim_instance(support, {});
  ASSERT_EQ(first.role, ks::shell::instance_role_t::first);
  ASSERT_TRUE(first.listener);

  QWidget main_window, other;
  main_window.setWindowTitle("Inbox");
  other.setWindowTitle("Message");
  main_window.show();
  other.show();
  main_window.activateWindow();
  ASSERT_TRUE(ks::test::pump_both([&] { return QApplication::activeWindow() == &main_window; }));
  other.activateWindow();
  ASSERT_TRUE(ks::test::pump_both([&] { return QApplication::activeWindow() == &other; }));
  // The user minimised the message window, the last of ours in front, and
  // went to another program (a window that is none of our widgets).
  other.showMinimized();
  QWindow elsewhere;
  elsewhere.show();
  elsewhere.requestActivate();
  ASSERT_TRUE(ks::test::pump_both([&] { return QGuiApplication::focusWindow() == &elsewhere; }));
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  ASSERT_TRUE(other.isMinimized());

  QStringList handed;
  first.listener->set_handler(&main_window, [&](ks::shell::hand_over_request_t const& request) { handed = request.urls; });
  start_later({ { "kstn:quicksearch?string=one", QString::fromUtf8("kstn:quicksearch?string=\xC3\xA9t\xC3\xA9") }, "token-1" });
  ASSERT_TRUE(ks::test::pump_both([&] { return later_ended(); }, std::chrono::seconds(15)));
  EXPECT_EQ(role.load(), int(ks::shell::instance_role_t::handed_over));
  // The start ends on its answer; the URLs reach the handler on a later turn of the core's queue.
  EXPECT_TRUE(ks::test::pump_both([&] { return !handed.isEmpty(); }));
  EXPECT_EQ(handed, QStringList({ "kstn:quicksearch?string=one", QString::fromUtf8("kstn:quicksearch?string=\xC3\xA9t\xC3\xA9") }));
  EXPECT_TRUE(ks::test::pump_both([&] { return QApplication::activeWindow() == &other; }))
    << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none") << " " << other.isMinimized() << " " << int(other.windowState());
  EXPECT_FALSE(other.isMinimized());
  EXPECT_TRUE(other.isVisible());
}

TEST_F(InstanceHandOver, AStartWhileTheInstanceStartsIsAnsweredOnceItsWindowShows)
{
  ks::shell::instance_claim_t first = ks::shell::claim_instance(support, {});
  ASSERT_TRUE(first.listener);
  start_later({ { "kstn:quicksearch?string=early" }, {} });
  ks::test::pump_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(later_ended()) << "answered before the window was there";

  QWidget main_window;
  main_window.show();
  QStringList handed;
  first.listener->set_handler(&main_window, [&](ks::shell::hand_over_request_t const& request) { handed = request.urls; });
  ASSERT_TRUE(ks::test::pump_both([&] { return later_ended(); }, std::chrono::seconds(15)));
  EXPECT_EQ(role.load(), int(ks::shell::instance_role_t::handed_over));
  // The start ends on its answer; the URLs reach the handler on a later turn of the core's queue.
  EXPECT_TRUE(ks::test::pump_both([&] { return !handed.isEmpty(); }));
  EXPECT_EQ(handed, QStringList({ "kstn:quicksearch?string=early" }));
  EXPECT_TRUE(ks::test::pump_both([&] { return QApplication::activeWindow() == &main_window; }));
}

TEST_F(InstanceHandOver, TheURLsWaitWhileTheCoreHoldsTheLoop)
{
  ks::shell::instance_claim_t first = ks::shell::claim_instance(support, {});
  ASSERT_TRUE(first.listener);
  QWidget main_window;
  main_window.setWindowTitle("Inbox");
  main_window.showMinimized();
  QStringList handed;
  first.listener->set_handler(&main_window, [&](ks::shell::hand_over_request_t const& request) { handed = request.urls; });
  {
    // The core shows an alert of its own, or waits in a nested turn.
    vez::toolkit::main_loop_hold_t const hold(vez::toolkit::main_loop_hold_t::input_t::defer);
    start_later({ { "kstn:quicksearch?string=held" }, {} });
    ASSERT_TRUE(ks::test::pump_both([&] { return later_ended(); }, std::chrono::seconds(15)));
    EXPECT_EQ(role.load(), int(ks::shell::instance_role_t::handed_over));
    EXPECT_FALSE(main_window.isMinimized()) << "the window comes forward at once";
    ks::test::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(handed.isEmpty()) << "the URLs reached the core while it held the loop";
  }
  EXPECT_TRUE(ks::test::pump_both([&] { return !handed.isEmpty(); }));
  EXPECT_EQ(handed, QStringList({ "kstn:quicksearch?string=held" }));
}

TEST_F(InstanceHandOver, TheLaunchersTokenIsHandedOverAfterQtTookItFromTheEnvironment)
{
  ks::shell::instance_claim_t first = ks::shell::claim_instance(support, {});
  ASSERT_TRUE(first.listener);
  QWidget main_window;
  main_window.show();
  QByteArray token;
  first.listener->set_handler(&main_window, [&](ks::shell::hand_over_request_t const& request) { token = request.activation_token; });
  // The later start's environment as main() finds it; Qt's X11 platform
  // takes the variable out when the application object connects.
  ::setenv("DESKTOP_STARTUP_ID", "launcher-42_TIME1234", 1);
  ks::shell::keep_launch_token();
  ::unsetenv("DESKTOP_STARTUP_ID");
  start_later({});
  ASSERT_TRUE(ks::test::pump_both([&] { return later_ended(); }, std::chrono::seconds(15)));
  EXPECT_TRUE(ks::test::pump_both([&] { return !token.isEmpty(); }));
  EXPECT_EQ(token, "launcher-42_TIME1234");
}

TEST_F(InstanceHandOver, WhatIsNoRequestIsIgnoredAndTheNextStartIsAnswered)
{
  ks::shell::instance_claim_t first = ks::shell::claim_instance(support, {});
  ASSERT_TRUE(first.listener);
  QWidget main_window;
  main_window.show();
  int handed = 0;
  first.listener->set_handler(&main_window, [&](ks::shell::hand_over_request_t const&) { ++handed; });

  // The socket is the one file of its kind in the runtime folder.
  std::string socket_file;
  std::string const runtime = folder + "/run";
  if(DIR* dir = ::opendir(runtime.c_str())) {
    while(dirent* entry = ::readdir(dir))
      if(std::strstr(entry->d_name, ".socket"))
        socket_file = runtime + "/" + entry->d_name;
    ::closedir(dir);
  }
  ASSERT_FALSE(socket_file.empty());
  for(std::string const& junk : { std::string("GET / HTTP/1.0\r\n\r\n"), std::string(70 * 1024, 'x'), std::string("activate") }) {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_file.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::thread writer([fd, junk] {
      [[maybe_unused]] ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    char answer[8];
    ssize_t got = -2;
    std::thread reader([&] { got = ::read(fd, answer, sizeof(answer)); });
    ks::test::pump_both([&] { return got != -2; }, std::chrono::seconds(5));
    writer.join();
    reader.join();
    ::close(fd);
    EXPECT_LE(got, 0) << "answered " << junk.substr(0, 20);
  }
  EXPECT_EQ(handed, 0);

  start_later({});
  ASSERT_TRUE(ks::test::pump_both([&] { return later_ended(); }, std::chrono::seconds(15)));
  EXPECT_EQ(role.load(), int(ks::shell::instance_role_t::handed_over));
  EXPECT_TRUE(ks::test::pump_both([&] { return handed > 0; })); // the handler runs on a later turn
  EXPECT_EQ(handed, 1);
}

} // namespace
