// Uploads against a real Dovecot, seen from outside the client through
// doveadm: the messages, their flags and the UIDs the client reports, with
// UIDPLUS and without.
#include "dovecot_account.h"

#include <VezMIME/body_part.h>
#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace ks {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

struct stored_t {
  std::string flags;
  std::string message_id;
};

class UploadDovecot : public test::dovecot_account_t {
protected:
  UploadDovecot() { _user_prefix = "upload-"; }

  static std::shared_ptr<body_part_t> message(std::string const& id, std::string const& keywords,
    std::string const& body = "Hello\n")
  {
    std::string const text = "From: a@example.org\nSubject: " + id + "\nMessage-ID: <" + id + "@example.org>\n\n" + body;
    byte_vector_t bytes(text.begin(), text.end());
    auto part = create_body_part(bytes, false);
    part->set_header("#imap-keywords", keywords);
    return part;
  }

  // UID → what Dovecot holds.
  std::map<std::uint32_t, stored_t> stored(std::string const& mailbox) const
  {
    std::map<std::uint32_t, stored_t> out;
    for(auto const& row : fetched("uid flags hdr.message-id", mailbox))
    {
      if(row.size() >= 3)
        out[std::uint32_t(std::stoul(row[0]))] = { sorted_flags(row[1]), row[2] };
    }
    return out;
  }
};

TEST_F(UploadDovecot, UploadedMessagesAreOnTheServerWithTheirFlags)
{
  auto c = client();
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, "Archive");
  // The second is too large for a literal that goes without the go-ahead.
  action->messages_to_append = { message("u1", "\\Seen $Work"), message("u2", "\\Flagged", std::string(5000, 'b') + "\n"),
    message("u3", "\\Seen not-an-atom(") };
  c->set_action(action);
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  auto const result = c->retrieve_and_reset_data();
  auto const& uids = static_cast<imap_result_t&>(*result).destination_uids;
  ASSERT_EQ(uids.size(), 3u);
  // The mailbox did not exist: created and listed for the account.
  EXPECT_EQ(static_cast<imap_result_t&>(*result).mailboxes.count("Archive"), 1u);
  // It waited for the go-ahead; the sizes the server reports are handed over.
  EXPECT_THAT(test::log_text(*c), HasSubstr("{5068}\n"));
  auto const& sizes = static_cast<imap_result_t&>(*result).message_updates.at(uids[1]);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back()->get_size(), 5068u);

  auto const messages = stored("Archive");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.at(uids[0]).message_id, "<u1@example.org>");
  EXPECT_EQ(messages.at(uids[0]).flags, "$Work \\Seen");
  EXPECT_EQ(messages.at(uids[1]).message_id, "<u2@example.org>");
  EXPECT_EQ(messages.at(uids[1]).flags, "\\Flagged");
  EXPECT_EQ(messages.at(uids[2]).message_id, "<u3@example.org>");
  EXPECT_EQ(messages.at(uids[2]).flags, "\\Seen");
}

} // namespace
} // namespace ks
