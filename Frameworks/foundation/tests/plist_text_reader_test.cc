/*
 * Checks that property-list text is parsed into the right values, that malformed text is refused,
 * and that printed values can be read back. Tables of text and expected value cover scalars,
 * quoting, containers and nesting depth. The round-trip tests print a value, read it again and
 * compare it with what the text form can preserve, since numbers and booleans come back as
 * strings. The last test follows keys that occur twice in one dictionary, both in the value kept
 * and in the paths reported.
 */
#include <foundation/plist_text_reader.h>
#include <foundation/plist_writer.h>
#include "plist_test_print.h"
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

using namespace plist;

namespace {

// Keeping the expectation optional lets accepted and refused texts share one table.
struct read_case_t {
  std::string text;
  std::optional<any_t> expected; // nothing: the text is refused
};

void check_reads(std::vector<read_case_t> const& cases)
{
  for(auto const& c : cases)
  {
    std::optional<any_t> const value = read_text_form(c.text);
    EXPECT_EQ(value.has_value(), c.expected.has_value()) << c.text;
    // A mismatch in acceptance has been reported above; this guard keeps the comparison from
    // dereferencing an empty optional.
    if(value && c.expected)
    {
      EXPECT_EQ(*value, *c.expected) << c.text;
    }
  }
}

// What the text form gives back for a value: scalars other than strings,
// data and dates become the text the printer wrote for them.
any_t as_read_back(any_t const& value)
{
  switch(value.index())
  {
    case kind_boolean:
    case kind_integer:
    case kind_large_integer:
      // The printed text of these kinds has no quotes, so it equals the string the reader returns:
      // true becomes ":true" and -5 becomes "-5".
      return to_s(value);
    case kind_array:
    {
      array_t array;
      // Containers are rebuilt element by element because a number at any depth turns into a
      // string.
      for(auto const& element : std::get<array_t>(value))
        array.push_back(as_read_back(element));
      return array;
    }
    case kind_dictionary:
    {
      dictionary_t dictionary;
      for(auto const& [key, element] : std::get<dictionary_t>(value))
        dictionary.emplace(key, as_read_back(element));
      return dictionary;
    }
  }
  // Strings, data and dates fall through the switch unchanged.
  return value;
}

} // namespace

TEST(PlistTextReader, ScalarsAreStrings)
{
  // Unquoted words and numbers stay strings; nothing is converted while reading. Data may hold
  // whitespace between digits but needs whole bytes, so "<0>" is refused. Dates need time and
  // zone, and count seconds from 2001-01-01 UTC: 14:30 at +0200 is 12:30 UTC, which is 8521 days
  // and 45000 seconds, or 736259400.
  check_reads({
    { ":true", ":true" },
    { "-5", "-5" },
    { "18446744073709551615", "18446744073709551615" },
    { "abc$/:.-_9", "abc$/:.-_9" },
    { "<01020304 05>", data_t{ 1, 2, 3, 4, 5 } },
    { "< 0a0B\n0c >", data_t{ 0x0A, 0x0B, 0x0C } },
    { "<>", data_t{} },
    { "<0>", std::nullopt },
    { "<0g>", std::nullopt },
    { "@2024-05-01 14:30:00 +0200", vez::date_t(736259400) },
    { "@2001-01-01 00:00:00 +0000", vez::date_t(0) },
    { "@10000-01-01 00:00:00 +0000", vez::date_t(252423993600) },
    { "@2024-05-01", std::nullopt },
    { "@", std::nullopt },
    { "#", std::nullopt },
    { "", std::nullopt },
  });
}

