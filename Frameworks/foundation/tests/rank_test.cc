#include <foundation/rank.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ranges_t = vez::rank_ranges_t;

// The bytes the ranges cover, in order.
std::string covered(std::string const& candidate, ranges_t const& ranges)
{
  std::string result;
  for(auto const& [begin, end] : ranges)
    result += candidate.substr(begin, end - begin);
  return result;
}

TEST(Rank, EmptyAndEqualFiltersRankOneAndEmptyCandidatesZero)
{
  struct case_t {
    std::string filter, candidate;
    double expected;
    ranges_t ranges;
  };
  case_t const cases[] = {
    { "", "Inbox", 1.0, {} },
    { "", "", 1.0, {} },
    { "Inbox", "Inbox", 1.0, { { 0, 5 } } },
    { "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e", 1.0, { { 0, 7 } } },
    { "a", "", 0.0, {} },
    { "\xC3\xA9", "", 0.0, {} },
    { "inbox", "Inbo", 0.0, {} },
    { "xyz", "Inbox", 0.0, {} },
  };
  for(auto const& c : cases)
  {
    ranges_t ranges;
    EXPECT_EQ(vez::rank(c.filter, c.candidate, &ranges), c.expected) << c.filter << " in " << c.candidate;
    EXPECT_EQ(ranges, c.ranges) << c.filter << " in " << c.candidate;
  }
}

