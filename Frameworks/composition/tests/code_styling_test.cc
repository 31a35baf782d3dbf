// Code, math and diagram styling through bundle commands, and the readable
// fallbacks when a command is missing, fails or still runs.
#include <composition/code_styling.h>
#include <test_support/stderr_capture.h>

#include "generation_fixture.h"
#include "scripted_event_callback.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace generation_test;

// A Markdown message generated as a bare fragment with the given styling
// defaults on.
struct styled_t {
  explicit styled_t(plist::dictionary_t values) : defaults(with_fragment(std::move(values)))
  {
    request.callback = &callback;
    request.options = html::kMarkup | html::kPersistent;
  }
  html::result_t operator()(std::string const& text) { return generated(request, body(text, "markdown")); }

  static plist::dictionary_t with_fragment(plist::dictionary_t values)
  {
    values["KsHTMLStylingMethod"] = std::string("none");
    return values;
  }

  defaults_t defaults;
  scripted_event_callback_t callback;
  request_t request;
};

// A math command that names what it got, as MathML wrapped the way renderers do.
std::string mathml(std::string const& formula) { return "  <math xmlns=\"m\"><mi>" + formula + "</mi>&Sum;</math>\n"; }

TEST(CodeStyling, MathBlocksByLanguageAndCommand)
{
  struct case_t {
    char const* title;
    std::string command; // value of KsBundleCommandForMathStyling
    std::string language;
    std::string event;
    std::vector<std::string> formulas; // as the command gets them
  };
  std::string const whole = "3A44100D-E3C7-4B5D-A768-F3145D7B29B3";
  case_t const cases[] = {
    { "a line-wise command: one formula per line", "M", "math", "math_style", { "a<b", "c" } },
    { "a whole-formula command", whole, "math", "math_style", { "a<b\nc" } },
    { "TeX is always whole", "M", "texmath", "texmath_style", { "a<b\nc" } },
    { "AsciiMath line by line", "M", "asciimath", "asciimath_style", { "a<b", "c" } },
  };
  for(auto const& c : cases)
  {
    styled_t styled({ { "KsBundleCommandForMathStyling", c.command } });
    styled.callback.script(c.event, { .make_output = mathml });
    html::result_t const result = styled("Some math:\n\n```" + c.language + "\na<b\nc\n```\n");

    std::string expected;
    ASSERT_EQ(styled.callback.calls().size(), c.formulas.size()) << c.title;
    for(std::size_t i = 0; i < c.formulas.size(); ++i)
    {
      auto const& call = styled.callback.calls()[i];
      EXPECT_EQ(call.event, c.event) << c.title;
      EXPECT_EQ(call.input, c.formulas[i]) << c.title;
      EXPECT_EQ(call.environment, (event_callback_t::environment_t{ { "MATH_MODE", "block" } })) << c.title;
      EXPECT_EQ(call.input_type, input::canonical);
      EXPECT_EQ(call.output_type, output::html);
      expected += (i ? "\n" : "") + std::string("<math display=\"block\"><mrow><mi>") + c.formulas[i] + "</mi>&sum;</mrow></math>";
    }
    EXPECT_TRUE(contains(result.html, "<p dir=\"auto\">Some math:</p>\n" + expected + "\n")) << c.title << "\n" << result.html;
    EXPECT_TRUE(result.has_math) << c.title;
  }
}

