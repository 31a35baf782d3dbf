// The sequence table against a plain array that erases entry by entry.
#include <network/sequence_table.h>

#include <test_support/cpu_time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ks {
namespace {

void expect_same(sequence_table_t const& table, std::vector<std::uint32_t> const& model, std::string const& where)
{
  ASSERT_EQ(table.size(), model.size()) << where;
  for(std::size_t i = 0; i < model.size(); ++i)
    ASSERT_EQ(table[i], model[i]) << where << ", entry " << i;
}

// Bursts of expunges in the orders servers send them, with the reads,
// writes and growth a connection makes between and during them; every
// entry is compared after every step, the array form now and then.
TEST(SequenceTable, BurstsOfErasesKeepTheEntriesOfAPlainArray)
{
  enum class order_t { ascending, descending, same_number, alternating_ends, random };
  struct case_t {
    char const* name;
    order_t order;
  };
  for(case_t const& each : { case_t{ "ascending", order_t::ascending }, case_t{ "descending", order_t::descending },
         case_t{ "the same number again", order_t::same_number }, case_t{ "first and last by turns", order_t::alternating_ends },
         case_t{ "random", order_t::random } })
  {
    std::mt19937 random(7);
    sequence_table_t table;
    std::vector<std::uint32_t> model;
    for(std::uint32_t uid = 1; uid <= 300; ++uid)
    {
      table.push_back(uid * 3);
      model.push_back(uid * 3);
    }
    for(int step = 0; step < 400 && !model.empty(); ++step)
    {
      std::string const where = std::string(each.name) + ", step " + std::to_string(step);
      std::size_t index = 0;
      switch(each.order)
      {
      case order_t::ascending: index = std::size_t(step * 2) % model.size(); break;
      case order_t::descending: index = model.size() - 1 - std::size_t(step) % model.size(); break;
      case order_t::same_number: index = std::min<std::size_t>(40, model.size() - 1); break;
      case order_t::alternating_ends: index = step % 2 == 0 ? 0 : model.size() - 1; break;
      case order_t::random: index = random() % model.size(); break;
      }
      table.erase(index);
      model.erase(model.begin() + std::ptrdiff_t(index));
      switch(step % 25)
      {
      case 7:
      {
        // A FETCH that learns a UID in the middle of the burst.
        std::size_t const at = random() % model.size();
        table[at] = model[at] = 100000 + std::uint32_t(step);
        break;
      }
      case 13:
        table.push_back(0);
        model.push_back(0);
        break;
      case 19:
        ASSERT_EQ(table.values(), model) << where;
        break;
      case 23:
        table.resize(model.size() + 2, 0);
        model.resize(model.size() + 2, 0);
        break;
      default: break;
      }
      expect_same(table, model, where);
    }
    EXPECT_EQ(table.values(), model) << each.name;
  }
}

// A server decides the order of its EXPUNGE responses: one that names the
// first message and the last by turns must not make each cost the whole
// table (a mailbox of a million messages: 40,000 such lines, half a
// megabyte, took two seconds; all of them, a minute). Processor time of this
// thread, beside a burst in ascending order.
TEST(SequenceTable, ErasesFarApartCostWhatABurstCosts)
{
  auto const erase = [](bool alternating) {
    sequence_table_t table;
    table.resize(1'000'000, 0);
    for(std::size_t i = 0; i < table.size(); ++i)
      table[i] = std::uint32_t(i + 1);
    double const start = test::thread_seconds();
    for(int k = 0; k < 40'000; ++k)
      table.erase(alternating && k % 2 == 1 ? table.size() - 1 : 0);
    double const spent = test::thread_seconds() - start;
    EXPECT_EQ(table.size(), 960'000u);
    EXPECT_EQ(table[0], alternating ? 20'001u : 40'001u);
    EXPECT_EQ(table.back(), alternating ? 980'000u : 1'000'000u);
    return spent;
  };
  double const burst = erase(false);
  double const far_apart = erase(true);
  EXPECT_LT(far_apart, 10 * burst + 0.02) << burst << " s in ascending order, " << far_apart << " s far apart";
}

// A mailbox whose new messages another client takes away at once (a
// filter, a move out of the inbox) announces and expunges its newest
// messages by turns: each pair costs what the burst costs, not the whole
// table. The message expunged is the last one, or one just before it.
TEST(SequenceTable, TheNewestMessagesComingAndGoingCostLittle)
{
  auto const make = [] {
    sequence_table_t table;
    table.resize(1'000'000, 0);
    for(std::size_t i = 0; i < table.size(); ++i)
      table[i] = std::uint32_t(i + 1);
    return table;
  };
  sequence_table_t burst_table = make();
  double const start = test::thread_seconds();
  for(int k = 0; k < 20'000; ++k)
    burst_table.erase(0);
  double const burst = test::thread_seconds() - start;

  for(std::size_t const from_the_end : { 1, 2, 30 })
  {
    sequence_table_t table = make();
    double const middle = test::thread_seconds();
    for(std::uint32_t k = 0; k < 20'000; ++k)
    {
      table.erase(table.size() - from_the_end);
      table.push_back(2'000'000 + k);
    }
    double const coming_and_going = test::thread_seconds() - middle;
    EXPECT_EQ(table.size(), 1'000'000u);
    EXPECT_EQ(table.back(), 2'019'999u);
    EXPECT_EQ(table[0], 1u);
    EXPECT_LT(coming_and_going, 10 * burst + 0.02)
      << from_the_end << " from the end: " << burst << " s for the burst, " << coming_and_going << " s coming and going";
  }
}

TEST(SequenceTable, EveryEntryCanGoAndTheTableStartsAgain)
{
  sequence_table_t table;
  table.assign({ 4, 8, 15, 16, 23, 42 });
  for(std::size_t index : { 2, 2, 0, 2, 1, 0 })
    table.erase(index);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(table.values().empty());
  table.resize(3, 0);
  table[1] = 9;
  EXPECT_EQ(table.values(), (std::vector<std::uint32_t>{ 0, 9, 0 }));
  EXPECT_EQ(table.back(), 0u);
  table.erase(0);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  table.push_back(5);
  EXPECT_EQ(table.values(), std::vector<std::uint32_t>{ 5 });
}

} // namespace
} // namespace ks
