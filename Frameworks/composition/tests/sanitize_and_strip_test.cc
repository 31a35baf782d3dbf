// Received HTML sanitised through Markdown and the user's stripping rules.
#include <test_support/defaults_pin.h>
#include <composition/sanitize.h>
#include <composition/stripping.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/log_capture.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>

#include "scripted_event_callback.h"
#include "stripping_reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using defaults_t = ks::test::defaults_pin_t;

std::string sanitized(std::string const& html)
{
  scripted_event_callback_t callback;
  std::string result = "previous content";
  html_to_sanitized_html(&callback, 7, html, result);
  EXPECT_TRUE(callback.calls().empty()) << "the sanitising runs no bundle command";
  return result;
}

// Strips `html` and checks it reads as `expected`: the processor seconds it
// took.
double html_stripped_in(std::string& html, std::string const& expected)
{
  double const start = ks::test::thread_seconds();
  html_stripper(html);
  double const seconds = ks::test::thread_seconds() - start;
  EXPECT_EQ(html.size(), expected.size()) << html.substr(0, 300);
  EXPECT_TRUE(html == expected) << html.substr(0, 300);
  return seconds;
}

TEST(Sanitize, OnlyWhatMarkdownCanSay)
{
  EXPECT_EQ(sanitized("<html><head><title>T</title><style>p{}</style></head><body><p onclick=\"x()\">Hi&nbsp;<b>there</b>   "
                      "<br>line</p><script>alert(1)</script><blockquote><p>quoted</p></blockquote></body></html>"),
    "<div class=\"markdown\">\n<p dir=\"auto\">Hi there<br />\nline</p>\n<blockquote>\n<p dir=\"auto\">quoted</p>\n"
    "</blockquote>\n\n</div>");

  // Markup spelled out in the text stays text; a Markdown link in it loses a
  // dangerous address.
  EXPECT_EQ(sanitized("<p>&lt;img src=x onerror=alert(1)&gt; [click](javascript:alert(2))</p>"),
    "<div class=\"markdown\">\n<p dir=\"auto\">&lt;img src=x onerror=alert(1)&gt; <a href=\"\">click</a></p>\n\n</div>");

  // Nothing left to show replaces what the output held, even in place.
  std::string in_place = "<script>alert(1)</script>";
  html_to_sanitized_html(nullptr, -1, in_place, in_place);
  EXPECT_EQ(in_place, "");
}

TEST(Sanitize, UnreadableHtmlIsShownAsText)
{
  // The only HTML the reader cannot take is no HTML at all.
  EXPECT_EQ(sanitized(""), "");
}

TEST(Stripping, HtmlRules)
{
  struct case_t {
    std::string rule, html, stripped;
  };
  case_t const cases[] = {
    { "Sent from my .*?phone", "<p>Hi</p>\n<div>Sent from my phone</div>\n<br>\n<p>Bye</p>", "<p>Hi</p><p>Bye</p>" },
    // Outwards while the start and end tags agree; the text around the match goes too.
    { "MATCH", "<p>x</p><div class=\"d\"><p>a MATCH b</p></div> <p>y</p>", "<p>x</p><p>y</p>" },
    { "MATCH", "<p>x</p><div><b>MATCH</b> more</div>", "<p>x</p>" },
    { "MATCH", "<p>x</p><div><b>MATCH</b> more</span>", "<p>x</p><div>more</span>" },
    // At the very start: just the match and what follows of blanks and breaks.
    { "^Sent", "Sent \t<br><br>\n<p>a</p>", "<p>a</p>" },
    { "[0-9]+", "<p>1 2</p><i>3</i>x", "x" },
    { "nothing", "<p>a</p>", "<p>a</p>" },
    // An empty match with nothing around it ends the rule.
    { "z*", "<p>a</p>", "<p>a</p>" },
  };
  for(auto const& c : cases)
  {
    defaults_t const rules({ { "KsHTMLStrippingRegexps", plist::array_t{ c.rule } } });
    std::string html = c.html;
    html_stripper(html);
    EXPECT_EQ(html, c.stripped) << c.rule << " in " << c.html;
  }
}

