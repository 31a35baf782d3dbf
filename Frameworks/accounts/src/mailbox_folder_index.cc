/*
 * Maps each store folder to the mailbox name that holds it, so that a new name leading to an
 * occupied folder can be detected. The walk over a name's levels is shared: folder_of keeps its
 * last folder, folder_taken_by looks each one up, and add records each one. A caller asks
 * folder_taken_by before add, since add leaves an occupied folder with its holder and does not
 * report it.
 */
#include "mailbox_folder_index.h"

#include <store/message_paths.h>

#include <algorithm>
#include <string_view>
#include <variant>

namespace ks {
namespace {

// Calls `visit(level, folder)` for the name's levels from the top ("A",
// then "A/B"), each with its folder below the account's, while it answers
// true.
template <typename visitor_t>
void for_each_level(std::string const& name, visitor_t&& visit)
{
  std::string folder;
  // "<=" lets a name that is empty or ends in "/" still yield its last, empty level. For "A/B":
  // start 0 and slash 1 visit "A", start 2 and slash 3 visit "A/B", then start 4 exceeds the size
  // 3 and ends the loop.
  for(std::size_t start = 0; start <= name.size();)
  {
    std::size_t const slash = std::min(name.find('/', start), name.size());
    if(start != 0)
      folder += '/';
    folder += database::mailbox_folder_name(std::string_view(name).substr(start, slash - start));
    // `folder` is one string that grows from level to level, so a visitor that wants to keep it
    // must copy it.
    if(!visit(std::string_view(name).substr(0, slash), folder))
      return;
    start = slash + 1;
  }
}

std::string folder_of(std::string const& name)
{
  std::string folder;
  for_each_level(name, [&](std::string_view, std::string const& level_folder) {
    folder = level_folder;
    return true;
  });
  return folder;
}

// An entry that is not a dictionary counts as missing, as everywhere in the state.
bool is_known(plist::dictionary_t const& known, std::string const& name)
{
  auto const found = known.find(name);
  return found != known.end() && std::holds_alternative<plist::dictionary_t>(found->second);
}

} // namespace

mailbox_folder_index_t::mailbox_folder_index_t(plist::dictionary_t const& known)
{
  for(auto const& [name, entry] : known)
  {
    // Just the full name is indexed here, not its upper levels as in add; if two names share a
    // folder, the first in iteration order holds it.
    if(std::holds_alternative<plist::dictionary_t>(entry))
      _name_of_folder.emplace(folder_of(name), name);
  }
}

bool mailbox_folder_index_t::has_folders_of_its_own(std::string const& name)
{
  for(std::size_t start = 0; start <= name.size();)
  {
    std::size_t const slash = std::min(name.find('/', start), name.size());
    if(!database::has_folder_name_of_its_own(std::string_view(name).substr(start, slash - start)))
      return false;
    start = slash + 1;
  }
  return true;
}

std::string const* mailbox_folder_index_t::folder_taken_by(std::string const& name, plist::dictionary_t const& known) const
{
  std::string const* taken = nullptr;
  for_each_level(name, [&](std::string_view level, std::string const& folder) {
    // A folder held by the very same level is no clash. The first clash ends the walk, so the
    // topmost one is reported. The pointer leads into the index and stays valid while the entry
    // exists, even when later additions rehash the map.
    auto const indexed = _name_of_folder.find(folder);
    if(indexed != _name_of_folder.end() && indexed->second != level && !is_known(known, std::string(level)))
      taken = &indexed->second;
    return taken == nullptr;
  });
  return taken;
}

void mailbox_folder_index_t::add(std::string const& name)
{
  // Adding "A/B" records "A.mailbox" for "A" and "A.mailbox/B.mailbox" for "A/B".
  for_each_level(name, [&](std::string_view level, std::string const& folder) {
    _name_of_folder.emplace(folder, std::string(level));
    return true;
  });
}

std::string const* mailbox_folder_index_t::name_of_folder(std::string const& folder) const
{
  auto const found = _name_of_folder.find(folder);
  return found == _name_of_folder.end() ? nullptr : &found->second;
}

} // namespace ks
