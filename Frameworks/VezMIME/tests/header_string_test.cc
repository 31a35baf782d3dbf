/*
 * The three comparison functions, equality, text conversion and hashing of header_string_t are
 * checked on short texts. Ordering cases go through one helper that wraps both sides, compares
 * them in both directions and looks only at the sign of the result, so a comparison may return any
 * positive or negative number.
 */
#include <VezMIME/header_string.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

header_string_t view(std::string const& text)
{
  return header_string_t(text.data(), static_cast<uint32_t>(text.size()));
}

int sign(int value)
{
  return (value > 0) - (value < 0);
}

struct order_case_t {
  std::string lhs, rhs;
  int expected; // -1, 0 or 1
};

void check_order(int (*compare)(header_string_t const&, header_string_t const&), std::vector<order_case_t> const& cases)
{
  for(auto const& c : cases)
  {
    std::string const lhs = c.lhs, rhs = c.rhs; // distinct buffers
    EXPECT_EQ(sign(compare(view(lhs), view(rhs))), c.expected) << "'" << c.lhs << "' vs '" << c.rhs << "'";
    // Swapping the sides must flip the sign, and equal texts must stay at 0; a comparison that
    // breaks this cannot be used for sorting.
    EXPECT_EQ(sign(compare(view(rhs), view(lhs))), -c.expected) << "'" << c.rhs << "' vs '" << c.lhs << "'";
  }
}

TEST(HeaderString, ByteOrder)
{
  // Bytes compare as unsigned values: 0xC3 sorts after "z" (0x7A), though as a signed char it
  // would be negative and sort first.
  check_order(hstrcmp, {
    { "abc", "abc", 0 },
    { "abc", "abd", -1 },
    { "ab", "abc", -1 },
    { "", "a", -1 },
    { "B", "a", -1 },
    { "\xC3\xA9", "z", 1 },
    // A NUL byte ends the text that is compared; the lengths still count.
    { std::string("ab\0x", 4), std::string("ab\0y", 4), 0 },
    { std::string("ab\0", 3), "ab", 1 },
  });
  check_order(hstrcasecmp, {
    { "ABC", "abc", 0 },
    { "B", "a", 1 },
    { "Ab", "abC", -1 },
  });
}

TEST(HeaderString, NumericOrder)
{
  // Fractions compare digit by digit, so 1.25 is below 1.3 although 25 is above 3. Empty text
  // ranks as 0, and the 30-digit pair differs only in its last digit, beyond what a 64-bit integer
  // or a double can tell apart.
  check_order(hintcmp, {
    { "9", "10", -1 },
    { "-10", "-9", -1 },
    { "1.50", "1.5", 0 },
    { "007", "7", 0 },
    { "1.0", "1", 0 },
    { "0.5", "0", 1 },
    { "1.25", "1.3", -1 },
    { "100", "99.99", 1 },
    { "-1", "0", -1 },
    { "-0.5", "-0.25", -1 },
    { "", "5", -1 },
    { "", "-5", 1 },
    { "", "0", 0 },
    { "123456789012345678901234567890", "123456789012345678901234567891", -1 },
  });
}

TEST(HeaderString, EqualityAndViews)
{
  std::string const text = "value";
  std::string const same = "value";
  header_string_t const a = view(text);
  EXPECT_TRUE(a == view(same));
  EXPECT_TRUE(a == std::string("value"));
  EXPECT_TRUE(a == "value");
  EXPECT_FALSE(a == "valu");
  EXPECT_FALSE(a == std::string("values"));

  // One buffer seen with two lengths is two values.
  header_string_t const prefix(text.data(), 3);
  EXPECT_FALSE(a == prefix);
  EXPECT_GT(hstrcmp(a, prefix), 0);

  // A default-constructed value differs from empty text, even though both convert to "".
  header_string_t const none;
  EXPECT_FALSE(none == a);
  EXPECT_FALSE(a == none);
  EXPECT_FALSE(none == "");
  EXPECT_FALSE(none == std::string());
  EXPECT_EQ(none.to_string(), "");
  EXPECT_EQ(a.to_string(), "value");

  // Equal texts in separate buffers must hash alike: a and the view of same count once, prefix is
  // the second entry.
  std::unordered_set<header_string_t> set{ a, view(same), prefix };
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(view(std::string("val"))), 1u);
}

} // namespace