TEST(Stripping, PlainTextRules)
{
  defaults_t const rules({ { "KsPlainTextStrippingRegexps", plist::array_t{ "^--.*$", "(?i:unsubscribe)" } } });
  std::string text = "Hello\n-- \nsig line\n--\n\n\nUnsubscribe here. unsubscribe!\nBye";
  plain_text_stripper(text);
  EXPECT_EQ(text, "Hello\nsig line\n here. !\nBye");

  std::string untouched = "no rule matches";
  plain_text_stripper(untouched);
  EXPECT_EQ(untouched, "no rule matches");
}

// An erasure can make a match that begins before it, here again and again
// further back: a rule searched again only near the erasure still finds
// it, however far back the chain goes and whatever the rule.
TEST(Stripping, MatchesMadeByErasuresAreFound)
{
  std::string const nested = std::string(40, 'a') + std::string(40, 'b');
  struct case_t {
    std::string rule, text, stripped;
  };
  case_t const cases[] = {
    { "aaaabbbb", std::string(20, 'x') + nested + "x", std::string(21, 'x') },
    { "aaaabbbb", "first\n" + std::string(3, 'x') + nested + "\nlast", "first\nxxxlast" },
    { "(?:aaaabbbb)", std::string(20, 'x') + nested + "x", std::string(21, 'x') },
    { "ab", "one " + nested + " two", "one  two" },
    { "Sent from my phone", "Sent from my Sent from my phonephone\n\nBye", "Bye" },
  };
  for(case_t const& each : cases)
  {
    defaults_t const pinned({ { "KsPlainTextStrippingRegexps", plist::array_t{ each.rule } } });
    std::string text = each.text;
    plain_text_stripper(text);
    EXPECT_EQ(text, each.stripped) << each.rule << " in " << each.text;
  }
}

// Text stripped as it grows, searched only where the extent does not rule a
// match out, reads as the text stripped whole from its start each time; also where a later
// rule's erasure makes an earlier one match, and when the rules change.
TEST(Stripping, GrowingTextReadsAsStrippedWhole)
{
  char const* const pieces[] = { "a", "b", "x", "ab", " ", "\n", "\n\n", "Q", "QQ", "\xC3\xA9", "\xE2\x82\xAC", "Qa", "Qb", "QaQb" };
  char const* const rule_pool[] = { "ab", "QQ", "x", "a+$", "^b", "b(?=a)", "(?<=Q)a", "\\bab\\b", "Q*", "a\\sb", "b\\z", "(?m)a.b", "[^ab]Q", "(?<!a)b", "abQQ", "b\\ a", "a\xC3\xA9", "\xE2\x82\xAC\xE2\x82\xAC" "a", "(?i)\xC3\x89", "QaQbQaQb" };
  std::mt19937 random(7);
  auto const pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  for(int trial = 0; trial < 1000; ++trial)
  {
    std::string text, whole, listed;
    strip_extent_t extent;
    plist::array_t rules;
    for(int step = 0; step < 12; ++step)
    {
      // The same rules for four steps, then others.
      if(step % 4 == 0)
      {
        rules.clear();
        listed += " |";
        for(std::size_t count = 1 + pick(3); count != 0; --count)
        {
          rules.push_back(std::string(rule_pool[pick(std::size(rule_pool))]));
          listed += " " + std::get<std::string>(rules.back());
        }
      }
      defaults_t const pinned({ { "KsPlainTextStrippingRegexps", rules } });
      std::string chunk;
      for(std::size_t count = pick(8); count != 0; --count)
        chunk += pieces[pick(std::size(pieces))];
      text += chunk;
      whole += chunk;
      std::string const before = text;
      size_t const erased = plain_text_stripper(text, extent);
      composition_test::strip_plain_text_from_the_start(whole);
      ASSERT_EQ(text, whole) << "trial " << trial << ", step " << step << ", rules" << listed << " BEFORE[" << before << "] CHUNK[" << chunk << "]";
      if(erased == std::string::npos)
        EXPECT_EQ(text, before);
      else
        EXPECT_EQ(text.substr(0, erased), before.substr(0, erased));
    }
  }
}

