#pragma once
// The option bits of the column walks, where the values that pass lie, and
// the notification switch of clearing a value.
#include <cstdint>
#include <string_view>

namespace header {

using apply_options_t = uint32_t;

// An id without a live value is reported once, with an empty slot (null
// bytes, length 0) carrying the id.
inline constexpr apply_options_t apply_missing = 1;
// Only the first live value of each id is reported.
inline constexpr apply_options_t apply_first_only = 2;
// The walk stops at the first predicate that answers true, and returns true.
inline constexpr apply_options_t apply_stop_when_true = 4;
// Passed by set comparisons of the query graph; no column reacts to it.
inline constexpr apply_options_t apply_other_set = 8;
// Each id is a message: the values of the message and of all its body parts
// are reported under the message's id.
inline constexpr apply_options_t apply_all_body_parts = 16;

// Where the values that pass a walk's test lie among all values sorted by
// hstrcmp: anywhere, or only before (after) some point (an order compared
// with a constant). A column that keeps its values sorted need test only
// the run that can pass.
enum class passing_values_t { anywhere, below, above };

// What a walk's test tells of the values it passes, so that a column that
// keeps its distinct values (column_values.h) tests only those that can
// pass: where they lie in hstrcmp order, and bytes that every passing
// value holds as they stand (an exact search for a substring).
struct value_hint_t {
  passing_values_t order = passing_values_t::anywhere;
  std::string_view contained;
};

// Whether clearing a value notifies the column's observers.
enum callbacks_type_t : int32_t {
  without_callbacks = 0,
  with_callbacks = 1,
};

} // namespace header
