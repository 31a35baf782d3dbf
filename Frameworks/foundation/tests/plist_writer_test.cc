/*
 * Checks the exact text printed for property-list values, including escapes, key quoting, line
 * breaks and entry order. Most tests are tables of a value, its expected text and optional print
 * settings, passed through one helper that compares whole strings. Many expectations follow from
 * how the text is read back: an escape must not merge with the characters after it, and a quote
 * style is dropped where it would change the meaning.
 */
#include <foundation/plist_writer.h>
#include "plist_test_print.h"
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

using namespace plist;

namespace {

// The last two fields have defaults, so a row names options or a key order just when it tests
// them.
struct printed_t {
  any_t value;
  std::string text;
  int options = 0;
  std::vector<std::string> key_order = {};
};

void check_printed(std::vector<printed_t> const& cases)
{
  for(auto const& c : cases)
    EXPECT_EQ(to_s(c.value, c.options, c.key_order), c.text);
}

// Builds a dictionary with one entry, the size that can still be printed on a single line when
// nested.
dictionary_t entry(std::string key, any_t value)
{
  return dictionary_t{ { std::move(key), std::move(value) } };
}

} // namespace

TEST(PlistText, Scalars)
{
  // Pins central European rules, so that the date below, 12:30 UTC on 1 May, prints in summer time
  // as 14:30 +0200.
  ks::test::tz_pin_t tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Data is printed in upper-case hex with a space after every four bytes. Strings are quoted even
  // when they are plain words, unlike keys.
  check_printed({
    { true, ":true" },
    { false, ":false" },
    { int32_t(-5), "-5" },
    { ~uint64_t(0), "18446744073709551615" },
    { data_t{ 1, 2, 3, 4, 5 }, "<01020304 05>" },
    { data_t{ 0xAB, 0xCD, 0xEF, 0x10, 0, 1, 2, 3, 4 }, "<ABCDEF10 00010203 04>" },
    { data_t{}, "<>" },
    { vez::date_t(736259400), "@2024-05-01 14:30:00 +0200" },
    { "plain", "\"plain\"" },
    { "", "\"\"" },
  });
}