// One long text of which a rule takes out many lines, or many pieces of one
// line: each match found again from the start of its line (for a rule of
// plain characters, from as far back as it reads), and not all the text
// after it moved up for every one.
TEST(Stripping, ManyMatchesInOneTextTakeProportionalTime)
{
  // Every third piece holds a match; the text ends in two kept pieces.
  struct case_t {
    char const* rule;
    std::string piece, stripped_piece, kept;
  };
  std::string const kept_line = "Kept line with more words\n";
  case_t const cases[] = {
    { "^> .*$", "> quoted words to go\n", "", kept_line },
    { "(?i)tracking id [0-9]+ ", "Text tracking id 1234 goes\n", "Text goes\n", kept_line },
    { "tracking id ", "Text tracking id 1234 goes ", "Text 1234 goes ", "and more words " },
    // Rules that read across lines: "\s" takes line feeds.
    { "^--\\s*$", "-- \n", "", kept_line },
    { "tracking\\s+id ", "Text tracking\nid 1234 goes ", "Text 1234 goes ", "and more words " },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.rule);
    defaults_t const pinned({ { "KsPlainTextStrippingRegexps", plist::array_t{ each.rule } } });
    double seconds[2] = { 1e9, 1e9 };
    std::size_t const small = 21000;
    for(int const round : { 0, 1, 0, 1 })
    {
      std::size_t const pieces = round == 0 ? small : 8 * small;
      std::string text;
      for(std::size_t i = 0; i < pieces; ++i)
        text += i % 3 == 0 ? each.piece : each.kept;
      std::size_t const expected_size = text.size() - pieces / 3 * (each.piece.size() - each.stripped_piece.size());
      double const start = ks::test::thread_seconds();
      plain_text_stripper(text);
      seconds[round] = std::min(seconds[round], ks::test::thread_seconds() - start);
      EXPECT_EQ(text.size(), expected_size);
      EXPECT_TRUE(text.ends_with(each.stripped_piece + each.kept + each.kept)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    }
    // Eight times the pieces: about eight times the time, sixty-four when
    // each match moves or searches all the text after or before it.
    EXPECT_LT(seconds[1], 24 * seconds[0]) << seconds[0] << " s for " << small << " pieces, " << seconds[1] << " s for eight times";
  }
}

// Rules made at random from the pieces of the syntax: characters, classes,
// anchors, look-around, groups with options, alternatives and quantifiers,
// so that what is judged of a rule's reach meets what the engine reads.
std::string random_rule(std::mt19937& random, int depth = 0)
{
  auto const pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  char const* const characters[] = { "a", "b", "Q", "x", " ", "\\n", "\\s", "\\S", ".", "[ab]", "[^a]", "[a\\s]", "\\w", "\\d",
                                     "\xC3\xA9", "<", ">", "[[:space:]]", "\\h", "[\\x00-\\x20]", "\\ " };
  char const* const anchors[] = { "\\b", "^", "$", "\\z", "\\Z", "\\A", "(?=a)", "(?!b)", "(?<=a)", "(?<!Q)", "(?<=\\n)" };
  char const* const quantifiers[] = { "", "", "", "", "*", "+", "?", "{1,2}", "{2,}", "*?", "+?", "{,2}", "{2}" };
  char const* const groups[] = { "(", "(?:", "(?i:", "(?m:", "(?>", "(?=", "(?<n>" };
  std::string rule;
  for(std::size_t count = 1 + pick(4); count != 0; --count)
  {
    std::size_t const kind = pick(10);
    if(kind < 2)
    {
      rule += anchors[pick(std::size(anchors))];
      continue;
    }
    if(kind == 2 && depth < 2)
      rule += std::string(groups[pick(std::size(groups))]) + random_rule(random, depth + 1) + ")";
    else
      rule += characters[pick(std::size(characters))];
    rule += quantifiers[pick(std::size(quantifiers))];
  }
  if(pick(6) == 0)
    rule += "|" + random_rule(random, depth + 1);
  if(depth == 0 && pick(8) == 0)
    rule = "(?i)" + rule;
  return rule;
}

