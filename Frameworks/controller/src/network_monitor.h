#pragma once
// Tells the accounts when the computer's network changed, so that they drop
// dead connections and synchronise again.
//
// With the framer transport (network/connection.h, use_nw_connection) the
// path monitor's status is passed on ("satisfied", "unsatisfied"), at start
// and at every change. Otherwise the kernel's address, link and route events
// are watched through netlink (network/reachability.h, which shares them with
// the accounts' watches of their servers): a burst of them, as a link coming
// up brings, is one change, reported with an empty text once the network has
// been quiet for `quiet_seconds`.
//
// Main thread only; reports are made on the main queue.
#include <functional>
#include <memory>
#include <string>

namespace vez::dispatch {
class timer_t;
}

namespace ks::net {
class network_listener_t;
class path_monitor_t;
}

namespace controller {

class network_monitor_t {
public:
  using callback_t = std::function<void(std::string const& status)>;

  static constexpr double quiet_seconds = 1.0;

  explicit network_monitor_t(callback_t callback);
  ~network_monitor_t();
  network_monitor_t(network_monitor_t const&) = delete;
  network_monitor_t& operator=(network_monitor_t const&) = delete;

  // False when the network's events cannot be watched; the program then runs
  // without word of changes.
  bool start();
  void stop();

private:
  void address_changed();

  callback_t _callback;
  std::unique_ptr<ks::net::network_listener_t> _listener;
  std::unique_ptr<ks::net::path_monitor_t> _path_monitor;
  std::shared_ptr<vez::dispatch::timer_t> _quiet_timer;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace controller
