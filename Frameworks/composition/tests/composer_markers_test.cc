// Markers in the composer's text: embedded runs, inline math and quoted
// blocks replaced by identifiers, the caret kept in place, fences repaired.
#include <composition/composer_markers.h>

#include "generation_fixture.h"
#include "scripted_event_callback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace generation_test;


// Stages a text body, applies one or two of the marker steps to it, and compares the rewritten
// text, the caret and the recorded segments with expected values. The steps work in place on the
// staged run: they edit its text, move its selection and add to its lists, so a later step sees
// what an earlier one left, as fence repair does after quotes are cut. Offsets count bytes, not
// characters. An identifier is 36 bytes long, so replacing n bytes moves a caret behind them by 36
// - n.
TEST(ComposerMarkers, AttributeRunsKeepOffsetsAndCaret)
{
  struct case_t {
    char const* title;
    std::string text;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // location, length; values U1, U2
    // A caret inside a run falls back to the run's start, and one at its end or later moves with
    // the text. With runs at 2 (3 bytes) and 7 (4 bytes), 3 becomes 2, 5 becomes 5 + 33 = 38, and
    // 13 becomes 13 + 33 + 32 = 78. A selection of -1 stays -1.
    int64_t selection;
    std::string expected_text;
    int64_t expected_selection;
  };
  // "Ä", "Ö" and "é" are two bytes, "€" three.
  case_t const cases[] = {
    { "caret inside the first run", "xxAAAyyBBBBzz", { { 2, 3 }, { 7, 4 } }, 3, "xx" + U1 + "yy" + U2 + "zz", 2 },
    { "caret right after the first", "xxAAAyyBBBBzz", { { 2, 3 }, { 7, 4 } }, 5, "xx" + U1 + "yy" + U2 + "zz", 38 },
    { "caret at a run's start", "xxAAAyyBBBBzz", { { 2, 3 }, { 7, 4 } }, 7, "xx" + U1 + "yy" + U2 + "zz", 40 },
    { "caret at the end", "xxAAAyyBBBBzz", { { 2, 3 }, { 7, 4 } }, 13, "xx" + U1 + "yy" + U2 + "zz", 78 },
    { "caret at the start", "xxAAAyyBBBBzz", { { 2, 3 }, { 7, 4 } }, 0, "xx" + U1 + "yy" + U2 + "zz", 0 },
    { "multi-byte runs at both ends", "ÄÖ middle é€", { { 0, 4 }, { 14, 3 } }, 17, U1 + " middle é" + U2, 82 },
    { "caret in a multi-byte run", "ÄÖ middle é€", { { 0, 4 }, { 14, 3 } }, 2, U1 + " middle é" + U2, 0 },
    { "caret before the last run", "ÄÖ middle é€", { { 0, 4 }, { 14, 3 } }, 14, U1 + " middle é" + U2, 46 },
    { "empty runs insert", "ab", { { 0, 0 }, { 2, 0 } }, 1, U1 + "ab" + U2, 37 },
    { "whole text", "é", { { 0, 2 } }, -1, U1, -1 },
  };
  for(auto const& c : cases)
  {
    std::vector<text_attribute_t> runs;
    // The first run is given U1 and any later one U2, so a case with three runs would repeat an
    // identifier.
    for(std::size_t i = 0; i < c.runs.size(); ++i)
      runs.push_back(run_of("KsHTMLSegmentUUID", i == 0 ? U1 : U2, c.runs[i].first, c.runs[i].second, "<b>x</b>"));
    auto run = stage(body(c.text, "none", c.selection, runs));
    html::substitute_attributes(run);
    EXPECT_EQ(run.text, c.expected_text) << c.title;
    EXPECT_EQ(run.selection, c.expected_selection) << c.title;
    EXPECT_EQ(run.substituted.size(), c.runs.size()) << c.title;
    EXPECT_TRUE(run.result.details.empty()) << c.title;
  }
}

