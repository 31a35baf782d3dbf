/*
 * Runs filter chains and event scripts through scripts::manager_t on the fixture's controller and
 * database. A test installs bundle commands, writes a table from event names to chains into the
 * support folder, and then builds a manager, which reads the table while it is set up.
 * handle_event answers at once with a state, and a running chain delivers its text later through a
 * callback, so tests pump the main loop before they read the collected calls. The result cache and
 * the bundle index belong to the process, not to a manager, so they carry over from one manager to
 * the next. Event scripts are checked through the flags they leave on messages.
 */
#include "rules_fixture.h"

#include <rules/scripts_manager.h>

#include <bundles/index.h>
#include <bundles/index_builder.h>
#include <bundles/locations.h>
#include <foundation/plist_cache.h>
#include <composition/generation_run.h>
#include <composition/html_generate.h>
#include <VezMIME/text_body.h>
#include <VezMIME/uuid_provider.h>
#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>
#include <test_support/bundle_items.h>
#include <test_support/stderr_capture.h>

#include <chrono>

namespace {

using ks::test::rules_test_t;
using ks::test::inbox;
using ks::test::archive;

// Tests ask through ask(), let the main loop run in wait_for_calls() and then read calls, which
// the callbacks fill. Several requests can be open at once, and their answers land in the same
// list.
class scripts_test_t : public rules_test_t {
protected:
  void SetUp() override
  {
    rules_test_t::SetUp();
    // Without this, a result kept from an earlier test could answer a request with kReady where
    // the test expects kRunning, and the cache counts would start above zero.
    scripts::clear_event_cache();
  }
  // A manager over the controller with these event filters in the support folder.
  std::shared_ptr<scripts::manager_t> manager(plist::dictionary_t const& events = { })
  {
    // With no events nothing is written, and the manager reads whatever the support folder holds.
    // The test of broken filter files depends on this, as it puts its own file there first.
    if(!events.empty())
    {
      path::make_dir(support + "Resources");
      // The file has to be on disk before the manager is made, because init is where a manager
      // gets to know its chains. The event table sits one level down, under the key "events".
      EXPECT_TRUE(plist::save(support + "Resources/eventFilters.plist", plist::dictionary_t{ { "events", events } },
        plist::plist_format_xml));
    }
    auto made = std::make_shared<scripts::manager_t>();
    // The manager gets a bare controller pointer, which keeps nothing alive. Tests hold the
    // manager in a local, so it is gone before the fixture is torn down.
    made->init(controller.get(), controller->database, support + "Scripts");
    return made;
  }
  // Builds the value of one event: a dictionary whose "filters" list names a command per step. The
  // order of the list is the order of running, so { wrap, upper } first wraps the text and then
  // changes its case.
  static plist::dictionary_t chain(std::vector<std::string> const& uuids)
  {
    plist::array_t filters;
    for(std::string const& uuid : uuids)
      filters.push_back(plist::dictionary_t{ { "uuid", uuid } });
    return plist::dictionary_t{ { "filters", filters } };
  }
  // Describes a shell command that reads the text on its standard input and writes the result to
  // its standard output. The interpreter line is added here, so callers pass the script body
  // alone; a command with another interpreter has to be written out by hand. The default formats
  // make a single filter enough to lead from canonical to html.
  static ks::test::installed_items_t::entry_t filter(std::string const& uuid, std::string const& script,
    std::string const& input = "canonical", std::string const& output = "html")
  {
    return { uuid, bundles::kItemTypeCommand, { { "uuid", uuid }, { "name", "Filter " + uuid.substr(0, 4) },
      { "input", input }, { "output", output }, { "command", "#!/bin/sh\n" + script } } };
  }
  // What handle_event says before any callback has run. A cached or unchanged text is in output;
  // the text of a chain that is still running arrives in calls instead.
  struct answer_t {
    int result = -1;
    std::string output;
    event_callback_t::details_t details;
  };
  // Asks for a chain; the callbacks it gets land in `calls`.
  answer_t ask(scripts::manager_t& manager, std::string const& event, std::string const& input,
    input::type from = input::canonical, output::type to = output::html)
  {
    answer_t answer;
    // The callback holds a pointer to the fixture and appends to calls, so two equal requests
    // leave two entries there even when one run serves both.
    answer.result = manager.handle_event(scripts::kAsynchronousAllowed, -1, event, input, answer.output, from, to, answer.details,
      [this](bool success, std::string const& text) { calls.emplace_back(success, text); });
    return answer;
  }
  // Pumps the main loop until calls holds at least count entries in total, counting those from
  // before, or until 20 seconds are over. It returns nothing about which it was, so callers check
  // the size of calls before they index into it.
  void wait_for_calls(size_t count)
  {
    vez::dispatch::main_loop::pump_until([&] { return calls.size() >= count; }, std::chrono::seconds(20));
  }
  // One entry per callback in the order of arrival: whether the chain succeeded, and its text or
  // its error. The list grows until a test clears it.
  std::vector<std::pair<bool, std::string>> calls;
};

// An identifier means nothing until a test installs a command under it. The same one can be
// installed again with another script, as the cache test does with big.
char const* const upper = "11111111-2222-3333-4444-000000000001";
char const* const wrap = "11111111-2222-3333-4444-000000000002";
char const* const silent = "11111111-2222-3333-4444-000000000003";
char const* const exit200 = "11111111-2222-3333-4444-000000000004";
char const* const discard = "11111111-2222-3333-4444-000000000005";
char const* const marker = "11111111-2222-3333-4444-000000000006";
char const* const script_filter = "11111111-2222-3333-4444-000000000007";
char const* const big = "11111111-2222-3333-4444-000000000008";

// For an event without a chain the two formats decide the answer. From html to html the input
// comes back unchanged and ready, while a request for canonical output fails. Both answers are
// complete on return, so nothing is pumped here.
TEST_F(scripts_test_t, EventsWithoutFiltersPassOrFail)
{
  auto const scripts = manager();
  answer_t const same = ask(*scripts, "none", "<p>x</p>", input::html, output::html);
  EXPECT_EQ(same.result, event_callback_t::kReady);
  EXPECT_EQ(same.output, "<p>x</p>");
  EXPECT_EQ(same.details.at("#priority"), "info");
  answer_t const unreachable = ask(*scripts, "none", "x", input::canonical, output::canonical);
  EXPECT_EQ(unreachable.result, event_callback_t::kFailed);
  EXPECT_EQ(unreachable.details.at("#priority"), "medium");
  EXPECT_EQ(unreachable.details.at("explanation"), "Unable to reach output format type (discard != canonical).\n");
}

// The user's event-filter file, broken in the usual ways: named in a
// warning, left as it is on disk, and the chains of its good entries and
// the shipped ones still run.
TEST_F(scripts_test_t, ABrokenEventFilterFileIsNamedAndLeftAsItIs)
{
  ks::test::installed_items_t const items({ filter(upper, "tr a-z A-Z\n") });
  std::string const file = support + "Resources/eventFilters.plist";
  std::string const good = "<key>upper</key><dict><key>filters</key><array><dict><key>uuid</key><string>"
    + std::string(upper) + "</string></dict></array></dict>";
  // Leaves the plist, the root dictionary and the events dictionary open. Each case that uses it
  // closes them itself, and leaving the closing tags out is what makes the truncated case.
  std::string const head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>events</key><dict>";
  struct case_t {
    std::string text;
    // Null when the file is in order and no warning may appear; otherwise a piece of the expected
    // one.
    char const* warning;
    bool chain_runs;
  };
  // The damage sits at three depths: the whole file, the events table, and a single entry. Damage
  // at the first two costs every chain of the file. In the last case the string under "broken" is
  // dropped alone, and "upper" beside it still runs.
  std::vector<case_t> const cases{
    { head + good + "</dict></dict></plist>", nullptr, true },
    { head + good, "not a property list with a dictionary at its root", false }, // truncated
    { "", "not a property list with a dictionary at its root", false },
    { "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "not a property list with a dictionary", false },
    { "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>events</key><string>x</string></dict></plist>",
      "its “events” is not a dictionary", false },
    { head + good + "<key>broken</key><string>x</string></dict></dict></plist>", "the event “broken”", true },
  };
  path::make_dir(support + "Resources");
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.text);
    ASSERT_TRUE(path::set_content(file, test.text));
    // The capture starts right before the manager is made and is read right after, so the log
    // holds what reading the file printed and nothing from the chain that runs later.
    ks::test::stderr_capture_t capture;
    auto const scripts = manager();
    std::string const log = capture.text();
    if(test.warning)
    {
      EXPECT_NE(log.find("Warning: Ignoring the filter chain"), std::string::npos) << log;
      EXPECT_NE(log.find(file), std::string::npos) << log;
      EXPECT_NE(log.find(test.warning), std::string::npos) << log;
    }
    else
    {
      EXPECT_EQ(log.find("Warning: Ignoring"), std::string::npos) << log;
    }
    // A byte comparison after the manager has read the file, so even a rewrite with equal content
    // in another layout would show.
    EXPECT_EQ(path::content(file), test.text);
    calls.clear();
    // Every case sends the same request. The first one leaves "ABC\n" in the cache, which would
    // otherwise answer the cases that expect a failure.
    scripts::clear_event_cache();
    answer_t const answer = ask(*scripts, "upper", "abc\n");
    if(test.chain_runs)
    {
      EXPECT_EQ(answer.result, event_callback_t::kRunning);
      wait_for_calls(1);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].second, "ABC\n");
    }
    else
    {
      EXPECT_EQ(answer.result, event_callback_t::kFailed); // no chain leads from canonical to html
    }
  }
}

