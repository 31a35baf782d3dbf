/*
 * Runs the url functions over tables of inputs and expected results: percent decoding, query maps,
 * finding and relocating URLs in text, link schemes, and file URLs made from paths and turned
 * back. Most tests loop over a local case_t table and print the failing input. Functions that
 * search text take a first and a last pointer, so results are compared as positions or as the text
 * between them. Decoding and path conversion answer bad input with an empty string, and a captured
 * stderr shows whether a warning came with it.
 */
#include <foundation/url.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace {

using query_t = std::map<std::string, std::string>;

// One bad escape refuses the whole input: "abc%FFdef" gives an empty string, not "abcdef". The
// result alone therefore does not tell a refusal from an empty input.
TEST(Url, ReplacePercentEscapesDecodesUtf8AndRefusesAnythingElse)
{
  struct case_t {
    std::string input;
    std::string expected;
  };
  case_t const cases[] = {
    { "Hi%20there", "Hi there" },
    { "a+b", "a+b" },
    { "", "" },
    { "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9" },
    { "%e2%82%ac", "\xE2\x82\xAC" },
    { "%F0%9F%98%80!", "\xF0\x9F\x98\x80!" },
    { "\xC3\xA9%20", "\xC3\xA9 " },
    // Decoded once: an escaped percent sign stays a percent sign.
    { "%2541", "%41" },
    { "%00", std::string(1, '\0') },
    // Not UTF-8 once decoded: a lone byte, a truncated sequence, an overlong
    // "/", an encoded surrogate, a value beyond U+10FFFF.
    { "%FF", "" },
    { "abc%FFdef", "" },
    { "%C3", "" },
    { "%C0%AF", "" },
    { "%ED%A0%80", "" },
    { "%F4%90%80%80", "" },
    // Escapes that are cut short or not hexadecimal.
    { "%", "" },
    { "abc%2", "" },
    { "%zz", "" },
    { "%%41", "" },
  };
  // Spans the whole loop, because refusing an escape must be silent; raw bytes that are not UTF-8
  // do warn, as the next test checks.
  ks::test::stderr_capture_t capture;
  for(auto const& c : cases)
    EXPECT_EQ(url::replace_percent_escapes(c.input), c.expected) << testing::PrintToString(c.input);
  EXPECT_EQ(capture.text(), "");
}

TEST(Url, ReplacePercentEscapesReadsStrayBytesAsLatin1)
{
  ks::test::stderr_capture_t capture;
  // The raw \xE9 is no valid UTF-8 and is read as Latin-1, which makes it \xC3\xA9. The escaped
  // %C3%A9 is already UTF-8 and ends as the same two bytes, not converted a second time.
  EXPECT_EQ(url::replace_percent_escapes("caf\xE9%20%C3%A9"), "caf\xC3\xA9 \xC3\xA9");
  EXPECT_NE(capture.text().find("Warning: "), std::string::npos);
}

