/*
 * Filter rules are followed from text to result: a rule is added to a farisvm, a query is built
 * from a URL and a document address, and the results are counted or read. add_rule hands a refusal
 * back as text, while a whole list goes through tracker_rules::load, which writes refusals to
 * standard error and returns their number. The last test puts the list file from the application's
 * resources through the same path.
 */
#include <display/tracker_matcher.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The document address is left empty, so a query made here is never third party; a test that needs
// one must fill its own query_uri.
std::vector<farisvm::match_result> matches(farisvm const& vm, std::string const& url)
{
  farisvm::query_uri query;
  query.set_uri(url, "");
  std::vector<farisvm::match_result> results;
  vm.match(&results, &query, 1);
  return results;
}

// Each call starts with an empty machine, so one case cannot match through the rule of another. A
// single rule may give one result at most, however many places in the URL it fits, and a refused
// rule fails the test with its text.
bool matches_rule(std::string const& rule, std::string const& url)
{
  farisvm vm;
  EXPECT_EQ(vm.add_rule(rule, ""), std::nullopt) << rule;
  auto const found = matches(vm, url);
  EXPECT_LE(found.size(), 1u);
  return !found.empty();
}

struct match_case_t {
  std::string rule;
  std::string url;
  bool expected;
};

// The URL decides more than the pattern suggests. With "open*^id=", "?id=5" matches because "?" is
// a separator, but in "&cid=5" the byte before "id=" is "c", so no position fits. The 4000 letters
// without a "b" make every split among the five stars fail, which a matcher that tried them all
// would take far too long to find out.
TEST(TrackerMatcher, RulesMatchByHostSchemeAndPattern)
{
  match_case_t const cases[] = {
    // Host anchors are tried at the first host character only, and the
    // separator needs a byte.
    { "||tracker.example^", "https://tracker.example/pixel.gif", true },
    { "||tracker.example^", "HTTP://Tracker.Example:8080/x", true },
    { "||tracker.example^", "https://sub.tracker.example/pixel.gif", false },
    { "||tracker.example^", "https://tracker.example", false },
    { "||tracker.example^", "https://tracker.example.org/", false },
    { "||tracker.example^", "https://news.example/?u=https://tracker.example/", false },
    { "||tracker.example/o/", "https://tracker.example/o/1", true },
    { "||*track", "https://mail.example/track/1", true },
    { "||", "https://anything.example/", true },
    { "|", "nothing-but-text", true },
    // Start and end anchors.
    { "|https://a.example/x|", "https://a.example/x", true },
    { "|https://a.example/x|", "https://a.example/x?y", false },
    { "|https://a.example/x|", "xhttps://a.example/x", false },
    { "/pixel.gif|", "https://h.example/pixel.gif", true },
    { "/pixel.gif|", "https://h.example/pixel.gif?id=1", false },
    { "/pixel.gif*^|", "https://h.example/pixel.gif?id=1", true },
    // Stars: a later occurrence is tried when the first does not lead to a match.
    { "ad*banner", "https://x.example/ads/b/bx/banner.png", true },
    { "ad*banner", "https://x.example/banner/ad", false },
    { "open*^id=", "https://x.example/open.aspx?id=5", true },
    { "open*^id=", "https://x.example/open.aspx&cid=5", false },
    { "a*a*a*a*a*b", std::string(4000, 'a'), false },
    { "**/o/**", "https://x.example/o/1", true },
    // Unanchored patterns match anywhere, case folded.
    { "/Open/", "https://x.example/OPEN/1", true },
    { "^open^", "https://x.example/open?", true },
    { "^open^", "https://x.example/open", false },
    // A literal "~" first is the start anchor and is not matched itself.
    { "~open", "open://x", true },
    { "~open", "https://x.example/~open", false },
    // Options the matcher does not use change nothing.
    { "/pixel$image,~script,collapse,unknown-option", "https://x.example/pixel", true },
    { "/pixel$image\r", "https://x.example/pixel", true },
    // match-case keeps the letters of the pattern.
    { "/Pixel$match-case", "https://x.example/Pixel", true },
    { "/Pixel$match-case", "https://x.example/pixel", false },
    { "/Pixel$Match-Case", "https://x.example/pixel", true },
    // Without a document address no query is third party.
    { "/pixel$third-party", "https://x.example/pixel", false },
    { "/pixel$~third-party", "https://x.example/pixel", true },
    // domain= looks for the names inside the URL's own host.
    { "/pixel$domain=news.example", "https://mail.news.example:443/pixel", true },
    { "/pixel$domain=NEWS.example", "https://news.example/pixel", true },
    { "/pixel$domain=news.example", "https://other.example/pixel?news.example", false },
    { "/pixel$domain=~news.example", "https://other.example/pixel", false },
    { "/pixel$domain=example|~news.example", "https://shop.example/pixel", true },
    { "/pixel$domain=example|~news.example", "https://news.example/pixel", false },
    { "/pixel$domain=news.example,third-party", "https://news.example/pixel", true },
    // Exception rules that begin with a skip sit in no table.
    { "@@*pixel", "https://x.example/a/pixel", true },
  };
  for(auto const& c : cases)
    EXPECT_EQ(matches_rule(c.rule, c.url), c.expected) << c.rule << " against " << c.url;
}

