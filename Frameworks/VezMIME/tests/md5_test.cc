/*
 * Checks text::md5 against known digests, from the empty string to a million bytes, each expected
 * as 32 lower-case hex digits.
 */
#include <VezMIME/md5.h>

#include <gtest/gtest.h>

#include <string>

TEST(Md5, DigestsAsLowerCaseHex)
{
  // The input with a NUL passes its length explicitly, since a plain literal would end at "a".
  struct { std::string input; char const* expected; } const cases[] = {
    { "", "d41d8cd98f00b204e9800998ecf8427e" },
    { "abc", "900150983cd24fb0d6963f7d28e17f72" },
    { "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6" },
    { std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b" },
    { "Grüße", "49c5f675b49037b6044b803ac9d1a6d7" },
    { std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text::md5(c.input), c.expected) << c.input.substr(0, 40);
}