// A chain runs once for equal requests; callers wait for it, later ones get
// the cached text, and no callback runs inside the request.
TEST_F(scripts_test_t, ChainsRunOnceAndAnswerFromTheCache)
{
  // The formats have to join up: wrap leads from canonical to html, and upper takes html and gives
  // html.
  ks::test::installed_items_t const items({ filter(wrap, "printf '<p>'; cat; printf '</p>'"),
    filter(upper, "tr a-z A-Z", "html", "html") });
  auto const scripts = manager({ { "e", chain({ wrap, upper }) } });
  answer_t const first = ask(*scripts, "e", "hello");
  // The loop has not been pumped since the first request, so its result cannot have been delivered
  // yet. This request joins the run under way instead of starting another.
  answer_t const second = ask(*scripts, "e", "hello");
  EXPECT_EQ(first.result, event_callback_t::kRunning);
  EXPECT_EQ(first.details.at("status"), "Running command");
  EXPECT_EQ(second.result, event_callback_t::kRunning);
  EXPECT_EQ(second.details.at("status"), "Waiting for result");
  EXPECT_TRUE(calls.empty());
  wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // The capital tags prove the order: "hello" becomes "<p>hello</p>" and then "<P>HELLO</P>". With
  // the steps swapped the tags would have stayed small.
  EXPECT_EQ(calls[0], std::make_pair(true, std::string("<P>HELLO</P>")));
  EXPECT_EQ(calls[1], calls[0]);
  answer_t const third = ask(*scripts, "e", "hello");
  EXPECT_EQ(third.result, event_callback_t::kReady);
  EXPECT_EQ(third.output, "<P>HELLO</P>");
  EXPECT_EQ(third.details.at("status"), "Cache");
  // Other variables are another request.
  std::string output;
  event_callback_t::details_t details;
  // This callback drops its text on purpose. It leaves calls as it is, so the wait for a third
  // entry below is not ended by this request's result.
  EXPECT_EQ(scripts->handle_event(scripts::kAsynchronousAllowed, -1, "e", "hello", output, input::canonical, output::html, details,
    { { "CODE_LANGUAGE", "c" } }, [](bool, std::string const&) { }), event_callback_t::kRunning);
  // A change of the installed bundles drops what was cached.
  bundles::set_index(bundles::all_items(), { });
  // The items set above are the ones already installed, so the setting of an index is enough to
  // empty the cache, whether or not the commands differ.
  EXPECT_EQ(ask(*scripts, "e", "hello").result, event_callback_t::kRunning);
  wait_for_calls(3);
}

