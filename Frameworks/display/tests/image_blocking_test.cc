#include <display/image_blocking.h>
#include <display/tracker_matcher.h>

#include <foundation/user_defaults.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace image_blocking;

std::string const view = "0f9c2d1e-7a4b-4c3d-9e8f-112233445566";

class ImageBlocking : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    for(char const* rule : { "||tracker.test^", "||tracker-cafe.test^", "/open-pixel?" })
      ASSERT_EQ(tracker_matcher().add_rule(rule, "! test trackers"), std::nullopt);
  }

  ImageBlocking()
  {
    vez::defaults::reset();
    setup_blocking_reasons();
  }
  ~ImageBlocking() override
  {
    vez::defaults::reset();
    configured_blocking_reasons = -1;
  }

  void set_default(std::string const& key, plist::any_t const& value)
  {
    vez::defaults::register_defaults({ { key, value } });
    setup_blocking_reasons();
  }

  std::string rewrite(std::string const& text, bool block_all = false, bool stylesheet_only = false)
  {
    return rewrite_urls(text, { remote_scheme, view }, block_all, allowed, resources, stylesheet_only, mime_type);
  }

  // The rewritten form of `url` with `number`.
  static std::string remote(uint64_t number, std::string const& url, bool blocked)
  {
    return std::string(blocked ? "block-" : "") + "kstn-remote:" + view + "/" + std::to_string(number) + "/" + url;
  }

  // The number the next fresh URL will get.
  static uint64_t next() { return global_count.load(); }

  ks::test::temp_home_t home;
  std::set<std::string> allowed;
  resource_map_t resources;
  std::function<std::string(std::string const&)> mime_type = [](std::string const&) { return std::string(); };
};

TEST_F(ImageBlocking, ReferencesThatNameNothingRemoteStayAsWritten)
{
  for(std::string const html : {
        "<p>No pictures <b>here</b></p>",
        "<img src=\"cid:part1@example\"><img src='data:image/png;base64,AAAA'>",
        "<img src=\"kstn-internal://bodypart?id=3\"><img src=\"images/logo.png\"><img src=logo.png>",
        "<img src=//cdn.example/x.png><div style=\"background: url(/local.png)\"></div>",
        "<style>p { background: url('cid:bg'); }</style><link rel=stylesheet href=\"main.css\">",
      })
  {
    EXPECT_EQ(rewrite(html, true), html);
    EXPECT_TRUE(resources.empty()) << html;
  }
}

TEST_F(ImageBlocking, BlockedImagesGetTheBlockFormAndCannotBeDragged)
{
  uint64_t const n = next();
  std::string const out = rewrite("<p><img src=\"http://pics.example/a.png\" alt=\"A\" width=1>x</p>", true);
  EXPECT_EQ(out, "<p><img src=\"" + remote(n, "http://pics.example/a.png", true) +
      "\" alt=\"A\" width=1 draggable=\"false\">x</p>");
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[n].resource_flags, img_src | uses_http | blocked_reference);
  EXPECT_EQ(resources[n].alt_text, "A");

  // Not blocked: no block form, nothing added to the tag.
  uint64_t const m = next();
  EXPECT_EQ(rewrite("<img src='https://pics.example/a.png'>"),
    "<img src='" + remote(m, "https://pics.example/a.png", false) + "'>");
  EXPECT_EQ(resources[m].resource_flags, img_src | uses_https);
}

TEST_F(ImageBlocking, OneNumberPerUrlAndCallNumbersOnlyGrow)
{
  uint64_t const n = next();
  std::string const out = rewrite("<img src=\"https://a.example/x\"><img src='https://a.example/x' alt='second'>"
                                  "<img src=https://a.example/y>");
  EXPECT_EQ(out, "<img src=\"" + remote(n, "https://a.example/x", false) + "\"><img src='" +
      remote(n, "https://a.example/x", false) + "' alt='second'><img src=" + remote(n + 1, "https://a.example/y", false) +
      ">");
  EXPECT_EQ(resources[n].alt_text, "second");

  rewrite("<img src=\"https://a.example/x\">");
  EXPECT_EQ(resources.size(), 3u);
  EXPECT_TRUE(resources.count(n + 2));
}

