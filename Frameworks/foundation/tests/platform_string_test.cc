/*
 * Checks the conversions between UTF-8 std::string, UTF-16 text and the cf string and data
 * wrappers. Both directions share one marker, no_header_value, for a missing value, so nil and
 * empty text stay apart. The two ways in treat bad UTF-8 differently: to_ns repairs overlong forms
 * or gives nothing, silently, while cf::string_t falls back to ISO 8859-1 and warns on standard
 * error.
 */
#include <foundation/no_header_value.h>
#include <foundation/platform_string.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

constexpr char failed_conversion[] = "Warning: Failed conversion (the text is not valid UTF-8; read as ISO 8859-1).\n";

TEST(PlatformString, NilAndTheMissingValueMarkerStandForEachOther)
{
  EXPECT_EQ(to_s(std::optional<std::u16string>()), no_header_value);
  EXPECT_EQ(cf::to_s(cf::string_t()), no_header_value);
  EXPECT_EQ(to_s(cf::data_t()), no_header_value);
  EXPECT_EQ(to_ns(no_header_value), std::nullopt);

  std::optional<std::u16string> const empty = to_ns("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, u"");
  EXPECT_EQ(to_s(empty), "");

  // The marker inside a longer text is ordinary text.
  EXPECT_EQ(to_ns(std::string(no_header_value) + "x"), std::u16string(u"\uFFFFx"));
}

TEST(PlatformString, ToNsDecodesUtf8AndRepairsOverlongFormsOnce)
{
  struct case_t {
    std::string input;
    std::optional<std::u16string> expected;
  };
  // The bytes C0 AF carry the bits 00000 and 101111, which is 2F, a slash. ED A0 80 would be the
  // surrogate D800 and F4 90 80 80 would be 110000, past the last code point, so neither has a
  // valid shorter form.
  case_t const cases[] = {
    { "abc", u"abc" },
    { "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC" },
    { "\xF0\x9F\x98\x80", u"\U0001F600" },
    { std::string("a\0b", 3), std::u16string(u"a\0b", 3) },
    // Overlong but well-shaped: written again in the shortest form.
    { "\xC0\xAF", u"/" },
    { "\xE0\x80\xAF" "x", u"/x" },
    { "\xC0\x80", std::u16string(1, u'\0') },
    { "\xF0\x82\x82\xAC", u"\u20AC" },
    // Not shaped like UTF-8, or still refused after the repair.
    { "\xC3", std::nullopt },
    { "a\x80", std::nullopt },
    { "\xC3" "A", std::nullopt },
    { "\xFF", std::nullopt },
    { "\xED\xA0\x80", std::nullopt },
    { "\xF4\x90\x80\x80", std::nullopt },
    { "\xF8\x88\x80\x80\x80", std::nullopt },
  };
  ks::test::stderr_capture_t capture;
  for(auto const& c : cases)
    EXPECT_EQ(to_ns(c.input), c.expected) << testing::PrintToString(c.input);
  EXPECT_EQ(capture.text(), "");
}

TEST(PlatformString, ToSStopsBeforeALoneSurrogate)
{
  struct case_t {
    std::u16string input;
    std::string expected;
  };
  // A surrogate counts as alone without its partner in the right order: DC00 before D800 stops at
  // once and gives empty text, not the missing-value marker.
  case_t const cases[] = {
    { u"abc", "abc" },
    { u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC" },
    { u"\U0001F600!", "\xF0\x9F\x98\x80!" },
    { std::u16string(u"a\0b", 3), std::string("a\0b", 3) },
    { u"\uFFFF", no_header_value },
    { std::u16string{ u'a', 0xD800, u'b' }, "a" },
    { std::u16string{ u'a', 0xDC00, u'b' }, "a" },
    { std::u16string{ 0xDC00, 0xD800 }, "" },
    { std::u16string{ u'x', 0xD83D }, "x" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(to_s(c.input), c.expected);
    EXPECT_EQ(cf::to_s(cf::string_t(c.input)), c.expected);
  }
}

TEST(PlatformString, ValidTextSurvivesTheRoundTrip)
{
  // The last text is the marker itself, which passes through nil in to_ns and comes back as the
  // same three bytes.
  for(std::string const text : { "", "plain", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xEF\xBF\xBF" })
  {
    EXPECT_EQ(to_s(to_ns(text)), text);
    EXPECT_EQ(cf::to_s(cf::string_t(text)), text);
  }
}

TEST(CfString, InvalidUtf8IsReadAsLatin1AfterAWarning)
{
  struct case_t {
    std::string input;
    std::u16string expected;
    bool warns;
  };
  // Every byte becomes the character of the same number, so C0 AF gives two characters here where
  // to_ns gives a slash.
  case_t const cases[] = {
    { "\xE9", u"\u00E9", true },
    { "caf\xE9 \x80\xFF", u"caf\u00E9 \u0080\u00FF", true },
    { "\xC0\xAF", u"\u00C0\u00AF", true },  // no overlong repair here
    { "caf\xC3\xA9", u"caf\u00E9", false },
    { "", u"", false },
  };
  for(auto const& c : cases)
  {
    // A new capture for each case keeps one case's warning out of the next.
    ks::test::stderr_capture_t capture;
    cf::string_t const string(c.input);
    EXPECT_FALSE(string.is_nil());
    EXPECT_EQ(string.text(), c.expected);
    EXPECT_EQ(capture.text(), c.warns ? failed_conversion : "");
  }
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(cf::to_s(cf::string_t("\xE9")), "\xC3\xA9");
}

TEST(CfString, KeysCompareByObjectNotByText)
{
  cf::string_t const first("key");
  cf::string_t const second("key");
  cf::string_t const shared = first;

  EXPECT_NE(first, second);
  EXPECT_EQ(first, shared);
  EXPECT_EQ(first.get(), shared.get());
  EXPECT_EQ(cf::string_t(), cf::string_t());

  std::map<cf::string_t, int> map;
  map[first] = 1;
  map[second] = 2;
  // shared holds the same object as first, so this overwrites the 1 and adds no third key.
  map[shared] = 3;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[first], 3);
  EXPECT_EQ(map[second], 2);
  EXPECT_FALSE(first < second && second < first);
}

TEST(CfData, HoldsBytesUnchanged)
{
  // The length is passed because the middle byte is NUL and would end a plain C string.
  std::string const bytes("\xFF\x00\xC3", 3);
  cf::data_t const data(bytes);
  cf::data_t const copy = data;
  EXPECT_EQ(to_s(data), bytes);
  EXPECT_EQ(copy.get(), data.get());
  EXPECT_EQ(to_s(cf::data_t("")), "");
}

} // namespace
