// The HTML generator as its callers see it: whether an alternative is needed,
// quoted and embedded segments, the provisional and complete results on the
// main loop, a detached text body, the installed hook and the trace.
#include <composition/embedded_segments.h>
#include <VezMIME/html_generator.h>
#include <platform/main_loop.h>
#include <test_support/stderr_capture.h>

#include "generation_fixture.h"
#include "scripted_event_callback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace generation_test;
using namespace std::chrono_literals;


// When plain text says everything, the html field holds the marker no_header_value instead of
// markup. Trivial Markdown counts as plain text even with a quoted line, while the display gets
// HTML even for plain text.
TEST(HtmlGenerate, WhenAnAlternativeIsNeeded)
{
  // With this styling method the result is a bare fragment, without the document around it, so it
  // can be compared as a whole.
  defaults_t const fragment({ { "KsHTMLStylingMethod", "none" } });
  // Replaces the "html" that body() sets, so a case can say that the message wants no HTML
  // alternative.
  auto const with_alternative = [](std::string const& markup_alternative, std::string const& text, std::string const& markup) {
    auto text_body = body(text, markup);
    text_body->markup_alternative = markup_alternative;
    return text_body;
  };
  request_t markdown;
  markdown.options = html::kMarkup | html::kPersistent;
  request_t display;
  display.name = html::kDisplayName;
  request_t persistent;
  persistent.options = html::kPersistent;

  struct case_t {
    char const* title;
    request_t request;
    std::shared_ptr<text_body_t> text_body;
    std::string html; // the marker: no alternative
  };
  // In the embedded case the run covers byte 0, the "a". The stored HTML takes its place, the
  // remaining "b" becomes a plain text paragraph, and the inline header records the range as
  // [0,1].
  case_t const cases[] = {
    { "plain text alone", request_t(), body("Hi there,\nsee http://x.org.\n"), no_header_value },
    // Splitting leaves empty elements in front, which go.
    { "plain text with embedded HTML", persistent, body("ab", "none", -1, { run_of("KsHTMLSegmentUUID", U1, 0, 1, "<b>E</b>") }),
      "<div id=\"" + U1 + "\"><b>E</b></div>\n<div class=\"plaintext\"><p dir=\"auto\">b</p>\n</div>\n" },
    { "trivial Markdown", markdown, body("just words\n\n> and a quote\n", "markdown"), no_header_value },
    { "Markdown with emphasis", markdown, body("*hi*", "markdown"), "<div class=\"markdown\">\n<p dir=\"auto\"><em>hi</em></p>\n\n</div>" },
    { "Markdown with emphasis, no HTML alternative wanted", markdown, with_alternative(no_header_value, "*hi*", "markdown"), no_header_value },
    { "the display", display, body("a\nb"),
      "<div class=\"plaintext\"><div dir=\"auto\" data-sourcepos=\"1:1-1:1\">a\n</div><div dir=\"auto\" data-sourcepos=\"1:1-2:1\">b\n</div></div>\n" },
  };
  for(auto const& c : cases)
  {
    html::result_t const result = generated(c.request, c.text_body);
    EXPECT_EQ(result.html, c.html) << c.title;
    // Only the case with an embedded run gets an inline header. The title is turned into a string
    // because comparing two char pointers would compare addresses.
    EXPECT_EQ(result.inline_header, c.title == std::string("plain text with embedded HTML")
        ? "[{\"plain\":[0,1],\"uuid\":\"" + U1 + "\"}]" : std::string(no_header_value)) << c.title;
    EXPECT_TRUE(result.details.empty()) << c.title;
    EXPECT_FALSE(result.has_math) << c.title;
  }

  // This pin is added while the first is still in force, so the output remains a fragment. The
  // first request lacks kPersistent and keeps its source positions, unlike the Markdown request
  // below.
  defaults_t const always({ { "KsAlwaysGenerateHTML", true } });
  EXPECT_EQ(generated(request_t(), body("plain")).html, "<div class=\"plaintext\"><p dir=\"auto\" data-sourcepos=\"1:1-2:1\">plain</p>\n</div>\n");
  // Trivial Markdown goes as plain text, its quoted lines and all.
  EXPECT_EQ(generated(markdown, body("words\n> quote\n", "markdown")).html,
    "<div class=\"plaintext\"><p dir=\"auto\">words</p>\n<blockquote><p dir=\"auto\">quote</p>\n</blockquote></div>\n");
}

