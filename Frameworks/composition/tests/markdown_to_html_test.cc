// Markdown as HTML: the library's rendering with our option set, raw HTML
// shown as text, dangerous addresses emptied, heading levels, task lists, and
// the question whether the HTML says more than the text.
#include <test_support/defaults_pin.h>
#include <test_support/stderr_capture.h>
#include <composition/markdown_to_html.h>
#include <foundation/user_defaults.h>

#include <cmark-gfm.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using defaults_t = ks::test::defaults_pin_t;

// Sets user defaults for the life of the object.
std::string convert(std::string const& text, bool source_positions = false, bool* nontrivial = nullptr)
{
  std::string html = "previous content";
  bool const answer = commonmark_to_html(text.data(), text.data() + text.size(), html, source_positions);
  if(nontrivial)
    *nontrivial = answer;
  return html;
}

// The Debian library itself, with hard breaks, footnotes, double-tilde
// strikethrough, table alignment as style, raw HTML, and the four extensions.
std::string library(std::string const& text)
{
  cmark_gfm_core_extensions_ensure_registered();
  int const options = CMARK_OPT_HARDBREAKS | CMARK_OPT_FOOTNOTES | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE
    | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES | CMARK_OPT_UNSAFE;
  cmark_parser* const parser = cmark_parser_new(options);
  for(char const* name : { "table", "tasklist", "strikethrough", "autolink" })
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* const document = cmark_parser_finish(parser);
  char* const html = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
  std::string result(html);
  free(html);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return result;
}

