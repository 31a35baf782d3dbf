// Quoting, armour stripping and attribution dates (under TZ=UTC, LC_TIME=C).
#include <composition/quoting.h>

#include <test_support/fixed_clock.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// The string starts with "|" to show that quote_canonical_text appends to what is already there.
std::string quoted(std::string const& text, bool continuation, bool tabs)
{
  std::string out = "|";
  reply::quote_canonical_text(text, out, continuation, tabs);
  return out;
}

TEST(quoting, quote_canonical_text)
{
  std::string const five = "word\n\n> quoted\n  \n\tindented\n";
  // A blank or whitespace-only line gets a bare ">", and so does one already quoted, so "> quoted"
  // becomes ">> quoted". Continuation leaves the first line unmarked, and there a tab stays a tab
  // even with tabs set.
  struct { std::string text; bool continuation; bool tabs; std::string expected; } const cases[] = {
    { five, false, false, "|> word\n>\n>> quoted\n>  \n> \tindented\n" },
    { five, false, true, "|> word\n>\n>> quoted\n>  \n>     indented\n" },
    { five, true, false, "|word\n>\n>> quoted\n>  \n> \tindented\n" },
    { "  two spaces in\nlast", false, false, "|>   two spaces in\n> last" },
    { "", false, false, "|" },
    { "\n", false, false, "|>\n" },
    { "\tx", true, true, "|\tx" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(quoted(c.text, c.continuation, c.tabs), c.expected) << c.text;
}

TEST(quoting, pgp_stripped_copy)
{
  std::string const armour = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n";
  std::string const signature = "-----BEGIN PGP SIGNATURE-----\niQEz\n=abcd\n-----END PGP SIGNATURE-----\n";
  // Each piece between newlines comes out with its own newline, so text ending in one gains an
  // empty line. Without a blank line the armour headers never end, and nothing is left.
  struct { std::string text; std::string expected; } const cases[] = {
    { armour + "Hello\n- -- dash escaped\n" + signature, "Hello\n- -- dash escaped\n\n" },
    { "before\n" + armour + "signed" + "\n" + signature + "after", "before\nsigned\nafter\n" },
    { "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\nno blank line\n", "" },
    { "plain", "plain\n" },
  };
  for(auto const& c : cases)
  {
    std::string out;
    reply::pgp_stripped_copy(c.text, out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(quoting, expand_date_in_format_string)
{
  ks::test::tz_pin_t utc("UTC");
  setenv("LC_TIME", "C", 1);
  // Copied, since a later setlocale call may overwrite the string returned.
  std::string const saved = setlocale(LC_TIME, nullptr);
  setlocale(LC_TIME, "C");
  ks::test::fixed_clock_t clock(1700000000); // 2023-11-14 22:13:20 UTC

  std::string const wrote = "On %e %b %Y, at %k:%M, ${from.name:${from.address}} wrote:";
  // A given date keeps its own offset: 09:07 +0100 stays 9:07 under UTC. An empty date takes the
  // fixed clock. Space padding from %e shrinks, as two spaces become one and three become two;
  // spaces at either end go.
  struct { std::string format; std::string date; std::string expected; } const cases[] = {
    { wrote, "2024-03-05 09:07:00 +0100", "On 5 Mar 2024, at 9:07, ${from.name:${from.address}} wrote:" },
    { "%e.%m.", "2024-03-05 09:07:00 +0100", "5.03." },
    { "%H:%M %z", "2024-03-05 23:59:59 -0800", "23:59 -0800" },
    { wrote, "", "On 14 Nov 2023, at 22:13, ${from.name:${from.address}} wrote:" },
    { "", "2024-03-05 09:07:00 +0100", "" },
    { "a   b  ", "", "a  b" },
    { "Forwarded message:", "", "Forwarded message:" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(reply::expand_date_in_format_string(c.format, c.date), c.expected) << c.format << " / " << c.date;
  // EXPECT_EQ doesn't leave the test on failure, so the locale is still restored.
  setlocale(LC_TIME, saved.c_str());
}

} // namespace
