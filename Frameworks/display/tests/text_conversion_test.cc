// Quote collapsing, autolinking and enriched text: pure text to text.
#include "display_fixture.h"

#include <display/autolink.h>
#include <display/enriched_text.h>
#include <display/quote_collapsing.h>
#include <test_support/cpu_time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ks::test::display_test;

namespace {

class text_conversion_test : public display_test { };

std::string collapsed(std::string const& html, int limit)
{
  std::string out;
  html::hide_quoted_text(html.data(), html.data() + html.size(), out, limit);
  return out;
}

TEST_F(text_conversion_test, quotes_beyond_the_limit_are_folded)
{
  std::string const three = "<p>Reply</p><blockquote type=\"cite\">One<BLOCKQUOTE>Two<blockquote>Three</blockquote>"
                            "</BLOCKQUOTE></blockquote>";
  struct case_t {
    int limit;
    std::string expected;
  } const cases[] = {
    { -1, three },
    { 1, "<p>Reply</p><blockquote type=\"cite\">One<BLOCKQUOTE><details><summary></summary>Two<blockquote>Three"
         "</blockquote></details></BLOCKQUOTE></blockquote>" },
    { 0, "<p>Reply</p><blockquote type=\"cite\"><details><summary></summary>One<BLOCKQUOTE>Two<blockquote>Three"
         "</blockquote></BLOCKQUOTE></details></blockquote>" },
    { 3, three },
  };
  for(auto const& c : cases)
    EXPECT_EQ(collapsed(three, c.limit), c.expected) << c.limit;

  // Two quotes side by side at the folding depth each get their own element.
  EXPECT_EQ(collapsed("<blockquote><blockquote>a</blockquote><blockquote>b</blockquote></blockquote>", 1),
    "<blockquote><blockquote><details><summary></summary>a</details></blockquote><blockquote><details><summary>"
    "</summary>b</details></blockquote></blockquote>");
  // A tag broken over two lines is no tag for the pattern; "<blockquotes>" is.
  EXPECT_EQ(collapsed("<blockquote\n>x</blockquote>", 0), "<blockquote\n>x</blockquote>");
}

TEST_F(text_conversion_test, the_user_default_sets_the_limit)
{
  std::string const html = "<blockquote>a<blockquote>b</blockquote></blockquote>";
  std::string out;
  html::hide_quoted_text(html.data(), html.data() + html.size(), out);
  EXPECT_EQ(out, html);
  EXPECT_FALSE(html::quoted_text_limit());

  set_default("KsShowQuotedTextLimit", int32_t(1));
  out.clear();
  html::hide_quoted_text(html.data(), html.data() + html.size(), out);
  EXPECT_EQ(out, "<blockquote>a<blockquote><details><summary></summary>b</details></blockquote></blockquote>");
}

std::string linked(std::string const& html)
{
  std::string out;
  bool const made = html::autolink_html(html.data(), html.data() + html.size(), out);
  EXPECT_EQ(made, !out.empty());
  return made ? out : html;
}

TEST_F(text_conversion_test, autolinking)
{
  struct case_t {
    std::string html, expected;
  } const cases[] = {
    { "<p>See https://example.org/a for more.</p>", "<p>See <a href=\"https://example.org/a\">https://example.org/a</a> for more.</p>" },
    // The same address twice on one line: both.
    { "<p>http://a.example/ and http://a.example/</p>",
      "<p><a href=\"http://a.example/\">http://a.example/</a> and <a href=\"http://a.example/\">http://a.example/</a></p>" },
    // Inside a link, a pre element or an attribute: left alone.
    { "<p><a href=\"http://x.example/\">http://x.example/</a></p>", "<p><a href=\"http://x.example/\">http://x.example/</a></p>" },
    { "<pre>http://x.example/</pre>", "<pre>http://x.example/</pre>" },
    { "<img alt=\"http://x.example/\">", "<img alt=\"http://x.example/\">" },
    // The attribute holds the address first; the text after it is linked.
    { "<p title=\"http://x.example/\">http://x.example/</p>",
      "<p title=\"http://x.example/\"><a href=\"http://x.example/\">http://x.example/</a></p>" },
    // Style sheets and titles keep their text.
    { "<html><head><title>http://t.example/</title><style>a { background: url(http://s.example/i.png) }</style></head>"
      "<body>http://b.example/</body></html>",
      "<html><head><title>http://t.example/</title><style>a { background: url(http://s.example/i.png) }</style></head>"
      "<body><a href=\"http://b.example/\">http://b.example/</a></body></html>" },
    // Text over several lines, address on the last.
    { "<div>\nfirst line\nsecond http://m.example/x\n</div>", "<div>\nfirst line\nsecond <a href=\"http://m.example/x\">http://m.example/x</a>\n</div>" },
    // An address whose source form differs (an entity) is not found.
    { "<p>http://e.example/?a=1&amp;b=2</p>", "<p>http://e.example/?a=1&amp;b=2</p>" },
    { "<p>mailto:bob@example.net.</p>", "<p><a href=\"mailto:bob@example.net\">mailto:bob@example.net</a>.</p>" },
    { "<p>no address here</p>", "<p>no address here</p>" },
    { "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(linked(c.html), c.expected) << c.html;
}

// Text that names a script, data or file address stays text: only the
// addresses that plain-text bodies link are linked.
TEST_F(text_conversion_test, autolinking_links_only_web_and_mail_addresses)
{
  struct case_t {
    std::string html, expected;
  } const cases[] = {
    { "<p>javascript://%0Aalert(1)</p>", "<p>javascript://%0Aalert(1)</p>" },
    { "<p>JavaScript://%0Aalert(1) vbscript://x data://text/html,x file:///etc/passwd</p>",
      "<p>JavaScript://%0Aalert(1) vbscript://x data://text/html,x file:///etc/passwd</p>" },
    { "<p>javascript://x then https://a.example/</p>",
      "<p>javascript://x then <a href=\"https://a.example/\">https://a.example/</a></p>" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(linked(c.html), c.expected) << c.html;
}

TEST_F(text_conversion_test, autolinking_finds_addresses_deep_in_long_documents)
{
  std::string html = "<html><body>\n";
  for(int i = 0; i < 70000; ++i)
    html += "<p>line " + std::to_string(i) + "</p>\n";
  html += "<p>late http://late.example/</p>\n</body></html>\n";
  std::string const out = linked(html);
  EXPECT_NE(out.find("<p>late <a href=\"http://late.example/\">http://late.example/</a></p>"), std::string::npos);
  EXPECT_EQ(out.size(), html.size() + std::string("<a href=\"\"></a>http://late.example/").size());
}

// HTML written without line breaks (generated newsletters, a body of
// megabytes in one line) is one line to search: each address was looked for
// up to the end of that line measured afresh, so the time grew with the
// addresses times the line's length (a 10 MB line took seconds to show).
TEST_F(text_conversion_test, autolinking_a_long_single_line_takes_time_in_proportion_to_it)
{
  int const addresses = 140000;
  std::string html = "<html><body><p>";
  for(int i = 0; i < addresses; ++i)
    html += "word https://a.example/" + std::to_string(i) + " " + std::string(100, 'x') + " <b>bold</b> ";
  html += "end</p></body></html>";
  double const started = ks::test::thread_seconds();
  std::string const out = linked(html);
  double const seconds = ks::test::thread_seconds() - started;
  EXPECT_LT(seconds, 5.0) << html.size() << " bytes in one line";
  std::size_t added = 0;
  for(int i = 0; i < addresses; ++i)
    added += std::string("<a href=\"\"></a>").size() + std::string("https://a.example/").size() + std::to_string(i).size();
  EXPECT_EQ(out.size(), html.size() + added);
  for(int i : { 0, 1, addresses / 2, addresses - 1 })
  {
    std::string const address = "https://a.example/" + std::to_string(i);
    EXPECT_NE(out.find("word <a href=\"" + address + "\">" + address + "</a> x"), std::string::npos) << address;
  }
}

// Addresses written with a character reference in them ("&amp;" in a query)
// are not in the source as their text reads: on a line of megabytes each such
// address was looked for up to the end of the line, so the time grew with
// the addresses times the line (a 10 MB newsletter took half a minute).
TEST_F(text_conversion_test, autolinking_addresses_written_with_references_takes_time_in_proportion_to_the_line)
{
  int const addresses = 12000;
  std::string html = "<html><body><p>";
  for(int i = 0; i < addresses; ++i)
    html += "see http://a.example/?n=" + std::to_string(i) + "&amp;m=1 or mailto:a&amp;b" + std::to_string(i) +
      "@example.com, ";
  html += "then http://b.example/end</p></body></html>";
  double const started = ks::test::thread_seconds();
  std::string const out = linked(html);
  double const seconds = ks::test::thread_seconds() - started;
  EXPECT_LT(seconds, 1.0) << html.size() << " bytes in one line";
  // Only the address written as it reads is linked; the rest stays as sent.
  std::string expected = html;
  expected.replace(expected.find("http://b.example/end"), std::string("http://b.example/end").size(),
    "<a href=\"http://b.example/end\">http://b.example/end</a>");
  EXPECT_EQ(out, expected);
}

// An address is looked for only where the parser read the characters of its
// text: next to references, past a run the parser split, after bytes that
// are not UTF-8 or a byte order mark, and never in the markup before it.
TEST_F(text_conversion_test, autolinking_finds_each_address_where_its_text_was_read)
{
  std::string const a = "http://x.example/";
  std::string const linked_a = "<a href=\"" + a + "\">" + a + "</a>";
  std::string const long_text(995, 'w');
  std::string references;
  for(int i = 0; i < 2000; ++i)
    references += i % 2 ? "&amp; " : "&#233;";
  std::string many_attributes;
  for(int i = 0; i < 300; ++i)
    many_attributes += " data-" + std::to_string(i) + "=\"" + a + "\"";
  struct case_t {
    std::string html, expected;
  } const cases[] = {
    { "<p>1 &lt; 2 &#38; " + a + " &amp;</p>", "<p>1 &lt; 2 &#38; " + linked_a + " &amp;</p>" },
    { "<p>&#104;ttp://y.example/ " + a + "</p>", "<p>&#104;ttp://y.example/ " + linked_a + "</p>" },
    { "\xEF\xBB\xBF<p>" + a + "</p>", "\xEF\xBB\xBF<p>" + linked_a + "</p>" },
    { "<p>\xff\xfe\xc3 " + a + "</p>", "<p>\xff\xfe\xc3 " + linked_a + "</p>" },
    { "<p>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + a + "</p>", "<p>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + linked_a + "</p>" },
    // The parser hands over long text in pieces: the address spans two.
    { "<p>" + long_text + " " + a + "</p>", "<p>" + long_text + " " + linked_a + "</p>" },
    { "<p>" + long_text + long_text + " " + a + " " + a + "</p>",
      "<p>" + long_text + long_text + " " + linked_a + " " + linked_a + "</p>" },
    // Among thousands of references, each a run of its own.
    { "<p>" + references + a + " " + references + " " + a + "</p>",
      "<p>" + references + linked_a + " " + references + " " + linked_a + "</p>" },
    // An end tag that closes nothing leaves one text node around it.
    { "<p>http://y.exam</span>ple/ " + a + "</p>", "<p>http://y.exam</span>ple/ " + linked_a + "</p>" },
    { "<p title=\"" + a + "\"><b>\n" + a + "</b><i alt=\"" + a + "\">" + a + "</i></p>",
      "<p title=\"" + a + "\"><b>\n" + linked_a + "</b><i alt=\"" + a + "\">" + linked_a + "</i></p>" },
    { "<p><!-- " + a + " -->" + a + "</p>", "<p><!-- " + a + " -->" + linked_a + "</p>" },
    // Read with some of its attributes left out, the markup is searched by
    // lines instead.
    { "<p" + many_attributes + ">" + a + "</p>", "<p" + many_attributes + ">" + linked_a + "</p>" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(linked(c.html), c.expected) << c.html;
}

// Only the commands of enriched text and richtext become elements, and a
// parameter's text can name attributes but give none a value: a sender's
// body makes no script, frame or style element and no handler.
TEST_F(text_conversion_test, enriched_text_makes_only_its_own_elements)
{
  struct case_t {
    std::string text, expected;
    bool richtext = false;
  } const cases[] = {
    { "<script>x()</script>", "&lt;script&gt;x()&lt;/script&gt;" },
    { "<iframe>a</iframe><style>b</style>", "&lt;iframe&gt;a&lt;/iframe&gt;&lt;style&gt;b&lt;/style&gt;" },
    { "<object><embed><svg><math><a>", "&lt;object&gt;&lt;embed&gt;&lt;svg&gt;&lt;math&gt;&lt;a&gt;" },
    { "<script>x()</script>", "&lt;script&gt;x()&lt;/script&gt;", true },
    { "<underline>u</underline><flushright>r</flushright>", "<underline>u</underline><flushright>r</flushright>" },
    { "<subscript>s</subscript><samepage>p</samepage>", "<subscript>s</subscript><samepage>p</samepage>", true },
    { "<color><param>\" onclick=\"x()</param>c</color>", "<color><param &quot; onclick&#61;&quot;x()>c</color>" },
    { "<color><param>' onclick='x()</param>c</color>", "<color><param &apos; onclick&#61;&apos;x()>c</color>" },
    { "<fontfamily><param>Times New Roman</param>t</fontfamily>", "<fontfamily><param Times New Roman>t</fontfamily>" },
    // An end of a parameter that none opened is text, so the next
    // parameter's text cannot pass for text outside it.
    { "</param><color><param>\"=</param>c</color>", "&lt;/param&gt;<color><param &quot;&#61;>c</color>" },
    // A parameter still open at the end is closed.
    { "a<color><param>red", "a<color><param red>" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(html::enriched_to_html(c.text.data(), c.text.data() + c.text.size(), c.richtext), c.expected) << c.text;
}

TEST_F(text_conversion_test, enriched_text)
{
  struct case_t {
    std::string text, expected;
    bool richtext = false;
  } const cases[] = {
    { "<<not a command>", "&lt;not a command&gt;" },
    { "<bold>b</bold> <italic>i</italic> <fixed>f</fixed>", "<b>b</b> <i>i</i> <tt>f</tt>" },
    { "<Excerpt>quoted</Excerpt>", "<blockquote>quoted</blockquote>" },
    { "<center>middle</center>", "<center>middle</center>" },
    { "<color><param>red</param>text</color>", "<color><param red>text</color>" },
    { "<param><bold></param>", "<param &lt;bold&gt;>" },
    { "a & b > c", "a &amp; b &gt; c" },
    { "one\ntwo\n\nthree\n\n\nfour", "one two<br>\nthree<br>\n<br>\nfour" },
    { "<nofill>a\n\nb</nofill>", "<pre>a\n\nb</pre>" },
    { "one\n\ntwo<nl>three", "one two<br>\nthree", true },
    { "<img src=x onerror=y>text", "&lt;img src=x onerror=y&gt;text" },
    // A command holding markup shows as text, markup included.
    { "<x<img src=x onerror=y>", "&lt;x&lt;img src=x onerror=y&gt;" },
    { "<param><b<i></param>", "<param &lt;b&lt;i&gt;>" },
    { "trailing <", "trailing " },
    { "cut <bold", "cut " },
  };
  for(auto const& c : cases)
    EXPECT_EQ(html::enriched_to_html(c.text.data(), c.text.data() + c.text.size(), c.richtext), c.expected) << c.text;
}

} // namespace
