#pragma once
// Telling a store this process may not use from a damaged one, at start-up,
// before anything reads, replays or moves the support folder's files.
//
// A store whose files another user owns (the program was once run with
// sudo, a backup was restored as root) or that lies on a volume mounted
// read-only cannot be opened for writing, and a file it may not read looks
// to the damage check (store_check.h) like one that is gone. Both would
// hand a sound store over to a rebuild, or stop on "corruption" with the
// offer to reset it; neither helps, since the rebuilt store would meet the
// same folder. This check names the first such file instead, and the start
// waits until the user has fixed it or quits, with nothing changed.
//
// Runs on the main thread (the wait asks through the alert service);
// touches nothing but the files' access.
#include <optional>
#include <string>

namespace store_access {

// The first item of the store in `support_folder` (ending in "/") that this
// process may not read and write, as one line naming it relative to the
// support folder and the system's reason ("“Database.noindex/Sets/Msgs.ids”:
// Permission denied"). Looked at: the support folder and the files in it
// (the settings), every folder and file of "Database.noindex", and the
// folders of the messages folder down to each mailbox's message folder
// (whose message files are left alone: each is read when its message is).
// A support folder that does not exist must be one this user can make; a
// file where it or a folder above it should be is named as one ("“…”
// is a file, not a folder"), its rights being beside the point. Nothing
// when everything may be used, also for a folder without a store; errors
// that say something about the data (a read error of the disk) are the
// damage check's.
std::optional<std::string> find_problem(std::string const& support_folder);

// Returns once find_problem finds nothing. Until then each problem is shown
// with "Retry" and "Quit" (the answer without a user, which ends the process
// at once with status 1: the store was not opened).
void wait_until_usable(std::string const& support_folder);

} // namespace store_access
