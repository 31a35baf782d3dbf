#include <foundation/html_to_markdown.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string markdown(std::string const& html)
{
  std::string output;
  EXPECT_TRUE(html_to_markdown(html, output)) << html;
  return output;
}

TEST(HtmlToMarkdown, ParagraphsBreaksAndQuotes)
{
  struct case_t {
    std::string html, expected;
  };
  case_t const cases[] = {
    { "<p>one</p><p>two</p>", "one\n\ntwo" },
    { "<div>one</div><div>two</div><code>x()</code><p>three</p>", "one\n\ntwo\n\nx()\n\nthree" },
    { "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "ab\n\nc" },
    { "<p>one</p><p>two</p><blockquote><p>three</p></blockquote>", "one\n\ntwo\n\n> three" },
    { "<blockquote><p>a</p><blockquote><p>b</p></blockquote></blockquote><p>c</p>", "> a\n>\n>> b\n\nc" },
    { "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b" },
    { "<blockquote>one<br>two</blockquote>", "> one\n> two" },
    { "<blockquote>one\ntwo</blockquote>", "> one\ntwo" },
    // A quote begins and ends a paragraph of its own: the text written
    // around it must not read as quoted, nor the quote's first line as not.
    { "<blockquote>old</blockquote><div>after</div>", "> old\n\nafter" },
    { "<blockquote>old</blockquote>after", "> old\n\nafter" },
    { "before<blockquote>old</blockquote>", "before\n\n> old" },
    { "<div>before<blockquote>old</blockquote>after</div>", "before\n\n> old\n\nafter" },
    { "<blockquote>a<blockquote>b</blockquote>c</blockquote>", "> a\n>\n>> b\n>\n> c" },
    { "one<br><br>two", "one\n\ntwo" },
    { "<p>last</p>", "last" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(markdown(c.html), c.expected) << c.html;
}

TEST(HtmlToMarkdown, InlineTextIsJoinedBySingleSpaces)
{
  struct case_t {
    std::string html, expected;
  };
  case_t const cases[] = {
    { "<p>see <a href=\"https://example.org/x\">the site</a> now</p>", "see the site now" },
    // Whitespace between inline elements still separates their words.
    { "<span>a</span>\n   <span>b</span>", "a b" },
    { "<b>one</b> <i>two</i> <!-- c --> <u>three</u>", "one two three" },
    { "<b>bold</b><i>italic</i>", "bolditalic" },
    { "<p>a<br> <b>b</b></p>", "a\nb" },
    // A paragraph break writes its separating line even at the very start.
    { "<p>   </p><p>x</p>", "\nx" },
    { "<p>\n  lead and trail  </p>", "lead and trail  " },
    { "<p>tab\tinside</p>", "tab\tinside" },
    { "<p>&lt;tag&gt; &amp; &eacute;</p>", "<tag> & \xC3\xA9" },
    // Comments, scripts and styles are not text.
    { "<p>a<!-- hidden --></p><script>var x = 1;</script><style>p {}</style><p>b</p>", "a\n\nb" },
    // Nor is the document's title.
    { "<html><head><title>Newsletter</title><style>p {}</style></head><body><p>dear reader</p></body></html>", "dear reader" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(markdown(c.html), c.expected) << c.html;
}

TEST(HtmlToMarkdown, AppendsToTheOutputAndFailsOnlyWithoutADocument)
{
  std::string output = "Previously:";
  EXPECT_TRUE(html_to_markdown("<p>\n next</p>", output));
  EXPECT_EQ(output, "Previously: next");

  output = "head\n";
  EXPECT_TRUE(html_to_markdown("<blockquote>q</blockquote>", output));
  EXPECT_EQ(output, "head\n> q");

  output = "untouched";
  EXPECT_FALSE(html_to_markdown("", output));
  EXPECT_EQ(output, "untouched");
}

TEST(HtmlToMarkdown, HostileMarkupStaysBoundedAndQuiet)
{
  ks::test::stderr_capture_t capture;

  auto const nested = [](std::string const& open, size_t levels, std::string const& inner) {
    std::string html;
    for(size_t i = 0; i < levels; ++i)
      html += open;
    return html + inner;
  };
  std::string const quotes(200, '>');
  EXPECT_EQ(markdown(nested("<blockquote>", 200, "x<br>y")), quotes + " x\n" + quotes + " y");
  // Nested far deeper than mail, the markup is read only to the parser's
  // limit, quickly: read whole, each of its stray end tags would search
  // every open element.
  for(std::string const tail : { "", "</b>", "</p>" })
  {
    for(std::string const open : { "<blockquote>", "<div><span>", "<table><tr><td>" })
    {
      std::string html = nested(open, 100'000, "x<br>y");
      for(size_t i = 0; i < 100'000 && !tail.empty(); ++i)
        html += tail;
      double const started = ks::test::thread_seconds();
      std::string output;
      EXPECT_TRUE(html_to_markdown(html, output)) << open << tail;
      EXPECT_LT(output.size(), html.size()) << open << tail;
      EXPECT_LT(ks::test::thread_seconds() - started, 2.0) << open << tail;
    }
  }

  EXPECT_EQ(markdown("<p>bad \xFF\xFE bytes</p><p>\xC3</p>"), "bad \xFF\xFE bytes\n\n\xC3");
  EXPECT_TRUE(markdown("<<<>>></p></p><p <a href=>x</b></i>").ends_with("\nx"));
  EXPECT_EQ(capture.text(), "");
}

// A long reply chain nests every earlier message a few elements deeper than
// the one after it; past 256 elements the parser stopped, so the oldest
// messages and everything after them (a reply written below the quote, a
// signature) were missing from a reply's quote and from search.
TEST(HtmlToMarkdown, TextBelowHundredsOfNestedElementsIsKept)
{
  struct case_t {
    char const* what;
    std::string open, close;
    size_t levels, quotes_per_level;
  };
  case_t const cases[] = {
    { "300 quotes", "<blockquote>", "</blockquote>", 300, 1 },
    { "a reply chain of 150 messages", "<div class=\"quote\"><div dir=\"ltr\">On Monday, A wrote:</div><blockquote type=\"cite\"><div>",
      "</div></blockquote></div>", 150, 1 },
    { "1,000 divisions", "<div>", "</div>", 1000, 0 },
  };
  for(case_t const& c : cases)
  {
    std::string html = "<html><body><p>newest</p>";
    for(size_t i = 0; i < c.levels; ++i)
      html += c.open + "level " + std::to_string(i) + "<br>";
    html += "<p>oldest</p>";
    for(size_t i = 0; i < c.levels; ++i)
      html += c.close;
    html += "<p>written below</p></body></html>";
    std::string const output = markdown(html);
    std::string const bottom = c.quotes_per_level ? std::string(c.levels * c.quotes_per_level, '>') + " oldest" : "oldest";
    EXPECT_NE(output.find("\n" + bottom), std::string::npos) << c.what << ": " << output.substr(output.size() > 300 ? output.size() - 300 : 0);
    EXPECT_TRUE(output.ends_with("\n\nwritten below")) << c.what << ": " << output.substr(output.size() > 300 ? output.size() - 300 : 0);
  }
}

TEST(HtmlToMarkdown, NeverLoadsWhatTheMarkupNames)
{
  // A document type and an entity that point at a local file: a parser that
  // loaded external entities would bring the file's text into the output.
  std::string const folder = getenv("HOME");
  std::string const dtd = folder + "/secret.dtd";
  std::ofstream(dtd) << "<!ENTITY secret \"LEAKED\">\n";
  std::ofstream(folder + "/secret.txt") << "LEAKED\n";

  std::string const html = "<!DOCTYPE html SYSTEM \"file://" + dtd + "\" [<!ENTITY other SYSTEM \"file://" + folder +
                           "/secret.txt\">]><p>&secret; &other; <img src=\"file://" + folder + "/secret.txt\"></p>"
                           "<iframe src=\"http://127.0.0.1:9/\">frame</iframe>";
  std::string const output = markdown(html);
  EXPECT_EQ(output.find("LEAKED"), std::string::npos) << output;
}

TEST(Findentf, IndentsBeforeFormatting)
{
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  findentf(stream, 4, "%s=%d\n", "depth", 2);
  findentf(stream, 0, "flat\n");
  findentf(stream, -3, "negative\n");
  fclose(stream);
  EXPECT_EQ(std::string(buffer, size), "    depth=2\nflat\nnegative\n");
  free(buffer);
}

} // namespace
