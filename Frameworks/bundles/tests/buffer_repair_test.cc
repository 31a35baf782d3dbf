#include "grammar_fixture.h"

#include <bundles/buffer.h>
#include <test_support/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

using bundles::test::grammars_t;
using bundles::test::uuid_of;

namespace {

// Runs the cycle's work by hand: each background job and each delivery waits
// until the test lets it run.
struct manual_executor_t {
  std::deque<std::function<void()>> jobs, deliveries;

  ng::executor_t executor()
  {
    return { [this](std::function<void()> block) { jobs.push_back(std::move(block)); },
      [this](std::function<void()> block) { deliveries.push_back(std::move(block)); } };
  }

  // One job and its delivery; false when nothing waited.
  bool step()
  {
    if(jobs.empty())
      return false;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
    deliver();
    return true;
  }

  void deliver()
  {
    while(!deliveries.empty())
    {
      auto delivery = std::move(deliveries.front());
      deliveries.pop_front();
      delivery();
    }
  }

  size_t run(size_t limit = 100000)
  {
    size_t count = 0;
    while(count < limit && step())
      ++count;
    return count;
  }
};

struct parse_recorder_t : ng::callback_t {
  void did_parse(size_t from, size_t to) override { calls.emplace_back(from, to); }
  std::vector<std::pair<size_t, size_t>> calls;
};

std::string const paren_grammar = R"g({ scopeName = "source.p"; patterns = (
  { begin = "\\("; end = "\\)"; name = paren; patterns = ( { match = x; name = ex; } ); },
  { match = "\\Aa"; name = first; },
  { match = "\\d+"; name = num; } ); })g";

// A buffer with the grammar, parsing by hand.
struct repair_fixture_t {
  explicit repair_fixture_t(std::string const& text, std::string const& grammar = paren_grammar)
  {
    item = grammars.add(uuid_of(1), grammar);
    buffer.set_executor(manual.executor());
    buffer.insert(0, text);
    buffer.add_callback(&recorder);
    buffer.set_grammar(item);
  }
  ~repair_fixture_t() { buffer.remove_callback(&recorder); }

  grammars_t grammars;
  bundles::item_ptr item;
  manual_executor_t manual;
  parse_recorder_t recorder;
  ng::buffer_t buffer;
};

std::string repeated_lines(size_t count, std::string const& line)
{
  std::string res;
  for(size_t i = 0; i < count; ++i)
    res += line + "\n";
  return res;
}

} // namespace

TEST(BufferRepair, ParsesTheTextIntoScopesAndMarkup)
{
  repair_fixture_t f("a(x\nx)a 12\na");
  EXPECT_EQ(ng::to_s(f.buffer), "«source.p»a(x\nx)a 12\na«/source.p»"); // nothing parsed while parsing is off
  f.buffer.set_async_parsing(true);
  EXPECT_EQ(f.manual.run(), 3u);
  EXPECT_EQ(ng::to_s(f.buffer), "«source.p»«first»a«/first»«paren»(«ex»x«/ex»\n«ex»x«/ex»)«/paren»a «num»12«/num»\na«/source.p»");
  EXPECT_EQ(f.buffer.xml_substr(5, 9), "<source.p><paren>)</paren>a <num>1</num></source.p>");
  EXPECT_EQ(f.buffer.scope(2), scope::context_t("source.p paren", "source.p paren ex"));
  EXPECT_EQ(f.buffer.scopes(4, 6), (std::map<size_t, scope::scope_t>{ { 0, scope::scope_t("source.p paren ex") }, { 1, scope::scope_t("source.p paren") }, { 2, scope::scope_t("source.p") } }));
  EXPECT_EQ(f.recorder.calls, (std::vector<std::pair<size_t, size_t>>{ { 0, 12 } }));
  EXPECT_TRUE(f.buffer.dirty().empty());
}

TEST(BufferRepair, NothingStartsWithoutTheConditions)
{
  repair_fixture_t f("a\nb");
  EXPECT_TRUE(f.manual.jobs.empty()); // parsing off
  f.buffer.set_async_parsing(true);
  ASSERT_EQ(f.manual.jobs.size(), 1u);
  f.buffer.initiate_repair(); // a line in flight
  EXPECT_EQ(f.manual.jobs.size(), 1u);
  f.manual.run();
  f.buffer.initiate_repair(); // nothing dirty
  EXPECT_TRUE(f.manual.jobs.empty());
}

