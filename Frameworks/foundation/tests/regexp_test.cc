/*
 * Checks compiled patterns, lazily compiled patterns and searches by running small patterns over
 * short texts and comparing matches, groups and logged errors. Offsets throughout are bytes
 * counted from the start of the text, so a two-byte letter moves them by two. Many tests go
 * through one helper that searches the whole text, while those about windows and anchors call the
 * search with their own pointers. Where a diagnostic is expected, a log capture is created before
 * the pattern is compiled, so that its error can be counted. A match can outlive its pattern, but
 * it still points at the text it was found in.
 */
#include <foundation/lazy_pattern.h>
#include <foundation/regexp.h>
#include <test_support/log_capture.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using regexp::match_t;
using regexp::pattern_t;

namespace {

// The match hands back the address of the text through buffer(), so a test that keeps the match
// gives its string a name instead of passing a temporary.
match_t search_in(pattern_t const& ptrn, std::string const& text, unsigned opts = 0)
{
  // The null `from` and `to` leave the window open: the search begins at the start of the text and
  // a match may start anywhere up to its end.
  return regexp::search(ptrn, text.data(), text.data() + text.size(), nullptr, nullptr, opts);
}

} // namespace

TEST(Regexp, UncompiledAndBrokenPatternsNeverMatch)
{
  ks::test::log_capture_t log;
  // A default-constructed pattern carries a placeholder source that could not match even if
  // compiled: the look-ahead wants a "u" where the next letter must be "i".
  pattern_t const uninitialised;
  pattern_t const broken("a(b");
  EXPECT_EQ(uninitialised.source(), "(?=un)initialized");
  EXPECT_FALSE(uninitialised.compiled());
  EXPECT_FALSE(broken.compiled());
  EXPECT_EQ(broken.source(), "a(b");

  // The texts include both sources themselves, so a fallback to plain text comparison would show
  // up as a match.
  for(std::string const text : { "", "a(b", "ab", "(?=un)initialized", "uninitialized" }) {
    for(pattern_t const* p : { &uninitialised, &broken }) {
      match_t const m = search_in(*p, text);
      EXPECT_FALSE(m) << p->source() << " in " << text;
      EXPECT_EQ(m.begin(), -1);
      // After a failed search even a group number the pattern does not have gives -1. After a
      // successful one it gives the end of the match instead.
      EXPECT_EQ(m.end(3), -1);
      EXPECT_TRUE(m.captures().empty());
      EXPECT_TRUE(m.capture_indices().empty());
    }
  }

  // The one error comes from compiling "a(b". The default-constructed pattern logs nothing, and
  // neither do the ten searches above.
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "pattern_t: end pattern with unmatched parenthesis (a(b)");
}

// The field parsers' patterns are compiled by whichever reading thread
// parses a header first: one compile, one diagnostic, and none before.
TEST(Regexp, LazyPatternsCompileOnceAtTheirFirstUseFromAnyThread)
{
  ks::test::log_capture_t log;
  regexp::lazy_pattern_t const broken("a(b");
  regexp::lazy_pattern_t const good("(?<user>[^@]+)@example\\.org");
  // Had construction compiled the pattern, the broken one would already have logged its error
  // here.
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(broken.source(), "a(b");

  // Sized up front so that each thread writes to a slot of its own; neither vector grows while the
  // threads run, so no lock is needed.
  std::vector<pattern_t const*> seen(8);
  // One byte each: the bits of a vector<bool> share words, and the threads
  // would race on them.
  std::vector<char> found(seen.size());
  {
    std::vector<std::thread> threads;
    for(size_t i = 0; i != seen.size(); ++i)
    {
      threads.emplace_back([&, i]() {
        // Odd threads take the broken pattern and even ones the good one, so four threads compete
        // for the first compile of each.
        seen[i] = &(i % 2 ? broken : good).get();
        found[i] = bool(search_in(*seen[i], "anna@example.org"));
      });
    }
    // The joins must come before the checks below, since they make the threads' writes to both
    // vectors visible here.
    for(std::thread& thread : threads)
      thread.join();
  }
  for(size_t i = 0; i != seen.size(); ++i)
  {
    // Equal addresses show that the threads were given one shared compiled object, not one each.
    EXPECT_EQ(seen[i], &(i % 2 ? broken : good).get()) << i;
    EXPECT_EQ(found[i] != 0, i % 2 == 0) << i;
  }
  EXPECT_EQ(search_in(good.get(), "anna@example.org").captures().at("user"), "anna");
  // Four threads asked for the broken pattern, yet its diagnostic appears once.
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "pattern_t: end pattern with unmatched parenthesis (a(b)");
}

