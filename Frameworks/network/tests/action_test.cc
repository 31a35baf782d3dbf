/*
 * Checks the starting values of IMAP and SMTP actions and the keys they derive from their kind and
 * fields. The tests build actions directly and need no connection.
 */
#include <network/action.h>

#include <gtest/gtest.h>

namespace {

using namespace ks;

TEST(Action, ImapActionFromUidSetIsAscendingWithUnknownSizes)
{
  imap_action_t action(action_kind::fetch_bodies, "INBOX", std::set<std::uint32_t> { 7, 3, 5 });
  // The set sorts 7, 3, 5 into ascending order, and each UID is paired with 0 because no size is
  // known yet.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> const expected{{3, 0}, {5, 0}, {7, 0}};
  EXPECT_EQ(action.uid_sizes, expected);
  EXPECT_EQ(action.get_key(), "INBOX");
  EXPECT_EQ(action.retry_count, 0u);
  EXPECT_FALSE(action.suppress_password_requester);
}

TEST(Action, FreshImapActionKnowsNothingOfTheMailbox)
{
  imap_action_t action(action_kind::synchronize_mailbox, "Archive/2024");
  EXPECT_EQ(action.uidnext, 0xFFFFFFFFu);
  EXPECT_TRUE(is_no_header_value(action.namespace_response));
  EXPECT_EQ(action.uidvalidity, 0u);
  EXPECT_EQ(action.get_current_msg_id(), -1);
}

TEST(Action, SecondaryKeyDependsOnTheKind)
{
  imap_action_t copy(action_kind::copy_messages, "INBOX");
  EXPECT_EQ(copy.get_secondary_key(), "");
  // Set after construction on purpose: the secondary key must follow the field's current value.
  copy.destination_mailbox = "Archive";
  EXPECT_EQ(copy.get_secondary_key(), "Archive");

  // The constructor taking two strings selects the rename kind by itself.
  imap_action_t rename("Old", "");
  EXPECT_EQ(rename.kind, action_kind::rename_mailbox);
  EXPECT_EQ(rename.get_key(), "Old");
  EXPECT_EQ(rename.get_secondary_key(), "");
  rename.new_mailbox_name = "New";
  EXPECT_EQ(rename.get_secondary_key(), "New");

  imap_action_t store(action_kind::store_flags, "INBOX");
  // Both fields are filled to show that a kind using neither still gives an empty secondary key.
  store.destination_mailbox = "Elsewhere";
  store.new_mailbox_name = "Other";
  EXPECT_EQ(store.get_secondary_key(), "");
}

TEST(Action, SmtpSendIsKeyedByMessageId)
{
  smtp_action_t send(42, nullptr);
  EXPECT_EQ(send.kind, action_kind::send_message);
  EXPECT_EQ(send.get_key(), "smtp-send-msg-id-42");
  EXPECT_EQ(send.get_current_msg_id(), 42);
  EXPECT_EQ(send.get_secondary_key(), "");
  EXPECT_TRUE(is_no_header_value(send.request_dsn));

  // The tag selects the disconnect constructor; such an action carries no message, hence the id
  // -1.
  smtp_action_t disconnect(smtp_action_t::disconnect_tag_t{}, "");
  EXPECT_EQ(disconnect.kind, action_kind::disconnect);
  EXPECT_EQ(disconnect.get_key(), "");
  EXPECT_EQ(disconnect.get_current_msg_id(), -1);
}

TEST(Action, KindNames)
{
  EXPECT_STREQ(action_kind_name(1009), "expunge_uids");
  EXPECT_STREQ(action_kind_name(4), "idle");
  // A number without a name must give a printable fallback, not null.
  EXPECT_STREQ(action_kind_name(1013), "unknown");
}

} // namespace
