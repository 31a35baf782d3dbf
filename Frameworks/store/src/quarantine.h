#pragma once
// Origin marks of exported files: every file written from a message is marked
// as an e-mail attachment and, when the message has a Message-ID, with the
// message it came from, as extended attributes (so that other programs can
// warn before opening it):
//
//   user.com.zorvath.Kestrion.quarantine  "email-attachment"
//   user.xdg.origin.url                   "message://%3Cid@host%3E" (the
//                                         freedesktop origin attribute)
#include <string>

namespace database {

// "message://" and "<address>" percent-encoded except ASCII letters,
// digits and "-._~@".
std::string quarantine_origin(std::string const& message_id_address);
// Marks the file; `message_id_address` may be the missing-value marker (no
// origin). False, with a "Warning: " line, when the marks could not be set
// (the file stays written).
bool set_quarantine_properties(std::string const& path, std::string const& message_id_address);
// Whether the file carries the mark. A file whose attributes cannot be read
// counts as unmarked (with a "Warning: " and an "Error: " line): a failed
// check must never pass for a marked file.
bool get_quarantine_state(std::string const& path);

} // namespace database