TEST_F(ImageBlocking, ChecksDecideWhatIsBlocked)
{
  struct case_t {
    std::string url;
    bool block_all;
    resource_type_t expected; // besides img_src
  };
  allowed = { "https://allowed.example/pic.png", "https://tracker.test/allowed.gif", "ftp://files.example/a.png" };
  case_t const cases[] = {
    { "https://pics.example/a.png", false, uses_https },
    { "https://pics.example/a.png", true, uses_https | blocked_reference },
    { "http://pics.example/a.png", false, uses_http | blocked_reference },
    { "https://tracker.test/p.gif", false, uses_https | known_tracker | blocked_reference },
    { "HTTPS://TRACKER.test/p.gif", false, uses_https | known_tracker | blocked_reference },
    { "https://pics.example/open-pixel?id=4", false, uses_https | known_tracker | blocked_reference },
    { "https://allowed.example/pic.png", true, uses_https | explicitly_allowed },
    { "https://tracker.test/allowed.gif", true, uses_https | explicitly_allowed | known_tracker },
    // Unknown schemes are never allowed or tested against the rules.
    { "ftp://files.example/a.png", false, unknown_scheme | blocked_reference },
    { "javascript:alert(1)", false, unknown_scheme | blocked_reference },
    { "kstn-remote:0000/5/https://pics.example/a.png", false, unknown_scheme | blocked_reference },
    { "https://pics.example/a%3c/script", false, uses_https | suspicious_formatting | blocked_reference },
    { "https://pics.example/a%3C/b", false, uses_https | suspicious_formatting | blocked_reference },
    { "https://allowed.example/pic.png%3C/", false, uses_https | suspicious_formatting | blocked_reference },
  };
  for(auto const& c : cases)
  {
    resources.clear();
    uint64_t const n = next();
    std::string const out = rewrite("<img src='" + c.url + "'>", c.block_all);
    EXPECT_EQ(resources[n].resource_flags, img_src | c.expected) << c.url;
    EXPECT_EQ(out.find("'block-") != std::string::npos, bool(c.expected & blocked_reference)) << out;
  }
}

TEST_F(ImageBlocking, StrictBlockingFollowsTheSettings)
{
  struct case_t {
    bool strict;
    plist::array_t disabled;
    int32_t reasons;
    std::string warning;
  };
  case_t const cases[] = {
    { true, {}, 0xE002, "" },
    { false, { std::string("http") }, 0xC000, "" },
    { true, { std::string("http") }, 0xE000, "" },
    { true, { std::string("knownTracker"), int32_t(5), std::string("images") }, 0xC002,
      "Warning: Unknown resource blocking category (images)\n" },
  };
  for(auto const& c : cases)
  {
    vez::defaults::reset();
    vez::defaults::register_defaults(
      { { "KsResourceStrictBlockingEnabled", c.strict }, { "KsResourceStrictBlockingDisabledCategories", c.disabled } });
    ks::test::stderr_capture_t capture;
    setup_blocking_reasons();
    EXPECT_EQ(configured_blocking_reasons.load(), c.reasons);
    EXPECT_EQ(capture.text(), c.warning);
  }

  // Suspicious text blocks even without strict blocking; allowing it lifts that.
  vez::defaults::reset();
  set_default("KsResourceStrictBlockingEnabled", false);
  EXPECT_NE(rewrite("<img src='http://a.example/x%3C/y'>").find("'block-"), std::string::npos);
  EXPECT_EQ(rewrite("<img src='http://a.example/x'>").find("block-"), std::string::npos);
  allowed = { "http://a.example/xy" }; // as recorded: what the browser loads
  EXPECT_EQ(rewrite("<img src='http://a.example/x\ny'>").find("block-"), std::string::npos);

  set_default("KsResourceStrictBlockingEnabled", true);
  set_default("KsResourceStrictBlockingDisabledCategories", plist::array_t{ std::string("http") });
  EXPECT_EQ(rewrite("<img src='http://a.example/x'>").find("block-"), std::string::npos);
}

TEST_F(ImageBlocking, SrcsetCandidatesAreNumberedOneByOne)
{
  uint64_t const n = next();
  std::string const out = rewrite("<img srcset=\"https://a.example/1x.png 1x, http://a.example/2x.png 2x\" alt='B'>");
  EXPECT_EQ(out, "<img srcset=\"" + remote(n, "https://a.example/1x.png", false) + " 1x, " +
      remote(n + 1, "http://a.example/2x.png", true) + " 2x\" alt='B' draggable=\"false\">");
  EXPECT_EQ(resources[n].resource_flags, img_srcset | uses_https);
  EXPECT_EQ(resources[n + 1].resource_flags, img_srcset | uses_http | blocked_reference);
  EXPECT_EQ(resources[n + 1].alt_text, "B");
}

TEST_F(ImageBlocking, EachKindOfReferenceIsFoundAndNamed)
{
  struct case_t {
    std::string html;
    resource_type_t kind;
    std::string name;
  };
  case_t const cases[] = {
    { "<IMG SRC=\"https://k.example/a\">", img_src, "img src" },
    { "<object data='https://k.example/a' type='image/svg+xml'></object>", object_data, "object data" },
    { "<link href=\"https://k.example/a\" rel=\"stylesheet\">", link_href, "link href" },
    { "<td background='https://k.example/a'>", background_attribute, "background (deprecated)" },
    { "<div style=\"color: red; background: url( 'https://k.example/a' )\">", inline_style, "inline style" },
    { "<style type=\"text/css\">p { background: url(https://k.example/a) }</style>", style_sheet, "stylesheet" },
  };
  for(auto const& c : cases)
  {
    resources.clear();
    uint64_t const n = next();
    std::string const out = rewrite(c.html);
    EXPECT_NE(out.find(remote(n, "https://k.example/a", false)), std::string::npos) << out;
    EXPECT_EQ(resources[n].resource_flags, c.kind | uses_https) << c.html;
    EXPECT_EQ(to_s(resources[n].resource_flags), c.name);
  }
  EXPECT_EQ(to_s(style_sheet | img_src | uses_http), "img src");
  EXPECT_EQ(to_s(uses_http | blocked_reference), "unknown");

  // Links that are not style sheets, and the style of an img element, are not references here.
  for(std::string const html : { "<link rel=\"icon\" href=\"https://k.example/a\">",
        "<img style=\"background: url(https://k.example/a)\">", "<a href=\"https://k.example/a\">x</a>" })
    EXPECT_EQ(rewrite(html), html);
}

