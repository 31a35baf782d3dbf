// The desktop's services over a private session bus (the binary runs under
// dbus-run-session): a small notification server of our own stands in for
// the desktop's, and a listener hears the launcher's count signal.
#include "../qt_harness.h"

#include <shell/desktop_notifier.h>
#include <toolkit/application_icon.h>
#include <toolkit/sound_player.h>
#include <toolkit/text_cut.h>

#include <test_support/defaults_pin.h>
#include <test_support/stderr_capture.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using testing::ElementsAre;

class launcher_listener_t final : public QObject {
  Q_OBJECT
public:
  std::vector<std::pair<QString, QVariantMap>> heard;

public Q_SLOTS:
  void update(QDBusMessage const& message)
  {
    QVariantMap properties;
    message.arguments().at(1).value<QDBusArgument>() >> properties;
    heard.emplace_back(message.arguments().at(0).toString(), properties);
  }
};

struct notify_call_t {
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
};

// The notification server: answers on its own connection in its own
// thread, records each call, and can invoke an action as a person would.
class fake_server_t final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  explicit fake_server_t(QStringList capabilities) : _capabilities(std::move(capabilities)) { }

  std::vector<notify_call_t> calls()
  {
    QMutexLocker const lock(&_mutex);
    return _calls;
  }

public Q_SLOTS:
  QStringList GetCapabilities() { return _capabilities; }
  uint Notify(QString const&, uint, QString const&, QString const& summary, QString const& body, QStringList const& actions,
    QVariantMap const& hints, int)
  {
    QMutexLocker const lock(&_mutex);
    _calls.push_back({ summary, body, actions, hints });
    return uint(_calls.size()) + 40;
  }
  void CloseNotification(uint) { }
  void invoke(uint id, QString const& key)
  {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    signal << id << key;
    QDBusConnection(connection_name).send(signal);
  }

public:
  static inline QString const connection_name = QStringLiteral("ks-fake-notifications");

private:
  QStringList _capabilities;
  QMutex _mutex;
  std::vector<notify_call_t> _calls;
};

