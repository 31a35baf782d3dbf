// Message ids named in dictionaries (message_ids.h).
#include "message_ids.h"

#include <limits>

namespace rules {

// Reduces property-list numbers to message ids: message_ids passes each element through message_id
// and keeps what it accepts.
std::optional<int32_t> message_id(plist::any_t const& value)
{
  if(auto const* const number = std::get_if<int32_t>(&value))
    return *number > 0 ? std::optional<int32_t>(*number) : std::nullopt;
  if(auto const* const number = std::get_if<uint64_t>(&value))
  {
    // Compared as unsigned before the cast, so 2147483648 is refused rather than turning into a
    // negative id.
    if(*number > 0 && *number <= uint64_t(std::numeric_limits<int32_t>::max()))
      return int32_t(*number);
  }
  return std::nullopt;
}

id_set_t message_ids(plist::array_t const& values)
{
  id_set_t ids;
  for(plist::any_t const& value : values)
  {
    if(std::optional<int32_t> const id = message_id(value))
      ids.insert(*id);
  }
  return ids;
}

} // namespace rules
