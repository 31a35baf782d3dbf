/*
 * Tests a map from integer positions to values that can also find entries by ordinal and shift
 * them when a range is replaced. Fixed cases pin down the edges, and random edits are then
 * compared step by step with a `std::map` that follows the same rules in a plain way. The last
 * test fills a very large map to check the depth of its tree and frees it on a thread with little
 * stack.
 */
#include <bundles/indexed_map.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <pthread.h>
#include <random>

namespace {

using map_t = indexed_map_t<int>;

// Copying into a `std::map` would hide doubled or unsorted entries. The random test therefore
// compares the sizes and the order of iteration as well.
std::map<int64_t, int> contents(map_t const& map)
{
  std::map<int64_t, int> res;
  for(auto it = map.begin(); it != map.end(); ++it)
    res.emplace(it->first, it->second);
  return res;
}

// The edit rules written the plain way, one entry at a time.
void naive_replace(std::map<int64_t, int>& map, int64_t from, int64_t to, uint64_t length, bool bind_right)
{
  std::map<int64_t, int> res;
  for(auto [pos, value] : map)
  {
    // Entries before the range stay, those inside go, and those after it move by the length minus
    // the size of the range: with 12 to 15 replaced by 1, the entry at 20 moves to 18.
    // `bind_right` decides the borders: when set, an entry at `to` moves and one at `from` goes;
    // when not, the one at `from` stays and the one at `to` goes.
    if(pos < from || (pos == from && !bind_right))
      res.emplace(pos, value);
    else if(pos > to || (pos == to && bind_right))
      res.emplace(pos + int64_t(length) - (to - from), value);
  }
  map = res;
}

// Counts nodes on the longest path, so a lone root has depth 1 and an empty tree 0. It keeps its
// own list of nodes to visit, as recursion could overflow the stack on a badly unbalanced tree.
size_t depth(map_t const& map)
{
  using node_t = map_t::tree_t::node_t;
  size_t deepest = 0;
  std::vector<std::pair<node_t*, size_t>> todo{ { map.tree().root(), 1 } };
  while(!todo.empty())
  {
    auto [node, d] = todo.back();
    todo.pop_back();
    // The end of a branch is a node that says it is null, not a null pointer, so it may be asked
    // but must not be followed.
    if(node->is_null())
      continue;
    deepest = std::max(deepest, d);
    todo.push_back({ node->left, d + 1 });
    todo.push_back({ node->right, d + 1 });
  }
  return deepest;
}

// Runs `work` on a thread with a small stack, so that recursion by the size
// of the data would crash the test instead of passing by luck.
void on_small_stack(std::function<void()> work)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // A thread takes only a plain function and one pointer, so the work travels on the heap, and the
  // thread deletes it when done.
  auto* job = new std::function<void()>(std::move(work));
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* arg) -> void* {
    auto* f = static_cast<std::function<void()>*>(arg);
    (*f)();
    delete f;
    return nullptr;
  }, job), 0);
  // Waits for the thread, so the work is finished when this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

} // namespace

TEST(IndexedMap, EdgeCasesOfSetRemoveAndReplace)
{
  map_t map;
  map.set(-1, 1);
  map.set(0, 2);
  EXPECT_EQ(contents(map), (std::map<int64_t, int>{ { -1, 1 }, { 0, 2 } }));
  EXPECT_EQ(map.nth(1).base_iterator().key().offset, 1);

  map.set(-5, 3); // before the first entry
  map.set(0, 4);  // replaces the value only
  map.remove(7);  // nothing there
  EXPECT_EQ(contents(map), (std::map<int64_t, int>{ { -5, 3 }, { -1, 1 }, { 0, 4 } }));
  map.remove(-1);
  EXPECT_EQ(contents(map), (std::map<int64_t, int>{ { -5, 3 }, { 0, 4 } }));

  struct row_t {
    std::map<int64_t, int> before;
    int64_t from, to;
    uint64_t length;
    bool bind_right;
    std::map<int64_t, int> after;
  };
  // The second and third rows insert 3 at the very position of an entry: bound to the right it
  // moves from 5 to 8, otherwise it stays. The last two delete 5 to 9, where one of the two border
  // entries survives at 5, and `bind_right` decides which.
  std::vector<row_t> const rows = {
    { { { 10, 1 }, { 20, 2 } }, 12, 15, 1, false, { { 10, 1 }, { 18, 2 } } },
    { { { 5, 1 } }, 5, 5, 3, true, { { 8, 1 } } },
    { { { 5, 1 } }, 5, 5, 3, false, { { 5, 1 } } },
    { { { 5, 1 }, { 9, 2 } }, 5, 9, 0, false, { { 5, 1 } } },
    { { { 5, 1 }, { 9, 2 } }, 5, 9, 0, true, { { 5, 2 } } },
  };
  for(row_t const& row : rows)
  {
    map_t m;
    for(auto [pos, value] : row.before)
      m.set(pos, value);
    m.replace(row.from, row.to, row.length, row.bind_right);
    EXPECT_EQ(contents(m), row.after) << row.from << ".." << row.to << " +" << row.length << " " << row.bind_right;
  }
}