// The HTML rules, searched again only from where an attempt could see what
// an erasure changed, take out what they would applied from the text's start
// after every erasure, whatever the rule.
TEST(Stripping, HtmlRulesReadAsAppliedFromTheStart)
{
  char const* const pieces[] = { "<p>", "</p>", "<div class=\"d\">", "</div>", "<br>", "<b>", "</b>", " ", "\n", "a", "b",
                                 "ab", "Q", "x", "\xC3\xA9", "<", ">", "Sent ab", "\t" };
  // Few characters, so that erasures join what makes further matches.
  char const* const joining[] = { "a", "b", "ab", "aab", " ", "\n", "<i>", "</i>", "<br>", "aa" };
  char const* const rule_pool[] = { "ab", "Q", "a\\s*b", "^\\s*Q", "b$", "Sent .*?b", "(?m)a.*?Q", "[ab]+", "x\\s+",
                                    "(?<=>)a", "b(?=<)", "\\bab\\b", "Q\\z", "a\\Z", "aaab", "a{3}b{2}", "a\\s*a\\s*b",
                                    "(?:ab)+ ", "a[\\s<>/i]*b", "a.{0,3}b", "(?<=a )b", "a(?=\\s*b)", "aa\\s+bb" };
  std::mt19937 random(20270102);
  auto const pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  int changed = 0;
  ks::test::stderr_capture_t const unused_rules; // random rules the engine refuses
  for(int trial = 0; trial < 4000; ++trial)
  {
    plist::array_t rules;
    std::string listed;
    for(std::size_t count = 1 + pick(2); count != 0; --count)
    {
      rules.push_back(pick(2) == 0 ? std::string(rule_pool[pick(std::size(rule_pool))]) : random_rule(random));
      listed += " " + std::get<std::string>(rules.back());
    }
    std::string html;
    bool const few = trial % 2 == 0;
    for(std::size_t count = pick(40); count != 0; --count)
      html += few ? joining[pick(std::size(joining))] : pieces[pick(std::size(pieces))];
    defaults_t const pinned({ { "KsHTMLStrippingRegexps", rules } });
    std::string stripped = html;
    std::string expected = html;
    html_stripper(stripped);
    composition_test::strip_html_from_the_start(expected);
    ASSERT_EQ(stripped, expected) << "trial " << trial << ", rules" << listed << ", HTML [" << html << "]";
    changed += stripped != html;
  }
  EXPECT_GT(changed, 1000) << "the rules take something out of many of the texts";
}

// One HTML part with many matches, an element on each line: each match
// searched again only from where the erasure before it can be seen, and not
// all the text after it moved up.
TEST(Stripping, ManyHtmlMatchesTakeProportionalTime)
{
  // Each match takes its element and the line feed before it.
  std::string const kept = "<p>Kept words of the text</p>.\n";
  std::string const kept_after = "<p>Kept words of the text</p>..\n";
  struct case_t {
    char const* rule;
    std::string piece;
  };
  case_t const cases[] = {
    { "Sent from my .*?phone", "<div>Sent from my phone</div>.\n" },
    { "Sent from my\\s+phone", "<div>Sent from my\n phone</div>.\n" },
    { "tracking id ", "<p>Text tracking id 1234 goes</p>.\n" },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.rule);
    defaults_t const pinned({ { "KsHTMLStrippingRegexps", plist::array_t{ each.rule } } });
    double seconds[2] = { 1e9, 1e9 };
    std::size_t const small = 10000;
    for(int const round : { 0, 1, 0, 1 })
    {
      std::size_t const pairs = round == 0 ? small : 4 * small;
      std::string html = "<html><body>";
      std::string expected = html;
      for(std::size_t i = 0; i < pairs; ++i)
      {
        html += kept + each.piece;
        expected += kept_after;
      }
      html += "</body></html>\n";
      expected += "</body></html>\n";
      seconds[round] = std::min(seconds[round], html_stripped_in(html, expected));
    }
    // Four times the matches: about four times the time, sixteen when each
    // match has the text searched from its start or moved after it.
    EXPECT_LT(seconds[1], 10 * seconds[0]) << seconds[0] << " s for " << small << " matches, " << seconds[1] << " s for four times";
  }
}

