/*
 * Builds the IMAP and SMTP actions and answers the questions asked through the action_t interface:
 * the key, the secondary key and the id of the message being sent. IMAP keys are read from the
 * mailbox fields at each call, while an SMTP key is stored by the constructor.
 */
#include "action.h"

namespace ks {

char const* action_kind_name(std::int32_t kind)
{
  // There is no default case: a number without a case leaves the switch and gets "unknown", so a
  // new kind needs its line here too.
  switch(kind)
  {
    case action_kind::send_message: return "send_message";
    case action_kind::connect_only: return "connect_only";
    case action_kind::authenticate_only: return "authenticate_only";
    case action_kind::disconnect: return "disconnect";
    case action_kind::idle: return "idle";
    case action_kind::list_mailboxes: return "list_mailboxes";
    case action_kind::list_subscriptions: return "list_subscriptions";
    case action_kind::synchronize_mailbox: return "synchronize_mailbox";
    case action_kind::quick_synchronize_mailbox: return "quick_synchronize_mailbox";
    case action_kind::fetch_bodies: return "fetch_bodies";
    case action_kind::store_flags: return "store_flags";
    case action_kind::append_messages: return "append_messages";
    case action_kind::copy_messages: return "copy_messages";
    case action_kind::delete_messages: return "delete_messages";
    case action_kind::expunge_uids: return "expunge_uids";
    case action_kind::create_mailbox: return "create_mailbox";
    case action_kind::delete_mailbox: return "delete_mailbox";
    case action_kind::rename_mailbox: return "rename_mailbox";
  }
  return "unknown";
}

action_t::~action_t() = default;

// SMTP actions do not override this, so their secondary key is empty.
std::string action_t::get_secondary_key() const
{
  return {};
}

imap_action_t::imap_action_t(std::int32_t kind, std::string mailbox_name)
  : action_t(kind), mailbox_name(std::move(mailbox_name))
{
}

imap_action_t::imap_action_t(std::int32_t kind, std::string mailbox_name, std::set<std::uint32_t> const& uids)
  : imap_action_t(kind, std::move(mailbox_name))
{
  // A set holds no duplicates, so each UID gets one entry: {9, 4} becomes (4, 0), (9, 0).
  uid_sizes.reserve(uids.size());
  for(std::uint32_t const uid : uids)
    uid_sizes.emplace_back(uid, 0);
}

imap_action_t::imap_action_t(std::int32_t kind, std::string mailbox_name, ks::flat_set<std::uint32_t> const& uids)
  : imap_action_t(kind, std::move(mailbox_name))
{
  uid_sizes.reserve(uids.size());
  for(std::uint32_t const uid : uids)
    uid_sizes.emplace_back(uid, 0);
}

imap_action_t::imap_action_t(std::string old_mailbox_name, std::string new_mailbox_name)
  : imap_action_t(action_kind::rename_mailbox, std::move(old_mailbox_name))
{
  // The parameter hides the member of the same name; without this-> the member would stay empty.
  this->new_mailbox_name = std::move(new_mailbox_name);
}

std::string imap_action_t::get_key() const
{
  return mailbox_name;
}

std::string imap_action_t::get_secondary_key() const
{
  // These two kinds involve a second mailbox. No constructor fills destination_mailbox, so a copy
  // has an empty secondary key until its creator sets that field.
  if(kind == action_kind::rename_mailbox)
    return new_mailbox_name;
  if(kind == action_kind::copy_messages)
    return destination_mailbox;
  return {};
}

std::int32_t imap_action_t::get_current_msg_id() const
{
  return -1;
}

// Message 42 gets the key "smtp-send-msg-id-42". Changing message_id afterwards does not change
// the key.
smtp_action_t::smtp_action_t(std::int32_t message_id, std::shared_ptr<body_part_t> message)
  : action_t(action_kind::send_message), key("smtp-send-msg-id-" + std::to_string(message_id)),
    message_id(message_id), message(std::move(message))
{
}

// The tag selects this constructor; message_id stays -1 and message stays null, as nothing is
// sent.
smtp_action_t::smtp_action_t(disconnect_tag_t, std::string key) : action_t(action_kind::disconnect), key(std::move(key))
{
}

std::string smtp_action_t::get_key() const
{
  return key;
}

std::int32_t smtp_action_t::get_current_msg_id() const
{
  return message_id;
}

} // namespace ks
