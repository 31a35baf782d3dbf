#pragma once
// Packing gathered logs into a gzip-compressed tar archive, shared by the
// diagnostics archive of one account (server_logs.h) and the archive of all
// accounts' error logs (the controller's maintenance).
//
// The logs are gathered inside the private log folder (path::logs()), never
// in a shared folder of /tmp. Emptying an earlier gathering unlinks its files
// one by one, relative to opened folders and without following a link, down
// to a fixed depth; nothing is removed as a tree. tar is started from an
// argument vector: no shell reads a name.
#include <string>

namespace ks::log_archive {

// Unlinks the entries of the folder; subfolders down to `depth` levels are
// emptied the same way and removed, deeper ones are left alone. Links are
// removed themselves, never followed; the folder itself must not be a link.
// False when something stays or the folder cannot be opened.
bool empty_folder(std::string const& folder, int depth);

// The gzip-compressed tar archive of the entry `name` inside `parent` (its
// single top folder), or false with tar's complaint in `error`.
bool pack(std::string const& parent, std::string const& name, std::string& archive, std::string& error);

// Writes the archive readable by this user only, replacing an older one in
// one step once it is on the disk. False with the reason in `error`.
bool write(std::string const& destination, std::string const& archive, std::string& error);

} // namespace ks::log_archive
