#pragma once
// Reading the bundle folders into one item list and a menu map. Which copy of
// an item wins (the first folder's), how delta files merge onto the copy they
// modify, which inputs are skipped (each with an error-level log line) and how
// bundle menus are read. Every listing and file comes from the property-list
// cache, so a rebuild after a change reads only what changed on disk; the
// builder itself only asks each file's owner and mode (stat), never its
// content.
//
// A file (bundle description or item) owned by someone other than the user
// or root, or writable by everyone, is skipped with a warning: anyone could
// have put it there or changed it, and its command would run as the user.
// Group-writable files stay usable.
//
// Thread: the caller's; the cache is used from one thread at a time.
// Failure: never; broken inputs are logged and skipped.
#include "item.h"

#include <foundation/plist_cache.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bundles {

using menu_map_t = std::map<vez::uuid_t, std::vector<vez::uuid_t>>;

// The item list starts with the separator item. The first folder is the
// user's own: its items are local.
std::pair<std::vector<item_ptr>, menu_map_t> create_bundle_index(std::vector<std::string> const& folders, plist::cache_t& cache);

// The keys the index reads; the cache's content filter for bundle folders
// (plist::cache_t::set_content_filter).
plist::dictionary_t prune_dictionary(plist::dictionary_t const& plist);

// The valid UUID texts of a "mainMenu" array (the 36-dash text giving the
// separator); others are logged with the path and left out.
std::vector<vez::uuid_t> to_menu(plist::array_t const& items, std::string const& path);

// Removes from each menu below `uuid` the menus it is nested in.
void remove_cycles(vez::uuid_t const& uuid, menu_map_t& menus, std::set<vez::uuid_t> seen);

} // namespace bundles
