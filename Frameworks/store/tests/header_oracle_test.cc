#include "store_fixture.h"

#include <store/body_part_relations.h>
#include <store/header_oracle.h>

#include <foundation/no_header_value.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A column whose values the test puts in directly, through the writers
// the base offers its subclasses.
class plain_column_t : public header_oracle_t {
public:
  explicit plain_column_t(std::string const& name = "subject") : header_oracle_t("", name) { }

  void prepare_values_for_msg_ids(id_set_t const& ids) override
  {
    ++prepared;
    last_prepared = ids;
  }

  header_string_t keep(std::string text)
  {
    auto& stored = _texts.emplace_back(std::make_unique<std::string>(std::move(text)));
    return header_string_t(stored->data(), uint32_t(stored->size()));
  }
  void put(int32_t id, std::string text) { lazy_insert(id, keep(std::move(text))); }
  void put_behind(int32_t id, std::string text) { insert_behind_run(id, keep(std::move(text))); }
  void merge() { merge_parked_entries(); }
  bool refill(int32_t id, std::string text, size_t n) { return replace(id, keep(std::move(text)), n); }
  void forget(int32_t id)
  {
    range_t range = private_header_map_equal_range(id);
    erase(range);
  }
  size_t parked() const { return _parked_entries.size(); }

  int prepared = 0;
  id_set_t last_prepared;

private:
  std::vector<std::unique_ptr<std::string>> _texts;
};


std::vector<std::string> slots_of(header_oracle_t& column)
{
  std::vector<std::string> out;
  for(body_header_string_t const& slot : column.entries())
    out.push_back(std::to_string(slot.id) + ":" + (slot.buf ? slot.to_string() : "-"));
  return out;
}

using ks::test::walk;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(HeaderOracle, WalksReportValuesInIdOrderUnderEachOption)
{
  plain_column_t column;
  column.put(1, "one");
  column.put(3, "three a");
  column.put(3, "three b");
  column.put(5, "five");
  column.put(7, "seven");
  column.forget(7);
  id_set_t const ids = { 1, 2, 3, 7 };

  EXPECT_THAT(walk(column, ids, 0), ElementsAre("1:one", "3:three a", "3:three b"));
  EXPECT_THAT(walk(column, ids, header::apply_missing), ElementsAre("1:one", "2:-", "3:three a", "3:three b", "7:-"));
  EXPECT_THAT(walk(column, ids, header::apply_first_only), ElementsAre("1:one", "3:three a"));
  EXPECT_THAT(walk(column, ids, header::apply_stop_when_true, true), ElementsAre("1:one"));
  // Missing and first-only calls never stop the walk, whatever they answer.
  EXPECT_THAT(walk(column, ids, header::apply_missing | header::apply_first_only | header::apply_stop_when_true, true),
    ElementsAre("1:one", "2:-", "3:three a", "7:-"));
  EXPECT_FALSE(column.apply(ids, [](body_header_string_t const&) { return true; }, header::apply_missing | header::apply_first_only | header::apply_stop_when_true));
  EXPECT_TRUE(column.apply(ids, [](body_header_string_t const&) { return true; }, header::apply_stop_when_true));

  // Every walk prepares first, also for an empty id set.
  int const before = column.prepared;
  EXPECT_FALSE(column.apply(id_set_t(), [](body_header_string_t const&) { return true; }, header::apply_stop_when_true));
  EXPECT_EQ(column.prepared, before + 1);
  EXPECT_TRUE(column.last_prepared.empty());
}

TEST(HeaderOracle, AnIdWhoseSlotsAreAllForgottenHasNoValue)
{
  plain_column_t column;
  column.put(4, "a");
  column.put(4, "b");
  column.forget(4);
  EXPECT_THAT(slots_of(column), ElementsAre("4:-", "4:-"));
  EXPECT_FALSE(column.exists_header(4));
  EXPECT_EQ(column.get_value_for_msg_id(4), no_header_value);
  EXPECT_THAT(walk(column, { 4 }, header::apply_missing), ElementsAre("4:-"));

  // The first value wins; apply_no_return under the stop option reports one
  // value in all, the first of the first id that has one.
  column.put(4, "c");
  column.put(4, "d");
  column.put(6, "e");
  EXPECT_EQ(column.get_value_for_msg_id(4), "c");
  std::vector<std::string> seen;
  column.apply_no_return(id_set_t{ 2, 4, 6 }, [&](body_header_string_t const& slot) { seen.push_back(slot.to_string()); }, header::apply_stop_when_true);
  EXPECT_THAT(seen, ElementsAre("c"));
}

