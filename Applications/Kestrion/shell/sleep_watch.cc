#include "sleep_watch.h"

#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <cstdio>
#include <utility>

namespace ks::shell {

namespace {

QString const login_service = QStringLiteral("org.freedesktop.login1");
QString const login_path = QStringLiteral("/org/freedesktop/login1");
QString const login_interface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

sleep_watch_t::sleep_watch_t(QDBusConnection bus, wake_t on_wake) : _bus(std::move(bus)), _on_wake(std::move(on_wake))
{
  if(_bus.isConnected())
    _listening = _bus.connect(login_service, login_path, login_interface, QStringLiteral("PrepareForSleep"), this, SLOT(prepare_for_sleep(bool)));
}

sleep_watch_t::~sleep_watch_t()
{
  if(_listening)
    _bus.disconnect(login_service, login_path, login_interface, QStringLiteral("PrepareForSleep"), this, SLOT(prepare_for_sleep(bool)));
}

void sleep_watch_t::prepare_for_sleep(bool sleeping)
{
  bool const logged = vez::defaults::get_bool("KsMonitorReachability");
  if(sleeping) {
    if(logged)
      std::fputs("Reachability: NSWorkspaceWillSleepNotification\n", stderr);
    return;
  }
  // The signal comes from Qt's loop, which also runs while the core holds
  // it; the accounts hear of the wake once the core's queue is free.
  vez::dispatch::main_queue().async([watch = QPointer<sleep_watch_t>(this), logged] {
    if(!watch)
      return;
    if(logged)
      std::fputs("Reachability: NSWorkspaceDidWakeNotification\n", stderr);
    if(watch->_on_wake)
      watch->_on_wake();
  });
}

} // namespace ks::shell
