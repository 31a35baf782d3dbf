#pragma once
// Loopback ports for the peers tests start (servers, proxies).
#include <cstdint>

namespace ks::test {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be had).
std::uint16_t free_loopback_port();
// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool accepts_connections(std::uint16_t port);

} // namespace ks::test
