// The finish of the HTML alternative: the caret marker of the preview, the
// stylesheet as a style element (normalised, pruned, scoped) or inlined by
// the "inline_css" command, image widths.
#include <composition/caret_and_style.h>
#include <platform/main_loop.h>

#include "generation_fixture.h"
#include "scripted_event_callback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace generation_test;
using namespace std::chrono_literals;


// The caret identifier the body tag names, empty when there is none.
std::string caret_of(std::string const& html)
{
  std::string const start = "<body caret_uuid=\"";
  std::size_t const at = html.find(start);
  // 36 is the length of a UUID written as text with its hyphens.
  return at == std::string::npos ? "" : html.substr(at + start.size(), 36);
}

TEST(CaretMarker, MarksTheElementOrTheNearestOne)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "stylesheet" } });
  request_t preview;
  preview.options = html::kMarkup;

  struct case_t {
    char const* title;
    std::string text;
    int64_t selection;
    std::string marked; // what follows the caret identifier's attribute or span, with "C" for it
  };
  case_t const cases[] = {
    // Line 3, column 7 of a paragraph of 15 columns.
    { "inside the second paragraph", "para one\n\npara *two* here\n", 16,
      "data-sourcepos=\"3:1-3:15\" C=\"0.428571\" style=\"\">para <em>two</em> here</p>" },
    // The list holds the caret too; its item is the innermost.
    { "in an item of a list", "*x*\n\n- a\n- b\n- c\n", 10,
      "<li data-sourcepos=\"4:1-4:3\" C=\"0.500000\" style=\"\">b</li>" },
    { "on a line's end: on its last character", "*x*\n\nab\ncd\n", 7,
      "data-sourcepos=\"3:1-4:2\" C=\"0.000000\" style=\"\">ab<br />" },
    // After the last element: a span in front of the last one before it.
    { "after the last element", "*a*\n\nb\n\n\n\n", 10,
      "<span C=\"0.500000\" style=\"display:inline \"></span><p dir=\"auto\" data-sourcepos=\"3:1-3:1\">b</p>" },
    { "at the very start", "*a*\n\nb\n", 0, "data-sourcepos=\"1:1-1:3\" C=\"0.000000\" style=\"\"><em>a</em></p>" },
  };
  for(auto const& c : cases)
  {
    html::result_t const result = generated(preview, body(c.text, "markdown", c.selection));
    std::string const caret = caret_of(result.html);
    // Stops the test when there is no caret, since the expectation below is built from the
    // identifier.
    ASSERT_EQ(caret.size(), 36u) << c.title << "\n" << result.html;
    std::string marked = c.marked;
    // Replaces the placeholder letter alone and leaves the equals sign. The identifier is new to
    // the test in each run, so it has to be read from the result first.
    marked.replace(marked.find("C="), 1, caret);
    EXPECT_TRUE(contains(result.html, marked)) << c.title << "\n" << result.html;
    // Once in the body tag and once at the marked place, so no second element carries the marker.
    EXPECT_EQ(occurrences(result.html, caret), 2u) << c.title;
    EXPECT_TRUE(result.details.empty()) << c.title;
  }

  // A message to send carries neither caret nor source positions.
  request_t persistent;
  persistent.options = html::kMarkup | html::kPersistent;
  // The same text and selection as in the first case, so the missing caret is due to kPersistent.
  std::string const sent = generated(persistent, body("para one\n\npara *two* here\n", "markdown", 16)).html;
  EXPECT_EQ(caret_of(sent), "");
  EXPECT_TRUE(contains(sent, "<body>")) << sent;
  EXPECT_FALSE(contains(sent, "data-sourcepos")) << sent;
}

TEST(CaretMarker, ACaretOutsideTheTextIsReported)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "stylesheet" } });
  request_t preview;
  preview.options = html::kMarkup;
  // The text has 3 characters, which with the selection gives the (100,3) in the report. The HTML
  // is still generated, with a plain body tag.
  html::result_t const result = generated(preview, body("*a*", "markdown", 100));
  EXPECT_TRUE(contains(result.html, "<body>")) << result.html;
  ASSERT_EQ(result.details.size(), 1u);
  EXPECT_EQ(result.details[0].at("type"), "Unexpected selected location (100,3)");
  EXPECT_EQ(result.details[0].at("#priority"), "low");
}