// Many matches in one long run of text between two different tags (so no
// match takes an element): each looks for the tags around it only where the
// matches before it did not, not over all the run again.
TEST(Stripping, ManyHtmlMatchesInOneRunOfTextTakeProportionalTime)
{
  defaults_t const pinned({ { "KsHTMLStrippingRegexps", plist::array_t{ "tracking id " } } });
  double seconds[2] = { 1e9, 1e9 };
  std::size_t const small = 10000;
  for(int const round : { 0, 1, 0, 1 })
  {
    std::size_t const matches = round == 0 ? small : 4 * small;
    std::string html = "<html><body><p><b>Bold</b>";
    std::string expected = html;
    for(std::size_t i = 0; i < matches; ++i)
    {
      html += "text tracking id 1234 goes ";
      expected += "text1234 goes "; // the blank before the match goes with it
    }
    html += "<i>it</i></p></body></html>";
    expected += "<i>it</i></p></body></html>";
    seconds[round] = std::min(seconds[round], html_stripped_in(html, expected));
  }
  // Four times the matches: about four times the time, sixteen when each
  // scans the run before and after it.
  EXPECT_LT(seconds[1], 10 * seconds[0]) << seconds[0] << " s for " << small << " matches, " << seconds[1] << " s for four times";
}

// Text stripped as it grows, with rules made at random, reads as the text
// stripped whole from its start each time: the rules, those that read across
// lines too, are searched only from where an attempt could see what was
// appended or erased.
TEST(Stripping, GrowingTextReadsAsStrippedWholeWhateverTheRules)
{
  // With characters that ignoring case makes others: "ss" and "\xC3\x9F" (sharp s), the Kelvin sign and "k".
  char const* const pieces[] = { "a", "b", "ab", "aab", " ", "\n", "\n\n", "Q", "x", "-- ", "\xC3\xA9", "\t",
                                 "ss", "\xC3\x9F", "\xE2\x84\xAA", "k", "\xE2\x80\xA8" };
  char const* const rule_pool[] = { "^--\\s*$", "a\\s*b", "\\s+$", "a\\s+b\\z", "(?:ab|\\n)+a", "aa\\s*b", "b\\s*\\Z",
                                    "(?<=a\\s)b", "[ab\\s]{2,3}Q", "(?i)q\\s+A", "\\n\\s*\\n", "(?i)x\\s*\\xC3\\x9F+a",
                                    "(?i)\xC3\x9F{2}", "(?i)k+x", "(?i)[k\\s]{3}", "a\\s{2,}b" };
  std::mt19937 random(20270103);
  auto const pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  int changed = 0;
  ks::test::stderr_capture_t const unused_rules; // random rules the engine refuses
  for(int trial = 0; trial < 2000; ++trial)
  {
    plist::array_t rules;
    std::string listed;
    for(std::size_t count = 1 + pick(2); count != 0; --count)
    {
      rules.push_back(pick(2) == 0 ? std::string(rule_pool[pick(std::size(rule_pool))]) : random_rule(random));
      listed += " " + std::get<std::string>(rules.back());
    }
    defaults_t const pinned({ { "KsPlainTextStrippingRegexps", rules } });
    std::string text, whole;
    strip_extent_t extent;
    for(int step = 0; step < 10; ++step)
    {
      std::string chunk;
      for(std::size_t count = pick(8); count != 0; --count)
        chunk += pieces[pick(std::size(pieces))];
      text += chunk;
      whole += chunk;
      std::string const before = whole;
      plain_text_stripper(text, extent);
      composition_test::strip_plain_text_from_the_start(whole);
      ASSERT_EQ(text, whole) << "trial " << trial << ", step " << step << ", rules" << listed << ", before [" << before << "]";
      changed += whole != before;
    }
  }
  EXPECT_GT(changed, 2000) << "the rules take something out of many of the texts";
}

