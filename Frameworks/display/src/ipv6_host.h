#pragma once
// The one spelling of an IPv6 host that the tracker rules and the URLs they
// judge are both brought to, so that a rule naming an address sees every way
// a URL can write it. The URL parser decodes percent escapes inside the
// brackets and keeps a zone ("%25eth0") only to pick the interface; zeros
// may be left out or written, hexadecimal is of either case, and the last
// 32 bits may be dotted. All of these reach one address.
//
// Pure functions of their argument; any thread. Nothing (no failure
// message) for text that is no IPv6 address: the caller keeps it as it was.
#include <optional>
#include <string>
#include <string_view>

namespace ipv6_host {

// For an IPv6 address, with or without its brackets: "[...]" with the
// address written as the URL serialiser writes it (lower case, no leading
// zeros, the longest run of two or more zero groups as "::"), no zone; or,
// for an address mapping an IPv4 one (::ffff:a.b.c.d), that IPv4 address
// dotted, as a URL naming it by IPv4 is judged.
std::optional<std::string> canonical(std::string_view host);

} // namespace ipv6_host