class running_server_t {
public:
  explicit running_server_t(QStringList capabilities) : _server(new fake_server_t(std::move(capabilities)))
  {
    _server->moveToThread(&_thread);
    _thread.start();
    bool registered = false;
    QMetaObject::invokeMethod(_server, [&] {
      QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, fake_server_t::connection_name);
      registered = bus.registerObject("/org/freedesktop/Notifications", _server, QDBusConnection::ExportAllSlots)
        && bus.registerService("org.freedesktop.Notifications");
    }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(registered);
  }
  ~running_server_t()
  {
    QMetaObject::invokeMethod(_server, [this] {
      QDBusConnection bus(fake_server_t::connection_name);
      bus.unregisterService("org.freedesktop.Notifications");
      bus.unregisterObject("/org/freedesktop/Notifications");
      QDBusConnection::disconnectFromBus(fake_server_t::connection_name);
      delete _server;
    }, Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
  }
  fake_server_t& server() { return *_server; }
  void invoke(uint id, QString const& key)
  {
    QMetaObject::invokeMethod(_server, [this, id, key] { _server->invoke(id, key); }, Qt::BlockingQueuedConnection);
  }

private:
  QThread _thread;
  fake_server_t* _server;
};

bool wait_for_calls(fake_server_t& server, std::size_t count)
{
  return ks::test::pump_both([&] { return server.calls().size() >= count; });
}

class DesktopBus : public testing::Test {
protected:
  void SetUp() override
  {
    if(!QDBusConnection::sessionBus().isConnected())
      GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  }
};

notifications::content_t mail_notification(std::string title, std::string body, int32_t id)
{
  notifications::content_t content;
  content.title = std::move(title);
  content.body = std::move(body);
  content.category = notifications::incoming_message_category;
  content.user_info = { { "msgID", id }, { "mailboxUUID", "INBOX-UUID" } };
  return content;
}

TEST_F(DesktopBus, MailTextReachesAMarkupServerAsPlainText)
{
  running_server_t fake({ "body", "body-markup", "actions" });
  ks::shell::desktop_notifier_t notifier;
  std::string const hostile = "Win <a href=\"https://evil.example/\">a prize</a> & <img src=\"https://evil.example/t.png\"/>";
  notifier.post(mail_notification("Anna <anna@example.com>", hostile, 7));
  ASSERT_TRUE(wait_for_calls(fake.server(), 1));
  notify_call_t const call = fake.server().calls().front();
  EXPECT_EQ(call.body, "Win &lt;a href=\"https://evil.example/\"&gt;a prize&lt;/a&gt; &amp; &lt;img src=\"https://evil.example/t.png\"/&gt;");
  EXPECT_FALSE(call.body.contains('<'));
  EXPECT_EQ(call.summary, "Anna <anna@example.com>"); // the summary is never markup
  EXPECT_THAT(call.actions, ElementsAre("default", "Show"));
  EXPECT_EQ(call.hints.value("category").toString(), "email.arrived");
}

TEST_F(DesktopBus, APlainServerGetsTheTextAsItIs)
{
  running_server_t fake({ "body" });
  ks::shell::desktop_notifier_t notifier;
  notifier.post(mail_notification("Subject", "Fish & chips <today>", 8));
  ASSERT_TRUE(wait_for_calls(fake.server(), 1));
  EXPECT_EQ(fake.server().calls().front().body, "Fish & chips <today>");
  EXPECT_TRUE(fake.server().calls().front().actions.isEmpty()); // no actions offered: none asked for

  // A sender's megabyte reaches the desktop as its first line or lines.
  notifier.post(mail_notification(std::string(1 << 20, 's'), std::string(1 << 20, 'b'), 9));
  ASSERT_TRUE(wait_for_calls(fake.server(), 2));
  notify_call_t const huge = fake.server().calls().back();
  EXPECT_EQ(huge.summary, QString(vez::toolkit::maximum_title_length, 's') + QChar(0x2026));
  EXPECT_EQ(huge.body, QString(vez::toolkit::maximum_label_length, 'b') + QChar(0x2026));
}

// The summary is one line: a sender's breaks in it reach the desktop as
// spaces and its other controls as the replacement character. The body,
// a few lines, keeps its line feeds and is otherwise treated alike.
TEST_F(DesktopBus, ASendersBreaksAndControlsReachTheNotificationShown)
{
  struct case_t {
    char const* text;
    char16_t const* summary;
    char16_t const* body;
  };
  case_t const cases[] = {
    { "Plans\xE2\x80\xA8" "Ctrl+Q", u"Plans Ctrl+Q", u"Plans Ctrl+Q" },
    { "Plans\xE2\x80\xA9" "Budget", u"Plans Budget", u"Plans Budget" },
    { "Plans\tBudget", u"Plans Budget", u"Plans Budget" },
    { "Plans\r\nBudget", u"Plans  Budget", u"Plans \nBudget" },
    { "Invoice\xC2\x9C" "Account locked", u"Invoice\uFFFDAccount locked", u"Invoice\uFFFDAccount locked" },
    { "Invoice\x1B]0;x\x07\x7F", u"Invoice\uFFFD]0;x\uFFFD\uFFFD", u"Invoice\uFFFD]0;x\uFFFD\uFFFD" },
    { "a\x01" "b\xC2\x85" "c", u"a\uFFFDb\uFFFDc", u"a\uFFFDb\uFFFDc" },
  };
  running_server_t fake({ "body" });
  ks::shell::desktop_notifier_t notifier;
  int32_t id = 20;
  for(case_t const& c : cases) {
    notifier.post(mail_notification(c.text, c.text, id++));
    ASSERT_TRUE(wait_for_calls(fake.server(), std::size_t(id - 20))) << c.text;
    notify_call_t const call = fake.server().calls().back();
    EXPECT_EQ(call.summary, QString::fromUtf16(c.summary)) << c.text;
    EXPECT_EQ(call.body, QString::fromUtf16(c.body)) << c.text;
  }

  // Cut to their lengths, the override they opened closed after the replacements.
  std::string const huge = "\xE2\x80\xAE" "x\xE2\x80\xA8\t" + std::string(2000, 'w');
  notifier.post(mail_notification(huge, huge, id++));
  ASSERT_TRUE(wait_for_calls(fake.server(), std::size_t(id - 20)));
  notify_call_t const call = fake.server().calls().back();
  QString const shown = QString::fromUtf16(u"\u202Ex  ") + QString(2000, 'w');
  EXPECT_EQ(call.summary, shown.left(vez::toolkit::maximum_title_length) + QChar(0x2026) + QChar(0x202C));
  EXPECT_EQ(call.body, shown.left(vez::toolkit::maximum_label_length) + QChar(0x2026) + QChar(0x202C));
}

TEST_F(DesktopBus, TheDefaultActionLeadsBackToTheMessage)
{
  running_server_t fake({ "body", "actions" });
  ks::shell::desktop_notifier_t notifier;
  std::vector<plist::dictionary_t> opened;
  notifier.set_opener([&](plist::dictionary_t const& info) { opened.push_back(info); });
  notifier.post(mail_notification("One", "first", 11));
  notifier.post(mail_notification("Two", "second", 12));
  ASSERT_TRUE(wait_for_calls(fake.server(), 2));
  // The second notification's action, again until the notifier has had the
  // server's answer with its id (a loaded machine may be slow to deliver it).
  QElapsedTimer since;
  ASSERT_TRUE(ks::test::pump_both([&] {
    if(opened.empty() && (!since.isValid() || since.elapsed() > 100)) {
      fake.invoke(42, "default");
      since.start();
    }
    return !opened.empty();
  }));
  ks::test::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened.size(), 1u); // once, however often it was invoked
  EXPECT_EQ(opened.front().at("msgID"), plist::any_t(int32_t(12)));
  // An unknown id, another key, or the signal sent by someone other than
  // the notification service opens nothing.
  fake.invoke(77, "default");
  fake.invoke(41, "dismiss");
  QDBusConnection spoofer = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "ks-spoofer");
  QDBusMessage spoofed = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
  spoofed << uint(41) << QString("default");
  spoofer.send(spoofed);
  ks::test::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened.size(), 1u);
  QDBusConnection::disconnectFromBus("ks-spoofer");
}

