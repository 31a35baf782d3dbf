#pragma once
// The one rule for message ids that commands and action dictionaries name
// ("ids"): positive 32-bit numbers. Anything else (texts, zero, negative or
// larger numbers) is no id and is skipped; an id may name any message, and
// one that names no stored message does nothing where it is used.
#include <foundation/flat_set.h>
#include <foundation/plist.h>

#include <cstdint>
#include <optional>

namespace rules {

// The id a property-list value stands for, when it is one.
std::optional<int32_t> message_id(plist::any_t const& value);
// The ids among the elements of the array.
id_set_t message_ids(plist::array_t const& values);

} // namespace rules
