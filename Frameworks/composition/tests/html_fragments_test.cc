// Tags, nesting, enclosing elements and document wrappers of HTML fragments.
#include <composition/html_enclosing.h>
#include <composition/html_tags.h>
#include <composition/html_wrapper.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The scanner takes a begin and an end pointer, the end exclusive.
std::vector<html_tag_t> tags(std::string const& html, int mode)
{
  return get_all_html_tags(html.data(), html.data() + html.size(), mode);
}

// Names keep their case and end tags keep the slash. Void elements are recognized by their
// lower-case names, so "<BR>" is listed even in mode 0 while "<br/>" and "<img>" are dropped. The
// doctype, the comment and the processing instruction appear in neither mode. A tag ends at the
// first ">", even inside a quoted attribute, which cuts the image tag to "<img src=\"a>".
TEST(HtmlTags, NamesAsWrittenVoidElementsOnRequest)
{
  std::string const html = "<BR><br/></p><!DOCTYPE html><!-- c --><?xml x?><img src=\"a>b\"><Div class=\"x\">";
  EXPECT_EQ(tags(html, 0), (std::vector<html_tag_t>{ { "BR", "<BR>" }, { "/p", "</p>" }, { "Div", "<Div class=\"x\">" } }));
  EXPECT_EQ(tags(html, kHTMLTagsWithVoidElements), (std::vector<html_tag_t>{
    { "BR", "<BR>" }, { "br", "<br/>" }, { "/p", "</p>" }, { "img", "<img src=\"a>" }, { "Div", "<Div class=\"x\">" } }));
  // A "<" followed by a space does not begin a tag.
  EXPECT_TRUE(tags("no tags < here >", 1).empty());
}

// The closing and reopening texts are what the call is expected to append, and the warning is the
// exact text on standard error.
struct balance_case_t {
  std::string html;
  bool balanced;
  std::string closing, reopening, warning;
};

// An end tag without a matching start tag makes the fragment unbalanced, and then nothing is
// appended, even with a div still open. Otherwise closing lists end tags from the innermost
// outwards, and reopening repeats the start tags in document order with their attributes. A list
// item left open inside a closed list is accepted silently, a span in a div with a warning.
TEST(HtmlTags, Balance)
{
  balance_case_t const cases[] = {
    { "</b>", false, "", "", "" },
    { "<div></b>", false, "", "", "" },
    { "<p>a</P>", false, "", "", "" }, // case matters
    { "<ul><li>a</ul>", true, "", "", "" },
    { "<div><span></div>", true, "", "", "Warning: Unexpectedly unclosed tag (span)\n" },
    { "<div class=\"a\"><p>x", true, "</p></div>", "<div class=\"a\"><p>", "" },
    { "<div><br><img src=x><hr>text</div><blockquote type=cite>", true, "</blockquote>", "<blockquote type=cite>", "" },
    { "", true, "", "", "" },
  };
  for(auto const& c : cases)
  {
    // The prefixes show that the function appends to both strings and does not clear them.
    std::string closing = "C:", reopening = "R:";
    // One capture per case keeps a warning from counting for the next case.
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(balance_html(c.html.data(), c.html.data() + c.html.size(), closing, reopening), c.balanced) << c.html;
    EXPECT_EQ(closing, "C:" + c.closing) << c.html;
    EXPECT_EQ(reopening, "R:" + c.reopening) << c.html;
    EXPECT_EQ(capture.text(), c.warning) << c.html;
  }
}

// Runs include_enclosing_tag with `from` at the first `mark` and `to` at the
// end; the element found, or "-" for none.
std::string enclosing(std::string const& html, std::string const& mark, std::string const& tag = "div")
{
  // The mark must occur in the text, since the result of find is used unchecked as an offset.
  char const* from = html.data() + html.find(mark);
  char const* to = html.data() + html.size();
  char const* const from_before = from;
  char const* const to_before = to;
  // On success both pointers move: from goes back to the start tag, and to, which began as the
  // search limit, becomes the end of the element. On failure both must be as they were.
  if(!include_enclosing_tag(html.data(), from, to, tag))
  {
    EXPECT_EQ(from, from_before);
    EXPECT_EQ(to, to_before);
    return "-";
  }
  return std::string(from, to);
}

