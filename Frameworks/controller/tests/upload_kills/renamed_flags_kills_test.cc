// A mailbox renamed while offline, whose messages another client changes the
// flags of meanwhile: the synchronisation renames it on the server and is
// killed with SIGKILL before the store saved anything of it. The next start
// lists the mailbox under its new name, plans its synchronisation, and only
// then finds it is the renamed one, with its messages: the flags the other
// client left reach the store all the same, and stay on the server. So do
// they when the user moved the messages out of the renamed mailbox as well,
// and the next start moves them on.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <foundation/path.h>
#include <test_support/fault_proxy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ks::test::renamed_flags {
namespace {

constexpr char password[] = "renamed flags kill password";
constexpr std::size_t batch = 3;

class renamed_flags_kills : public scenario_t {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }
};

TEST_F(renamed_flags_kills, flags_another_client_changed_reach_the_store_when_the_rename_is_killed)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "renamed-flags-kills", password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  for(std::size_t i = 0; i != batch; ++i)
    server->add_message(user, "Archive",
      kills::message_text("renamed-" + std::to_string(i), "Renamed Flags", "renamed-flags.test", 2048), "FS");
  // Twice: the second reads the flags of the messages the first found new
  // (\Recent), and none is new any more.
  for(int first = 0; first != 2; ++first)
    ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move-mailbox", mailbox_url("Archive"), mailbox_url("Kept") }),
    "moved\n");
  doveadm({ "flags", "remove", "-u", user, "\\Flagged", "mailbox", "Archive", "all" });
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");

  // Killed once the server has the new name, before the store's first save
  // (held back, as the kill comes at a moment of its own choosing): the
  // store as it opens next still has the mailbox under its old name.
  auto const renamed = [&] {
    return !scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "uid", "mailbox", "Kept", "all" })).empty();
  };
  step_t const killed = run_core(
    { "--support", support, "--ca", ca_file, "-KsSavingToDiskDisabled", "1", "sync", "60" }, std::chrono::seconds(60),
    renamed);
  ASSERT_TRUE(renamed()) << killed.out << killed.err;
  ASSERT_EQ(killed.out.find("messages: "), std::string::npos) << "the synchronisation ended before its kill\n"
                                                               << killed.out << killed.err;
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  std::map<std::string, std::vector<std::string>> const kept =
    scenario::copies_by_message_id(doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", "Kept", "all" }));
  EXPECT_EQ(kept.size(), batch);
  for(auto const& [message_id, copies] : kept)
  {
    ASSERT_EQ(copies.size(), 1u) << message_id;
    EXPECT_EQ(copies.front().substr(copies.front().find(' ') + 1), "\\Seen") << message_id << " on the server";
  }
  std::vector<std::string> const listed = scenario::without_recent(must({ "list" }));
  EXPECT_EQ(listed.size(), batch);
  for(std::string const& line : listed)
    EXPECT_EQ(line.substr(0, 5) + line.substr(line.rfind('\t')), "Kept\t\t\\Seen") << line << " in the store";
}

TEST_F(renamed_flags_kills, flags_another_client_changed_reach_the_store_when_moved_out_of_the_renamed_mailbox)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "renamed-moved-flags-kills", password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  for(std::size_t i = 0; i != batch; ++i)
    server->add_message(user, "Archive",
      kills::message_text("renamed-moved-" + std::to_string(i), "Renamed Flags", "renamed-flags.test", 2048), "FS");
  for(int first = 0; first != 2; ++first)
    ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move-mailbox", mailbox_url("Archive"), mailbox_url("Kept") }),
    "moved\n");
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("INBOX"), "--query", "$Msgs" }), "moved 3\n");
  doveadm({ "flags", "remove", "-u", user, "\\Flagged", "mailbox", "Archive", "all" });
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");

  // The killed run reaches the server through the proxy, on one
  // connection, which swallows the move: killed then, the server has the
  // new name with the messages still in it, and the store (saves held back)
  // knows nothing of what that run did or read.
  std::string const direct_account = path::content(support + "Sources.plist");
  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  proxy.cut(fault_proxy_t::direction_t::from_client, "UID MOVE", 1, 0, fault_proxy_t::fault_t::silence);
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "-KsSavingToDiskDisabled", "1", "sync", "60" },
    std::chrono::seconds(60), [&] { return proxy.cuts() == 1; });
  ASSERT_EQ(proxy.cuts(), 1) << "killed before the move went out\n" << killed.out << killed.err;
  ASSERT_EQ(scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "uid", "mailbox", "Kept", "all" })).size(), batch)
    << "the rename did not reach the server";
  // The next start on several connections, as the account has them: the
  // new name's synchronisation runs while the list that finds it renamed is
  // still being applied.
  ASSERT_TRUE(path::set_content(support + "Sources.plist", direct_account));
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  EXPECT_TRUE(scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "uid", "mailbox", "Kept", "all" })).empty());
  std::map<std::string, std::vector<std::string>> const inbox =
    scenario::copies_by_message_id(doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", "INBOX", "all" }));
  EXPECT_EQ(inbox.size(), batch);
  for(auto const& [message_id, copies] : inbox)
  {
    ASSERT_EQ(copies.size(), 1u) << message_id;
    EXPECT_EQ(copies.front().substr(copies.front().find(' ') + 1), "\\Seen") << message_id << " on the server";
  }
  std::vector<std::string> const listed = scenario::without_recent(must({ "list" }));
  EXPECT_EQ(listed.size(), batch);
  for(std::string const& line : listed)
    EXPECT_EQ(line.substr(0, 6) + line.substr(line.rfind('\t')), "INBOX\t\t\\Seen") << line << " in the store";
}

} // namespace
} // namespace ks::test::renamed_flags
