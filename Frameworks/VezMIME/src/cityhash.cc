/*
 * Hashes a byte string to 64 bits by a route chosen from its length: up to 16, 32 or 64 bytes each
 * have their own mixing function, and longer input runs through a loop over 64-byte chunks. The
 * routes read words from both ends of the input, so the reads may overlap and no padding is
 * needed. All arithmetic is unsigned and relies on wrapping modulo 2^64. Constants, rotation
 * counts and the order of the steps all shape the result, so changing one changes stored keys.
 */
#include "cityhash.h"

#include <cstring>
#include <utility>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Words are little-endian whatever the machine.
uint64_t fetch64(char const* p)
{
  unsigned char b[8];
  std::memcpy(b, p, 8);
  uint64_t res = 0;
  // Starts at the last byte so that b[0] ends up lowest: the bytes 01 02 followed by six zeros
  // give 0x0201.
  for(int i = 7; i >= 0; --i)
    res = res << 8 | b[i];
  return res;
}

uint32_t fetch32(char const* p)
{
  unsigned char b[4];
  std::memcpy(b, p, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t rotate(uint64_t value, int shift)
{
  // A shift of 0 is handled apart because shifting a 64-bit value by 64 is undefined.
  return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

uint64_t shift_mix(uint64_t value) { return value ^ (value >> 47); }

uint64_t bswap(uint64_t value) { return __builtin_bswap64(value); }

uint64_t hash_len16(uint64_t u, uint64_t v, uint64_t mul)
{
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

uint64_t hash_len16(uint64_t u, uint64_t v) { return hash_len16(u, v, kMul); }

uint64_t hash_len_0_to_16(char const* s, size_t len)
{
  if(len >= 8) {
    uint64_t const mul = k2 + len * 2;
    uint64_t const a = fetch64(s) + k2;
    // The second word ends at the last byte and may overlap the first: for 10 bytes the reads
    // cover 0 to 7 and 2 to 9.
    uint64_t const b = fetch64(s + len - 8);
    uint64_t const c = rotate(b, 37) * mul + a;
    uint64_t const d = (rotate(a, 25) + b) * mul;
    return hash_len16(c, d, mul);
  }
  if(len >= 4) {
    uint64_t const mul = k2 + len * 2;
    uint64_t const a = fetch32(s);
    return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
  }
  if(len > 0) {
    uint8_t const a = static_cast<uint8_t>(s[0]);
    // For one byte all three picks are s[0]; for three bytes they are s[0], s[1] and s[2].
    uint8_t const b = static_cast<uint8_t>(s[len >> 1]);
    uint8_t const c = static_cast<uint8_t>(s[len - 1]);
    uint32_t const y = uint32_t(a) + (uint32_t(b) << 8);
    uint32_t const z = static_cast<uint32_t>(len) + (uint32_t(c) << 2);
    return shift_mix(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

uint64_t hash_len_17_to_32(char const* s, size_t len)
{
  uint64_t const mul = k2 + len * 2;
  uint64_t const a = fetch64(s) * k1;
  uint64_t const b = fetch64(s + 8);
  // With 17 bytes the four words start at 0, 8, 9 and 1, so every byte is read and none lies
  // outside the input.
  uint64_t const c = fetch64(s + len - 8) * mul;
  uint64_t const d = fetch64(s + len - 16) * k2;
  return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

uint64_t hash_len_33_to_64(char const* s, size_t len)
{
  uint64_t const mul = k2 + len * 2;
  uint64_t a = fetch64(s) * k2;
  uint64_t b = fetch64(s + 8);
  uint64_t const c = fetch64(s + len - 24);
  uint64_t const d = fetch64(s + len - 32);
  uint64_t const e = fetch64(s + 16) * k2;
  uint64_t const f = fetch64(s + 24) * 9;
  uint64_t const g = fetch64(s + len - 8);
  uint64_t const h = fetch64(s + len - 16) * mul;
  uint64_t const u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
  uint64_t const v = ((a + g) ^ d) + f + 1;
  uint64_t const w = bswap((u + v) * mul) + h;
  uint64_t const x = rotate(e + f, 42) + c;
  uint64_t const y = (bswap((v + w) * mul) + g) * mul;
  uint64_t const z = e + f + c;
  a = bswap((x + z) * mul + y) + b;
  b = shift_mix((z + a) * mul + d + h) * mul;
  return b + x;
}

using pair_t = std::pair<uint64_t, uint64_t>;

pair_t weak_hash_len32_with_seeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b)
{
  // The order matters: c keeps a after w is added but before x and y are, and the second result
  // needs that earlier value.
  a += w;
  b = rotate(b + a + z, 21);
  uint64_t const c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return { a + z, b + c };
}

pair_t weak_hash_len32_with_seeds(char const* s, uint64_t a, uint64_t b)
{
  return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

} // namespace

uint64_t CityHash64(char const* s, size_t len)
{
  if(len == 0)
    return k2; // also when s is null
  if(len <= 16)
    return hash_len_0_to_16(s, len);
  if(len <= 32)
    return hash_len_17_to_32(s, len);
  if(len <= 64)
    return hash_len_33_to_64(s, len);

  // For longer input, 56 bytes of state are kept: v, w, x, y and z.
  uint64_t x = fetch64(s + len - 40);
  uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
  uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
  pair_t v = weak_hash_len32_with_seeds(s + len - 64, len, z);
  pair_t w = weak_hash_len32_with_seeds(s + len - 32, y + k1, x);
  x = x * k1 + fetch64(s);

  // Whole 64-byte chunks, the last one possibly overlapping the tail read above.
  size_t left = (len - 1) & ~size_t(63);
  // At least 65 bytes arrive here, so left starts as a nonzero multiple of 64 and reaches exactly
  // 0. 128 bytes give one round and 200 give three; the 1 to 64 bytes left over were already read
  // from the end.
  do {
    x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
    y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + fetch64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    // v is replaced after x, y and z have used its old value, and w then needs the new z and y, so
    // these lines can't be reordered.
    v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
    w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    left -= 64;
  } while(left != 0);
  return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z,
                    hash_len16(v.second, w.second) + x);
}