// A long run of what a rule's repetition takes, then the character that
// completes a match from the run's start, appended one by one: the match is
// found however far back it begins, also where the repetition takes the
// characters only ignoring case (the Kelvin sign for "k", the long s for
// "s", the sharp s for "ss") or as white space past ASCII.
TEST(Stripping, MatchesBeginningFarBackInAGrowingTextAreFound)
{
  struct case_t {
    char const* rule;
    std::string run, last;
  };
  case_t const cases[] = {
    { "(?i)k+x", "\xE2\x84\xAA", "x" },
    { "(?i)s+x", "\xC5\xBF", "x" },
    { "(?i)(?:ss)+x", "\xC3\x9F", "x" },
    { "(?i)[a-z]+1", "\xE2\x84\xAA", "1" },
    { "(?i)\xC3\xA9+x", "\xC3\x89", "x" },
    { "--\\s*x", "\xC2\xA0", "x" },
    { "--\\s*x", "\xE2\x80\xA8", "x" },
    { "a\\s*b", " ", "b" },
    { "^--\\s*x$", "\n", "x" },
  };
  for(case_t const& each : cases)
  {
    defaults_t const pinned({ { "KsPlainTextStrippingRegexps", plist::array_t{ each.rule } } });
    std::string const start = each.rule[0] == 'a' ? "a" : each.rule[0] == '(' ? "" : "--";
    std::string text = "kept\n" + start;
    std::string whole = text;
    strip_extent_t extent;
    for(int i = 0; i <= 40; ++i)
    {
      std::string const piece = i < 40 ? each.run : each.last;
      text += piece;
      whole += piece;
      plain_text_stripper(text, extent);
      composition_test::strip_plain_text_from_the_start(whole);
      ASSERT_EQ(text, whole) << each.rule << " after " << i << " pieces";
    }
    EXPECT_EQ(text, "kept\n") << each.rule;
  }
}

// A rule that fails is skipped with a warning; the others still apply.
TEST(Stripping, FailingRulesAreSkipped)
{
  plist::array_t const rules = {
    plist::any_t(int32_t(3)), plist::dictionary_t{ { "a", "b" } }, no_header_value,
    "([unclosed",
    "(a|aa)*$",  // exponential on a long run of "a" without "c": the search gives up
    "b+",
  };
  defaults_t const defaults({ { "KsHTMLStrippingRegexps", rules }, { "KsPlainTextStrippingRegexps", rules } });
  std::string const long_run = std::string(60, 'a') + "b";

  std::string html = long_run;
  std::string text = long_run;
  ks::test::stderr_capture_t capture;
  ks::test::log_capture_t log;
  auto const start = std::chrono::steady_clock::now();
  html_stripper(html);
  plain_text_stripper(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  EXPECT_EQ(html, std::string(60, 'a'));
  EXPECT_EQ(text, std::string(60, 'a'));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Skipping stripping rule that does not compile (KsHTMLStrippingRegexps): ([unclosed\n"));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Skipping stripping rule that does not compile (KsPlainTextStrippingRegexps): ([unclosed\n"));
  EXPECT_THAT(log.errors(), testing::Contains(testing::HasSubstr("(a|aa)*$")));
}

} // namespace
