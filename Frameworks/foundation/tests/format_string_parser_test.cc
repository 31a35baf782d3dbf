/*
 * Checks the tree that the parser builds, by comparing its one-line dump with the expected text.
 * Most tests are tables run through a helper that also demands that the whole input was consumed.
 * Others pass stop characters, drive the low-level cursor directly, or collect the variable names
 * of a format. A construct that is malformed or nested too deeply must come out as literal text,
 * within a bounded time. Backslashes appear up to three times over in the expected trees: in the
 * parsed text, in the dump's quoting and in the C++ literal.
 */
#include "format_string_dump.h"

#include <foundation/format_string.h>
#include <foundation/format_string_parser.h>
#include <test_support/cpu_time.h>

#include <gtest/gtest.h>

#include <chrono>

using ks::test::dump;

namespace {

struct format_case_t {
  std::string text;
  std::string tree;
};

// With no stop characters the parser must read to the end, so the consumed count has to equal the
// size of the text.
void expect_trees(std::vector<format_case_t> const& cases)
{
  for(auto const& c : cases)
  {
    size_t consumed = 0;
    EXPECT_EQ(dump(parser::parse_format_string(c.text, "", &consumed)), c.tree) << "format string: " << c.text;
    EXPECT_EQ(consumed, c.text.size()) << "format string: " << c.text;
  }
}

} // namespace

// Numeric names lose their leading zeros but stay text: $007 is 7, $000 is 0, and a number too
// long for an integer keeps all its digits. In braces a backslash is dropped only before a colon,
// slash, closing brace or backslash, so \x keeps its own.
TEST(FormatStringParser, Variables)
{
  expect_trees({
    { "",                   "" },
    { "plain text",         "\"plain text\"" },
    { "$1a",                "$(1) \"a\"" },
    { "${1}a",              "$(1) \"a\"" },
    { "$007",               "$(7)" },
    { "$000",               "$(0)" },
    { "$12ab",              "$(12) \"ab\"" },
    { "$a_B9-x",            "$(a_B9) \"-x\"" },
    { "$99999999999999999999999", "$(99999999999999999999999)" },
    { "a$b$c",              "\"a\" $(b) $(c)" },
    { "${}",                "$()" },
    { "${a b}",             "$(a b)" },
    { "${a\\:b\\/c\\}d\\\\e\\x}", "$(a:b/c}d\\e\\x)" },
  });
}

// The first branch of ${a:?x\:y:z\:w} ends at a colon, so there \: means a plain colon. The second
// ends at the closing brace, so there the backslash stays in the text.
TEST(FormatStringParser, FallbacksAndConditions)
{
  expect_trees({
    { "${name:fallback}",   "fb(name,[\"fallback\"])" },
    { "${name:-fallback}",  "fb(name,[\"fallback\"])" },
    { "${name:-}",          "fb(name,[])" },
    { "${a:+x$b}",          "if(a,[\"x\" $(b)],[])" },
    { "${a:?yes:no}",       "if(a,[\"yes\"],[\"no\"])" },
    { "${a:?:}",            "if(a,[],[])" },
    // The stop character decides what a backslash escapes.
    { "${a:?x\\:y:z\\:w}",  "if(a,[\"x:y\"],[\"z\\\\:w\"])" },
    { "${a:-x\\:y\\}z}",    "fb(a,[\"x\\\\:y}z\"])" },
    { "${a:-${b:-c}d}",     "fb(a,[fb(b,[\"c\"]) \"d\"])" },
    { "${a:?(?1:x:y):z}",   "if(a,[if(1,[\"x\"],[\"y\"])],[\"z\"])" },
    { "(?1:yes)",           "if(1,[\"yes\"],[])" },
    { "(?1:a:b:c)",         "if(1,[\"a\"],[\"b:c\"])" },
    { "(?01:x\\)y\\:z)",    "if(1,[\"x)y:z\"],[])" },
    { "(?1:a}b)",           "if(1,[\"a}b\"],[])" },
    { "x(?2:$2)y",          "\"x\" if(2,[$(2)],[]) \"y\"" },
  });
}

