#pragma once
// A query's answer for a reader that asks once and keeps nothing (a count
// or a find from the command line). A live "and" needs every member's
// whole result to follow later changes, so the graph computes each member
// over the whole store before intersecting; a reader that goes away after
// the answer does not. Here an "and" that nobody holds evaluates its
// members one after the other, and once the ids still in question are few
// beside the messages a member would walk, tests the remaining members on
// those ids alone, one stored value read per id. Only members that can
// test one id by reading a stored column are tested that way (comparisons
// and exists queries over a stored header, and combinations of them); the
// others are computed as the graph computes them. Members tested per id
// do not become live; the and itself does not either.
//
// The answer is the one current_set() gives, for every kind of query.
//
// Main thread only, like the graph. Fails as current_set() does.
#include <query/query.h>

#include <cstddef>

namespace query {

// The answer of `query`: its current result when it is live or not an
// "and", else `storage` filled with it.
id_set_t const& answer_once(query_t& query, id_set_t& storage);

namespace detail {
// The members left are tested per id once the ids in question times this
// are no more than the messages a member would walk (0 restores the
// default). For tests that need the per-id path on small stores.
void set_narrowing_ratio(size_t ratio);
} // namespace detail

} // namespace query