// Positions count bytes from zero in the rule as written, anchors included: in "||a||" the bar at
// 3 is refused because another follows it, where a single last bar would be the end anchor. The
// message quotes the pattern without its options, so "/pixel\r$image" is shown up to the carriage
// return.
TEST(TrackerMatcher, MalformedRulesAreRefusedWithTheirMessage)
{
  struct refusal_t {
    std::string rule;
    std::string message;
  };
  std::vector<refusal_t> const cases = {
    { "*", ": no instructions" },
    { "@@", "@@: no instructions" },
    { "@@**", "@@: no instructions" },
    { "a|b", "a|b:\n\tinvalid character at 1 (|)" },
    { "||a||", "||a||:\n\tinvalid character at 3 (|)" },
    { "ad banner", "ad banner:\n\tinvalid character at 2 ( )" },
    { "ad*<", "ad*<:\n\tinvalid character at 3 (<)" },
    { "/pixel\r$image", "/pixel\r:\n\tinvalid character at 6 (\r)" },
    { "/p\xC3\xA9", "/p\xC3\xA9:\n\tinvalid character at 2 (\xC3)" },
    { std::string(4096, 'a'), std::string(4096, 'a') + ":\n\ttoo many instructions (exceeded 4096)" },
  };
  // All refused rules go to the same machine, so the count of 1 further down also proves that none
  // of them left anything behind.
  farisvm vm;
  for(auto const& c : cases)
    EXPECT_EQ(vm.add_rule(c.rule, ""), c.message) << c.rule;
  // The longest run of letters that fits: 4095 are taken, while the 4096 in the table above are
  // refused.
  EXPECT_EQ(vm.add_rule(std::string(4095, 'a'), ""), std::nullopt);
  EXPECT_EQ(vm.rule_count(), 1u);

  // Comments, element hiding and rules without a pattern add nothing.
  for(char const* ignored : { "", "! tracking pixels", "example.com##.ad", "example.com#@#.ad", "$image,third-party" })
    EXPECT_EQ(vm.add_rule(ignored, ""), std::nullopt) << ignored;
  // The count is what tells an ignored line from an added rule, since add_rule returns nullopt for
  // both.
  EXPECT_EQ(vm.rule_count(), 1u);
}

// The first URL fits all three rules. In the second, "pixel" occurs three times and "/pixel.gif"
// once, which still makes two results, one for each rule.
TEST(TrackerMatcher, ResultsCarryTheRuleTheCommentAndItsFlags)
{
  farisvm vm;
  ASSERT_EQ(vm.add_rule("@@||cdn.example^$image", "! allowed"), std::nullopt);
  ASSERT_EQ(vm.add_rule("/pixel.gif", "! pixels"), std::nullopt);
  ASSERT_EQ(vm.add_rule("pixel", "! words"), std::nullopt);

  auto const found = matches(vm, "https://cdn.example/t/pixel.gif");
  // Stops the test on a wrong count, as the lines below index into the results.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].rule_text, "@@||cdn.example^$image");
  EXPECT_EQ(found[0].rule_comment, "! allowed");
  // Compared as a whole, so a further bit set by mistake fails as well.
  EXPECT_EQ(found[0].option_flags, 0x2u | 0x10u);
  // The pattern that matches at several places is reported once.
  EXPECT_EQ(matches(vm, "https://x.example/pixel/pixel/pixel.gif").size(), 2u);
  EXPECT_TRUE(matches(vm, "https://x.example/").empty());
}