TEST(PlistTextReader, QuotedStrings)
{
  // Octal escapes take at most three digits, so \0101 is a backspace followed by "1", and \351
  // names the code point U+00E9, not a raw byte. \U takes up to four hex digits, so \U000123 is
  // U+0001 followed by "23". A surrogate pair joins into one character, while a lone half becomes
  // U+FFFD. An unknown escape just loses its backslash. In 'open\' the backslash escapes the final
  // quote, which leaves the string unterminated.
  check_reads({
    { R"("a\tb\nc\rd\fe\af\bg\vh")", "a\tb\nc\rd\fe\af\bg\vh" },
    { R"("q\"s\\b\'x\z")", "q\"s\\b'xz" },
    { R"("\000\033\101\0101")", std::string("\0\x1B" "A\b1", 5) },
    { R"("\351t\351")", "\u00E9t\u00E9" },
    { R"("\U01\U200E\UE000\UFFFF")", "\x01\u200E\uE000\uFFFF" },
    { R"("\U000123")", "\x01" "23" },
    { R"("\UD83D\UDE00")", "\U0001F600" },
    { R"("\UD83Dx")", "\uFFFDx" },
    { R"("\UDE00")", "\uFFFD" },
    { R"("\Uxyz")", "Uxyz" },
    { "\"raw \xFF\xC3 bytes\nand lines\"", "raw \xFF\xC3 bytes\nand lines" },
    { "'single \\n ''quoted'''", "single \\n 'quoted'" },
    // In single quotes a backslash escapes a quote or a backslash only.
    { R"('it\'s ''here''')", "it's 'here'" },
    { R"('C:\\dir\\')", "C:\\dir\\" },
    { R"('${subject/^\s*Re:\s*//} \n \U0041 \t')", R"(${subject/^\s*Re:\s*//} \n \U0041 \t)" },
    { R"('open\')", std::nullopt },
    { "\"open", std::nullopt },
    { "\"ends in backslash\\", std::nullopt },
    { "'open", std::nullopt },
  });
}

TEST(PlistTextReader, ContainersCommentsAndLineEndings)
{
  dictionary_t const ab{ { "a", "1" }, { "b", array_t{ "x", "y" } } };
  // Braces may be left out at the top level, and a key without a value stands for itself, so "a;"
  // gives a the value "a". An array may end in one comma, but each dictionary entry needs its
  // semicolon. A leading byte order mark is skipped, and an unclosed comment after a complete
  // value does no harm.
  check_reads({
    { "{a=1;b=(x,y,);}", ab },
    { "{ a = 1 ; b = ( x , y ) ; }", ab },
    { "/* head */ {\r\n\ta = 1; // note\r\n\tb = (x, y);\r\n}\r\n", ab },
    { "\xEF\xBB\xBF{a=1;b=(x,y);}", ab },
    { "a = 1;\nb = (x, y);\n", ab },
    { "a;", dictionary_t{ { "a", "a" } } },
    { "{a=1;a=2;}", dictionary_t{ { "a", "2" } } },
    { "{\"\"=1;}", dictionary_t{ { "", "1" } } },
    { "{a=1}", std::nullopt },
    { "{a=1;", std::nullopt },
    { "{(a)=1;}", std::nullopt },
    { "{<00>=1;}", std::nullopt },
    { "(a b)", std::nullopt },
    { "(a,,)", std::nullopt },
    { "(,)", std::nullopt },
    { "( )", array_t{} },
    { "{ }", dictionary_t{} },
    { "a b", std::nullopt },
    { "1 /* open", "1" },
  });

  // Builds balanced parentheses, so that depth is the sole reason for a refusal: max_nesting
  // levels are accepted and one more is not.
  auto const nested = [](size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); };
  EXPECT_TRUE(read_text_form(nested(max_nesting)));
  EXPECT_FALSE(read_text_form(nested(max_nesting + 1)));
  EXPECT_FALSE(read_text_form(std::string(100000, '{')));
}

// Everything the printer writes comes back: strings, data, dates and the
// containers exactly, other scalars as text that the typed accessors turn
// back into the original values.
// Backslashes next to quotes read back whichever quotes the printer chose.
TEST(PlistTextReader, ReadsSingleQuotedPrinterOutput)
{
  // The option is a preference, not a promise: texts where a backslash meets a quote or another
  // backslash are hard to express in single quotes. The test therefore checks the value read back,
  // not the quotes used.
  for(std::string const text : { "a\\b", "ends in \\", "\\'", "two \\\\ here", "it's", "'\\''", "\\s+ and \\n" })
  {
    std::string const printed = to_s(any_t(text), print_single_quotes);
    EXPECT_EQ(read_text_form(printed), std::optional<any_t>(text)) << printed;
  }
}

