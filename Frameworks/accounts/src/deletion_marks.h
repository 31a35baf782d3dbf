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
// planner takes it off the server like any other local change.
//
// Thread: the main thread (the store). Failure: none; a message without a
// server copy is left alone.
#include <cstdint>

class database_t;

namespace ks::deletion_marks {

// The user took back the deletion of `id`: its server copy ("#uid") may carry
// the mark of the deletion, which "#server-flags" now holds so that it goes.
// A message whose own flags still hold \Deleted keeps it: that mark is the
// message's, to be cleared (or not) as a flag.
void withdrawn(database_t& store, std::int32_t id);

// The copy a move of `id` leaves ("#old-uid") is about to be marked for its
// deletion: "#old-server-flags" holds the mark from now on, so that the mark
// never follows the message should the copy stay (the move taken back, or
// the copy copied on).
void marking_old_copy(database_t& store, std::int32_t id);

} // namespace ks::deletion_marks
