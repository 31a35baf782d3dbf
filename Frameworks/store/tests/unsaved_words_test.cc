// The word index's table of unsaved words against a plain map of sets: the
// same ids per word, ascending and once each, the words in byte order, and
// nothing else, through growth, long words kept outside their slots, ids
// added twice or revived, and a clear; looked up word by word and listed all
// at once for a save.
#include <store/unsaved_words.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using model_t = std::map<std::string, std::set<int32_t>>;

void expect_same(words::unsaved_words_t const& table, model_t const& model)
{
  ASSERT_EQ(table.size(), model.size());
  std::vector<uint32_t> const sorted = table.sorted_words();
  ASSERT_EQ(sorted.size(), model.size());
  auto expected = model.begin();
  for(uint32_t slot : sorted)
  {
    ASSERT_EQ(table.word_at(slot), expected->first);
    std::vector<int32_t> ids;
    table.append_ids_of(slot, ids);
    EXPECT_EQ(ids, std::vector<int32_t>(expected->second.begin(), expected->second.end())) << expected->first;
    std::vector<int32_t> looked_up = { -7 };
    ASSERT_TRUE(table.append_ids(expected->first, looked_up)) << expected->first;
    looked_up.erase(looked_up.begin());
    EXPECT_EQ(looked_up, ids) << expected->first;
    ++expected;
  }
  // The save's single pass over the pool gives the same.
  auto const listed = table.words_with_ids();
  ASSERT_EQ(listed.size(), model.size());
  expected = model.begin();
  for(auto const& [word, ids] : listed)
  {
    EXPECT_EQ(word, expected->first);
    EXPECT_EQ(ids, std::vector<int32_t>(expected->second.begin(), expected->second.end())) << expected->first;
    ++expected;
  }
  size_t visited = 0;
  table.for_each([&](std::string_view word, uint32_t slot) {
    ++visited;
    EXPECT_EQ(word, table.word_at(slot));
    EXPECT_TRUE(model.count(std::string(word))) << word;
  });
  EXPECT_EQ(visited, model.size());
}

TEST(unsaved_words, a_word_added_twice_for_one_id_or_revived_gives_each_id_once_ascending)
{
  words::unsaved_words_t table;
  // Short, exactly at the inline limit, and past it: two long words that
  // differ only after the limit.
  std::string const short_word = "\1invoice";
  std::string const at_limit = "\1abcdefghijk";
  std::string const long_a = "\1abcdefghijklmnopqrstuvwxyz-a";
  std::string const long_b = "\1abcdefghijklmnopqrstuvwxyz-b";
  ASSERT_EQ(at_limit.size(), 12u);
  for(std::string const& word : { short_word, at_limit, long_a, long_b })
  {
    table.add(word, 5);
    table.add(word, 5);
    table.add(word, 9);
  }
  table.add(long_a, 3); // revived: smaller than the ids before it
  table.add(long_a, 9); // again, not next to its first add
  table.add(short_word, 12);
  model_t const model = {
    { short_word, { 5, 9, 12 } },
    { at_limit, { 5, 9 } },
    { long_a, { 3, 5, 9 } },
    { long_b, { 5, 9 } },
  };
  expect_same(table, model);
  std::vector<int32_t> none;
  EXPECT_FALSE(table.append_ids("\1invoic", none));
  EXPECT_FALSE(table.append_ids("\2invoice", none));
  EXPECT_FALSE(table.append_ids("\1abcdefghijklmnopqrstuvwxyz-c", none));
  EXPECT_TRUE(none.empty());
}

TEST(unsaved_words, many_words_through_growth_and_a_clear_match_a_map_of_sets)
{
  std::mt19937 random(20261219);
  words::unsaved_words_t table;
  model_t model;
  for(int round = 0; round != 2; ++round)
  {
    // Ids mostly ascending, as parts arrive, with some revived ones; words
    // of every length from a small alphabet, so that many repeat and hashes
    // collide in the low bits.
    for(int32_t id = 1; id != 3000; ++id)
    {
      int32_t const taken = random() % 50 == 0 ? int32_t(random() % uint32_t(id)) + 1 : id;
      for(int n = int(random() % 12); n != 0; --n)
      {
        std::string word(1, char(1 + random() % 5));
        for(size_t length = 1 + random() % (random() % 8 == 0 ? 40 : 5); length != 0; --length)
          word += char('a' + random() % 6);
        table.add(word, taken);
        model[word].insert(taken);
      }
    }
    ASSERT_GT(model.size(), 5000u);
    expect_same(table, model);
    table.clear();
    model.clear();
    expect_same(table, model);
    std::vector<int32_t> none;
    EXPECT_FALSE(table.append_ids("\1a", none));
  }
}

} // namespace