// After a grammar change only the root scope and the first line remain.
TEST(BufferRepair, GrammarChangeStartsOverFromTheFirstLine)
{
  repair_fixture_t f("(x\nx)");
  f.buffer.set_async_parsing(true);
  f.manual.run();
  f.grammars.add(uuid_of(1), R"g({ scopeName = "source.q"; patterns = ( { match = x; name = q; } ); })g");
  EXPECT_EQ(f.buffer.scope_map().size(), 1u);
  EXPECT_EQ(scope::to_s(f.buffer.scope_map().begin()->second), "source.q");
  EXPECT_EQ(f.buffer.scope_map().begin()->first, -1);
  EXPECT_EQ(f.buffer.dirty().size(), 1u);
  EXPECT_EQ(f.buffer.dirty().begin()->first, 0);
  f.manual.run();
  EXPECT_EQ(ng::to_s(f.buffer), "«source.q»(«q»x«/q»\n«q»x«/q»)«/source.q»");
}

// A cascade of changed start states is told in batches of up to 11 lines.
TEST(BufferRepair, ListenersHearOncePerBatch)
{
  repair_fixture_t f(repeated_lines(24, "a") + "a");
  f.buffer.set_async_parsing(true);
  EXPECT_EQ(f.manual.run(), 25u);
  EXPECT_EQ(f.recorder.calls, (std::vector<std::pair<size_t, size_t>>{ { 0, 22 }, { 22, 44 }, { 44, 49 } }));

  struct row_t {
    std::vector<size_t> lines;
    std::vector<std::pair<size_t, size_t>> calls;
  };
  std::vector<row_t> const rows = {
    { { 1, 3 }, { { 2, 4 }, { 6, 8 } } },
    { { 1, 2 }, { { 2, 6 } } },
  };
  for(row_t const& row : rows)
  {
    f.buffer.set_async_parsing(false);
    for(size_t line : row.lines)
      f.buffer.replace(f.buffer.begin(line), f.buffer.begin(line) + 1, "a");
    f.recorder.calls.clear();
    f.buffer.set_async_parsing(true);
    f.manual.run();
    EXPECT_EQ(f.recorder.calls, row.calls);
  }
}

// An edit while a line is in flight makes its result stale: it is not
// applied, and parsing starts again from the first dirty line.
TEST(BufferRepair, StaleResultsAreDroppedAfterAnEdit)
{
  repair_fixture_t f("1\n(\n3");
  f.buffer.set_async_parsing(true);
  f.manual.run();
  ASSERT_EQ(ng::to_s(f.buffer), "«source.p»«num»1«/num»\n«paren»(\n3«/paren»«/source.p»");

  f.buffer.replace(2, 3, "x"); // the paren goes; line 1 is in flight
  ASSERT_EQ(f.manual.jobs.size(), 1u);
  f.buffer.replace(0, 1, "22");
  auto job = std::move(f.manual.jobs.front());
  f.manual.jobs.pop_front();
  job();
  f.recorder.calls.clear();
  f.manual.deliver(); // stale: dropped, and the first dirty line starts again
  EXPECT_EQ(f.manual.jobs.size(), 1u);
  EXPECT_TRUE(f.buffer.parse_in_flight());
  f.manual.run();
  EXPECT_EQ(ng::to_s(f.buffer), "«source.p»«num»22«/num»\nx\n«num»3«/num»«/source.p»");
}