// The number after a substitution shows its option bits: 0x01 without flags, 0x03 with g. In a
// pattern only the braced form is a variable; $z stays text, since a dollar sign has a meaning of
// its own in a regular expression. Names of changes are case-sensitive, and unknown or empty ones
// are skipped: Upcase adds no bit.
TEST(FormatStringParser, SubstitutionsAndChanges)
{
  expect_trees({
    { "${x/a\\/b/c\\/d/g}",         "sub(x,[\"a/b\"],[\"c/d\"],0x03)" },
    { "${x/(\\d+)/$1,/}",           "sub(x,[\"(\\\\d+)\"],[$(1) \",\"],0x01)" },
    { "${x/a/b/gimes}",             "sub(x,[\"a\"],[\"b\"],0x3F)" },
    { "${x/a${y}b$z/c/}",           "sub(x,[\"a\" $(y) \"b$z\"],[\"c\"],0x01)" },
    { "${x/a\\\\b/c/}",             "sub(x,[\"a\\\\b\"],[\"c\"],0x01)" },
    { "${x///}",                    "sub(x,[],[],0x01)" },
    { "${x/a/\\u$0(?1:y)/}",        "sub(x,[\"a\"],[\\u $(0) if(1,[\"y\"],[])],0x01)" },
    { "${x:/upcase/nosuch}",        "chg(x,0x001)" },
    { "${x:/}",                     "chg(x,0x000)" },
    { "${x:/titlecase/capitalize/number/basename}", "chg(x,0x484)" },
    { "${x:/Upcase//duration}",     "chg(x,0x100)" },
  });
}

// Only the opener turns into text, and parsing goes on behind it: ${a:-$b without its brace still
// yields the variable b. In the same way an unclosed (?1: inside a closed fallback does not spoil
// the fallback.
TEST(FormatStringParser, MalformedConstructsStayLiteral)
{
  expect_trees({
    { "$",                  "\"$\"" },
    { "a $ b",              "\"a $ b\"" },
    { "${",                 "\"${\"" },
    { "${abc",              "\"${abc\"" },
    { "${a:",               "\"${a:\"" },
    { "${a:-$b",            "\"${a:-\" $(b)" },
    { "${a:?x}",            "\"${a:?x}\"" },
    { "${x/a/b/q}",         "\"${x/a/b/q}\"" },
    { "${x/a/b",            "\"${x/a/b\"" },
    { "${x/a",              "\"${x/a\"" },
    { "${x:/upcase",        "\"${x:/upcase\"" },
    { "(?:x)",              "\"(?:x)\"" },
    { "(?a:x)",             "\"(?a:x)\"" },
    { "(?1x)",              "\"(?1x)\"" },
    { "(?1:x",              "\"(?1:x\"" },
    { "(?1:a:b",            "\"(?1:a:b\"" },
    { "${a:-(?1:x}",        "fb(a,[\"(?1:x\"])" },
    { "\\",                 "\"\\\\\"" },
  });
}

TEST(FormatStringParser, Escapes)
{
  // \xE9 is one raw byte, while \x{e9} is a code point written as UTF-8, C3 A9. The last row
  // passes its length, 5, because a plain literal would end at the first NUL.
  expect_trees({
    { "\\x41\\x{41}",       "\"AA\"" },
    { "\\x{1F600}",         "\"\\xF0\\x9F\\x98\\x80\"" },
    { "\\x{e9}",            "\"\\xC3\\xA9\"" },
    { "\\xE9",              "\"\\xE9\"" },
    { "\\x00",              "\"\\x00\"" },
    { "\\x{7FFFFFFF}",      "\"\\xFD\\xBF\\xBF\\xBF\\xBF\\xBF\"" },
    { "\\x{3FFFFFF}",       "\"\\xFB\\xBF\\xBF\\xBF\\xBF\"" },
    { "\\x4g",              "\"\\\\x4g\"" },
    { "\\x4",               "\"\\\\x4\"" },
    { "\\xZZ",              "\"\\\\xZZ\"" },
    { "\\x{}",              "\"\\\\x{}\"" },
    { "\\x{123456789}",     "\"\\\\x{123456789}\"" },
    { "\\x{41",             "\"\\\\x{41\"" },
    { "\\$\\(\\\\",         "\"$(\\\\\"" },
    { "\\q\\}\\:",          "\"\\\\q\\\\}\\\\:\"" },
    { "\\n\\t\\r",          "\"\\n\\t\\r\"" },
    { "a\\Ub\\Ec\\ud\\le\\L", "\"a\" \\U \"b\" \\E \"c\" \\u \"d\" \\l \"e\" \\L" },
    { std::string("a\0$b\0", 5), "\"a\\x00\" $(b) \"\\x00\"" },
  });
}

