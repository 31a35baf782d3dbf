// Attributed text: building by appending, the HTML fragment (wrappers,
// groups, nesting, escaping), the run list of the interface, and the plain
// text with its keys.
#include <display/attr_string.h>

#include <VezMIME/body_decode.h>

#include <foundation/plist_writer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using text::attr2_string_t;
using text::run_t;

// An attributed value: the text with one attribute over all of it.
attr2_string_t value(std::string const& text, std::string const& key, plist::any_t const& v)
{
  // The attribute covers the text present when it is added; text appended to the result later is
  // outside its range.
  attr2_string_t result(text);
  result.add_attribute(key, v);
  return result;
}

std::string base64_decoded(std::string const& text)
{
  // Uses the mail decoder on the data of a link, so that a test can compare what was encoded with
  // what went in.
  byte_vector_t bytes;
  mime_decode(text.data(), text.data() + text.size(), bytes, "base64", nullptr, true);
  return std::string(bytes.begin(), bytes.end());
}

TEST(AttrString, PlainTextRendersWithoutMarkup)
{
  attr2_string_t s;
  s += "Re: <b>";
  s += attr2_string_t(" & more");
  // One attribute exists even without any formatting: the root, which covers the whole text and
  // has an empty key.
  EXPECT_EQ(s.attributes().size(), 1u);
  // The text itself is copied into the HTML unescaped; whoever builds the string has to escape it
  // first if it may hold markup.
  EXPECT_EQ(s.create_html_string(), "Re: <b> & more");
  EXPECT_EQ(text::to_s(s), "Re: <b> & more");
  text::run_list_t const runs = s.create_run_list();
  EXPECT_EQ(runs.text, "Re: <b> & more");
  // Both pieces have 7 characters, and since neither has attributes they form a single run of 14.
  EXPECT_EQ(runs.runs, (std::vector<run_t>{ { 0, 14, { } } }));
  EXPECT_TRUE(attr2_string_t().create_run_list().runs.empty());
}

TEST(AttrString, AppendedValueAfterTextGetsItsWrapper)
{
  attr2_string_t s("From: ");
  s += value("Ann \"A\" <a@x>", "toolTip", "Ann's <mail> & \"home\"");
  // The tooltip is escaped, quotes included, because it is written into a title attribute. The
  // text between the tags is copied as given.
  EXPECT_EQ(s.create_html_string(), "From: <span title=\"Ann&apos;s &lt;mail&gt; &amp; &quot;home&quot;\">Ann \"A\" <a@x></span>");
  EXPECT_EQ(text::to_s(s), "From: Ann \"A\" <a@x>{toolTip}");
  ASSERT_EQ(s.attributes().size(), 2u);
  // "From: " takes up 6 characters, so the value's range is moved from 0 to 6 when it is appended;
  // its length stays 13.
  EXPECT_EQ(s.attributes()[1].location, 6u);
  EXPECT_EQ(s.attributes()[1].length, 13u);

  text::run_list_t const runs = s.create_run_list();
  EXPECT_EQ(runs.runs, (std::vector<run_t>{ { 0, 6, { } }, { 6, 13, { { "toolTip", "Ann's <mail> & \"home\"" } } } }));
}

TEST(AttrString, ValueCoveringTheWholeTextBelongsToTheRootGroup)
{
  attr2_string_t v = value("Subject", "color", "red");
  v.add_attribute("selectedColor", "white");
  v.add_attribute("toolTip", "tip");
  attr2_string_t s;
  // The target is empty, so the value starts at 0 and spans the whole text, the same range as the
  // root. The root group gets no wrapper in HTML, which is why the test of wrappers puts an "x" in
  // front.
  s += v;
  EXPECT_EQ(s.create_html_string(), "Subject");
  text::run_list_t const runs = s.create_run_list();
  // The run list does keep the colours of the root group, but not its tooltip.
  EXPECT_EQ(runs.runs, (std::vector<run_t>{ { 0, 7, { { "color", "red" }, { "selectedColor", "white" } } } }));
}

TEST(AttrString, RootAttributesAreNotCopied)
{
  attr2_string_t s("a");
  s += attr2_string_t("b");
  // Appending adds the text and the attributes with a key, but not the other string's root;
  // otherwise the list would grow with each plain piece. An empty string adds nothing at all.
  s += attr2_string_t();
  EXPECT_EQ(s.attributes().size(), 1u);
  EXPECT_EQ(static_cast<std::string const&>(s), "ab");
  s.init();
  EXPECT_TRUE(s.empty());
  // After init the string is empty but still has its root, as a new one does.
  EXPECT_EQ(s.attributes().size(), 1u);
  EXPECT_TRUE(s.attributes()[0].key.empty());
}

TEST(AttrString, WrappersByKeyAndValue)
{
  plist::dictionary_t const search{ { "filter", "from.address = 'a@x'" }, { "title", "Ann" } };
  struct { std::string key; plist::any_t value; std::string html; } const cases[] = {
    { "fontStyle", "bold", "<strong>v</strong>" },
    { "fontStyle", "italic", "<span style=\"font-style: italic\">v</span>" },
    { "fontStyle", "underline", "v" },
    { "foregroundColor", "#7f7f7f", "<span style=\"color: #7f7f7f\">v</span>" },
    { "foregroundColor", "rgba(1, 2, 3, 0.5)", "<span style=\"color: rgba(1, 2, 3, 0.5)\">v</span>" },
    // A colour that could leave the attribute is not written at all.
    { "foregroundColor", "red\" onmouseover=\"x", "v" },
    { "foregroundColor", "red; background: url(x)", "v" },
    { "foregroundColor", int32_t(3), "v" },
    { "toolTip", int32_t(3), "v" },
    { "singleClick", search, "<a draggable=false href=\"kstn-internal://query?data=" },
    { "address", search, "<span class=\"address\" data=\"" },
  };
  for(auto const& c : cases)
  {
    // The leading "x" keeps the value from covering the whole text, where it would join the root
    // group and lose its wrapper.
    attr2_string_t s("x");
    s += value("v", c.key, c.value);
    // Only the start is compared because the last two cases stop before their encoded data. For
    // the cases without a wrapper this is enough: a tag would put "<" where "v" is expected.
    EXPECT_THAT(s.create_html_string(), ::testing::StartsWith("x" + c.html)) << c.key;
  }
}

