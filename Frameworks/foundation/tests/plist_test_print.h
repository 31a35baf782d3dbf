#pragma once
// Lets GoogleTest show property-list values in their text form.
#include <foundation/plist_writer.h>

#include <ostream>

namespace plist {

inline void PrintTo(any_t const& value, std::ostream* os)
{
  *os << to_s(value) << " (alternative " << value.index() << ")";
}

} // namespace plist