TEST_F(ImageBlocking, TheScanOfUrlsEndsAtTheFirstItLeavesAlone)
{
  uint64_t const n = next();
  std::string const css = "a { background: url(https://k.example/1) } b { background: url(data:image/png,AA) }"
                          " c { background: url(https://k.example/2) }";
  std::string const out = rewrite(css, false, true);
  EXPECT_EQ(out, "a { background: url(" + remote(n, "https://k.example/1", false) +
      ") } b { background: url(data:image/png,AA) } c { background: url(https://k.example/2) }");
}

// A sender can make one tag megabytes long. Whatever it holds, the references
// after it are found as in a short message, in time proportional to the text.
TEST_F(ImageBlocking, ReferencesAfterAHugeTagAreStillFound)
{
  size_t const size = 5 * 1024 * 1024;
  std::string const words = [&] {
    std::string text;
    while(text.size() < size)
      text += "x background ";
    return text;
  }();
  std::string const huge_tags[] = {
    "<div " + std::string(size, 'a') + ">",
    "<div " + words + ">",
    "<td title=\"" + words + "\" style=\"color: red\">",
    "<p class=\"" + std::string(size, ' ') + "\">",
    "<img alt=\"" + words + "\" src=\"cid:first@example\">",
  };
  for(std::string const& tag : huge_tags)
  {
    resources.clear();
    uint64_t const n = next();
    double const start = ks::test::thread_seconds();
    std::string const out = rewrite(tag + "<p><img src=\"cid:logo@example\"><img src=\"https://pics.example/after.png\">"
                                          "<div style=\"background: url(https://pics.example/bg.png)\"></div>");
    double const spent = ks::test::thread_seconds() - start;
    std::string const expected = "<p><img src=\"cid:logo@example\"><img src=\"" +
      remote(n, "https://pics.example/after.png", false) + "\"><div style=\"background: url(" +
      remote(n + 1, "https://pics.example/bg.png", false) + ")\"></div>";
    EXPECT_TRUE(out.starts_with(tag)) << tag.substr(0, 40);
    EXPECT_EQ(out.substr(std::min(tag.size(), out.size())), expected) << tag.substr(0, 40);
    EXPECT_EQ(resources.size(), 2u) << tag.substr(0, 40);
    EXPECT_EQ(resources[n].resource_flags, img_src | uses_https);
    EXPECT_EQ(resources[n + 1].resource_flags, inline_style | uses_https);
    // Reading each tag once takes some tens of milliseconds here, about ten
    // times that under the address sanitiser; going back over the tag from
    // each of its positions would take hours.
    EXPECT_LT(spent, 3.0) << tag.substr(0, 40);
  }
}

// A style element the scan cannot use, however a sender shapes it, leaves the
// style sheets after it found.
TEST_F(ImageBlocking, StyleSheetsAfterAStyleTagThatIsNoSectionAreStillFound)
{
  std::string const unusable[] = {
    "<style>" + std::string(11 * 1024 * 1024, 'a') + "<p>",
    "<style" + std::string(20000, ' ') + "x>" + std::string(2000, 'a') + "<p>",
    [] {
      std::string text;
      for(int i = 0; i < 300000; ++i)
        text += "<style ";
      return text + "><p>";
    }(),
    "<style>" + std::string(2 * 1024 * 1024, 'a') + "</style" + std::string(2 * 1024 * 1024, ' ') + "<p>",
  };
  for(std::string const& start : unusable)
  {
    resources.clear();
    uint64_t const n = next();
    double const before = ks::test::thread_seconds();
    std::string const out = rewrite(start + "<style>p { background: url(https://pics.example/bg.png) }</style>");
    double const spent = ks::test::thread_seconds() - before;
    EXPECT_TRUE(out.starts_with(start)) << start.substr(0, 40);
    EXPECT_EQ(out.substr(std::min(start.size(), out.size())),
      "<style>p { background: url(" + remote(n, "https://pics.example/bg.png", false) + ") }</style>")
      << start.substr(0, 40);
    EXPECT_EQ(resources.size(), 1u) << start.substr(0, 40);
    EXPECT_EQ(resources[n].resource_flags, style_sheet | uses_https) << start.substr(0, 40);
    EXPECT_LT(spent, 3.0) << start.substr(0, 40);
  }
}

