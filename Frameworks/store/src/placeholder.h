#pragma once
// Telling the program's own placeholder messages (the texts it stores in
// place of a message it could not fetch or load) from mail that merely
// carries their marker header. The header is part of the text, so anyone
// who sends mail can write it; a placeholder must never be taken on its
// word, or a sender could slip past the junk filter or have a message
// dropped from copies and uploads.
//
// Outside text (downloaded from a server, imported from a file) that
// arrives with the header gets the pseudo-header "#sender-dummy-marker":
// the store records that the header came from its sender. Stores written
// before that mark existed hold only the header; their placeholders are
// still recognised by it. Stored bytes are never changed.
//
// Main thread only, like the store.
#include <cstdint>
#include <string_view>

class body_part_t;
class database_t;

namespace database {

// The pseudo-header that says the marker header came from the sender.
extern std::string_view const sender_marker_header;

// Whether the message with `id` is a placeholder the program made: marked
// "#dummy-message", or its text `stored` carries the marker header and no
// arrival recorded that its sender wrote it.
bool is_own_placeholder(database_t& store, std::int32_t id, body_part_t const& stored);

// Records on a message that arrives from outside whether it carries the
// marker header, and drops what the parser derived from it (the offer to
// fetch the message again). Call before the message is added.
void note_outside_arrival(body_part_t& message);

// On a tree loaded for `id`: drops what the parser derived from a marker
// header that its sender wrote.
void forget_sender_marker(database_t& store, std::int32_t id, body_part_t& tree);

} // namespace database
