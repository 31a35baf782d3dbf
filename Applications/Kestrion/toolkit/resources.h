#pragma once
// Shipped resources that the user may override or extend from the
// "Resources" folder of the support folder.
//
// Property lists (layouts, key bindings, header menus...) are read from the
// user's copy first, or merged over the shipped copy key by key. Scripts and
// other code are only ever read from the shipped resources: a file a user,
// another program or a message attachment leaves in the support folder must
// never become code that the program runs.
//
// Main thread (the image cache is not locked).
#include <foundation/plist.h>

#include <QtGui/QImage>

#include <optional>
#include <string>

namespace vez::toolkit::resources {

// A property-list file whose root is a dictionary; nothing when the path is
// empty, the file is missing or unreadable, or it holds something else.
std::optional<plist::dictionary_t> read_dictionary(std::string const& path);

// The path of the user's copy of a resource (it need not exist).
std::string user_path(std::string const& name);

// The user's copy when it reads as a dictionary, else the shipped copy, else
// nothing. `name` may hold subfolders ("KeyBindings/Standard.plist").
std::optional<plist::dictionary_t> dictionary(std::string const& name);

// With `merge`: the shipped dictionary with the user's top-level keys laid
// over it (a user's key replaces the shipped value whole; nested dictionaries
// are not merged); a file that is missing or unreadable is skipped; nothing
// when neither reads. Without: as dictionary().
std::optional<plist::dictionary_t> dictionary(std::string const& name, bool merge);

// The same choice between two given files, either of which may be missing.
std::optional<plist::dictionary_t> choose_dictionary(std::string const& user_file, std::string const& shipped_file, bool merge);

// The UTF-8 text of a shipped script or other code; never the user's copy.
std::optional<std::string> script(std::string const& name);

// An image by name: for a name of one path component the user's
// "<name>.tiff", ".png" or ".pdf" in the Resources folder first, then the
// shipped "images/<name>.png"; found images and misses are cached for the
// process, so a missing image is looked for once.
QImage image(std::string const& name);

// Forgets the image cache (tests).
void reset_image_cache();

} // namespace vez::toolkit::resources
