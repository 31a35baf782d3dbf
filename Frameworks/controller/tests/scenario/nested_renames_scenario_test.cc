// Offline, the user renames a mailbox and also the mailbox inside it (by the
// URL it still has until the server carried a rename out), and moves a
// message into the inner one. Both renames are to hold: the inner mailbox
// ends inside the renamed one under its own new name, on the server and in
// the store, whichever of the two the user renamed first. Before, the inner
// mailbox's rename kept the old name of the outer one, so the server made
// that again and moved the inner mailbox back into it.
#include "scenario_fixture.h"

#include <foundation/text.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ks::test {
namespace {

struct rename_order_t {
  char const* name;
  bool outer_first; // "Projects" is renamed before "Projects/Alpha"
};

rename_order_t const rename_orders[] = {
  { "outer_first", true },
  { "inner_first", false },
};

class nested_renames : public scenario_t, public testing::WithParamInterface<rename_order_t> {
protected:
  // "mailbox subject" of every message on the server outside INBOX.
  std::set<std::string> server_messages()
  {
    std::set<std::string> found;
    for(std::vector<std::string> const& row :
      scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "mailbox hdr.subject", "all" })))
    {
      if(row.size() == 2 && row[0] != "INBOX")
        found.insert(row[0] + " " + text::trim(row[1], " \t\r"));
    }
    return found;
  }
};

TEST_P(nested_renames, both_renames_hold_on_the_server_and_in_the_store)
{
  KS_REQUIRE_DOVECOT(imap);
  rename_order_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("nested-renames-") + given.name, "nested renames password",
    "nested@test.example");
  ASSERT_FALSE(HasFatalFailure());
  server->add_message(user, "Projects", "From: a@test.example\nSubject: InProjects\nMessage-ID: <projects@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Projects.Alpha", "From: a@test.example\nSubject: InAlpha\nMessage-ID: <alpha@test.example>\n\nHello.\n", "S");
  server->add_message(user, "INBOX", "From: a@test.example\nSubject: InInbox\nMessage-ID: <inbox@test.example>\n\nHello.\n", "S");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);

  auto const offline_step = [&](std::vector<std::string> words) {
    words.insert(words.begin(), { "-KsInitialOfflineStateEnabled", "1" });
    return run(words);
  };
  std::vector<std::string> const outer{ "move-mailbox", mailbox_url("Projects"), mailbox_url("ProjectsR") };
  std::vector<std::string> const inner{ "move-mailbox", mailbox_url("Projects/Alpha"), mailbox_url("Projects/Beta") };
  for(auto const* words : given.outer_first ? std::vector{ &outer, &inner } : std::vector{ &inner, &outer })
  {
    step_t const step = offline_step(*words);
    EXPECT_EQ(step.out, "moved\n") << step.err;
  }
  EXPECT_EQ(offline_step({ "move", mailbox_url("Projects/Alpha"), std::to_string(id_of("InInbox")) }).out, "moved 1\n");

  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  for(int round = 0; round != 2; ++round)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    EXPECT_EQ(step.err.find("Warning:"), std::string::npos) << step.err;
  }
  EXPECT_EQ(server_mailboxes(), (std::set<std::string>{ "ProjectsR", "ProjectsR.Beta" }));
  EXPECT_EQ(server_messages(),
    (std::set<std::string>{ "ProjectsR InProjects", "ProjectsR.Beta InAlpha", "ProjectsR.Beta InInbox" }));
  std::vector<std::string> const stored = scenario::without_recent(must({ "list" }));
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()),
    (std::set<std::string>{ "ProjectsR/Beta\tInAlpha\t\\Seen", "ProjectsR/Beta\tInInbox\t\\Seen",
      "ProjectsR\tInProjects\t\\Seen" }));
}

INSTANTIATE_TEST_SUITE_P(renamed, nested_renames, testing::ValuesIn(rename_orders),
  [](testing::TestParamInfo<rename_order_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test
