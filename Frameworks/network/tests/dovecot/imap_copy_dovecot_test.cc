// Copies and moves against a real Dovecot, seen from outside the client
// through doveadm: the copies are where the result says they are, a move
// leaves the source, and a target that does not exist yet is created.
#include "dovecot_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ks {
namespace {

using testing::ElementsAre;

class CopyDovecot : public test::dovecot_account_t {
protected:
  CopyDovecot() { _user_prefix = "copy-"; }

  void SetUp() override
  {
    test::dovecot_account_t::SetUp();
    if(!_server)
      return;
    for(int i = 1; i <= 6; ++i)
      _server->add_message(_user, "INBOX", "From: a@example.org\nMessage-ID: <c" + std::to_string(i)
          + "@example.org>\n\nBody " + std::to_string(i) + "\n");
  }

  std::shared_ptr<imap_action_t> copy(std::vector<std::uint32_t> const& uids) const
  {
    auto action = std::make_shared<imap_action_t>(action_kind::copy_messages, _key);
    for(std::uint32_t const uid : uids)
    {
      action->uid_sizes.emplace_back(uid, 0);
      action->message_id_by_old_uid[uid] = "c" + std::to_string(uid) + "@example.org";
    }
    action->destination_mailbox = "Archive";
    return action;
  }


  void expect_copies(imap_result_t const& result, std::vector<std::uint32_t> const& sources)
  {
    EXPECT_EQ(result.source_uids, sources);
    ASSERT_EQ(result.destination_uids.size(), sources.size());
    auto const archived = message_ids("Archive");
    for(std::size_t i = 0; i < sources.size(); ++i)
    {
      ASSERT_EQ(archived.count(result.destination_uids[i]), 1u) << result.destination_uids[i];
      EXPECT_EQ(archived.at(result.destination_uids[i]), "<c" + std::to_string(sources[i]) + "@example.org>");
    }
  }
};

TEST_F(CopyDovecot, CopiesAndMovesLandWhereTheResultSays)
{
  auto c = client();
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  c->retrieve_and_reset_data();
  // A copy without MOVE into a mailbox that is created on the way.
  c->set_response("IMAP4rev1 UIDPLUS LITERAL+ NAMESPACE");
  c->parse_capabilities();
  c->set_action(copy({ 2, 3 }));
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  auto result = c->retrieve_and_reset_data();
  expect_copies(static_cast<imap_result_t&>(*result), { 2, 3 });
  EXPECT_EQ(static_cast<imap_result_t&>(*result).mailboxes.count("Archive"), 1u);
  EXPECT_EQ(message_ids("INBOX").size(), 6u);

  c->set_response("IMAP4rev1 UIDPLUS LITERAL+ NAMESPACE MOVE");
  c->parse_capabilities();
  c->set_action(copy({ 4, 5 }));
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  result = c->retrieve_and_reset_data();
  EXPECT_THAT(test::commands_of(*c), testing::Contains("UID MOVE 4:5 Archive"));
  expect_copies(static_cast<imap_result_t&>(*result), { 4, 5 });
  std::vector<std::uint32_t> left;
  for(auto const& entry : message_ids("INBOX"))
    left.push_back(entry.first);
  EXPECT_THAT(left, ElementsAre(1u, 2u, 3u, 6u));
  // The account learns that the moved messages left the source.
  for(std::uint32_t const uid : { 4u, 5u })
    EXPECT_TRUE(static_cast<imap_result_t&>(*result).message_updates.at(uid).back()->is_expunged()) << uid;
}

} // namespace
} // namespace ks