TEST(AttrString, ClickDataDecodesToThePropertyList)
{
  plist::dictionary_t const search{ { "filter", "subject = 'x\"y'" }, { "operator", "and" }, { "title", "Ann & <Bob>" } };
  attr2_string_t s("To: ");
  s += value("Ann", "singleClick", search);
  std::string const html = s.create_html_string();
  std::string const prefix = "To: <a draggable=false href=\"kstn-internal://query?data=";
  ASSERT_TRUE(html.starts_with(prefix)) << html;
  size_t const end = html.find("\">Ann</a>", prefix.size());
  ASSERT_NE(end, std::string::npos) << html;
  // The closing quote, bracket, name and end tag are 9 characters, so nothing may follow the link.
  EXPECT_EQ(end + 9, html.size());
  std::string const data = html.substr(prefix.size(), end - prefix.size());
  // With only base64 characters in it the data needs no escaping in the attribute, although the
  // property list holds quotes, an ampersand and angle brackets.
  EXPECT_EQ(data.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
  std::string const printed = base64_decoded(data);
  EXPECT_EQ(printed, plist::to_s(search));
  // Parsing must give back an equal dictionary, or a click would start another search than the one
  // put in.
  EXPECT_EQ(plist::parse(printed), plist::any_t(search));
}

TEST(AttrString, GroupsWrapWithTheLastAddedInnermost)
{
  attr2_string_t v("v");
  v.add_attribute("fontStyle", "bold");
  v.add_attribute("toolTip", "t");
  attr2_string_t s("x");
  s += v;
  // Both attributes have the same range. The bold one was added first and so encloses the tooltip.
  EXPECT_EQ(s.create_html_string(), "x<strong><span title=\"t\">v</span></strong>");
  // The plain form lists the keys the other way round, the last added first.
  EXPECT_EQ(text::to_s(s), "xv{toolTip,fontStyle}");
}

TEST(AttrString, NestedRangesRenderInsideTheirEnclosingGroup)
{
  // "To: " + (("Ann" tip) ", " ("Bob" bold)) all under a colour, then " end".
  attr2_string_t list;
  list += value("Ann", "toolTip", "a");
  list += ", ";
  list += value("Bob", "fontStyle", "bold");
  // Set after the three pieces are in place, the colour covers all 8 characters of the list and so
  // encloses the ranges of both names.
  list.set_foreground_color("gray");
  attr2_string_t s("To: ");
  s += list;
  s += " end";
  EXPECT_EQ(s.create_html_string(), "To: <span style=\"color: gray\"><span title=\"a\">Ann</span>, <strong>Bob</strong></span> end");

  text::run_list_t const runs = s.create_run_list();
  EXPECT_EQ(runs.text, "To: Ann, Bob end");
  // Runs are flat and do not overlap: the nested ranges are cut at each boundary, 4, 7, 9 and 12,
  // and every run carries the attributes of the ranges around it. The comma at 7 has just the
  // colour, the names on either side have the colour and their own attribute.
  EXPECT_EQ(runs.runs, (std::vector<run_t>{
    { 0, 4, { } },
    { 4, 3, { { "foregroundColor", "gray" }, { "toolTip", "a" } } },
    { 7, 2, { { "foregroundColor", "gray" } } },
    { 9, 3, { { "foregroundColor", "gray" }, { "fontStyle", "bold" } } },
    { 12, 4, { } },
  }));
}

TEST(AttrString, EnclosingValueReplacesTheNestedOneInTheRunList)
{
  attr2_string_t inner = value("b", "color", "red");
  attr2_string_t outer("a");
  outer += inner;
  // The red of "b" is already inside when blue is laid over both letters.
  outer.add_attribute("color", "blue");
  attr2_string_t s("<");
  s += outer;
  text::run_list_t const runs = s.create_run_list();
  // Where nested ranges set the same key the outer value wins in the run list, the reverse of what
  // nested HTML tags would do. Both letters then have equal attributes and make one run of length
  // 2.
  EXPECT_EQ(runs.runs, (std::vector<run_t>{ { 0, 1, { } }, { 1, 2, { { "color", "blue" } } } }));
  EXPECT_EQ(s.dictionary_for_key("color"), plist::any_t("blue"));
  // A key that occurs nowhere gives nothing, not an empty value.
  EXPECT_EQ(s.dictionary_for_key("toolTip"), std::nullopt);
}

TEST(AttrString, BrokenUtf8InTheRunListButCopiedIntoHtml)
{
  attr2_string_t s("ok ");
  // C3 begins a two-byte UTF-8 sequence, and its second byte is missing.
  s += value("\xC3", "toolTip", "t");
  EXPECT_EQ(s.create_html_string(), "ok <span title=\"t\">\xC3</span>");
  text::run_list_t const runs = s.create_run_list();
  EXPECT_EQ(runs.text, "ok <conversion failed>");
  // Positions count the text the interface gets: the single bad byte is replaced by 19 characters,
  // and the run has that length.
  EXPECT_EQ(runs.runs, (std::vector<run_t>{ { 0, 3, { } }, { 3, 19, { { "toolTip", "t" } } } }));
}

} // namespace
