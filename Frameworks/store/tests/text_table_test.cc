// The columns' table of texts against a plain map: the same entries through
// insertions, removals by text and by entry (which move the entries after
// them back), growth and clears, with texts equal in bytes found wherever
// their bytes lie and the empty text a text like any other.
#include <store/text_table.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using table_t = text_table::text_table_t<uint32_t>;

header_string_t view_of(std::string const& text)
{
  return header_string_t(text.data(), uint32_t(text.size()));
}

void expect_same(table_t& table, std::map<std::string, uint32_t> const& model, std::vector<std::string> const& texts)
{
  ASSERT_EQ(table.size(), model.size());
  for(std::string const& text : texts)
  {
    // A copy: the table compares bytes, not where they lie.
    std::string const copy = text;
    auto const expected = model.find(text);
    table_t::entry_t* const entry = table.find(view_of(copy));
    EXPECT_EQ(table.count(view_of(copy)), expected == model.end() ? 0u : 1u) << "'" << text << "'";
    if(expected == model.end())
    {
      EXPECT_EQ(entry, nullptr) << "'" << text << "'";
      continue;
    }
    ASSERT_NE(entry, nullptr) << "'" << text << "'";
    EXPECT_EQ(entry->first.view(), text);
    EXPECT_EQ(entry->second, expected->second) << "'" << text << "'";
  }
  size_t walked = 0;
  table.for_each([&](table_t::entry_t const& entry) {
    ++walked;
    auto const expected = model.find(std::string(entry.first.view()));
    ASSERT_NE(expected, model.end());
    EXPECT_EQ(entry.second, expected->second);
  });
  EXPECT_EQ(walked, model.size());
}

} // namespace

TEST(TextTable, HoldsWhatAMapHoldsThroughInsertionsRemovalsGrowthAndClears)
{
  // Few texts for many operations: long runs of neighbouring entries, so
  // every removal has entries to move back, at every size the table passes.
  // Sixty sets of a dozen texts keep the table small, where runs wrap past
  // its end in some of them; 1,500 texts grow it until a clear lets its room
  // go.
  struct round_t {
    int distinct;
    uint32_t steps;
  };
  std::vector<round_t> rounds(60, round_t{ 12, 2000 });
  rounds.push_back({ 1500, 40000 });
  for(size_t round = 0; round != rounds.size(); ++round)
  {
    SCOPED_TRACE(round);
    int const distinct = rounds[round].distinct;
    std::vector<std::string> texts{ "" };
    for(int i = 0; i != distinct; ++i)
      texts.push_back(std::to_string(round) + " text " + std::to_string(i * 7919 % 2000));
    std::mt19937 random(61);
    table_t table;
    std::map<std::string, uint32_t> model;
    for(uint32_t step = 0; step != rounds[round].steps; ++step)
    {
      std::string const& text = texts[random() % texts.size()];
      switch(random() % 8)
      {
      case 0: case 1: case 2: case 3: {
        auto const [entry, made] = table.try_emplace(view_of(text), step);
        auto const [at, added] = model.try_emplace(text, step);
        ASSERT_EQ(made, added) << "'" << text << "'";
        ASSERT_EQ(entry->second, at->second);
        break;
      }
      case 4: case 5:
        ASSERT_EQ(table.erase(view_of(text)), model.erase(text) == 1) << "'" << text << "'";
        break;
      case 6:
        if(table_t::entry_t* const entry = table.find(view_of(text)))
        {
          table.erase(entry);
          model.erase(text);
        }
        break;
      default:
        if(random() % 300 == 0)
        {
          table.clear();
          model.clear();
        }
        break;
      }
      if(step % 997 == 0 || distinct < 100)
        expect_same(table, model, texts);
    }
    expect_same(table, model, texts);
  }
}
