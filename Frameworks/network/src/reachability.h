#pragma once
// Whether a host can be reached over the network as it stands, and word when
// that changes: our layer in place of the desktop platform's reachability
// service. It asks the kernel (netlink) for the route to the host's address
// and whether the route's link is up with carrier, and listens to the
// kernel's link, address and route events to ask again. A host name is
// looked up with getaddrinfo on a worker, never on the main thread, when
// watching starts and again after each change of the network. A lookup that
// finds nothing is tried again after 5 s, at doubling pauses up to 300 s:
// a resolver that starts answering (its address given by DHCP or a VPN
// after the link came up) sends no event of its own.
//
// The facts come from a network_source_t: the netlink one, or a test double
// that tests install with set_reachability_source.
//
// Main thread only; changes are reported on the main queue.
#include <network/net_link.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vez::dispatch {
class timer_t;
}

namespace ks::net {

// Bits of a target's flags. Only the first two decide reachability; on Linux
// no route needs a connection to be made first, so connection_required is
// never set here, but readers still honour it.
namespace reachability_flag {
inline constexpr uint32_t reachable = 1u << 1;
inline constexpr uint32_t connection_required = 1u << 2;
inline constexpr uint32_t is_local_address = 1u << 16;
inline constexpr uint32_t is_direct = 1u << 17;
} // namespace reachability_flag

// The kernel's answer for the way to one address.
struct route_t {
  int interface_index = 0;
  bool local = false;   // the address is one of this machine's
  bool gateway = false; // through a router
};

enum class route_lookup_t { found, unreachable, failed };

class network_source_t {
public:
  virtual ~network_source_t() = default;
  // The route the kernel would use; `unreachable` when it has none.
  virtual route_lookup_t route_to(address_t const& address, route_t& route) = 0;
  // Whether the link is up and has carrier; nothing when it cannot be asked.
  virtual std::optional<bool> link_is_running(int interface_index) = 0;
  // The addresses of a name (empty when it does not resolve). Blocks: called
  // on a worker.
  virtual std::vector<address_t> resolve(std::string const& host) = 0;
  // `changed` is called on the main queue after each burst of link, address
  // or route events, until stop_watching. False when events cannot be had.
  virtual bool start_watching(std::function<void()> changed) = 0;
  virtual void stop_watching() = 0;
};

// The kernel's facts through rtnetlink sockets and getaddrinfo.
std::shared_ptr<network_source_t> make_netlink_source();
// The source new targets use: netlink unless a test installed another (null
// brings netlink back).
std::shared_ptr<network_source_t> reachability_source();
void set_reachability_source(std::shared_ptr<network_source_t> source);

// Word of every burst of the network's events, for those who watch the
// network as a whole rather than one host. A source has a single watcher:
// the layer shares it between these and the targets below, so that neither
// takes the events from the other. Stops when destroyed.
class network_listener_t {
public:
  // Null when the network's events cannot be watched.
  static std::unique_ptr<network_listener_t> create(std::function<void()> changed);
  ~network_listener_t();
  network_listener_t(network_listener_t const&) = delete;
  network_listener_t& operator=(network_listener_t const&) = delete;

private:
  network_listener_t() = default;
  std::shared_ptr<network_source_t> _source;
  std::function<void()> _changed;

  friend struct reachability_registry_t;
};

// One watched host.
class reachability_t {
public:
  using callback_t = std::function<void(uint32_t flags)>;

  static std::unique_ptr<reachability_t> create_with_address(address_t const& address);
  // No lookup happens before schedule().
  static std::unique_ptr<reachability_t> create_with_name(std::string const& host);
  ~reachability_t();
  reachability_t(reachability_t const&) = delete;
  reachability_t& operator=(reachability_t const&) = delete;

  // Called with the new flags whenever they change while scheduled.
  void set_callback(callback_t callback) { _callback = std::move(callback); }
  // Starts watching (and, for a name, its lookup); false when the network's
  // events cannot be watched.
  bool schedule();
  void unschedule();
  // The flags as they stand; false when they cannot be read (a name whose
  // lookup has not answered yet, or a kernel that does not answer).
  bool get_flags(uint32_t& flags);
  // For a name, a fresh lookup on a worker, whose answer is reported like a
  // change of the network; for an address, nothing. Polls ask for it: a
  // resolver that comes back sends no link or route event.
  void look_again();

  bool is_name() const { return !_host.empty(); }

private:
  reachability_t() = default;
  void network_changed();
  // Calls back when the flags differ from those last reported.
  void report_if_changed();
  void start_lookup();
  void lookup_answered(std::vector<address_t> addresses);
  std::optional<uint32_t> compute_flags();

  std::shared_ptr<network_source_t> _source;
  std::optional<address_t> _address;
  std::string _host;
  std::optional<std::vector<address_t>> _resolved;
  std::optional<uint32_t> _last_reported;
  callback_t _callback;
  bool _scheduled = false;
  // Lookups answer on the main queue; a late answer of an older lookup, or
  // one for a target that is gone, is dropped.
  uint64_t _lookup_generation = 0;
  std::shared_ptr<reachability_t*> _self;
  // The next lookup after one that found nothing, and its pause.
  std::shared_ptr<vez::dispatch::timer_t> _lookup_retry;
  double _lookup_retry_delay = 0;

  friend struct reachability_registry_t;
};

} // namespace ks::net