TEST(PlistText, StringEscapes)
{
  // Single quotes are a preference. "it's" needs no escape in double quotes and stays there, while
  // a text with a tab as well goes into single quotes with its quote doubled. A backslash before a
  // quote, before another backslash or at the end forces double quotes, because a reader would
  // take it as an escape. NUL and ESC are written in octal, other control characters with \U.
  check_printed({
    { "he said \"hi\"", R"("he said \"hi\"")" },
    { "he said \"hi\"", R"('he said "hi"')", print_single_quotes },
    { "it's", R"("it's")", print_single_quotes },
    { "it's\tthere", "'it''s\tthere'", print_single_quotes },
    { "a\\b", R"('a\b')", print_single_quotes },
    { "ends in \\", R"("ends in \\")", print_single_quotes },
    { "\\'", R"("\\'")", print_single_quotes },
    { "two \\\\ in a row", R"("two \\\\ in a row")", print_single_quotes },
    { "back\\slash", R"("back\\slash")" },
    { "a\tb\nc\fd\re", R"("a\tb\nc\fd\re")" },
    { std::string("nul\0!", 5), R"("nul\000!")" },
    { "\x1B[0m", R"("\033[0m")" },
    { "\x01", R"("\U01")" },
    { "\x01g\x7F", R"("\U01g\U7F")" },
    { "caf\u00E9 \u00FC", "\"caf\u00E9 \u00FC\"" },
    { "\u0085", R"("\U85")" },            // a C1 control
    { "\u200Eabc", R"("\U200Eabc")" },     // a format character
    { "\uE000", R"("\UE000")" },           // private use
    { "\uFFFF", R"("\UFFFF")" },           // not a character
    { "\u0378", R"("\U0378")" },           // unassigned
    { "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"" }, // an emoji stays as it is
    { "\xFF\xC3", "\"\xFF\xC3\"" },         // stray bytes pass through
  });
}

// Readers take up to four hex digits after "\U": an escape must not be read
// together with the text after it, and a code point beyond the BMP needs two.
TEST(PlistText, UnicodeEscapesStayUnambiguous)
{
  // A short escape is padded to four digits when a hex digit follows: U+0001 before "23" becomes
  // \U0001 and then 23, while before "g" two digits are enough. U+F0000 is split into a surrogate
  // pair: 0xF0000 - 0x10000 is 0xE0000, whose upper ten bits 0x380 give DB80 and whose lower ten
  // bits give DC00.
  check_printed({
    { "\x01" "23", R"("\U000123")" },
    { "\x01" "a", R"("\U0001a")" },
    { "\u0600" "1", R"("\U06001")" },
    { "\u0600", R"("\U600")" },
    { "\U000F0000", R"("\UDB80\UDC00")" },
    { "\U000E0001", R"("\UDB40\UDC01")" },
    { "\x01\u0301", "\"\\U01\u0301\"" }, // the mark is kept after the escape
  });
}

TEST(PlistText, Keys)
{
  auto const key = [](std::string k, int options = 0) { return to_s(entry(k, int32_t(1)), options); };
  // A key goes unquoted if it is all digits, or if it starts with a letter or underscore and
  // contains no digit, space or non-ASCII character. So "123" and "a-b.c" are bare, but "a1" and
  // "12a" are quoted.
  struct { char const* key; char const* printed; int options = 0; } const cases[] = {
    { "name", "name" }, { "_x", "_x" }, { "a-b.c", "a-b.c" }, { "123", "123" },
    { "a1", "\"a1\"" }, { "-a", "\"-a\"" }, { "", "\"\"" }, { "\u00E9t\u00E9", "\"\u00E9t\u00E9\"" },
    { "a b", "\"a b\"" }, { "a b", "'a b'", print_single_quotes }, { "12a", "\"12a\"" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(key(c.key, c.options), std::string("{ ") + c.printed + " = 1; }") << c.key;
}

TEST(PlistText, OneLineAndMultiLineLayout)
{
  dictionary_t const two{ { "a", int32_t(1) }, { "b", int32_t(2) } };
  // A dictionary with two entries, or an array with two dictionaries, breaks the layout into
  // lines, and so does whatever encloses it; lists of plain scalars stay inline. The first entry
  // follows its opening brace after a tab, except in a dictionary that is itself an entry's value.
  // Broken arrays end in a comma, which the reader accepts.
  check_printed({
    { array_t{}, "( )" },
    { dictionary_t{}, "{ }" },
    { array_t{ int32_t(1), int32_t(2) }, "( 1, 2 )" },
    { array_t{ entry("a", int32_t(1)) }, "( { a = 1; } )" },
    { entry("a", entry("b", int32_t(1))), "{ a = { b = 1; }; }" },
    { entry("a", array_t{ any_t(array_t{ "x" }) }), "{ a = ( ( \"x\" ) ); }" },
    { array_t{ entry("a", int32_t(1)), entry("b", int32_t(2)) }, "(\n\t{\ta = 1; },\n\t{\tb = 2; },\n)" },
    { array_t{ two, int32_t(3) }, "(\n\t{\ta = 1;\n\t\tb = 2;\n\t},\n\t3,\n)" },
    { entry("list", array_t{ entry("a", int32_t(1)), entry("b", int32_t(2)) }),
      "{\tlist = (\n\t\t{\ta = 1; },\n\t\t{\tb = 2; },\n\t);\n}" },
    { dictionary_t{ { "list", array_t{ int32_t(1), int32_t(2) } }, { "name", int32_t(7) }, { "sub", two } },
      "{\tlist = ( 1, 2 );\n\tname = 7;\n\tsub = {\n\t\ta = 1;\n\t\tb = 2;\n\t};\n}" },
    { array_t{ entry("a", int32_t(1)), entry("b", int32_t(2)) }, "( { a = 1; }, { b = 2; } )", print_one_line },
    { dictionary_t{ { "sub", two }, { "x", array_t{ two } } },
      "{ sub = { a = 1; b = 2; }; x = ( { a = 1; b = 2; } ); }", print_one_line },
  });
}

TEST(PlistText, LongOneLineListsWrapAfterEightyCharacters)
{
  array_t strings(30, any_t("abcde"));
  // Nine items of 7 characters with eight separators of 2 make 79 characters; a tenth would pass
  // eighty. The 30 items thus fall into three rows of nine and one of three.
  std::string nine = "\"abcde\"";
  for(int i = 1; i < 9; ++i)
    nine += ", \"abcde\"";
  std::string const three = "\"abcde\", \"abcde\", \"abcde\"";

  EXPECT_EQ(to_s(strings), "( " + nine + ",\n\t" + nine + ",\n\t" + nine + ",\n\t" + three + "\n)");
  // Nested one level deeper, continuation lines get one more tab.
  EXPECT_EQ(to_s(entry("k", strings), 0), "{ k = ( " + nine + ", " + nine + ", " + nine + ", " + three + " ); }");
  // The second entry makes the dictionary multi-line, and that is what lets its list wrap. In the
  // single-entry dictionary above, the same list stays on one line at any length.
  EXPECT_EQ(to_s(dictionary_t{ { "k", strings }, { "z", int32_t(1) } }),
    "{\tk = ( " + nine + ",\n\t\t" + nine + ",\n\t\t" + nine + ",\n\t\t" + three + "\n\t);\n\tz = 1;\n}");
  // Forced onto one line, nothing wraps.
  EXPECT_EQ(to_s(strings, print_one_line).find('\n'), std::string::npos);
}

TEST(PlistText, EntryOrder)
{
  dictionary_t const keys{ { "name", int32_t(1) }, { "10", int32_t(2) }, { "9", int32_t(3) }, { "b", int32_t(4) }, { "uuid", int32_t(5) } };
  // Listed keys come first, and naming "uuid" twice does not print it twice. Then come numeric
  // keys by value, so 9 precedes 10 although byte order would reverse them, and then the rest. The
  // 23-digit key is too large for a 64-bit integer, so the comparison can't depend on parsing it
  // into one.
  check_printed({
    { keys, "{\tuuid = 5;\n\tname = 1;\n\t9 = 3;\n\t10 = 2;\n\tb = 4;\n}", 0, { "uuid", "name", "uuid" } },
    { keys, "{\t9 = 3;\n\t10 = 2;\n\tb = 4;\n\tname = 1;\n\tuuid = 5;\n}" },
    // One-line dictionaries keep byte order.
    { keys, "{ 10 = 2; 9 = 3; b = 4; name = 1; uuid = 5; }", print_one_line, { "uuid" } },
    // Numbers of any length order by value; bytes above 127 after ASCII.
    { dictionary_t{ { "99999999999999999999999", int32_t(1) }, { "5", int32_t(2) }, { "\u00E9", int32_t(3) }, { "z", int32_t(4) } },
      "{\t5 = 2;\n\t99999999999999999999999 = 1;\n\tz = 4;\n\t\"\u00E9\" = 3;\n}" },
  });
}
