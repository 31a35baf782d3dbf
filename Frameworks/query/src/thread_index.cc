#include "thread_index.h"

#include "hashing_handler.h"

#include <platform/main_thread.h>

#include <foundation/profiling_timer.h>

#include <algorithm>
#include <array>
#include <climits>
#include <numeric>
#include <utility>

namespace ks {
// Named, not anonymous: the index's links hold them.
namespace thread_links {

// Disjoint sets over batch positions; a set's root is its smallest position.
class joined_sets_t {
public:
  explicit joined_sets_t(size_t size) { grow(size); }

  // Positions up to `size`, each alone.
  void grow(size_t size)
  {
    size_t const first = _up.size();
    _up.resize(size);
    std::iota(_up.begin() + ptrdiff_t(first), _up.end(), uint32_t(first));
  }

  uint32_t root(uint32_t position)
  {
    while(_up[position] != position)
    {
      _up[position] = _up[_up[position]];
      position = _up[position];
    }
    return position;
  }
  void join(uint32_t a, uint32_t b)
  {
    uint32_t const x = root(a);
    uint32_t const y = root(b);
    if(x < y)
      _up[y] = x;
    else if(y < x)
      _up[x] = y;
  }

private:
  std::vector<uint32_t> _up;
};

struct hash_entry_t {
  uint64_t hash;
  uint32_t position;
};

// Orders the entries by hash, equal hashes in the order they came: entries
// are made in position order, so this is the order of (hash, position). A
// radix sort, eleven bits a pass: comparison sorting the two arrays of a
// store's 200,000 body parts was a tenth of a cold thread question.
static void sort_by_hash(std::vector<hash_entry_t>& entries)
{
  constexpr unsigned bits = 11;
  constexpr uint64_t mask = (uint64_t(1) << bits) - 1;
  std::vector<hash_entry_t> sorted(entries.size());
  for(unsigned shift = 0; shift < 64; shift += bits)
  {
    std::array<uint32_t, size_t(1) << bits> starts{};
    for(hash_entry_t const& entry : entries)
      ++starts[(entry.hash >> shift) & mask];
    uint32_t total = 0;
    for(uint32_t& start : starts)
      total += std::exchange(start, total);
    for(hash_entry_t const& entry : entries)
      sorted[starts[(entry.hash >> shift) & mask]++] = entry;
    entries.swap(sorted);
  }
}

} // namespace thread_links

using thread_links::hash_entry_t;
using thread_links::joined_sets_t;

struct thread_index_t::links_t {
  joined_sets_t sets{ 0 };
  // Who is named by a hash (its Message-ID) and who names it as a parent,
  // by hash and position.
  std::vector<hash_entry_t> named;
  std::vector<hash_entry_t> naming;
};

namespace {

// The entries of a batch whose first message is at position `first`.
void collect_entries(hashing_handler_t const& hashes, uint32_t first, std::vector<hash_entry_t>& named, std::vector<hash_entry_t>& naming)
{
  for(size_t at = 0; at != hashes.size(); ++at)
  {
    uint32_t const position = first + uint32_t(at);
    if(uint64_t const hash = hashes.message_id_hash(at))
      named.push_back({ hash, position });
    if(uint64_t const hash = hashes.parent_hash(at))
    {
      naming.push_back({ hash, position });
      continue;
    }
    for(uint64_t hash : hashes.in_reply_to_set(at))
      naming.push_back({ hash, position });
  }
}

// Every message a hash names is linked to every message naming it, but
// never to itself: the group is connected unless it is one message that
// names its own Message-ID. Both lists are sorted by hash; joining a group
// again changes nothing.
void join_groups(joined_sets_t& sets, std::vector<hash_entry_t> const& named, std::vector<hash_entry_t> const& naming)
{
  size_t a = 0;
  size_t b = 0;
  while(a != named.size() && b != naming.size())
  {
    uint64_t const hash = named[a].hash;
    if(hash < naming[b].hash)
    {
      ++a;
      continue;
    }
    if(naming[b].hash < hash)
    {
      ++b;
      continue;
    }
    size_t a_end = a;
    while(a_end != named.size() && named[a_end].hash == hash)
      ++a_end;
    size_t b_end = b;
    while(b_end != naming.size() && naming[b_end].hash == hash)
      ++b_end;
    bool const alone = a_end - a == 1 && b_end - b == 1 && named[a].position == naming[b].position;
    if(!alone)
    {
      uint32_t const first = named[a].position;
      for(size_t i = a + 1; i != a_end; ++i)
        sets.join(first, named[i].position);
      for(size_t i = b; i != b_end; ++i)
        sets.join(first, naming[i].position);
    }
    a = a_end;
    b = b_end;
  }
}

bool by_hash_and_position(hash_entry_t const& a, hash_entry_t const& b)
{
  return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
}

} // namespace

thread_index_t::thread_index_t(oracle_manager_t& manager, id_set_t ids)
  : _ids(std::move(ids))
  , _thread_ids(_ids.size(), 0)
  , _links(std::make_unique<links_t>())
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Building the thread index");
  size_t const count = _ids.size();
  std::vector<hash_entry_t>& named = _links->named;
  std::vector<hash_entry_t>& naming = _links->naming;
  named.reserve(count);
  naming.reserve(count);
  collect_entries(hashing_handler_t(manager, _ids), 0, named, naming);
  thread_links::sort_by_hash(named);
  thread_links::sort_by_hash(naming);

