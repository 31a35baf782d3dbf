// Word of sleep and wake from the login manager, over a private bus (the
// binary runs under dbus-run-session) on which a stand-in owns the login
// manager's name and sends its signal as the real one does.
#include "../qt_harness.h"

#include <shell/sleep_watch.h>
#include <toolkit/main_loop_qt.h>

#include <test_support/defaults_pin.h>
#include <test_support/stderr_capture.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// A connection of its own, which owns the login manager's name when asked
// to (a process that does not own it may send the same signal).
class login_manager_t {
public:
  // A named connection separate from QDBusConnection::sessionBus(), so the signals come from
  // another sender than the connection that listens. `_owned` stays false when the name was not
  // asked for or could not be had.
  login_manager_t(QString connection_name, bool owns_name) : _name(std::move(connection_name))
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, _name);
    _owned = owns_name && bus.registerService(QStringLiteral("org.freedesktop.login1"));
  }
  ~login_manager_t()
  {
    if(_owned)
      QDBusConnection(_name).unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(_name);
  }
  bool owned() const { return _owned; }
  // Broadcasts the one boolean the signal carries: true before sleep, false after waking. send()
  // does not wait for a receiver, so a test has to pump the loop before it can see an effect.
  void prepare_for_sleep(bool sleeping)
  {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    QDBusConnection(_name).send(signal);
  }

private:
  QString _name;
  bool _owned = false;
};

class SleepWatch : public testing::Test {
protected:
  void SetUp() override
  {
    // A skip here keeps the test's body from running, but TearDown still runs, so the uninstall is
    // then reached without an install.
    if(!QDBusConnection::sessionBus().isConnected())
      GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    ASSERT_TRUE(vez::toolkit::install_qt_main_loop());
  }
  void TearDown() override { vez::toolkit::uninstall_qt_main_loop(); }
};

TEST_F(SleepWatch, AWakeFromTheLoginManagerReachesTheAccountsOnceAndSleepAloneDoesNot)
{
  // With this default on, the two lines compared at the end are logged; the test further down that
  // does not pin it expects none.
  ks::test::defaults_pin_t const pin{ { "KsMonitorReachability", true } };
  login_manager_t manager(QStringLiteral("ks-fake-login1"), true);
  ASSERT_TRUE(manager.owned());
  int wakes = 0;
  ks::shell::sleep_watch_t const watch(QDBusConnection::sessionBus(), [&] { ++wakes; });
  ASSERT_TRUE(watch.listening());
  std::string logged;
  {
    ks::test::stderr_capture_t const capture;
    manager.prepare_for_sleep(true);
    // Nothing is to happen here, so there is no condition to wait for: a fixed span gives a wrong
    // wake time to show.
    ks::test::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(wakes, 0) << "going to sleep is not a wake";
    manager.prepare_for_sleep(false);
    EXPECT_TRUE(ks::test::pump_both([&] { return wakes != 0; }));
    // The wait above ends at the first wake; a further 200 ms let a second one arrive, which the
    // count of 1 below would reveal.
    ks::test::pump_for(std::chrono::milliseconds(200));
    logged = capture.text();
  }
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(logged, "Reachability: NSWorkspaceWillSleepNotification\nReachability: NSWorkspaceDidWakeNotification\n");
}

TEST_F(SleepWatch, TheWakeWaitsWhileTheCoreHoldsTheLoop)
{
  login_manager_t manager(QStringLiteral("ks-fake-login1"), true);
  ASSERT_TRUE(manager.owned());
  int wakes = 0;
  ks::shell::sleep_watch_t const watch(QDBusConnection::sessionBus(), [&] { ++wakes; });
  {
    // The core shows an alert of its own, or waits in a nested turn.
    vez::toolkit::main_loop_hold_t const hold(vez::toolkit::main_loop_hold_t::input_t::defer);
    manager.prepare_for_sleep(false);
    // Gives the signal time to arrive during the hold, so that a count of 0 speaks for deferral
    // and not for a late delivery.
    ks::test::pump_for(std::chrono::milliseconds(400));
    EXPECT_EQ(wakes, 0) << "the wake reached the accounts while the core held the loop";
  }
  // The hold ended with the block above; the signal is not sent again, so the deferred one has to
  // produce the wake.
  EXPECT_TRUE(ks::test::pump_both([&] { return wakes != 0; }));
  EXPECT_EQ(wakes, 1);
}

TEST_F(SleepWatch, OnlyTheLoginManagerIsHeardAndNothingIsLoggedUnlessAsked)
{
  // Sends the same path, interface and member as `manager`, but without owning
  // org.freedesktop.login1, so the watch can tell the two apart only by their sender.
  login_manager_t other(QStringLiteral("ks-other-sender"), false);
  login_manager_t manager(QStringLiteral("ks-fake-login1"), true);
  ASSERT_TRUE(manager.owned());
  int wakes = 0;
  ks::shell::sleep_watch_t const watch(QDBusConnection::sessionBus(), [&] { ++wakes; });
  std::string logged;
  {
    ks::test::stderr_capture_t const capture;
    other.prepare_for_sleep(false);
    ks::test::pump_for(std::chrono::milliseconds(400));
    EXPECT_EQ(wakes, 0) << "a process that is not the login manager woke the accounts";
    manager.prepare_for_sleep(false);
    EXPECT_TRUE(ks::test::pump_both([&] { return wakes != 0; }));
    logged = capture.text();
  }
  EXPECT_EQ(logged, "");
}

TEST_F(SleepWatch, WithoutABusNothingIsHeardAndNothingFails)
{
  // This connection is never established; the watch must still be constructed and destroyed
  // without trouble, with listening() false.
  QDBusConnection const none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/ks-no-bus"), QStringLiteral("ks-no-bus"));
  ks::shell::sleep_watch_t const watch(none, [] { FAIL() << "woken without a bus"; });
  EXPECT_FALSE(watch.listening());
  QDBusConnection::disconnectFromBus(QStringLiteral("ks-no-bus"));
}

} // namespace
