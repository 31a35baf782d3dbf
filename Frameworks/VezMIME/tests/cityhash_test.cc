/*
 * Pins CityHash64 to fixed 64-bit results, so a change to the algorithm shows up as a mismatch.
 * The reference test hashes generated buffers from 1 to 4096 bytes and three short texts. The
 * alignment test takes its expected values from CityHash64 itself, so it proves independence from
 * the start address and leaves correctness to the reference values.
 */
#include <VezMIME/cityhash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A fixed pseudo-random byte sequence, the same one the reference values were
// computed over.
std::vector<char> lcg_bytes(size_t n)
{
  // The state restarts at 1 on each call, so a shorter sequence is a prefix of a longer one. The
  // first step gives 1103527590; shifted right by 16 that is 16838, whose low byte is 0xc6.
  std::vector<char> res(n);
  uint32_t state = 1;
  for(size_t i = 0; i < n; ++i) {
    state = (state * 1103515245u + 12345u) & 0x7fffffffu;
    res[i] = static_cast<char>((state >> 16) & 0xff);
  }
  return res;
}

} // namespace

TEST(CityHash64, EmptyInputIsK2)
{
  EXPECT_EQ(CityHash64("", 0), 0x9ae16a3b2f90404fULL);
  // With length 0 the pointer must not be read, so null has to give the same value as an empty
  // string.
  EXPECT_EQ(CityHash64(nullptr, 0), 0x9ae16a3b2f90404fULL);
}

TEST(CityHash64, ReferenceValuesForEveryLengthClass)
{
  // Buffers are sized exactly, so a read past the input is caught by the sanitizer.
  struct { size_t length; uint64_t expected; } const cases[] = {
    { 1, 0xfeb9fd2cf92ad2cbULL }, { 2, 0xdd3a21dda861fb8eULL }, { 3, 0x0f01a749d589fbf5ULL },
    { 4, 0x05dea1c007ce5e7fULL }, { 5, 0x54a62d371d4e10c2ULL }, { 6, 0xc3e3549e195778f4ULL },
    { 7, 0x829809973cee9ed0ULL }, { 8, 0xd46320553f7dda50ULL }, { 9, 0xee10dcb945f90783ULL },
    { 12, 0x26f2d88ed2a71aadULL }, { 15, 0xd6ec74cc88c2cc4eULL }, { 16, 0xe696c9e0e90e8610ULL },
    { 17, 0x145a36765689f0b3ULL }, { 20, 0xae01ac1d13febb6bULL }, { 24, 0xf80c2f1f2bb7c0edULL },
    { 31, 0xa7891841e8794eccULL }, { 32, 0x5de87924722624f9ULL }, { 33, 0x8ba69c8945ffc93aULL },
    { 40, 0x0b6e0450c920981bULL }, { 48, 0x583904e0f5bd0ed3ULL }, { 56, 0xc9a1e71f047bf1b4ULL },
    { 63, 0xe60167af7818a82dULL }, { 64, 0x5e01f4a66943fe63ULL }, { 65, 0x5c18ec1c0f4d6814ULL },
    { 96, 0xcc1d7d78d4a6125eULL }, { 127, 0x38e533f7a39d00cbULL }, { 128, 0x40fb3574767644c9ULL },
    { 129, 0x3867c7c8610d8336ULL }, { 200, 0x3d0801b6337dce09ULL }, { 255, 0xcb67af7c6758e62fULL },
    { 256, 0x9a3e3dff08a342a3ULL }, { 257, 0xaa45cbff042684c6ULL }, { 1000, 0xd134bda888e879f4ULL },
    { 4096, 0xfdc733fbb58aae79ULL },
  };
  for(auto const& c : cases) {
    std::vector<char> const data = lcg_bytes(c.length);
    EXPECT_EQ(CityHash64(data.data(), data.size()), c.expected) << c.length << " bytes";
  }

  struct { char const* text; uint64_t expected; } const texts[] = {
    { "abc", 0x24a5b3a074e7f369ULL },
    { "hello world", 0x588fb7478bd6b01bULL },
    { "The quick brown fox jumps over the lazy dog", 0xc268724928feca7dULL },
  };
  for(auto const& t : texts)
    EXPECT_EQ(CityHash64(t.text, std::strlen(t.text)), t.expected) << t.text;
}

TEST(CityHash64, AlignmentDoesNotMatter)
{
  std::vector<char> const data = lcg_bytes(300);
  for(size_t length : { 3u, 7u, 16u, 30u, 50u, 70u, 200u }) {
    uint64_t const expected = CityHash64(data.data(), length);
    for(size_t offset = 1; offset < 8; ++offset) {
      // The input starts 1 to 7 bytes into the allocation and ends exactly where it ends.
      std::vector<char> shifted(offset + length);
      std::memcpy(shifted.data() + offset, data.data(), length);
      EXPECT_EQ(CityHash64(shifted.data() + offset, length), expected) << length << " at " << offset;
    }
  }
}
