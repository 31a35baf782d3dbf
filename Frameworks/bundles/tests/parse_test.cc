/*
 * Feeds small grammars and lines to the parser and compares scopes, logged diagnostics and
 * returned states with known values. The table tests pass rule text through parse_with_rules,
 * which builds a grammar for that one call and gives back each line as markup. The others call
 * parse::parse or chain stack_t objects themselves, because they need the returned state, the raw
 * scope map or a depth that no line would give. Tests that count diagnostics create the log
 * capture before the grammar, so that messages from building and from parsing are both counted.
 */
#include "grammar_fixture.h"

#include <bundles/parse.h>
#include <test_support/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>

using bundles::test::grammars_t;
using bundles::test::parse_lines;
using bundles::test::uuid_of;
using bundles::test::count_containing;
using ::testing::HasSubstr;

namespace {

struct case_t {
  char const* name;
  std::string grammar; // the rule part of the dictionary
  std::vector<std::string> lines;
  std::vector<std::string> expected;
};

// Closes the rules into a dictionary whose top scope is source.t. Each call makes its own grammar,
// so a message that is given once per grammar is counted afresh. The lines go through that grammar
// in order, and a rule left open by one line goes on in the next.
std::vector<std::string> parse_with_rules(std::string const& rules, std::vector<std::string> const& lines)
{
  grammars_t grammars;
  auto item = grammars.add(uuid_of(1), "{ scopeName = \"source.t\"; " + rules + " }");
  parse::grammar_t grammar(item);
  return parse_lines(grammar, lines);
}

} // namespace

TEST(Parse, SmallGrammarsGiveTheExpectedScopes)
{
  // The expected markup leaves out source.t, the scope of the whole line. In the first case "ab a"
  // matches at offset 0 with both groups and at offset 3 without group 2, so the second match
  // shows only the scope one. In the back reference case the end pattern becomes EOF, so the line
  // END stays inside body.
  std::vector<case_t> const cases = {
    { "captures by number, a group that took no part gets nothing",
      R"g(patterns = ( { match = "(a)(b)?"; name = m; captures = { 1 = { name = one; }; 2 = { name = two; }; }; } );)g",
      { "ab a" }, { "«m»«one»a«/one»«two»b«/two»«/m» «m»«one»a«/one»«/m»" } },
    { "an end with a back reference closes only on the same text",
      R"g(patterns = ( { begin = "<<(\\w+)"; end = "\\1"; name = here; contentName = body; } );)g",
      { "<<EOF x", "END", "EOF y" }, { "«here»<<EOF«body» x«/body»«/here»", "«here»«body»END«/body»«/here»", "«here»EOF«/here» y" } },
    { "a while rule that fails is dropped with every frame inside it",
      R"g(patterns = ( { begin = "^>"; while = "^>"; name = quote; patterns = ( { match = x; name = ex; }, { begin = "\\*"; while = "\\*"; name = star; } ); } );)g",
      { "> x", "> *x", "x" }, { "«quote»> «ex»x«/ex»«/quote»", "«quote»> «star»*x«/star»«/quote»", "x" } },
    { "of two rules at one offset the first listed wins",
      R"g(patterns = ( { match = ab; name = first; }, { match = a; name = second; } );)g",
      { "abc" }, { "«first»ab«/first»c" } },
    { "an injection with the top scope on the left wins over both",
      R"g(patterns = ( { match = ab; name = first; }, { match = a; name = second; } ); injections = { "L:source.t" = { match = abc; name = inj; }; };)g",
      { "abc" }, { "«inj»abc«/inj»" } },
    { "an end pattern applied last lets the own patterns win",
      R"g(patterns = ( { begin = "\\["; end = "\\]"; name = b; applyEndPatternLast = 1; patterns = ( { match = "\\]\\]"; name = esc; } ); } );)g",
      { "[a]]b]" }, { "«b»[a«esc»]]«/esc»b]«/b»" } },
    { "names are format strings over the captures",
      R"g(patterns = ( { match = "(\\w+)="; name = "key.${1:/downcase}"; } );)g",
      { "AB=1" }, { "«key.ab»AB=«/key.ab»1" } },
    { "a \\G rule matches only where its frame's begin ended",
      R"g(patterns = ( { begin = a; end = "$"; name = r; patterns = ( { match = "\\Gb"; name = g; } ); } );)g",
      { "abb ab" }, { "«r»a«g»b«/g»b ab«/r»" } },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(parse_with_rules(c.grammar, c.lines), c.expected) << c.name;
}

