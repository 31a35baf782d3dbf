/*
 * Checks what a format string yields for given variables, and how much work it may do on the way.
 * Most tests are tables of format, variables and expected text that go through one helper, which
 * parses and expands each row. The rest call the expand and replace shortcuts, or pass a lookup
 * function in place of a map to see which names are asked for. Log and stderr captures check what
 * is reported when a pattern does not compile or the work limit is hit. That limit outlives a
 * test, so the test that changes it puts it back.
 */
#include <foundation/format_string.h>
#include <foundation/format_string_expand.h>
#include <foundation/regexp.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <chrono>

using format_string::format_string_t;
using format_string::variable_map_t;

namespace {

struct expand_case_t {
  std::string format;
  variable_map_t variables;
  std::string expected;
};

// Uses EXPECT, so a wrong row does not hide the rows after it; the format in the message tells
// which row failed.
void expect_expansions(std::vector<expand_case_t> const& cases)
{
  for(auto const& c : cases)
    EXPECT_EQ(format_string_t(c.format).expand(c.variables), c.expected) << "format string: " << c.format;
}

} // namespace

// A variable set to the empty string counts as set. With a = "" the format ${a:-x} gives "" and
// ${a:+x} gives "x"; without a the two results swap. A plain reference to an unset variable gives
// nothing.
TEST(FormatStringExpand, DefinednessNotEmptiness)
{
  variable_map_t const empty_a = { { "a", "" } };
  variable_map_t const none = { };
  expect_expansions({
    { "${a:-x}",              empty_a,               "" },
    { "${a:-x}",              none,                  "x" },
    { "${a:x}",               none,                  "x" },
    { "${a:+x}",              empty_a,               "x" },
    { "${a:+x}",              none,                  "" },
    { "${a:?yes:no}",         empty_a,               "yes" },
    { "${a:?yes:no}",         none,                  "no" },
    { "[$a][${a}]",           none,                  "[][]" },
    { "${a:-${b:-deep}}",     none,                  "deep" },
    { "${a:-${b:-deep}}",     { { "b", "B" } },      "B" },
    { "${a:?$a!:$b?}",        { { "a", "A" } },      "A!" },
    { "(?1:one:none)",        { { "1", "" } },       "one" },
    { "(?1:one:none)",        none,                  "none" },
    { "$a$b",                 { { "a", "x" }, { "b", "y" } }, "xy" },
  });
}

TEST(FormatStringExpand, CallbackSeesEveryVisitedVariable)
{
  std::vector<std::string> asked;
  auto const variables = [&](std::string const& name) -> std::optional<std::string> {
    asked.push_back(name);
    if(name == "set")
      return std::string("S");
    return std::nullopt;
  };
  // In order: $set gives S; ${unset:-$set} asks for unset, then set, and gives S; ${set:+x} gives
  // x; the last one asks for unset, takes the second branch, asks for other and gives nothing.
  EXPECT_EQ(format_string_t("$set${unset:-$set}${set:+x}${unset:?y:$other}").expand(variables), "SSx");
  // Both order and repeats count. A name is looked up again at each use, and y's branch, which is
  // not taken, asks for nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{ "set", "unset", "set", "set", "unset", "other" }));
}

TEST(FormatStringExpand, CaseChanges)
{
  // Where a hex escape is followed by a letter such as e, the literal is split in two; otherwise
  // the compiler would read the e as one more hex digit.
  expect_expansions({
    { "$a\\u$b",              { { "a", "foo" }, { "b", "bar" } }, "fooBar" },
    { "\\Ufoo\\Ebar",         { },                   "FOObar" },
    { "\\LFoO\\EBaR",         { },                   "fooBaR" },
    { "\\lABC",               { },                   "aBC" },
    // A case change inside a taken branch acts on everything after it.
    { "x${c:+\\Uin}after",    { { "c", "" } },       "xINAFTER" },
    { "x${c:+\\Uin}after",    { },                   "xafter" },
    // Only the last of two case changes at the same place counts.
    { "\\u\\Lhello World",    { },                   "hello world" },
    { "\\L\\uhello World",    { },                   "Hello World" },
    { "\\u$e",                { { "e", "\xC3\xA9t\xC3\xA9" } }, "\xC3\x89t\xC3\xA9" },
    // The first character includes the combining marks after it.
    { "\\ue\xCC\x81x",        { },                   "E\xCC\x81x" },
    { "\\Ustra\xC3\x9F" "e",  { },                   "STRASSE" },
    { "\\u",                  { },                   "" },
  });
}