// A run without usable HTML or with another name is passed over silently. One that has HTML but no
// valid place is passed over too, but leaves an entry in the result's details.
TEST(ComposerMarkers, RunsWithoutHtmlOrOutOfPlaceAreLeftAlone)
{
  // No HTML, empty HTML, another name: nothing changes, even with a range.
  for(auto const& attribute : { run_of("KsHTMLSegmentUUID", U1, 0, 2, no_header_value), run_of("KsSignatureUUID", U1, 0, 2, ""),
        run_of("KsOtherRun", U1, 0, 2, "<b>x</b>") })
  {
    auto run = stage(body("abcd", "none", 3, { attribute }));
    html::substitute_attributes(run);
    EXPECT_EQ(run.text, "abcd") << attribute.name;
    EXPECT_EQ(run.selection, 3);
    EXPECT_TRUE(run.substituted.empty());
    EXPECT_TRUE(run.result.details.empty());
  }

  // A run past the end, and one that overlaps the run before it, are not
  // placed; the user is told, the process goes on.
  auto run = stage(body("> abcd", "none", -1,
    { run_of("KsHTMLSegmentUUID", U1, 2, 2, "<b>x</b>"), run_of("KsHTMLSegmentUUID", U2, 3, 1, "<i>y</i>"),
      run_of("KsSignatureUUID", U2, 5, 9, "<i>s</i>") }));
  // The text is six bytes long. The first run covers bytes 2 and 3, so the second, starting at 3,
  // overlaps it, and the third would end at 5 + 9 = 14.
  html::substitute_attributes(run);
  EXPECT_EQ(run.text, "> " + U1 + "cd");
  // The list holds indexes into the attributes, so later steps can tell which runs really have an
  // identifier in the text.
  EXPECT_EQ(run.substituted, std::vector<std::size_t>{ 0 });
  ASSERT_EQ(run.result.details.size(), 2u);
  EXPECT_EQ(run.result.details[0].at("description"), "HTML generation issue related to embedded HTML");
  EXPECT_EQ(run.result.details[0].at("type"), "Embedded HTML at quoting level 0");
  EXPECT_EQ(run.result.details[0].at("UUID"), U2);
  EXPECT_EQ(run.result.details[1].at("type"), "HTML signature");
}

TEST(ComposerMarkers, SanitizingEmbeddedHtml)
{
  // The attribute is read back from the text body given to stage, so a sanitized result shows up
  // only if the step writes it there. The text becomes U1 whatever the callback answers: placing
  // the identifier does not depend on sanitizing.
  auto const sanitized_with = [](event_callback_t const* callback) {
    auto text_body = body("ab", "none", -1, { run_of("KsHTMLSegmentUUID", U1, 0, 2, "<script>x</script><b>y</b>") });
    text_body->attributes[0].needs_sanitizing = true;
    auto run = stage(text_body, 0, callback);
    html::substitute_attributes(run);
    EXPECT_EQ(run.text, U1);
    return std::make_pair(text_body->attributes[0], run.pending());
  };

  scripted_event_callback_t ready;
  ready.script("sanitize_html", { .output = "<b>y</b>" });
  auto const [clean, none_pending] = sanitized_with(&ready);
  EXPECT_EQ(clean.html, "<b>y</b>");
  EXPECT_FALSE(clean.needs_sanitizing);
  ASSERT_EQ(ready.calls().size(), 1u);
  EXPECT_EQ(ready.calls()[0].input, "<script>x</script><b>y</b>");
  EXPECT_EQ(ready.calls()[0].input_type, input::html);
  EXPECT_EQ(ready.calls()[0].output_type, output::html);

  // Output that comes with a failure is ignored: the HTML stays as it was, and the flag still
  // marks it as not sanitized.
  scripted_event_callback_t failing;
  failing.script("sanitize_html", { .result = event_callback_t::kFailed, .output = "garbage" });
  auto const [kept, unused] = sanitized_with(&failing);
  EXPECT_EQ(kept.html, "<script>x</script><b>y</b>");
  EXPECT_TRUE(kept.needs_sanitizing);

  // A sanitizer that is still running counts as one pending operation, and the flag stays set
  // until a result arrives.
  scripted_event_callback_t running;
  running.script("sanitize_html", { .result = event_callback_t::kRunning });
  auto const [waiting, pending] = sanitized_with(&running);
  EXPECT_TRUE(waiting.needs_sanitizing);
  EXPECT_EQ(pending, 1u);

  auto const [untouched, nothing] = sanitized_with(nullptr);
  EXPECT_TRUE(untouched.needs_sanitizing);
}

