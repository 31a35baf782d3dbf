#include "watch.h"

#include <foundation/dispatch_timer.h>
#include <network/net_link.h>
#include <platform/clock.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

namespace ks::connection {

namespace {

constexpr double first_delay = 5;
constexpr double last_doubling_below = 3600;

} // namespace

state_t state_for_flags(uint32_t flags)
{
  bool const reachable = flags & net::reachability_flag::reachable;
  bool const connection_required = flags & net::reachability_flag::connection_required;
  return reachable && !connection_required ? connection::reachable : connection::unreachable;
}

watch_t::~watch_t()
{
  set_hostname("");
  _timer.reset();
}

bool watch_t::is_polling() const
{
  return _timer && !_timer->has_fired();
}

void watch_t::cleanup_target()
{
  if(!_target)
    return;
  _target->unschedule();
  _target.reset();
}

void watch_t::set_hostname(std::string const& host)
{
  _hostname = host;
  cleanup_target();
  if(host.empty())
    return;

  // Only a literal address resolves here: a name is never looked up on the
  // calling thread.
  addrinfo hints {};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if(net::is_host_name_text(host) && ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found)
  {
    net::address_t address;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    _target = net::reachability_t::create_with_address(address);
  }
  else
  {
    if(found)
      ::freeaddrinfo(found);
    _target = net::reachability_t::create_with_name(host);
  }

  _target->set_callback([this](uint32_t flags) { perform_callback(state_for_flags(flags)); });
  if(!_target->schedule())
  {
    std::fprintf(stderr, "Failed to watch connection (%s). Error: %d\n", host.c_str(), errno);
    cleanup_target();
    return;
  }
  uint32_t flags = 0;
  if(_target->get_flags(flags))
    perform_callback(state_for_flags(flags));
}

void watch_t::perform_callback(state_t state)
{
  if(state == _state)
    return;
  _state = state;
  if(callback)
    callback(state, user_data);
  _timer.reset();
  if(_state == unreachable)
  {
    _delay = first_delay;
    arm_timer();
  }
}

void watch_t::arm_timer()
{
  // A clock set back does not hold the next look beyond its delay.
  _timer = vez::dispatch::timer_t::wall_clock_delay(double(_delay), vez::dispatch::qos_default,
    [this] { timer_triggered(); });
}

void watch_t::timer_triggered()
{
  // Nothing is watched any more: there is nothing to look at, and a look
  // would bring no news to anyone.
  if(!_target)
    return;
  uint32_t flags = 0;
  bool const readable = _target->get_flags(flags);
  if(readable)
    _state = state_for_flags(flags);
  if(_state == unreachable)
  {
    // The cached addresses of a name may be what keeps it unreachable; the
    // answer of a new lookup is reported through the callback.
    _target->look_again();
    if(_delay < last_doubling_below)
      _delay *= 2;
    arm_timer();
    return;
  }
  std::fprintf(stderr, "Unexpected reachable server after %.0f seconds delay: %s\n", _delay, _hostname.c_str());
}

} // namespace ks::connection