TEST(Regexp, ReinitialisingWithABadPatternDropsTheOldOne)
{
  ks::test::log_capture_t log;
  pattern_t p("b");
  ASSERT_TRUE(p.compiled());
  p.init("[b", 0);
  EXPECT_FALSE(p.compiled());
  EXPECT_EQ(p.source(), "[b");
  // The old pattern "b" would match this text, so a miss proves that nothing of it survived the
  // failed init.
  EXPECT_FALSE(search_in(p, "b"));
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST(Regexp, WordClassesAndBoundariesCoverUnicode)
{
  // The expected offsets count UTF-8 bytes: the eight Greek letters of the first row take two
  // bytes each, so a match that begins at 2 ends at 18.
  struct { char const* pattern; std::string text; ssize_t begin, end; } const cases[] = {
    { "\\w+", "  καλημέρα!", 2, 18 },
    { "\\w+", "-- Größe --", 3, 10 },
    { "\\bé\\w*", "café écoute", 6, 13 },   // é after a space starts a word, not after f
    { "\\d+", "x٣٤5y", 1, 6 },             // Arabic-Indic digits are digits
    { "[[:alpha:]]+", "1ñandú2", 1, 8 },
    { "\\s", "a\u00a0b", 1, 3 },            // no-break space
    { "\\w\\b", "日本語 ok", 6, 9 },
  };
  for(auto const& c : cases) {
    match_t const m = search_in(pattern_t(c.pattern), c.text);
    ASSERT_TRUE(m) << c.pattern << " in " << c.text;
    EXPECT_EQ(m.begin(), c.begin) << c.pattern << " in " << c.text;
    EXPECT_EQ(m.end(), c.end) << c.pattern << " in " << c.text;
  }
}

TEST(Regexp, PlainGroupsKeepTheirNumbersNextToNamedOnes)
{
  std::string const text = "key=value";
  match_t const m = search_in(pattern_t("(?<k>\\w+)=(\\w+)"), text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.size(), 3u);
  // Groups are numbered by position whether named or not, and a named one is listed under both
  // keys: k is also "1", which leaves "2" for the plain group.
  EXPECT_EQ(m.captures(), (match_t::captures_t{ { "0", "key=value" }, { "1", "key" }, { "2", "value" }, { "k", "key" } }));
  EXPECT_EQ(m.capture_indices(), (match_t::capture_indices_t{
    { "0", { 0, 9 } }, { "1", { 0, 3 } }, { "2", { 4, 9 } }, { "k", { 0, 3 } } }));

  // Asked for explicitly, plain groups do not capture; named ones still do.
  match_t const plain = search_in(pattern_t("(?<k>\\w+)=(\\w+)", regexp::options::dont_capture_group), text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.captures(), (match_t::captures_t{ { "0", "key=value" }, { "1", "key" }, { "k", "key" } }));
}

TEST(Regexp, NamesDefinedTwice)
{
  std::string const b = "b";
  match_t const m = search_in(pattern_t("(?<x>a)|(?<x>b)"), b);
  ASSERT_TRUE(m);
  // The first x took no part, so key "1" is missing and the name takes its text from group 2.
  EXPECT_EQ(m.captures(), (match_t::captures_t{ { "0", "b" }, { "2", "b" }, { "x", "b" } }));
  EXPECT_EQ(m.capture_indices().count("x"), 1u);
  EXPECT_EQ(m.capture_indices().find("x")->second, (std::pair<size_t, size_t>(0, 1)));

  // Both groups of the name take part: texts join in group order, two index entries.
  std::string const text = "<ab>";
  match_t const both = search_in(pattern_t("<(?<x>a)(?<x>b)(?<x>c)?>"), text);
  ASSERT_TRUE(both);
  EXPECT_EQ(both.captures().at("x"), "ab");
  // A name can own several spans, so all entries for the key have to be walked; a single find()
  // would show just one. The optional third x took no part and adds none.
  auto const [lo, hi] = both.capture_indices().equal_range("x");
  std::vector<std::pair<size_t, size_t>> spans;
  for(auto it = lo; it != hi; ++it)
    spans.push_back(it->second);
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{ { 1, 2 }, { 2, 3 } }));

  // An empty group still counts as taking part.
  match_t const empty = search_in(pattern_t("(?<e>z*)b"), b);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.captures().at("e"), "");
}

