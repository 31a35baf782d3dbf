#include "application_delegate.h"

#include <model/attachment_files.h>
#include <model/message.h>
#include <model/message_actions.h>

namespace {

KsApplicationDelegate*& installed()
{
  static KsApplicationDelegate* delegate = nullptr;
  return delegate;
}

} // namespace

KsApplicationDelegate& KsApplicationDelegate::shared()
{
  static KsApplicationDelegate plain;
  return installed() ? *installed() : plain;
}

void KsApplicationDelegate::set_shared(KsApplicationDelegate* delegate)
{
  installed() = delegate;
}

void KsApplicationDelegate::open_message(KsMessageRef const&) { }
void KsApplicationDelegate::open_messages(KsMessages const&) { }
void KsApplicationDelegate::open_messages_at_source(KsMessages const&) { }
bool KsApplicationDelegate::can_new_message() const { return false; }
void KsApplicationDelegate::new_message(KsMessagesWindowController*) { }
void KsApplicationDelegate::new_messages_viewer_window() { }

void KsApplicationDelegate::move_messages(KsMessages const& messages, QString const& destination, bool copy)
{
  if(copy)
    KsMessageActions::copyMessages(messages, destination);
  else
    KsMessageActions::moveMessages(messages, destination);
}

void KsApplicationDelegate::change_keyword(QString const& keyword, bool state, KsMessages const& messages)
{
  KsMessageActions::changeKeyword(messages, keyword, state);
}

void KsApplicationDelegate::cancel_deletion_of_messages(KsMessages const& messages)
{
  KsMessageActions::cancelDeletion(messages);
}

void KsApplicationDelegate::send_messages(KsMessages const& messages, QString const& mailbox, QWidget*)
{
  for(KsMessageRef const& message : messages) {
    if(!message || KsSending::send(message->msgID()) != KsSending::Result::queued || mailbox.isEmpty())
      continue;
    KsMessages const parents = parents_of_message(message);
    if(!parents.empty())
      move_messages(parents, mailbox, false);
  }
}

KsMessages KsApplicationDelegate::messages_in_thread_of_message(KsMessageRef const& message)
{
  return message ? KsMessages{ message } : KsMessages{};
}

KsMessages KsApplicationDelegate::parents_of_message(KsMessageRef const&)
{
  return {};
}

bool KsApplicationDelegate::is_auto_reading() const
{
  return false;
}

void KsApplicationDelegate::notify_copied(QString const&, QString const&, id_set_t const&, QString const&) { }
