/*
 * Checks that html::limit_attributes cuts a tag down to html::max_attributes_per_tag attributes
 * and that html::read yields no more than that. The first test runs a table of markup through the
 * text function and compares its return value, output and warning; the second parses one huge tag
 * and counts what is left in the tree. Both build their tags with the same generator, whose
 * numbered names make a short run a prefix of a longer one.
 */
#include <foundation/html_attribute_limit.h>
#include <foundation/html_reader.h>

#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

// Each attribute brings its own leading blank, so the result goes straight after a tag name: a
// count of 2 gives " a0=x a1=x". A value that needs quotes must carry them itself.
std::string attributes(size_t count, std::string const& value = "x")
{
  std::string text;
  for(size_t i = 0; i < count; ++i)
    text += " a" + std::to_string(i) + "=" + value;
  return text;
}

// Only the tag past the limit changes, as libxml2 sees the tags: not in
// comments or script text, with quoted values holding blanks and ">".
TEST(HtmlAttributeLimit, AttributesPastTheLimitAreLeftOutOfTheTagOnly)
{
  std::string const kept = attributes(html::max_attributes_per_tag);
  std::string const kept_quoted = attributes(html::max_attributes_per_tag, "'> <b x'");
  std::string const many = attributes(html::max_attributes_per_tag + 44);
  std::string const many_quoted = attributes(html::max_attributes_per_tag + 44, "'> <b x'");
  // An empty expected text stands for no change: the call must return false and leave its output
  // alone. Where attributes are cut, a blank stays behind the last one kept.
  struct { std::string html; std::string expected; } const cases[] = {
    { "<p" + kept + ">text</p>", "" },
    { "<p" + many + ">text</p><i>after</i>", "<p" + kept + " >text</p><i>after</i>" },
    { "<IMG" + many + " />text", "<IMG" + kept + " />text" },
    { "<p" + many_quoted + ">text</p>", "<p" + kept_quoted + " >text</p>" },
    { "<p" + many + " ! ? ", "<p" + kept + " " },
    { "<!-- <p" + many + "> -->text", "" },
    { "<!-- \x01<p" + many + ">text", "<!-- \x01<p" + kept + " >text" },
    { "<script>'<p" + many + ">'</script>", "" },
    { "<style>x</STYLE><p" + many + ">", "<style>x</STYLE><p" + kept + " >" },
    { "</p" + many + "><p" + many + ">", "</p" + many + "><p" + kept + " >" },
    // What is no attribute's name counts, as the library passes over it.
    { "<a<p" + many + ">", "<a<p" + attributes(html::max_attributes_per_tag - 1) + " >" },
  };
  for(size_t i = 0; i < std::size(cases); ++i)
  {
    auto const& c = cases[i];
    std::string out = "untouched";
    ks::test::stderr_capture_t capture;
    bool const changed = html::limit_attributes(c.html, out);
    std::string const warnings = capture.text();
    EXPECT_EQ(changed, !c.expected.empty()) << "case " << i;
    // Compared as a bool so that a failure prints 40 characters from each end, not the whole
    // markup.
    EXPECT_TRUE(out == (c.expected.empty() ? "untouched" : c.expected)) << "case " << i << ": " << out.substr(0, 40) << " … "
                                                                         << out.substr(out.size() - std::min<size_t>(out.size(), 40));
    EXPECT_EQ(warnings.find("Warning: Left out the attributes after the first 256") != std::string::npos, changed) << warnings;
  }
}

// Without the limit this read took half a minute.
TEST(HtmlAttributeLimit, TheParserReadsATagOfAHundredThousandAttributesAtOnce)
{
  ks::test::stderr_capture_t capture;
  html::document_t const document = html::read("<p" + attributes(100'000) + ">text</p>", 0);
  ASSERT_TRUE(document);
  xmlNode const* p = xmlDocGetRootElement(document.get());
  // The parser puts html and body above the paragraph, so following first children from the root
  // reaches it.
  while(p && (p->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<char const*>(p->name)) != "p"))
    p = p->children;
  ASSERT_TRUE(p);
  size_t count = 0;
  for(xmlAttr const* attribute = p->properties; attribute; attribute = attribute->next)
    ++count;
  EXPECT_EQ(count, html::max_attributes_per_tag);
  ASSERT_TRUE(p->children);
  EXPECT_STREQ(reinterpret_cast<char const*>(p->children->content), "text");
}

} // namespace