TEST(Stylesheet, MethodsAndPruning)
{
  std::string const text = "*a* and\n\n> quoted\n";
  std::string const stylesheet = "p { color: red; }\ntable td { border: 1px; }\n#top { margin: 0; }\nblockquote p { x: y; }\n";
  // The defaults are set inside the lambda, so each call runs under its own styling method.
  auto const with = [&](char const* method, html::generate_options_t options) {
    defaults_t const settings({ { "KsHTMLStylingMethod", method } });
    request_t request;
    request.options = html::kMarkup | options;
    request.stylesheet = stylesheet;
    return generated(request, body(text, "markdown")).html;
  };

  // A message to send keeps the rules that can match; the preview all of them.
  std::string const sent = with("stylesheet", html::kPersistent);
  EXPECT_TRUE(contains(sent, "<style>\ndiv.markdown { white-space: normal; }\ndiv.plaintext { white-space: normal; }\n"
    "p { color: red; }\n#top { margin: 0; }\nblockquote p { x: y; }\n</style>\n")) << sent;
  EXPECT_TRUE(contains(sent, "<body><div class=\"markdown\">")) << sent;
  std::string const preview = with("stylesheet", 0);
  EXPECT_TRUE(contains(preview, "table td { border: 1px; }\n")) << preview;

  // "inline" without a command to inline: the style element, pruned.
  EXPECT_TRUE(contains(with("inline", html::kPersistent), "p { color: red; }\n#top { margin: 0; }\n"));
  EXPECT_FALSE(contains(with("inline", html::kPersistent), "table td"));

  // "none": the bare fragment.
  std::string const fragment = with("none", html::kPersistent);
  // The 23 characters are the opening tag and its line feed; comparing at offset 0 shows that
  // nothing stands in front of the division.
  EXPECT_EQ(fragment.compare(0, 23, "<div class=\"markdown\">\n"), 0) << fragment;
  EXPECT_FALSE(contains(fragment, "<style>")) << fragment;
  EXPECT_FALSE(contains(fragment, "<body")) << fragment;
}

TEST(Stylesheet, NormalisedOneRuleALine)
{
  struct case_t {
    std::string stylesheet, normalized;
  };
  // Together the cases cover line feeds and tabs inside a rule, a comment and two rules on one
  // line with no final line feed, and a selector list spread over lines.
  case_t const cases[] = {
    { "p {\n  color: red;\n\tmargin: 0;\n}\n", "p { color: red; margin: 0; }\n" },
    { "/* head */\na { x: y; } b { z: w; }", "a { x: y; }\nb { z: w; }\n" },
    { "\n\n  td,\n  th { a: b; }\n", "td, th { a: b; }\n" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(html::normalized_stylesheet(c.stylesheet), c.normalized) << c.stylesheet;
}

TEST(Stylesheet, ScopedAroundEmbeddedHtml)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "stylesheet" } });
  request_t request;
  // One rule for each way of scoping: a simple selector gets the division in front, nested quotes
  // also get a variant for embedded quotes, and the body and @media rules stay as they are.
  request.stylesheet = "p { color: red; }\nblockquote blockquote { margin: 0; }\nbody { x: y; }\n@media print { }\n";
  auto const text_body = body("ab\n", "none", -1, { run_of("KsHTMLSegmentUUID", U1, 0, 1, "<p>E</p>") });
  std::string const html = generated(request, text_body).html;
  // With the prefix, the colour for "p" no longer reaches the embedded <p>E</p>, which lies
  // outside div.plaintext.
  EXPECT_TRUE(contains(html, "div.plaintext p { color: red; }\n"
    "blockquote.embedded blockquote.embedded,div.plaintext blockquote blockquote { margin: 0; }\n"
    "body { x: y; }\n@media print { }\n</style>")) << html;
  // The embedded HTML itself goes in after the stylesheet, outside the division.
  EXPECT_TRUE(contains(html, "<div id=\"" + U1 + "\"><p>E</p></div>\n<div class=\"plaintext\">")) << html;

  // Markdown that needs its markup: a copy for each generated division.
  request.options = html::kMarkup;
  // Emphasis and the quote are what make this text need its markup; the run stands at offset 11,
  // on the last line feed.
  auto const markdown = body("*a*\n\n> q\n\nb\n", "markdown", -1, { run_of("KsHTMLSegmentUUID", U1, 11, 1, "<p>E</p>") });
  std::string const both = generated(request, markdown).html;
  EXPECT_TRUE(contains(both, "div.plaintext p { color: red; }\n")) << both;
  EXPECT_TRUE(contains(both, "div.markdown p { color: red; }\n")) << both;
}

