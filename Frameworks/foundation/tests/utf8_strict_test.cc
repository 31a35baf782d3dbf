#include <foundation/utf8_strict.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Strict, PrefixStopsAtTheFirstIllFormedSequence)
{
  struct case_t {
    std::string bytes;
    size_t prefix;
  } const cases[] = {
    { "", 0 },
    { "plain ASCII text longer than a word", 35 },
    { "\xC2\x80\xDF\xBF", 4 },                            // two-byte edges
    { "\xE0\xA0\x80\xEF\xBF\xBF", 6 },                    // three-byte edges
    { "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 8 },            // U+10000 and U+10FFFF
    { "ab\xC0\xAF", 2 },                                  // overlong "/"
    { "ab\xC1\xBF", 2 },
    { "ab\xE0\x9F\xBF", 2 },                              // overlong three-byte form
    { "ab\xF0\x8F\xBF\xBF", 2 },                          // overlong four-byte form
    { "ab\xED\xA0\x80", 2 },                              // U+D800
    { "ab\xED\xBF\xBF", 2 },                              // U+DFFF
    { "ab\xED\x9F\xBF", 5 },                              // U+D7FF is fine
    { "ab\xF4\x90\x80\x80", 2 },                          // above U+10FFFF
    { "ab\xF5\x80\x80\x80", 2 },
    { "ab\xF8\x88\x80\x80\x80", 2 },                      // five-byte form
    { "ab\x80", 2 },                                      // stray continuation byte
    { "ab\xE2\x82", 2 },                                  // cut short by the end
    { "ab\xE2\x82x", 2 },                                 // cut short by another byte
    { "12345678\xC3\xA9" "12345678\xFF", 18 },            // after the word-wise ASCII run
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(utf8::well_formed_prefix(c.bytes), c.prefix) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8::is_well_formed(c.bytes), c.prefix == c.bytes.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Strict, DecodeGivesTheCodePointOrNothing)
{
  struct case_t {
    std::string bytes;
    size_t length;
    char32_t code_point;
  } const cases[] = {
    { std::string(1, '\0'), 1, 0 },
    { "A", 1, U'A' },
    { "\xC3\xA9", 2, 0xE9 },
    { "\xE2\x82\xAC", 3, 0x20AC },
    { "\xF0\x9F\x98\x80", 4, 0x1F600 },
    { "\xF4\x8F\xBF\xBF", 4, 0x10FFFF },
    { "\xC0\x80", 0, 0 },
    { "\xED\xB0\x80", 0, 0 },
    { "\xF4\x90\x80\x80", 0, 0 },
    { "\xF0\x9F\x98", 0, 0 },
    { "\xBF", 0, 0 },
  };
  for(auto const& c : cases)
  {
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(utf8::decode_well_formed(c.bytes, 0, cp), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(cp, c.length ? c.code_point : 0xFFFFFFFF) << testing::PrintToString(c.bytes);
  }

  // Positions inside the text, and at its end.
  char32_t cp = 0;
  std::string const text = "a\xC3\xA9";
  EXPECT_EQ(utf8::decode_well_formed(text, 1, cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(utf8::decode_well_formed(text, 2, cp), 0u);
  EXPECT_EQ(utf8::decode_well_formed(text, 3, cp), 0u);
}

// A streaming decoder tells a sequence cut at the end of a chunk, which the
// next chunk may complete, from one that can never become well-formed.
TEST(Utf8Strict, StartTellsCutShortFromIllFormed)
{
  struct case_t {
    std::string bytes;
    bool can_start;
  } const cases[] = {
    { "", false },
    { "a", true },
    { "\xE2", true },
    { "\xE2\x82", true },
    { "\xF0\x9F\x98", true },
    { "\xE0\x9F", false },       // would be overlong
    { "\xED\xA0", false },       // would be a surrogate
    { "\xF4\x90", false },       // would be above U+10FFFF
    { "\xF0\x9F\x41", false },
    { "\x80", false },
    { "\xC1", false },
    { "\xC3\xA9\x80", false },   // longer than its lead byte announces
  };
  for(auto const& c : cases)
    EXPECT_EQ(utf8::is_well_formed_start(c.bytes), c.can_start) << testing::PrintToString(c.bytes);

  EXPECT_EQ(utf8::well_formed_length(0x7F), 1u);
  EXPECT_EQ(utf8::well_formed_length(0xC2), 2u);
  EXPECT_EQ(utf8::well_formed_length(0xEF), 3u);
  EXPECT_EQ(utf8::well_formed_length(0xF4), 4u);
  EXPECT_EQ(utf8::well_formed_length(0xC1), 0u);
  EXPECT_EQ(utf8::well_formed_length(0xF5), 0u);
  EXPECT_EQ(utf8::well_formed_length(0x80), 0u);
}

} // namespace