  _links->sets.grow(count);
  join_groups(_links->sets, named, naming);
  assign_thread_ids();
}

bool thread_index_t::extend(oracle_manager_t& manager, id_set_t const& added)
{
  KS_MAIN_THREAD_ONLY();
  if(!_links || (!_ids.empty() && !added.empty() && added.front() <= _ids.back()))
    return false;
  if(added.empty())
    return true;
  vez::timer_t const timer("Extending the thread index");
  uint32_t const first = uint32_t(_ids.size());
  std::vector<hash_entry_t> named;
  std::vector<hash_entry_t> naming;
  collect_entries(hashing_handler_t(manager, added), first, named, naming);
  std::sort(named.begin(), named.end(), by_hash_and_position);
  std::sort(naming.begin(), naming.end(), by_hash_and_position);

  // The new positions come after every held one: merged by hash, each
  // hash's entries stay in position order, as a build over all would sort them.
  auto const merged = [](std::vector<hash_entry_t> const& held, std::vector<hash_entry_t> const& more) {
    std::vector<hash_entry_t> both(held.size() + more.size());
    std::merge(held.begin(), held.end(), more.begin(), more.end(), both.begin(), by_hash_and_position);
    return both;
  };
  _links->named = merged(_links->named, named);
  _links->naming = merged(_links->naming, naming);
  _ids.insert(sorted_unique, added.begin(), added.end());
  _thread_ids.resize(_ids.size(), 0);
  _links->sets.grow(_ids.size());
  // A new message may join groups held before: every group is walked
  // again, one pass beside the merge, its old joins changing nothing.
  join_groups(_links->sets, _links->named, _links->naming);
  assign_thread_ids();
  return true;
}

void thread_index_t::assign_thread_ids()
{
  // Ids ascend with positions: a set's first position holds its smallest id.
  joined_sets_t& sets = _links->sets;
  for(size_t at = 0; at != _ids.size(); ++at)
  {
    uint32_t const root = sets.root(uint32_t(at));
    _thread_ids[at] = root == at ? _ids[at] : _thread_ids[root];
  }
}

thread_index_t::thread_index_t(id_set_t ids, std::vector<int32_t> thread_ids)
  : _ids(std::move(ids))
  , _thread_ids(std::move(thread_ids))
{
}

thread_index_t::~thread_index_t() = default;

int32_t thread_index_t::thread_id(int32_t id, int32_t absent) const
{
  auto const found = _ids.find(id);
  return found == _ids.end() ? absent : _thread_ids[size_t(found - _ids.begin())];
}

id_set_t thread_index_t::thread_of(int32_t id) const
{
  int32_t const thread = thread_id(id, INT32_MIN);
  std::vector<int32_t> members;
  if(thread == INT32_MIN)
    return {};
  for(size_t at = 0; at != _ids.size(); ++at)
  {
    if(_thread_ids[at] == thread)
      members.push_back(_ids[at]);
  }
  return id_set_t(sorted_unique, std::move(members));
}

} // namespace ks