// The query starts at the first "?" and is split at "&", then at "=". Of a piece only the first
// two parts count, so "a=b=c" gives "b" and "a=1?b=2" gives "1?b". A repeated key keeps its last
// value.
TEST(Url, QueryMapSplitsPiecesAndDecodesBothSides)
{
  struct case_t {
    std::string url;
    query_t expected;
  };
  // A bare "?" yields one empty piece, hence an empty key, while no "?" yields no entries. A "#"
  // after the "?" does not end the query, "+" is not a space, and a side that cannot be decoded
  // becomes empty.
  case_t const cases[] = {
    { "x-app://search?a=1&a=2", { { "a", "2" } } },
    { "x-app://search?a=b=c", { { "a", "b" } } },
    { "x-app://search?flag&b=2", { { "flag", "" }, { "b", "2" } } },
    { "x-app://search?a=1&&b=2", { { "a", "1" }, { "", "" }, { "b", "2" } } },
    { "x-app://search?", { { "", "" } } },
    { "x-app://search#a=1", { } },
    { "x-app://search", { } },
    { "x-app://search?a=1#top", { { "a", "1#top" } } },
    { "x-app://search?a=1?b=2", { { "a", "1?b" } } },
    { "x-app://search?%73tring=caf%C3%A9+au+lait", { { "string", "caf\xC3\xA9+au+lait" } } },
    { "x-app://search?a=%FF&%FF=b", { { "a", "" }, { "", "b" } } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(url::url_to_query_map(c.url), c.expected) << c.url;
}

// Only closing parentheses at the very end count, and only those without a partner: "(a))" ends in
// two, one of them matched, so 1. In "a)b)" both are unmatched but just one is at the end, so
// again 1.
TEST(Url, CountUnmatchedParenthesesTakesOnlyTheExcessAtTheEnd)
{
  struct case_t {
    std::string text;
    int64_t expected;
  };
  case_t const cases[] = {
    { "", 0 },
    { "abc", 0 },
    { "a(b)", 0 },
    { "a)", 1 },
    { "a))", 2 },
    { "(a))", 1 },
    { "((a))", 0 },
    { "a)b", 0 },
    { "))(", 0 },
    { "a)b)", 1 },
  };
  for(auto const& c : cases)
    EXPECT_EQ(url::count_unmatched_parentheses(c.text.data(), c.text.data() + c.text.size()), c.expected) << c.text;
}

TEST(Url, FindDelimitsUrlsInText)
{
  struct case_t {
    std::string text;
    std::optional<std::string> expected;
  };
  case_t const cases[] = {
    { "see (http://example.com/a) now", "http://example.com/a" },
    { "http://en.example.org/wiki/Foo_(bar) is a page", "http://en.example.org/wiki/Foo_(bar)" },
    { "(see http://example.com/(x))", "http://example.com/(x)" },
    { "go to http://example.com.", "http://example.com" },
    { "http://example.com, and more", "http://example.com" },
    { "what about http://example.com/?", "http://example.com/" },
    { "anchor http://example.com/x#", "http://example.com/x" },
    { "<http://example.com/>", "http://example.com/" },
    { "HTTP://EXAMPLE.COM/X", "HTTP://EXAMPLE.COM/X" },
    { "svn+ssh://host/repo;x=1", "svn+ssh://host/repo;x=1" },
    { "write to mailto:ivan@example.org.", "mailto:ivan@example.org" },
    { "http://\xE4\xBE\x8B\xE3\x81\x88.jp/\xE3\x83\x91\xE3\x82\xB9 ok", "http://\xE4\xBE\x8B\xE3\x81\x88.jp/\xE3\x83\x91\xE3\x82\xB9" },
    { "MAILTO:ivan@example.org", std::nullopt },
    { "x://one-letter-scheme", std::nullopt },
    { "http:// nothing after", std::nullopt },
    { "http://.", std::nullopt },
    { "no url here", std::nullopt },
    { "", std::nullopt },
  };
  for(auto const& c : cases)
  {
    char const* const first = c.text.data();
    char const* const last = first + c.text.size();
    // Both start as null and must still be null after a search that finds nothing.
    char const* begin = nullptr;
    char const* end = nullptr;
    bool const found = url::find(first, last, begin, end);
    // Has to be an ASSERT: the code below dereferences the expected value whenever something was
    // found.
    ASSERT_EQ(found, c.expected.has_value()) << c.text;
    if(found)
    {
      ASSERT_TRUE(first <= begin && begin <= end && end <= last) << c.text;
      EXPECT_EQ(std::string(begin, end), *c.expected) << c.text;
    }
    else
    {
      EXPECT_EQ(begin, nullptr);
      EXPECT_EQ(end, nullptr);
    }
  }
}

TEST(Url, FindLooksOnlyInsideTheRange)
{
  std::string const text = "http://example.com/abc";
  char const* begin = nullptr;
  char const* end = nullptr;
  // Twenty bytes end just after the "a" of "/abc"; the match must stop there although the string
  // goes on.
  ASSERT_TRUE(url::find(text.data(), text.data() + 20, begin, end));
  EXPECT_EQ(std::string(begin, end), "http://example.com/a");
}

TEST(Url, OnlyWebFileTransferNewsCalendarAndMailAddressesAreLinkable)
{
  struct case_t {
    std::string url;
    bool linkable;
  } const cases[] = {
    { "http://a.org", true }, { "HTTPS://a.org/x", true }, { "ftp://a.org", true }, { "sftp://a.org", true },
    { "mailto:a@b.org", true }, { "webcal://a.org/c.ics", true }, { "news://a.org/g", true },
    { "javascript://%0Aalert(1)", false }, { "JavaScript://x", false }, { "vbscript://x", false },
    { "data://text/html,x", false }, { "file:///etc/passwd", false }, { "x-app://search", false },
    { "httpx://a.org", false }, { "http", false }, { "", false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(url::is_linkable(c.url), c.linkable) << c.url;
}

TEST(Url, RelocateSkipsOccurrencesInsideTags)
{
  struct case_t {
    std::string html;
    std::string needle;
    std::optional<size_t> expected; // no value: the end of the range
  };
  // In the first case the tag takes 23 bytes, so the match is the link text at 23 and not the
  // attribute at 9. A ">" closes a tag even without a "<" before it: in "a>b" the empty needle is
  // found only at 2.
  case_t const cases[] = {
    { "<a href=\"http://x.org\">http://x.org</a>", "http://x.org", 23 },
    { "http://x.org <a href=\"http://x.org\">", "http://x.org", 0 },
    { "<a href=\"http://x.org\">link</a>", "http://x.org", std::nullopt },
    { "<p>text</p>", "missing", std::nullopt },
    { "<b>bold</b> tail", "tail", 12 },
    // Occurrences chained without overlap: the second "aa" inside the tag is
    // skipped as a whole, the next one after it is outside.
    { "<aaa>aa", "aa", 5 },
    { "a>b", "", 2 },
    { "", "", 0 },
  };
  for(auto const& c : cases)
  {
    char const* const first = c.html.data();
    char const* const last = first + c.html.size();
    char const* const found = url::relocate(first, last, c.needle.data(), c.needle.data() + c.needle.size());
    EXPECT_EQ(found, c.expected ? first + *c.expected : last) << c.html << " / " << c.needle;
  }
}

TEST(Url, RelocateScansALongTagOnce)
{
  // Many occurrences inside one tag must not each rescan the rest of it.
  std::string const html = "<" + std::string(400000, 'a') + ">a";
  std::string const needle = "a";
  auto const started = std::chrono::steady_clock::now();
  char const* const found = url::relocate(html.data(), html.data() + html.size(), needle.data(), needle.data() + 1);
  // The only "a" outside the tag is the last byte.
  EXPECT_EQ(found, html.data() + html.size() - 1);
  // A generous limit for a single pass. Rescanning the rest of the tag for each of its 400000
  // occurrences would take about 80 billion steps.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Url, FromPathEscapesUnsafeBytes)
{
  struct case_t {
    std::string path;
    std::string expected;
  };
  case_t const cases[] = {
    { "/tmp/a b", "file:///tmp/a%20b" },
    { "/tmp/\xC3\xA9t\xC3\xA9.eml", "file:///tmp/%C3%A9t%C3%A9.eml" },
    { "/x/#?%\"<>[]\\^`{|}", "file:///x/%23%3F%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D" },
    { "/x/a-b_c.d~e!$&'()*+,;=:@", "file:///x/a-b_c.d~e!$&'()*+,;=:@" },
    { "/Mail/Inbox/", "file:///Mail/Inbox/" },
    { "/tmp/\n\x7F\xFF", "file:///tmp/%0A%7F%FF" },
    { "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(url::from_path(c.path), c.expected) << testing::PrintToString(c.path);
}

TEST(Url, FromPathTakesRelativePathsFromTheCurrentFolderAndRefusesNul)
{
  std::string const relative = url::from_path("some dir/file");
  // The current folder is not known here, so only the start and the end of the URL are compared.
  EXPECT_EQ(relative.rfind("file:///", 0), 0u) << relative;
  EXPECT_EQ(relative.substr(relative.size() - std::string("/some%20dir/file").size()), "/some%20dir/file");

  ks::test::stderr_capture_t capture;
  // The explicit length of 8 keeps the NUL in the string; without it the path would end as a valid
  // "/tmp/a".
  EXPECT_EQ(url::from_path(std::string("/tmp/a\0b", 8)), "");
  EXPECT_NE(capture.text().find("Warning: "), std::string::npos);
}

// A file URL gives back the very bytes of the path it was made from, whatever
// their encoding; what names no local path gives nothing.
TEST(Url, ToPathDecodesTheBytesFromPathEscaped)
{
  // Only absolute paths can make the round trip, since from_path puts the current folder before
  // relative ones.
  for(std::string const path : { "/tmp/a b", "/tmp/caf\xE9 \xFF\xFE.txt", "/x/#?%\"<>[]\\^`{|}", "/tmp/\n\x7F" })
    EXPECT_EQ(url::to_path(url::from_path(path)), path) << testing::PrintToString(path);

  struct case_t {
    char const* url;
    char const* expected;
  };
  case_t const cases[] = {
    { "file:///tmp/caf\xE9.txt", "/tmp/caf\xE9.txt" },
    { "file://some%20dir/a", "some dir/a" },
    { "file://", "" },
    { "file:///tmp/%2", "" },
    { "file:///tmp/%zz", "" },
    { "file:///tmp/a%00b", "" },
    { "https://example.org/a", "" },
    { "/tmp/a", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(url::to_path(c.url), c.expected) << c.url;
}

} // namespace
