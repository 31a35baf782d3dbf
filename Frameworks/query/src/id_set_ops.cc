/*
 * Combines ascending, duplicate-free id arrays, choosing between a linear merge and a forward
 * gallop by how the sizes compare. Functions that return a new set collect ids in a vector and
 * hand it over under the ks::sorted_unique tag, so their loops must emit ids strictly ascending.
 * The in-place functions choose between changing ids one at a time and one pass over the whole
 * array.
 */
#include "id_set_ops.h"

#include <foundation/gallop.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace query::ids {

id_set_t::const_iterator gallop(id_set_t::const_iterator from, id_set_t::const_iterator last, int32_t id)
{
  return ks::gallop_to(from, last, id);
}

id_set_t set_union(id_set_t const& a, id_set_t const& b)
{
  if(a.empty())
    return b;
  if(b.empty())
    return a;
  std::vector<int32_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return id_set_t(ks::sorted_unique, std::move(out));
}

id_set_t difference(id_set_t const& a, id_set_t const& b)
{
  if(a.empty() || b.empty())
    return a;
  std::vector<int32_t> out;
  out.reserve(a.size());
  // With 100 ids in a, this path takes up to 12 ids in b (96 < 100); 13 make 104 and fall through
  // to the next test.
  if(b.size() * 8 < a.size())
  {
    // Few ids to take out of many: copy the runs between them.
    auto from = a.begin();
    for(int32_t id : b)
    {
      auto const at = gallop(from, a.end(), id);
      out.insert(out.end(), from, at);
      // Steps over the id only if a holds it; otherwise from stays on the next larger id, which
      // the following run must still copy.
      from = at != a.end() && *at == id ? at + 1 : at;
    }
    out.insert(out.end(), from, a.end());
  }
  else if(a.size() * 8 < b.size())
  {
    // Few ids tested against many: look each up.
    auto from = b.begin();
    for(int32_t id : a)
    {
      from = gallop(from, b.end(), id);
      if(from == b.end() || *from != id)
        out.push_back(id);
    }
  }
  else
  {
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  }
  return id_set_t(ks::sorted_unique, std::move(out));
}

id_set_t intersection(id_set_t const& a, id_set_t const& b)
{
  return intersection(a, std::span<int32_t const>(b.data(), b.size()));
}

id_set_t intersection(id_set_t const& a, std::span<int32_t const> b)
{
  std::span<int32_t const> const in_a(a.data(), a.size());
  std::span<int32_t const> const small = in_a.size() <= b.size() ? in_a : b;
  std::span<int32_t const> const large = in_a.size() <= b.size() ? b : in_a;
  std::vector<int32_t> out;
  out.reserve(small.size());
  int32_t const* from = large.data();
  int32_t const* const last = large.data() + large.size();
  for(int32_t id : small)
  {
    from = ks::gallop_to(from, last, id);
    // The remaining ids of small are larger still, so none of them can match.
    if(from == last)
      break;
    if(*from == id)
      out.push_back(id);
  }
  return id_set_t(ks::sorted_unique, std::move(out));
}

id_set_t symmetric_difference(id_set_t const& a, id_set_t const& b)
{
  std::vector<int32_t> out;
  out.reserve(a.size() + b.size());
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return id_set_t(ks::sorted_unique, std::move(out));
}

bool intersects(id_set_t const& a, id_set_t const& b)
{
  id_set_t const& small = a.size() <= b.size() ? a : b;
  id_set_t const& large = a.size() <= b.size() ? b : a;
  auto from = large.begin();
  for(int32_t id : small)
  {
    from = gallop(from, large.end(), id);
    if(from == large.end())
      return false;
    if(*from == id)
      return true;
  }
  return false;
}

void insert_all(id_set_t& set, id_set_t const& ids)
{
  if(ids.empty())
    return;
  // Emptiness is tested first because back() needs an element.
  if(set.empty() || ids.front() > set.back())
  {
    set.insert(ks::sorted_unique, ids.begin(), ids.end());
    return;
  }
  if(ids.size() > small_change)
  {
    set = set_union(set, ids);
    return;
  }
  // Each where it belongs: a merge of the whole array would cost as much
  // as a large change.
  for(int32_t id : ids)
    set.insert(id);
}

void erase_all(id_set_t& set, id_set_t const& ids)
{
  if(ids.empty() || set.empty())
    return;
  if(ids.size() > small_change)
  {
    erase_at_once(set, ids);
    return;
  }
  for(int32_t id : ids)
    set.erase(id);
}

void erase_at_once(id_set_t& set, id_set_t const& ids)
{
  if(ids.empty() || set.empty())
    return;
  // Takes the array out of the set, so ids must be a different object, and set is usable again
  // only after replace().
  std::vector<int32_t> values = std::move(set).extract();
  auto read = std::lower_bound(values.begin(), values.end(), ids.front());
  auto write = read;
  // The runs between the ids move down whole.
  for(int32_t id : ids)
  {
    auto const at = ks::gallop_to(read, values.end(), id);
    // From 1 3 5 7 9 without 3 and 7: 5 moves to index 1, then the final move puts 9 at index 2
    // and the erase leaves 1 5 9. write never passes read, so no unread id is overwritten.
    write = std::move(read, at, write);
    read = at != values.end() && *at == id ? at + 1 : at;
    if(read == values.end())
      break;
  }
  // Moves the tail above the last erased id; after the break it is empty.
  write = std::move(read, values.end(), write);
  values.erase(write, values.end());
  set.replace(std::move(values));
}

} // namespace query::ids