// Every way a chain can end calls its callbacks, later, and a failure is
// answered from the cache afterwards.
TEST_F(scripts_test_t, EveryChainCompletes)
{
  // The filters print nothing, print but exit with 200, declare that they discard, print a fixed
  // byte sequence, or have an argument the runner cannot parse. The last is written out in full
  // because filter() would put a shell line in front of its command. That of exit200 does echo its
  // input, yet the chain is reported as empty.
  ks::test::installed_items_t const items({ filter(silent, "cat >/dev/null"), filter(exit200, "cat; exit 200"),
    filter(discard, "cat", "canonical", "discard"), filter(marker, "cat >/dev/null; printf '\\357\\277\\277'"),
    { script_filter, bundles::kItemTypeCommand, { { "uuid", script_filter }, { "input", "canonical" }, { "output", "html" },
      { "command", "#!/javascript_runner no quotes" } } } });
  // One event per ending, so that the event name alone selects how the chain fails. In "discard" a
  // second filter follows the discarding one, to show that the chain ends there properly too.
  auto const scripts = manager({ { "silent", chain({ silent }) }, { "exit200", chain({ exit200 }) },
    { "discard", chain({ discard, silent }) }, { "marker", chain({ marker }) }, { "script", chain({ script_filter }) } });
  struct case_t {
    char const* event;
    // Only the end is compared, so the callback's text may have other words in front.
    char const* error; // the end of the failure text
  };
  case_t const cases[] = {
    { "silent", "Error: Output unexpectedly empty\n" },
    { "exit200", "Error: Output unexpectedly empty\n" },
    { "discard", "Error: Output unexpectedly empty\n" }, // a discarding filter delivers nothing
    { "marker", "Error: The filter chain produced no usable result\n" },
    { "script", "Warning: Cannot parse argument to javascript_runner" },
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.event);
    // The wait below counts all entries, so one left by the previous case would end it at once.
    calls.clear();
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(ask(*scripts, test.event, "input").result, event_callback_t::kRunning);
    EXPECT_TRUE(calls.empty()); // never inside the request
    wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].first);
    EXPECT_TRUE(calls[0].second.ends_with(test.error)) << calls[0].second;
    // The same request again is answered directly as a failure, with the text the callback got
    // kept in the details. Failures are therefore remembered like results, and the priority is
    // "low" here, against "medium" for a format that cannot be reached.
    answer_t const again = ask(*scripts, test.event, "input");
    EXPECT_EQ(again.result, event_callback_t::kFailed);
    EXPECT_EQ(again.details.at("#priority"), "low");
    EXPECT_EQ(again.details.at("error output"), calls[0].second);
  }
}