// A formula needs exactly two backticks on each side, text before and after it on the line, and no
// blank just inside the backticks. A single backtick within it is content, as in "ab`c".
TEST(ComposerMarkers, InlineMath)
{
  struct case_t {
    std::string text;
    std::vector<std::string> formulas;
  };
  case_t const cases[] = {
    { "sum ``a+b`` here", { "a+b" } },
    { "one ``x`` and ``y z`` two", { "x", "y z" } },
    { "a ``ab`c`` d", { "ab`c" } },
    { "triple ```x``` not", { } },
    { "space `` x`` not", { } },
    { "space ``x `` not", { } },
    { "``x`` at the very start", { } },
    { "ends at the very end ``x``", { } },
    { "no line ``a\nb`` feeds", { } },
  };
  for(auto const& c : cases)
  {
    auto run = stage(body(c.text));
    html::cut_inline_math(run);
    std::string expected = c.text;
    ASSERT_EQ(run.code_segments.size(), c.formulas.size()) << c.text;
    for(std::size_t i = 0; i < c.formulas.size(); ++i)
    {
      auto const& segment = run.code_segments[i];
      EXPECT_EQ(segment.content, c.formulas[i]);
      EXPECT_EQ(segment.language, "math");
      EXPECT_TRUE(segment.is_math && segment.is_inline);
      // Only the formula is replaced; its backticks stay around the identifier. Searching with the
      // backticks included keeps a short formula such as "x" from matching elsewhere in the text.
      expected.replace(expected.find("``" + c.formulas[i] + "``") + 2, c.formulas[i].size(), segment.uuid);
    }
    EXPECT_EQ(run.text, expected);
  }

  // The caret after a formula moves with the text; one inside it goes to
  // the identifier's start.
  auto after = stage(body("é ``a+b`` é", "none", 12));
  html::cut_inline_math(after);
  // The formula starts at byte 5, after the two-byte letter, a blank and two backticks. Its 3
  // bytes become 36, hence the 33.
  EXPECT_EQ(after.selection, 12 + 33);
  auto inside = stage(body("é ``a+b`` é", "none", 6));
  html::cut_inline_math(inside);
  EXPECT_EQ(inside.selection, 5);
}

TEST(ComposerMarkers, QuotedBlocksAreStableBetweenRuns)
{
  // A blank line between two quoted lines does not end the block, so this text has two blocks, and
  // they are equal. Equal content must still get separate identifiers.
  std::string const text = "> a\n\n> b\nplain\n> a\n\n> b\nend";
  auto uuids = std::make_shared<uuid_provider_t>();
  auto const cut = [&] {
    // Rewinding makes the provider hand out its identifiers from the beginning again; without it
    // the second cut would have no reason to repeat those of the first.
    uuids->rewind();
    auto run = stage(body(text, "markdown", 100), html::kMarkup, nullptr, uuids);
    run.selection = static_cast<int64_t>(text.size());
    html::cut_quoted_blocks(run);
    return run;
  };
  auto const first = cut();
  ASSERT_EQ(first.quoted_segments.size(), 2u);
  for(auto const& segment : first.quoted_segments)
  {
    EXPECT_EQ(segment.block, "> a\n\n> b\n");
    EXPECT_EQ(segment.marker, "\n" + segment.uuid + "\n\n");
  }
  EXPECT_NE(first.quoted_segments[0].uuid, first.quoted_segments[1].uuid);
  EXPECT_EQ(first.text, first.quoted_segments[0].marker + "plain\n" + first.quoted_segments[1].marker + "end");
  // A caret at the end stays at the end: each 9-byte block becomes a 39-byte marker, so 27 grows
  // to 87.
  EXPECT_EQ(first.selection, static_cast<int64_t>(first.text.size()));

  auto const second = cut();
  EXPECT_EQ(second.quoted_segments[0].uuid, first.quoted_segments[0].uuid);
  EXPECT_EQ(second.quoted_segments[1].uuid, first.quoted_segments[1].uuid);
}

// Inputs on which a pattern that can read one text in many ways would run
// until the engine's retry limit, and then find nothing.
TEST(ComposerMarkers, HostileInputsStayLinear)
{
  std::string const blank_lines(20000, '\n');
  std::string blank_spaces;
  for(int i = 0; i < 20000; ++i)
    blank_spaces += " \t\n";
  std::string const backticks(10240, '`');
  // After the opening pair each backtick stands alone, so a search for the closing pair has to
  // cross the whole 15,000 bytes and fails.
  std::string single_ticks = "a ``b";
  for(int i = 0; i < 5000; ++i)
    single_ticks += "b`b";

  struct case_t {
    char const* title;
    std::string text;
    bool quoted;                 // cut quoted blocks, else inline math
    // Blank lines belong to a block only when another quoted line follows them; otherwise the
    // block ends with its last quoted line.
    std::vector<std::string> cut; // the blocks or formulas expected
  };
  case_t const cases[] = {
    { "a quote, blank lines, no second quote", "> a\n" + blank_lines + "x\n", true, { "> a\n" } },
    { "a quote, blank lines, a second quote", "> a\n" + blank_lines + "> b\nx", true, { "> a\n" + blank_lines + "> b\n" } },
    { "a quote, lines of blanks, no second quote", "> a\n" + blank_spaces + "x\n", true, { "> a\n" } },
    { "a quote and blank lines to the end", "> a\n" + blank_lines, true, { "> a\n" } },
    { "a line of backticks", "a " + backticks + " b\n", false, { } },
    { "a formula, then backticks", "a ``x`` " + backticks + "\n", false, { "x" } },
    { "single backticks without an end", single_ticks + "\n", false, { } },
  };
  for(auto const& c : cases)
  {
    auto run = stage(body(c.text));
    auto const start = std::chrono::steady_clock::now();
    // Only the cut is timed, not the staging. It fills one of the two segment lists, so joining
    // both below gives just the blocks or just the formulas.
    c.quoted ? html::cut_quoted_blocks(run) : html::cut_inline_math(run);
    auto const elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << c.title;

    std::vector<std::string> cut;
    for(auto const& segment : run.quoted_segments)
      cut.push_back(segment.block);
    for(auto const& segment : run.code_segments)
      cut.push_back(segment.content);
    EXPECT_EQ(cut, c.cut) << c.title;
  }
}

