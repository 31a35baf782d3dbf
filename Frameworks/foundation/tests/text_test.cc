/*
 * Pins down the helpers that split, join, trim, format, classify and escape text, mostly with
 * tables of inputs and expected results run through one loop. Non-ASCII text is spelled as UTF-8
 * bytes, and a literal is broken in two where the next letter would be read as another hex digit.
 * Text with a NUL inside is built with an explicit length, since a plain literal would end there.
 * Case mapping takes one way for ASCII and another for the rest, so several tests approach it: a
 * table, a comparison with the full mapping, a foreign default locale, invalid input and a count
 * of conversions.
 */
#include <foundation/text.h>
#include <foundation/utf16.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using strings_t = std::vector<std::string>;
// As a maximum this never takes effect, since no text can have that many parts.
constexpr size_t unlimited = std::numeric_limits<size_t>::max();

TEST(TextSplit, CutsAtEverySeparatorUpToTheMaximum)
{
  struct case_t {
    std::string text, separator;
    // Counts parts, not cuts: with 3, "a:b:c:d" is cut twice and the last part keeps the remaining
    // separator, "c:d".
    size_t max_parts;
    strings_t expected;
  };
  // Matches are taken from the left and do not overlap: "aaa" at "aa" gives an empty part and "a".
  // Empty text still gives one part, an empty one.
  case_t const cases[] = {
    { "a,,b,", ",", unlimited, { "a", "", "b", "" } },
    { ",a", ",", unlimited, { "", "a" } },
    { "", ",", unlimited, { "" } },
    { "abc", ",", unlimited, { "abc" } },
    { "a:b:c:d", ":", 3, { "a", "b", "c:d" } },
    { "a:b", ":", 3, { "a", "b" } },
    { "a:b:c", ":", 1, { "a:b:c" } },
    { "a::b::::c", "::", unlimited, { "a", "b", "", "c" } },
    { "aaa", "aa", unlimited, { "", "a" } },
    { "x\xC3\xA9y\xC3\xA9", "\xC3\xA9", unlimited, { "x", "y", "" } },
    { std::string("a\0b", 3), std::string(1, '\0'), unlimited, { "a", "b" } },
    // An empty separator must not loop forever; it leaves the text whole.
    { "a,b", "", unlimited, { "a,b" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text::split(c.text, c.separator, c.max_parts), c.expected) << "'" << c.text << "' at '" << c.separator << "'";
}

TEST(TextJoin, AcceptsAnySequenceOfStrings)
{
  EXPECT_EQ(text::join(strings_t{ "a", "", "b" }, ", "), "a, , b");
  EXPECT_EQ(text::join(strings_t{}, ","), "");
  EXPECT_EQ(text::join(strings_t{ "only" }, ","), "only");
  // A template parameter cannot be deduced from a bare braced list, so join has to accept this
  // form explicitly.
  EXPECT_EQ(text::join({ "x", "y", "z" }, "/"), "x/y/z");

  // "Alpha" and "ALPHA" are equivalent under this order, so the set keeps the first and drops the
  // second. "beta" comes before "Beta2" as its prefix.
  std::set<std::string, less_than_strcasecmp> const names{ "beta", "Alpha", "ALPHA", "gamma", "Beta2" };
  EXPECT_EQ(text::join(names, " "), "Alpha beta Beta2 gamma");

  // split keeps empty parts, which is what lets join restore the text: "a,,b," becomes "a", "",
  // "b", "" and back.
  for(std::string const text : { "a,,b,", "", ",", "no separator" })
    EXPECT_EQ(text::join(text::split(text, ","), ","), text);
}

TEST(TextLessThanStrcasecmp, OrdersIgnoringAsciiCaseOnly)
{
  less_than_strcasecmp const less;
  // Neither is less than the other, which is how an ordered container recognizes two keys as the
  // same.
  EXPECT_FALSE(less("ABC", "abc"));
  EXPECT_FALSE(less("abc", "ABC"));
  EXPECT_TRUE(less("abc", "ABD"));
  // The length counts, not the first NUL: a C string comparison would stop there and call the two
  // equal.
  EXPECT_TRUE(less("ab", std::string("AB\0c", 4)));
  EXPECT_TRUE(less(std::string("a\0b", 3), std::string("a\0C", 3)));
  // Compared as lower case, so Z sorts after the bytes between the two alphabets.
  EXPECT_TRUE(less("[", "Z"));
  EXPECT_FALSE(less("Z", "["));
  // Only ASCII letters fold: Ä and ä stay two different names.
  EXPECT_TRUE(less("\xC3\x84", "\xC3\xA4"));
}

TEST(TextTrim, StripsBytesOfTheSetFromBothEnds)
{
  struct case_t {
    std::string text, set, expected;
  };
  // In the row with \xC3\xA9 as the set, both leading bytes go. At the end \xA8 is not in the set,
  // so trimming stops there and the \xC3 before it survives.
  case_t const cases[] = {
    { "  x y \n", " \n", "x y" },
    { " \t\r\n", " \t\r\n", "" },
    { "", " ", "" },
    { " x ", "", " x " },
    { "xyx", "x", "y" },
    // A multi-byte character in the set stands for each of its bytes.
    { "\xC3\xA9" "a\xC3\xA8", "\xC3\xA9", "a\xC3\xA8" },
    { std::string("\0a\0", 3), std::string(1, '\0'), "a" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text::trim(c.text, c.set), c.expected) << "'" << c.text << "'";
}

TEST(TextReplaceAll, ReplacesTextNeverPatterns)
{
  // Read as a pattern, the dot would also match "pgp-abc", and "$1" would be taken for a group.
  // Both must stay literal.
  EXPECT_EQ(text::replace_all("micalg=pgp-a.c; x=pgp-abc", "pgp-a.c", "pgp-sha$1"), "micalg=pgp-sha$1; x=pgp-abc");
  // The search goes on behind the inserted text: two pairs become "aa", which is not searched
  // again.
  EXPECT_EQ(text::replace_all("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(text::replace_all("a+b a+b", "a+b", ""), " ");
  EXPECT_EQ(text::replace_all("text", "", "x"), "text");
  EXPECT_EQ(text::replace_all("", "a", "b"), "");
}

TEST(TextFormatSize, SwitchesUnitsAtAThousandOfTheSmallerUnit)
{
  struct case_t {
    uint64_t bytes;
    char const* expected;
  };
  // The limit itself still belongs to the smaller unit: 1024000 is 1000 * 1024 and stays in KiB,
  // while one byte more is 0.98 MiB, printed as 1.0. GiB is the largest unit, so the last row just
  // grows.
  case_t const cases[] = {
    { 0, "0 bytes" },
    { 1, "1 byte" },
    { 2, "2 bytes" },
    { 1000, "1000 bytes" },
    { 1001, "1.0 KiB" },
    { 1536, "1.5 KiB" },
    { 1024000, "1000.0 KiB" },
    { 1024001, "1.0 MiB" },
    { 1048576000, "1000.0 MiB" },
    { 1048576001, "1.0 GiB" },
    { 1000000000000ull, "931.3 GiB" },
    { UINT64_MAX, "17179869184.0 GiB" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text::format_size(c.bytes), c.expected) << c.bytes;
}

TEST(TextFormat, PrintsWithTheLibcConventions)
{
  // 2.25 is exact in binary and lies halfway, so printf rounds to the even digit, 2.2.
  EXPECT_EQ(text::format("%zu-%.1f-%02X-%s", size_t(7), 2.25, 0xE2u, "x"), "7-2.2-E2-x");
  EXPECT_EQ(text::format("%s", ""), "");
  // Long enough to show that the result is not cut to a small fixed buffer.
  EXPECT_EQ(text::format("%s", std::string(5000, 'a').c_str()).size(), 5000u);
}

TEST(TextCase, MapsWithFullUnicodeMappings)
{
  struct case_t {
    std::string input, upper, lower;
  };
  // A mapping may change the number of characters (ß gives SS) or depend on position: the last
  // sigma of a word becomes \xCF\x82, not \xCF\x83. Callers cannot rely on equal lengths.
  case_t const cases[] = {
    { "abc-1", "ABC-1", "abc-1" },
    { "ABC", "ABC", "abc" },
    { "", "", "" },
    { std::string("a\0B", 3), std::string("A\0B", 3), std::string("a\0b", 3) },
    { "\xC3\x84\xC3\x96", "\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6" },                    // ÄÖ
    { "stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e" },                             // straße
    { "\xEF\xAC\x81" "x", "FIX", "\xEF\xAC\x81" "x" },                                 // ﬁx
    { "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
      "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82" },                                            // final sigma
    { "I\xC3\xA4", "I\xC3\x84", "i\xC3\xA4" },                                         // no Turkish dotless i
    { "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8" },                    // Deseret, outside the BMP
  };
  ks::test::stderr_capture_t capture;
  for(auto const& c : cases)
  {
    EXPECT_EQ(text::uppercase(c.input), c.upper) << c.input;
    EXPECT_EQ(text::lowercase(c.input), c.lower) << c.input;
  }
  EXPECT_EQ(capture.text(), "");
}

// The characters of U+0080 to U+00FF, alone, between ASCII letters and
// twice, lower as the full mapping does, which the text takes as soon as it
// holds any other character.
TEST(TextCase, LatinOneLowersAsTheFullMappingDoes)
{
  for(unsigned code = 0x80; code <= 0xFF; ++code)
  {
    // Two-byte UTF-8: U+00C4 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x04 = 0x84.
    std::string const one{ char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F)) };
    for(std::string const& text : { one, "A" + one + "b", one + one })
    {
      std::optional<std::u16string> wide = utf16::from_utf8(text);
      ASSERT_TRUE(wide) << code;
      // The expected value comes from calling the full mapping directly, so it does not depend on
      // the way lowercase() picks.
      text::unicode_lowercase(*wide, "");
      EXPECT_EQ(text::lowercase(text), utf16::to_utf8(*wide, '?')) << code;
    }
  }
}

TEST(TextCase, IsTheSameInEveryLanguageSetting)
{
  char const* const saved = uloc_getDefault();
  // The name is copied before the default changes, because the pointer belongs to ICU.
  std::string const restore = saved ? saved : "";
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));

  // The ä keeps the text from being pure ASCII, which would skip the Unicode conversion. Results
  // are taken now and compared once the old default is back.
  std::string const upper = text::uppercase("i\xC3\xA4");
  std::string const lower = text::lowercase("I\xC3\x84");

  // ICU functions do nothing when handed a status that already holds a failure, so it is cleared
  // before each use.
  status = U_ZERO_ERROR;
  uloc_setDefault(restore.c_str(), &status);
  EXPECT_EQ(upper, "I\xC3\x84");
  EXPECT_EQ(lower, "i\xC3\xA4");
}

TEST(TextCase, InvalidUtf8GivesAWarningAndAnEmptyResult)
{
  std::string const invalid[] = {
    "\xFF",
    "abc\xC3",            // cut short
    "\xC0\x80",           // overlong NUL
    "\xED\xA0\x80",       // encoded surrogate
    "\xF4\x90\x80\x80",   // above U+10FFFF
    "a\x80z",             // stray continuation byte
  };
  for(auto const& input : invalid)
  {
    for(auto convert : { text::uppercase, text::lowercase })
    {
      // A new capture for each call, so the text must be exactly one warning. The result is empty
      // even where a valid beginning such as "abc" could have been converted.
      ks::test::stderr_capture_t capture;
      EXPECT_EQ(convert(input), "");
      EXPECT_EQ(capture.text(), "Warning: convert_helper(): the text is not valid UTF-8.\n");
    }
  }
}

TEST(TextCase, AsciiTextNeverGoesThroughTheUnicodeConversion)
{
  // A lambda can use a static without capturing it, so counting still converts to a plain function
  // pointer. The value outlives the test body, hence the assignment below for repeated runs.
  static int calls;
  calls = 0;
  auto const counting = [](std::u16string& text, char const* locale) { ++calls; text::unicode_uppercase(text, locale); };
  auto const upper = [](int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  auto const is_lower = [](int c) { return int(c >= 'a' && c <= 'z'); };

  EXPECT_EQ(text::optimized_convert_helper("abc-1", counting, upper, is_lower), "ABC-1");
  EXPECT_EQ(text::optimized_convert_helper("ABC", counting, upper, is_lower), "ABC");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(text::optimized_convert_helper("\xC3\xA9", counting, upper, is_lower), "\xC3\x89");
  EXPECT_EQ(calls, 1);
}

// Names that are ASCII by definition: any other byte, valid UTF-8 or not,
// passes unchanged, and nothing is refused.
TEST(TextAsciiCase, MapsOnlyAsciiLettersOfAnyBytes)
{
  // "@", "[", "`" and "{" are the direct neighbours of A-Z and a-z, so a range that is off by one
  // would show.
  struct case_t {
    std::string text, lower, upper;
  } const cases[] = {
    { "", "", "" },
    { "ISO-8859-1", "iso-8859-1", "ISO-8859-1" },
    { "Shift_JIS@[`{", "shift_jis@[`{", "SHIFT_JIS@[`{" },
    { "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9" },
    { std::string("A\0b\xFF", 4), std::string("a\0b\xFF", 4), std::string("A\0B\xFF", 4) },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(text::ascii_lowercase(c.text), c.lower) << c.text;
    EXPECT_EQ(text::ascii_uppercase(c.text), c.upper) << c.text;
  }
}

TEST(TextClassify, UsesAsciiTablesAndUnicodeCategories)
{
  struct case_t {
    // Wide enough for values above U+10FFFF, which must be answered with false and not looked up
    // in a table.
    uint32_t code_point;
    bool upper, alnum;
  };
  case_t const cases[] = {
    { '7', false, true },
    { 'a', false, true },
    { 'Z', true, true },
    { 'A', true, true },
    { '1', false, true },
    { '_', false, false },
    { '\'', false, false },
    { '.', false, false },
    { 0, false, false },
    { 0x7F, false, false },
    { 0xA0, false, false },    // no-break space
    { 0xAA, false, true },     // feminine ordinal indicator (Lo)
    { 0xC4, true, true },      // Ä
    { 0xE4, false, true },     // ä
    { 0xD7, false, false },    // multiplication sign
    { 0x1C5, true, true },     // Dž, title case
    { 0x301, false, true },    // combining acute accent
    { 0x663, false, true },    // Arabic-Indic digit three
    { 0x2160, false, true },   // Roman numeral one (Nl)
    { 0x4E00, false, true },   // CJK ideograph
    { 0x1D400, true, true },   // mathematical bold capital A
    { 0x110000, false, false },
    { 0xFFFFFFFF, false, false },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(text::is_upper(c.code_point), c.upper) << std::hex << c.code_point;
    EXPECT_EQ(text::is_alnum(c.code_point), c.alnum) << std::hex << c.code_point;
  }
}

TEST(TextIntToHex, WritesExactlyTheAskedDigits)
{
  auto const hex = [](auto value, size_t digits) {
    std::string out;
    text::int_to_hex(value, std::back_inserter(out), digits);
    return out;
  };
  // Where char is signed this value is negative; the sign bits must not reach the digits.
  EXPECT_EQ(hex(char(0xE2), 2), "E2");
  EXPECT_EQ(hex(uint8_t(0x0A), 2), "0A");
  EXPECT_EQ(hex(0, 2), "00");
  // The lowest digits are kept: 0xABC in two digits is "BC".
  EXPECT_EQ(hex(0xABCu, 2), "BC");
  EXPECT_EQ(hex(0xABCu, 0), "");
  EXPECT_EQ(hex(uint64_t(0xFEDCBA9876543210), 16), "FEDCBA9876543210");
  // More digits than the value has bits for: the excess is filled with zeros.
  EXPECT_EQ(hex(1, 20), "00000000000000000001");

  // The outer x bytes are guards: exactly two characters are written, no NUL follows, and the
  // returned position is the one after the last digit.
  char buffer[4] = { 'x', 'x', 'x', 'x' };
  char* const end = text::int_to_hex(0x3Fu, buffer + 1, 2);
  EXPECT_EQ(end, buffer + 3);
  EXPECT_EQ(std::string(buffer, 4), "x3Fx");
}

TEST(TextRot13, RotatesAsciiLettersOnly)
{
  struct case_t {
    std::string input, expected;
  };
  case_t const cases[] = {
    { "Hello, World!", "Uryyb, Jbeyq!" },
    { "abcxyzABCXYZ", "nopklmNOPKLM" },
    { "09 @[`{ \xC3\xA9\xE2\x82\xAC", "09 @[`{ \xC3\xA9\xE2\x82\xAC" },
    { "", "" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(decode::rot13(c.input), c.expected);
    // Two turns of 13 make 26, a full round of the alphabet.
    EXPECT_EQ(decode::rot13(decode::rot13(c.input)), c.input);
  }
}

TEST(TextUrlPart, EscapesAllButUnreservedAndSafeBytes)
{
  struct case_t {
    // Bytes kept in addition to the unreserved ones: "/" stays when listed here and becomes %2F
    // otherwise.
    std::string input, safe, expected;
  };
  case_t const cases[] = {
    { "a b/c", "/", "a%20b/c" },
    { "a b/c", "", "a%20b%2Fc" },
    { "-_.!~*'()", "", "-_.!~*'()" },
    { std::string(1, '\0'), "", "%00" },
    { "\xC3\xA9", "", "%C3%A9" },
    { "%+&=?#", "", "%25%2B%26%3D%3F%23" },
    { "\x7F\xFF", "", "%7F%FF" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(encode::url_part(c.input, c.safe), c.expected) << c.input;

  // Every byte is either kept or escaped, and escaping is undone by reading %XX back.
  std::string all;
  for(int byte = 0; byte < 256; ++byte)
    all.push_back(static_cast<char>(byte));
  std::string const escaped = encode::url_part(all);
  std::string decoded;
  for(size_t i = 0; i < escaped.size(); ++i)
  {
    if(escaped[i] == '%')
    {
      // Both hex digits must lie inside the text; size() is at least 1 here, so the subtraction
      // cannot wrap.
      ASSERT_LE(i + 2, escaped.size() - 1);
      decoded.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    }
    else
    {
      decoded.push_back(escaped[i]);
    }
  }
  EXPECT_EQ(decoded, all);
  // 62 letters and digits plus the 9 marks -_.!~*'() are kept, 71 in all; the other 185 bytes take
  // three characters each, 626 together.
  EXPECT_EQ(escaped.size(), 71 + 3 * (256 - 71));
}

} // namespace
