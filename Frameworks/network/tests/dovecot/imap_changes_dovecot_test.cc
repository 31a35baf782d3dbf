// Flag stores and deletions against a real Dovecot, each seen from outside
// the client through doveadm; deletions leave alone the messages another
// client marked deleted, with UIDPLUS and without.
#include "dovecot_account.h"

#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace ks {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class ChangesDovecot : public test::dovecot_account_t {
protected:
  ChangesDovecot() { _user_prefix = "changes-"; }

  void SetUp() override
  {
    test::dovecot_account_t::SetUp();
    if(!_server)
      return;
    for(int i = 1; i <= 8; ++i)
    {
      _server->add_message(_user, "INBOX",
        "From: a@example.org\nSubject: " + std::to_string(i) + "\nMessage-ID: <c" + std::to_string(i)
          + "@example.org>\n\nBody " + std::to_string(i) + "\n",
        "S");
    }
  }

  std::shared_ptr<imap_action_t> action(std::int32_t kind, std::vector<std::uint32_t> const& uids) const
  {
    auto made = std::make_shared<imap_action_t>(kind, _key);
    for(std::uint32_t const uid : uids)
      made->uid_sizes.emplace_back(uid, 0);
    return made;
  }

  int run(imap_t& c, std::shared_ptr<imap_action_t> const& made)
  {
    c.set_action(made);
    int const code = c.run_action();
    c.retrieve_and_reset_data();
    return code;
  }

  // UID → flags as Dovecot holds them (without \Recent), sorted.
  std::map<std::uint32_t, std::string> server_flags() const
  {
    std::map<std::uint32_t, std::string> flags;
    for(auto const& row : fetched("uid flags", "INBOX"))
    {
      if(row.size() >= 2)
        flags[std::uint32_t(std::stoul(row[0]))] = sorted_flags(row[1]);
    }
    return flags;
  }

  void mark_deleted_by_other_client(std::uint32_t uid) const
  {
    ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", _user, "\\Deleted", "mailbox", "INBOX", "uid",
      std::to_string(uid) }));
  }
};

TEST_F(ChangesDovecot, StoredFlagsAreOnTheServer)
{
  auto c = client();
  auto store = action(action_kind::store_flags, { 2, 3, 5 });
  store->flags_to_add = { "\\Flagged", "$Work", "not an atom" };
  store->flags_to_remove = { "\\Seen" };
  ASSERT_EQ(run(*c, store), 0) << diagnostics(*c);
  auto const flags = server_flags();
  for(std::uint32_t const uid : { 2u, 3u, 5u })
    EXPECT_EQ(flags.at(uid), "$Work \\Flagged") << uid;
  for(std::uint32_t const uid : { 1u, 4u, 6u })
    EXPECT_EQ(flags.at(uid), "\\Seen") << uid;
  for(std::string const& command : test::commands_of(*c))
    EXPECT_THAT(command, Not(HasSubstr("not an atom")));

  // And back, on the selected mailbox.
  auto undo = action(action_kind::store_flags, { 2, 3, 5 });
  undo->flags_to_add = { "\\Seen" };
  undo->flags_to_remove = { "\\Flagged", "$Work" };
  ASSERT_EQ(run(*c, undo), 0) << diagnostics(*c);
  for(auto const& [uid, text] : server_flags())
    EXPECT_EQ(text, "\\Seen") << uid;
}

// A tag whose name starts with a backslash keeps it in its keyword, which
// is then no keyword but a system flag that does not exist. Dovecot answers
// a STORE naming one with BAD, which refused the whole change: the other
// flags of the same change never reached the server either.
TEST_F(ChangesDovecot, AnUnknownSystemFlagIsLeftOutAndTheRestIsStored)
{
  auto c = client();
  auto store = action(action_kind::store_flags, { 2, 3 });
  store->flags_to_add = { "\\Flagged", "\\Work", "$Forwarded", "NonJunk", "\\ANSWERED" };
  store->flags_to_remove = { "\\Seen", "\\Urgent" };
  ASSERT_EQ(run(*c, store), 0) << diagnostics(*c);
  auto const flags = server_flags();
  for(std::uint32_t const uid : { 2u, 3u })
    EXPECT_EQ(flags.at(uid), "$Forwarded NonJunk \\Answered \\Flagged") << uid;
  EXPECT_EQ(flags.at(1u), "\\Seen");
  for(std::string const& command : test::commands_of(*c))
  {
    EXPECT_THAT(command, Not(HasSubstr("\\Work")));
    EXPECT_THAT(command, Not(HasSubstr("\\Urgent")));
  }
}

TEST_F(ChangesDovecot, DeletionRemovesOnlyTheActionsMessages)
{
  auto c = client();
  mark_deleted_by_other_client(5);
  ASSERT_EQ(run(*c, action(action_kind::delete_messages, { 2, 3 })), 0) << diagnostics(*c);
  EXPECT_THAT(test::log_text(*c), HasSubstr("UID EXPUNGE 2:3"));
  auto flags = server_flags();
  EXPECT_EQ(flags.count(2), 0u);
  EXPECT_EQ(flags.count(3), 0u);
  EXPECT_EQ(flags.at(5), "\\Deleted \\Seen");

  // The same without UIDPLUS: the other client's mark survives the EXPUNGE.
  c->set_response("IMAP4rev1 IDLE");
  c->parse_capabilities();
  mark_deleted_by_other_client(7);
  ASSERT_EQ(run(*c, action(action_kind::expunge_uids, { 4, 6 })), 0) << diagnostics(*c);
  auto const commands = test::commands_of(*c);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "UID EXPUNGE 2:3"), 1);
  EXPECT_EQ(commands.back(), "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)");
  flags = server_flags();
  std::vector<std::uint32_t> left;
  for(auto const& entry : flags)
    left.push_back(entry.first);
  EXPECT_THAT(left, ElementsAre(1u, 5u, 7u, 8u));
  EXPECT_EQ(flags.at(5), "\\Deleted \\Seen");
  EXPECT_EQ(flags.at(7), "\\Deleted \\Seen");
  EXPECT_EQ(flags.at(1), "\\Seen");
}

} // namespace
} // namespace ks
