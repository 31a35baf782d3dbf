#pragma once
// Reading a settings file of the support folder that the program writes back
// whole (the signatures, the identities, the tags). A file that is there but
// does not read as a property-list dictionary (cut short by another program,
// edited by hand) gives no settings; the next save would then replace the
// user's settings with nothing. So such a file is named in a warning and a
// copy of it is kept beside it, before anything can write the file again;
// the file itself is left as it is. A file that is there but cannot be read
// at all (another user's) cannot be copied; it is moved aside instead.
//
// Thread: any; the caller owns the file. Failure: a copy that cannot be
// written is named in an error; the settings are empty all the same.
#include <foundation/plist.h>

#include <string>

namespace settings_file {

// The file's dictionary; empty when the file is missing. An unreadable file
// is kept as "<path>.invalid" ("<path>.invalid-2" and so on when that name
// holds other bytes; a copy with the same bytes is not made twice); one that
// cannot be opened, or a pipe or other special file in its place, is renamed
// to the first free such name.
plist::dictionary_t load(std::string const& path);

} // namespace settings_file