TEST(Regexp, GroupsThatTookNoPartReportTheMatchEnd)
{
  std::string const text = "xb";
  match_t const m = search_in(pattern_t("(a)|(b)"), text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.begin(0), 1);
  EXPECT_EQ(m.end(0), 2);
  // The match covers 1 to 2, so the absent group 1 becomes an empty span at 2, as does group 99,
  // which does not exist. Offsets alone therefore cannot tell an absent group from an empty one;
  // the maps leave it out.
  EXPECT_EQ(m.begin(1), 2);
  EXPECT_EQ(m.end(1), 2);
  EXPECT_EQ(m.begin(2), 1);
  EXPECT_EQ(m.begin(99), 2);
  EXPECT_EQ(m.end(99), 2);
  EXPECT_EQ(m.captures(), (match_t::captures_t{ { "0", "b" }, { "2", "b" } }));
  EXPECT_EQ(m.capture_indices().count("1"), 0u);
}

TEST(Regexp, SearchWindowAndOffsets)
{
  std::string const text = "price: $12, tax: $3";
  char const* first = text.data();
  char const* last = first + text.size();
  pattern_t const amount("(?<=\\$)\\d+");

  // The look-behind sees the '$' before `from`; offsets count from `first`.
  match_t m = regexp::search(amount, first, last, first + 18, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.begin(), 18);
  EXPECT_EQ(m.captures().at("0"), "3");
  EXPECT_EQ(m.buffer(), first);

  // `to` limits where a match may start (up to, not including, `to`), not where it
  // may end; with `from` equal to `to` that one position is tried.
  m = regexp::search(amount, first, last, nullptr, first + 9);
  ASSERT_TRUE(m);
  // The match starts at 8, below the limit of 9, and runs on to 10, past it. With a limit of 8 in
  // the next search the same start is excluded.
  EXPECT_EQ(m.begin(), 8);
  EXPECT_EQ(m.end(), 10);
  EXPECT_FALSE(regexp::search(amount, first, last, nullptr, first + 8));
  m = regexp::search(amount, first, last, first + 8, first + 8);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.end(), 10);
  // Position 9 holds the "2" of "12", whose preceding byte is "1" and not "$".
  EXPECT_FALSE(regexp::search(amount, first, last, first + 9, first + 9));
  // The only amount left starts at 18, which is exactly the excluded limit.
  EXPECT_FALSE(regexp::search(amount, first, last, first + 10, first + 18));

  // ^ and \b look before `from` too.
  EXPECT_FALSE(regexp::search(pattern_t("^tax"), first, last, first + 12, nullptr));
  EXPECT_FALSE(regexp::search(pattern_t("\\bax"), first, last, first + 13, nullptr));

  // An empty match at the very end of the text.
  m = search_in(pattern_t("$"), text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.begin(), static_cast<ssize_t>(text.size()));
}

TEST(Regexp, RangesOutsideTheTextFindNothing)
{
  ks::test::log_capture_t log;
  std::string const text = "abcabc";
  char const* first = text.data();
  char const* last = first + text.size();
  // The text has a "c" at 2 and at 5, so the misses below come from the rejected ranges and not
  // from the pattern.
  pattern_t const p("c");
  EXPECT_FALSE(regexp::search(p, first, last, last, first));          // to before from
  EXPECT_FALSE(regexp::search(p, first + 2, last, first, nullptr));   // from before first
  EXPECT_FALSE(regexp::search(p, first, first + 2, nullptr, last));   // to past last
  EXPECT_FALSE(regexp::search(p, last, first));                       // last before first
  EXPECT_EQ(log.errors().size(), 4u);
  EXPECT_FALSE(regexp::search(p, nullptr, nullptr));                  // no text is empty text
  EXPECT_TRUE(regexp::search(pattern_t("^$"), nullptr, nullptr));
  // The count is still four: null pointers for both ends are accepted as empty text and log
  // nothing.
  EXPECT_EQ(log.errors().size(), 4u);
}

