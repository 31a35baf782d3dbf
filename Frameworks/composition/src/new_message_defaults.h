#pragma once
// Defaults of every new message that the user did not type: signing and
// encryption with their protocol (from the settings, the address patterns of
// "Security.plist" and the last message to the same recipient), the default
// Bcc and the send-later delay. Written as pseudo-headers of the header map:
// "#security", "#security-protocol", "#send-later-string".
#include <composition/message_history.h>

#include <cstdint>
#include <string>

class body_part_t;

namespace security {

// Adds "#security" and "#security-protocol" unless the map has "#security"
// (an explicit choice wins) or neither protocol is enabled. `id` is the draft
// being edited (never its own example), -1 for a new message.
void setup(composition::message_history_t& history, composition::headers_t& headers, composition::message_type_t type,
           int32_t id);

// The text of a user default, or `fallback` when it has none.
std::string get_preferences_string(std::string const& key, std::string const& fallback);

} // namespace security

namespace composition {

// The Bcc that `KsDefaultBccHeader` gives the sender ("<.sender.>" stands for
// the sender), or the missing-value marker.
std::string get_default_bcc(std::string const& sender_address);
// Adds that Bcc to a message that has none.
void setup_default_bcc(body_part_t& message);
// Adds "#send-later-string" when new messages are sent later by default.
void setup_send_delay(headers_t& headers);

} // namespace composition
