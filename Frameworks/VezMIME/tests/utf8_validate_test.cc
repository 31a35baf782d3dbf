#include <VezMIME/utf8_validate.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct validate_case_t {
  std::vector<std::string> pieces;
  bool valid;
  bool complete; // valid with no sequence left open
};

TEST(Utf8Validate, PiecesShapesAndStickiness)
{
  validate_case_t const cases[] = {
    { { "\xE2\x82", "\xAC" }, true, true },          // a sequence cut between two pieces
    { { "\xE2\x82" }, true, false },                 // left open
    { { "\xC0\xAF" }, true, true },                  // overlong forms pass
    { { "\xED\xA0\x80" }, true, true },              // so do encoded surrogates
    { { "\xFD\xBF\xBF\xBF\xBF\xBF" }, true, true },  // six-byte form
    { { "\xFE" }, false, false },
    { { "\xFF" }, false, false },
    { { "a\x80" }, false, false },                   // stray continuation byte
    { { "\xC3", "A" }, false, false },               // lead byte without its continuation
    { { "\xE9", "plain ascii afterwards" }, false, false }, // once false, stays false
    { { "", "" }, true, true },
    { { std::string(40, 'a') + "\xC3\xA9" + std::string(9, 'b') }, true, true },
  };
  for(auto const& c : cases)
  {
    utf8::validate_t validator;
    bool result = true;
    for(auto const& piece : c.pieces)
      result = validator.scan(piece.begin(), piece.end());
    EXPECT_EQ(result, c.valid) << testing::PrintToString(c.pieces);
    EXPECT_EQ(validator.complete(), c.complete) << testing::PrintToString(c.pieces);
  }
}

TEST(Utf8Validate, StateBetweenPieces)
{
  utf8::validate_t validator;
  std::string const first = "x\xF0\x9F";
  EXPECT_TRUE(validator.scan(first.data(), first.data() + first.size()));
  EXPECT_EQ(validator.expected, 4u);
  EXPECT_EQ(validator.seen, 2u);
  std::string const second = "\x98\x80";
  EXPECT_TRUE(validator.scan(second.begin(), second.end()));
  EXPECT_EQ(validator.expected, 0u);
  EXPECT_EQ(validator.seen, 0u);
}

} // namespace