TEST(Regexp, AnchorPositionIsFromUnlessSwitchedOff)
{
  std::string const text = "ax";
  char const* first = text.data();
  char const* last = first + text.size();
  pattern_t const p("\\Gx");
  match_t const m = regexp::search(p, first, last, first + 1, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.begin(), 1);
  EXPECT_FALSE(regexp::search(p, first, last, first + 1, nullptr, regexp::options::no_gpos));
  EXPECT_TRUE(regexp::search(p, first, last, first + 1, first + 1));
  EXPECT_FALSE(regexp::search(p, first, last, first + 1, first + 1, regexp::options::no_gpos));
  // Here \G sits at offset 0, where the text has "a", so "x" at offset 1 is out of its reach.
  EXPECT_FALSE(regexp::search(p, first, last));
  // Without `from`, \G sits at the text start; switched off it matches nowhere.
  EXPECT_TRUE(search_in(pattern_t("\\Ga"), text));
  EXPECT_FALSE(search_in(pattern_t("\\Ga"), text, regexp::options::no_gpos));
  // Turning \G off leaves \A alone; that anchor has its own switch, not_begin_string.
  EXPECT_TRUE(search_in(pattern_t("\\Aa"), text, regexp::options::no_gpos));
}

// A line parsed on its own may sit inside a longer text: \A and \z can be
// told that the text's edges are not the string's.
TEST(Regexp, StringEdgesCanBeSwitchedOff)
{
  // The rows with ^ and $ show that the line anchors still hold at an edge where \A or \z has been
  // switched off.
  struct {
    char const* pattern;
    unsigned opts;
    bool found;
  } const cases[] = {
    { "\\Aa", regexp::options::none, true },
    { "\\Aa", regexp::options::not_begin_string, false },
    { "^a", regexp::options::not_begin_string, true },
    { "b\\z", regexp::options::none, true },
    { "b\\z", regexp::options::not_end_string, false },
    { "b$", regexp::options::not_end_string, true },
  };
  for(auto const& c : cases)
    EXPECT_EQ(static_cast<bool>(search_in(pattern_t(c.pattern), "ab", c.opts)), c.found) << c.pattern << " " << c.opts;
}

TEST(Regexp, OptionsFromNumbersAndLetters)
{
  // Each row is compiled twice, once from the option bits and once from the letters, and both must
  // agree. In "mix?m" the letters i and m count, while the unknown "x" and "?" and the repeated m
  // change nothing.
  struct { char const* pattern; unsigned opts; char const* letters; std::string text; bool found; } const cases[] = {
    { "abc", 0, "", "xABC", false },
    { "abc", regexp::options::ignore_case, "i", "xABC", true },
    { "ÄBC", regexp::options::ignore_case, "i", "xäbc", true },
    { "a b c # spaced", regexp::options::extend, "e", "abc", true },
    { "a.b", 0, "", "a\nb", false },
    { "a.b", regexp::options::multiline, "m", "a\nb", true },
    { "a$", 0, "", "a\nb", true },
    { "a$", regexp::options::singleline, "s", "a\nb", false },
    { "A.B", regexp::options::ignore_case | regexp::options::multiline, "mix?m", "a\nb", true },
  };
  for(auto const& c : cases) {
    EXPECT_EQ(static_cast<bool>(search_in(pattern_t(c.pattern, c.opts), c.text)), c.found) << c.pattern << " /" << c.letters;
    EXPECT_EQ(static_cast<bool>(search_in(pattern_t(std::string(c.pattern), std::string(c.letters)), c.text)), c.found) << c.pattern << " /" << c.letters;
  }
}

TEST(Regexp, SearchOptions)
{
  std::string const text = "ab";
  EXPECT_TRUE(search_in(pattern_t("^a"), text));
  // Unlike not_begin_string, which leaves ^ working, not_bol stops ^ from matching at the start of
  // the text.
  EXPECT_FALSE(search_in(pattern_t("^a"), text, regexp::options::not_bol));
  EXPECT_TRUE(search_in(pattern_t("b$"), text));
  EXPECT_FALSE(search_in(pattern_t("b$"), text, regexp::options::not_eol));
  // Unknown bits are dropped, not passed on.
  EXPECT_TRUE(search_in(pattern_t("^a"), text, 0x80000000u | 0x1000u));
}

TEST(Regexp, EqualityComparesSourceTextOnly)
{
  ks::test::log_capture_t log;
  // Equal patterns may still match differently: of these two only the first finds "A". Code that
  // uses equality to detect a change will not notice changed options.
  EXPECT_EQ(pattern_t("a+", regexp::options::ignore_case), pattern_t(std::string("a+"), std::string("")));
  // Patterns that failed to compile compare by source as well.
  EXPECT_EQ(pattern_t("a(", 0), pattern_t("a(", regexp::options::extend));
  EXPECT_FALSE(pattern_t("a+") == pattern_t("a*"));
  EXPECT_FALSE(pattern_t("A") == pattern_t("a", regexp::options::ignore_case));
}

