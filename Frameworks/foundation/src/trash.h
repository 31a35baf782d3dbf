#pragma once
// Moving an item to the user's Trash, laid out by the freedesktop.org Trash
// standard: the home trash for items on the volume of the
// user's data folder, the volume's own trash folder otherwise (with a copy to
// the home trash as the last way). An item is never deleted instead.
#include <string>

namespace path {

// The item's new path inside the Trash, or the missing-value marker.
std::string trash(std::string const& path);

} // namespace path

// The name the rest of the program calls.
inline std::string VezMoveToTrash(std::string const& path)
{
  return path::trash(path);
}
