/*
 * Hands out identifiers in request order from one list per text hash; rewinding clears the marks
 * but keeps the order.
 */
#include "uuid_provider.h"

#include "cityhash.h"

#include <foundation/uuid.h>

std::string uuid_provider_t::uuid_for_string(std::string const& text)
{
  auto& list = _entries[CityHash64(text.data(), text.size())];
  for(auto& entry : list)
  {
    if(!entry.used)
    {
      entry.used = true;
      return entry.uuid;
    }
  }
  // Stored as used, so repeating the text gets another.
  list.push_back({ vez::to_s(vez::uuid_t::random()), true });
  return list.back().uuid;
}

void uuid_provider_t::rewind()
{
  for(auto& [key, list] : _entries)
  {
    for(auto& entry : list)
      entry.used = false;
  }
}
