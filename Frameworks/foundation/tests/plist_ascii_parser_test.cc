/*
 * Runs parse_ascii over tables of property-list text and compares both the success flag and the
 * value. Most tests go through check, where a case without an expected value means that the parse
 * must fail. The last test closes the loop with the printer: it parses what to_s writes under
 * several options, then pins down the values that do not come back.
 */
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include "plist_test_print.h"
#include <test_support/log_capture.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <optional>

using namespace plist;

namespace {

struct parse_case_t {
  std::string text;
  std::optional<any_t> expected; // nothing: the parse fails
};

void check(std::vector<parse_case_t> const& cases)
{
  for(auto const& c : cases)
  {
    // Starts as the opposite of the expected outcome, so a parser that never wrote the flag would
    // fail the case.
    bool ok = !c.expected;
    any_t const value = parse_ascii(c.text, &ok);
    EXPECT_EQ(ok, c.expected.has_value()) << c.text;
    // A failed parse returns false as its value, the same as a parsed :false, so the flag alone
    // tells them apart.
    EXPECT_EQ(value, c.expected.value_or(any_t(false))) << c.text;
  }
}

// Works without the unrepresentable 2^64: for 2147483649 it gives 18446744071562067967, the 64-bit
// pattern of -2147483649.
uint64_t two_to_64_minus(uint64_t n) { return ~uint64_t(0) - n + 1; }

} // namespace

TEST(PlistAsciiParser, Containers)
{
  // The last semicolon in a dictionary is required, but the last comma in an array is optional.
  // The first of two equal keys wins, and a :true key becomes the text 1.
  check({
    { "{a=1;b=(x,y,);}", dictionary_t{ { "a", int32_t(1) }, { "b", array_t{ "x", "y" } } } },
    { "{a=1;b=2}", std::nullopt },
    { "{a=1;a=2;}", dictionary_t{ { "a", int32_t(1) } } },
    { "{1=x;}", dictionary_t{ { "1", "x" } } },
    { "{:true=x;}", dictionary_t{ { "1", "x" } } },
    { "{\"\"=x;}", std::nullopt },
    { "{(a)=x;}", std::nullopt },
    { "{ 'a b' = { c = ( ); }; }", dictionary_t{ { "a b", dictionary_t{ { "c", array_t{} } } } } },
    { "{ /* nothing */ }", dictionary_t{} },
    { "( /* nothing */ )", array_t{} },
    { "( )", array_t{} },
    { "(a b)", std::nullopt },
    { "(,)", std::nullopt },
    { "(a,,)", std::nullopt },
    { "(a,)", array_t{ "a" } },
    { "( :true, :false, -3 )", array_t{ true, false, int32_t(-3) } },
  });
}

TEST(PlistAsciiParser, Integers)
{
  // Values that fit stay int32_t, and larger ones become uint64_t. Twenty nines stop at INT64_MAX.
  // A leading 0 means octal, so 010 is 8 and 08 fails.
  check({
    { "2147483647", int32_t(2147483647) },
    { "2147483648", uint64_t(2147483648u) },
    { "-2147483648", int32_t(INT32_MIN) },
    { "-2147483649", two_to_64_minus(2147483649u) },
    { "99999999999999999999", uint64_t(INT64_MAX) },
    { "0x10", int32_t(16) },
    { "010", int32_t(8) },
    { "+5", int32_t(5) },
    { "08", std::nullopt },
    { "-", std::nullopt },
    { "( - )", std::nullopt },
    { "1.5", std::nullopt },
    { "(1.5)", std::nullopt },
  });
}

