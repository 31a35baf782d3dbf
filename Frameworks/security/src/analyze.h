#pragma once
// The analysis of received messages on demand: display names posing as
// addresses, TNEF attachments, S/MIME envelopes and signatures, OpenPGP
// multipart/encrypted and multipart/signed parts (signatures verified in
// the background, reported once through the callback), armoured blocks in
// inline text parts, and signed or encrypted structures with rogue or
// missing parts. Findings become detail entries; cleartext becomes new
// subparts, which the model never writes anywhere (they stay out of the
// store's columns, its attachment cache and files; only an export the user
// asks for writes them).
//
// "security-generation-detail" only counts on a message this installation
// generated (its root carries the "#security" pseudo-header, which no raw
// text can set): a received message cannot switch its verification off,
// not even as a message attached to one generated here.
#include <VezMIME/security_services.h>

#include <string>

class body_part_t;

namespace security {

// Analyses the part (and with kRecurse every subpart) as the options ask.
// True when subparts were added, or a repeated OpenPGP decryption worked.
bool analyze_body_part(body_part_t& part, analyze::options_t options, analyze::callback_t const& callback);
// The same, dropping results that would arrive later.
bool analyze_body_part_without_callback(body_part_t& part, analyze::options_t options);

// The From address of the message the part belongs to: of the nearest part
// that heads a message (the root, or the content of a message/* part) and
// has one; `no_header_value` when none has. A From header among the MIME
// headers of a body part does not count.
std::string get_from_address_for_verification(body_part_t& part);

// The message the part belongs to (not one attached to it) was generated
// here (see above).
bool is_generated_here(body_part_t const& part);

} // namespace security
