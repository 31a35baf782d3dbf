#pragma once
// Where a running Kestrion can be found by a later start of the same user
// over the same support folder: a local socket and a lock file side by side
// in a folder only this user can enter. The user's runtime folder
// ($XDG_RUNTIME_DIR) is taken when it is ours and private; else a folder
// "kestrion-<uid>" of ours, mode 0700, in $TMPDIR, else in /tmp. A folder
// that another user owns, that others may enter or that is a link is never
// used: another user could put a socket of theirs in our place. Every start
// in the same environment walks the same candidates and so finds the same
// place.
//
// The names carry a hash of the support folder (its links resolved), so a
// start over another support folder finds another place; a candidate whose
// socket path would not fit a local address (sun_path, 108 bytes) is passed
// over rather than cut short, which would name a different file.
//
// Any thread; reads the environment, may create the fallback folder.
// Failure: no place (a warning says why); the store's lock still keeps a
// second process out of the store.
#include <optional>
#include <string>
#include <vector>

namespace ks::shell::instance {

struct place_t {
  std::string folder;
  std::string socket_path;
  std::string lock_path;
};

// The candidate folders in order, for the current environment and user.
std::vector<std::string> candidate_folders();

// The first candidate that is private to us and leaves room for the socket's
// path; "kestrion-<hash>.socket" and ".lock" in it.
std::optional<place_t> find_place(std::string const& support_folder);

// Whether `folder` is a folder (not a link) that this user owns and no one
// else may enter or change; `why` says what is wrong when it is not.
bool is_private_folder(std::string const& folder, std::string& why);

} // namespace ks::shell::instance
