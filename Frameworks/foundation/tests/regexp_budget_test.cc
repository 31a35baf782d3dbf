// Patterns a person types, run over text a sender chose: every search ends in
// a bounded time, and on ordinary mail the bound changes no answer.
#include <foundation/regexp.h>
#include <test_support/cpu_time.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using regexp::match_t;
using regexp::pattern_t;

namespace regexp_budget_test {

std::string repeated(std::string const& piece, size_t bytes)
{
  std::string res;
  res.reserve(bytes + piece.size());
  while(res.size() < bytes)
    res += piece;
  return res;
}

match_t search_from(pattern_t const& ptrn, std::string const& text, size_t from = 0)
{
  return regexp::search(ptrn, text.data(), text.data() + text.size(), text.data() + from, nullptr);
}

size_t const kib = 1024;

std::string const& ordinary_mail()
{
  static std::string const text =
    "From: Zoë Müller <zoe@example.org>\nSubject: Re: invoice 2041 paid — thanks\nDate: Fri, 1 Jan 2027 10:00:00 +0100\n\nHi,\nthe invoice was paid on Friday. URGENT: call me.\n"
    "Subject: [ACME] Urgent: Invoice overdue\nTo: anna@example.com, bob@example.net\n"
    "price: $12, tax: $3; total $15.\ncode abc-123 def_456 {2} a+b*c?\n"
    "日本語のテキスト invoice 未払い paid\nΚαλημέρα κόσμε\n";
  return text;
}


// Each text holds no match. Before the search was bounded the first three kept
// the engine busy for many seconds, four times longer for each doubling of the
// text: it made an attempt at every candidate start and ran each one to the end
// of the line.
TEST(RegexpBudget, HostileTextsEndWithinAFewSecondsOfProcessorTime)
{
  struct hostile_t {
    char const* pattern;
    std::string text;
  };
  hostile_t const cases[] = {
    { "invoice.*paid", repeated("invoice ", 256 * kib) },
    { "x.*y|invoice.*?paid", repeated("the quick brown fox jumps ", 256 * kib) },
    { "\\w+@\\w+\\.com", std::string(64 * kib, 'a') + "@" },
    { "(?im:<body([^>]+)?>(.*)</body[^>]*>)", repeated("<body>", 8 * kib) + std::string(256 * kib, 'x') },
    { "(?i)invoice.*paid", repeated("invoice ", 1024 * kib) },
    { "^Subject:.*urgent", "Subject: " + repeated("not yet, ", 100 * kib) + "\n" },
    { "^Subject:.*urgent", repeated("Subject: hi\n", 1200 * kib) },
    { ".*?x", std::string(1024 * kib, 'a') },
    { "a.*?x", std::string(1024 * kib, 'a') },
    { "(a|aa)*b", std::string(1024 * kib, 'a') },
  };
  ks::test::log_capture_t log;
  ks::test::stderr_capture_t err;
  for(auto const& c : cases) {
    pattern_t const ptrn(c.pattern);
    ASSERT_TRUE(ptrn.compiled()) << c.pattern;
    double const started = ks::test::thread_seconds();
    EXPECT_FALSE(search_from(ptrn, c.text)) << c.pattern;
    EXPECT_LT(ks::test::thread_seconds() - started, 3.0) << c.pattern << " over " << c.text.size() << " bytes";
  }
}

TEST(RegexpBudget, AStoppedSearchWarnsAndFindsNothing)
{
  std::string const text = repeated("invoice ", 512 * kib);
  ks::test::stderr_capture_t err;
  EXPECT_FALSE(search_from(pattern_t("invoice.*paid"), text));
  std::string const said = err.text();
  EXPECT_NE(said.find("Warning: Pattern search stopped"), std::string::npos) << said;
  EXPECT_NE(said.find("(invoice.*paid)"), std::string::npos) << said;
}

// The answers of the search before it was bounded, over ordinary mail and over
// twelve copies of it (a text long enough to be searched under the bound): where
// the match starts and ends and how many groups it has, searched from the start
// and from offset 9. The table covers what the bound puts in front of a pattern:
// leading inline options and quantifier-like characters, alternation, \G,
// look-around, free-spacing comments, back references and named groups.
TEST(RegexpBudget, AnswersOnOrdinaryMailAreUnchanged)
{
  struct found_t {
    ssize_t begin, end;
    size_t groups;
  };
  struct answer_t {
    char const* pattern;
    char const* letters;
    size_t from;
    found_t once, twelve_times;
  };
  answer_t const answers[] = {
    {"invoice.*paid", "", 0, {50, 67, 1}, {50, 67, 1}},
    {"invoice.*paid", "", 9, {50, 67, 1}, {50, 67, 1}},
    {"(?i)invoice.*urgent", "", 0, {125, 159, 1}, {125, 159, 1}},
    {"(?i)invoice.*urgent", "", 9, {125, 159, 1}, {125, 159, 1}},
    {"^Subject:.*urgent", "i", 0, {170, 192, 1}, {170, 192, 1}},
    {"^Subject:.*urgent", "i", 9, {170, 192, 1}, {170, 192, 1}},
    {"(?i)^subject:.*?(urgent)", "", 0, {170, 192, 2}, {170, 192, 2}},
    {"(?i)^subject:.*?(urgent)", "", 9, {170, 192, 2}, {170, 192, 2}},
    {".*?x", "", 0, {0, 26, 1}, {0, 26, 1}},
    {".*?x", "", 9, {9, 26, 1}, {9, 26, 1}},
    {"(a|aa)*b", "", 0, {39, 40, 2}, {39, 40, 2}},
    {"(a|aa)*b", "", 9, {39, 40, 2}, {39, 40, 2}},
    {"(?<user>[^@\\s<]+)@(?<host>[\\w.]+)", "", 0, {20, 35, 3}, {20, 35, 3}},
    {"(?<user>[^@\\s<]+)@(?<host>[\\w.]+)", "", 9, {20, 35, 3}, {20, 35, 3}},
    {"(?<=\\$)\\d+", "", 0, {256, 258, 1}, {256, 258, 1}},
    {"(?<=\\$)\\d+", "", 9, {256, 258, 1}, {256, 258, 1}},
    {"\\G\\w+", "", 0, {0, 4, 1}, {0, 4, 1}},
    {"\\G\\w+", "", 9, {-1, -1, 0}, {-1, -1, 0}},
    {"\\bpaid\\b", "", 0, {63, 67, 1}, {63, 67, 1}},
    {"\\bpaid\\b", "", 9, {63, 67, 1}, {63, 67, 1}},
    {"paid$", "", 0, {355, 359, 1}, {355, 359, 1}},
    {"paid$", "", 9, {355, 359, 1}, {355, 359, 1}},
    {"\\Aprice", "", 0, {-1, -1, 0}, {-1, -1, 0}},
    {"\\Aprice", "", 9, {-1, -1, 0}, {-1, -1, 0}},
    {"\\z", "", 0, {388, 388, 1}, {4656, 4656, 1}},
    {"\\z", "", 9, {388, 388, 1}, {4656, 4656, 1}},
    {"x.*y|invoice.*?paid", "", 0, {50, 67, 1}, {50, 67, 1}},
    {"x.*y|invoice.*?paid", "", 9, {50, 67, 1}, {50, 67, 1}},
    {"{", "", 0, {301, 302, 1}, {301, 302, 1}},
    {"{", "", 9, {301, 302, 1}, {301, 302, 1}},
    {"a{,2}", "", 0, {0, 0, 1}, {0, 0, 1}},
    {"a{,2}", "", 9, {9, 9, 1}, {9, 9, 1}},
    {"\\{2\\}", "", 0, {301, 304, 1}, {301, 304, 1}},
    {"\\{2\\}", "", 9, {301, 304, 1}, {301, 304, 1}},
    {"(?x) paid # a comment", "", 0, {63, 67, 1}, {63, 67, 1}},
    {"(?x) paid # a comment", "", 9, {63, 67, 1}, {63, 67, 1}},
    {"Friday # comment", "e", 0, {145, 151, 1}, {145, 151, 1}},
    {"Friday # comment", "e", 9, {145, 151, 1}, {145, 151, 1}},
    {"invoice.*URGENT", "m", 0, {50, 159, 1}, {50, 4427, 1}},
    {"invoice.*URGENT", "m", 9, {50, 159, 1}, {50, 4427, 1}},
    {"\\p{Greek}+", "", 0, {360, 376, 1}, {360, 376, 1}},
    {"\\p{Greek}+", "", 9, {360, 376, 1}, {360, 376, 1}},
    {"(\\w+)\\s\\1", "", 0, {-1, -1, 0}, {-1, -1, 0}},
    {"(\\w+)\\s\\1", "", 9, {-1, -1, 0}, {-1, -1, 0}},
    {"(?<w>\\w)\\k<w>", "", 0, {14, 16, 2}, {14, 16, 2}},
    {"(?<w>\\w)\\k<w>", "", 9, {14, 16, 2}, {14, 16, 2}},
    {"(?i)ZOË", "", 0, {6, 10, 1}, {6, 10, 1}},
    {"(?i)ZOË", "", 9, {-1, -1, 0}, {394, 398, 1}},
    {"(?>a+)b", "", 0, {285, 287, 1}, {285, 287, 1}},
    {"(?>a+)b", "", 9, {285, 287, 1}, {285, 287, 1}},
    {"(?!paid)p\\w+", "", 0, {28, 31, 1}, {28, 31, 1}},
    {"(?!paid)p\\w+", "", 9, {28, 31, 1}, {28, 31, 1}},
    {"", "", 0, {0, 0, 1}, {0, 0, 1}},
    {"", "", 9, {9, 9, 1}, {9, 9, 1}},
    {"^$", "", 0, {116, 116, 1}, {116, 116, 1}},
    {"^$", "", 9, {116, 116, 1}, {116, 116, 1}},
    {"[^\\n]*paid", "", 0, {37, 67, 1}, {37, 67, 1}},
    {"[^\\n]*paid", "", 9, {37, 67, 1}, {37, 67, 1}},
  };
  std::string const& once = ordinary_mail();
  std::string twelve_times;
  for(int i = 0; i < 12; ++i)
    twelve_times += once;
  ASSERT_GT(twelve_times.size(), 4096u);
  ks::test::stderr_capture_t err;
  for(auto const& a : answers) {
    pattern_t const ptrn(a.pattern, std::string(a.letters));
    for(auto const& [text, expected] : { std::pair(&once, a.once), std::pair(static_cast<std::string const*>(&twelve_times), a.twelve_times) }) {
      match_t const m = search_from(ptrn, *text, a.from);
      EXPECT_EQ(m.begin(), expected.begin) << a.pattern << " from " << a.from << " in " << text->size() << " bytes";
      EXPECT_EQ(m.end(), expected.end) << a.pattern << " from " << a.from << " in " << text->size() << " bytes";
      EXPECT_EQ(m.size(), expected.groups) << a.pattern << " from " << a.from << " in " << text->size() << " bytes";
    }
  }
  EXPECT_EQ(err.text(), "");
}

// A long message whose match comes last is searched to its end: the bound is
// far above what ordinary text costs, whatever its length.
TEST(RegexpBudget, AMatchAtTheEndOfTenMegabytesOfMailIsFound)
{
  std::string text = repeated(ordinary_mail(), 10 * 1024 * kib);
  size_t const at = text.size();
  text += "Subject: final invoice 99 PAID, urgent\n";
  ks::test::stderr_capture_t err;
  for(char const* source : { "final invoice.*paid", "(?i)final invoice.*paid", "^Subject: final.*urgent$", "\\d+ PAID, urgent" }) {
    pattern_t const ptrn(source, std::string(std::string_view(source).starts_with("final") ? "i" : ""));
    match_t const m = search_from(ptrn, text);
    ASSERT_TRUE(m) << source;
    EXPECT_GE(m.begin(), static_cast<ssize_t>(at)) << source;
  }
  EXPECT_EQ(err.text(), "");
}

// What a person may type into a rule or the search field: a clear diagnostic,
// a pattern that never matches, and the program goes on.
TEST(RegexpBudget, PatternsAPersonMistypesAreDiagnosed)
{
  struct typed_t {
    std::string pattern;
    char const* diagnostic;
  };
  typed_t const cases[] = {
    { "invoice(paid", "end pattern with unmatched parenthesis" },
    { "invoice)paid", "unmatched close parenthesis" },
    { "[a-", "premature end of char-class" },
    { "paid\\", "end pattern at escape" },
    { "*urgent", "target of repeat operator is not specified" },
    { "(*FAIL)", "target of repeat operator is not specified" },
    { "a{99999999}", "too big number for repeat range" },
    { "(?<name", "invalid group name" },
    { "\\k<nowhere>", "undefined name <nowhere> reference" },
    { std::string(100000, '(') + "a" + std::string(100000, ')'), "parse depth limit over" },
    { std::string(1000000, '('), "parse depth limit over" },
  };
  std::string const& text = ordinary_mail();
  for(auto const& c : cases) {
    ks::test::log_capture_t log;
    pattern_t const ptrn(c.pattern);
    EXPECT_FALSE(ptrn.compiled()) << c.pattern.substr(0, 40);
    EXPECT_FALSE(search_from(ptrn, text)) << c.pattern.substr(0, 40);
    ASSERT_EQ(log.errors().size(), 1u) << c.pattern.substr(0, 40);
    EXPECT_EQ(log.errors()[0].rfind(std::string("pattern_t: ") + c.diagnostic, 0), 0u) << log.errors()[0].substr(0, 200);
  }
}

} // namespace regexp_budget_test
