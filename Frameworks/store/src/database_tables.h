#pragma once
// Name lists of the store.
#include <array>
#include <string_view>

namespace database {

// The pseudo-headers the store keeps for a message (what deleting a message
// clears besides its real headers).
extern std::array<std::string_view, 52> const all_virtual_database_headers;

// The header fields kept for content that decoding produced below another
// part, in byte order (searched by bisection).
extern std::array<std::string_view, 16> const standard_headers;

bool is_standard_header(std::string_view name);

} // namespace database
