// Offline, a mailbox and the mailbox inside it are both renamed and a message
// is moved into the inner one: the synchronisation that carries this out is
// killed with SIGKILL before the store saved anything of it, before the
// first rename reached the server, once the server renamed the outer one (its
// answer lost or not), or once it renamed the inner one too. The next start ends with the inner mailbox inside the renamed outer
// one under its own new name, holding both its messages, on the server and in
// the store; the outer one's old name is not made again.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/text.h>
#include <test_support/fault_proxy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace ks::test::nested_renames {
namespace {

constexpr char password[] = "nested renames kill password";

struct case_t {
  char const* name;
  fault_proxy_t::direction_t direction;
  char const* trigger; // where the killed run's connection goes silent (its first on a connection)
};

using direction_t = fault_proxy_t::direction_t;

case_t const cases[] = {
  { "before_the_renames", direction_t::from_client, "RENAME" },
  { "the_outer_answer_lost", direction_t::from_server, "OK Rename completed" },
  // The second rename may go out on a connection of its own (the
  // connection's IDLE may end badly in between): its own text finds it.
  { "between_the_renames", direction_t::from_client, "RENAME ProjectsR.Alpha" },
  // Sent once the server renamed the inner one: its answer was read, never acted on.
  { "after_the_inner_rename", direction_t::from_client, "UNSUBSCRIBE ProjectsR.Alpha" },
};

class nested_renames_kills : public scenario_t, public testing::WithParamInterface<case_t> {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }
};

TEST_P(nested_renames_kills, both_renames_hold_after_the_next_start)
{
  KS_REQUIRE_DOVECOT(imap);
  case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("nested-renames-") + given.name, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  server->add_message(user, "Projects", kills::message_text("in-projects", "Nested", "nested.test", 1024), "S");
  server->add_message(user, "Projects.Alpha", kills::message_text("in-alpha", "Nested", "nested.test", 1024), "S");
  server->add_message(user, "INBOX", kills::message_text("in-inbox", "Nested", "nested.test", 1024), "S");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  auto const offline_step = [&](std::vector<std::string> words) {
    words.insert(words.begin(), { "-KsInitialOfflineStateEnabled", "1" });
    return must(words);
  };
  EXPECT_EQ(offline_step({ "move-mailbox", mailbox_url("Projects"), mailbox_url("ProjectsR") }), "moved\n");
  // Until the server carried the rename out, the mailbox keeps the URL of its old name.
  EXPECT_EQ(offline_step({ "move-mailbox", mailbox_url("Projects/Alpha"), mailbox_url("Projects/Beta") }), "moved\n");
  EXPECT_EQ(offline_step({ "move", mailbox_url("Projects/Alpha"), std::to_string(id_of("in-inbox")) }), "moved 1\n");
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");

  // Through the proxy, on one connection; the store's saves held back, so
  // the next start knows nothing of that run.
  std::string const direct_account = path::content(support + "Sources.plist");
  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  proxy.cut(given.direction, given.trigger, 1, 0, fault_proxy_t::fault_t::silence);
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "-KsSavingToDiskDisabled", "1", "sync", "60" },
    std::chrono::seconds(60), [&] { return proxy.cuts() == 1; });
  ASSERT_EQ(proxy.cuts(), 1) << "killed before " << given.trigger << " went out\n" << killed.out << killed.err;
  ASSERT_TRUE(path::set_content(support + "Sources.plist", direct_account));
  for(int clean = 0; clean != 3; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    // A rename sent again for a mailbox the server renamed already is refused.
    EXPECT_EQ(step.err.find("Warning:"), std::string::npos) << step.err;
  }

  EXPECT_EQ(server_mailboxes(true), (std::set<std::string>{ "Drafts", "INBOX", "Junk", "ProjectsR", "ProjectsR.Beta", "Sent", "Trash" }));
  // Mailboxes by the names the store gives them ("/" between the levels).
  std::set<std::string> on_server;
  for(std::vector<std::string> row :
    scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "mailbox hdr.subject", "all" })))
  {
    if(row.size() != 2)
      continue;
    std::replace(row[0].begin(), row[0].end(), '.', '/');
    EXPECT_TRUE(on_server.insert(row[0] + " " + text::trim(row[1], " \t\r")).second) << row[1] << " twice on the server";
  }
  std::set<std::string> const expected{ "ProjectsR in-projects", "ProjectsR/Beta in-alpha", "ProjectsR/Beta in-inbox" };
  EXPECT_EQ(on_server, expected) << "the server";
  std::set<std::string> in_store;
  for(std::string const& line : scenario::without_recent(must({ "list" })))
  {
    std::vector<std::string> const columns = text::split(line, "\t");
    ASSERT_GE(columns.size(), 2u) << line;
    EXPECT_TRUE(in_store.insert(columns[0] + " " + columns[1]).second) << line << " twice in the store";
  }
  EXPECT_EQ(in_store, expected) << "the store";
}

INSTANTIATE_TEST_SUITE_P(nested_renames, nested_renames_kills, testing::ValuesIn(cases),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::nested_renames