TEST(Rank, AsciiUsesSmartCaseAndOtherTextIgnoresCase)
{
  struct case_t {
    std::string filter, candidate;
    bool matches;
  };
  case_t const cases[] = {
    { "m", "Mailbox", true },
    { "M", "Mailbox", true },
    { "M", "mailbox", false },
    { "mB", "mailbox", false },
    { "mB", "MailBox", true },
    { "1-", "Q1-2024", true },
    // With a letter outside ASCII on either side, case never matters.
    { "\xC3\x84", "\xC3\xA4pfel", true },        // Ä in äpfel
    { "\xC3\xA4", "\xC3\x84pfel", true },        // ä in Äpfel
    { "M", "m\xC3\xA4il", true },
    { "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true },
    { "\xC3\xA9z", "\xC3\x89T\xC3\x89", false },
  };
  for(auto const& c : cases)
  {
    double const rank = vez::rank(c.filter, c.candidate);
    if(c.matches)
    {
      EXPECT_GT(rank, 0.0) << c.filter << " in " << c.candidate;
      EXPECT_LT(rank, 1.0) << c.filter << " in " << c.candidate;
    }
    else
    {
      EXPECT_EQ(rank, 0.0) << c.filter << " in " << c.candidate;
    }
  }
}

TEST(Rank, ScoresWordStartsRunsAndPosition)
{
  // Filter sm on Sent Messages: both letters on word starts, two runs.
  double const t = 7, m = 13;
  double const expected = 6 / t + m / (2 * t * m) + (2.0 / 2) / (4 * t) + 2 / (8 * t * m);
  ranges_t ranges;
  EXPECT_DOUBLE_EQ(vez::rank("sm", "Sent Messages", &ranges), expected);
  EXPECT_NEAR(expected, 0.96703, 1e-5);
  EXPECT_EQ(ranges, (ranges_t{ { 0, 1 }, { 5, 6 } }));

  // Each pair: the first ranks above the second.
  struct order_t {
    std::string better_filter, better_candidate, worse_filter, worse_candidate;
  };
  order_t const orders[] = {
    { "sm", "Sent Messages", "se", "Sent Messages" },           // word starts over a contiguous prefix
    { "box", "Boxes", "box", "Inbox" },                         // a word start over a run inside a word
    { "in", "Inbox", "in", "Inbox Archive" },                   // shorter candidate, larger share of word starts
    { "arc", "Archive", "arc", "Old Archive" },                 // earlier first match
    { "work", "Work", "work", "Homework" },
    { "pj", "Projects/Jobs", "pj", "Project Journal notes" },
    { "abc", "abcxyz", "abc", "axbxcx" },                       // one run over three
  };
  for(auto const& o : orders)
    EXPECT_GT(vez::rank(o.better_filter, o.better_candidate), vez::rank(o.worse_filter, o.worse_candidate))
      << o.better_filter << " in " << o.better_candidate << " vs " << o.worse_filter << " in " << o.worse_candidate;
}

TEST(Rank, RangesFollowWordStarts)
{
  struct case_t {
    std::string filter, candidate;
    ranges_t ranges;
  };
  case_t const cases[] = {
    // The character after an apostrophe or a full stop continues its word;
    // after "-", "_", "/" or a space it starts one, and so does upper case.
    { "b", "a.b a-b", { { 6, 7 } } },
    { "b", "a'b a_b", { { 6, 7 } } },
    { "b", "ab a/b", { { 5, 6 } } },
    { "b", "a.B a-b", { { 2, 3 } } },
    { "2", "v1.2 r-2", { { 7, 8 } } },
    // A short filter leaves a run for a later word start...
    { "ab", "abc aBc", { { 0, 1 }, { 5, 6 } } },
    // ...a longer one keeps it.
    { "abcd", "abcd aBcd", { { 0, 4 } } },
    { "mail", "Mailbox", { { 0, 4 } } },
    { "ml", "Mail List", { { 0, 1 }, { 5, 6 } } },
    { "inb", "Old Inbox", { { 4, 7 } } },
  };
  for(auto const& c : cases)
  {
    ranges_t ranges;
    EXPECT_GT(vez::rank(c.filter, c.candidate, &ranges), 0.0) << c.filter << " in " << c.candidate;
    EXPECT_EQ(ranges, c.ranges) << c.filter << " in " << c.candidate;
  }
}

TEST(Rank, CodePointRangesAreByteOffsetsOfWholeCharacters)
{
  struct case_t {
    std::string filter, candidate;
    ranges_t ranges;
  };
  case_t const cases[] = {
    { "\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e", { { 4, 7 } } },              // ße in Grüße
    { "gs", "Gr\xC3\xBC\xC3\x9F" "e Sent", { { 0, 1 }, { 8, 9 } } },
    { "\xC3\xA9" "c", "\xC3\x89" "cole", { { 0, 3 } } },                      // éc in École
    { "\xE2\x82\xAC" "b", "x \xE2\x82\xAC" "b", { { 2, 6 } } },              // €b
    { "\xF0\x9F\x93\xAC", "Post \xF0\x9F\x93\xAC" "box", { { 5, 9 } } },     // a four-byte character
    { "p\xC3\xB6", "\xC3\x96l P\xC3\xB6st", { { 4, 7 } } },
  };
  for(auto const& c : cases)
  {
    ranges_t ranges;
    EXPECT_GT(vez::rank(c.filter, c.candidate, &ranges), 0.0) << c.filter << " in " << c.candidate;
    EXPECT_EQ(ranges, c.ranges) << c.filter << " in " << c.candidate;
  }
}

TEST(Rank, CaseMappingThatChangesTheLengthRanksZero)
{
  // U+0130 lower-cases to i and a combining dot: two code points for one.
  std::string const istanbul = "\xC4\xB0stanbul";
  for(std::string const filter : { "stan", "\xC4\xB0", "i", "\xC3\xA9" })
  {
    ranges_t ranges;
    EXPECT_EQ(vez::rank(filter, istanbul, &ranges), 0.0) << filter;
    EXPECT_TRUE(ranges.empty()) << filter;
  }
  EXPECT_EQ(vez::rank("\xC4\xB0", "Inbox"), 0.0);
  // An ASCII filter on an ASCII candidate never goes through case mapping.
  EXPECT_GT(vez::rank("stan", "Istanbul"), 0.0);
}

TEST(Rank, RangesAreAppendedAndNotAddedWithoutAMatch)
{
  ranges_t ranges{ { 7, 9 } };
  vez::rank("zz", "Inbox", &ranges);
  vez::rank("\xC3\xA9z", "\xC3\xA9t\xC3\xA9", &ranges);
  EXPECT_EQ(ranges, (ranges_t{ { 7, 9 } }));
  vez::rank("ib", "Inbox", &ranges);
  EXPECT_EQ(ranges, (ranges_t{ { 7, 9 }, { 0, 1 }, { 2, 3 } }));
}

TEST(Rank, LongTextsStillRankAndMarkTheirMatches)
{
  // Past the size of the match table the filter's characters take their
  // earliest places; the rank stays a match below an exact one.
  std::string candidate(3000, 'x');
  candidate.replace(1000, 4, " Mai");
  candidate.replace(2000, 3, "l-b");
  struct case_t {
    std::string filter, candidate;
    bool matches;
  };
  std::string const accented = candidate + "\xC3\xA9t\xC3\xA9";
  case_t const cases[] = {
    { "mailb", candidate, true },
    { "Mailb", candidate, true },
    { "MAILB", candidate, false },
    { "mail\xC3\xA9t", accented, true },
    { "MAIL\xC3\x89T\xC3\x89", accented, true },
    { "mail\xC3\xA9\xC3\xA9\xC3\xA9", accented, false },
    { std::string(100, 'x') + "m", candidate, true },
    { std::string(3001, 'x'), candidate, false },
  };
  for(auto const& c : cases)
  {
    ranges_t ranges;
    double const rank = vez::rank(c.filter, c.candidate, &ranges);
    if(!c.matches)
    {
      EXPECT_EQ(rank, 0.0) << c.filter;
      EXPECT_TRUE(ranges.empty()) << c.filter;
      continue;
    }
    EXPECT_GT(rank, 0.0) << c.filter;
    EXPECT_LT(rank, 1.0) << c.filter;
    EXPECT_EQ(covered(c.candidate, ranges).size(), c.filter.size()) << c.filter;
  }

  ranges_t ranges;
  vez::rank("mailb", candidate, &ranges);
  EXPECT_EQ(ranges, (ranges_t{ { 1001, 1004 }, { 2000, 2001 }, { 2002, 2003 } }));
}

TEST(Rank, EveryMatchLiesStrictlyBetweenZeroAndOneAndCoversTheFilter)
{
  std::string const candidates[] = {
    "Inbox", "Sent Messages", "Archive/2023/Receipts", "Mailing-Lists/dev_announce", "don't.panic",
    "aAaAaA", "abababab", "ABC abc Abc", "x", "Q1 Q2 Q3 Q4", "a.b.c.d.e", "Lists/kestrion-users",
  };
  std::string const filters[] = { "a", "ab", "aa", "abc", "in", "sm", "lst", "q4", "ABC", "aaa", "abab", "dev", "s" };
  size_t matches = 0;
  for(auto const& candidate : candidates)
  {
    for(auto const& filter : filters)
    {
      ranges_t ranges;
      double const rank = vez::rank(filter, candidate, &ranges);
      if(rank == 0)
      {
        EXPECT_TRUE(ranges.empty()) << filter << " in " << candidate;
        continue;
      }
      ++matches;
      EXPECT_LT(rank, 1.0) << filter << " in " << candidate;
      // The runs are in order, inside the candidate, and spell the filter.
      size_t previous_end = 0;
      for(auto const& [begin, end] : ranges)
      {
        EXPECT_LE(previous_end, begin) << filter << " in " << candidate;
        EXPECT_LT(begin, end) << filter << " in " << candidate;
        EXPECT_LE(end, candidate.size()) << filter << " in " << candidate;
        previous_end = end;
      }
      std::string spelled = covered(candidate, ranges);
      for(char& c : spelled)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      std::string lower_filter = filter;
      for(char& c : lower_filter)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(spelled, lower_filter) << filter << " in " << candidate;
    }
  }
  EXPECT_GT(matches, 30u); // the table must exercise matches, not only misses
}

} // namespace
