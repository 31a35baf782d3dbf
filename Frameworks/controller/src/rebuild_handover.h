#pragma once
// Handing a damaged store over to a rebuild, at start-up, before anything
// opens the support folder's files.
//
// The corruption handler asks for a rebuild by writing ".rebuild.tmp" into
// the support folder: the name of a new folder there that is to receive the
// old store. The hand-over moves "Database.noindex" and "Messages/IMAP" into
// that folder and renames the request to ".rebuilding.tmp"; the rebuild
// import reads the old files from there and deletes ".rebuilding.tmp" when it
// has finished.
//
// A crash or kill -9 at any point of the hand-over leaves a state that the
// next start finishes: the target folder is made first, with the file
// ".rebuild-handover" in it (made under another name and renamed, so that it
// never exists without that file), so that a target that exists with that
// file is known as a hand-over of ours that stopped half-way, and every move is done
// only while its source is still in place and its destination is not. Only a
// target that existed before, without that file, is left alone (nothing is
// moved and the request stays), as the request cannot be ours then. An
// interrupted multi-file save is finished (rolled back or completed, as at
// every start) before the first move, so that the rebuild reads each message
// file and the settings as the last completed save left them, and no start
// ever replays it against a folder whose files were moved away.
//
// The name in the request must be a single entry of the support folder; any
// other text (a path, "..") is refused with a warning and the request is
// ignored, so a damaged or planted marker cannot move the store elsewhere.
//
// A rename that fails ends the process ("Fatal: "), before anything else is
// moved or opened; what was moved stays moved and the next start goes on.
#include <string>

namespace controller {

enum class handover_t {
  none,      // no request: the caller finishes interrupted saves as usual
  handed,    // the old store was moved aside; ".rebuilding.tmp" exists
  refused,   // a request that cannot be carried out; the caller goes on as for none
};

// `support` ends in "/".
handover_t hand_over_pending_rebuild(std::string const& support);

// Asks for a rebuild at the next hand-over, as the corruption handling does:
// ".rebuild.tmp" names the first free "FilesForRebuilding" folder. Touches
// nothing else, so it works whatever state the store is in. Returns that
// folder's name, or empty (after an "Error: " line) when the request cannot
// be written.
std::string request_rebuild(std::string const& support);

// Before the store opens and after interrupted saves were finished: a store
// whose files are damaged (store/store_check.h) is handed over to a rebuild
// from its message files at once, with one "Error: " line naming the damage,
// rather than opened to stop the program or lose data in silence. Nothing is
// done while a rebuild is under way (its new store is not judged). Returns
// handed when the store was handed over.
handover_t hand_over_damaged_store(std::string const& support);

// The steps, for the crash tests: called with the step's name before each
// change on disk. Null (the default) does nothing.
using handover_hook_t = void (*)(char const* step);
handover_hook_t set_handover_hook(handover_hook_t hook);

} // namespace controller