// Script filters go to the interface's hidden runner with their own script
// file only; the language travels beside the input.
TEST_F(scripts_test_t, ScriptFiltersGoToTheRunnerWithTheirScriptOnly)
{
  // The line after the interpreter has two quoted arguments: the script file, with a variable in
  // its path, and a word handed on to the script.
  ks::test::installed_items_t const items({ { script_filter, bundles::kItemTypeCommand, { { "uuid", script_filter },
    { "input", "canonical" }, { "output", "html" },
    { "command", "#!/javascript_runner \"${KS_SHARED_SUPPORT}/style.js\" \"highlight\"" } } } });
  auto const scripts = manager({ { "js", chain({ script_filter }) } });
  struct call_t {
    std::string identifier, path, argument;
    plist::any_t input;
  };
  std::vector<call_t> runs;
  // The runner is shared by the process, and the one set here refers to the local runs. The
  // previous one is kept so that it can be put back before runs goes away.
  javascript::runner_t const previous = javascript::set_runner(
    [&](std::string const& identifier, std::string const& path, std::string const& argument, plist::any_t const& input,
      std::function<void(bool, std::string const&)> completion) {
      runs.push_back({ identifier, path, argument, input });
      // The completion is queued instead of called here, so it arrives after the runner has
      // returned. The block holds its own copy, because the parameter no longer exists when the
      // block runs.
      vez::dispatch::main_queue().async([completion] { completion(true, "<b>styled</b>"); });
    });
  std::string output;
  event_callback_t::details_t details;
  scripts->handle_event(scripts::kAsynchronousAllowed, -1, "js", "x = 1", output, input::canonical, output::html, details,
    { { "CODE_LANGUAGE", "c" } }, [this](bool success, std::string const& text) { calls.emplace_back(success, text); });
  wait_for_calls(1);
  // Put back before the first ASSERT, since a failing ASSERT leaves the test at once and the
  // runner would go on pointing at a dead local.
  javascript::set_runner(previous);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].identifier, script_filter);
  // The variable in the command has been replaced by the application's shared support folder; the
  // runner gets a finished path.
  EXPECT_EQ(runs[0].path, vez::application_t::path("Contents/SharedSupport") + "/style.js");
  EXPECT_EQ(runs[0].argument, "highlight");
  // The request's variables arrive under "env" and the text under "input", as data next to the
  // argument and not as part of it. Both sides are turned into text for the comparison.
  EXPECT_EQ(plist::to_s(runs[0].input), plist::to_s(plist::dictionary_t{ { "env", plist::dictionary_t{ { "CODE_LANGUAGE", "c" } } },
    { "input", "x = 1" } }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(true, std::string("<b>styled</b>")));
}