TEST(Parse, EmptyMatchRuleLogsOnceAndTheLineGoesOn)
{
  ks::test::log_capture_t log;
  // The lookahead matches without consuming a byte at offsets 1 and 3 of "abab". The rule listed
  // after it still gets both b characters, and the two empty matches together give one message.
  EXPECT_EQ(parse_with_rules(R"g(patterns = ( { match = "(?=b)"; name = e; }, { match = b; name = bee; } );)g", { "abab" }),
    std::vector<std::string>{ "a«bee»b«/bee»a«bee»b«/bee»" });
  EXPECT_EQ(count_containing(log.errors(), "No bytes parsed by rule ‘e’"), 1u);
}

TEST(Parse, ReturnedStateEqualsWhenTheLineIsParsedAgain)
{
  grammars_t grammars;
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.t"; patterns = ( { begin = "\\("; end = "\\)"; name = p; } ); })g");
  parse::grammar_t grammar(item);
  parse::stack_ptr const seed = grammar.seed();
  // Drops the scopes, because only the state after the line matters here.
  auto parse_with = [&](parse::stack_ptr start, std::string const& line) {
    std::map<size_t, scope::scope_t> scopes;
    return parse::parse(line.data(), line.data() + line.size(), start, scopes, false);
  };
  parse::stack_ptr const open = parse_with(seed, "a(b");
  parse::stack_ptr const again = parse_with(seed, "a(b");
  // Two parses make two objects, so the equality checked next has to come from their contents and
  // not from their addresses.
  EXPECT_NE(open.get(), again.get());
  EXPECT_TRUE(*open == *again);
  EXPECT_FALSE(*open == *seed);
  // The closing parenthesis ends the frame that "a(b" left open, which brings back a state equal
  // to the seed.
  EXPECT_TRUE(*parse_with(open, "c)") == *seed);
}

TEST(Parse, LineIsCutAt4096BytesOnACharacterBoundary)
{
  struct row_t {
    char const* name;
    std::vector<unsigned char> tail; // the bytes that end at offset 4096 + extra
    size_t expected;
  };
  std::vector<row_t> const rows = {
    { "ASCII", { 'a' }, 4096 },
    { "byte 4095 starts a two-byte character", { 0xC3, 0xA9 }, 4095 },
    { "a three-byte character across the limit", { 0xE2, 0x82, 0xAC }, 4094 },
    { "a four-byte character that ends at the limit", { 0xF0, 0x9F, 0x98, 0x80 }, 4096 },
    { "lead byte 0xFE", { 0xFE, 0x80 }, 4095 },
    { "lead byte 0xFF", { 0xFF, 0x80 }, 4095 },
    { "only continuation bytes", { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80 }, 4096 },
  };
  for(row_t const& row : rows)
  {
    // The tail's first byte sits at 4096 - 1 for characters cut by the limit.
    size_t const start = row.tail.size() == 4 ? 4092 : (row.tail.size() == 3 ? 4094 : (row.tail.size() == 8 ? 4090 : 4095));
    std::string line(start, 'a');
    line.append(row.tail.begin(), row.tail.end());
    // The text after the tail makes each line longer than the limit, so a result of 4096 cannot
    // come from the line's own end.
    line.append(1000, 'a');
    EXPECT_EQ(parse::parse_length(line.data(), line.data() + line.size()), row.expected) << row.name;
  }

  grammars_t grammars;
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.t"; patterns = ( { match = b; name = bee; } ); })g");
  parse::grammar_t grammar(item);
  // The b characters fill offsets 4000 to 4999, and 96 of them lie below 4096.
  std::string const line = std::string(4000, 'a') + std::string(1000, 'b');
  std::map<size_t, scope::scope_t> scopes;
  parse::parse(line.data(), line.data() + line.size(), grammar.seed(), scopes, true);
  // The last element of an empty map must not be read, so an empty result ends the test here.
  ASSERT_FALSE(scopes.empty());
  EXPECT_EQ(scopes.rbegin()->first, 4096u);
  EXPECT_EQ(scope::to_s(scopes.rbegin()->second), "source.t");
  EXPECT_EQ(scopes.size(), 2 + 96u); // 0, each b below the limit, 4096
}

