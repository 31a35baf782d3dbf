#include "flag_announcements.h"

#include <foundation/notification_center.h>

#include <cstdint>

namespace flags {

namespace {

char const ids_key[] = "msgIDs";

} // namespace

void notify_change_flags(id_set_t const& ids, std::vector<std::string> const& set, std::vector<std::string> const& clear)
{
  // A 50k-message change is announced once per flag: the set is lent by
  // address instead of being copied into every notification.
  plist::dictionary_t user_info{ { ids_key, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ids)) } };
  for(auto const* list : { &set, &clear })
  {
    for(std::string const& flag : *list)
    {
      user_info["flag"] = flag;
      notification_center::post(will_change_flags_notification, user_info);
    }
  }
}

id_set_t const* announced_ids(plist::dictionary_t const& user_info)
{
  auto const found = user_info.find(ids_key);
  if(found == user_info.end())
    return nullptr;
  auto const* address = std::get_if<uint64_t>(&found->second);
  return address ? reinterpret_cast<id_set_t const*>(static_cast<uintptr_t>(*address)) : nullptr;
}

} // namespace flags