TEST(IndexedMap, EndsAndOrdinals)
{
  map_t map;
  EXPECT_EQ(map.begin(), map.end());
  // Stepping back from the end of an empty map, or from the first entry as in the last check,
  // gives the end and not an invalid iterator.
  EXPECT_EQ(--map.end(), map.end());
  for(int64_t p : { 3, 8, 20 })
    map.set(p, int(p));
  EXPECT_EQ(map.nth(3), map.end());
  EXPECT_EQ(map.nth(99), map.end());
  // The ordinal of the end is the number of entries.
  EXPECT_EQ(map.end().index(), 3u);
  EXPECT_EQ(map.nth(2).position(), 20);
  EXPECT_EQ(map.nth(1).index(), 1u);
  EXPECT_EQ(map.lower_bound(21), map.end());
  EXPECT_EQ(map.upper_bound(20), map.end());
  EXPECT_EQ(map.lower_bound(8).position(), 8);
  EXPECT_EQ(map.upper_bound(8).position(), 20);
  auto last = --map.end();
  EXPECT_EQ(last.position(), 20);
  EXPECT_EQ((--last).position(), 8);
  EXPECT_EQ(--map.begin(), map.end());
}

// Every operation against the plain model, many times over: positions,
// values, ordinals and both directions of iteration must agree.
TEST(IndexedMap, AgreesWithNaiveModelUnderRandomEdits)
{
  // A fixed seed repeats the same edits in every run, so the round and step of a failure can be
  // found again.
  std::mt19937 random(83);
  for(int round = 0; round < 40; ++round)
  {
    map_t map;
    std::map<int64_t, int> model;
    for(int step = 0; step < 400; ++step)
    {
      // Positions run from -5 to 294, so negative ones occur too. `b` is never less than `a`, as
      // the range operations need.
      int64_t const a = int64_t(random() % 300) - 5;
      int64_t const b = a + int64_t(random() % 20);
      switch(random() % 5)
      {
        case 0:
        case 1:
          // The step number as value makes an entry that kept an old value, or got another one's,
          // show up in the comparison.
          map.set(a, step);
          model[a] = step;
          break;
        case 2:
          map.remove(a);
          model.erase(a);
          break;
        case 3:
          map.remove(map.lower_bound(a), map.lower_bound(b));
          model.erase(model.lower_bound(a), model.lower_bound(b));
          break;
        case 4: {
          uint64_t const length = random() % 15;
          bool const bind_right = random() % 2;
          map.replace(a, b, length, bind_right);
          naive_replace(model, a, b, length, bind_right);
          break;
        }
      }
      ASSERT_EQ(contents(map), model) << "round " << round << " step " << step;
      ASSERT_EQ(map.size(), model.size());
    }

    uint64_t n = 0;
    for(auto [pos, value] : model)
    {
      auto it = map.nth(n);
      ASSERT_EQ(it.position(), pos);
      ASSERT_EQ(it.index(), n);
      ASSERT_EQ(map.find(pos).position(), pos);
      ++n;
    }
    std::vector<int64_t> backwards;
    // Stops at the first entry without stepping before it, and does not run at all for an empty
    // map, where both ends are equal.
    for(auto it = map.end(); it != map.begin();)
      backwards.push_back((--it).position());
    std::vector<int64_t> expected;
    for(auto it = model.rbegin(); it != model.rend(); ++it)
      expected.push_back(it->first);
    ASSERT_EQ(backwards, expected);
    // Starts below -5, the lowest position the edits can produce, so the bounds are also asked for
    // in front of all entries.
    for(int64_t p = -10; p < 320; p += 7)
    {
      auto lb = model.lower_bound(p);
      auto ub = model.upper_bound(p);
      // The ends are compared first, because the position of an end iterator must not be compared
      // with an entry of the model.
      ASSERT_EQ(map.lower_bound(p) == map.end(), lb == model.end());
      ASSERT_EQ(map.upper_bound(p) == map.end(), ub == model.end());
      if(lb != model.end())
        ASSERT_EQ(map.lower_bound(p).position(), lb->first);
      if(ub != model.end())
        ASSERT_EQ(map.upper_bound(p).position(), ub->first);
    }
  }
}

// A million entries in order, every second removed: the tree stays balanced
// (so searches stay logarithmic) and is freed without recursion.
TEST(IndexedMap, MillionEntriesStayBalancedAndFreeIteratively)
{
  auto* map = new map_t;
  int64_t const count = 1'000'000;
  // Ascending order is the worst case for a tree that does not balance itself: it would become a
  // chain.
  for(int64_t i = 0; i < count; ++i)
    map->set(i * 2, int(i));
  // Removes the positions 0, 4, 8 and so on, which leaves 2, 6, 10: entry n is at 4n + 2.
  for(int64_t i = 0; i < count; i += 2)
    map->remove(i * 2);
  EXPECT_EQ(map->size(), size_t(count / 2));
  // The limit comes to 41 levels for a million entries, where a chain of the remaining ones would
  // have 500,000.
  EXPECT_LE(depth(*map), size_t(2 * std::log2(double(count)) + 2));
  // Entry 1234 is at 4 * 1234 + 2 = 4938. Likewise 1001 lies between the entries at 998 and 1002.
  EXPECT_EQ(map->nth(1234).position(), (2 * 1234 + 1) * 2);
  EXPECT_EQ(map->lower_bound(1001).position(), 1002);
  on_small_stack([map] { delete map; });
}
