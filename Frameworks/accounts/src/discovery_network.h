#pragma once
// Where the account setup discovery's own connections go (its HTTP requests,
// DNS queries and probes). Normally: the system's resolver, the system's CA
// store, the ports the methods name.
//
// Tests replace that with a closed world: the host names they map go to a
// numeric address, the service ports they map (443, 993, ...) to their own
// servers' ports, their CA is trusted and their DNS server is asked. A host
// the map does not name then fails as unknown, so no test reaches outside
// this machine. Certificate verification is never switched off.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ks::wizard {

struct network_overrides_t {
  std::map<std::string, std::string> hosts;      // lower-case host name → numeric address
  std::map<std::uint16_t, std::uint16_t> ports;  // port of the method → port to use
  std::string ca_file;                           // PEM; empty: the system store
  std::string nameserver;                        // numeric IPv4 address; empty: the system's
  std::uint16_t nameserver_port = 53;
};

// Any thread; connections started afterwards use it.
void set_network_overrides_for_testing(std::optional<network_overrides_t> overrides);
std::optional<network_overrides_t> network_overrides();

// With overrides: the numeric address and port a connection to (host, port)
// goes to, or none when the map does not name the host. Without: the host
// and port themselves.
std::optional<std::pair<std::string, std::uint16_t>> connection_target(std::string const& host, std::uint16_t port);

} // namespace ks::wizard