// Grammars are user code: each broken one gives its diagnostic and the parse
// returns promptly with what it found.
TEST(Parse, HostileGrammarsAreDiagnosedAndBounded)
{
  // `times` is an exact count over all lines of the row: the include cycle has three lines and
  // still gives one message. An empty `diagnostic` leaves only the number of lines and the time to
  // be checked.
  struct row_t {
    char const* name;
    std::string grammar;
    std::vector<std::string> lines;
    std::string diagnostic;
    size_t times;
  };
  std::string const long_line(100000, '(');
  std::vector<row_t> const rows = {
    { "bad regular expression", R"g(patterns = ( { match = "(a"; name = bad; }, { match = b; name = ok; } );)g", { "ab" }, "Bad begin/match pattern for bad", 1 },
    { "zero-width begin that includes itself", R"g(patterns = ( { begin = "(?=a)"; end = z; patterns = ( { include = "$self"; } ); } );)g", { "aa", "a" }, "No bytes matched and recursive include", 2 },
    { "end that closes a zero-width begin in place", R"g(patterns = ( { begin = "(?=a)"; end = "(?=a)"; name = zw; } );)g", { "a" }, "No bytes parsed by rule ‘zw’", 1 },
    { "include cycle through injections", R"g(injections = { "source.t" = { include = "#a"; }; }; repository = { a = { include = "#b"; }; b = { include = "#a"; }; };)g", { "x", "y", "z" }, "Include cycle", 1 },
    { "captures that parse themselves", R"g(patterns = ( { match = "a+"; name = x; captures = { 0 = { patterns = ( { include = "$self"; } ); }; }; } );)g", { "aaa", "a" }, "Captures nested too deeply", 1 },
    { "begin rules nested without end", R"g(patterns = ( { begin = "\\("; end = "\\)"; name = p; patterns = ( { include = "$self"; } ); } );)g", { long_line, long_line }, "Begin rules nested too deeply", 1 },
    { "a backtracking explosion", R"g(patterns = ( { match = "(a|a?)+b"; name = x; } );)g", { std::string(4000, 'a') }, "", 0 },
  };
  for(row_t const& row : rows)
  {
    // Each row has its own capture, so messages of an earlier row are not counted again.
    ks::test::log_capture_t log;
    auto const started = std::chrono::steady_clock::now();
    std::vector<std::string> const markup = parse_with_rules(row.grammar, row.lines);
    EXPECT_EQ(markup.size(), row.lines.size()) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << row.name;
    if(!row.diagnostic.empty())
      EXPECT_EQ(count_containing(log.errors(), row.diagnostic), row.times) << row.name << ": " << ::testing::PrintToString(log.errors());
  }
}

// States of any depth compare and free without recursion.
TEST(Parse, DeepStatesCompareAndFreeIteratively)
{
  struct job_t {
    bool equal = false;
  } job;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the result travels through `arg`.
  auto body = [](void* arg) -> void* {
    auto* job = static_cast<job_t*>(arg);
    // The two chains share no frame, so comparing them has to walk all 200,000 levels.
    parse::stack_ptr a = std::make_shared<parse::stack_t>(nullptr, scope::scope_t("source.t"));
    parse::stack_ptr b = std::make_shared<parse::stack_t>(nullptr, scope::scope_t("source.t"));
    for(int i = 0; i < 200'000; ++i)
    {
      a = std::make_shared<parse::stack_t>(nullptr, scope::scope_t(), a);
      b = std::make_shared<parse::stack_t>(nullptr, scope::scope_t(), b);
    }
    job->equal = *a == *b;
    // The last references go away on this thread, so that freeing the chains also runs on the
    // small stack.
    a.reset();
    b.reset();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Divided by 200,000 levels, 512 KiB leaves under three bytes for each, so one nested call per
  // level would overflow the stack.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  // The join comes before `job` is read: it makes the thread's write visible and keeps `job` alive
  // as long as the thread uses it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.equal);
}