TEST(CodeStyling, InlineMath)
{
  styled_t styled(plist::dictionary_t{ { "KsBundleCommandForMathStyling", "M" } });
  styled.callback.script("math_style", { .make_output = mathml });

  // In a code element the formula and its code element become MathML.
  EXPECT_EQ(styled("Let ``a+b`` be.").html,
    "<div class=\"markdown\">\n<p dir=\"auto\">Let <math display=\"inline\"><mrow><mi>a+b</mi>&sum;</mrow></math> be.</p>\n\n</div>");
  ASSERT_EQ(styled.callback.calls().size(), 1u);
  EXPECT_EQ(styled.callback.calls()[0].environment.at("MATH_MODE"), "inline");

  // Escaped backticks make no code element: the source comes back as text,
  // without an event.
  html::result_t const escaped = styled("Let \\``a<b``\\ be *x*.");
  EXPECT_TRUE(contains(escaped.html, "Let ``a&lt;b``")) << escaped.html;
  EXPECT_FALSE(contains(escaped.html, "math")) << escaped.html;
  EXPECT_EQ(styled.callback.calls().size(), 1u);

  // Math inside a code block is code: the code command gets the formula.
  styled_t code({ { "KsBundleCommandForMathStyling", "M" }, { "KsBundleCommandForCodeStyling", "C" } });
  code.callback.script("code_style", { .make_output = [](std::string const& input) { return "<i>" + input + "</i>"; } });
  html::result_t const inside = code("*x*\n\n```c\nx = ``a+b``;\n```\n");
  ASSERT_EQ(code.callback.calls_of("code_style"), 1u);
  EXPECT_EQ(code.callback.calls().back().input, "x = ``a+b``;");
  EXPECT_EQ(code.callback.calls_of("math_style"), 0u);
  EXPECT_TRUE(contains(inside.html, "<pre class=\"highlighted\"><code><i>x = ``a+b``;</i>\n</code></pre>")) << inside.html;
}

TEST(CodeStyling, CodeAndDiagrams)
{
  styled_t styled({ { "KsBundleCommandForCodeStyling", "C" }, { "KsBundleCommandForDiagramGeneration", "D" } });
  styled.callback.script("code_style", { .make_output = [](std::string const& input) {
    return "<style>.k { color: red; }</style>\n<span class=\"k\">" + input + "</span>\n"; } });
  styled.callback.script("generate_diagram", { .output = " <svg>d</svg> " });
  html::result_t const result = styled("*x*\n\n```c++\nif(a < b) {}\n```\n\n```mermaid\ngraph\n```\n\n```\nplain <code>\n```\n");

  // Style elements go, the output is trimmed and marked as highlighted.
  EXPECT_TRUE(contains(result.html, "<pre class=\"highlighted\"><code><span class=\"k\">if(a < b) {}</span>\n</code></pre>\n"))
    << result.html;
  EXPECT_TRUE(contains(result.html, "<div class=\"diagram\" style=\"text-align: center\"><svg>d</svg>\n</div>\n")) << result.html;
  // A block without a language is never styled.
  EXPECT_TRUE(contains(result.html, "<pre><code>plain &lt;code&gt;\n</code></pre>")) << result.html;

  ASSERT_EQ(styled.callback.calls().size(), 2u);
  EXPECT_EQ(styled.callback.calls()[0].event, "code_style");
  EXPECT_EQ(styled.callback.calls()[0].input, "if(a < b) {}");
  EXPECT_EQ(styled.callback.calls()[0].environment.at("CODE_LANGUAGE"), "c++");
  EXPECT_EQ(styled.callback.calls()[1].event, "generate_diagram");
  EXPECT_EQ(styled.callback.calls()[1].environment.at("CODE_LANGUAGE"), "mermaid");
  EXPECT_FALSE(result.has_math);
}