// Without kQuotedTextTrusted the quoted lines are taken out of the Markdown and rendered as
// escaped plain text, so "*b*" keeps its stars and "<i>" becomes "&lt;i&gt;". The Markdown before
// and after them ends up in separate divs.
TEST(HtmlGenerate, UntrustedQuotesStayPlainText)
{
  defaults_t const fragment({ { "KsHTMLStylingMethod", "none" } });
  request_t request;
  request.options = html::kMarkup | html::kPersistent;
  // The blank line separates two quoted blocks; they come out as two blockquote elements inside
  // one plaintext div.
  std::string const text = "*hi*\n> a *b* <i>c</i>\n\n> d\nafter\n";

  EXPECT_EQ(generated(request, body(text, "markdown")).html,
    "<div class=\"markdown\">\n<p dir=\"auto\"><em>hi</em></p>\n</div>"
    "<div class=\"plaintext\"><blockquote><p dir=\"auto\">a *b* &lt;i&gt;c&lt;/i&gt;</p>\n</blockquote>"
    "<blockquote><p dir=\"auto\">d</p>\n</blockquote></div>\n"
    "<div class=\"markdown\">\n<p dir=\"auto\">after</p>\n\n</div>");

  // Trusted quoted text is Markdown like the rest.
  request.options |= html::kQuotedTextTrusted;
  // The same text and options plus the one flag, so any difference comes from the trust in the
  // quote.
  std::string const trusted = generated(request, body(text, "markdown")).html;
  EXPECT_TRUE(contains(trusted, "<blockquote>\n<p dir=\"auto\">a <em>b</em>")) << trusted;
  EXPECT_FALSE(contains(trusted, "plaintext")) << trusted;

  // The display shows a stored part as Markdown: its quoted blocks come back
  // as plain text in its HTML, and it keeps its source positions.
  request_t display;
  display.name = html::kDisplayName;
  display.options = html::kMarkup;
  std::string const shown = generated(display, body(text, "markdown")).html;
  EXPECT_TRUE(contains(shown, "<em>hi</em></p>\n</div><div class=\"plaintext\"><blockquote><p dir=\"auto\">a *b* &lt;i&gt;c&lt;/i&gt;</p>"))
    << shown;
  EXPECT_TRUE(contains(shown, "data-sourcepos=")) << shown;

  // A quote inside a fenced block leaves the code between two code blocks.
  request.options = html::kMarkup | html::kPersistent;
  // Both halves keep the language class of the fence, although the second half has no opening
  // fence of its own in the text.
  EXPECT_EQ(generated(request, body("```python\nx = 1\n> y\nz = 2\n```\n", "markdown")).html,
    "<div class=\"markdown\">\n<pre><code class=\"language-python\">x = 1\n</code></pre>\n</div>"
    "<div class=\"plaintext\"><blockquote><p dir=\"auto\">y</p>\n</blockquote></div>\n"
    "<div class=\"markdown\">\n<pre><code class=\"language-python\">z = 2\n</code></pre>\n\n</div>");
}

// Runs just the stage that puts the quoted blocks back, on HTML written by hand, to reach two
// states: a marker inside code and a marker that has vanished.
TEST(HtmlGenerate, QuotedBlocksInCodeOrLost)
{
  auto run = stage(body("x"));
  // Each entry holds the identifier, the marker as it stood in the text with its line feeds, and
  // the quoted source. The HTML below contains the first identifier but not the second.
  run.quoted_segments = { { U1, "\n" + U1 + "\n\n", "> a <b>\n" }, { U2, "\n" + U2 + "\n\n", "> gone\n" } };
  run.html = "<div class=\"markdown\">\n<pre><code>a\n\n" + U1 + "\n\nb</code></pre>\n</div>";
  html::insert_quoted_blocks(run);
  // Inside code the block is code text, line feeds of the marker included.
  EXPECT_EQ(run.html, "<div class=\"markdown\">\n<pre><code>a\n&gt; a &lt;b&gt;\nb</code></pre>\n</div>");
  // A block whose identifier is gone is reported, not fatal.
  ASSERT_EQ(run.result.details.size(), 1u);
  EXPECT_EQ(run.result.details[0].at("description"), "HTML generation issue related to quoted text");
  EXPECT_EQ(run.result.details[0].at("UUID"), U2);
}

