// Plain text as HTML: paragraphs, line breaks, quote levels, links, per-line
// display and source positions, byte for byte.
#include <composition/plain_text_to_html.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives names to the three flags that the converter takes as bare bools in a row, so that a case
// sets just the one it is about.
struct options_t {
  bool source_positions = false, per_line = false, no_links = false;
};

std::string convert(std::string const& text, options_t options = { })
{
  // The converter must replace what the string held. If it appended, every expected text would
  // fail on this prefix.
  std::string html = "previous content";
  canonical_to_html(text.data(), text.data() + text.size(), html, options.source_positions, options.per_line, options.no_links);
  return html;
}

// The newline follows the closing tag; the body stands directly between the tags, without line
// breaks of its own.
std::string plaintext_wrapped(std::string const& body)
{
  return "<div class=\"plaintext\">" + body + "</div>\n";
}

// The body is the expected HTML without the outer element, which check() adds.
struct case_t {
  std::string text;
  std::string body;
  options_t options = { };
};

// The array is taken by reference so that its length is deduced and a test can add cases without
// giving a count.
template <size_t N>
void check(case_t const (&cases)[N])
{
  for(auto const& c : cases)
    EXPECT_EQ(convert(c.text, c.options), plaintext_wrapped(c.body)) << c.text;
}

TEST(PlainTextToHtml, Paragraphs)
{
  // Every newline starts another line, even at the end of the text. An empty line closes an open
  // paragraph and leaves no other trace; with no paragraph open it becomes a line break. So "a\n"
  // is "a" and one empty line, which just closes the paragraph, while "a\n\n" has a second empty
  // line and gets a break. The empty text is one empty line, hence its single break. Quotation
  // marks are not escaped.
  case_t const cases[] = {
    { "", "<br />" },
    { "a", "<p dir=\"auto\">a</p>\n" },
    { "a\n", "<p dir=\"auto\">a</p>\n" },
    { "a\nb", "<p dir=\"auto\">a\n<br />\nb</p>\n" },
    { "a\n\nb", "<p dir=\"auto\">a</p>\n<p dir=\"auto\">b</p>\n" },
    { "a\n\n\nb", "<p dir=\"auto\">a</p>\n<br /><p dir=\"auto\">b</p>\n" },
    { "\n\na", "<br /><br /><p dir=\"auto\">a</p>\n" },
    { "a\n\n", "<p dir=\"auto\">a</p>\n<br />" },
    // A line of blanks ends the paragraph and starts the next with its blanks.
    { "a\n   \nb", "<p dir=\"auto\">a</p>\n<p dir=\"auto\">   \n<br />\nb</p>\n" },
    { "a<b & \"c\" 'd'", "<p dir=\"auto\">a&lt;b &amp; \"c\" 'd'</p>\n" },
  };
  check(cases);
}

TEST(PlainTextToHtml, QuoteLevels)
{
  // The ">" signs at the very start of a line give its level, and one blank after them is dropped.
  // A change of level closes the paragraph and opens or closes just the difference: from "> b" to
  // ">> c" one more blockquote opens inside the first. A bare ">" is an empty line within the
  // quote and so separates paragraphs. A leading blank is removed only where a ">" follows the
  // blanks; "  x" keeps both of its own.
  case_t const cases[] = {
    { "> q\nx", "<blockquote><p dir=\"auto\">q</p>\n</blockquote><p dir=\"auto\">x</p>\n" },
    { ">> deep", "<blockquote><blockquote><p dir=\"auto\">deep</p>\n</blockquote></blockquote>" },
    { "> a\n>\n> b", "<blockquote><p dir=\"auto\">a</p>\n<p dir=\"auto\">b</p>\n</blockquote>" },
    { "> a\n> b\n>> c\n> d", "<blockquote><p dir=\"auto\">a\n<br />\nb</p>\n<blockquote><p dir=\"auto\">c</p>\n"
                              "</blockquote><p dir=\"auto\">d</p>\n</blockquote>" },
    { ">>no blank", "<blockquote><blockquote><p dir=\"auto\">no blank</p>\n</blockquote></blockquote>" },
    { ">  two blanks", "<blockquote><p dir=\"auto\"> two blanks</p>\n</blockquote>" },
    // Blanks first: no quote; the first blank goes.
    { " > x", "<p dir=\"auto\">&gt; x</p>\n" },
    { "  > x", "<p dir=\"auto\"> &gt; x</p>\n" },
    { "  x", "<p dir=\"auto\">  x</p>\n" },
  };
  check(cases);
}

