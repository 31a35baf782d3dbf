#pragma once
// Flag changes are announced before they are made, so that views can note
// what a change is about to touch (the undo of the message list, a viewer
// that keeps a message read) while the old state is still there.
//
// Main thread only: observers run synchronously inside the announcement.
#include <foundation/flat_set.h>

#include <foundation/plist.h>

#include <string>
#include <vector>

namespace flags {

inline constexpr char const will_change_flags_notification[] = "KsWillChangeFlags";

// Posts one "KsWillChangeFlags" per flag of `set`, then per flag of `clear`,
// in list order. The user info holds "flag" (the flag's name) and "msgIDs",
// which names `ids` only for the time of the call: read it with
// announced_ids and keep no pointer.
void notify_change_flags(id_set_t const& ids, std::vector<std::string> const& set, std::vector<std::string> const& clear);

// The ids of an announcement, from an observer's user info; null when it
// carries none.
id_set_t const* announced_ids(plist::dictionary_t const& user_info);

} // namespace flags