TEST(CodeStyling, FallbacksStayReadable)
{
  std::string const text = "*x*\n\n```c\nif(a < b) {}\n```\n\n```diagram\nx -> y\n```\n\nand ``<t>``\n";
  std::string const code_fallback = "<pre><code>if(a &lt; b) {}</code></pre>";
  // The inline formula's identifier stands in the code element Markdown made.
  std::string const math_fallback = "<code><code>&lt;t&gt;</code></code>";
  plist::dictionary_t const all = { { "KsBundleCommandForCodeStyling", "C" }, { "KsBundleCommandForDiagramGeneration", "D" },
    { "KsBundleCommandForMathStyling", "M" } };

  // Failing commands: the source as code, the diagram command's error text
  // in an error block; the failures reach the details.
  {
    styled_t styled(all);
    styled.callback.script("code_style", { .result = event_callback_t::kFailed, .output = "crash",
      .details = { { "#priority", "low" }, { "error output", "crash" } } });
    styled.callback.script("generate_diagram", { .result = event_callback_t::kFailed, .output = " syntax <error>\n" });
    styled.callback.script("math_style", { .result = event_callback_t::kFailed, .details = { { "#priority", "medium" } } });
    html::result_t const result = styled(text);
    EXPECT_TRUE(contains(result.html, code_fallback)) << result.html;
    EXPECT_TRUE(contains(result.html, "<pre class=\"error\"><code>syntax &lt;error&gt;\n</code></pre>\n")) << result.html;
    EXPECT_TRUE(contains(result.html, "and " + math_fallback)) << result.html;
    ASSERT_EQ(result.details.size(), 2u);
    EXPECT_EQ(result.details[0].at("type"), "inline"); // math is styled first
    EXPECT_EQ(result.details[1].at("error output"), "crash");
  }

  // No command registered for the events: the scripts manager hands the
  // source back as it came, which is no HTML; the fallbacks stand.
  {
    styled_t styled(all);
    html::result_t const result = styled(text);
    EXPECT_TRUE(contains(result.html, code_fallback)) << result.html;
    EXPECT_TRUE(contains(result.html, "<pre><code>x -&gt; y</code></pre>")) << result.html;
    EXPECT_TRUE(contains(result.html, "and " + math_fallback)) << result.html;
    EXPECT_TRUE(result.details.empty());
  }

  // No event callback at all.
  {
    styled_t styled(all);
    styled.request.callback = nullptr;
    html::result_t const result = styled(text);
    EXPECT_TRUE(contains(result.html, code_fallback)) << result.html;
    EXPECT_TRUE(contains(result.html, "and " + math_fallback)) << result.html;
    EXPECT_TRUE(result.has_math);
  }
}

TEST(CodeStyling, BlockContentAsTheCommandGetsIt)
{
  defaults_t const code({ { "KsBundleCommandForCodeStyling", "C" } });
  auto run = stage(body("x"));
  run.html = "<p>a</p>\n<pre><code class=\"language-sh\">\n\necho &quot;&amp;&quot; &lt;&#39;&#x2F;&apos;&gt; a&nbsp;b\n\n</code></pre>\n"
             "<pre><code class=\"plain\">other</code></pre>\n<pre><code>unclosed";
  ks::test::stderr_capture_t capture;
  html::extract_code_blocks(run);

  ASSERT_EQ(run.code_segments.size(), 2u);
  EXPECT_EQ(run.code_segments[0].language, "sh");
  EXPECT_EQ(run.code_segments[0].content, "echo \"&\" <'/'> a&nbsp;b");
  EXPECT_FALSE(run.code_segments[0].is_math || run.code_segments[0].is_inline);
  EXPECT_EQ(run.code_segments[1].language, "plain");
  EXPECT_EQ(run.html, "<p>a</p>\n" + run.code_segments[0].uuid + "\n\n" + run.code_segments[1].uuid + "\n\n<pre><code>unclosed");
  EXPECT_TRUE(contains(capture.text(), "Warning: Unexpectedly found an entity in a input segment (&nbsp;)")) << capture.text();

  // After a rewind the same block gets the same identifier, so that a re-run
  // asks the command for what it has cached.
  auto again = stage(body("x"), 0, nullptr, run.args().uuid_provider);
  run.args().uuid_provider->rewind();
  again.html = "<pre><code class=\"language-sh\">\n\necho &quot;&amp;&quot; &lt;&#39;&#x2F;&apos;&gt; a&nbsp;b\n\n</code></pre>";
  html::extract_code_blocks(again);
  ASSERT_EQ(again.code_segments.size(), 1u);
  EXPECT_EQ(again.code_segments[0].uuid, run.code_segments[0].uuid);
}

} // namespace