// The cache has two limits, one for the sum of all results and one for a single result. The first
// half fills it with results that fit one by one but not together, the second asks for one that is
// too large by itself.
TEST_F(scripts_test_t, TheCacheIsBounded)
{
  ks::test::installed_items_t const items({ filter(big, "cat; head -c 700000 /dev/zero | tr '\\0' x") });
  auto const scripts = manager({ { "big", chain({ big }) } });
  for(int i = 0; i < 9; ++i)
  {
    calls.clear();
    // The number makes each request a new one; a repeated input would be answered from the cache
    // and add nothing.
    ask(*scripts, "big", "input " + std::to_string(i));
    wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].first);
    // Checked after every result and not just at the end, so the sum may not rise above the limit
    // even for a while.
    EXPECT_LE(scripts::cached_result_bytes(), scripts::cache_total_limit);
  }
  // The input has 7 bytes and the filter adds 700000, so each result takes 700007 bytes and nine
  // would take 6300063. A count below nine shows that not all of them stayed.
  EXPECT_LT(scripts::cached_result_count(), 9u);

  // The same identifier with a longer output: "huge" and 1100000 more bytes make 1100004.
  ks::test::installed_items_t const huge({ filter(big, "cat; head -c 1100000 /dev/zero | tr '\\0' x") });
  auto const again = manager({ { "big", chain({ big }) } });
  calls.clear();
  // Counted after the new command is installed, because a change of the bundles empties the cache.
  // The number has to be the one this request starts from.
  size_t const before = scripts::cached_result_count();
  ask(*again, "big", "huge");
  wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // A result too large to be kept still reaches the caller; the limit concerns storing, not
  // delivering.
  EXPECT_GT(calls[0].second.size(), scripts::cache_entry_limit);
  // The large result adds no entry and pushes none out.
  EXPECT_EQ(scripts::cached_result_count(), before);
}

