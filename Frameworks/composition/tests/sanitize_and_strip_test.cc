// Received HTML sanitised through Markdown, the user's stripping rules, the
// trust of quoted text and the widths of inline images.
#include <composition/image_sizes.h>
#include <composition/quoted_trust.h>
#include <composition/sanitize.h>
#include <composition/stripping.h>
#include <VezMIME/body_part.h>
#include <VezMIME/text_body.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>

#include "scripted_event_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

class defaults_t {
public:
  explicit defaults_t(plist::dictionary_t const& values) { vez::defaults::register_defaults(values); }
  ~defaults_t() { vez::defaults::reset(); }
};

std::string sanitized(std::string const& html)
{
  scripted_event_callback_t callback;
  std::string result = "previous content";
  html_to_sanitized_html(&callback, 7, html, result);
  EXPECT_TRUE(callback.calls().empty()) << "the sanitising runs no bundle command";
  return result;
}

TEST(Sanitize, OnlyWhatMarkdownCanSay)
{
  EXPECT_EQ(sanitized("<html><head><title>T</title><style>p{}</style></head><body><p onclick=\"x()\">Hi&nbsp;<b>there</b>   "
                      "<br>line</p><script>alert(1)</script><blockquote><p>quoted</p></blockquote></body></html>"),
    "<div class=\"markdown\">\n<p dir=\"auto\">Hi there<br />\nline</p>\n<blockquote>\n<p dir=\"auto\">quoted</p>\n"
    "</blockquote>\n\n</div>");

  // Markup spelled out in the text stays text; a Markdown link in it loses a
  // dangerous address.
  EXPECT_EQ(sanitized("<p>&lt;img src=x onerror=alert(1)&gt; [click](javascript:alert(2))</p>"),
    "<div class=\"markdown\">\n<p dir=\"auto\">&lt;img src=x onerror=alert(1)&gt; <a href=\"\">click</a></p>\n\n</div>");

  // Nothing left to show replaces what the output held, even in place.
  std::string in_place = "<script>alert(1)</script>";
  html_to_sanitized_html(nullptr, -1, in_place, in_place);
  EXPECT_EQ(in_place, "");
}

TEST(Sanitize, UnreadableHtmlIsShownAsText)
{
  // The only HTML the reader cannot take is no HTML at all.
  EXPECT_EQ(sanitized(""), "");
}

TEST(Stripping, HtmlRules)
{
  struct case_t {
    std::string rule, html, stripped;
  };
  case_t const cases[] = {
    { "Sent from my .*?phone", "<p>Hi</p>\n<div>Sent from my phone</div>\n<br>\n<p>Bye</p>", "<p>Hi</p><p>Bye</p>" },
    // Outwards while the start and end tags agree; the text around the match goes too.
    { "MATCH", "<p>x</p><div class=\"d\"><p>a MATCH b</p></div> <p>y</p>", "<p>x</p><p>y</p>" },
    { "MATCH", "<p>x</p><div><b>MATCH</b> more</div>", "<p>x</p>" },
    { "MATCH", "<p>x</p><div><b>MATCH</b> more</span>", "<p>x</p><div>more</span>" },
    // At the very start: just the match and what follows of blanks and breaks.
    { "^Sent", "Sent \t<br><br>\n<p>a</p>", "<p>a</p>" },
    { "[0-9]+", "<p>1 2</p><i>3</i>x", "x" },
    { "nothing", "<p>a</p>", "<p>a</p>" },
    // An empty match with nothing around it ends the rule.
    { "z*", "<p>a</p>", "<p>a</p>" },
  };
  for(auto const& c : cases)
  {
    defaults_t const rules({ { "KsHTMLStrippingRegexps", plist::array_t{ c.rule } } });
    std::string html = c.html;
    html_stripper(html);
    EXPECT_EQ(html, c.stripped) << c.rule << " in " << c.html;
  }
}

TEST(Stripping, PlainTextRules)
{
  defaults_t const rules({ { "KsPlainTextStrippingRegexps", plist::array_t{ "^--.*$", "(?i:unsubscribe)" } } });
  std::string text = "Hello\n-- \nsig line\n--\n\n\nUnsubscribe here. unsubscribe!\nBye";
  plain_text_stripper(text);
  EXPECT_EQ(text, "Hello\nsig line\n here. !\nBye");

  std::string untouched = "no rule matches";
  plain_text_stripper(untouched);
  EXPECT_EQ(untouched, "no rule matches");
}