TEST(HeaderOracle, WritersKeepRunsSortedWithForgottenSlotsFirst)
{
  plain_column_t column;
  column.put(2, "b");
  column.put(2, "b2"); // the same id as the last slot: appended, not parked
  EXPECT_EQ(column.parked(), 0u);
  column.put(1, "a");  // below the last id: parked until merged
  column.put(2, "b3"); // the last slot's id again: appended
  EXPECT_EQ(column.parked(), 1u);
  column.merge();
  EXPECT_THAT(slots_of(column), ElementsAre("1:a", "2:b", "2:b2", "2:b3"));

  // A run of three forgotten slots: n = 2 fills the middle, n = 1 the last;
  // a run that starts with a value refuses.
  plain_column_t runs;
  runs.put(9, "x");
  runs.put(9, "y");
  runs.put(9, "z");
  runs.forget(9);
  EXPECT_TRUE(runs.refill(9, "middle", 2));
  EXPECT_THAT(slots_of(runs), ElementsAre("9:-", "9:middle", "9:-"));
  EXPECT_FALSE(runs.refill(9, "again", 2));
  EXPECT_TRUE(runs.refill(9, "last", 1));
  EXPECT_THAT(slots_of(runs), ElementsAre("9:-", "9:middle", "9:last"));
  EXPECT_FALSE(runs.refill(8, "no run", 1));

  plain_column_t live;
  live.put(3, "v");
  EXPECT_FALSE(live.refill(3, "w", 1));

  // Parked values refill the forgotten slots of an id (more values than
  // slots: the rest follow), are merged behind existing values otherwise.
  plain_column_t mixed;
  mixed.put(1, "old 1");
  mixed.put(5, "old 5a");
  mixed.put(5, "old 5b");
  mixed.forget(5);
  mixed.put(8, "eight");
  mixed.put(5, "new 5a");
  mixed.put(5, "new 5b");
  mixed.put(5, "new 5c");
  mixed.put(1, "new 1");
  mixed.put(6, "six");
  mixed.put(6, "six b");
  mixed.merge();
  EXPECT_THAT(slots_of(mixed), ElementsAre("1:old 1", "1:new 1", "5:new 5a", "5:new 5b", "5:new 5c", "6:six", "6:six b", "8:eight"));
  mixed.forget(6);
  mixed.put(6, "again");
  mixed.merge();
  EXPECT_THAT(slots_of(mixed), ElementsAre("1:old 1", "1:new 1", "5:new 5a", "5:new 5b", "5:new 5c", "6:-", "6:again", "8:eight"));
}

TEST(HeaderOracle, ReverseMapFollowsEveryWriter)
{
  plain_column_t column;
  column.put(1, "same");
  column.put(2, "other");
  column.put(3, "same");
  EXPECT_THAT(column.get_unsorted_msg_ids_for_value("same"), ElementsAre(1, 3));
  EXPECT_TRUE(column.reverse_map_ready());

  column.put(4, "same");
  column.put(0, "same"); // parked: in the map at once
  column.forget(3);
  EXPECT_THAT(column.get_unsorted_msg_ids_for_value("same"), ElementsAre(0, 1, 4));
  column.merge();
  EXPECT_THAT(column.get_unsorted_msg_ids_for_value("same"), ElementsAre(0, 1, 4));
  column.forget(2);
  EXPECT_THAT(column.get_unsorted_msg_ids_for_value("other"), IsEmpty());
  EXPECT_TRUE(column.refill(2, "new", 1));
  EXPECT_THAT(column.get_unsorted_msg_ids_for_value("new"), ElementsAre(2));

  std::vector<std::string> values;
  column.get_unique_values(values);
  std::sort(values.begin(), values.end());
  EXPECT_THAT(values, ElementsAre("new", "same"));

  // Values with NUL bytes are told apart by all their bytes.
  column.put(9, std::string("a\0b", 3));
  column.put(10, std::string("a\0c", 3));
  EXPECT_THAT(column.get_unsorted_msg_ids_for_value(std::string("a\0c", 3)), ElementsAre(10));

  int calls = 0;
  EXPECT_TRUE(column.apply_for_msg_ids_for_value("same", [&](int32_t) { ++calls; return true; }, header::apply_stop_when_true));
  EXPECT_EQ(calls, 1);
}