TEST(HtmlGenerate, EmbeddedHtmlAndSignatures)
{
  defaults_t const fragment({ { "KsHTMLStylingMethod", "none" } });
  // A segment at quote level 2 (its run starts at the ">" characters), a
  // signature with document tags, and a run the Markdown converter mangles.
  std::string const text = "intro *x*\n>>ABC\nafter\n\n*starred*\n\n-- \nSIG";
  // The ranges are byte offsets: "intro *x*" and its line feed take 10 bytes, so ">>ABC" is 10 to
  // 15, "*starred*" begins at 23 and "SIG" at 38. The second run uses its own starred text as
  // identifier; the converter turns the stars into emphasis, so the identifier can no longer be
  // found.
  std::vector<text_attribute_t> const runs = {
    run_of("KsHTMLSegmentUUID", U1, 10, 5, "<p>Embedded</p>"),
    run_of("KsHTMLSegmentUUID", "*starred*", 23, 9, "<p>lost</p>"),
    run_of("KsSignatureUUID", U2, 38, 3, "<LINK rel=\"stylesheet\" href=\"x.css\"><meta charset=\"utf-8\"><b>Me</b>"),
  };
  request_t request;
  // Trusting quoted text keeps the ">>" line from being taken out as an untrusted quote.
  request.options = html::kMarkup | html::kPersistent | html::kQuotedTextTrusted;
  html::result_t const result = generated(request, body(text, "markdown", -1, runs));

  // Every element open around the segment is closed before it and opened
  // again after it.
  EXPECT_TRUE(contains(result.html, "<br />\n</p></div><blockquote class=\"embedded\"><blockquote class=\"embedded\"><div id=\""
    + U1 + "\"><p>Embedded</p></div></blockquote></blockquote>\n<div class=\"markdown\"><p dir=\"auto\"><br />\nafter")) << result.html;
  EXPECT_TRUE(contains(result.html, "<div id=\"" + U2 + "\"><LINK")) << result.html;
  // Closing and reopening around a segment can leave empty paragraphs, which must be gone from the
  // result.
  EXPECT_FALSE(contains(result.html, "<p dir=\"auto\"></p>")) << result.html;
  // Only the segment that was placed is listed; the lost run and the signature are not.
  EXPECT_EQ(result.inline_header, "[{\"plain\":[10,5],\"uuid\":\"" + U1 + "\"}]");

  // The lost segment is reported before the signature. The tag list is in lower case and names
  // link and meta but not b, while the HTML entry and the message keep the signature as it was
  // given.
  ASSERT_EQ(result.details.size(), 2u);
  EXPECT_EQ(result.details[0].at("description"), "HTML generation issue related to embedded HTML");
  EXPECT_EQ(result.details[0].at("type"), "Embedded HTML at quoting level 0");
  EXPECT_EQ(result.details[0].at("UUID"), "*starred*");
  EXPECT_EQ(result.details[0].at("#priority"), "medium");
  EXPECT_EQ(result.details[1].at("description"), "Incorrect HTML tags found in HTML signature");
  EXPECT_EQ(result.details[1].at("0:tags"), "link, meta");
  EXPECT_EQ(result.details[1].at("HTML"), runs[2].html);
}