// A single-character edit parses only the lines whose state it changes.
TEST(BufferRepair, AnEditReparsesOnlyTheLinesItTouches)
{
  repair_fixture_t f(repeated_lines(200, "1 (x) 2"));
  f.buffer.set_async_parsing(true);
  EXPECT_EQ(f.manual.run(), 201u);
  f.recorder.calls.clear();
  size_t const middle = f.buffer.begin(100);
  f.buffer.replace(middle, middle + 1, "7");
  EXPECT_EQ(f.manual.run(), 1u);
  EXPECT_EQ(f.recorder.calls, (std::vector<std::pair<size_t, size_t>>{ { middle, middle + 8 } }));
  f.buffer.replace(middle + 2, middle + 3, "_"); // opens nothing, but removes a paren: the rest changes
  f.buffer.replace(middle + 4, middle + 5, "("); // ... and reopens it: the next line keeps its state
  EXPECT_LE(f.manual.run(), 3u);
}

// A result that comes back after the token was released changes nothing.
TEST(BufferRepair, LateResultsAfterTheTokenWentChangeNothing)
{
  manual_executor_t manual;
  {
    grammars_t grammars;
    auto item = grammars.add(uuid_of(1), paren_grammar);
    auto buffer = std::make_unique<ng::buffer_t>();
    buffer->set_executor(manual.executor());
    buffer->insert(0, "1");
    buffer->set_grammar(item);
    buffer->set_async_parsing(true);
    ASSERT_EQ(manual.jobs.size(), 1u);

    // A new grammar while the first line is in flight.
    buffer->set_grammar(item);
    ASSERT_EQ(manual.jobs.size(), 2u);
    auto stale = std::move(manual.jobs.front());
    manual.jobs.pop_front();
    stale();
    manual.deliver();
    EXPECT_TRUE(buffer->parse_in_flight());
    EXPECT_EQ(buffer->scope_map().size(), 1u);

    buffer.reset(); // destroyed with a job in flight
  }
  manual.run();
  EXPECT_TRUE(manual.jobs.empty());
}

TEST(BufferRepair, LastLineKeepsScopesAtItsEndAndTheFirstLineFlag)
{
  repair_fixture_t f("a\n(x)");
  f.buffer.set_async_parsing(true);
  f.manual.run();
  EXPECT_EQ(ng::to_s(f.buffer), "«source.p»«first»a«/first»\n«paren»(«ex»x«/ex»)«/paren»«/source.p»");
  auto last = f.buffer.scope_map().end();
  --last;
  EXPECT_EQ(last->first, 5); // the change at the end of the last line
  EXPECT_EQ(scope::to_s(last->second), "source.p");
  EXPECT_TRUE(f.buffer.dirty().empty());
  EXPECT_EQ(f.buffer.parser_states().size(), 3u); // the seed, line 1 and after the last line
}

TEST(BufferRepair, SymbolsFollowTheParsedScopes)
{
  grammars_t grammars;
  grammars.add(uuid_of(9), R"g({ scope = "entity.name"; settings = { showInSymbolList = 1; symbolTransformation = "s/^def\\s+//"; }; })g", bundles::kItemTypeSettings);
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.d"; patterns = ( { match = "def (\\w+)"; name = "entity.name"; captures = { 1 = { name = "entity.name.x"; }; }; }, { match = "class \\w+"; name = "meta.class"; } ); })g");
  manual_executor_t manual;
  ng::buffer_t buffer;
  buffer.set_executor(manual.executor());
  buffer.insert(0, "def foo\nx\ndef bar\nclass y");
  buffer.set_grammar(item);
  buffer.set_async_parsing(true);
  manual.run();
  // "entity.name.x" is matched by the selector too, so each definition is
  // one run of shown scopes: one symbol, named by the last scope's setting.
  EXPECT_EQ(buffer.symbols()->symbols(), (std::map<size_t, std::string>{ { 0, "foo" }, { 10, "bar" } }));
}

TEST(BufferRepair, EditsThatDropStatesAreMendedByTheCascade)
{
  repair_fixture_t f("a\nb\nc");
  f.buffer.set_async_parsing(true);
  f.manual.run();
  ks::test::log_capture_t log;
  f.buffer.set_async_parsing(false);
  f.buffer.replace(2, 3, "b\n\nz"); // line 2 and after lose their states
  // Only the edited line is dirty and has its state: the cascade mends the rest.
  f.buffer.set_async_parsing(true);
  f.manual.run();
  EXPECT_TRUE(log.errors().empty());
  EXPECT_TRUE(f.buffer.dirty().empty());
}
