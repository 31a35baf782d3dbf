#include "path_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace ks::net {

namespace {

// TEST-NET-1 and the IPv6 documentation prefix: never local, so the kernel
// answers with the route it would use for the Internet at large.
address_t outside_address(int family)
{
  address_t address;
  if(family == AF_INET)
  {
    auto* const in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &in->sin_addr);
    address.length = sizeof(sockaddr_in);
  }
  else
  {
    auto* const in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::1", &in6->sin6_addr);
    address.length = sizeof(sockaddr_in6);
  }
  return address;
}

} // namespace

path_monitor_t::path_monitor_t() = default;

path_monitor_t::~path_monitor_t()
{
  stop();
}

bool path_monitor_t::start(callback_t callback)
{
  stop();
  _callback = std::move(callback);
  _ipv4 = reachability_t::create_with_address(outside_address(AF_INET));
  _ipv6 = reachability_t::create_with_address(outside_address(AF_INET6));
  _ipv4->set_callback([this](uint32_t) { update(); });
  _ipv6->set_callback([this](uint32_t) { update(); });
  if(!_ipv4->schedule() || !_ipv6->schedule())
  {
    stop();
    return false;
  }
  // The first answer is reported too, as the status the path starts with.
  update();
  return true;
}

void path_monitor_t::stop()
{
  _ipv4.reset();
  _ipv6.reset();
  _callback = nullptr;
  _status = "unknown";
}

void path_monitor_t::update()
{
  bool known = false;
  bool reachable = false;
  for(reachability_t* target : { _ipv4.get(), _ipv6.get() })
  {
    uint32_t flags = 0;
    if(!target || !target->get_flags(flags))
      continue;
    known = true;
    reachable = reachable || (flags & reachability_flag::reachable);
  }
  if(!known)
    return;
  std::string const status = reachable ? "satisfied" : "unsatisfied";
  if(status == _status)
    return;
  _status = status;
  if(_callback)
    _callback(_status);
}

} // namespace ks::net