// A url( that a sender never closes is no reference, and the references
// after it are found as they would be without it, soon.
TEST_F(ImageBlocking, ReferencesAfterAUrlThatNeverClosesAreStillFound)
{
  std::string const unclosed[] = {
    "a { background: url(" + std::string(2500, ' ') + "x; }",
    "a { background: url(" + std::string(11 * 1024 * 1024, 'a') + "; }",
    "a { background: url(\"" + std::string(2500, ' ') + "x\"; }",
  };
  for(std::string const& start : unclosed)
  {
    uint64_t const n = next();
    double const before = ks::test::thread_seconds();
    std::string const out = rewrite(start + " b { background: url(https://pics.example/bg.png) }", false, true);
    double const spent = ks::test::thread_seconds() - before;
    EXPECT_TRUE(out.starts_with(start)) << start.substr(0, 40);
    EXPECT_EQ(out.substr(std::min(start.size(), out.size())),
      " b { background: url(" + remote(n, "https://pics.example/bg.png", false) + ") }")
      << start.substr(0, 40);
    EXPECT_LT(spent, 3.0) << start.substr(0, 40);
  }
}

TEST_F(ImageBlocking, StyleSheetsBlockOnlyForTheConfiguredReasons)
{
  uint64_t const n = next();
  std::string const out = rewrite("p { background: url(\"https://k.example/a\") }", true, true);
  EXPECT_EQ(out, "p { background: url(\"" + remote(n, "https://k.example/a", false) + "\") }");
  EXPECT_EQ(resources[n].resource_flags, style_sheet | uses_https);
}

TEST_F(ImageBlocking, EmbeddedMessagePartsGetTheirOwnType)
{
  std::string asked;
  mime_type = [&](std::string const& url) {
    asked = url;
    return url.find("part2") != std::string::npos ? std::string("image/png\" onload=\"x") : std::string();
  };
  uint64_t const n = next();
  std::string const out = rewrite("<object type=\"application/x-apple-msg-attachment\" data=\"https://k.example/part2?a&amp;b\">");
  EXPECT_EQ(asked, "https://k.example/part2?a&b");
  EXPECT_EQ(out, "<object type=\"image/png&quot; onload=&quot;x\" data=\"" +
      remote(n, "https://k.example/part2?a&amp;b", false) + "\">");

  // The type after the data is replaced after it; without an answer it stays.
  std::string const later = rewrite("<object data='https://k.example/part2' type='application/x-apple-msg-attachment'>");
  EXPECT_NE(later.find("type='image/png&quot; onload=&quot;x'"), std::string::npos) << later;
  std::string const unknown = rewrite("<object data='https://k.example/other' type='application/x-apple-msg-attachment'>");
  EXPECT_NE(unknown.find("type='application/x-apple-msg-attachment'"), std::string::npos) << unknown;
}

TEST_F(ImageBlocking, ConsentIsJudgedOnWhatTheBrowserWouldLoad)
{
  allowed = { "https://k.example/a?x=1&y=2" };
  struct case_t {
    std::string html;
    std::string recorded_url;
    resource_type_t flags;
  };
  case_t const cases[] = {
    // Character references hide neither the scheme nor the host.
    { "<img src=\"http&#58;//tracker.test/p.gif\">", "http://tracker.test/p.gif",
      img_src | uses_http | known_tracker | blocked_reference },
    { "<img src=\"https&colon;//tracker&period;test/p.gif\">", "https://tracker.test/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https:&#x2F;&#x2f;tracker.test&sol;p\">", "https://tracker.test/p",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"h&#116tps://tracker.test/p\">", "https://tracker.test/p",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https://k.example/a?x=1&amp;y=2\">", "https://k.example/a?x=1&y=2",
      img_src | uses_https | explicitly_allowed },
    { "<img src=\"https://k.example/a?x=1&amp=2\">", "https://k.example/a?x=1&amp=2", img_src | uses_https },
    // The browser reads a URL without its tabs and line breaks and without
    // white space around it: none of them hides a tracker, and the line
    // break is still suspicious.
    { "<img src=\"https://k.example/&#10;x\">", "https://k.example/x",
      img_src | uses_https | suspicious_formatting | blocked_reference },
    { "<img src=\"https://trac&Tab;ker.test/p.gif\">", "https://tracker.test/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"ht\ttps://tracker.test/p.gif\">", "https://tracker.test/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\" \x01https://tracker.test/p.gif \">", "https://tracker.test/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<style>p { background: url(https://tracker.te\tst/c) }</style>", "https://tracker.test/c",
      style_sheet | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https://k.exa&Tab;mple/a?x=1&amp;y=2\">", "https://k.example/a?x=1&y=2",
      img_src | uses_https | explicitly_allowed },
    // Nor do the spellings of a host the browser reads as that host: a user
    // name before it, percent escapes or a final dot in it, backslashes for
    // slashes.
    { "<img src=\"https://anyone@tracker.test/p.gif\">", "https://anyone@tracker.test/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https://a:b@tracker.test/p.gif\">", "https://a:b@tracker.test/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https://tr%61cker%2Etest/p.gif\">", "https://tr%61cker%2Etest/p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https://tracker.test./p.gif\">", "https://tracker.test./p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<img src=\"https:\\\\tracker.test\\p.gif\">", "https:\\\\tracker.test\\p.gif",
      img_src | uses_https | known_tracker | blocked_reference },
    { "<div style=\"background: url(&quot;https://tracker.test/b&quot;)\">", "https://tracker.test/b",
      inline_style | uses_https | known_tracker | blocked_reference },
    // CSS escapes likewise.
    { "<style>p { background: url(https\\3a //tracker.test/c) }</style>", "https://tracker.test/c",
      style_sheet | uses_https | known_tracker | blocked_reference },
    // Non-ASCII hosts fold to ASCII for the rules.
    { "<img src=\"https://tracker-caf\xC3\xA9.test/p\">", "https://tracker-caf\xC3\xA9.test/p",
      img_src | uses_https | known_tracker | blocked_reference },
  };
  for(auto const& c : cases)
  {
    resources.clear();
    uint64_t const n = next();
    std::string const out = rewrite(c.html);
    ASSERT_EQ(resources.size(), 1u) << c.html;
    EXPECT_EQ(resources[n].resource_flags, c.flags) << c.html;
    // The rewritten reference reads back, as the browser decodes it, as the judged URL.
    std::string const prefix = remote(n, "", bool(c.flags & blocked_reference));
    size_t const at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    std::string read_back = decode_attribute_value(out.substr(at + prefix.size()));
    read_back.resize(read_back.find_first_of(")\"'"));
    EXPECT_EQ(read_back, c.recorded_url) << out;
  }
}

