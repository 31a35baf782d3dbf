/*
 * Keeps one optional set of test overrides behind a mutex and translates a connection's host and
 * port through it. Readers get a copy, so one that is already working is not disturbed by a later
 * change.
 */
#include "discovery_network.h"

#include <foundation/text.h>
#include <network/net_link.h>

#include <mutex>

namespace ks::wizard {
namespace {

std::mutex overrides_mutex;
std::optional<network_overrides_t> current_overrides;

} // namespace

void set_network_overrides_for_testing(std::optional<network_overrides_t> overrides)
{
  // The probes' TLS goes through the connection layer's link.
  net::set_extra_ca_file_for_testing(overrides && !overrides->ca_file.empty() ? std::optional(overrides->ca_file) : std::nullopt);
  std::lock_guard lock(overrides_mutex);
  current_overrides = std::move(overrides);
}

std::optional<network_overrides_t> network_overrides()
{
  std::lock_guard lock(overrides_mutex);
  return current_overrides;
}

std::optional<std::pair<std::string, std::uint16_t>> connection_target(std::string const& host, std::uint16_t port)
{
  std::optional<network_overrides_t> const overrides = network_overrides();
  if(!overrides)
    return std::make_pair(host, port);
  auto const address = overrides->hosts.find(text::ascii_lowercase(host));
  if(address == overrides->hosts.end())
    return std::nullopt;
  auto const mapped = overrides->ports.find(port);
  // A port without a mapping is kept: with only 443 mapped to 8443, a connection to 993 goes to
  // the mapped address at 993.
  return std::make_pair(address->second, mapped == overrides->ports.end() ? port : mapped->second);
}

} // namespace ks::wizard