// Every kind of marker at once in multi-byte text, embedded runs at the very
// start and end: each piece comes back where it was, the caret stays on its
// paragraph, the inline header keeps the composer's byte ranges.
TEST(HtmlGenerate, OffsetsAfterEverySubstitution)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "stylesheet" }, { "KsBundleCommandForMathStyling", "M" } });
  scripted_event_callback_t callback;
  callback.script("math_style", { .make_output = [](std::string const& input) { return "<mi>" + input + "</mi>"; } });
  // The first run covers "Ä€", 5 bytes, and the last covers "Öl", 3 bytes, hence the size minus 3.
  // Counting characters anywhere on the way would shift the ranges, the caret or both.
  std::string const text = "Ä€\n\nGrüße ``α+β`` *ünd* mehr\n\n> Zitat ä\n>\n> zwei\nÖl";
  std::size_t const caret = text.find("mehr");
  std::vector<text_attribute_t> const runs = {
    run_of("KsHTMLSegmentUUID", U1, 0, 5, "<p>first</p>"),
    run_of("KsHTMLSegmentUUID", U2, text.size() - 3, 3, "<p>last</p>"),
  };
  request_t request;
  request.callback = &callback;
  request.options = html::kMarkup;
  html::result_t const result = generated(request, body(text, "markdown", static_cast<int64_t>(caret), runs));

  // The ranges refer to the text as passed in, not to the text after markers and converted pieces
  // have changed its length.
  EXPECT_EQ(result.inline_header, "[{\"plain\":[0,5],\"uuid\":\"" + U1 + "\"},{\"plain\":[" + std::to_string(text.size() - 3)
    + ",3],\"uuid\":\"" + U2 + "\"}]");
  std::string const& html = result.html;
  std::size_t const first = html.find("<div id=\"" + U1 + "\"><p>first</p></div>");
  std::size_t const paragraph = html.find("Grüße <math display=\"inline\"><mrow><mi>α+β</mi></mrow></math> <em>ünd</em> mehr</p>");
  std::size_t const quote = html.find("<blockquote><p dir=\"auto\">Zitat ä</p>\n<p dir=\"auto\">zwei</p>\n</blockquote>");
  std::size_t const last = html.find("<div id=\"" + U2 + "\"><p>last</p></div>");
  // A piece that is missing has position npos, the largest value, and so fails the comparison with
  // its successor. Only the last one has no successor and needs its own check.
  EXPECT_TRUE(first < paragraph && paragraph < quote && quote < last && last != std::string::npos) << html;

  // The caret's paragraph carries the caret attribute; line 3 of the text the
  // converter got, the marker of the first run standing for line 1.
  std::string const start = "<body caret_uuid=\"";
  std::size_t const tag = html.find(start);
  ASSERT_NE(tag, std::string::npos) << html;
  // A UUID in text form has 36 characters: 32 digits and 4 hyphens.
  std::string const caret_uuid = html.substr(tag + start.size(), 36);
  // The identifier is itself the name of an attribute on the caret's element. Searching for it
  // with an equals sign skips the body tag, where it is a value.
  std::size_t const marked = html.find(caret_uuid + "=\"");
  // Both searches go back to the nearest "<p", so equal positions mean that the attribute and the
  // caret's text belong to the same paragraph.
  EXPECT_TRUE(marked != std::string::npos && html.rfind("<p", marked) == html.rfind("<p", paragraph)) << html;
  EXPECT_TRUE(result.details.empty());
  EXPECT_TRUE(result.has_math);
}

// The command returns end tags that match nothing, which breaks the nesting in front of the
// embedded run. The generator must report that and still deliver the message with the segment in
// it.
TEST(HtmlGenerate, UnbalancedCommandOutputIsReported)
{
  // With the trace on, the structure check of the finished document reports
  // and goes on.
  defaults_t const settings({ { "KsHTMLStylingMethod", "stylesheet" }, { "KsBundleCommandForCodeStyling", "C" },
    { "KsDebugHTMLEmbedding", true } });
  ks::test::stderr_capture_t capture;
  scripted_event_callback_t callback;
  callback.script("code_style", { .output = "</div></div></p>" });
  request_t request;
  request.callback = &callback;
  request.options = html::kMarkup | html::kPersistent;
  std::string const text = "```c\nx\n```\n\nE\n";
  // The code block and the blank line take 12 bytes, so the run covers the "E".
  html::result_t const result = generated(request, body(text, "markdown", -1, { run_of("KsHTMLSegmentUUID", U1, 12, 1, "<b>E</b>") }));
  // The segment cannot be split out, but it is still in the message.
  EXPECT_TRUE(contains(result.html, "<div id=\"" + U1 + "\"><b>E</b></div>")) << result.html;
  ASSERT_EQ(result.details.size(), 1u);
  EXPECT_EQ(result.details[0].at("UUID"), U1);
  EXPECT_TRUE(contains(capture.text(), "Warning: Failed to verify HTML structure (broken code and/or Markdown converter)\n"))
    << capture.text();
  EXPECT_FALSE(contains(capture.text(), "Fatal")) << capture.text();
}

