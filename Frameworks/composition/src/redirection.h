#pragma once
// A redirected message: the stored message unchanged, with Resent-From and
// Resent-To added and the pseudo-headers of the caller's map applied.
#include <composition/message_history.h>

#include <memory>

class body_part_t;

namespace reply {

// Switches the screenshot mode off for its life, so that constructed
// messages hold real names and addresses, and restores it.
class anonymiser_pause_t {
public:
  anonymiser_pause_t();
  ~anonymiser_pause_t();
  anonymiser_pause_t(anonymiser_pause_t const&) = delete;
  anonymiser_pause_t& operator=(anonymiser_pause_t const&) = delete;

private:
  bool _was_enabled;
};

// Applies the "#" entries of the map to the message, in map order; the
// transient "##body" and "##subpart" never reach a message.
void apply_pseudo_headers(composition::headers_t const& headers, body_part_t& message);

// Resent-From is the map's "from" (or "(no known identities)"), Resent-To its
// "to" when there is one. Adds the send-later entry to the map first.
std::shared_ptr<body_part_t> construct_redirection(body_part_t& source, composition::headers_t& headers);

} // namespace reply
