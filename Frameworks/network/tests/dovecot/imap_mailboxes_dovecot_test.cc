// The mailbox list and management actions against a real Dovecot, each
// effect checked with doveadm: creating, listing with subscription changes,
// renaming (also a mailbox that vanished), and deleting, which refuses a
// mailbox that still holds messages.
#include "dovecot_account.h"

#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace ks {
namespace {

using testing::Contains;
using testing::IsEmpty;
using testing::Not;

class MailboxesDovecot : public test::dovecot_account_t {
protected:
  MailboxesDovecot() { _user_prefix = "boxes-"; }

  // The user's mailboxes as Dovecot lists them (only the subscribed ones).
  std::set<std::string> server_mailboxes(bool subscribed) const
  {
    std::vector<std::string> arguments = { "mailbox", "list", "-u", _user };
    if(subscribed)
      arguments.push_back("-s");
    auto const output = _server->doveadm(arguments);
    EXPECT_TRUE(output.has_value());
    std::set<std::string> names;
    if(output)
    {
      for(std::string const& line : text::split(*output, "\n"))
      {
        if(!line.empty())
          names.insert(line);
      }
    }
    return names;
  }

  int run(imap_t& c, std::shared_ptr<imap_action_t> const& made)
  {
    c.set_action(made);
    return c.run_action();
  }
};

TEST_F(MailboxesDovecot, CreateListRenameDelete)
{
  auto c = client();
  ASSERT_EQ(run(*c, std::make_shared<imap_action_t>(action_kind::create_mailbox, "Projects/2026")), 0)
    << diagnostics(*c);
  EXPECT_THAT(server_mailboxes(true), Contains("Projects.2026"));
  c->retrieve_and_reset_data();

  // Another client makes a mailbox without subscribing it; the list
  // subscribes it on request and unsubscribes the new one.
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-u", _user, "Archive" }));
  auto list = std::make_shared<imap_action_t>(action_kind::list_mailboxes, "");
  list->mailboxes_to_subscribe = { "Archive" };
  list->mailboxes_to_unsubscribe = { "Projects/2026" };
  ASSERT_EQ(run(*c, list), 0) << diagnostics(*c);
  auto result = std::static_pointer_cast<imap_result_t>(c->retrieve_and_reset_data());
  EXPECT_TRUE(result->complete_set_of_mailboxes);
  EXPECT_THAT(list->mailboxes_to_subscribe, IsEmpty());
  EXPECT_EQ(result->mailboxes.count("Archive"), 1u);
  EXPECT_EQ(result->mailboxes.count("INBOX"), 1u);
  EXPECT_EQ(result->mailboxes.count("Projects/2026"), 0u) << "only subscribed mailboxes are listed";
  auto subscribed = server_mailboxes(true);
  EXPECT_THAT(subscribed, Contains("Archive"));
  EXPECT_THAT(subscribed, Not(Contains("Projects.2026")));

  // The full list of the subscriptions window shows every mailbox.
  ASSERT_EQ(run(*c, std::make_shared<imap_action_t>(action_kind::list_subscriptions, "")), 0) << diagnostics(*c);
  result = std::static_pointer_cast<imap_result_t>(c->retrieve_and_reset_data());
  EXPECT_EQ(result->mailboxes.count("Projects/2026"), 1u);

  // Rename; then rename a mailbox that another client removed meanwhile: the
  // new name is made.
  ASSERT_EQ(run(*c, std::make_shared<imap_action_t>("Archive", "Archive 2026")), 0) << diagnostics(*c);
  ASSERT_TRUE(_server->doveadm({ "mailbox", "delete", "-u", _user, "Projects.2026" }));
  ASSERT_EQ(run(*c, std::make_shared<imap_action_t>("Projects/2026", "Projects/Done")), 0) << diagnostics(*c);
  auto const all = server_mailboxes(false);
  EXPECT_THAT(all, Contains("Archive 2026"));
  EXPECT_THAT(all, Contains("Projects.Done"));
  EXPECT_THAT(all, Not(Contains("Archive")));
  EXPECT_THAT(all, Not(Contains("Projects.2026")));
  subscribed = server_mailboxes(true);
  EXPECT_THAT(subscribed, Not(Contains("Archive")));
  EXPECT_THAT(subscribed, Contains("Projects.Done"));

  // A mailbox with messages is not deleted; an empty one is, with its
  // subscription.
  for(int i = 1; i <= 3; ++i)
    _server->add_message(_user, "Archive 2026", "Subject: " + std::to_string(i) + "\n\nBody\n");
  EXPECT_EQ(run(*c, std::make_shared<imap_action_t>(action_kind::delete_mailbox, "Archive 2026")),
    imap_code::mailbox_not_empty);
  EXPECT_EQ(c->get_error_string(), "Failed to delete mailbox (Archive 2026) since it contains 3 messages.");
  EXPECT_THAT(server_mailboxes(false), Contains("Archive 2026"));
  ASSERT_EQ(run(*c, std::make_shared<imap_action_t>(action_kind::delete_mailbox, "Projects/Done")), 0)
    << diagnostics(*c);
  EXPECT_THAT(server_mailboxes(false), Not(Contains("Projects.Done")));
  EXPECT_THAT(server_mailboxes(true), Not(Contains("Projects.Done")));
}

// Dovecot puts "." between the levels of its mailboxes: a name one part of
// which holds "." would make a mailbox inside another ("v1" holding "2"). It
// is refused before anything changes on the server, when made and when a
// mailbox is renamed to it; the renamed mailbox stays as it was.
TEST_F(MailboxesDovecot, ANamePartHoldingTheDelimiterIsRefused)
{
  auto c = client();
  ASSERT_TRUE(_server->doveadm({ "mailbox", "create", "-s", "-u", _user, "Archive" }));
  struct case_t {
    std::shared_ptr<imap_action_t> action;
    char const* name;
  };
  case_t const cases[] = {
    { std::make_shared<imap_action_t>(action_kind::create_mailbox, "v1.2"), "v1.2" },
    { std::make_shared<imap_action_t>(action_kind::create_mailbox, "Projects/v1.2"), "Projects/v1.2" },
    { std::make_shared<imap_action_t>("Archive", "v1.2"), "v1.2" },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(run(*c, each.action), imap_code::no) << diagnostics(*c);
    EXPECT_THAT(c->get_error_string(), testing::HasSubstr(std::string("“") + each.name + "” holds “.”"));
    c->retrieve_and_reset_data();
  }
  auto const all = server_mailboxes(false);
  for(char const* name : { "v1", "v1.2", "Projects", "Projects.v1" })
    EXPECT_THAT(all, Not(Contains(name)));
  EXPECT_THAT(all, Contains("Archive"));
  EXPECT_THAT(server_mailboxes(true), Contains("Archive"));

  // A name without it is made as before.
  ASSERT_EQ(run(*c, std::make_shared<imap_action_t>(action_kind::create_mailbox, "v1-2")), 0) << diagnostics(*c);
  EXPECT_THAT(server_mailboxes(true), Contains("v1-2"));
}

} // namespace
} // namespace ks