TEST(Regexp, CopiesShareAndOutliveTheOriginal)
{
  std::string const text = "one two";
  match_t m;
  match_t::captures_t const* first_map = nullptr;
  {
    pattern_t p("(?<w>t\\w+)");
    pattern_t const copy = p;
    // Overwriting the original must not affect the copy, which is the one searched next.
    p = pattern_t();
    m = search_in(copy, text);
  }
  // The match keeps the compiled pattern alive for its name table.
  ASSERT_TRUE(m);
  // This is the first call to captures(), made when both patterns are gone, so the name "w" has to
  // come from what the match itself holds. The text is declared outside the block because the
  // match still points into it.
  first_map = &m.captures();
  match_t const copy = m;
  // The same address means that copies of a match share one map instead of building their own.
  EXPECT_EQ(&copy.captures(), first_map);
  EXPECT_EQ(copy.captures().at("w"), "two");
}

TEST(Regexp, SharedPatternSearchedFromSeveralThreads)
{
  static pattern_t const word("\\p{L}+");
  std::string const text = "αβγ def";
  std::vector<std::thread> threads;
  // One counter per thread, so the increments need no lock; the totals are compared after the
  // joins.
  std::vector<int> found(4, 0);
  for(int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for(int i = 0; i < 200; ++i) {
        match_t const m = search_in(word, text);
        if(m && m.captures().at("0") == "αβγ")
          ++found[t];
      }
    });
  }
  for(auto& th : threads)
    th.join();
  EXPECT_EQ(found, std::vector<int>(4, 200));
}

TEST(Regexp, RunawayBacktrackingEndsWithoutAMatch)
{
  ks::test::log_capture_t log;
  // The final "!" makes $ fail, and 40 letters can be split into pieces of one or two in over 165
  // million ways. The search has to give up with a logged error instead of trying them all.
  std::string const text = std::string(40, 'a') + "!";
  EXPECT_FALSE(search_in(pattern_t("^(a|aa)+$"), text));
  EXPECT_FALSE(log.errors().empty());
}

TEST(Regexp, TextCutInsideACharacterStaysInBounds)
{
  // The last character announces three bytes but only one is there.
  std::string const text = "a\xe2";
  // Whether a cut character matches is left open; what is required is that no end or length
  // exceeds the two bytes of text.
  for(char const* source : { ".", "a.", "\\w*.", "(?<c>.)$" }) {
    match_t const m = search_in(pattern_t(source), text);
    if(!m)
      continue;
    EXPECT_LE(m.end(), static_cast<ssize_t>(text.size())) << source;
    for(auto const& [key, span] : m.capture_indices())
      EXPECT_LE(span.second, text.size()) << source << " " << key;
    EXPECT_LE(m.captures().at("0").size(), text.size()) << source;
  }
}

TEST(Regexp, TextCutInsideACharacterIsNeverReadPastItsEnd)
{
  // The text ends right before an unreadable page, so any read past it faults.
  size_t const page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* const mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // The second page is made unreadable, which turns a read just past the text into a crash instead
  // of a silent success.
  ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);

  for(std::string const text : { "a\xe8", "\xe8", "ab \xf0\x9f" }) {
    // Places the text so that its last byte is the last byte of the readable page. Only its own
    // bytes are copied, with no terminating null after them.
    char* const first = static_cast<char*>(mem) + page - text.size();
    std::memcpy(first, text.data(), text.size());
    for(char const* source : { "\\w*^", "(\\w+)?(^)", "\\w?^" }) {
      match_t const m = regexp::search(pattern_t(source), first, first + text.size());
      // Each pattern can match empty at the start, where ^ holds, so a match is required here even
      // though the text ends in a cut character.
      ASSERT_TRUE(m) << source;
      EXPECT_LE(m.end(), static_cast<ssize_t>(text.size())) << source;
      EXPECT_EQ(m.buffer(), first);
    }
  }
  munmap(mem, 2 * page);
}

TEST(Regexp, TellsGroupsThatTookPartFromEmptyOnes)
{
  std::string const text = "ab";
  match_t const m = search_in(pattern_t("(a)(x)?(y*)b"), text);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m.participated(0));
  EXPECT_TRUE(m.participated(1));
  // Group 2 was skipped and group 3 matched nothing at offset 1; both are zero-length, and
  // participated() is what separates them.
  EXPECT_FALSE(m.participated(2));
  EXPECT_TRUE(m.participated(3)); // matched the empty text
  EXPECT_FALSE(m.participated(4));
  // After a failed search not even group 0, the whole match, took part.
  EXPECT_FALSE(search_in(pattern_t("z"), text).participated(0));
}