TEST(Stylesheet, InlinedByTheCommand)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "inline" }, { "KsDefaultCSS", "em { font-style: normal; }" } });
  auto const inliner = [](std::string const& document) {
    std::string result = document;
    // The replacement no longer contains "<em>", so searching again from the same offset moves on
    // to the next element and the loop ends.
    for(std::size_t at = result.find("<em>"); at != std::string::npos; at = result.find("<em>", at))
      result.replace(at, 4, "<em style=\"font-style: normal\">");
    return result;
  };
  std::string const text = "*a* b\n";
  std::string const inlined = "<em style=\"font-style: normal\">a</em>";

  {
    scripted_event_callback_t callback;
    callback.script("inline_css", { .make_output = inliner });
    request_t request;
    request.callback = &callback;
    request.options = html::kMarkup | html::kPersistent;
    request.stylesheet = "p { margin: 0; }";
    std::string const html = generated(request, body(text, "markdown")).html;
    EXPECT_TRUE(contains(html, inlined)) << html;
    EXPECT_FALSE(contains(html, "<style>")) << html;
    // After inlining, the style element is gone from the head and the division has lost its class.
    EXPECT_TRUE(contains(html, "<head>\n<meta http-equiv=\"Content-Type\" content=\"text/xhtml; charset=utf-8\">\n</head>\n<body><div>"))
      << html;
    ASSERT_EQ(callback.calls().size(), 1u);
    auto const& call = callback.calls()[0];
    // Shows the order of the sources: the built-in rule, the request's stylesheet, then
    // KsDefaultCSS, so that at equal specificity the later one wins.
    EXPECT_TRUE(contains(call.input, "<style>\ndiv.markdown { white-space: normal; }\np { margin: 0; }\nem { font-style: normal; }</style>"))
      << call.input;
    EXPECT_TRUE(contains(call.input, "<body>\n<div class=\"markdown\">")) << call.input;
    EXPECT_EQ(call.input_type, input::html);
    EXPECT_EQ(call.output_type, output::html);

    // The preview is never inlined.
    request.options = html::kMarkup;
    EXPECT_TRUE(contains(generated(request, body(text, "markdown")).html, "<style>"));
    // The count is still 1, so the preview did not even ask the command.
    EXPECT_EQ(callback.calls().size(), 1u);
  }

  // A failing inliner leaves the style element.
  {
    scripted_event_callback_t callback;
    // The output is given on purpose: what a failed command wrote must not end up in the message.
    callback.script("inline_css", { .result = event_callback_t::kFailed, .output = "<html>broken" });
    request_t request;
    request.callback = &callback;
    request.options = html::kMarkup | html::kPersistent;
    std::string const html = generated(request, body(text, "markdown")).html;
    // The fallback is normalised, with a line feed after the last rule, which the command's input
    // above does not have.
    EXPECT_TRUE(contains(html, "<style>\ndiv.markdown { white-space: normal; }\nem { font-style: normal; }\n</style>")) << html;
    EXPECT_TRUE(contains(html, "<em>a</em>")) << html;
  }

  // One still running: a provisional result with the style element, then
  // the inlined one.
  {
    scripted_event_callback_t callback;
    callback.script("inline_css", { .result = event_callback_t::kRunning, .make_output = inliner, .later = 10ms });
    request_t request;
    request.callback = &callback;
    request.options = html::kMarkup | html::kPersistent;
    completions_t completions;
    // Called directly, not through generated(), because both completions are to be seen. The flag
    // of a completion is false for the provisional result and true for the final one.
    generate(request, body(text, "markdown"), completions);
    ASSERT_EQ(completions.calls.size(), 1u);
    EXPECT_FALSE(completions.calls[0].first);
    EXPECT_TRUE(contains(completions.last().html, "<style>")) << completions.last().html;
    // The late result arrives through the main loop, so the test has to run it; the 5 seconds are
    // only an upper limit.
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return completions.calls.size() >= 2; }, 5s));
    ASSERT_EQ(completions.calls.size(), 2u);
    EXPECT_TRUE(completions.calls[1].first);
    EXPECT_TRUE(contains(completions.last().html, inlined)) << completions.last().html;
  }
}

TEST(Stylesheet, ImageWidths)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "stylesheet" } });
  request_t request;
  request.options = html::kMarkup | html::kPersistent;
  // A Content-ID is the sender's text: inside the style element it stays a
  // CSS string and cannot close the rule or the element.
  request.image_sizes = std::make_shared<image_sizes_t>(image_sizes_t{ { "logo@x", 600 }, { "a\"]{}</style>@x", 20 } });
  std::string const html = generated(request, body("*hi* ![l](cid:logo@x) ![m](cid:other@x)\n", "markdown")).html;

  // A known size gives the image a width attribute; the next image has no entry in image_sizes and
  // gets none.
  EXPECT_TRUE(contains(html, "<img src=\"cid:logo@x\" width=\"600\" alt=\"l\" />")) << html;
  EXPECT_TRUE(contains(html, "<img src=\"cid:other@x\" alt=\"m\" />")) << html;
  EXPECT_TRUE(contains(html, "img[src=\"cid:logo@x\"] { width: 100%; max-width: 600px; }\n")) << html;
  // Each special character becomes a backslash, its hexadecimal code and a space, as in \22 for
  // the double quote. The space ends the escape, so that a following hexadecimal digit is not read
  // as part of it.
  EXPECT_TRUE(contains(html, "img[src=\"cid:a\\22 \\5d \\7b \\7d \\3c \\2f style\\3e @x\"] { width: 100%; max-width: 20px; }\n"))
    << html;
  // The one closing tag is the style element's own; a second would mean that the Content-ID had
  // got through unescaped.
  EXPECT_EQ(occurrences(html, "</style>"), 1u) << html;
}

} // namespace
