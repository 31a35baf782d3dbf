/*
 * Turns a message or a notification's ids into a mailbox and a message, and selects both in the
 * frontmost mailbox window. Both other entry points end in `open_body_part_in_mailbox`, the
 * notification's through the shared delegate and a turn of the main queue.
 */
#include "shell_delegate.h"

#include <viewers/mailbox_window_controller.h>
#include <viewers/messages_window_controller.h>

#include <model/mailbox.h>
#include <model/message_actions.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <platform/dispatch_queue.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <cstdio>

void KsShellDelegate::open_body_part_in_mailbox(KsMessageRef const& message, std::shared_ptr<KsMailbox> const& mailbox)
{
  KsMessagesWindowController* const window = KsMailboxWindowController::frontmost();
  if(!window || !window->mailboxes_outline_controller()) {
    std::fputs("Warning: No mailboxes window to show the mailbox in\n", stderr);
    return;
  }
  // A null mailbox leaves the selection alone; one not in the list only warns, and the window
  // still comes forward.
  if(mailbox && !window->mailboxes_outline_controller()->select_mailbox_with_uuid(mailbox->UUID()))
    std::fprintf(stderr, "Warning: The mailbox “%s” is not in the mailbox list\n", mailbox->UUID().toUtf8().constData());
  if(message)
    window->select_messages({ message }, true);
  QWidget* const shown = window->window();
  // show() alone would leave a minimized window minimized.
  if(shown->isMinimized())
    shown->showNormal();
  shown->show();
  shown->raise();
  shown->activateWindow();
}

void KsShellDelegate::open_messages_at_source(KsMessages const& messages)
{
  // Only the first message counts; the rest are ignored.
  if(messages.empty() || !messages.front())
    return;
  KsMessageRef const& message = messages.front();
  std::shared_ptr<KsMailbox> const source = KsMailboxUUIDs::sharedInstance().mailboxForUUID(message->value(QStringLiteral("#source")));
  if(!source) {
    std::fprintf(stderr, "Warning: The mailbox of message %d is not known\n", int(message->msgID()));
    return;
  }
  open_body_part_in_mailbox(message, source);
}

void KsOpenNotifiedMessage(plist::dictionary_t const& user_info)
{
  // An id of 0 or less is not looked up: the mailbox is then shown without a message.
  std::int32_t id = 0;
  std::string uuid;
  plist::get_key_path(user_info, "msgID", id);
  plist::get_key_path(user_info, "mailboxUUID", uuid);
  // Both values are captured by copy, as `user_info` is a reference that may be gone when the
  // block runs.
  vez::dispatch::main_queue().async([id, uuid] {
    KsMessageRef message = id > 0 ? KsMessagesManager::sharedInstance().messageForMsgID(id) : nullptr;
    // Read, moved or deleted since: the mailbox still comes up.
    if(message && !KsMessageActions::isStoredMessage(*message))
      message = nullptr;
    std::shared_ptr<KsMailbox> const mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(uuid));
    KsApplicationDelegate::shared().open_body_part_in_mailbox(message, mailbox);
  });
}