TEST(HtmlEnclosing, IncludeEnclosingTag)
{
  EXPECT_EQ(enclosing("x<div a>MARK</div>y", "MARK"), "<div a>MARK</div>");
  // The nearest "<div" before the position decides, whether or not it holds it.
  EXPECT_EQ(enclosing("<div><div>x</div>MARK</div>", "MARK"), "<div>x</div>");
  // The inner pairs, the one in mixed case too, do not end the element; its end tag is the one
  // just before "tail".
  EXPECT_EQ(enclosing("<div>MARK<div>x</div><DIV>y</Div>z</div>tail", "MARK"), "<div>MARK<div>x</div><DIV>y</Div>z</div>");
  EXPECT_EQ(enclosing("<divider>MARK</div>", "MARK"), "<divider>MARK</div>"); // a prefix test
  EXPECT_EQ(enclosing("<DIV>MARK</div>", "MARK"), "-");                       // the start tag's case must match
  EXPECT_EQ(enclosing("<div>MARK<div>x</div>", "MARK"), "-");                 // never closed
  EXPECT_EQ(enclosing("<div>MARK</div", "MARK"), "-");                        // the end tag is cut
  EXPECT_EQ(enclosing("<p>MARK</p>", "MARK"), "-");
  EXPECT_EQ(enclosing("<p>MARK</p>", "MARK", "p"), "<p>MARK</p>");
}

// The first pointer is a cursor through the document. Each extraction moves it past the content
// taken, so identifiers must be asked for in document order. The result tells whether the
// identifier was found, not whether a segment was extracted.
TEST(HtmlEnclosing, HtmlForUuidInDocumentOrder)
{
  std::string const html = "<body><div class=\"e\"><div>A1</div>one</div><p>x</p><div>A2<b>two</b></div>A3 free</body>";
  char const* first = html.data();
  char const* const last = first + html.size();
  std::string segment = "unchanged";

  ASSERT_TRUE(html_for_uuid(first, last, "A1", segment));
  EXPECT_EQ(segment, "A1");
  ASSERT_TRUE(html_for_uuid(first, last, "A2", segment));
  EXPECT_EQ(segment, "A2<b>two</b>");
  // The cursor stops before the end tag of the div that held A2, not after it.
  EXPECT_EQ(std::string(first, last), "</div>A3 free</body>");

  // Not inside a div: found, nothing extracted, the cursor stays.
  char const* const before = first;
  segment = "unchanged";
  EXPECT_TRUE(html_for_uuid(first, last, "A3", segment));
  EXPECT_EQ(segment, "unchanged");
  EXPECT_EQ(first, before);

  // Already passed, or absent.
  EXPECT_FALSE(html_for_uuid(first, last, "A1", segment));
  EXPECT_FALSE(html_for_uuid(first, last, "ZZ", segment));
  EXPECT_EQ(first, before);

  // A start tag whose ">" lies beyond its end tag gives nothing.
  std::string const broken = "<div</div>X>";
  first = broken.data();
  EXPECT_TRUE(html_for_uuid(first, broken.data() + broken.size(), "X", segment));
  EXPECT_EQ(segment, "unchanged");
  EXPECT_EQ(first, broken.data());
}

// Removing the wrapper turns the body element into a div that keeps its attributes, drops white
// space and a style element at the start, and adds a line feed before the end tag. That is why a
// line feed already in front of "</BODY>" comes out doubled. A document without a body start tag
// followed by an end tag is returned unchanged.
TEST(HtmlWrapper, AddAndRemove)
{
  EXPECT_EQ(html::add_simple_wrapper("<style>\np{}\n</style>\n", "<body>\nHi</body>"),
    "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/xhtml; charset=utf-8\">\n"
    "<style>\np{}\n</style>\n</head>\n<body>\nHi</body>\n</html>\n");

  struct case_t {
    std::string document, fragment;
  };
  case_t const cases[] = {
    { "<body class=\"x\">\n<style>p{}</style>\nHi</body>", "<div class=\"x\">Hi\n</div>\n" },
    { "<head><style>a{}</style></head><BODY>\n <STYLE type=\"text/css\">\nb{}\n</STYLE>\n<p>Hi</p>\n</BODY>\n</html>", "<div><p>Hi</p>\n\n</div>\n" },
    { "<body><p>a</p><style>c{}</style></body>", "<div><p>a</p><style>c{}</style>\n</div>\n" }, // only a leading style goes
    { "<body>a</body>b</body>", "<div>a</body>b\n</div>\n" },                                     // the last end tag
    { "<div>no body</div>", "<div>no body</div>" },
    { "<body>no end", "<body>no end" },
    { "</body><body>end before start", "</body><body>end before start" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(html::remove_simple_wrapper(c.document), c.fragment) << c.document;

  std::string const inner = "<p>round trip</p>";
  // The style element sits in the head here and goes with it; the body content comes back whole.
  EXPECT_EQ(html::remove_simple_wrapper(html::add_simple_wrapper("<style>\n</style>\n", "<body>" + inner + "</body>")),
    "<div>" + inner + "\n</div>\n");
}

} // namespace
