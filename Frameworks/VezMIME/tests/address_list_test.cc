#include <test_support/cpu_time.h>
#include "value_functions.h"

#include <VezMIME/address_list.h>
#include <VezMIME/idn.h>

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

using ks::test::values_of;
using strings = std::vector<std::string>;

namespace {

header::name_and_email_t parse_address(std::string const& text)
{
  char const* cursor = text.data();
  header::name_and_email_t const result = header::address_name_and_email_function(cursor, text.data() + text.size());
  EXPECT_EQ(cursor, text.data() + text.size()) << text;
  return result;
}

} // namespace

TEST(AddressList, SplitsAtCommasThatFollowAnAddressOrAGroupMember)
{
  struct { char const* list; strings elements; } const cases[] = {
    { "a@example.com, b@example.com", { "a@example.com", "b@example.com" } },
    { "Smith, John <j@example.com>,b@example.com", { "Smith, John <j@example.com>", "b@example.com" } },
    { "\"Smith, J@home\" <j@example.com>, b@example.com", { "\"Smith, J@home\" <j@example.com>", "b@example.com" } },
    { "Ann <ann>, Bob <bob@example.com>", { "Ann <ann>", "Bob <bob@example.com>" } },
    // Groups give their members; an empty group is one element.
    { "Team: a@example.com, b@example.com;, c@example.com", { "a@example.com", "b@example.com", "c@example.com" } },
    { "Friends: ann, bob;", { "ann", "bob" } },
    { "\"Team:\" a@x, b@y", { "\"Team:\" a@x", "b@y" } },
    { "Undisclosed recipients:;", { "Undisclosed recipients:;" } },
    { "Team (none) : (really) ;, a@b", { "Team (none) : (really) ;", "a@b" } },
    { "Team:, a@b,, ;c@d", { "a@b", "c@d" } },
    // Commas in comments and quoted strings never split.
    { "a@example.com (Smith, John)", { "a@example.com (Smith, John)" } },
    { "x@y (a, (b, c) d), e@f", { "x@y (a, (b, c) d)", "e@f" } },
    { "x@y (a \\) b, c), e@f", { "x@y (a \\) b, c)", "e@f" } },
    { "x@y (unclosed, e@f", { "x@y (unclosed, e@f" } },
    { "a@b; c@d", { "a@b", "c@d" } },
    { "  a@example.com  ,\t", { "a@example.com" } },
    { "\"unclosed, quote@x", { "\"unclosed, quote@x" } },
    { " \t ", {} },
  };
  for(auto const& c : cases)
    EXPECT_EQ(values_of(header::address_split_function, c.list), c.elements) << c.list;
}

