#pragma once
// The digest under the CRAM-MD5 response (see connection_t's SASL builders).
#include <array>
#include <cstddef>
#include <cstdint>

namespace ks {

std::array<std::uint8_t, 16> md5(void const* bytes, std::size_t length);

} // namespace ks
