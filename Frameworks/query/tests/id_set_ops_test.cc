// Results changed in place: what they hold afterwards is the set difference,
// wherever the erased ids lie and whether or not the result holds them.
#include <query/id_set_ops.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

namespace {

id_set_t random_ids(std::mt19937& random, size_t count, int32_t largest)
{
  // Both ends are included, so ids run from 1 to largest.
  std::uniform_int_distribution<int32_t> pick(1, largest);
  std::vector<int32_t> ids;
  for(size_t i = 0; i != count; ++i)
    ids.push_back(pick(random));
  // Repeated draws collapse here, so the result may hold fewer than count ids.
  return id_set_t(ids.begin(), ids.end());
}

TEST(IdSetOps, ErasedIdsLeaveWhatTheDifferenceLeaves)
{
  std::mt19937 random(5);
  id_set_t const set = random_ids(random, 2000, 4000);
  struct case_t {
    char const* name;
    id_set_t ids;
  };
  // The set's ids lie between 1 and 4000, so 0 and 5000 fall outside it on either side and erasing
  // them must change nothing.
  std::vector<case_t> const cases = {
    { "the first", id_set_t{ set.front() } },
    { "the last", id_set_t{ set.back() } },
    { "below and above all", id_set_t{ 0, 5000 } },
    { "a few, some not held", random_ids(random, 8, 4000) },
    { "past the small change", random_ids(random, 40, 4000) },
    { "many", random_ids(random, 3000, 4000) },
    { "every one", set },
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.name);
    std::vector<int32_t> expected;
    // Needs both ranges in ascending order, so the check also relies on how id_set_t iterates.
    std::set_difference(set.begin(), set.end(), test.ids.begin(), test.ids.end(), std::back_inserter(expected));
    // Erasing works in place, so each function gets its own copy and set stays whole for the next
    // case.
    id_set_t at_once = set;
    query::ids::erase_at_once(at_once, test.ids);
    EXPECT_EQ(std::vector<int32_t>(at_once.begin(), at_once.end()), expected);
    id_set_t all = set;
    query::ids::erase_all(all, test.ids);
    EXPECT_EQ(std::vector<int32_t>(all.begin(), all.end()), expected);
  }
}

} // namespace