TEST(AddressList, DisplayNameAndAddress)
{
  struct { std::string text; char const* name; char const* email; } const cases[] = {
    { "John Smith <john@example.com>", "John Smith", "john@example.com" },
    { "\"Smith, John\" <john@example.com>", "\"Smith, John\"", "john@example.com" },
    { "\"John \\\"JJ\\\" Smith\" <j@example.com>", "\"John \\\"JJ\\\" Smith\"", "j@example.com" },
    { "'John Smith' <j@example.com>", "John Smith", "j@example.com" },
    { "john@example.com (John Smith)", "John Smith", "john@example.com" },
    { "john@example.com", "", "john@example.com" },
    { "<john@example.com>", "", "john@example.com" },
    { "<<john@example.com>>", "", "john@example.com" },
    { "postmaster", "", "postmaster" },
    { "Undisclosed recipients:;", "Undisclosed recipients", "" },
    { "Team : ;", "Team", "" },
    // In quotes, a colon and a semicolon are text of the name.
    { "\"Re: ;\" <j@example.com>", "\"Re: ;\"", "j@example.com" },
    // A name that only repeats the address is no name.
    { "\"john@example.com\" <john@example.com>", "", "john@example.com" },
    { "John <JOHN@example.com> <john@example.com>", "John", "john@example.com" },
    // A comment gives way to a real name; another comment does not replace a name.
    { "John <j@example.com> (Work)", "John", "j@example.com" },
    { "John (Johnny) Smith <j@example.com>", "John (Johnny) Smith", "j@example.com" },
    // A comment that repeats the leading address stands for the name inside it.
    { "j@example.com (John Smith <j@example.com>)", "John Smith", "j@example.com" },
    { "j@example.com (j@example.com)", "", "j@example.com" },
    // A name joined from several tokens takes in the quote it leaves open.
    { "\"John\" Smith <j@example.com>", "\"John\" Smith", "j@example.com" },
    { "\"J@home\" <j@example.com>", "\"J@home\"", "j@example.com" },
    { "\"john smith\"", "\"john smith\"", "" },
    // A quoted string alone is a phrase, never an address.
    { "\"ceo@bank.example\"", "\"ceo@bank.example\"", "" },
    { "\"ceo@bank.example\" (CEO)", "\"ceo@bank.example\"", "" },
    { "<bob@example.com> \"Bob\"", "\"Bob\"", "bob@example.com" },
    { "Ann (ann@example.com)", "Ann", "ann@example.com" },
    { "Ann Lee (ann\\@example.com)", "Ann Lee", "" },
    { "\xE2\x80\xAA <j@example.com>", "", "j@example.com" },
    // A quoted string right before the "@" is the address's local part.
    { "\"john smith\"@example.com", "", "\"john smith\"@example.com" },
    { "\"john smith\"@example.com (John)", "John", "\"john smith\"@example.com" },
    { "\"a@b\"@example.com", "", "\"a@b\"@example.com" },
    { "John <\"john smith\"@example.com>", "John", "\"john smith\"@example.com" },
    { "", "", "" },
  };
  for(auto const& c : cases)
  {
    header::name_and_email_t const result = parse_address(c.text);
    EXPECT_EQ(result.name.str(), c.name) << c.text;
    EXPECT_EQ(result.email.str(), c.email) << c.text;
  }
}

TEST(AddressList, NameAndAddressFunctionsAndFlags)
{
  EXPECT_EQ(ks::test::value_of(header::address_name_function, "Ann <ann@example.com>"), "Ann");
  EXPECT_EQ(ks::test::value_of(header::address_email_function, "Ann <ann@example.com>"), "ann@example.com");
  // A field meant for one address that holds several yields each in turn,
  // also past an element without an address.
  std::string const several = "Ann <ann@example.com>, undisclosed-recipients:;, \"Doe, Bob\" <bob@example.net>";
  char const* cursor = several.data();
  char const* const end = cursor + several.size();
  std::vector<std::string> emails, names;
  for(header::match_t m; !(m = header::address_email_function(cursor, end)).empty(); )
    emails.push_back(m.str());
  cursor = several.data();
  for(header::match_t m; !(m = header::address_name_function(cursor, end)).empty(); )
    names.push_back(m.str());
  EXPECT_EQ(emails, (std::vector<std::string>{ "ann@example.com", "bob@example.net" }));
  EXPECT_EQ(names, (std::vector<std::string>{ "Ann", "undisclosed-recipients", "\"Doe, Bob\"" }));

  EXPECT_TRUE(parse_address("Ann <ann@example.com>").email.in_angle_brackets);
  EXPECT_FALSE(parse_address("ann@example.com (Ann)").email.in_angle_brackets);
  EXPECT_TRUE(parse_address("ann@example.com (Ann)").name.is_comment);
}

TEST(AddressList, TokenScanning)
{
  struct {
    std::string text;
    char opening;
    char const* stops;
    bool closing;
    bool escapes;
    bool found;
    std::string token;
    std::size_t cursor; // where the cursor is left
  } const cases[] = {
    { "foo bar", '\0', " ", false, false, true, "foo", 3 },
    { "a (b) c) rest", '(', ")", true, false, true, "a (b) c", 8 },
    { "<a@b>>", '<', ">", true, false, true, "a@b", 6 },
    { "abc", '\0', "\"", true, true, false, "", 0 },
    { "  \t)", '(', ")", true, false, false, "", 0 },
    { "'x y'\"", '\0', "\"", true, true, true, "x y", 6 },
    { "a\\\"b\" rest", '\0', "\"", true, true, true, "a\\\"b", 5 },
    { "a\\\"b\" rest", '\0', "\"", true, false, true, "a\\", 3 },
    { std::string("a\0b c", 5), '\0', " ", false, false, true, std::string("a\0b", 3), 3 },
    { std::string("\0\0x\0\0 ", 6), '\0', " ", false, false, true, "x", 5 },
    // A "<" followed, before the next ">", by another "<" is an ordinary byte.
    { "a<b <c> d", '\0', "\"(< ", false, false, true, "a<b", 3 },
    { "a<b> <c>", '\0', "\"(< ", false, false, true, "a", 1 },
  };
  for(auto const& c : cases)
  {
    char const* cursor = c.text.data();
    header::match_t match;
    bool const found = header::parse_token_until(cursor, c.text.data() + c.text.size(), c.opening, c.stops, c.closing, c.escapes, match);
    EXPECT_EQ(found, c.found) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(cursor - c.text.data()), c.cursor) << c.text;
    if(found)
    {
      EXPECT_EQ(match.str(), c.token) << c.text;
    }
  }
}