// A marker inside a fenced block would be read as code, so the fence is closed before it and
// opened again after it with the same info string. Nothing is reopened when no code follows.
TEST(ComposerMarkers, FencesAroundMarkersAreRepaired)
{
  struct case_t {
    char const* title;
    std::string text;
    std::string expected; // Q stands for the quoted block's identifier, E for U1
    // In the first case the caret is two bytes into "more". The closed fence ends at 19, the
    // marker adds 39 and the reopened fence 10, so it lands at 68 + 2 = 70.
    int64_t selection, expected_selection;
  };
  case_t const cases[] = {
    { "closed before, reopened after", "```python\ncode\n> q\nmore\n```\n", "```python\ncode\n```\n\nQ\n\n```python\nmore\n```\n", 21, 70 },
    { "a closing fence right after goes", "~~~~\ncode\n> q\n~~~~\nafter", "~~~~\ncode\n~~~~\n\nQ\n\nafter", 1, 1 },
    { "an embedded run on a quoted line", "```\ncode\n> E\nmore\n```", "```\ncode\n```\n> E\n```\nmore\n```", -1, -1 },
    { "an unknown identifier is code", "```\n" + U2 + "\n```\n", "```\n" + U2 + "\n```\n", -1, -1 },
    { "a closing fence with blanks closes", "```\ncode\n```  \n> q\n", "```\ncode\n```  \n\nQ\n\n", -1, -1 },
    { "a longer closing fence closes", "```\ncode\n`````\n> q\n", "```\ncode\n`````\n\nQ\n\n", -1, -1 },
    { "backticks in the info string: no fence", "``` a`b\n> q\n", "``` a`b\n\nQ\n\n", -1, -1 },
    { "a fence left open to the end", "```\n> q\n", "```\n```\n\nQ\n\n", -1, -1 },
  };
  for(auto const& c : cases)
  {
    std::string text = c.text;
    std::vector<text_attribute_t> runs;
    // The identifier is written into the text by hand, and the run describes its 36 bytes there,
    // as if it had already been substituted. An identifier that no run or quoted segment owns,
    // like U2 above, is left as code.
    if(std::size_t const at = text.find("> E"); at != std::string::npos)
    {
      text.replace(at + 2, 1, U1);
      runs.push_back(run_of("KsHTMLSegmentUUID", U1, at + 2, 36, "<b>x</b>"));
    }
    auto run = stage(body(text, "markdown", c.selection, runs), html::kMarkup);
    // The embedded run sits on a line starting with "> ", which cutting quotes would take away as
    // a block. In the other cases the cut must come first, since the repair looks for the
    // identifiers it leaves.
    if(runs.empty())
      html::cut_quoted_blocks(run);
    html::repair_fences(run);

    std::string expected = c.expected;
    // The quoted block's identifier is known only after the run, so it is filled in here. The line
    // feeds in the search make Q match only on a line of its own.
    if(std::size_t const at = expected.find("\nQ\n"); at != std::string::npos)
    {
      ASSERT_EQ(run.quoted_segments.size(), 1u) << c.title;
      expected.replace(at + 1, 1, run.quoted_segments[0].uuid);
    }
    if(std::size_t const at = expected.find("> E"); at != std::string::npos)
      expected.replace(at + 2, 1, U1);
    EXPECT_EQ(run.text, expected) << c.title;
    EXPECT_EQ(run.selection, c.expected_selection) << c.title;
  }
}

} // namespace
