// A synchronisation sends messages up (an upload of messages imported
// offline, or a move into a mailbox made offline) and is killed with
// SIGKILL once the server made the copies, before their answer reached it
// (a proxy swallows it) and before the store saved anything; the user then
// clears a
// flag on them while offline, before the next start finds the copies on the
// server. The server's copies hold the flags the killed run sent, the
// store's messages have no UID and no flags known from the server: the
// user's change must still be the user's, stay in the store and reach the
// server, not be undone by the flags the copies came with.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <test_support/fault_proxy.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ks::test::changed_after_kill {
namespace {

constexpr char password[] = "changed after kill password";
constexpr std::size_t batch = 3;

struct case_t {
  char const* name;
  bool move; // else an upload of imported messages
  char const* mailbox; // where the messages go
  char const* answer; // of the server, once it made the copies
};

case_t const cases[] = {
  { "upload", false, "INBOX", "APPENDUID" },
  { "move", true, "Archive", "COPYUID" },
};

class changed_after_kill : public scenario_t, public testing::WithParamInterface<case_t> {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }
};

TEST_P(changed_after_kill, a_flag_cleared_offline_after_the_killed_upload_stays_cleared)
{
  KS_REQUIRE_DOVECOT(imap);
  case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("changed-after-kill-") + given.name, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  std::vector<std::string> const offline = { "-KsInitialOfflineStateEnabled", "1" };
  auto const offline_step = [&](std::vector<std::string> words) {
    words.insert(words.begin(), offline.begin(), offline.end());
    return must(words, 120);
  };
  if(given.move)
  {
    for(std::size_t i = 0; i != batch; ++i)
      server->add_message(user, "INBOX",
        kills::message_text("changed-" + std::to_string(i), "Changed After Kill", "changed.test", 2048), "FS");
    ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
    EXPECT_EQ(offline_step({ "create-mailbox", mailbox_url(given.mailbox) }), "created " + mailbox_url(given.mailbox) + "\n");
    EXPECT_EQ(offline_step({ "move", mailbox_url(given.mailbox), "--query", "$Msgs" }), "moved 3\n");
  }
  else
  {
    ASSERT_NE(must({ "sync", "60" }).find("messages: 0\n"), std::string::npos);
    std::string const folder = support + "incoming/";
    ASSERT_TRUE(path::make_dir(folder));
    std::vector<std::string> import = { "import", mailbox_url(given.mailbox) };
    for(std::size_t i = 0; i != batch; ++i)
    {
      std::string const file = folder + "changed-" + std::to_string(i) + ".eml";
      ASSERT_TRUE(path::set_content(file,
        kills::message_text("changed-" + std::to_string(i), "Changed After Kill", "changed.test", 2048)));
      import.push_back(file);
    }
    ASSERT_NE(offline_step(import).find("messages: 3\n"), std::string::npos);
    for(char const* flag : { "\\Flagged", "\\Seen" })
      EXPECT_EQ(offline_step({ "flag", "set", flag, "--query", "$Msgs" }), "flagged 3\n");
  }
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");

  // Killed once the server answered with the copy's UID, an answer the
  // client never gets, with the store's saves held back: the store opens
  // next as it was before, without the UIDs.
  auto const fetch_destination = [&] {
    return doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", given.mailbox, "all" });
  };
  proxy.cut(fault_proxy_t::direction_t::from_server, given.answer, 1, 0, fault_proxy_t::fault_t::silence);
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "-KsSavingToDiskDisabled", "1", "sync", "60" },
    std::chrono::seconds(60), [&] { return proxy.cuts() == 1; });
  ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
  ASSERT_EQ(proxy.cuts(), 1) << "killed before the copies were made\n" << killed.out << killed.err;
  std::size_t const copied = scenario::tab_rows(fetch_destination()).size();
  ASSERT_GE(copied, 1u);

  EXPECT_EQ(offline_step({ "flag", "clear", "\\Seen", "--query", "$Msgs" }), "flagged 3\n");
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  std::map<std::string, std::vector<std::string>> const held = scenario::copies_by_message_id(fetch_destination());
  EXPECT_EQ(held.size(), batch);
  for(auto const& [message_id, copies] : held)
  {
    ASSERT_EQ(copies.size(), 1u) << message_id << " (" << copied << " made by the killed run)";
    EXPECT_EQ(copies.front().substr(copies.front().find(' ') + 1), "\\Flagged") << message_id << " on the server";
  }
  std::vector<std::string> const listed = scenario::without_recent(must({ "list" }));
  EXPECT_EQ(listed.size(), batch);
  for(std::string const& line : listed)
    EXPECT_EQ(line.substr(0, line.find('\t')) + line.substr(line.rfind('\t')), std::string(given.mailbox) + "\t\\Flagged")
      << line << " in the store";
}

INSTANTIATE_TEST_SUITE_P(cleared, changed_after_kill, testing::ValuesIn(cases),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::changed_after_kill