// The desktop's server started after the program (a session still coming
// up): the notifications before it are lost, but once it runs it is asked
// what it can do, so its notifications lead back to their
// message and a plain server's text is not shown with markup escapes.
TEST_F(DesktopBus, AServerThatStartsLateIsAskedWhatItCanDo)
{
  ks::shell::desktop_notifier_t notifier;
  std::string warnings;
  {
    ks::test::stderr_capture_t const capture;
    notifier.post(mail_notification("Early", "Fish & chips", 20));
    ks::test::pump_both([&] { return capture.text().find("Warning: ") != std::string::npos; });
    warnings = capture.text();
  }
  EXPECT_NE(warnings.find("Warning: The desktop did not show a notification"), std::string::npos) << warnings;

  running_server_t fake({ "body", "actions" });
  notifier.post(mail_notification("Late", "Fish & chips", 21));
  ASSERT_TRUE(wait_for_calls(fake.server(), 1));
  notify_call_t const call = fake.server().calls().front();
  EXPECT_EQ(call.summary, "Late");
  EXPECT_EQ(call.body, "Fish & chips");
  EXPECT_THAT(call.actions, ElementsAre("default", "Show"));
}

struct recording_player_t final : vez::toolkit::sound_player_t {
  std::vector<QString> played;
  bool play(QString const& path) override
  {
    played.push_back(path);
    return true;
  }
};

