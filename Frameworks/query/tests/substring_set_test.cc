// The many-needle search must answer as searching each needle alone does:
// overlapping needles, needles inside needles, case folding, random sets.
#include <query/substring_set.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

// Reference answer for the random rounds, one plain find per needle. Only the text is folded, so
// needles must already be lowercase when fold is set. No needles gives false, while an empty
// needle matches any text.
bool naive(std::vector<std::string> const& needles, std::string text, bool fold)
{
  if(fold)
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return std::any_of(needles.begin(), needles.end(), [&](std::string const& n) { return text.find(n) != std::string::npos; });
}

TEST(SubstringSet, AnswersAsEachNeedleAlone)
{
  struct case_t {
    std::vector<std::string> needles;
    std::string text;
    bool fold;
    bool found;
  } const cases[] = {
    { { "he", "she", "his", "hers" }, "ushers", false, true },
    { { "hers", "his" }, "usher", false, false },
    { { "abcd", "bc" }, "xabcx", false, true },   // the shorter one through a failure link
    { { "abcd", "bcx" }, "abcx", false, true },
    { { "aab" }, "aaab", false, true },
    { { "bob" }, "Re: BOB", false, false },
    { { "bob" }, "Re: BOB", true, true },
    { { "" }, "anything", false, true },
    { {}, "anything", false, false },
    { { "x" }, "", false, false },
    { { "\xc3\xa9t\xc3\xa9" }, "un \xc3\xa9t\xc3\xa9 chaud", false, true },
  };
  for(case_t const& c : cases)
  {
    query::substring_set_t const set(c.needles);
    EXPECT_EQ(set.found_in(c.text, c.fold), c.found) << c.text;
  }

  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(7);
  // Words have 1 to max letters, never none, so empty needles and empty texts are covered only by
  // the table above. Four letters keep overlaps and shared prefixes frequent.
  auto word = [&](size_t max) {
    std::string w(std::uniform_int_distribution<size_t>(1, max)(random), 'a');
    for(char& ch : w)
      ch = "abAB"[random() % 4];
    return w;
  };
  for(int round = 0; round < 2000; ++round)
  {
    std::vector<std::string> needles;
    // Zero to five needles, possibly with duplicates.
    for(size_t i = random() % 6; i > 0; --i)
    {
      std::string n = word(4);
      // Needles are lowercased in unfolded rounds too: there "ab" must miss "aB", which it matches
      // when fold is set.
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      needles.push_back(n);
    }
    std::string const text = word(12);
    bool const fold = random() % 2;
    query::substring_set_t const set(needles);
    ASSERT_EQ(set.found_in(text, fold), naive(needles, text, fold)) << text;
  }
}

} // namespace