std::string replaced(std::string text, std::string const& from, std::string const& to)
{
  for(size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string markdown_wrapped(std::string const& body)
{
  return "<div class=\"markdown\">\n" + body + "\n</div>";
}

// Texts without raw HTML, dangerous addresses or only top-level headings: the
// converter gives the library's HTML with paragraphs that follow the writing
// direction and classed task items, in the wrapper.
TEST(MarkdownToHtml, AsTheLibraryRendersIt)
{
  std::string const texts[] = {
    "plain paragraph\nwith a second line\n\nand another",
    "# A\n## B\n### C\nSetext\n======\n",
    "> quote\nlazy line\n>> deeper\n\nafter",
    "- one\n- [ ] open task\n- [x] done task\n  1. nested\n  2. list\n\n---\n",
    "| left | centre | right |\n|:-----|:------:|------:|\n| a | *b* | `c` |\n",
    "text[^1] and more\n\n[^1]: the note\n",
    "~~struck~~ ~single~ **bold** _em_ `code`\n\n```c\nint x = 1 < 2;\n```\n",
    "auto https://example.com/a?b=1&c=2, www.example.org and a@b.org\n",
    "[titled](http://x.org \"T\") ![img](https://x.org/i.png) <https://y.org>\n\n[ref]: http://z.org\n[r][ref]",
    "&amp; &copy; &#x41; \\* trailing  \nbreak",
    "",
  };
  for(auto const& text : texts)
  {
    std::string expected = library(text);
    if(!expected.empty())
    {
      expected = replaced(expected, "<p>", "<p dir=\"auto\">");
      expected = replaced(expected, "><input type=\"checkbox\"", " class=\"task-list-item\"><input type=\"checkbox\"");
      expected = markdown_wrapped(expected);
    }
    EXPECT_EQ(convert(text), expected) << text;
  }
}

TEST(MarkdownToHtml, Paragraphs)
{
  EXPECT_EQ(convert("a\nb"), markdown_wrapped("<p dir=\"auto\">a<br />\nb</p>\n"));
  EXPECT_EQ(convert("~x~ ~~y~~"), markdown_wrapped("<p dir=\"auto\">~x~ <del>y</del></p>\n"));
  EXPECT_EQ(convert("- [ ] task"),
    markdown_wrapped("<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" disabled=\"\" /> task</li>\n</ul>\n"));
  EXPECT_THAT(convert("a\n\n- [x] b", true), testing::AllOf(
    testing::HasSubstr("<p dir=\"auto\" data-sourcepos=\"1:1-1:1\">a</p>"),
    testing::HasSubstr("<li data-sourcepos=\"3:1-3:7\" class=\"task-list-item\"><input type=\"checkbox\" checked=\"\" disabled=\"\" />")));
  // Nothing to render: nothing is left of what the output held.
  EXPECT_EQ(convert(""), "");
  EXPECT_EQ(convert("\n  \n"), "");
}

TEST(MarkdownToHtml, RawHtmlShowsAsText)
{
  EXPECT_EQ(convert("<div>x</div>"), markdown_wrapped("<p dir=\"auto\">&lt;div&gt;x&lt;/div&gt;</p>\n"));
  EXPECT_EQ(convert("a <i>b</i>"), markdown_wrapped("<p dir=\"auto\">a &lt;i&gt;b&lt;/i&gt;</p>\n"));
  EXPECT_EQ(convert("<script>alert(1)</script>\n\nafter"),
    markdown_wrapped("<p dir=\"auto\">&lt;script&gt;alert(1)&lt;/script&gt;</p>\n<p dir=\"auto\">after</p>\n"));
  EXPECT_EQ(convert("x <img src=x onerror=\"alert(1)\"> <!-- c -->"),
    markdown_wrapped("<p dir=\"auto\">x &lt;img src=x onerror=\"alert(1)\"&gt; &lt;!-- c --&gt;</p>\n"));
  // The block's text is Markdown of its own; its line breaks stay.
  EXPECT_EQ(convert("<table>\n<tr><td>*a*</td></tr>\n</table>"),
    markdown_wrapped("<p dir=\"auto\">&lt;table&gt;<br />\n&lt;tr&gt;&lt;td&gt;<em>a</em>&lt;/td&gt;&lt;/tr&gt;<br />\n&lt;/table&gt;</p>\n"));
}

TEST(MarkdownToHtml, DangerousAddressesAreEmptied)
{
  struct case_t {
    std::string text, body;
  };
  case_t const cases[] = {
    { "[x](javascript:alert(1))", "<p dir=\"auto\"><a href=\"\">x</a></p>\n" },
    { "[x](JaVaScRiPt:alert(1))", "<p dir=\"auto\"><a href=\"\">x</a></p>\n" },
    { "[x](&#106;avascript:alert(1))", "<p dir=\"auto\"><a href=\"\">x</a></p>\n" },
    { "<vbscript:msgbox>", "<p dir=\"auto\"><a href=\"\">vbscript:msgbox</a></p>\n" },
    { "[x](file:///etc/passwd \"t\")", "<p dir=\"auto\"><a href=\"\" title=\"t\">x</a></p>\n" },
    { "![i](data:text/html;base64,PHNjcmlwdD4=)", "<p dir=\"auto\"><img src=\"\" alt=\"i\" /></p>\n" },
    { "![i](data:image/png;base64,iVBO)", "<p dir=\"auto\"><img src=\"data:image/png;base64,iVBO\" alt=\"i\" /></p>\n" },
    { "[r]\n\n[r]: javascript:z", "<p dir=\"auto\"><a href=\"\">r</a></p>\n" },
    { "[ok](https://example.com/javascript:x)", "<p dir=\"auto\"><a href=\"https://example.com/javascript:x\">ok</a></p>\n" },
    // Inside raw HTML, whose text is converted on its own.
    { "<div>\n[x](javascript:y)\n</div>", "<p dir=\"auto\">&lt;div&gt;<br />\n<a href=\"\">x</a><br />\n&lt;/div&gt;</p>\n" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(convert(c.text), markdown_wrapped(c.body)) << c.text;
}

// The library's time grows with the square of a row's cells, of autolinks
// in angle brackets and of image openers: each of these took it seconds
// (the first a minute and a half at nine hundred kilobytes). Beyond the
// limits the text is one escaped paragraph; below them it is Markdown.
TEST(MarkdownToHtml, TextTheLibraryWouldTakeTooLongForStaysText)
{
  auto const repeated = [](std::string const& piece, size_t count) {
    std::string text;
    for(size_t i = 0; i < count; ++i)
      text += piece;
    return text;
  };
  struct { std::string text; bool converted; } const cases[] = {
    { repeated("<http://a", 100'000), false },
    { "|a|\n|-|\n" + repeated(repeated("|x", 20'000) + "|\n", 3), false },
    { repeated("![[]()", 20'000), false },
    { repeated("<HTTPS://a", 501), false },
    { repeated("<http://a.example> ", 500), true },
    { repeated("|a", 199) + "|\n" + repeated("|-", 199) + "|\n" + repeated(repeated("|x", 199) + "|\n", 50), true },
    { repeated("![i](cid:x) ", 1000), true },
  };
  for(auto const& c : cases)
  {
    ks::test::stderr_capture_t capture;
    bool nontrivial = true;
    std::string const html = convert(c.text + "\nlast *line*", false, &nontrivial);
    std::string const warnings = capture.text();
    EXPECT_EQ(warnings.find("Warning: Showing Markdown as plain text") == std::string::npos, c.converted) << c.text.substr(0, 30);
    EXPECT_EQ(html.find("<em>line</em>") != std::string::npos, c.converted) << c.text.substr(0, 30);
    if(!c.converted)
    {
      EXPECT_FALSE(nontrivial);
      EXPECT_THAT(html, testing::StartsWith("<div class=\"markdown\">\n<p dir=\"auto\">"));
      EXPECT_THAT(html, testing::EndsWith("<br />\nlast *line*</p>\n</div>"));
      EXPECT_EQ(html.find("<a "), std::string::npos);
      EXPECT_EQ(html.find("<table"), std::string::npos);
    }
  }
  // Markup in such text stays text.
  std::string const hostile = repeated("![", 1001) + "<script>x</script> & \"q\"";
  EXPECT_THAT(convert(hostile), testing::HasSubstr("&lt;script&gt;x&lt;/script&gt; &amp; \"q\"</p>"));
}

TEST(MarkdownToHtml, HeadingLevels)
{
  EXPECT_EQ(convert("# A\n\ntext"), markdown_wrapped("<h2>A</h2>\n<p dir=\"auto\">text</p>\n"));
  EXPECT_EQ(convert("# A\n## B"), markdown_wrapped("<h1>A</h1>\n<h2>B</h2>\n"));
  EXPECT_EQ(convert("#A"), markdown_wrapped("<p dir=\"auto\">#A</p>\n"));
  defaults_t const fixed({ { "KsCommonMarkDynamicallyAdaptHeaders", false } });
  EXPECT_EQ(convert("# A\n\ntext"), markdown_wrapped("<h1>A</h1>\n<p dir=\"auto\">text</p>\n"));
}

// Read once per process, so a fresh child process sets it.
TEST(MarkdownToHtmlDeathTest, HeadingsWithoutSpace)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      vez::defaults::register_defaults({ { "KsCommonMarkAllowHeadersWithoutSpace", true } });
      bool const headings = convert("#Title\n##Sub\n#\n##\n") == markdown_wrapped("<h1>Title</h1>\n<h2>Sub</h2>\n<h1></h1>\n<h2></h2>\n");
      bool const in_code = convert("```\n#x\n```") == markdown_wrapped("<pre><code># x\n</code></pre>\n");
      std::exit(headings && in_code ? 0 : 1);
    },
    testing::ExitedWithCode(0), testing::_);
}

bool nontrivial(std::string const& text)
{
  bool answer = false;
  convert(text, false, &answer);
  return answer;
}

TEST(MarkdownToHtml, NontrivialTags)
{
  struct case_t {
    std::string text;
    bool nontrivial;
  };
  case_t const cases[] = {
    { "plain\nlines\n\nparagraphs", false },
    { "> quoted\n>> twice\n\nafter", false },
    { "", false },
    { "see https://example.com/a%20b, www.example.org or a@b.org", false },
    { "*em*", true },
    { "# heading", true },
    { "- item", true },
    { "`code`", true },
    { "[label](http://x.org)", true },
    { "[http://x.org](http://x.org)", true },  // written out
    { "[x.org](http://x.org)", true },
    { "[a@b.org](mailto:a@b.org)", true },
    { "a\\\\b", true },                         // a backslash in the HTML
    { "<b>x</b>", false },                      // escaped, so no tag
  };
  for(auto const& c : cases)
    EXPECT_EQ(nontrivial(c.text), c.nontrivial) << c.text;

  EXPECT_FALSE(html_has_nontrivial_tags("t", "<div class=\"markdown\">\n<p dir=\"auto\" x>a<br>b<br /></p><blockquote type=cite></div>", false));
  EXPECT_TRUE(html_has_nontrivial_tags("t", "<p>a</p>", false));
  // The scheme goes for the comparison, the percent escapes too.
  EXPECT_FALSE(html_has_nontrivial_tags("t", "<a href=\"https://x.org/%C3%A9\">x.org/\xC3\xA9</a>", false));
  EXPECT_TRUE(html_has_nontrivial_tags("[x.org/\xC3\xA9](https://x.org/\xC3\xA9)", "<a href=\"https://x.org/%C3%A9\">x.org/\xC3\xA9</a>", false));
  EXPECT_TRUE(html_has_nontrivial_tags("t", "<a href=\"ftp://x.org\">x.org</a>", false));
  // Tags across lines are not looked at.
  EXPECT_FALSE(html_has_nontrivial_tags("t", "<span\nclass=x>", false));
  // Without a configured exception list, exceptions change nothing.
  EXPECT_TRUE(html_has_nontrivial_tags("t", "<em>a</em>", true));
}

TEST(MarkdownToHtmlDeathTest, TagExceptions)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      vez::defaults::register_defaults({ { "KsMarkdownGenerationTagExceptions", "em strong" } });
      std::string html;
      std::string const text = "*a* **b**";
      bool const without = commonmark_to_html(text.data(), text.data() + text.size(), html, false);
      bool const with = html_has_nontrivial_tags(text, html, true);
      bool const other = html_has_nontrivial_tags(text, html + "<del>x</del>", true);
      bool const case_matters = html_has_nontrivial_tags(text, "<EM>x</EM>", true);
      std::exit(without && !with && other && case_matters ? 0 : 1);
    },
    testing::ExitedWithCode(0), testing::_);
}

} // namespace
