#pragma once
// A network double for the reachability watch of the account tests.
#include <network/reachability.h>

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks::test {

// Every route is there or none is; flipping it reports a network change.
struct network_switch_t : net::network_source_t {
  explicit network_switch_t(bool up_at_start = true) : up(up_at_start) {}

  bool up;
  std::function<void()> changed;

  net::route_lookup_t route_to(net::address_t const&, net::route_t& route) override
  {
    route.interface_index = 1;
    route.gateway = true;
    return up ? net::route_lookup_t::found : net::route_lookup_t::unreachable;
  }
  std::optional<bool> link_is_running(int) override { return true; }
  std::vector<net::address_t> resolve(std::string const&) override
  {
    net::address_t address;
    address.storage.ss_family = AF_INET;
    address.length = sizeof(sockaddr_in);
    return { address };
  }
  bool start_watching(std::function<void()> callback) override
  {
    changed = std::move(callback);
    return true;
  }
  void stop_watching() override { changed = nullptr; }
  void flip(bool state)
  {
    up = state;
    if(changed)
      changed();
  }
};

} // namespace ks::test
