// The sorted id sets: range inserts merge into the set exactly as a tree set
// would hold the same values, wherever the new values land.
#include <foundation/flat_set.h>
#include <test_support/cpu_time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

void expect_same(id_set_t const& set, std::set<int32_t> const& expected, char const* what)
{
  ASSERT_EQ(set.size(), expected.size()) << what;
  EXPECT_TRUE(std::equal(set.begin(), set.end(), expected.begin())) << what;
}

TEST(flat_set, range_inserts_hold_what_a_tree_set_holds)
{
  struct case_t {
    char const* name;
    std::vector<int32_t> before;
    std::vector<int32_t> added;
  };
  case_t const cases[] = {
    { "into nothing", { }, { 5, 3, 5, 1 } },
    { "after everything", { 1, 2, 3 }, { 9, 7, 7 } },
    { "before everything", { 10, 20 }, { 3, 1, 2 } },
    { "between, with values already there", { 1, 5, 9, 13 }, { 9, 6, 1, 14, 6 } },
    { "equal to the last", { 1, 5 }, { 5 } },
    { "equal to the first", { 1, 5 }, { 1, 0 } },
    { "nothing", { 1, 5 }, { } },
  };
  for(case_t const& c : cases)
  {
    std::set<int32_t> expected(c.before.begin(), c.before.end());
    expected.insert(c.added.begin(), c.added.end());

    id_set_t any_order(c.before.begin(), c.before.end());
    any_order.insert(c.added.begin(), c.added.end());
    expect_same(any_order, expected, c.name);

    std::set<int32_t> const sorted_added(c.added.begin(), c.added.end());
    id_set_t sorted(c.before.begin(), c.before.end());
    sorted.insert(ks::sorted_unique, sorted_added.begin(), sorted_added.end());
    expect_same(sorted, expected, c.name);
  }

  // Random batches against the tree set.
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> value(0, 500);
  id_set_t set;
  std::set<int32_t> expected;
  for(int round = 0; round < 200; ++round)
  {
    std::vector<int32_t> batch(static_cast<size_t>(round % 7));
    for(int32_t& each : batch)
      each = value(random);
    set.insert(batch.begin(), batch.end());
    expected.insert(batch.begin(), batch.end());
  }
  expect_same(set, expected, "random batches");
}

// Membership at and around both ends, where contains answers without a
// search for what lies above the last value.
TEST(flat_set, contains_at_and_beyond_the_ends)
{
  id_set_t const none;
  EXPECT_FALSE(none.contains(0));
  id_set_t const one{ 7 };
  id_set_t const some{ 2, 4, 9 };
  struct case_t {
    id_set_t const& set;
    int32_t value;
    bool member;
  };
  case_t const cases[] = {
    { one, 7, true }, { one, 6, false }, { one, 8, false },
    { some, 1, false }, { some, 2, true }, { some, 3, false }, { some, 4, true },
    { some, 8, false }, { some, 9, true }, { some, 10, false }, { some, INT32_MAX, false },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(c.set.contains(c.value), c.member) << c.value;
}

// Ids arrive one small batch at a time while a column fills (a query that
// reads a field path of 50k messages): each batch must not cost a pass over
// the whole set.
TEST(flat_set, many_small_appends_stay_linear)
{
  // This thread's processor time: a preempted fill is not a slower one.
  auto const fill = [](int32_t count) {
    double const start = ks::test::thread_seconds();
    id_set_t set;
    for(int32_t id = 1; id <= count; ++id)
    {
      int32_t const one[] = { id };
      set.insert(std::begin(one), std::end(one));
    }
    EXPECT_EQ(set.size(), static_cast<size_t>(count));
    return ks::test::thread_seconds() - start;
  };
  double const small = fill(5000);
  double const large = fill(50000);
  // Linear is 10; a pass over the set per batch makes it 100.
  EXPECT_LT(large, 30 * small + 0.2) << small << " s for 5k, " << large << " s for 50k";
}

// Inclusion by where runs of ids put an id, against a merge of both sets:
// runs with and without gaps, ids missing at the start, the end, in a gap
// and just past one, below and above everything.
TEST(flat_set, includes_ids_answers_as_a_merge)
{
  std::mt19937 random(7);
  for(int round = 0; round != 300; ++round)
  {
    // Parts: long runs, a gap now and then, some rounds wide gaps.
    std::vector<int32_t> super;
    int32_t id = 1 + int32_t(random() % 5);
    int32_t const gaps = round % 3 == 0 ? 1000 : 4;
    for(int n = int(random() % (round % 2 ? 200 : 3000)); n != 0; --n)
    {
      super.push_back(id);
      id += random() % 6 == 0 ? 1 + int32_t(random() % uint32_t(gaps)) : 1;
    }
    // Messages: some of the parts, or the parts' neighbours now and then.
    std::vector<int32_t> sub;
    for(int32_t part : super)
    {
      if(random() % 3 != 0)
        continue;
      int32_t const off = random() % 25 == 0 ? int32_t(random() % 3) - 1 : 0;
      if(sub.empty() || part + off > sub.back())
        sub.push_back(part + off);
    }
    if(int32_t const beyond = id + int32_t(random() % 3); round % 5 == 0 && (sub.empty() || beyond > sub.back()))
      sub.push_back(beyond);
    if(round % 7 == 0 && !sub.empty() && sub.front() > -5)
      sub.insert(sub.begin(), sub.front() - 1 - int32_t(random() % 5));
    bool const expected = std::includes(super.begin(), super.end(), sub.begin(), sub.end());
    EXPECT_EQ(ks::includes_ids(super, sub), expected) << "round " << round;
  }
  std::vector<int32_t> const parts = { 1, 2, 3, 10, 11, 12, 40 };
  struct case_t {
    std::vector<int32_t> msgs;
    bool included;
  };
  for(case_t const& check : std::vector<case_t>{ { {}, true }, { { 1, 3, 10, 40 }, true }, { { 12 }, true },
        { { 4 }, false }, { { 3, 9 }, false }, { { 1, 13 }, false }, { { 41 }, false }, { { 0, 1 }, false },
        { { 40, 41 }, false } })
    EXPECT_EQ(ks::includes_ids(parts, check.msgs), check.included) << testing::PrintToString(check.msgs);
  // One id missing: the stretch is not a run.
  for(case_t const& check : std::vector<case_t>{ { { 4 }, false }, { { 1, 6 }, true } })
    EXPECT_EQ(ks::includes_ids(std::vector<int32_t>{ 1, 2, 3, 5, 6 }, check.msgs), check.included) << testing::PrintToString(check.msgs);
  EXPECT_FALSE(ks::includes_ids({}, parts));
}

} // namespace