TEST(PlainTextToHtml, Links)
{
  options_t no_links;
  no_links.no_links = true;
  // Punctuation after an address stays outside the link, as the full stop and the comma show, and
  // so do angle brackets around it. The ampersand is escaped both in the attribute and in the
  // visible text. A word with a colon is not enough for a link.
  case_t const cases[] = {
    { "see https://example.com/a?b=1&c=2.", "<p dir=\"auto\">see <a href=\"https://example.com/a?b=1&amp;c=2\">"
                                            "https://example.com/a?b=1&amp;c=2</a>.</p>\n" },
    { "see https://example.com/a?b=1&c=2.", "<p dir=\"auto\">see https://example.com/a?b=1&amp;c=2.</p>\n", no_links },
    { "<mailto:a@b.org> and ftp://x.org, y", "<p dir=\"auto\">&lt;<a href=\"mailto:a@b.org\">mailto:a@b.org</a>&gt; and "
                                             "<a href=\"ftp://x.org\">ftp://x.org</a>, y</p>\n" },
    { "> quoted http://q.org", "<blockquote><p dir=\"auto\">quoted <a href=\"http://q.org\">http://q.org</a></p>\n</blockquote>" },
    { "no: link here", "<p dir=\"auto\">no: link here</p>\n" },
    // Text that looks like the link conversion's own markers stays text.
    { "http://a.b 93C67E4B9D2B44E7x\" onclick=\"yFC756B349A13DC5C",
      "<p dir=\"auto\"><a href=\"http://a.b\">http://a.b</a> 93C67E4B9D2B44E7x\" onclick=\"yFC756B349A13DC5C</p>\n" },
  };
  check(cases);
}

// A sender's text names the address; only web, file-transfer and mail
// addresses become links. An address that would run script, render the
// sender's own document or open a local file when clicked stays text.
TEST(PlainTextToHtml, LinksOnlyToWebAndMailAddresses)
{
  // The scheme is compared without regard to case, for refusing "JavaScript" as well as for
  // linking "HTTPS", and the address keeps its spelling.
  case_t const cases[] = {
    { "javascript://%0Aalert(1)", "<p dir=\"auto\">javascript://%0Aalert(1)</p>\n" },
    { "JavaScript://%0Aalert(1)", "<p dir=\"auto\">JavaScript://%0Aalert(1)</p>\n" },
    { "vbscript://msgbox(1)", "<p dir=\"auto\">vbscript://msgbox(1)</p>\n" },
    { "data://text/html,x", "<p dir=\"auto\">data://text/html,x</p>\n" },
    { "file:///etc/passwd", "<p dir=\"auto\">file:///etc/passwd</p>\n" },
    // The text after an address that stays text is still searched.
    { "javascript://x http://a.org", "<p dir=\"auto\">javascript://x <a href=\"http://a.org\">http://a.org</a></p>\n" },
    { "HTTPS://A.org and sftp://b.org/f",
      "<p dir=\"auto\"><a href=\"HTTPS://A.org\">HTTPS://A.org</a> and <a href=\"sftp://b.org/f\">sftp://b.org/f</a></p>\n" },
  };
  check(cases);
}

TEST(PlainTextToHtml, SourcePositionsAndLines)
{
  options_t positions;
  positions.source_positions = true;
  options_t per_line;
  per_line.per_line = true;
  options_t per_line_positions = per_line;
  per_line_positions.source_positions = true;

  case_t const cases[] = {
    { "a\n\nb", "<p dir=\"auto\" data-sourcepos=\"1:1-2:1\">a</p>\n<p dir=\"auto\" data-sourcepos=\"2:1-4:1\">b</p>\n", positions },
    { "a\nb\n\n> c", "<p dir=\"auto\" data-sourcepos=\"1:1-3:1\">a\n<br />\nb</p>\n"
                     "<blockquote><p dir=\"auto\" data-sourcepos=\"3:1-5:1\">c</p>\n</blockquote>", positions },
    { "a\n\n> b\n>> c", "<div dir=\"auto\">a\n</div><div dir=\"auto\">\n</div><blockquote><div dir=\"auto\">b\n</div>"
                        "<blockquote><div dir=\"auto\">c\n</div></blockquote></blockquote>", per_line },
    { "a\n\nb", "<div dir=\"auto\" data-sourcepos=\"1:1-1:1\">a\n</div><div dir=\"auto\" data-sourcepos=\"1:1-2:1\">\n</div>"
                "<div dir=\"auto\" data-sourcepos=\"2:1-3:1\">b\n</div>", per_line_positions },
    { "", "<div dir=\"auto\">\n</div>", per_line },
  };
  check(cases);
}

} // namespace