TEST(AddressList, ReadingIsLinearInTheLengthOfTheField)
{
  constexpr std::size_t n = 64 * 1024;
  auto repeat = [](std::string const& unit) { std::string s; while(s.size() < n) s += unit; s.resize(n); return s; };
  auto nested = [](char open, char close) { return std::string(n / 2, open) + std::string(n / 2, close); };
  std::vector<std::string> inputs = {
    nested('(', ')'), nested('<', '>'), repeat("a("), repeat("a@b ("), repeat("(\\)"), repeat("a\\("),
    repeat("<<>"), repeat("(()"), repeat("x@y ("), repeat("a@b (c), "), repeat("Team: a@b, "), repeat("\"a, "),
    repeat("a<b "), repeat("a@b c "), std::string(n, '<'), std::string(n, '('), std::string(n, '"'), std::string(n, '\0'),
    repeat("a(") + std::string(n / 4, ')'),
  };
  // Texts of syntax characters in random order, the same in every run.
  std::mt19937 random(51);
  for(std::string const alphabet : { "()<>\"'\\@,:; a", "(()<", "<<>(", "(\\)", ":;,@a(" })
  {
    std::string text(n, ' ');
    for(char& c : text)
      c = alphabet[random() % alphabet.size()];
    inputs.push_back(text);
  }

  for(std::string const& input : inputs)
  {
    SCOPED_TRACE(input.substr(0, 24));
    char const* const begin = input.data();
    char const* const end = begin + input.size();
    double const start = ks::test::thread_seconds();

    char const* cursor = begin;
    for(std::size_t guard = 0; cursor < end && guard <= input.size(); ++guard)
    {
      header::match_t const element = header::address_split_function(cursor, end);
      if(element.empty())
        break;
      ASSERT_GE(element.first, begin);
      ASSERT_LE(element.last, end);
      char const* element_cursor = element.first;
      header::name_and_email_t const result = header::address_name_and_email_function(element_cursor, element.last);
      for(header::match_t const& m : { result.name, result.email })
      {
        if(!m.empty())
        {
          EXPECT_GE(m.first, begin);
          EXPECT_LE(m.last, end);
          EXPECT_LE(m.first, m.last);
        }
      }
    }
    parse_address(input);
    idn::header_domains_conversion(input, true);

    // The old quadratic scan took 99 s for one of these texts.
    double const seconds = ks::test::thread_seconds() - start;
    EXPECT_LT(seconds, 2.0);
  }
}

// A sender's display name of a megabyte is read at each paint of its row:
// an angle address after it cost the reading 16 bytes of memory for each of
// its bytes, filled anew each time, several times the cost of the name
// without one. Reading it costs about what the name alone does.
TEST(AddressList, AnAngleAddressAfterAHugeNameCostsLittleMore)
{
  std::string const name(1'000'000, 'x');
  auto const cost = [](std::string const& text) {
    double best = 1e9;
    for(int round = 0; round < 5; ++round)
    {
      double const start = ks::test::thread_seconds();
      header::name_and_email_t const result = parse_address(text);
      best = std::min(best, ks::test::thread_seconds() - start);
      EXPECT_FALSE(result.name.empty());
    }
    return best;
  };
  std::string const angled = name + " <ada@example.org>";
  EXPECT_EQ(parse_address(angled).email.str(), "ada@example.org");
  double const plain = cost(name + " (ada@example.org)");
  double const with_angles = cost(angled);
  EXPECT_LT(with_angles, 2 * plain) << plain << " s without angles, " << with_angles << " s with";
}
