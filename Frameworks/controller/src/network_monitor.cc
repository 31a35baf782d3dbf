#include <controller/network_monitor.h>

#include <network/connection.h>
#include <network/path_monitor.h>
#include <network/reachability.h>

#include <foundation/dispatch_timer.h>

namespace controller {

network_monitor_t::network_monitor_t(callback_t callback) : _callback(std::move(callback)) { }

network_monitor_t::~network_monitor_t()
{
  stop();
}

bool network_monitor_t::start()
{
  stop();
  if(ks::use_nw_connection())
  {
    _path_monitor = std::make_unique<ks::net::path_monitor_t>();
    return _path_monitor->start([this](std::string const& status) { _callback(status); });
  }
  // Shared with the accounts' watches of their servers, which hear the same
  // events.
  std::weak_ptr<bool> const alive = _alive;
  _listener = ks::net::network_listener_t::create([this, alive] {
    if(alive.lock())
      address_changed();
  });
  return _listener != nullptr;
}

void network_monitor_t::stop()
{
  if(_path_monitor)
    _path_monitor->stop();
  _path_monitor.reset();
  _listener.reset();
  _quiet_timer.reset();
}

void network_monitor_t::address_changed()
{
  // Every event of a burst pushes the report back; the last one sets it off.
  _quiet_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, quiet_seconds, vez::dispatch::qos_default,
    [this] { _callback(std::string()); });
}

} // namespace controller