// The shipped chains of code, formulas and diagrams: the default bundle's
// filters style a block with its colours inline, write MathML, draw SVG and
// inline stylesheets.
TEST_F(scripts_test_t, TheShippedCodeStyleChainStylesCode)
{
  plist::cache_t cache(bundles::prune_dictionary);
  // Only the last bundle folder is read, so commands from the folders before it cannot take part.
  // The list of folders must not be empty, or back() has nothing to return.
  auto const [items, menus] = bundles::create_bundle_index({ bundles::bundle_folders().back() }, cache);
  bundles::set_index(items, menus);
  // The user's choices of the composer pane.
  vez::defaults::set("KsBundleCommandForCodeStyling", "D0B53946-98C1-45D9-A11E-8467656719B0");
  vez::defaults::set("KsBundleCommandForDiagramGeneration", "D1A6A4A3-0E7C-4B53-8F1D-6A2C9E0B7D21");
  // No events are passed, so no user file is written and the events asked for below run the
  // shipped chains.
  auto const scripts = manager();
  std::string output;
  event_callback_t::details_t details;
  // The second language is unknown and contains shell syntax. It travels as the value of a
  // variable, and the chain has to succeed with it as well; coloured spans are required just for
  // "c".
  for(char const* language : { "c", "no such language; rm -rf" })
  {
    SCOPED_TRACE(language);
    calls.clear();
    EXPECT_EQ(scripts->handle_event(scripts::kAsynchronousAllowed, -1, "code_style", "int x = 1; /* <b> */\n", output,
      input::canonical, output::html, details, { { "CODE_LANGUAGE", language } },
      [this](bool success, std::string const& text) { calls.emplace_back(success, text); }), event_callback_t::kRunning);
    wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].first) << calls[0].second;
    // The code contains "<b>" inside a comment. It has to come out escaped, and the next check
    // makes sure that it does not also appear as a real tag.
    EXPECT_NE(calls[0].second.find("&lt;b&gt;"), std::string::npos) << calls[0].second;
    EXPECT_EQ(calls[0].second.find("<b>"), std::string::npos) << calls[0].second;
    if(std::string(language) == "c")
      EXPECT_NE(calls[0].second.find("<span style=\""), std::string::npos) << calls[0].second;
  }
  // Formulas: MathML, and no file read for them.
  vez::defaults::set("KsBundleCommandForMathStyling", "A23ECCED-ACB7-41A0-9FC3-6FC439BC817D");
  // The second formula asks for a file to be read in. It has to be answered with success all the
  // same, while "root:", which such a file would bring along, must be missing from the text.
  for(char const* formula : { "x^2 + \\frac{a}{b}", "\\input{/etc/passwd} y" })
  {
    SCOPED_TRACE(formula);
    calls.clear();
    scripts->handle_event(scripts::kAsynchronousAllowed, -1, "texmath_style", formula, output, input::canonical, output::html,
      details, { { "MATH_MODE", "inline" } }, [this](bool success, std::string const& text) { calls.emplace_back(success, text); });
    wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].first) << calls[0].second;
    if(std::string(formula).starts_with("x"))
      EXPECT_TRUE(calls[0].second.starts_with("<math display=\"inline\"")) << calls[0].second;
    EXPECT_EQ(calls[0].second.find("root:"), std::string::npos) << calls[0].second;
  }
  // Inlining: style rules become attributes; a linked stylesheet is not fetched.
  vez::defaults::set("KsBundleCommandForEmbeddingMethod", "D854B95F-FF5B-4193-B5AA-8E0DF1CF9F43");
  calls.clear();
  // The style rule and the linked stylesheet stand side by side in one head, so a single run shows
  // both treatments.
  scripts->handle_event(scripts::kAsynchronousAllowed, -1, "inline_css",
    "<!DOCTYPE html>\n<html><head><style>p.k { color: red; }</style><link rel=\"stylesheet\" href=\"http://127.0.0.1:9/x.css\">"
    "</head><body><p class=\"k\">Hi</p></body></html>", output, input::html, output::html, details,
    [this](bool success, std::string const& text) { calls.emplace_back(success, text); });
  wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].first) << calls[0].second;
  EXPECT_NE(calls[0].second.find("<p class=\"k\" style=\"color: red;\">Hi</p>"), std::string::npos) << calls[0].second;
  // Even the link element is gone from the result, not just left unread.
  EXPECT_EQ(calls[0].second.find("x.css"), std::string::npos) << calls[0].second;
  // Sanitizing: scripts, handlers and script links go; styles and links stay.
  calls.clear();
  scripts->handle_event(scripts::kAsynchronousAllowed, -1, "sanitize_html",
    "<p onclick=\"x()\" style=\"color: red\">Hi<script>alert(1)</script><a href=\"javascript:x\">l</a>"
    "<a href=\"https://e.org\">ok</a></p>", output, input::html, output::html, details,
    [this](bool success, std::string const& text) { calls.emplace_back(success, text); });
  wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].first) << calls[0].second;
  // The handler on the paragraph is dropped and its style is kept, written with a closing
  // semicolon. The script tags go but their text stays as plain text, "Hi" followed by "alert(1)".
  // The first link loses its address and stays as a bare element, the second is left whole.
  EXPECT_EQ(calls[0].second, "<p style=\"color: red;\">Hialert(1)<a>l</a><a href=\"https://e.org\">ok</a></p>");
  // Diagrams: an SVG element, or Graphviz's error for a text that is no diagram.
  struct diagram_t {
    char const* source;
    bool drawn;
    char const* found;
  };
  // The second source breaks off after the arrow. That chain reports a failure, and its text has
  // to name the reason.
  for(diagram_t const& test : { diagram_t{ "digraph { a -> b }", true, "<svg" }, diagram_t{ "digraph { a -> ", false, "syntax error" } })
  {
    SCOPED_TRACE(test.source);
    calls.clear();
    scripts->handle_event(scripts::kAsynchronousAllowed, -1, "generate_diagram", test.source, output, input::canonical,
      output::html, details, [this](bool success, std::string const& text) { calls.emplace_back(success, text); });
    wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, test.drawn);
    EXPECT_NE(calls[0].second.find(test.found), std::string::npos) << calls[0].second;
    // The drawing is placed inside an HTML page, where an XML declaration has no place.
    EXPECT_EQ(calls[0].second.find("<?xml"), std::string::npos);
  }
  // The index outlives the test, so one with a lone separator takes the place of the shipped
  // commands.
  bundles::set_index({ bundles::item_t::menu_item_separator() }, { });
}