// The embedded segment is lost as its starred identifier becomes emphasis, and the code command
// fails. The segment's entry comes first, then the details of the failed command; the info entry
// of the successful diagram command is not among them.
TEST(HtmlGenerate, DetailsComeInOrder)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "none" }, { "KsBundleCommandForCodeStyling", "C" },
    { "KsBundleCommandForDiagramGeneration", "D" } });
  scripted_event_callback_t callback;
  callback.script("code_style", { .result = event_callback_t::kFailed, .details = { { "#priority", "medium" }, { "explanation", "no" } } });
  callback.script("generate_diagram", { .output = "<svg/>", .details = { { "#priority", "info" } } });
  request_t request;
  request.callback = &callback;
  request.options = html::kMarkup | html::kPersistent;
  html::result_t const result = generated(request,
    body("```c\nx\n```\n\n```mermaid\ng\n```\n\nE *x*", "markdown", -1, { run_of("KsHTMLSegmentUUID", "*x*", 32, 3, "<b>E</b>") }));
  ASSERT_EQ(result.details.size(), 2u);
  // The run at byte 32 is the "*x*" after the two fenced blocks, 12 and 18 bytes long with their
  // blank lines, and "E ".
  EXPECT_EQ(result.details[0].at("description"), "HTML generation issue related to embedded HTML");
  EXPECT_EQ(result.details[1].at("explanation"), "no");
}

// Both commands answer kRunning and finish later, after 20 and 40 milliseconds, so the request
// completes twice: at once with fallbacks, and again when the slower command is done.
TEST(HtmlGenerate, ProvisionalThenCompleteOnTheMainLoop)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "none" }, { "KsBundleCommandForCodeStyling", "C" },
    { "KsBundleCommandForMathStyling", "M" } });
  scripted_event_callback_t callback;
  callback.script("code_style", { .result = event_callback_t::kRunning, .make_output = [](std::string const& input) {
    return "<span class=\"k\">" + input + "</span>"; }, .later = 20ms });
  callback.script("math_style", { .result = event_callback_t::kRunning, .output = "<mi>x</mi>", .later = 40ms });
  request_t request;
  request.callback = &callback;
  request.options = html::kMarkup | html::kPersistent;
  auto const text_body = body("A ``x`` b\n\n```c\nint a;\n```\n", "markdown");

  completions_t completions;
  generation_test::generate(request, text_body, completions);
  // At once: provisional, every command by its fallback.
  ASSERT_EQ(completions.calls.size(), 1u);
  EXPECT_FALSE(completions.calls[0].first);
  EXPECT_TRUE(contains(completions.last().html, "<pre><code>int a;</code></pre>")) << completions.last().html;
  EXPECT_TRUE(contains(completions.last().html, "<code>x</code>")) << completions.last().html;

  // Once both commands have finished: the complete result, once.
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return completions.calls.size() >= 2; }, 5s));
  // The condition is never true, so the loop runs the full 100 milliseconds and a surplus third
  // completion would be seen.
  vez::dispatch::main_loop::pump_until([] { return false; }, 100ms);
  ASSERT_EQ(completions.calls.size(), 2u);
  EXPECT_TRUE(completions.calls[1].first);
  EXPECT_TRUE(contains(completions.last().html, "<pre class=\"highlighted\"><code><span class=\"k\">int a;</span>\n</code></pre>"))
    << completions.last().html;
  EXPECT_TRUE(contains(completions.last().html, "<math display=\"inline\"><mrow><mi>x</mi></mrow></math>")) << completions.last().html;
  EXPECT_TRUE(completions.last().has_math);

  // Again with the cache warm: complete at once, the same commands answered.
  completions_t again;
  generation_test::generate(request, text_body, again);
  ASSERT_EQ(again.calls.size(), 1u);
  EXPECT_TRUE(again.calls[0].first);
  EXPECT_EQ(again.last().html, completions.last().html);
  // There is one code block and it is asked for once in each pass: the provisional one, the
  // complete one and that of the second request.
  EXPECT_EQ(callback.calls_of("code_style"), 3u);
}

