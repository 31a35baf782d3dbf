#pragma once
// Word of the computer going to sleep and waking, from the login manager
// ("org.freedesktop.login1", signal "PrepareForSleep" on the system bus:
// true before the system sleeps, false once it woke).
//
// After a sleep the server connections may be dead without the sockets
// knowing: a connection in IDLE would then wait for mail that never comes.
// The shell hands the wake to the account managers, which break their IDLE
// and send what waits. The wake is handed over from the core's main queue,
// never from inside Qt's loop while the core holds it (an alert, a nested
// wait), so it cannot enter the store in the middle of a batch.
//
// With "KsMonitorReachability" set, both events are logged on stderr.
// Without a system bus or login manager nothing is heard and the program
// goes on; the network watch still notices a link that came back.
//
// Main thread only (Qt's loop delivers the bus's signals).
#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>

#include <functional>

namespace ks::shell {

class sleep_watch_t final : public QObject {
  Q_OBJECT
public:
  using wake_t = std::function<void()>;

  // Listens on `bus` (the system bus in the program, a private one in tests).
  sleep_watch_t(QDBusConnection bus, wake_t on_wake);
  ~sleep_watch_t() override;

  // False when the bus is not there or refused the subscription.
  bool listening() const { return _listening; }

private Q_SLOTS:
  void prepare_for_sleep(bool sleeping);

private:
  QDBusConnection _bus;
  wake_t _on_wake;
  bool _listening = false;
};

} // namespace ks::shell