// A body with attributes becomes a div that carries them, a body without any gives just its
// content, and a text with no body tag comes back as it is. No manager or fixture is involved.
TEST(scripts_fragment, HtmlBecomesAnEmbeddableFragment)
{
  struct case_t {
    char const* document;
    char const* fragment;
  };
  // The first document has "<body>" inside a comment in its head, so a plain search for the tag
  // would cut at the wrong place.
  case_t const cases[] = {
    { "<!DOCTYPE html>\n<html><head><!-- <body> --><title>t</title></head><body class=\"k\"><p>x</p></body></html>\n",
      "<div class=\"k\"><p>x</p></div>" },
    { "<html><head></head><body><p>y</p></body></html>", "<p>y</p>" },
    { "<p>z</p>", "<p>z</p>" },
  };
  for(case_t const& test : cases)
    EXPECT_EQ(scripts::html_fragment(test.document), test.fragment) << test.document;
}

// Event scripts: which scripts run, on which messages.
TEST_F(scripts_test_t, EventScriptsActOnTheMessagesTheySelect)
{
  auto const scripts = manager();
  int32_t const alpha = add_message("Alpha", inbox);
  int32_t const beta = add_message("Beta", inbox);
  int32_t const gamma = add_message("Gamma", archive);
  // Each script sets a flag of its own, so the flags on a message tell afterwards which scripts
  // ran on it.
  auto flagging = [](char const* flag) {
    return plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ flag } } } };
  };

  // Rejected and odd registrations.
  {
    // A script without events and a disabled one are both refused, which shows as a null
    // identifier.
    ks::test::stderr_capture_t capture;
    EXPECT_TRUE(scripts->add_script(plist::dictionary_t{ { "actions", flagging("$A") } }).is_null());
    EXPECT_TRUE(scripts->add_script(plist::dictionary_t{ { "events", plist::array_t{ "account.synchronized" } },
      { "disabled", true } }).is_null());
    EXPECT_NE(capture.text().find("Warning: No events found in command"), std::string::npos);
  }
  // The list holds a number instead of a name, but it is not empty, so the script is accepted.
  EXPECT_FALSE(scripts->add_script(plist::dictionary_t{ { "events", plist::array_t{ 5 } } }).is_null());
  plist::dictionary_t const fixed{ { "uuid", "11111111-2222-3333-4444-0000000000AA" },
    { "events", plist::array_t{ "account.synchronized" } }, { "select", "subject = 'Alpha'" }, { "actions", flagging("$Filtered") } };
  vez::uuid_t const first = scripts->add_script(fixed);
  EXPECT_FALSE(first.is_null());
  EXPECT_TRUE(scripts->add_script(fixed).is_null());

  std::string log;
  {
    ks::test::stderr_capture_t capture;
    // The script is registered in spite of its unreadable selection and then runs on the event's
    // messages without one, which is why beta gets "$Everything" below.
    scripts->add_script(plist::dictionary_t{ { "events", plist::array_t{ "account.synchronized" } }, { "select", "subject = (" },
      { "actions", flagging("$Everything") } });
    log = capture.text();
  }
  EXPECT_NE(log.find("Warning: Failed to parse select string: 'subject = ('"), std::string::npos) << log;
  // This selection is a query over the whole store, unlike the plain condition of the first
  // script. Its identifier is kept to address this script alone later on.
  vez::uuid_t const full = scripts->add_script(plist::dictionary_t{ { "events", plist::array_t{ "account.synchronized" } },
    { "select", "$Msgs.filter(#source = '" + std::string(archive) + "')" }, { "actions", flagging("$Archived") } });

  // The null identifier addresses all registered scripts. Gamma matches the archive query but is
  // not in the set given here, so a script acts on the messages that are in both.
  scripts->old_handle_event(id_set_t{ alpha, beta }, "account.synchronized", vez::uuid_t());
  pump();
  EXPECT_TRUE(controller->get_flag_state(alpha, "$Filtered"));
  EXPECT_FALSE(controller->get_flag_state(beta, "$Filtered"));
  EXPECT_TRUE(controller->get_flag_state(beta, "$Everything"));
  EXPECT_FALSE(controller->get_flag_state(gamma, "$Archived")); // not among the event's messages

  // A second event is not answered from the first one's selection.
  scripts->old_handle_event(id_set_t{ gamma }, "account.synchronized", full);
  // The actions are carried out by the main loop, so flags are read after it has been pumped.
  pump();
  EXPECT_TRUE(controller->get_flag_state(gamma, "$Archived"));
  EXPECT_FALSE(controller->get_flag_state(gamma, "$Filtered")); // only the script named ran
  EXPECT_FALSE(controller->get_flag_state(gamma, "$Everything"));

  scripts->remove_script(first);
  EXPECT_TRUE(scripts->add_script(fixed).is_null()); // an identifier counts once per process
}