// A rule that fails is skipped with a warning; the others still apply.
TEST(Stripping, FailingRulesAreSkipped)
{
  plist::array_t const rules = {
    plist::any_t(int32_t(3)), plist::dictionary_t{ { "a", "b" } }, no_header_value,
    "([unclosed",
    "(a|aa)*$",  // exponential on a long run of "a" without "c": the search gives up
    "b+",
  };
  defaults_t const defaults({ { "KsHTMLStrippingRegexps", rules }, { "KsPlainTextStrippingRegexps", rules } });
  std::string const long_run = std::string(60, 'a') + "b";

  std::string html = long_run;
  std::string text = long_run;
  ks::test::stderr_capture_t capture;
  ks::test::log_capture_t log;
  auto const start = std::chrono::steady_clock::now();
  html_stripper(html);
  plain_text_stripper(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  EXPECT_EQ(html, std::string(60, 'a'));
  EXPECT_EQ(text, std::string(60, 'a'));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Skipping stripping rule that does not compile (KsHTMLStrippingRegexps): ([unclosed\n"));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Skipping stripping rule that does not compile (KsPlainTextStrippingRegexps): ([unclosed\n"));
  EXPECT_THAT(log.errors(), testing::Contains(testing::HasSubstr("(a|aa)*$")));
}

std::shared_ptr<body_part_t> message(std::string const& text)
{
  byte_vector_t raw(text.begin(), text.end());
  return copy_body_part(raw);
}

text_attribute_t run(std::string const& name, std::string const& html)
{
  text_attribute_t attribute;
  attribute.name = name;
  attribute.html = html;
  return attribute;
}

TEST(QuotedTrust, RulesInOrder)
{
  std::string const reply = "References: <a@x>\nContent-Type: text/plain\n\n> quoted";
  std::string const fresh = "Content-Type: text/plain\n\nnew";
  std::string const markdown_reply = "References: <a@x>\nContent-Type: text/plain; markup=markdown\n\n> quoted";
  text_attribute_t const segment = run("KsHTMLSegmentUUID", "<p>embedded</p>");
  text_attribute_t const signature = run("KsSignatureUUID", "<p>sig</p>");
  text_attribute_t const plain_run = run("KsSignatureUUID", no_header_value);

  struct case_t {
    std::string message, quoted_markup;
    std::vector<text_attribute_t> runs;
    bool trusted;
  };
  case_t const cases[] = {
    { fresh, "", { }, true },
    { fresh, "none", { }, false },
    { reply, "markdown", { segment }, true },
    { markdown_reply, "", { segment }, true },
    { markdown_reply, "none", { }, false },
    { reply, "", { }, false },
    { reply, "", { plain_run }, false },
    { reply, "", { signature, segment }, false },
    { reply, "", { plain_run, signature }, true },
    { reply, "html", { signature }, true },
  };
  for(auto const& c : cases)
  {
    auto const part = message(c.message);
    if(!c.quoted_markup.empty())
      part->add_header("#quoted-markup", c.quoted_markup);
    text_body_t body;
    body.attributes = c.runs;
    EXPECT_EQ(derive_trust_quoted(*part, body), c.trusted) << c.message << " / " << c.quoted_markup << " / " << c.runs.size();
  }
}

// A PNG header of the given pixel width, base64.
std::string png(uint32_t width)
{
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for(int shift : { 24, 16, 8, 0 })
    bytes += static_cast<char>(width >> shift);
  bytes += std::string("\0\0\0\x10\x08\x06\0\0\0", 9);
  std::string encoded;
  return encode_base64(bytes.begin(), bytes.end(), encoded);
}

std::string image(std::string const& id, std::string const& data, std::string const& type = "image/png")
{
  return "Content-Type: " + type + "\n" + (id.empty() ? "" : "Content-ID: <" + id + ">\n")
    + "Content-Transfer-Encoding: base64\n\n" + data;
}

TEST(ImageSizes, WidthsByContentId)
{
  std::string const mixed = "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain\n\ntext\n"
    "--m\n" + image("one@x", png(640)) + "\n"
    "--m\n" + image("two@x", png(100)) + "\n"
    "--m\n" + image("one@x", png(320)) + "\n"       // the later one counts
    "--m\n" + image("", png(50)) + "\n"             // no Content-ID
    "--m\n" + image("zero@x", "bm90IGFuIGltYWdl") + "\n"  // no image: width 0
    "--m\n" + image("pdf@x", png(10), "application/pdf") + "\n"
    "--m--\n";
  auto const sizes = get_image_sizes(*message(mixed));
  EXPECT_EQ(*sizes, (image_sizes_t{ { "one@x", 320 }, { "two@x", 100 }, { no_header_value, 50 } }));

  EXPECT_TRUE(get_image_sizes(*message("Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + png(10)))->empty());
}

} // namespace
