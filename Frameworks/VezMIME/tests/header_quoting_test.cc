/*
 * Tables of input and expected text pin down how header values are quoted, unquoted and
 * percent-encoded. Unquoting is tested in two forms: one returns a new string, the other narrows a
 * pair of pointers where it can and fills a string only where it must. Inputs that hold a NUL byte
 * are built with an explicit length, since a plain literal would end there.
 */
#include <VezMIME/header_quoting.h>

#include <gtest/gtest.h>

#include <string>

using header::dequote_string;
using header::dequote_string_if_needed;
using header::percent_encoded_string;
using header::quote_string;

TEST(HeaderQuoting, QuoteStringOnlyQuotesWhatNeedsIt)
{
  struct { std::string text; char const* allowed; std::string expected; } const cases[] = {
    { "report-2024_v1.pdf", "._-", "report-2024_v1.pdf" },
    { "", "._-", "" },
    { "my file.pdf", "._-", "\"my file.pdf\"" },
    { "a/b", "._-", "\"a/b\"" },
    { "caf\xC3\xA9", "._-", "\"caf\xC3\xA9\"" },
    { "say \"hi\"\\now", "._-", "\"say \\\"hi\\\"\\\\now\"" },
    { "John Smith-Jones", "\\-_ ", "John Smith-Jones" },
    { "Smith, John", "\\-_ ", "\"Smith, John\"" },
    // A NUL byte is never taken for the end of the allowed set.
    { std::string("a\0b", 3), "._-", std::string("\"a\0b\"", 5) },
  };
  for(auto const& c : cases)
    EXPECT_EQ(quote_string(c.text, c.allowed), c.expected) << c.text;
}

TEST(HeaderQuoting, DequoteStringDropsQuotesKeepsEscapesAndFoldsOuterSpaces)
{
  // A backslash is an escape only inside quotes, so back\slash keeps its own, while one that ends
  // an unclosed quoted text is dropped. Three blanks between two quoted parts become one, those
  // inside quotes stay.
  struct { std::string text; std::string expected; } const cases[] = {
    { "\"one \\\"two\\\"\"   \"three\"", "one \"two\" three" },
    { "\"a   b\"", "a   b" },
    { "back\\slash", "back\\slash" },
    { "\"end\\", "end" },
    { "\"unclosed", "unclosed" },
    { "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(dequote_string(c.text), c.expected) << c.text;
}

TEST(HeaderQuoting, DequoteIfNeededNarrowsPlainQuotedWords)
{
  struct { std::string text; bool copied; std::string result; } const cases[] = {
    { "plain", false, "plain" },
    { "\"quoted word\"", false, "quoted word" },
    { "\"with \\\"escape\\\"\"", true, "with \"escape\"" },
    { "\"two\" \"parts\"", true, "two parts" },
    { "\"", true, "" },
    { "\"\"", false, "" },
  };
  for(auto const& c : cases)
  {
    char const* first = c.text.data();
    char const* last = first + c.text.size();
    // The preset text shows whether a copy replaces the old content: were it appended, the result
    // would begin with "untouched".
    std::string out = "untouched";
    bool const copied = dequote_string_if_needed(first, last, out);
    EXPECT_EQ(copied, c.copied) << c.text;
    // Without a copy the result is what first and last now enclose: for "quoted word" they move
    // inward past the quotes, from 13 bytes to 11.
    EXPECT_EQ(copied ? out : std::string(first, last), c.result) << c.text;
  }
}

TEST(HeaderQuoting, PercentEncodingUsesLowerCaseHex)
{
  EXPECT_EQ(percent_encoded_string("a b*c"), "a%20b%2ac");
  EXPECT_EQ(percent_encoded_string("x'%()<>@,;:\\\"/[]?=y"), "x%27%25%28%29%3c%3e%40%2c%3b%3a%5c%22%2f%5b%5d%3f%3dy");
  EXPECT_EQ(percent_encoded_string(std::string("\x7F\xC3\xA9\t\0!", 6)), "%7f%c3%a9%09%00!");
  // With the second argument true, the blank and "*" stay as they are, but bytes from 0x7F up are
  // still encoded.
  EXPECT_EQ(percent_encoded_string("a b*c", true), "a b*c");
  EXPECT_EQ(percent_encoded_string("\xC3\xA9\x7F~", true), "%c3%a9%7f~");
}