TEST(HeaderOracle, AscendingWalksMatchPlainLookups)
{
  // Sparse and dense ids, several values per id, forgotten runs: every walk
  // and every single lookup must agree with a lookup by bisection.
  std::mt19937 random(17);
  plain_column_t column;
  std::map<int32_t, std::vector<std::string>> expected;
  for(int32_t id = 0; id < 20000; id += 1 + int32_t(random() % 40))
  {
    int const count = int(random() % 3);
    for(int k = 0; k < count; ++k)
    {
      std::string const text = std::to_string(id) + "/" + std::to_string(k);
      column.put(id, text);
      expected[id].push_back(text);
    }
    if(count && random() % 5 == 0)
    {
      column.forget(id);
      expected.erase(id);
    }
  }
  for(int round = 0; round < 20; ++round)
  {
    id_set_t ids;
    for(int i = 0; i < 2000; ++i)
      ids.insert(int32_t(random() % 21000) - 500);
    std::vector<std::string> want;
    for(int32_t id : ids)
    {
      auto it = expected.find(id);
      if(it == expected.end())
        want.push_back(std::to_string(id) + ":-");
      else
        for(std::string const& text : it->second)
          want.push_back(std::to_string(id) + ":" + text);
    }
    ASSERT_EQ(walk(column, ids, header::apply_missing), want);
    for(int32_t id : ids)
      ASSERT_EQ(column.private_header_map_exists(id), expected.count(id) != 0) << id;
  }
}

TEST(HeaderOracle, TheNewestIdIsFoundAtTheEndWhateverItsRunLength)
{
  // Lookups of the last id start from the end: runs shorter and longer than
  // the walk back from there, after a cursor left anywhere before.
  for(int values : { 1, 5, 16, 17, 40 })
  {
    plain_column_t column;
    std::vector<std::string> want;
    for(int32_t id = 1; id <= 300; ++id)
      column.put(id, "v" + std::to_string(id));
    for(int k = 0; k < values; ++k)
    {
      column.put(301, "n" + std::to_string(k));
      want.push_back("301:n" + std::to_string(k));
    }
    EXPECT_THAT(walk(column, { 150 }, 0), ElementsAre("150:v150")) << values;
    EXPECT_EQ(walk(column, { 301 }, 0), want) << values;
    EXPECT_EQ(column.get_value_for_msg_id(301), "n0") << values;
    EXPECT_THAT(walk(column, { 300, 302 }, header::apply_missing), ElementsAre("300:v300", "302:-")) << values;
    EXPECT_TRUE(column.private_header_map_exists(301));
    EXPECT_FALSE(column.private_header_map_exists(302));
    column.forget(301);
    EXPECT_FALSE(column.private_header_map_exists(301)) << values;
    EXPECT_THAT(walk(column, { 301 }, header::apply_missing), ElementsAre("301:-")) << values;
  }
}

TEST(HeaderOracle, AllBodyPartsReportUnderTheMessage)
{
  // Message 10 with parts 11 (its child) and 12 (child of 11); message 20 alone.
  plain_column_t parents("#parent-body-part");
  parents.put(11, "10");
  parents.put(12, "11");
  auto relations = std::make_shared<body_part_relations_t>(&parents);
  EXPECT_THAT(relations->all_subpart_ids(10).sequence(), ElementsAre(10, 11, 12));
  EXPECT_THAT(relations->all_subpart_ids(12).sequence(), ElementsAre(12));
  EXPECT_THAT(relations->all_subpart_ids(20).sequence(), ElementsAre(20));
  // Lookups out of order go through the second map; earlier sets stay put.
  id_set_t const* first = &relations->all_subpart_ids(10);
  EXPECT_THAT(relations->all_subpart_ids(11).sequence(), ElementsAre(11, 12));
  EXPECT_THAT(relations->all_subpart_ids(5).sequence(), ElementsAre(5));
  EXPECT_EQ(first, &relations->all_subpart_ids(10));
  std::vector<int32_t> depth_first;
  relations->all_subpart_ids(10, depth_first);
  EXPECT_THAT(depth_first, ElementsAre(10, 11, 12));

  plain_column_t column("content-type");
  column.set_relations(relations);
  column.put(10, "multipart/mixed");
  column.put(12, "image/png");
  EXPECT_THAT(walk(column, { 10, 20 }, header::apply_all_body_parts | header::apply_missing),
    ElementsAre("10:multipart/mixed", "10:-", "10:image/png", "20:-"));
  EXPECT_THAT(column.last_prepared.sequence(), ElementsAre(10, 11, 12, 20));
  // First-only reports each part's slot as stored.
  EXPECT_THAT(walk(column, { 10 }, header::apply_all_body_parts | header::apply_first_only),
    ElementsAre("10:multipart/mixed", "12:image/png"));

  // A damaged parent column with a cycle ends.
  plain_column_t loop("#parent-body-part");
  loop.put(1, "2");
  loop.put(2, "1");
  body_part_relations_t looping(&loop);
  EXPECT_THAT(looping.all_subpart_ids(1).sequence(), ElementsAre(1, 2));
}