TEST_F(ImageBlocking, TheAllowedPatternMatchesAtTheStartOfTheUrl)
{
  struct case_t {
    std::string pattern;
    std::string url;
    bool allowed_url;
  };
  std::string const cdn = "https://cdn\\.example\\.com/";
  case_t const cases[] = {
    { cdn, "https://cdn.example.com/logo.png", true },
    { cdn, "https://tracker.example/p?u=https://cdn.example.com/", false },
    { cdn, "http://cdn.example.com/logo.png", false },
    // Every alternative is anchored, not only the first.
    { "https://img\\.example\\.org/|" + cdn, "https://cdn.example.com/logo.png", true },
    { "https://img\\.example\\.org/|" + cdn, "https://tracker.example/p?u=https://cdn.example.com/", false },
    { "(?:x|" + cdn + ")", "https://tracker.example/?https://cdn.example.com/", false },
    // A pattern may still reach into the URL on purpose.
    { ".*\\.example\\.com/", "https://cdn.example.com/logo.png", true },
    // The host is the one the browser connects to: a user name in front of
    // it, however much it looks like an allowed host, is none.
    { "https://cdn\\.example\\.com", "https://cdn.example.com/logo.png", true },
    { "https://cdn\\.example\\.com", "https://cdn.example.com@tracker.example/p", false },
    { "https://cdn\\.example\\.com", "https://cdn.example.com:pw@tracker.example/p", false },
    { "https://cdn\\.example\\.com", "https://x@cdn.example.com/logo.png", true },
  };
  for(auto const& c : cases)
  {
    set_default("KsAllowedImageURLRegexp", c.pattern);
    resources.clear();
    uint64_t const n = next();
    rewrite("<img src=\"" + c.url + "\">", true);
    EXPECT_EQ(bool(resources[n].resource_flags & explicitly_allowed), c.allowed_url) << c.pattern << " / " << c.url;
  }

  // A pattern that does not compile allows nothing.
  set_default("KsAllowedImageURLRegexp", std::string("https://(cdn"));
  ks::test::stderr_capture_t capture;
  uint64_t const n = next();
  rewrite("<img src=\"https://cdn.example.com/logo.png\">", true);
  EXPECT_EQ(resources[n].resource_flags & explicitly_allowed, 0u);
}