// User name and port stay in the host text. The first URL is therefore third party to a document
// on tracker.example, although the host name is the same.
TEST(TrackerMatcher, QueriesSplitOffTheHost)
{
  farisvm::query_uri query;
  query.set_uri("HTTPS://User@Tracker.Example:8080/Path", "https://tracker.example/");
  EXPECT_EQ(query.host_text, "User@Tracker.Example:8080");
  EXPECT_EQ(query.host_lower, "user@tracker.example:8080");
  EXPECT_EQ(query.uri_lower, "https://user@tracker.example:8080/path");
  EXPECT_TRUE(query.is_third_party);

  // The same object is filled again and again, so set_uri must replace the host and the
  // third-party flag of the call before. Here the hosts differ in case only, which does not make
  // them different.
  query.set_uri("https://tracker.example/x", "http://TRACKER.example/");
  EXPECT_FALSE(query.is_third_party);
  query.set_uri("no-colon", "https://a.example/");
  EXPECT_EQ(query.host_text, "");
  EXPECT_FALSE(query.is_third_party);
  // The address ends right at the colon, so there is nothing after it to read a host from.
  query.set_uri("mailto:", "");
  EXPECT_EQ(query.host_text, "");
}

// Where char is signed, these bytes are negative, and one used as a table index without a cast to
// unsigned would point before the table.
TEST(TrackerMatcher, BytesAboveAsciiMatchNoInstructionAndSelectNoRow)
{
  farisvm vm;
  for(char const* rule : { "||tracker.example^", "/pixel", "^x^", "a*^b", "|\x7E", "@@*z", "x|" })
    vm.add_rule(rule, "");
  std::string url = "https://";
  for(int c = 0x80; c < 0x100; ++c)
    url += static_cast<char>(c);
  // The URL now holds all 128 byte values from 0x80 to 0xFF, and none may pass for a letter or a
  // separator.
  EXPECT_TRUE(matches(vm, url).empty());
  EXPECT_EQ(matches(vm, url + "/pixel").size(), 1u);
  // A byte does follow the host here, but 0xFF is no separator, so the "^" of the first rule stays
  // unmatched.
  EXPECT_EQ(matches(vm, "https://tracker.example\xFF").size(), 0u);
}

TEST(TrackerMatcher, ListsAttachCommentsAndSkipMalformedRules)
{
  farisvm vm;
  ks::test::stderr_capture_t capture;
  size_t const reported = tracker_rules::load(vm,
    "! Title: ours\n# a note\n||one.example^\n\n! Pixels\n/open|x\n/pixel.gif\r\n/beacon/\n", "tracker-blocklist.txt");
  EXPECT_EQ(reported, 2u);
  EXPECT_EQ(capture.text(),
    "Warning: tracker-blocklist.txt line 6: /open|x:\n\tinvalid character at 5 (|)\n"
    "Warning: tracker-blocklist.txt line 7: /pixel.gif\r:\n\tinvalid character at 10 (\r)\n");
  EXPECT_EQ(vm.rule_count(), 2u);

  auto const one = matches(vm, "https://one.example/");
  ASSERT_EQ(one.size(), 1u);
  // The "#" line between did not replace the comment; only a line with "!" does so here.
  EXPECT_EQ(one[0].rule_comment, "! Title: ours");
  auto const beacon = matches(vm, "https://x.example/beacon/1");
  ASSERT_EQ(beacon.size(), 1u);
  // The two refused rules in between do not use up the comment.
  EXPECT_EQ(beacon[0].rule_comment, "! Pixels");
}

// There is one piece more than there are separators, so even an empty text gives one.
TEST(TrackerMatcher, SplitKeepsEmptyPieces)
{
  using list = std::vector<std::string>;
  EXPECT_EQ(tracker_rules::split("a$b$", "$"), (list{ "a", "b", "" }));
  EXPECT_EQ(tracker_rules::split("", "$"), (list{ "" }));
  EXPECT_EQ(tracker_rules::split("$$", "$"), (list{ "", "", "" }));
}

} // namespace

namespace {

TEST(TrackerList, TheShippedListLoadsWithoutAReportAndKnowsPixels)
{
  std::string const text = path::content(vez::application_t::resources("tracker-blocklist.txt"));
  // Without the file's text the checks below would say nothing about the list.
  ASSERT_FALSE(is_no_header_value(text));
  farisvm vm;
  EXPECT_EQ(tracker_rules::load(vm, text, "tracker-blocklist.txt"), 0u);
  for(char const* url : { "https://mail.example/track/open?u=1", "https://news.example/wf/open?upn=x",
        "https://shop.example/e/open?m=5", "https://lists.example/pixel.gif?id=9" })
    EXPECT_FALSE(matches(vm, url).empty()) << url;
  // "opening-hours" begins with "open", so a rule as broad as that bare word would fail here.
  for(char const* url : { "https://news.example/images/header.png", "https://shop.example/opening-hours.png" })
    EXPECT_TRUE(matches(vm, url).empty()) << url;
  EXPECT_LT(vm.unhashed_rule_count(), 3u);
}

} // namespace
