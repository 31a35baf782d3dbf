/*
 * Checks joining a name and an address into one string, taking it apart again, and converting
 * between the three forms. The rfc822 form escapes with backslashes, the token form doubles
 * quotes, and the display form quotes nothing. The first two can be split again, so they are
 * tested in both directions; the display form is for output only.
 */
#include <VezMIME/name_format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

using pair_t = std::pair<std::string, std::string>;

TEST(NameFormat, Joining)
{
  // White space around both parts is trimmed first. The token form quotes less than rfc822: a
  // comma or a quote alone needs none, but "@" or angle brackets do. Inside quotes, "B" becomes
  // ""B"".
  struct { char const* name; char const* address; name_format_t format; char const* expected; } const cases[] = {
    { "John Smith", "j@example.com", rfc822_format, "John Smith <j@example.com>" },
    { "Smith, John", "j@example.com", rfc822_format, "\"Smith, John\" <j@example.com>" },
    { "Say \"Hi\" \\o/", "j@example.com", rfc822_format, "\"Say \\\"Hi\\\" \\\\o/\" <j@example.com>" },
    { " \r\n John \t", "\n j@example.com\r\n", rfc822_format, "John <j@example.com>" },
    { "John", "", rfc822_format, "John <>" },
    { "Smith, John", "j@example.com", display_format, "Smith, John <j@example.com>" },
    { "Smith, \"JJ\"", "j@example.com", token_format, "Smith, \"JJ\" <j@example.com>" },
    { "john@home", "j@example.com", token_format, "\"john@home\" <j@example.com>" },
    { "A \"B\" <C>", "j@example.com", token_format, "\"A \"\"B\"\" <C>\" <j@example.com>" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(format_name_and_address(c.name, c.address, c.format), c.expected) << c.name;

  // Without a name, or with one of white space only, the bare address is returned, with no angle
  // brackets in any form.
  for(name_format_t format : { rfc822_format, display_format, token_format })
  {
    EXPECT_EQ(format_name_and_address("", "j@example.com", format), "j@example.com");
    EXPECT_EQ(format_name_and_address(" \t\r\n", " j@example.com ", format), "j@example.com");
  }
}

TEST(NameFormat, TakingApart)
{
  // Text without an address, such as "Undisclosed recipients:;", lands in the address half. The
  // token form also accepts a missing ">" and ignores text after it; in "John > <j" the name keeps
  // its own ">".
  struct { char const* text; name_format_t format; pair_t expected; } const cases[] = {
    { "\"John \\\"JJ\\\" Smith\" <j@example.com>", rfc822_format, { "John \"JJ\" Smith", "j@example.com" } },
    { "John   Smith <j@example.com>", rfc822_format, { "John Smith", "j@example.com" } },
    { "j@example.com (John)", rfc822_format, { "John", "j@example.com" } },
    { "j@example.com", rfc822_format, { "", "j@example.com" } },
    { "Undisclosed recipients:;", rfc822_format, { "", "Undisclosed recipients:;" } },
    { "\"A \"\"B\"\" <C>\" <j@example.com>", token_format, { "A \"B\" <C>", "j@example.com" } },
    { "  Smith, John  <j@example.com>", token_format, { "Smith, John", "j@example.com" } },
    { "j@example.com", token_format, { "", "j@example.com" } },
    { "John <j@example.com", token_format, { "John", "j@example.com" } },
    { "John <j@example.com> trailing", token_format, { "John", "j@example.com" } },
    { "John > <j", token_format, { "John >", "j" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(split_name_and_address(c.text, c.format), c.expected) << c.text;
}

TEST(NameFormat, ConvertingBetweenFormsKeepsNameAndAddress)
{
  // Each text is already written as the rfc822 form would write it, which the exact comparison
  // after the round trip depends on.
  char const* const texts[] = {
    "\"Smith, John\" <j@example.com>",
    "John Smith <j@example.com>",
    "\"john@home\" <j@example.com>",
    "j@example.com",
  };
  for(char const* text : texts)
  {
    std::string const token = reformat_name_and_address(text, rfc822_format, token_format);
    // The token text may look different, so the parts are compared here rather than the strings.
    EXPECT_EQ(split_name_and_address(token, token_format), split_name_and_address(text, rfc822_format)) << text;
    EXPECT_EQ(reformat_name_and_address(token, token_format, rfc822_format), text) << token;
  }
  EXPECT_EQ(reformat_name_and_address("\"Smith, John\" <j@example.com>", rfc822_format, display_format), "Smith, John <j@example.com>");
}

// An unquoted name may itself contain commas or brackets, so asking to split the display form is
// treated as a programming error and ends the process.
TEST(NameFormatDeathTest, DisplayFormIsNeverTakenApart)
{
  // A matcher rather than a regular expression: the POSIX regex functions of
  // the test binary may come from the regular-expression library we link.
  EXPECT_DEATH(split_name_and_address("John <j@example.com>", display_format),
               testing::HasSubstr("Fatal: Unexpectedly asked to convert name/adress in display format\n"));
}
