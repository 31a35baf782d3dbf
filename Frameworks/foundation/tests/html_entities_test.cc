#include <foundation/html_entities.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

namespace {

using namespace std::string_literals;

TEST(DecodeEntities, ReplacesNamedReferencesCaseSensitively)
{
  struct case_t {
    std::string text, expected;
  };
  case_t const cases[] = {
    { "Fish &amp; Chips", "Fish & Chips" },
    { "&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'" },
    { "a&nbsp;b", "a\xC2\xA0" "b" },
    { "co&shy;op", "co\xC2\xAD" "op" },
    { "5&euro;", "5\xE2\x82\xAC" },
    { "&alefsym;&thetasym;", "\xE2\x84\xB5\xCF\x91" },
    { "&zwnj;&zwj;", "\xE2\x80\x8C\xE2\x80\x8D" },
    { "&lang;x&rang;", "\xE3\x80\x88x\xE3\x80\x89" },
    { "&Aacute;&aacute;", "\xC3\x81\xC3\xA1" },
    { "&yuml;&Yuml;&szlig;", "\xC3\xBF\xC5\xB8\xC3\x9F" },
    { "&OElig;&Omega;&omega;&sigmaf;", "\xC5\x92\xCE\xA9\xCF\x89\xCF\x82" },
    { "&hArr;&diams;&loz;&sdot;&rfloor;", "\xE2\x87\x94\xE2\x99\xA6\xE2\x97\x8A\xE2\x8B\x85\xE2\x8C\x8B" },
    { "&AMP; &Amp;", "&AMP; &Amp;" },
    { "&unknown; &amp;", "&unknown; &" },
    { "&nbsp", "&nbsp" },
    { "", "" },
    { "no references", "no references" },
    { "\xC3\xA9t\xC3\xA9 &amp; \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 & \xE2\x82\xAC" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(decode::entities(c.text), c.expected) << c.text;
}

TEST(DecodeEntities, KeepsAmpersandsThatStartNoReference)
{
  struct case_t {
    std::string text, expected;
  };
  case_t const cases[] = {
    // No semicolon anywhere after the ampersand: the rest stays as it is.
    { "AT&T and &amp", "AT&T and &amp" },
    { "trailing &", "trailing &" },
    // The first name runs up to the only semicolon and is unknown; scanning
    // resumes after the first ampersand and finds the reference.
    { "Q&A &amp; more", "Q&A & more" },
    { "&&amp;", "&&" },
    { "& &lt;;", "& <;" },
    { "&;", "&;" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(decode::entities(c.text), c.expected) << c.text;
}

TEST(DecodeEntities, ReadsNumericReferencesLikeStrtoul)
{
  struct case_t {
    std::string text, expected;
  };
  case_t const cases[] = {
    { "&#65;&#x42;&#X43;", "ABC" },
    { "&#233;", "\xC3\xA9" },
    { "&#x20AC;", "\xE2\x82\xAC" },
    { "&#x1F600;", "\xF0\x9F\x98\x80" },
    // No digits, or letters where decimal digits belong, give a NUL byte.
    { "a&#;b", "a\0b"s },
    { "a&#x;b", "a\0b"s },
    { "a&#abc;b", "a\0b"s },
    // Digits followed by anything else give the digits' value.
    { "&#65abc;", "A" },
    { "&#x41zz;", "A" },
    { "&# 65;", "A" },
    { "&#+66;", "B" },
    // Past the Unicode range the old five- and six-byte forms come out.
    { "&#x110000;", "\xF4\x90\x80\x80" },
    { "&#x200000;", "\xF8\x88\x80\x80\x80" },
    { "&#x7FFFFFFF;", "\xFD\xBF\xBF\xBF\xBF\xBF" },
    // Truncated to 32 bits; the top bit has no room in six bytes.
    { "&#x1FFFFFFFF;", "\xFD\xBF\xBF\xBF\xBF\xBF" },
    { "&#x80000041;", "\xFC\x80\x80\x80\x81\x81" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(decode::entities(c.text), c.expected) << c.text;
}

TEST(DecodeEntities, ManyAmpersandsBeforeOneSemicolonStayLinear)
{
  std::string text(400'000, '&');
  text += ";";
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(decode::entities(text), text);
  // Linear work is well under a second even with sanitizers on a loaded
  // machine; a rescan from every ampersand would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(HtmlCopy, EscapesReservedCharactersAndQuotesOnRequest)
{
  struct case_t {
    std::string text;
    bool escape_quotes;
    std::string expected;
  };
  case_t const cases[] = {
    { "a < b && c > d", false, "a &lt; b &amp;&amp; c &gt; d" },
    { "say \"hi\" it's", false, "say \"hi\" it's" },
    { "say \"hi\" it's", true, "say &quot;hi&quot; it&apos;s" },
    { "&amp;", false, "&amp;amp;" },
    { "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC <", true, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC &lt;" },
    { "nul\0byte"s, false, "nul\0byte"s },
    { "", true, "" },
  };
  for(auto const& c : cases)
  {
    std::string from_iterators = "prefix:";
    html_copy(c.text.begin(), c.text.end(), std::back_inserter(from_iterators), c.escape_quotes);
    EXPECT_EQ(from_iterators, "prefix:" + c.expected) << c.text;

    std::string from_pointers;
    char const* const data = c.text.data();
    html_copy(data, data + c.text.size(), std::back_inserter(from_pointers), c.escape_quotes);
    EXPECT_EQ(from_pointers, c.expected) << c.text;
  }
}

} // namespace