TEST(HeaderOracle, PreparedPartSetsEqualThoseLookedUpOneByOne)
{
  // Enough messages for the pass over the whole parent column: nested
  // parts, a part with two parents, values a lookup by decimal text does
  // not find ("007", "+5", "-0", " 9", "9x"), a negative parent, a cycle
  // and a value forgotten later.
  plain_column_t parents("#parent-body-part");
  std::vector<std::pair<int32_t, std::string>> values;
  int32_t next = 1000;
  for(int32_t message = 1; message <= 400; ++message)
  {
    switch(message % 8)
    {
      case 0: break;
      case 1: values.emplace_back(next++, std::to_string(message)); break;
      case 2:
        values.emplace_back(next, std::to_string(message));
        values.emplace_back(next + 1, std::to_string(next));
        values.emplace_back(next + 2, std::to_string(next + 1));
        next += 3;
        break;
      case 3: values.emplace_back(next++, "00" + std::to_string(message)); break;
      case 4: values.emplace_back(next++, "+" + std::to_string(message)); break;
      case 5: values.emplace_back(next++, " " + std::to_string(message)); break;
      case 6: values.emplace_back(next++, std::to_string(message) + "x"); break;
      case 7:
        values.emplace_back(next, std::to_string(message));
        values.emplace_back(next, std::to_string(message - 1));
        ++next;
        break;
    }
  }
  values.emplace_back(next++, "-0");
  values.emplace_back(next++, "-3");
  values.emplace_back(next, std::to_string(next + 1));
  values.emplace_back(next + 1, std::to_string(next));
  std::sort(values.begin(), values.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  for(auto const& [id, value] : values)
    parents.put(id, value);
  parents.put_behind(1000, "77");
  parents.forget(1000);

  id_set_t ids;
  for(int32_t id = -3; id <= 400; ++id)
    ids.insert(id);
  ids.insert(next);
  body_part_relations_t bulk(&parents);
  bulk.prepare(ids);
  body_part_relations_t one_by_one(&parents);
  for(int32_t id : ids)
    ASSERT_EQ(bulk.all_subpart_ids(id), one_by_one.all_subpart_ids(id)) << "message " << id;
  EXPECT_THAT(bulk.all_subpart_ids(2).sequence(), ElementsAre(2, 1001, 1002, 1003));
  EXPECT_THAT(bulk.all_subpart_ids(3).sequence(), ElementsAre(3));
  EXPECT_THAT(bulk.all_subpart_ids(next).sequence(), ElementsAre(next, next + 1));
}

TEST(HeaderOracle, IntegerValues)
{
  plain_column_t column("#size");
  column.put(1, "007");
  column.put(2, "12x");
  column.put(3, "");
  column.put(4, "99999999999999999999999");
  EXPECT_EQ(column.get_integer_value_for_msg_id(1), 7u);
  EXPECT_TRUE(column.exists_integer_value_for_msg_id(1));
  for(int32_t id : { 2, 3, 4, 5 })
    EXPECT_FALSE(column.exists_integer_value_for_msg_id(id)) << id;
  std::vector<unsigned> values;
  column.get_integer_values_for_msg_ids({ 1 }, values);
  EXPECT_THAT(values, ElementsAre(7u));

  using testing::HasSubstr;
  EXPECT_DEATH(column.get_integer_value_for_msg_id(2), HasSubstr("Not an integer (#size: 12x)"));
  EXPECT_DEATH(column.get_integer_value_for_msg_id(3), HasSubstr("Found empty integer value for field name '#size' and msg-id 3"));
  EXPECT_DEATH(column.get_integer_value_for_msg_id(5), HasSubstr("Expected to find (integer) value for field name '#size' and msg id 5 (no value found)"));
}

TEST(HeaderOracle, ChangesReachObserversAndEveryDescendant)
{
  plain_column_t parent, child, grandchild;
  parent.add_child(&child);
  child.add_child(&grandchild);
  std::vector<std::shared_ptr<id_set_t const>> seen_by_first, seen_by_second;
  grandchild.add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) { seen_by_first.push_back(ids); });
  auto const second = grandchild.add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) { seen_by_second.push_back(ids); });

  // Without a batch, at once; the parent has no observers but its
  // descendants hear of the change.
  parent.did_change_header(42);
  ASSERT_EQ(seen_by_first.size(), 1u);
  EXPECT_THAT(seen_by_first[0]->sequence(), ElementsAre(42));
  ASSERT_EQ(seen_by_second.size(), 1u);
  EXPECT_EQ(seen_by_first[0].get(), seen_by_second[0].get()); // one set object for all observers
  EXPECT_TRUE(grandchild.committing_ids().empty());

  grandchild.remove_callback(second);
  parent.did_change_header(43);
  EXPECT_EQ(seen_by_first.size(), 2u);
  EXPECT_EQ(seen_by_second.size(), 1u);
}

