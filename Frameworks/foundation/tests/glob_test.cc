/*
 * Checks glob_t along two routes: by matching paths, and by comparing the text that
 * convert_glob_to_regexp builds for a glob. Two tests walk tables of cases, so a new rule is
 * usually one more row. The others cover globs that match nothing, a class the regexp engine
 * refuses, replacing a pattern after a copy was taken, and very large or deeply nested input. Each
 * test builds its own globs and shares no state with the others.
 */
#include <foundation/glob.h>
#include <foundation/no_header_value.h>
#include <test_support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using path::glob_t;

namespace {

// Rows fill this by position, so the order of the fields matters, and new ones belong at the end
// with a default. A row that sets case_sensitive has to spell out dot_names too.
struct glob_case_t
{
  std::string glob;
  std::string path;
  bool matches;
  bool dot_names = false;
  bool case_sensitive = true;
};

} // namespace

TEST(Glob, Matches)
{
  glob_case_t const cases[] = {
    // Wildcards and leading dots.
    { "*.txt", "a.txt", true },
    { "*.txt", ".hidden.txt", false },
    { "*.txt", ".hidden.txt", true, true },
    { "*.txt", "/a/b/c.txt", true },
    { "*.txt", "/a/.c.txt", false },
    { "*.txt", "a.txt/b", false },
    { "a*", "a.b", true },
    { "*", "a/b", true },
    { "*", "a/.b", false },
    { "*/c", "a/b/c", true },
    { "a*c", "a/c", false }, // a star never crosses a slash
    { "?", "a", true },
    { "?", "/", true },
    { "?", "ab", false },
    { "a?c", "a/c", true },
    { "**/x.txt", "x.txt", true },
    { "**/x.txt", "a/x.txt", true },
    { "**/x.txt", "a/b/x.txt", true },
    { "**/x.txt", "a/b/y.txt", false },
    { "**", "a/b", true },
    { "**", ".a/b", true },
    { "**", "a/.b", false },
    { "**", ".a", false },
    { "**", ".a", true, true },
    { "a/**/b", "a/x/y/b", true },
    { "a/**/b", "a/b", true },
    { "a/**/b", "a/.x/b", false },

    // Braces.
    { "{a,b}.txt", "a.txt", true },
    { "{a,b}.txt", "b.txt", true },
    { "{a,b}.txt", "c.txt", false },
    { "{ab}.txt", "ab.txt", false },
    { "{ab}.txt", "{ab}.txt", true },
    { "{a*}.txt", "{a*}.txt", true },
    { "{a*}.txt", "{ab}.txt", false },
    { "{a.txt", "{a.txt", true },
    { "{a.txt", "a.txt", false },
    { "x{a,}", "x", true },
    { "x{a,}", "xa", true },
    { "{a,{b,c}d}", "cd", true },
    { "{a,{b,c}d}", "b", false },
    { "{a{b,c}", "{ac", true },
    { "{x,\\}}", "}", true },
    { "{a,b}" + std::string(80, '{'), "b" + std::string(80, '{'), true }, // unclosed after a group
    { "{!a,b}", "!a", true }, // no exclusions inside braces
    { "{a~,b}", "a~", true },

    // Classes.
    { "[abc]", "b", true },
    { "[abc]", "d", false },
    { "[^abc]", "d", true },
    { "[^abc]", "a", false },
    { "[!abc]", "!", true },
    { "[!abc]", "a", true },
    { "[!abc]", "d", false },
    { "[a-c].txt", "b.txt", true },
    { "[a\\]]", "]", true },
    { "[a\\]]", "a", true },
    { "[\\\\]", "\\", true },
    { "[[]", "[", true },
    { "[a&&b]", "&", true },
    { "[]", "a", false },
    { "[^]", "a", true },
    { "*.txt![]", "a.txt", true },
    { "[abc", "[abc", true },
    { "[abc", "a", false },

    // Exclusions.
    { "*.txt!a*", "b.txt", true },
    { "*.txt!a*", "a.txt", false },
    { "*.txt~a*", "a.txt", false },
    { "*!b*!c*", "a.txt", true },
    { "*!b*!c*", "b.txt", false },
    { "*!b*!c*", "c.txt", false },
    { "!*.txt", "a.bin", true },
    { "!*.txt", "x/a.txt", false },
    { "!*.txt", ".hidden", true },
    { "!.*", ".hidden", false }, // exclusions always match dot names
    { "abc!", "abc!", true },
    { "abc!", "abc", false },
    { "a!b!", "a", true },
    { "*!b!", "b!", false }, // the trailing "!" belongs to the last exclusion
    { "*!b!", "b", true },

    // Escapes and literals.
    { "\\*", "*", true },
    { "\\*", "a", false },
    { "a\\nb", "a\nb", true },
    { "a\\tb", "a\tb", true },
    { "a\\", "a\\", true },
    { "\\\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true },
    { "(a|b).+^$", "(a|b).+^$", true },
    { "(a|b).+^$", "a", false },
    { "a,b}", "a,b}", true },

    // Path text that only line anchors would get wrong.
    { "*.txt", "a.txt\nb", false },
    { "*.txt", "a\nb/c.txt", true },
    { "?", "\n", true },

    // Case.
    { "*.TXT", "a.txt", false },
    { "*.TXT", "a.txt", true, false, false },
    { "{A,B}", "b", true, false, false },
  };

  for(auto const& c : cases)
  {
    glob_t const glob(c.glob, c.dot_names, c.case_sensitive);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The regexp printed
    // below is the same for both case settings, because the conversion takes no case argument.
    EXPECT_EQ(glob.does_match(c.path), c.matches)
      << "glob '" << c.glob << "' path '" << c.path << "' dot names " << c.dot_names << " case-sensitive " << c.case_sensitive
      << "\n  compiled " << path::convert_glob_to_regexp(c.glob, c.dot_names);
  }
}

// Pins the exact regexp, so a harmless rewording of the conversion fails here even when matching
// is unchanged. The guard "(?:(?!\.)|(?<!\A|/))" before a star passes if the next character is no
// dot, or if the position is not the start of a name: "a*" accepts "a.b", while "*" refuses ".b".
TEST(Glob, ConversionText)
{
  struct
  {
    std::string glob;
    bool dot_names;
    // Several exclusions end up in one negative lookahead, and a glob of exclusions alone then
    // accepts the rest through ".*". In the last row the explicit length 3 carries the NUL into
    // the string, and the conversion stops there, leaving just "a".
    std::string regexp;
  } const cases[] = {
    { "{a,b,c}", true, "\\A(?:.*/)?(?:(?:a|b|c))\\z" },
    { "{a,}", true, "\\A(?:.*/)?(?:(?:a|))\\z" },
    { "*.txt", true, "\\A(?:.*/)?(?:[^/]*\\.txt)\\z" },
    { "*", false, "\\A(?:.*/)?(?:(?:(?!\\.)|(?<!\\A|/))[^/]*)\\z" },
    { "**/", true, "\\A(?:.*/)?(?:(?:.*/)?)\\z" },
    { "**", false, "\\A(?:.*/)?(?:(?:(?:(?!\\.)|(?<!\\A|/))[^/]*(?:/(?!\\.)[^/]*)*)?)\\z" },
    { "!a!b", false, "\\A(?!(?:.*/)?(?:a|b)\\z).*\\z" },
    { "[a\\]\\\\\\d]", false, "\\A(?:.*/)?(?:[a\\]\\\\\\d])\\z" },
    { std::string("a\0b", 3), false, "\\A(?:.*/)?(?:a)\\z" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(path::convert_glob_to_regexp(c.glob, c.dot_names), c.regexp) << c.glob;
}

TEST(Glob, EmptyGlobMatchesNothing)
{
  // The second text has length 4 but starts with a NUL, so it converts like the empty one.
  for(std::string const& text : { std::string(), std::string("\0abc", 4) })
  {
    EXPECT_EQ(path::convert_glob_to_regexp(text, false), no_header_value);
    glob_t const glob(text);
    EXPECT_FALSE(glob.does_match(""));
    EXPECT_FALSE(glob.does_match("abc"));
    EXPECT_FALSE(glob.does_match(no_header_value));
  }
  EXPECT_FALSE(glob_t().does_match("abc"));
}

TEST(Glob, ClassTheEngineRejectsIsLoggedAndMatchesNothing)
{
  // Must exist before the glob is built, so that an error logged while the pattern compiles is
  // captured too.
  ks::test::log_capture_t log;
  glob_t const glob("[z-a].txt");
  EXPECT_FALSE(glob.does_match("b.txt"));
  EXPECT_FALSE(glob.does_match("[z-a].txt"));
  // Two matches were tried, yet one error is expected, so the failure is not reported per match.
  // ASSERT stops the test here if the list is empty, which protects the index below.
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("[z-a]"), std::string::npos) << log.errors()[0];
}

TEST(Glob, SetupReplacesThePatternAndCopiesShareIt)
{
  glob_t glob("*.txt");
  // Taken before setup, so it has to keep "*.txt". If setup changed a shared pattern in place, the
  // copy would start matching "a.bin".
  glob_t const copy = glob;
  glob.setup("*.bin", false, true);
  EXPECT_TRUE(glob.does_match("a.bin"));
  EXPECT_FALSE(glob.does_match("a.txt"));
  EXPECT_TRUE(copy.does_match("a.txt"));
  EXPECT_FALSE(copy.does_match("a.bin"));
}

TEST(Glob, HostileGlobsStayBoundedAndLiteral)
{
  struct
  {
    std::string glob;
    // The same text as the glob, since these are expected to be read as plain characters. That
    // includes the 200 nested braces, although "{a,b}" on its own is a group.
    std::string literal_path;
  } const cases[] = {
    { std::string(5000, '{'), std::string(5000, '{') },
    { std::string(5000, '['), std::string(5000, '[') },
    { std::string(200, '{') + "a,b" + std::string(200, '}'), std::string(200, '{') + "a,b" + std::string(200, '}') },
  };

  auto const start = std::chrono::steady_clock::now();
  for(auto const& c : cases)
    EXPECT_TRUE(glob_t(c.glob).does_match(c.literal_path)) << c.glob.substr(0, 20);

  // Each unclosed brace is read again as text by the one around it; without
  // remembering which ones run off the end this takes exponential time.
  std::string unclosed;
  for(int i = 0; i < 40; ++i)
    unclosed += "{a";
  // Closes only the innermost "{a", which has no comma and so stays text like "{ab}"; the other 39
  // never close, and the whole string matches itself.
  unclosed += "}";
  EXPECT_TRUE(glob_t(unclosed).does_match(unclosed));

  std::string alternating;
  // No brace closes here, which tests nesting depth as well as time.
  for(int i = 0; i < 10000; ++i)
    alternating += "{a";
  EXPECT_TRUE(glob_t(alternating).does_match(alternating));

  std::string many_alternatives = "{";
  for(int i = 0; i < 20000; ++i)
    many_alternatives += "a,";
  many_alternatives += "b}";
  // "b" is the last alternative after 20000 others, so a list cut short would fail.
  EXPECT_TRUE(glob_t(many_alternatives).does_match("b"));

  std::string many_exclusions = "*";
  for(int i = 0; i < 5000; ++i)
    many_exclusions += "!x" + std::to_string(i);
  glob_t const excluding(many_exclusions);
  // The last exclusion, for the same reason: were it dropped, the star would accept "x4999".
  EXPECT_FALSE(excluding.does_match("x4999"));
  EXPECT_TRUE(excluding.does_match("y"));

  // One limit for all the globs above, compiling and matching together, measured on a clock that
  // does not jump when the system time is changed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