TEST(PlistTextReader, ReadsEverythingThePrinterWrites)
{
  // Printed dates carry a local offset, so the zone is pinned to keep the text the same on every
  // machine. The offset is part of the text, which lets the original moment be recovered.
  ks::test::tz_pin_t tz("EST5EDT,M3.2.0,M11.1.0");
  // The literal is split after \x01 because a C++ hex escape would swallow the digits "23". Those
  // digits also force the printer to keep its own escape apart from the text that follows.
  std::string awkward = "tab\there \"quoted\" back\\slash\nnew line \x01" "23 \x1B\x7F nul:";
  // Added as a single character, since a NUL inside an appended literal would end it early.
  awkward += '\0';
  awkward += "\u0085\u200E" "0\uE000\uFFFF\u0378\U000F0000" "A\U000E0001\U0001F600 caf\u00E9 \xFF\xC0 '";
  any_t const value = dictionary_t{
    { "flags", array_t{ true, false } },
    { "numbers", array_t{ int32_t(-5), int32_t(2147483647), uint64_t(5000000000u), ~uint64_t(0) } },
    { "awkward", awkward },
    { "", "empty key" },
    { "007", "leading zeros" },
    { "a-b.c", dictionary_t{ { "x y", data_t{ 0, 1, 0xFE, 0xFF, 9 } } } },
    { "\xFF key", vez::date_t(736259400) },
    { "dates", array_t{ vez::date_t(0), vez::date_t(-978307200), vez::date_t(63113904000), vez::date_t(252423993600), vez::date_t(-66301488000) } },
    { "long", array_t(40, any_t("abcdefgh")) },
    { "mixed", array_t{ dictionary_t{ { "k", array_t{} } }, dictionary_t{}, array_t{ array_t{ "deep" } } } },
  };

  // Both layouts must give the same value. The key order passed below changes where entries are
  // printed, not what is read.
  for(int options : { 0, int(print_one_line) })
  {
    std::string const text = to_s(value, options, { "numbers", "flags" });
    std::optional<any_t> const back = read_text_form(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, as_read_back(value)) << text;

    // The starting values differ from the expected ones, so a conversion that succeeds without
    // writing would be caught.
    bool flag = true;
    int32_t n = 0;
    uint64_t large = 0;
    array_t flags, numbers;
    EXPECT_TRUE(get_key_path(*back, "flags", flags));
    EXPECT_TRUE(get_key_path(*back, "numbers", numbers));
    ASSERT_EQ(flags.size(), 2u);
    ASSERT_EQ(numbers.size(), 4u);
    EXPECT_TRUE(convert_to(flags[1], flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(convert_to(numbers[0], n));
    EXPECT_EQ(n, -5);
    EXPECT_TRUE(convert_to(numbers[3], large));
    EXPECT_EQ(large, ~uint64_t(0));
  }
}

// A key a dictionary holds twice keeps its last value, and its path is
// reported: keys joined by ".", array elements counted from 1, the top level
// without braces too. Only a text that reads as a property list reports;
// XML and binary report nothing (their reader merged the keys already).
TEST(PlistTextReader, RepeatedKeysKeepTheLastValueAndAreReported)
{
  struct case_t {
    std::string text;
    bool readable;
    std::vector<std::string> repeated;
  };
  // Every occurrence after the first is reported, so three ports give the same path twice. An
  // array at the top level has no key before its index, hence "[2][1].k". The same key in two
  // separate dictionaries is no repeat. The unclosed text reports nothing, although its repeat
  // comes before the point of failure.
  std::vector<case_t> const cases = {
    { "{ a = 1; b = 2; a = 3; }", true, { "a" } },
    { "{ list = ( { port = 1; }, { port = 1; port = 2; port = 3; } ); }", true, { "list[2].port", "list[2].port" } },
    { "( x, ( { k = v; k = w; } ) )", true, { "[2][1].k" } },
    { "a = 1;\nb;\na = 2;\n", true, { "a" } },
    { "{ \"a.b\" = 1; 'a.b' = 2; }", true, { "a.b" } },
    { "{ outer = { k = 1; }; other = { k = 1; }; }", true, {} },
    { "{ a = 1; a = 2; ", false, {} },
  };
  for(case_t const& c : cases)
  {
    std::vector<std::string> repeated;
    EXPECT_EQ(read_text_form(c.text, &repeated).has_value(), c.readable) << c.text;
    // The optional output of the reader and the separate repeated_keys function must agree.
    EXPECT_EQ(repeated, c.repeated) << c.text;
    EXPECT_EQ(repeated_keys(c.text), c.repeated) << c.text;
  }
  std::optional<any_t> const last = read_text_form("{ a = first; a = last; }");
  ASSERT_TRUE(last);
  std::string a;
  EXPECT_TRUE(get_key_path(*last, "a", a));
  EXPECT_EQ(a, "last");

  std::string const xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>a</key><string>1</string><key>a</key><string>2</string></dict></plist>\n";
  EXPECT_TRUE(repeated_keys(xml).empty());
  std::optional<any_t> const from_xml = try_parse(xml);
  ASSERT_TRUE(from_xml);
  // The string still holds "last" from the check above, so finding "2" proves that it was written
  // again.
  EXPECT_TRUE(get_key_path(*from_xml, "a", a));
  EXPECT_EQ(a, "2") << "the platform reader keeps the last value too";
}
