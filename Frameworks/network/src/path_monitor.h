#pragma once
// Whether this machine has a way out to the Internet, and word when that
// changes: our layer in place of the desktop platform's network path
// monitor, which the framer transport's accounts follow instead of watching
// each server host.
//
// The path is "satisfied" while the kernel has a route with a running link
// to an address outside every local network (a documentation address for
// IPv4 and one for IPv6; nothing is ever sent to them), "unsatisfied" while
// it has none. It is asked through the reachability layer (reachability.h),
// so the netlink source or its test double gives the facts, and a change is
// reported on the main queue.
//
// Main thread only.
#include <network/reachability.h>

#include <functional>
#include <memory>
#include <string>

namespace ks::net {

class path_monitor_t {
public:
  using callback_t = std::function<void(std::string const& status)>;

  path_monitor_t();
  ~path_monitor_t();
  path_monitor_t(path_monitor_t const&) = delete;
  path_monitor_t& operator=(path_monitor_t const&) = delete;

  // Starts watching; the callback hears the first status (at once when the
  // kernel answers) and every change. False when the network's events cannot
  // be watched.
  bool start(callback_t callback);
  void stop();

  // "satisfied" or "unsatisfied"; "unknown" before start or when the kernel
  // does not answer.
  std::string const& status() const { return _status; }

private:
  void update();

  std::unique_ptr<reachability_t> _ipv4;
  std::unique_ptr<reachability_t> _ipv6;
  callback_t _callback;
  std::string _status = "unknown";
};

} // namespace ks::net
