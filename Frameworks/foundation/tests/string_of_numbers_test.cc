#include <foundation/string_of_numbers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(StringOfNumbers, WritesAtMostTheMaximumThenThreeDots)
{
  struct case_t {
    std::set<int32_t> numbers;
    uint64_t maximum;
    char const* expected;
  };
  case_t const cases[] = {
    { { 3, 1, 2 }, 2, "1 2..." },
    { { 3, 1, 2 }, 3, "1 2 3" }, // exactly the maximum: nothing left out
    { { 3, 1, 2 }, 0, "1 2 3" },
    { { 7 }, 1, "7" },
    { { -4, 0, 2147483647 }, 0, "-4 0 2147483647" },
    { { }, 2, "" },
    { { 5, 6 }, 1, "5..." },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(text::string_of_numbers(c.numbers, c.maximum), c.expected);
  }
}

TEST(StringOfNumbers, KeepsTheOrderOfASequence)
{
  // Sizes of a log line are paired by position with another list: never sorted.
  EXPECT_EQ(text::string_of_numbers(std::vector<uint64_t>{ 300, 20, 4294967296 }), "300 20 4294967296");
  EXPECT_EQ(text::string_of_numbers(std::vector<uint32_t>{ 9, 8, 7 }, 2), "9 8...");
}

} // namespace
