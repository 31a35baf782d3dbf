#pragma once
// Telling damage from a crash's torn tail before the store opens.
//
// The store's append-only files (a column's ".cache" and ".offsets") may be
// longer than their committed sizes after a crash: the open cuts that tail
// off, as it always did. Everything else is damage, and opening a damaged
// store would either stop (the corruption handling) or drop data in
// silence. The check reads, without changing anything:
//
//   - every column (database_header_oracle.h): its ".plist" must be readable
//     with both committed sizes (a record-aligned offsets size), or be empty
//     or missing while its data files hold nothing; each data file must be
//     at least as long as committed; every committed record must name an id
//     above 0, and a value record a range inside the committed strings that
//     ends on the newline behind the text;
//   - every id set (persistent_set_query.h): a whole number of ids, strictly
//     ascending, all above 0; and no set cut short or lost: every message
//     with a "#source" is in one of "Msgs", "NewMsgs" and "DeletedMsgs",
//     every part with a "#root-body-part" in one of "Parts", "NewParts" and
//     "DeletedParts", and every message in the parts set of its kind
//     (values of ids in the removal log, removed_ids.h, are dead and count
//     for none of this);
//   - the removal log "Removed.ids": a whole number of ids, strictly
//     ascending, all above 0.
//
// "Main.plist" is not judged here: the open repairs a lost or too small
// largest id from what the sets, the columns and the message files hold.
// Message files are read when a message is; they are not checked here.
//
// Runs on the caller's thread; touches no shared state. Interrupted saves
// must have been completed or rolled back first (atomic_saving_recovery.h),
// so that what is left is what the last completed save committed.
#include <optional>
#include <string>

namespace store_check {

// The first damage found in the store of `support_folder` (ending in "/"),
// as one line naming the file relative to "Database.noindex" and what is
// wrong ("Headers/subject.offsets is shorter than committed (120 < 240
// bytes)"); nothing for a sound store and for a folder without a store.
std::optional<std::string> find_damage(std::string const& support_folder);

// The damage of one column, as above; `database_folder` ends in "/"
// ("…/Database.noindex/"). Nothing when the column is sound or has no files.
std::optional<std::string> column_damage(std::string const& database_folder, std::string const& field);

} // namespace store_check
