/*
 * Checks how host names are divided at their public suffix into three levels, and that the suffix
 * lookup returns a position inside the caller's text.
 */
#include "value_functions.h"

#include <VezMIME/public_suffix.h>

#include <gtest/gtest.h>

using ks::test::value_of;

TEST(PublicSuffix, LevelsOfHosts)
{
  // Levels count from the right: a.b.example.com gives com, example and b, and the leading a is
  // not reported. A missing level is empty, and letter case stays as given.
  struct { char const* host; char const* top; char const* second; char const* third; } const cases[] = {
    { "mail.example.co.uk", "co.uk", "example", "mail" },
    { "a.b.example.com", "com", "example", "b" },
    { "example.com", "com", "example", "" },
    { "Mail.Example.CO.UK", "CO.UK", "Example", "Mail" },
    { "co.uk", "co.uk", "", "" },
    { "com", "com", "", "" },
    // A wildcard rule: every label under "ck" is a public suffix.
    { "shop.foo.ck", "foo.ck", "shop", "" },
    { "", "", "", "" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(value_of(header::psl_top_level_function, c.host), c.top) << c.host;
    EXPECT_EQ(value_of(header::psl_second_level_function, c.host), c.second) << c.host;
    EXPECT_EQ(value_of(header::psl_third_level_function, c.host), c.third) << c.host;
  }
}

TEST(PublicSuffix, SuffixPositionPointsIntoTheText)
{
  std::string const host = "www.example.org";
  char const* suffix = header::get_public_suffix(host.data(), host.data() + host.size());
  EXPECT_EQ(suffix, host.data() + 12);
  EXPECT_EQ(header::get_public_suffix(host.data(), host.data()), host.data());
}