// A live query per mailbox watches a column: with tens of thousands of
// mailboxes, one change is told to as many observers, and a list that
// takes them away removes them one at a time, in the order they came.
// Neither may look through all observers for each one. An observer taken
// away by another while a change is told is not told.
TEST(HeaderOracle, ManyObserversAreToldAndRemovedInTimeInProportionToThem)
{
  auto const run = [](size_t count) {
    plain_column_t column;
    size_t told = 0;
    std::vector<std::shared_ptr<oracle_callback_base_t>> observers;
    std::shared_ptr<oracle_callback_base_t> last;
    observers.push_back(column.add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const&) {
      column.remove_callback(last);
    }));
    for(size_t i = 1; i < count; ++i)
      observers.push_back(column.add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const&) { ++told; }));
    last = observers.back();
    double const start = ks::test::thread_seconds();
    column.did_change_header(7);
    for(auto const& observer : observers)
      column.remove_callback(observer);
    double const spent = ks::test::thread_seconds() - start;
    EXPECT_EQ(told, count - 2);
    EXPECT_TRUE(column.callbacks().empty());
    column.did_change_header(8);
    EXPECT_EQ(told, count - 2);
    return spent;
  };
  run(100); // warm-up
  double const small = run(10000);
  double const large = run(40000);
  // Four times the observers: about four times the time; each one looked
  // for among all gives sixteen.
  EXPECT_LT(large, 10 * small) << small << " s for 10,000, " << large << " s for 40,000";
}

TEST(HeaderOracle, UniqueIdsCountFromOneInTheOrderAsked)
{
  plain_column_t a, b, c;
  int32_t const first = b.get_unique_id();
  EXPECT_EQ(a.get_unique_id(), first + 1);
  EXPECT_EQ(b.get_unique_id(), first);
  EXPECT_EQ(c.get_unique_id(), first + 2);
  EXPECT_GE(first, 1);
}

TEST(HeaderOracle, ResetDropsValuesOfTheWholeSubtree)
{
  plain_column_t parent, child;
  parent.add_child(&child);
  parent.put(1, "a");
  child.put(1, "b");
  child.setup_reverse_map();
  parent.reset_children();
  EXPECT_EQ(parent.entries().size(), 1u);
  EXPECT_TRUE(child.entries().empty());
  EXPECT_FALSE(child.reverse_map_ready());
  EXPECT_THAT(child.get_unsorted_msg_ids_for_value("b"), IsEmpty());
}

TEST(HeaderOracle, DumpWritesSlotsAndReverseMap)
{
  plain_column_t column("x-test");
  column.put(1, "v");
  column.put(2, "v");
  column.setup_reverse_map();
  ks::test::stderr_capture_t capture;
  column.dump();
  std::string const text = capture.text();
  EXPECT_THAT(text, testing::StartsWith("Database oracle for x-test\n--------\nHeader map:\n 1: 'v' (0x"));
  EXPECT_THAT(text, testing::HasSubstr("Reverse map:\n 'v': 1 2\n"));
}

TEST(HeaderOracle, BaseOperationsThatOnlySomeKindsOffer)
{
  header_oracle_t column("", "x-none");
  EXPECT_DEATH(column.exists_header(1), testing::HasSubstr("Called prepare_values_for_msg_ids() in oracle with no such function (x-none)"));
  EXPECT_DEATH(column.apply_to_hash({ 1 }, [](int32_t, uint64_t) { }, 0), testing::_);
  EXPECT_FALSE(column.update_header(1));
  EXPECT_EQ(column.dump_space_usage(), 0u);
}

} // namespace