TEST(PlistAsciiParser, BooleansDatesAndStrings)
{
  ks::test::log_capture_t log;
  // 14:30 at +0200 is 12:30 UTC, so both valid dates give the same count of seconds from the start
  // of 2001. The date that would count as 0 is refused.
  check({
    { ":true", true },
    { ":false", false },
    { ":truex", std::nullopt },
    { ":tru", std::nullopt },
    { "@2024-05-01 14:30:00 +0200", vez::date_t(736259400) },
    { "( @2024-05-01 12:30:00 +0000 )", array_t{ vez::date_t(736259400) } },
    { "@2001-01-01 00:00:00 +0000", std::nullopt },
    { "@2024-05-01 14:30", std::nullopt },
    { "@not a date at all, really!", std::nullopt },
    { "\"a\\nb\"", "a\\nb" },
    { "\"q\\\"x\\\\y\"", "q\"x\\y" },
    { "'it''s'", "it's" },
    { "'it''s", "it's" }, // accepted once the doubled quote was seen
    { "'a'''", "a'" },
    { "'abc", std::nullopt },
    { "\"abc", std::nullopt },
    { "\"ab\\", std::nullopt },
    { "abc-d.e_1", "abc-d.e_1" },
    { "_x", "_x" },
    { "\"caf\u00E9\"", "caf\u00E9" },
  });
  // The message holds 25 characters, the length of a full date with its offset, so the exclamation
  // mark is cut off. The date that is too short fails without a message.
  EXPECT_EQ(log.errors(), std::vector<std::string>{ "Error parsing date: ‘not a date at all, really’" });
}

TEST(PlistAsciiParser, WhitespaceAndComments)
{
  // The results fit stars being taken in pairs: two stars before the slash leave a comment open,
  // three close it. A carriage return is not white space, and a lone slash is skipped.
  check({
    { "  \n\t5", int32_t(5) },
    { "/* x */ 1", int32_t(1) },
    { "/* x **/ 1", std::nullopt },
    { "/* x ***/ 1", int32_t(1) },
    { "/**/ 3", int32_t(3) },
    { "/***/ 4", std::nullopt },
    { "/* a */ /* b */ 2", int32_t(2) },
    { "/* unclosed", std::nullopt },
    { "// only", std::nullopt },
    { "1 /", int32_t(1) },
    { "// line\n1", int32_t(1) },
    { "1 // trailing", int32_t(1) },
    { "1 /* trailing */ \n", int32_t(1) },
    { "/1", int32_t(1) },
    { "1 x", std::nullopt },
    { "{a=1;}\r\n", std::nullopt },
    { "{a=1;\r\nb=2;}", std::nullopt },
    { "\r1", std::nullopt },
    { "", std::nullopt },
  });
}

TEST(PlistAsciiParser, NestingIsBounded)
{
  auto const nested = [](size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); };
  bool ok = false;
  parse_ascii(nested(max_nesting), &ok);
  EXPECT_TRUE(ok);
  parse_ascii(nested(max_nesting + 1), &ok);
  EXPECT_FALSE(ok);
  // One stack frame for each of these braces could exhaust the stack, so the limit has to stop the
  // descent early.
  parse_ascii(std::string(100000, '{'), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(parse_ascii("{a=1;}", nullptr), any_t(dictionary_t{ { "a", int32_t(1) } }));
}

TEST(PlistAsciiParser, ReadsWhatThePrinterWrites)
{
  // The date below falls in this zone's summer time, so the round trip runs with a local offset of
  // two hours.
  ks::test::tz_pin_t tz("CET-1CEST,M3.5.0,M10.5.0/3");
  any_t const value = dictionary_t{
    { "flags", array_t{ true, false } },
    { "n", int32_t(-42) },
    { "big", uint64_t(1) << 40 },
    { "text", "say \"hi\" \\ there \u00E9" },
    { "when", vez::date_t(736259400) },
    { "a-b.c", dictionary_t{ { "inner", array_t{ dictionary_t{ { "x", "y" } }, int32_t(3) } } } },
    { "123", "numeric key" },
    { "list", array_t(30, any_t("abcde")) },
  };
  for(int options : { 0, int(print_single_quotes), int(print_one_line) })
  {
    bool ok = false;
    EXPECT_EQ(parse_ascii(to_s(value, options), &ok), value) << to_s(value, options);
    EXPECT_TRUE(ok);
  }

  // What the grammar cannot take back: escapes other than quote and backslash
  // come back literally; there is no data and no empty key.
  EXPECT_EQ(parse_ascii(to_s(any_t("a\tb"))), any_t("a\\tb"));
  for(any_t const& lost : { any_t(data_t{ 1 }), any_t(dictionary_t{ { "", int32_t(1) } }) })
  {
    // Starts true, so the false below must come from the parser.
    bool ok = true;
    parse_ascii(to_s(lost), &ok);
    EXPECT_FALSE(ok) << to_s(lost);
  }
}
