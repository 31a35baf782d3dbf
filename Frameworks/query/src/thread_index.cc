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
namespace {

// Disjoint sets over batch positions; a set's root is its smallest position.
class joined_sets_t {
public:
  explicit joined_sets_t(size_t size) : _up(size) { std::iota(_up.begin(), _up.end(), uint32_t(0)); }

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
void sort_by_hash(std::vector<hash_entry_t>& entries)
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

} // namespace

thread_index_t::thread_index_t(oracle_manager_t& manager, id_set_t ids)
  : _ids(std::move(ids))
  , _thread_ids(_ids.size(), 0)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Building the thread index");
  size_t const count = _ids.size();
  hashing_handler_t const hashes(manager, _ids);

  // Who is named by a hash (its Message-ID) and who names it as a parent.
  std::vector<hash_entry_t> named;
  std::vector<hash_entry_t> naming;
  named.reserve(count);
  naming.reserve(count);
  for(size_t at = 0; at != count; ++at)
  {
    uint32_t const position = uint32_t(at);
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
  sort_by_hash(named);
  sort_by_hash(naming);

  // Every message a hash names is linked to every message naming it, but
  // never to itself: the group is connected unless it is one message that
  // names its own Message-ID.
  joined_sets_t sets(count);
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

  // Ids ascend with positions: a set's first position holds its smallest id.
  for(size_t at = 0; at != count; ++at)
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
