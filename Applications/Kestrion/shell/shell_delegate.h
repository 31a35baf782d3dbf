#pragma once
// The application delegate the shell installs: what it can open with the
// windows built so far. A mailbox (with a message) asked for from outside a
// window, as a counter's menu asks, is shown in the mailboxes window, which
// comes forward; a message asked for at its source is shown there in the
// mailbox it is stored in. Everything else is the plain delegate's.
//
// Main thread only.
#include <viewers/application_delegate.h>

#include <foundation/plist.h>

class KsShellDelegate final : public KsApplicationDelegate {
public:
  void open_body_part_in_mailbox(KsMessageRef const& message, std::shared_ptr<KsMailbox> const& mailbox) override;
  void open_messages_at_source(KsMessages const& messages) override;
};

// A desktop notification of new mail was clicked: its mailbox, with its
// message when it is still stored, is shown through the installed delegate
// (`user_info` holds "msgID" and "mailboxUUID"). The notification's click
// comes from Qt's loop, which also turns while the core holds it: this runs
// from the core's main queue.
void KsOpenNotifiedMessage(plist::dictionary_t const& user_info);
