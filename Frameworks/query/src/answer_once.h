#pragma once
// A query's answer for a reader that asks once and keeps nothing (a count
// or a find from the command line). A live "and" needs every member's
// whole result to follow later changes, so the graph computes each member
// over the whole store before intersecting; a reader that goes away after
// the answer does not. Here an "and" that nobody holds evaluates its
// members one after the other, and once the ids still in question are few
// beside the messages a member would walk, asks the remaining members
// about those ids alone: a comparison of stored values reads, from its
// column's values file, only the ids of the passing values up to the last
// id in question (one value read per id would read the whole column in
// first). Combinations of such comparisons are asked member by member.
// Two members that bound one stored column from both sides ("#date-sent >
// a" and "#date-sent < b") are asked together, as the one run of the
// column's values between the bounds.
// Members the values cannot answer (computed columns, body text, every
// value, a file not believed) are computed whole, as the graph does.
// Members asked about a few ids do not become live; nor does the and.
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
// The members left are asked about the ids in question once the ids in question times this
// are no more than the messages a member would walk (0 restores the
// default). For tests that need the per-id path on small stores.
void set_narrowing_ratio(size_t ratio);
} // namespace detail

} // namespace query