// In a replacement, a group of the pattern hides a variable of the same name, even when the group
// took no part in the match: for the b in "ab", ${1:-none} gives none although the map has a 1. A
// number above the last group, such as $9 with two groups, is looked up in the map.
TEST(FormatStringExpand, Substitutions)
{
  // x* matches the empty string at all four positions of "abc", so with g the result is -a-b-c-
  // and without it -abc.
  expect_expansions({
    { "${a/(\\w+)/\\u$1/g}",           { { "a", "hello world" } }, "Hello World" },
    { "${a/(\\w+)/\\u$1/}",            { { "a", "hello world" } }, "Hello world" },
    { "${a/x*/-/g}",                   { { "a", "abc" } },         "-a-b-c-" },
    { "${a/x*/-/}",                    { { "a", "abc" } },         "-abc" },
    { "${a/(a)|(b)/(?1:A:B)/g}",       { { "a", "ab" } },          "AB" },
    { "${a/(a)|(b)/[${1:-none}]/g}",   { { "a", "ab" }, { "1", "outer" } }, "[a][none]" },
    { "${a/(a)(b)/[$9]/}",             { { "a", "ab" }, { "9", "nine" } }, "[nine]" },
    { "${a/(a)(b)/[$9]/}",             { { "a", "ab" } },          "[]" },
    { "${a/b/$o/}",                    { { "a", "abc" }, { "o", "X" } }, "aXc" },
    { "${a/x/y/}",                     { },                        "" },
    { "${a/X/y/gi}",                   { { "a", "axAx" } },        "ayAy" },
    { "${a/a.b/-/s}",                  { { "a", "a\nb" } },        "a\nb" },
    { "${a/a.b/-/m}",                  { { "a", "a\nb" } },        "-" },
    { "${a/${p}/z/g}",                 { { "a", "a1b2" }, { "p", "[0-9]" } }, "azbz" },
    // Named groups are numbered too.
    { "${a/(?<user>\\w+)@(\\w+)/$user at $2 ($1)/}", { { "a", "me@host" } }, "me at host (me)" },
    { "${a/\\//|/g}",                  { { "a", "a/b/c" } },       "a|b|c" },
    // Case changes in a replacement stay inside that replacement.
    { "${a/b/\\U$0/g}c",               { { "a", "abab" } },        "aBaBc" },
    // An empty match steps over whole characters, never into one.
    { "${a/x*/-/g}",                   { { "a", "\xC3\xA9" } },    "-\xC3\xA9-" },
    // Nested substitution in a replacement.
    { "${a/\\w+/${0/o/0/g}/g}",        { { "a", "foo boo" } },     "f00 b00" },
  });
}

TEST(FormatStringExpand, PatternThatDoesNotCompileLeavesTheValue)
{
  // Must exist before the expansion, as that is when the error is logged.
  ks::test::log_capture_t log;
  EXPECT_EQ(format_string_t("${a/(/y/g}").expand(variable_map_t{ { "a", "a(b" } }), "a(b");
  // An ASSERT, because front() on an empty list is undefined.
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors().front().find("("), std::string::npos);
}