TEST(FormatStringParser, StopCharacters)
{
  // The consumed count includes the stop character: "ab}cd" stops after 3 bytes, not 2. In the
  // last row the only brace is escaped, so no stop is found and the backslash stays in the text.
  struct { std::string text, stops, tree; size_t consumed; } const cases[] = {
    { "ab}cd",     "}",  "\"ab\"",      3 },
    { "a\\}b}c",   "}",  "\"a}b\"",     5 },
    { "${x}}",     "}",  "$(x)",        5 },
    { "a:b)",      ":)", "\"a\"",       2 },
    // No stop character at all: the whole text is the format string.
    { "a\\}b",     "}",  "\"a\\\\}b\"", 4 },
  };
  for(auto const& c : cases)
  {
    size_t consumed = 0;
    EXPECT_EQ(dump(parser::parse_format_string(c.text, c.stops, &consumed)), c.tree) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }

  format_string::format_string_t const format("${a}}rest", "}");
  // Four bytes for ${a} and one for the brace that ends the format.
  EXPECT_EQ(format.length(), 5u);
  EXPECT_EQ(dump(format.nodes()), "$(a)");
}

// All steps share one cursor, so each depends on where the one before it left off.
TEST(FormatStringParser, Scanners)
{
  std::string const text = "ab\\/c\\d}007x";
  parser::parser_base_t cursor(text.data(), text.data() + text.size());
  std::string out;
  // The text has no closing parenthesis, and it does not start with a digit. Both scans must fail
  // without moving the cursor, which the offset check confirms.
  EXPECT_FALSE(cursor.parse_until(")", out));
  EXPECT_FALSE(cursor.parse_int(out));
  EXPECT_EQ(cursor.offset(), 0u);
  EXPECT_TRUE(cursor.parse_chars("ab", out));
  EXPECT_EQ(out, "ab");

  // A backslash escapes only a backslash or a stop byte.
  EXPECT_TRUE(cursor.parse_until("}", out));
  EXPECT_EQ(out, "\\/c\\d");
  // Goes back to just behind "ab" to read the same bytes again. Now the slash is a stop byte too,
  // so its backslash is removed, while the one before d stays.
  cursor.reset(2);
  EXPECT_TRUE(cursor.parse_until("/}", out));
  EXPECT_EQ(out, "/c\\d");

  // Reads 007 and drops the zeros.
  EXPECT_TRUE(cursor.parse_int(out));
  EXPECT_EQ(out, "7");
  // The next byte is x, so this fails and must leave x unread.
  EXPECT_FALSE(cursor.parse_chars("0123456789", out));
  EXPECT_EQ(cursor.peek(), 'x');
}

TEST(FormatStringParser, GetVariables)
{
  using set_t = std::set<std::string>;
  EXPECT_EQ(format_string::get_variables("${a:-$b}(?1:$c)"), (set_t{ "1", "a", "b", "c" }));
  // Names inside the pattern and the replacement are not collected, unlike those in fallbacks and
  // condition branches.
  EXPECT_EQ(format_string::get_variables("${a/$b/$c/}"), (set_t{ "a" }));
  EXPECT_EQ(format_string::get_variables("$z ${y:/upcase} ${x:?$w:(?2:$v)} $z \\U"), (set_t{ "2", "v", "w", "x", "y", "z" }));
  EXPECT_EQ(format_string::get_variables("no variables ${ here"), set_t{ });
}

TEST(FormatStringParser, HostileNestingStaysBoundedAndLiteral)
{
  // CPU time, so that a busy machine does not fail the test. Retrying each of the 3000 openers to
  // the end of the text over and over would exceed the limit at the bottom.
  auto const started = ks::test::thread_cpu_time();

  // Unclosed constructs nested many times: every one is literal text.
  for(std::string const unit : { "${a:-", "${a:?", "(?1:", "${a/", "${a/${b/", "${", "${a:/", "${a:/x" })
  {
    std::string text;
    for(size_t i = 0; i < 3000; ++i)
      text += unit;
    // The dump puts a space between nodes, so equality with one quoted string means that the text
    // came out as a single node.
    EXPECT_EQ(dump(parser::parse_format_string(text)), ks::test::quote(text)) << unit;
  }

  // Closed but nested beyond the limit: the outer levels are parsed, the rest is text.
  std::string deep;
  for(size_t i = 0; i < 500; ++i)
    deep += "${a:-";
  deep += "x" + std::string(500, '}');
  // Kept in a variable because level points into this tree during the walk.
  parser::nodes_t nodes = parser::parse_format_string(deep);
  size_t depth = 0;
  parser::nodes_t const* level = &nodes;
  // Follows the first node of each fallback down until something else is found, so depth is the
  // number of levels that were really parsed. The 500 levels above must stay more than max_nesting
  // for this to test the limit.
  while(!level->empty() && std::holds_alternative<parser::variable_fallback_t>(level->front()))
  {
    level = &std::get<parser::variable_fallback_t>(level->front()).fallback;
    ++depth;
  }
  EXPECT_EQ(depth, parser::max_nesting);

  EXPECT_LT(ks::test::thread_cpu_time() - started, std::chrono::seconds(5));
}
