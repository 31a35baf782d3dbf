/*
 * Checks the steps of version comparison and then the comparison itself: splitting a text into
 * components, dropping trailing zeroes, recognising numbers, and ordering whole versions. The
 * ordering table goes through both forms of VezCompareVersionStrings, C strings and cf::string_t,
 * and a few checks of version::less follow.
 */
#include <foundation/no_header_value.h>
#include <foundation/platform_string.h>
#include <foundation/version.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using strings = std::vector<std::string>;

TEST(Version, Components)
{
  struct { char const* text; strings expected; } const cases[] = {
    { "1.2-beta", { "1", ".", "2", "-", "beta" } },
    { "1.", { "1", "." } },
    { ".1", { "", ".", "1" } },
    { "1..2", { "1", ".", "", ".", "2" } },
    { "1.0+build.5", { "1", ".", "0", "+", "build", ".", "5" } },
    { "", {} },
    { "abc", { "abc" } },
  };
  // Separators are components of their own, and a missing part before one is kept as an empty
  // string, so ".1" gives "", "." and "1". Nothing is added after a final separator: "1." gives
  // just "1" and ".".
  for(auto const& c : cases)
    EXPECT_EQ(version::components(c.text), c.expected) << c.text;
}

TEST(Version, StripTrailingZeroes)
{
  struct { char const* text; strings expected; } const cases[] = {
    { "1.0.0", { "1" } },
    { "1.2.0-beta", { "1", ".", "2", "-", "beta" } },
    { "0", {} },
    { "0.0", {} },
    { "00.000", {} },
    { "1.-0", { "1", ".", "", "-", "0" } },
    { "1.0.", { "1", ".", "0", "." } },
    { "1.10", { "1", ".", "10" } },
    { "0.1.0", { "0", ".", "1" } },
    { "-0", { "", "-", "0" } },
    { "beta.0", { "beta", ".", "0" } },
  };
  // Zeroes are dropped at the end of the dotted part, even with a suffix behind it: "1.2.0-beta"
  // loses ".0" and keeps "-beta". A zero after the dash stays, as does one followed by a last dot
  // ("1.0.").
  for(auto const& c : cases)
    EXPECT_EQ(version::strip_trailing_zeroes(version::components(c.text)), c.expected) << c.text;
}

TEST(Version, IsNumeric)
{
  EXPECT_TRUE(version::is_numeric("0"));
  EXPECT_TRUE(version::is_numeric("0012"));
  // The digits need not fit a 64-bit integer, so a true result does not mean that the text can be
  // converted to one.
  EXPECT_TRUE(version::is_numeric("99999999999999999999999"));
  for(char const* text : { "", "1a", "-1", "+1", " 1", "١" })
    EXPECT_FALSE(version::is_numeric(text)) << text;
}

TEST(Version, Order)
{
  // Each pair in ascending order, or equal; both directions are checked.
  struct { char const* a; char const* b; int expected; } const cases[] = {
    { "1.0", "1.0.0", 0 },
    { "1", "1.0", 0 },
    { "01.2", "1.2", 0 },
    { "1.2", "1.10", -1 },
    { "1.9.9", "2", -1 },
    { "1.0-beta", "1.0", -1 },
    { "1.0-alpha", "1.0-beta", -1 },
    { "1.0-2", "1.0-beta", -1 },
    { "1.0+build5", "1.0", 0 },
    { "1.0+a", "1.0+b", 0 },
    { "1.0+x", "1.0.1", -1 },
    { "1.1-beta", "1.1", -1 },
    { "1.1", "1.1.1-beta", -1 },
    { "1.0-beta.2", "1.0-beta.10", -1 },
    { "", "0", 0 },
    // A version that strips to nothing is zero, not equal to everything.
    { "0", "1", -1 },
    { "0.0", "2.0", -1 },
    { "", "1", -1 },
    { "0", "0.1", -1 },
    { "0.0.0", "0.0.1-beta", -1 },
    { "0-beta", "0", -1 },
    { "1.", "1.5", -1 },
    { nullptr, "0", -1 },
    { nullptr, "", -1 },
    { nullptr, nullptr, 0 },
    // Numbers past 64 bits still order by value.
    { "1.9223372036854775807", "1.9223372036854775808", -1 },
    { "1.99999999999999999999", "1.100000000000000000000", -1 },
    { "1.000099999999999999999999", "1.99999999999999999999", 0 },
    { "18446744073709551616", "18446744073709551617", -1 },
  };
  // Results must be exactly -1, 0 or 1, as the swapped call is compared with the negated value.
  // Numbers go by value, not by text: twenty nines sort below a one with twenty zeroes, and
  // leading zeroes make no difference.
  for(auto const& c : cases) {
    EXPECT_EQ(VezCompareVersionStrings(c.a, c.b), c.expected) << (c.a ? c.a : "nil") << " vs " << (c.b ? c.b : "nil");
    EXPECT_EQ(VezCompareVersionStrings(c.b, c.a), -c.expected) << (c.b ? c.b : "nil") << " vs " << (c.a ? c.a : "nil");
    // A null C string becomes a default-constructed cf::string_t, not an empty text, because null
    // sorts below "" while "" equals "0".
    cf::string_t const x = c.a ? cf::string_t(c.a) : cf::string_t();
    cf::string_t const y = c.b ? cf::string_t(c.b) : cf::string_t();
    EXPECT_EQ(VezCompareVersionStrings(x, y), c.expected) << (c.a ? c.a : "nil") << " vs " << (c.b ? c.b : "nil");
  }
  // For version::less, no_header_value plays the part that null has above: below "0", and not less
  // than itself.
  EXPECT_TRUE(version::less(no_header_value, "0"));
  EXPECT_FALSE(version::less("0", no_header_value));
  EXPECT_FALSE(version::less(no_header_value, no_header_value));
  EXPECT_FALSE(version::less("1.1", "1.1-beta"));
}
