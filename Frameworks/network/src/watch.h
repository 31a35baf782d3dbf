#pragma once
// Tells an account when its server's host becomes reachable or unreachable.
// It watches one host through the reachability layer (reachability.h) and
// calls a plain function with the new state on every change. Because the way
// back from "unreachable" is not trusted to be reported, it also looks again
// on a timer while the host is unreachable: after 5 s, then at doubling
// delays up to 5120 s, then every 5120 s. A name is looked up again at each
// look, and a lookup that finds it reachable is reported like any change.
//
// One watch lives in each account, which sets `callback` and `user_data`
// before the first set_hostname. Main thread only: reports arrive on the
// main queue, and the callback runs inside them.
#include <network/reachability.h>

#include <memory>
#include <string>

namespace vez::dispatch {
class timer_t;
}

namespace ks::connection {

enum state_t : int { reachable = 0, unreachable = 1 };

// Of the flags only reachable and connection_required count: the host is
// reachable when the first is set and the second is not.
state_t state_for_flags(uint32_t flags);

class watch_t {
public:
  using callback_t = void (*)(state_t state, void* user_data);

  watch_t() = default;
  // Stops watching, then cancels a pending look.
  ~watch_t();
  watch_t(watch_t const&) = delete;
  watch_t& operator=(watch_t const&) = delete;

  // Watches `host` instead of the host before; "" stops watching. A literal
  // IPv4 or IPv6 address is watched as an address, anything else as a name
  // (looked up only once watching has started). A host reachable at once is
  // reported at once; one unreachable at once is not (the state starts
  // unreachable). State and a pending look survive a new host.
  void set_hostname(std::string const& host);

  callback_t callback = nullptr;
  void* user_data = nullptr;

  state_t state() const { return _state; }
  std::string const& hostname() const { return _hostname; }
  // The delay of the pending look, and whether one is pending.
  double delay() const { return _delay; }
  bool is_polling() const;
  bool is_watching() const { return _target != nullptr; }

private:
  void cleanup_target();
  void perform_callback(state_t state);
  void arm_timer();
  void timer_triggered();

  std::unique_ptr<net::reachability_t> _target;
  state_t _state = unreachable;
  std::string _hostname;
  std::shared_ptr<vez::dispatch::timer_t> _timer;
  double _delay = 0;
};

} // namespace ks::connection
