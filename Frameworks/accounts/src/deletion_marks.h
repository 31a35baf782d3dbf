#pragma once
// The \Deleted marks our own deletions put on server copies a message keeps.
//
// A deletion marks its server copies \Deleted, then expunges them. Cut short
// between the two (the connection dropped, the process killed, the expunge
// refused), it leaves the mark on a copy that stays. When the message then
// keeps that copy (the user took the deletion back, or moved the message
// back to the copy a move was deleting), the mark is not the user's: taken
// over as the message's own flag, the next expunge of deleted messages, ours
// or another client's, would erase a message the user kept. So the mark is
// recorded among the flags the server is known to hold for the copy, and the
// planner takes it off the server like any other local change. Only a
// deletion whose STORE may have gone out records it: one refused before
// (a read-only mailbox) leaves nothing to take off. A process killed between
// the two tells nothing itself: the copies its STORE was about to mark are
// on the disk first (imap_marked_deletions.h), and the next start records
// the mark here for each still waiting on its deletion.
//
// Thread: the main thread (the store). Failure: none; a message without a
// server copy is left alone.
#include <cstdint>

class database_t;

namespace ks::deletion_marks {

// A deletion of `id`'s server copy ("#uid") failed after it may have marked
// the copy: "#server-flags" holds the mark from now on, so that it comes off
// the server should the message keep the copy (the deletion taken back),
// and a deletion that goes again marks it anew. A message whose own flags
// hold \Deleted keeps it: that mark is the message's.
void marked_copy(database_t& store, std::int32_t id);

// The same for the copy a move of `id` leaves ("#old-uid"), in
// "#old-server-flags": the mark never follows the message should the copy
// stay (the move taken back, or the copy copied on with its flags).
void marked_old_copy(database_t& store, std::int32_t id);

} // namespace ks::deletion_marks