// A body detached while commands are running must still bring the request to an end, so the caller
// gets a complete result, but an empty one.
TEST(HtmlGenerate, DetachedBodyGetsOneEmptyResult)
{
  defaults_t const settings({ { "KsHTMLStylingMethod", "none" }, { "KsBundleCommandForCodeStyling", "C" } });
  scripted_event_callback_t callback;
  callback.script("code_style", { .result = event_callback_t::kRunning, .output = "<b>styled</b>", .later = 10ms });
  request_t request;
  request.callback = &callback;
  request.options = html::kMarkup;
  auto const text_body = body("```c\none\n```\n\n```c\ntwo\n```\n", "markdown");

  completions_t completions;
  generation_test::generate(request, text_body, completions);
  ASSERT_EQ(completions.calls.size(), 1u);
  EXPECT_FALSE(completions.calls[0].first);
  // Set after the provisional result and before the main loop runs again, so the commands finish
  // against a body that is already detached.
  text_body->detached = true;

  // Waits a fixed time, well past the 10 milliseconds of the commands, to show that neither a
  // third completion nor another command run follows.
  vez::dispatch::main_loop::pump_until([] { return false; }, 150ms);
  ASSERT_EQ(completions.calls.size(), 2u);
  EXPECT_TRUE(completions.calls[1].first);
  html::result_t const& empty = completions.last();
  EXPECT_EQ(empty.html, no_header_value);
  EXPECT_EQ(empty.inline_header, no_header_value);
  EXPECT_FALSE(empty.has_math);
  EXPECT_TRUE(empty.details.empty());
  // The two calls are those of the provisional pass, one for each code block.
  EXPECT_EQ(callback.calls_of("code_style"), 2u) << "no run after the body was detached";
}

// The installed generator is global state. Without one, the completion is still called at once
// with a complete result whose HTML is the marker, so callers need no separate path.
TEST(HtmlGenerate, InstalledGenerator)
{
  auto const text_body = body("a");
  completions_t completions;
  html::install_generator({ });
  html::generate_with_installed(nullptr, html::kDisplayName, nullptr, nullptr, no_header_value, text_body, 0, completions.callback());
  ASSERT_EQ(completions.calls.size(), 1u);
  EXPECT_TRUE(completions.calls[0].first);
  EXPECT_EQ(completions.last().html, no_header_value);

  composition::install_html_generator();
  html::generate_with_installed(nullptr, html::kDisplayName, nullptr, nullptr, no_header_value, text_body, 0, completions.callback());
  // Cleared before the assertions, because a failing ASSERT returns from the test and would leave
  // the generator installed for later tests.
  html::install_generator({ });
  ASSERT_EQ(completions.calls.size(), 2u);
  EXPECT_EQ(completions.last().html, "<div class=\"plaintext\"><div dir=\"auto\" data-sourcepos=\"1:1-1:1\">a\n</div></div>\n");
}

// The capture has to exist before the request starts, since the trace is written while the
// generator runs; the result itself is ignored.
TEST(HtmlGenerate, TraceOnStandardError)
{
  defaults_t const settings({ { "KsDebugHTMLEmbedding", true }, { "KsHTMLStylingMethod", "stylesheet" } });
  ks::test::stderr_capture_t capture;
  request_t request;
  request.options = html::kMarkup;
  generated(request, body("*a*\nb", "markdown", 1));
  std::string const trace = capture.text();
  // The input is "*a*", a line feed and "b", 5 bytes. The trace shows the line feed as an arrow
  // character, which keeps the input on one line.
  for(char const* line : { "-------------------------------------------------------------------\n",
         "generate_html (markup: markdown, alternative: html)\n", "Input (5): '*a*\u21A9b'\n", "Initial selection: 1\n",
         "Markup needed: 1\n", "Tracking selection: '<body caret_uuid=\"", "Final output (async events: 0, length: 5): '" })
    EXPECT_TRUE(contains(trace, line)) << line << "\n" << trace;
  EXPECT_FALSE(contains(trace, "Fatal")) << trace;
}

// An empty completion and a null text body each end the process with a "Fatal: " message.
// EXPECT_DEATH runs the statement in a child process and matches that child's standard error, so
// the test program itself goes on.
TEST(HtmlGenerateDeathTest, CallerErrorsStop)
{
  EXPECT_DEATH(html::generate(nullptr, html::kAlternativeName, nullptr, nullptr, no_header_value, body("a"), 0, { }), testing::HasSubstr("Fatal: "));
  EXPECT_DEATH(html::generate(nullptr, html::kAlternativeName, nullptr, nullptr, no_header_value, nullptr, 0,
                 [](bool, html::result_t const&) { }), testing::HasSubstr("Fatal: "));
}

} // namespace
