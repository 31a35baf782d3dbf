#pragma once
// Set algebra on sorted id sets, as linear merges of the sorted arrays.
// Intersections gallop: each step searches forward from the last position
// with doubling strides, so a small set against a large one costs a few
// bisections per id instead of a walk over the large one.
#include <foundation/flat_set.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace query::ids {

id_set_t set_union(id_set_t const& a, id_set_t const& b);
id_set_t difference(id_set_t const& a, id_set_t const& b);
id_set_t intersection(id_set_t const& a, id_set_t const& b);
// The same over ids read where they lie (a set not read in yet).
id_set_t intersection(id_set_t const& a, std::span<int32_t const> b);
id_set_t symmetric_difference(id_set_t const& a, id_set_t const& b);
bool intersects(id_set_t const& a, id_set_t const& b);

// Changes a result in place. Up to `small_change` ids are inserted (erased)
// where they belong; more are inserted by a merge into a fresh buffer, or
// erased as erase_at_once does. Ids above the current largest are always
// appended.
inline constexpr size_t small_change = 10;
void insert_all(id_set_t& set, id_set_t const& ids);
void erase_all(id_set_t& set, id_set_t const& ids);
// Erases the ids in one pass in place, however many: the ids below the first
// one erased stay where they are and the rest move down once.
void erase_at_once(id_set_t& set, id_set_t const& ids);

// The first position at or after `from` whose id is not below `id`.
id_set_t::const_iterator gallop(id_set_t::const_iterator from, id_set_t::const_iterator last, int32_t id);

// Membership tests of ascending ids in one set: each search starts where
// the previous one ended, so a sorted run of k ids costs O(k log(n/k)) and
// touches the set in one direction.
class ascending_lookup_t {
public:
  explicit ascending_lookup_t(id_set_t const& set) : _at(set.begin()), _end(set.end()) { }
  bool contains(int32_t id)
  {
    // The first search knows nothing of where to start: it bisects.
    _at = _started ? gallop(_at, _end, id) : std::lower_bound(_at, _end, id);
    _started = true;
    return _at != _end && *_at == id;
  }

private:
  id_set_t::const_iterator _at;
  id_set_t::const_iterator _end;
  bool _started = false;
};

} // namespace query::ids
