// A mailbox renamed and then deleted while offline, after the user moved its
// messages out: the synchronisation that carries this out is killed with
// SIGKILL before the store saved anything of it, before the rename reached
// the server, once the server had the new name (the messages still in it),
// or once only the deletion was left. The next start, on several
// connections, ends with the mailbox gone from the server and the messages
// where the user moved them, on the server and in the store. A message whose
// move out a deletion for good took back, and whose deletion the user then
// undid, lies in the mailbox again: the mailbox stays, with it.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/text.h>
#include <test_support/fault_proxy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::test::renamed_deleted {
namespace {

constexpr char password[] = "renamed deleted kill password";
constexpr std::size_t batch = 3;

struct case_t {
  char const* name;
  char const* swallowed; // the command the killed run never gets answered
  bool one_back;         // the first message's move out is taken back and kept
};

case_t const cases[] = {
  { "before_the_rename", "RENAME", false },
  { "after_the_rename", "UID MOVE", false },
  { "before_the_deletion", "DELETE", false },
  { "one_message_back", "UID MOVE", true },
};

class renamed_deleted_kills : public scenario_t, public testing::WithParamInterface<case_t> {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }
};

TEST_P(renamed_deleted_kills, the_deletion_reaches_the_server_and_the_moved_messages_stay)
{
  KS_REQUIRE_DOVECOT(imap);
  case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("renamed-deleted-") + given.name, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  for(std::size_t i = 0; i != batch; ++i)
    server->add_message(user, "Archive",
      kills::message_text("renamed-deleted-" + std::to_string(i), "Renamed Deleted", "renamed-deleted.test", 2048), "S");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  std::vector<std::string> const offline = { "-KsInitialOfflineStateEnabled", "1" };
  auto const offline_step = [&](std::vector<std::string> words) {
    words.insert(words.begin(), offline.begin(), offline.end());
    return must(words);
  };
  EXPECT_EQ(offline_step({ "move-mailbox", mailbox_url("Archive"), mailbox_url("Kept") }), "moved\n");
  EXPECT_EQ(offline_step({ "move", mailbox_url("INBOX"), "--query", "$Msgs" }), "moved 3\n");
  // Until the server carried the rename out, the mailbox keeps the URL of its old name.
  EXPECT_EQ(offline_step({ "delete-mailbox", mailbox_url("Archive") }), "deleted\n");
  if(given.one_back)
  {
    std::string const id = std::to_string(id_of("renamed-deleted-0"));
    EXPECT_EQ(offline_step({ "delete", "--expunge", id }), "deleted 1\n");
    EXPECT_EQ(offline_step({ "undelete", id }), "undeleted 1\n");
  }
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");

  // Through the proxy, on one connection, which swallows the command; the
  // store's saves held back, so the next start knows nothing of that run.
  std::string const direct_account = path::content(support + "Sources.plist");
  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  proxy.cut(fault_proxy_t::direction_t::from_client, given.swallowed, 1, 0, fault_proxy_t::fault_t::silence);
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "-KsSavingToDiskDisabled", "1", "sync", "60" },
    std::chrono::seconds(60), [&] { return proxy.cuts() == 1; });
  ASSERT_EQ(proxy.cuts(), 1) << "killed before " << given.swallowed << " went out\n" << killed.out << killed.err;
  ASSERT_TRUE(path::set_content(support + "Sources.plist", direct_account));
  for(int clean = 0; clean != 3; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  std::set<std::string> expected_mailboxes = { "Drafts", "INBOX", "Junk", "Sent", "Trash" };
  if(given.one_back)
    expected_mailboxes.insert("Kept");
  EXPECT_EQ(server_mailboxes(true), expected_mailboxes);
  std::map<std::string, std::string> expected_places;
  for(std::size_t i = 0; i != batch; ++i)
    expected_places["renamed-deleted-" + std::to_string(i)] = given.one_back && i == 0 ? "Kept" : "INBOX";
  std::map<std::string, std::string> on_server;
  for(char const* const mailbox : { "INBOX", "Kept" })
  {
    for(std::vector<std::string> const& row :
      scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "hdr.subject", "mailbox", mailbox, "all" })))
    {
      if(!row.empty())
        EXPECT_TRUE(on_server.emplace(text::trim(row[0], " \t\r"), mailbox).second) << row[0] << " twice on the server";
    }
  }
  EXPECT_EQ(on_server, expected_places) << "the server";
  std::map<std::string, std::string> in_store;
  for(std::string const& line : scenario::without_recent(must({ "list" })))
  {
    std::vector<std::string> const columns = text::split(line, "\t");
    ASSERT_GE(columns.size(), 2u) << line;
    EXPECT_TRUE(in_store.emplace(columns[1], columns[0]).second) << line << " twice in the store";
  }
  EXPECT_EQ(in_store, expected_places) << "the store";
}

INSTANTIATE_TEST_SUITE_P(renamed_deleted, renamed_deleted_kills, testing::ValuesIn(cases),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::renamed_deleted