// A script of "selection.added" runs when its query gains messages, once,
// and removals trigger nothing.
TEST_F(scripts_test_t, SelectionScriptsFollowTheirQuery)
{
  auto const scripts = manager();
  int32_t const alpha = add_message("Alpha", inbox);
  pump();
  // The script is added while the archive is still empty, so the move below is what first brings a
  // message into its query. It also names "selection.removed", to show that this event does
  // nothing.
  scripts->add_script(plist::dictionary_t{ { "events", plist::array_t{ "selection.added", "selection.removed" } },
    { "select", "$Msgs.filter(#source = '" + std::string(archive) + "')" },
    { "actions", plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "$Arrived" } } } } } });
  pump();
  controller->move_messages(id_set_t{ alpha }, archive);
  pump();
  EXPECT_TRUE(controller->get_flag_state(alpha, "$Arrived"));
  // The flag is taken off before the message leaves the archive. If it were there again
  // afterwards, the removal would have run the script.
  controller->change_flags(id_set_t{ alpha }, { }, { "$Arrived" });
  controller->move_messages(id_set_t{ alpha }, inbox);
  pump();
  EXPECT_FALSE(controller->get_flag_state(alpha, "$Arrived"));
}

} // namespace

namespace {

// A Markdown draft with code, a formula and a diagram through the generator
// and the shipped chains: it comes back styled, drawn and inlined.
TEST_F(scripts_test_t, AMarkdownDraftComesBackStyledAndInlined)
{
  plist::cache_t cache(bundles::prune_dictionary);
  auto const [items, menus] = bundles::create_bundle_index({ bundles::bundle_folders().back() }, cache);
  bundles::set_index(items, menus);
  vez::defaults::set("KsBundleCommandForCodeStyling", "D0B53946-98C1-45D9-A11E-8467656719B0");
  vez::defaults::set("KsBundleCommandForMathStyling", "A23ECCED-ACB7-41A0-9FC3-6FC439BC817D");
  vez::defaults::set("KsBundleCommandForDiagramGeneration", "D1A6A4A3-0E7C-4B53-8F1D-6A2C9E0B7D21");
  vez::defaults::set("KsBundleCommandForEmbeddingMethod", "D854B95F-FF5B-4193-B5AA-8E0DF1CF9F43");
  // Asks for styles to be written into the elements, which the last checks rely on.
  vez::defaults::set("KsHTMLStylingMethod", "inline");
  auto const scripts = manager();

  auto text = std::make_shared<text_body_t>();
  // Each fenced block goes to another chain by its label: "c" for code, "math" for the formula,
  // "diagram" for the drawing.
  text->text = "Hello *you*.\n\n```c\nint x = 1;\n```\n\n```math\nx^2\n```\n\n```diagram\ndigraph { a -> b }\n```\n";
  text->markup = "markdown";
  text->markup_alternative = "html";
  std::vector<std::pair<bool, html::result_t>> results;
  html::generate(scripts.get(), html::kAlternativeName, std::make_shared<uuid_provider_t>(), nullptr,
    "p { color: #123456; }", text, html::kMarkup | html::kPersistent,
    [&](bool complete, html::result_t const& result) { results.emplace_back(complete, result); });
  // The generator may report more than once, with complete false for a result that is not final.
  // The wait ends when the latest report is complete, and has 60 seconds because several commands
  // run.
  vez::dispatch::main_loop::pump_until([&] { return !results.empty() && results.back().first; }, std::chrono::seconds(60));
  ASSERT_FALSE(results.empty());
  ASSERT_TRUE(results.back().first);
  std::string const& html = results.back().second.html;
  EXPECT_NE(html.find("<pre class=\"highlighted\"><code><span style=\""), std::string::npos) << html; // code
  EXPECT_NE(html.find("<math display=\"block\"><mrow>"), std::string::npos) << html;                  // formula
  EXPECT_NE(html.find("<div class=\"diagram\""), std::string::npos) << html;                            // diagram
  EXPECT_NE(html.find("<svg"), std::string::npos) << html;
  // The rule passed to the generator has become an attribute of the paragraph, and the check after
  // it makes sure that no style element is left.
  EXPECT_NE(html.find("style=\"color: #123456;\">Hello <em>you</em>"), std::string::npos) << html;      // inlined
  EXPECT_EQ(html.find("<style"), std::string::npos) << html;
  bundles::set_index({ bundles::item_t::menu_item_separator() }, { });
}

} // namespace
