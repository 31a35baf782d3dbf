#pragma once
// A listener of mailbox-tree changes of the IMAP accounts: the controller and
// the interface's sources manager put themselves into the IMAP manager's
// listener set and take themselves out when they go. Main thread only.
#include <foundation/plist.h>

namespace ks {

namespace source_change {
inline constexpr int updated = 0;          // a mailbox or an account node changed
inline constexpr int added = 1;            // a mailbox appeared
inline constexpr int removed = 2;          // a mailbox disappeared
inline constexpr int synchronized = 3;     // an account finished a server-to-client pass
inline constexpr int renamed = 4;          // a mailbox (or an account) got a new name
inline constexpr int standard_mailbox = 5; // the mailbox serving a standard type changed
inline constexpr int stopped = 6;          // an account stopped until the user acts; "reason" says why and what to do
} // namespace source_change

class source_callback_base_t {
public:
  virtual ~source_callback_base_t();
  // `mailbox` is the mailbox's (or the account's) description; `kind` one of
  // source_change.
  virtual void did_change(plist::dictionary_t const& mailbox, int kind) = 0;
};

} // namespace ks