TEST(FormatStringExpand, ExpandShortcutsAndReplace)
{
  // Counts lookups, so a zero shows that the text was returned without asking for a variable. The
  // count is checked before the first text that does contain one.
  size_t calls = 0;
  auto const counting = [&](std::string const&) -> std::optional<std::string> { ++calls; return std::string("v"); };

  // Nothing that could start a construct: returned as is, never looked at.
  EXPECT_EQ(format_string::expand("{a} ${b is not here", counting), "{a} ${b is not here");
  EXPECT_EQ(format_string::expand("{plain} text: here", counting), "{plain} text: here");
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(format_string::expand("x$y", counting), "xv");
  EXPECT_EQ(format_string::expand("a\\tb", variable_map_t{ }), "a\tb");
  EXPECT_EQ(format_string::expand("${k}", variable_map_t{ { "k", "val" } }), "val");

  regexp::pattern_t const dot("\\.");
  // The bool chooses between replacing every match and only the first, as the next two results
  // show.
  EXPECT_EQ(format_string::replace("a.b.c", dot, "$x", true, { { "x", "-" } }), "a-b-c");
  EXPECT_EQ(format_string::replace("a.b.c", dot, "$x", false, { { "x", "-" } }), "a-b.c");
  // Without a variable map $x is unset, and only the brackets remain.
  EXPECT_EQ(format_string::replace("a.b.c", dot, "[$x]", true), "a[]b[]c");
  // Group 1 took no part in matching "b", yet it still hides the map's entry.
  EXPECT_EQ(format_string::replace("b", regexp::pattern_t("(a)|(b)"), "${1:-none}", false, { { "1", "map" } }), "none");
  // The pattern takes \r\n as one match, so the pair becomes a single newline and not two.
  EXPECT_EQ(format_string::replace("line\r\nline\rline\n", regexp::pattern_t("\\r\\n?"), "\\n", true), "line\nline\nline\n");
  EXPECT_EQ(format_string::replace("no match", dot, "x", true), "no match");
  // A default-constructed pattern replaces nothing.
  EXPECT_EQ(format_string::replace("ab", regexp::pattern_t(), "x", true), "ab");
}

TEST(FormatStringExpand, NestedSubstitutionsStopAtTheWorkLimit)
{
  // Every level runs the next once per character of the value: 7^12 runs in all.
  std::string format = "x";
  // Wraps the format once more on each pass: first ${a/(?:)/x/g}, then that text becomes the
  // replacement of the next. The empty pattern matches at seven places in the six-character value,
  // hence the factor of seven per level.
  for(size_t i = 0; i < 12; ++i)
    format = "${a/(?:)/" + format + "/g}";

  // The setter returns the old limit, which is needed to restore it below. Only EXPECT checks
  // stand in between, so a failed check cannot skip the restore.
  uint64_t const previous = format_string::set_expansion_limit(1 << 16);
  auto const started = std::chrono::steady_clock::now();
  std::string result;
  {
    // Scoped, so that stderr is captured for this one expansion only.
    ks::test::stderr_capture_t capture;
    result = format_string_t(format).expand(variable_map_t{ { "a", "abcdef" } });
    EXPECT_EQ(capture.text(), "Warning: format string expansion exceeded its work limit; the result is cut short.\n");
  }
  format_string::set_expansion_limit(previous);

  // The output may run slightly past the limit of 65536, but must stay below 65584 bytes.
  EXPECT_LT(result.size(), size_t(1 << 16) + 8 * 6);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A large value at the outermost level is no reason to stop.
  std::string const big(40 << 10, 'b');
  // The value has 40960 bytes, ten times this limit, and both calls must still process all of it.
  format_string::set_expansion_limit(4 << 10);
  EXPECT_EQ(format_string_t("${big/b/c/g}").expand(variable_map_t{ { "big", big } }), std::string(40 << 10, 'c'));
  EXPECT_EQ(format_string::replace(big, regexp::pattern_t("b"), "a", true), std::string(40 << 10, 'a'));
  format_string::set_expansion_limit(previous);
}
