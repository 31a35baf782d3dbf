#pragma once
// Routing a change to only the targets it can touch.
//
// A query may have thousands of targets that each test its change against
// one equality query over a field: the equality queries of a field, one per
// value ("x-box = 'box1'", "x-box = 'box2'" ...), and the counts built on a
// shared query ("(x-box = 'box1') and (#flags.flag !=[x] '\Seen')" for every
// mailbox, all on the one unread query). Visiting every target for a change
// of one message costs a pass over all of them; most learn nothing.
//
// Such a target names its guard (query_t::routing_guard): an equality query
// whose result holds every message the target can gain or lose through this
// source (itself, for an equality query reached through its field query;
// the equality member, for an "and" reached through another member). The
// source's router keeps those targets by guard. When the propagation counts
// its arrivals (propagation.h), a router bounds the source's change from
// the pending changes above it (query_t::change_bound) and chooses the
// targets whose guard matches a value, before or after the change, of one
// of those messages in the guard field's value index (value_index.h). Only
// those are counted and visited. A target left out learns nothing from this
// change whatever else changes with it: every message of the change lies
// outside its guard both before and after, so outside the target too; a
// target reached by another path may therefore compute before or after
// this source. When the bound is unknown or too large, or a guard field
// has no settled index (value_index_t::is_settled), every target is
// visited as before.
//
// Owned by its source query. Main thread only, like the graph.
#include <foundation/flat_set.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace query {

class field_query_t;
class query_t;

class target_router_t {
public:
  // Routed targets beyond this many messages in a change are all visited.
  static constexpr size_t largest_bound = 256;

  // Files a new target of the source: by its guard, or (null) with the
  // targets that are always visited.
  void link(query_t* target, query_t* guard);
  void unlink(query_t* target);
  bool routes(query_t* target) const { return _guard_of.contains(target); }

  // The counting of a propagation: chooses the routed targets the source's
  // change can touch. False (nothing chosen) when it cannot tell; every
  // target is then visited.
  bool select(query_t& source);
  bool selecting() const { return _selecting; }
  // The targets to visit while selecting: those never routed, then those
  // chosen.
  std::vector<query_t*> const& others() const { return _others; }
  std::vector<query_t*> const& selected() const { return _selected; }
  // The visit is over: the choice is forgotten.
  void end_selection();

  size_t routed_count() const { return _guard_of.size(); }

private:
  std::vector<query_t*> _others;
  std::unordered_map<query_t*, std::vector<query_t*>> _by_guard;
  struct guard_t {
    query_t* query;
    field_query_t* field; // kept: a guard being destroyed cannot be asked
  };
  std::unordered_map<query_t*, guard_t> _guard_of;
  // The guards' fields, with the number of guards on each.
  std::unordered_map<field_query_t*, size_t> _fields;
  bool _selecting = false;
  std::vector<query_t*> _selected; // sorted by address
  id_set_t _bound;
};

} // namespace query
