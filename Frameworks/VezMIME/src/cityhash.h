#pragma once
// The 64-bit string hash of the program (CityHash64, version 1.1). Stored header
// values, message identifiers and marker identifiers are keyed by it, so its results
// must never change.
//
// Our own code of the published algorithm, reading little-endian words through
// memcpy, so results depend on neither alignment nor byte order.
#include <cstddef>
#include <cstdint>

uint64_t CityHash64(char const* bytes, size_t length);
