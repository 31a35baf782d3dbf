#pragma once
// Whether the text of an outgoing message carries the protection its draft
// asked for. "#security" ("sign", "encrypt", "signAndEncrypt"; "none" or
// absent: nothing) and "#security-protocol" ("S/MIME", "OpenPGP") are what
// the user wanted; the text that goes on the wire must have that structure
// at its root, complete: a signature part holding a signature, an encrypted
// body holding ciphertext. A structure whose signing or encryption failed
// (an empty signature, the content in clear in place of the ciphertext) does
// not pass. Only the shape and the first bytes are looked at; nothing is
// decrypted or verified.
//
// The controller checks with it what it generated before it queues a
// message, and the SMTP account checks the very text it is about to send
// (smtp_account.h), so that no path, present or future, sends in clear what
// was meant to be encrypted.
#include <cstdint>
#include <optional>
#include <string>

class body_part_t;
class database_t;

namespace ks::outgoing {

struct protection_t {
  std::string level;    // "sign", "encrypt" or "signAndEncrypt"
  std::string protocol; // as stored; may be unknown
};

// What the stored message asks for; nullopt when it asks for nothing.
std::optional<protection_t> wanted_protection(database_t& store, std::int32_t message_id);

// Whether the level and the protocol are ones generation knows.
bool can_be_applied(protection_t const& wanted);

// Why `text` (a parsed message; its parts may get decoded) does not leave as
// asked: a sentence for the user; nullopt when it has the structure. An
// unknown level or protocol never passes.
std::optional<std::string> missing_protection(body_part_t& text, protection_t const& wanted);

// For a stored message: what it asks for, checked against `text`.
std::optional<std::string> missing_protection(database_t& store, std::int32_t message_id, body_part_t& text);

} // namespace ks::outgoing