// The tracker rules are ASCII: a reference is folded through the foundation's
// transliteration first, and what cannot be folded (bytes that are no UTF-8)
// reaches the matcher as it is and matches no rule text.
TEST_F(ImageBlocking, NonAsciiReferencesFoldToAsciiOrMatchNothing)
{
  struct case_t {
    std::string url;
    bool tracker;
  };
  case_t const cases[] = {
    { "https://tracker-caf\xC3\xA9.test/p", true },
    { "https://TRACKER-CAF\xC3\x89.test/p", true },
    { "https://tracker-cafe\xCC\x81.test/p", true }, // a combining accent
    { "https://tracker.test/p\xFF\xFE", true },
    { "https://tracker.test/p\xC3", true },
    { "https://tracker\xFF.test/p", false },
    { "https://tracker-caf\xE9.test/p", false }, // Latin-1, not UTF-8: nothing to fold
    { "https://\xE8\xBF\xBD\xE8\xB8\xAA.example/open-pixel?x", true },
    { "https://pics.example/\xE8\xBF\xBD", false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(is_known_tracker(c.url), c.tracker) << c.url;
}

// A non-ASCII host name is mapped before the browser connects to it: the
// characters it ignores go, others become the ASCII letters and dots they
// stand for, and what stays non-ASCII is written "xn--". The rules see the
// host it connects to, however the message spelled it.
TEST_F(ImageBlocking, TrackerRulesSeeTheHostTheBrowserConnectsTo)
{
  ASSERT_EQ(tracker_matcher().add_rule("||xn--caf-dma.test^", "! a tracker with an international name"), std::nullopt);
  struct case_t {
    std::string html;
    bool tracker;
  };
  case_t const cases[] = {
    { "<img src='https://trac\xC2\xADker.test/p'>", true },           // soft hyphen
    { "<img src='https://trac&shy;ker.test/p'>", true },              // the same, as a reference
    { "<img src='https://trac%C2%ADker.test/p'>", true },             // the same, escaped
    { "<img src='https://trac\xE2\x80\x8Bker.test/p'>", true },       // zero width space
    { "<img src='https://trac\xE2\x80\x8Cker.test/p'>", true },       // zero width non-joiner
    { "<img src='https://trac\xE2\x81\xA0ker.test/p'>", true },       // word joiner
    { "<img src='https://trac\xEF\xBB\xBFker.test/p'>", true },       // byte order mark
    { "<img src='https://\xE2\x93\xA3racker.test/p'>", true },        // circled letter
    { "<img src='https://\xF0\x9D\x90\xADracker.test/p'>", true },    // mathematical letter
    { "<div style=\"background: url(https://trac\\AD ker.test/c)\">", true }, // a CSS escape
    { "<img src='https://caf\xC3\xA9.test/p'>", true },               // written "xn--" in the rules
    { "<img src='https://CAF&Eacute;.test/p'>", true },
    { "<img src='https://trac\xE2\x80\x8Bker.example/p'>", false },
    { "<img src='https://caf\xC3\xA9.example/p'>", false },
  };
  for(auto const& c : cases)
  {
    resources.clear();
    uint64_t const n = next();
    rewrite(c.html);
    ASSERT_EQ(resources.size(), 1u) << c.html;
    EXPECT_EQ(bool(resources[n].resource_flags & known_tracker), c.tracker) << c.html;
    EXPECT_EQ(bool(resources[n].resource_flags & blocked_reference), c.tracker) << c.html;
  }
}

// The web engine reads a host that ends in a number as an IPv4 address, each
// of up to four parts in decimal, octal ("0" in front) or hexadecimal ("0x"),
// the last one filling the bytes left; and it reaches an IPv4 host through an
// IPv6 address that maps it. An IPv6 address has as many spellings: zeros
// left out or written, either case, its last 32 bits dotted, percent escapes
// and a zone after "%25" (the URL parser decodes the first and the zone
// picks only the interface). A rule naming the address, with brackets or
// without and in any of those spellings, sees every spelling the engine
// connects to it by; a spelling the engine refuses loads nothing.
TEST_F(ImageBlocking, TrackerRulesSeeAnAddressHoweverItIsSpelt)
{
  ASSERT_EQ(tracker_matcher().add_rule("||192.0.2.1^", "! a tracker named by its address"), std::nullopt);
  for(char const* rule : { "||[2001:db8::1]^", "||2001:DB8:0:0::2^", "||[2001:0db8:0000::0:0003]^",
        "||[::ffff:198.51.100.7]^", "||fe80::5%25eth0^", "||[2001:db8:0:0:0:0:0:4]/p.gif" })
    ASSERT_EQ(tracker_matcher().add_rule(rule, "! a tracker named by its IPv6 address"), std::nullopt) << rule;
  struct case_t {
    std::string url;
    bool tracker;
  };
  case_t const cases[] = {
    { "https://192.0.2.1/p.gif", true },
    { "https://3221225985/p.gif", true },                // one 32-bit number
    { "https://0xC0000201/p.gif", true },
    { "https://0Xc0000201/p.gif", true },
    { "https://030000001001/p.gif", true },              // octal
    { "https://0300.0.2.1/p.gif", true },
    { "https://0xc0.0.0x2.01/p.gif", true },
    { "https://0xc0.0x00.0002.0x01/p.gif", true },
    { "https://192.0.513/p.gif", true },                 // the last part fills two bytes
    { "https://192.513/p.gif", true },                   // ... or three
    { "https://192.0.2.1./p.gif", true },
    { "https://3221225985.:8080/p.gif", true },
    { "https://user@3221225985/p.gif", true },
    { "https://%33%32%32%31%32%32%35%39%38%35/p.gif", true },
    { "https://\xEF\xBC\x90\xEF\xBD\x98\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x92"
      "\xEF\xBC\x90\xEF\xBC\x91/p.gif", true },         // full-width "0xc0000201"
    { "https://[::ffff:192.0.2.1]/p.gif", true },
    { "https://[::FFFF:C000:201]/p.gif", true },
    { "https://[0:0:0:0:0:ffff:c000:0201]:8080/p.gif", true },
    { "https://192.0.2.10/p.gif", false },
    { "https://3221225986/p.gif", false },               // 192.0.2.2
    { "https://0xC0000202/p.gif", false },
    { "https://192.0.2.1.example/p.gif", false },
    { "https://[::192.0.2.1]/p.gif", false },            // an IPv6 host of its own
    { "https://[::ffff:192.0.2.2]/p.gif", false },
    { "https://[64:ff9b::c000:201]/p.gif", false },
    { "https://[2001:db8::1]/p.gif", true },             // the rule's own spelling
    { "https://[2001:0db8:0000::0001]/p.gif", true },
    { "https://[2001:DB8:0:0:0:0:0:1]:8080/p.gif", true },
    { "https://[2001:db8::0.0.0.1]/p.gif", true },       // the last 32 bits dotted
    { "https://[2001%3Adb8%3A%3A1]/p.gif", true },
    { "https://[2001:db8::1%25eth0]/p.gif", true },      // a zone
    { "https://user@[2001:db8::1]/p.gif", true },
    { "https://[2001:db8::2]/p.gif", true },             // a rule without brackets
    { "https://[2001:0DB8::0:2]/p.gif", true },
    { "https://[2001:db8::3]/p.gif", true },             // a rule spelt long
    { "https://[2001:db8:0:0:0:0:0:3]/p.gif", true },
    { "https://[::ffff:c633:6407]/p.gif", true },        // a rule naming a mapped address
    { "https://198.51.100.7/p.gif", true },
    { "https://[fe80::5]/p.gif", true },                 // a rule with a zone
    { "https://[FE80:0::5%25lo]/p.gif", true },
    { "https://[2001:db8::4]/p.gif", true },             // a rule naming a path
    { "https://[2001:db8::4]/other.gif", false },
    { "https://[2001:db8::10]/p.gif", false },
    { "https://[2001:db8::1:0]/p.gif", false },
    { "https://[2001:db8::1:1]/p.gif", false },
    { "https://[2001:db9::1]/p.gif", false },
    { "https://[2001:db8::6]/p.gif", false },
    { "https://[::ffff:198.51.100.8]/p.gif", false },
    { "https://[fe80::5:0]/p.gif", false },
  };
  for(auto const& c : cases)
  {
    resources.clear();
    uint64_t const n = next();
    rewrite("<img src='" + c.url + "'>");
    ASSERT_EQ(resources.size(), 1u) << c.url;
    EXPECT_EQ(bool(resources[n].resource_flags & known_tracker), c.tracker) << c.url;
    EXPECT_EQ(bool(resources[n].resource_flags & blocked_reference), c.tracker) << c.url;
  }
}

// The browser requests a path without its "." and ".." segments (written
// plainly or escaped); the rules and the allowed-URL pattern judge the path
// it requests, and that is the one fetched.
TEST_F(ImageBlocking, PathsAreJudgedAsTheBrowserRequestsThem)
{
  ASSERT_EQ(tracker_matcher().add_rule("||tracker-path.test/pixel^", "! a tracker under one path"), std::nullopt);
  struct tracker_case_t {
    std::string url;
    bool tracker;
  };
  tracker_case_t const tracker_cases[] = {
    { "https://tracker-path.test/x/../pixel?id=1", true },
    { "https://tracker-path.test/./pixel?id=1", true },
    { "https://tracker-path.test/x/%2e%2E/pixel?id=1", true },
    { "https://tracker-path.test/x/.%2E/pixel?id=1", true },
    { "https://tracker-path.test/x/y/../../pixel?id=1", true },
    { "https://tracker-path.test/../../pixel?id=1", true },
    { "https://tracker-path.test\\x\\..\\pixel?id=1", true },
    { "https://tracker-path.test/pixels/../other?id=1", false },
    { "https://tracker-path.test/x/..?/pixel/", false }, // the query is not a path
    { "https://tracker-path.test/x/...?/pixel", false },
    // No path is the root path, which a rule's separator sees.
    { "https://tracker.test", true },
    { "https://tracker.test.", true },
    { "https://user@TRACKER.TEST", true },
    { "https://tracker.test.example", false },
  };
  for(auto const& c : tracker_cases)
  {
    resources.clear();
    uint64_t const n = next();
    rewrite("<img src='" + c.url + "'>");
    EXPECT_EQ(bool(resources[n].resource_flags & known_tracker), c.tracker) << c.url;
  }

  set_default("KsAllowedImageURLRegexp", std::string("https://cdn\\.example\\.com/images/"));
  struct allowed_case_t {
    std::string url;
    bool allowed_url;
    std::string fetched;
  };
  allowed_case_t const allowed_cases[] = {
    { "https://cdn.example.com/images/a.png", true, "https://cdn.example.com/images/a.png" },
    { "https://cdn.example.com/images/./a.png", true, "https://cdn.example.com/images/a.png" },
    { "https://cdn.example.com/images/../private/a.png", false, "https://cdn.example.com/private/a.png" },
    { "https://cdn.example.com/images/%2E%2e/private/a.png", false, "https://cdn.example.com/private/a.png" },
    { "https://cdn.example.com/images/x/../a.png?u=../b", true, "https://cdn.example.com/images/a.png?u=../b" },
    { "https://cdn.example.com", false, "https://cdn.example.com/" },
    { "https://cdn.example.com?/images/a.png", false, "https://cdn.example.com/?/images/a.png" },
  };
  for(auto const& c : allowed_cases)
  {
    resources.clear();
    uint64_t const n = next();
    rewrite("<img src='" + c.url + "'>", true);
    EXPECT_EQ(bool(resources[n].resource_flags & explicitly_allowed), c.allowed_url) << c.url;
    EXPECT_EQ(url_as_connected(resources[n].url), c.fetched) << c.url;
  }
}

TEST_F(ImageBlocking, DecodingFollowsTheBrowsersRules)
{
  struct case_t {
    std::string in;
    std::string out;
  };
  case_t const cases[] = {
    { "a&amp;b&lt;c&gt;&quot;&apos;", "a&b<c>\"'" },
    { "&#0;&#x110000;&#xD800;&#128;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC" },
    { "&#58&#x3A;&#X3a", ":::" },
    { "&amp &copy; &AMP; &eacute;", "& \xC2\xA9 & \xC3\xA9" },
    { "?a=1&copy=2&ampx&colon", "?a=1&copy=2&ampx&colon" },
    { "&nosuch; & &# &#x;", "&nosuch; & &# &#x;" },
    { "&Tab;&NewLine;&colon;&sol;", "\t\n:/" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(decode_attribute_value(c.in), c.out) << c.in;
}

TEST_F(ImageBlocking, PrivateUrlsReadBack)
{
  uint64_t const n = next();
  std::string const out = rewrite("<img src=\"http://pics.example/a.png?x=/1/\">", true);
  size_t const begin = out.find("block-");
  std::string const url = out.substr(begin, out.find('"', begin) - begin);
  auto const parsed = parse_private_url(url);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->blocked);
  EXPECT_EQ(parsed->view, view);
  EXPECT_EQ(parsed->resource_number, n);
  EXPECT_EQ(parsed->remote_url, "http://pics.example/a.png?x=/1/");

  for(char const* bad : { "kstn-remote:/5/http://a", "kstn-remote:v/x/http://a", "kstn-remote:v/5", "other:v/5/http://a",
        "block-other:v/5/http://a", "kstn-remote:v/123456789012345678901/http://a" })
    EXPECT_FALSE(parse_private_url(bad)) << bad;
}

TEST_F(ImageBlocking, QuotePairsAreTrimmedFromBothEnds)
{
  for(auto const& [in, out] : std::initializer_list<std::pair<std::string, std::string>>{
        { "\"'a'\"", "a" }, { "\"a'", "\"a'" }, { "\"", "\"" }, { "''", "" }, { "'\"'", "\"" } })
  {
    char const* begin = in.data();
    char const* end = in.data() + in.size();
    text::trim_quote_pairs(begin, end);
    EXPECT_EQ(std::string(begin, end), out) << in;
  }
}

int rewrite_with_https_change()
{
  vez::defaults::register_defaults({ { "KsMessageDisplayMakeHttps", true } });
  resource_map_t resources;
  uint64_t const n = global_count.load();
  std::string const out = rewrite_urls("<img src=\"HTTP://pics.example/a.png\">", { remote_scheme, view }, false, {},
    resources, false, [](std::string const&) { return std::string(); });
  bool const written = out == "<img src=\"kstn-remote:" + view + "/" + std::to_string(n) + "/https://pics.example/a.png\">";
  bool const recorded = resources[n].resource_flags == (img_src | uses_https | changed_to_https);
  return written && recorded ? 0 : 1;
}

TEST(ImageBlockingDeathTest, HttpIsChangedToHttpsWhenTheSettingAsks)
{
  // In a fresh process, since the setting is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(rewrite_with_https_change()), testing::ExitedWithCode(0), testing::_);
}

TEST(ImageBlockingDeathTest, APrivateSchemeThatBreaksTheUrlFormIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  resource_map_t resources;
  EXPECT_DEATH(rewrite_urls("<img src=\"https://a.example/\">", { remote_scheme, "view/../x" }, false, {}, resources,
                 false, [](std::string const&) { return std::string(); }),
    testing::HasSubstr("Fatal: The private scheme"));
}

} // namespace