TEST_F(DesktopBus, SoundsPlayHereAndTheQueueSpacesThemOut)
{
  running_server_t fake({ "body" });
  auto notifier = std::make_shared<ks::shell::desktop_notifier_t>();
  auto player = std::make_shared<recording_player_t>();
  auto const previous = vez::toolkit::set_sound_player(player);
  auto const previous_notifier = notifications::set_notifier(notifier);
  notifications::reset_sound_queue();
  // A sound alone (the "playSound" action): nothing shown, the sound played.
  notifications::content_t sound_only;
  sound_only.category = notifications::action_sound_category;
  auto const first_played = std::chrono::steady_clock::now();
  notifications::queue_notification(sound_only, std::string("Blip"));
  ASSERT_EQ(player->played.size(), 1u);
  EXPECT_TRUE(player->played.front().endsWith("/sounds/Blip.wav"));
  // A second, different sound waits for the first (0.15 s) to end; a
  // machine too busy to get here within its length cannot tell.
  notifications::queue_notification(mail_notification("New", "mail", 3), std::string("Ping"));
  if(std::chrono::steady_clock::now() - first_played < std::chrono::milliseconds(100))
    EXPECT_EQ(player->played.size(), 1u);
  ASSERT_TRUE(ks::test::pump_both([&] { return player->played.size() == 2; }, std::chrono::milliseconds(3000)));
  // The shipped sound's length comes from its file.
  EXPECT_NEAR(notifier->sound_duration("Bell").value_or(0), 0.9, 0.01);
  EXPECT_EQ(notifier->sound_duration("No such sound"), std::nullopt);
  ASSERT_TRUE(wait_for_calls(fake.server(), 1));
  EXPECT_EQ(fake.server().calls().front().hints.value("suppress-sound").toBool(), true);
  notifications::set_notifier(previous_notifier);
  vez::toolkit::set_sound_player(previous);
  notifications::reset_sound_queue();
}

TEST_F(DesktopBus, TheLauncherHearsTheCountAndItsRemoval)
{
  launcher_listener_t listener;
  QDBusConnection listening = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "ks-launcher-listener");
  ASSERT_TRUE(listening.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
    SLOT(update(QDBusMessage))));
  // Probes until the bus routes the signal here, so no update is missed.
  QElapsedTimer since;
  ASSERT_TRUE(ks::test::pump_both([&] {
    if(listener.heard.empty() && (!since.isValid() || since.elapsed() > 50)) {
      QDBusMessage probe = QDBusMessage::createSignal("/probe", "com.canonical.Unity.LauncherEntry", "Update");
      probe << QString("application://probe.desktop") << QVariantMap();
      QDBusConnection::sessionBus().send(probe);
      since.start();
    }
    return !listener.heard.empty();
  }));
  ks::test::pump_for(std::chrono::milliseconds(100));
  listener.heard.clear();

  ks::test::defaults_pin_t const pin({ { "KsUseStandardBadgeLabel", false } });
  VezApplicationIconController& controller = VezApplicationIconController::shared();
  controller.set_launcher_sink(&VezApplicationIconController::send_launcher_update);
  std::vector<vez::toolkit::counter_t> counters(1);
  counters[0].count = 5;
  controller.set_data_source([&] { return counters; });
  ASSERT_TRUE(ks::test::pump_both([&] { return listener.heard.size() >= 1; }));
  EXPECT_EQ(listener.heard[0].first, "application://kestrion.desktop");
  EXPECT_EQ(listener.heard[0].second.value("count").toLongLong(), 5);
  EXPECT_TRUE(listener.heard[0].second.value("count-visible").toBool());
  // Read: the badge goes.
  counters[0].count = 0;
  controller.did_update_counter();
  ASSERT_TRUE(ks::test::pump_both([&] { return listener.heard.size() >= 2; }));
  EXPECT_FALSE(listener.heard[1].second.value("count-visible").toBool());
  // The standard label chosen and no top-right counter: no badge, and none
  // left from before.
  ks::test::defaults_pin_t const standard({ { "KsUseStandardBadgeLabel", true } });
  counters[0].count = 9;
  controller.did_update_counter();
  ASSERT_TRUE(ks::test::pump_both([&] { return listener.heard.size() >= 3; }));
  EXPECT_EQ(listener.heard[2].second.value("count").toLongLong(), 9);
  counters[0].position = "bottomLeft";
  controller.did_update_counter();
  ASSERT_TRUE(ks::test::pump_both([&] { return listener.heard.size() >= 4; }));
  EXPECT_FALSE(listener.heard[3].second.value("count-visible").toBool());
  controller.set_data_source(nullptr);
  QDBusConnection::disconnectFromBus("ks-launcher-listener");
}

} // namespace

#include "desktop_bus_test.moc"
