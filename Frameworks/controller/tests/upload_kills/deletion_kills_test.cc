// A deletion killed between its mark and its expunge: the `ks-core sync`
// that deletes a message has its UID STORE +FLAGS (\Deleted) reach Dovecot
// and is killed with SIGKILL while its UID EXPUNGE is held back (the fault
// proxy swallows it). The user then takes the deletion back, offline,
// before any synchronisation, and synchronises. The \Deleted left on the
// server copy was our own deletion's: it must come off the server, never be
// taken over as the message's flag, so that another client's expunge of
// deleted messages afterwards leaves the message the user kept. Left to go
// on, the deletion ends as the user asked.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <test_support/dovecot.h>
#include <test_support/fault_proxy.h>

#include <foundation/plist_writer.h>
#include <foundation/text.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ks::test::deletions {
namespace {

using namespace std::chrono_literals;
using scenario::lines;
using scenario::tab_rows;

constexpr char password[] = "deletion kill password";

class deletion_kills : public scenario_t {
protected:
  // Message-ID → flags of each copy in the user's INBOX (without \Recent).
  std::map<std::string, std::string> inbox_flags()
  {
    std::map<std::string, std::string> flags;
    std::string const output = doveadm({ "-f", "tab", "fetch", "-u", user, "flags hdr.message-id", "mailbox", "INBOX", "all" });
    for(std::vector<std::string> const& row : tab_rows(output))
    {
      if(row.size() < 2)
        continue;
      std::vector<std::string> words = text::split(row[0], " ");
      std::erase_if(words, [](std::string const& word) { return word.empty() || word == "\\Recent"; });
      flags[text::trim(row[1], " \t\r")] = text::join(words, " ");
    }
    return flags;
  }
};

// After the kill the user takes the deletion back (offline, before any
// synchronisation), or lets it go on.
struct case_t {
  char const* name;
  bool taken_back;
};

class deletion_kills_cases : public deletion_kills, public testing::WithParamInterface<case_t> {
};

TEST_P(deletion_kills_cases, a_deletion_killed_after_its_mark)
{
  KS_REQUIRE_DOVECOT(imap);
  bool const taken_back = GetParam().taken_back;
  set_up_account(imap, nullptr, std::string("deletion-kill-") + GetParam().name, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  // The account reaches the server through the proxy, in plain text (so
  // that the proxy sees the commands) on one connection.
  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  server->add_message(user, "INBOX", kills::message_text("kept", "Deletion Kill", "deletion-kill.test", 2000), "S");
  server->add_message(user, "INBOX", kills::message_text("other", "Deletion Kill", "deletion-kill.test", 2000));
  ASSERT_NE(must({ "sync", "60" }).find("messages: 2\n"), std::string::npos);
  std::string const kept = "$Msgs.filter(subject = 'kept')";
  ASSERT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "delete", "--expunge", "--query", kept }), "deleted 1\n");

  proxy.cut(fault_proxy_t::direction_t::from_client, "UID EXPUNGE", 1, 0, fault_proxy_t::fault_t::silence);
  auto const marked = [&] { return inbox_flags()["<kept@deletion-kill.test>"].find("\\Deleted") != std::string::npos; };
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, 60s, marked);
  ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
  ASSERT_EQ(proxy.cuts(), 1) << "killed before the expunge went out\n" << killed.out << killed.err;
  ASSERT_EQ(inbox_flags()["<kept@deletion-kill.test>"], "\\Deleted \\Seen") << "the deletion went half way";

  if(taken_back)
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "undelete", "--query", kept }), "undeleted 1\n");
  for(int run = 0; run != 2; ++run)
    must({ "sync", "60" });
  std::map<std::string, std::string> const flags = inbox_flags();
  if(!taken_back)
  {
    EXPECT_EQ(flags, (std::map<std::string, std::string>{ { "<other@deletion-kill.test>", "" } })) << "the deletion went on";
    EXPECT_EQ(scenario::without_recent(must({ "list" })), std::vector<std::string>{ "INBOX\tother\t" });
    return;
  }
  EXPECT_EQ(flags.at("<kept@deletion-kill.test>"), "\\Seen") << "our mark stayed on the server";

  // Another client's expunge of deleted messages leaves the message kept.
  ASSERT_TRUE(server->doveadm({ "expunge", "-u", user, "mailbox", "INBOX", "deleted" }).has_value());
  EXPECT_EQ(inbox_flags().count("<kept@deletion-kill.test>"), 1u) << "erased on the server";
  must({ "sync", "60" });
  EXPECT_EQ(scenario::without_recent(must({ "list" })), (std::vector<std::string>{ "INBOX\tkept\t\\Seen", "INBOX\tother\t" }));
}

INSTANTIATE_TEST_SUITE_P(deletion_kills, deletion_kills_cases,
  testing::Values(case_t{ "taken_back", true }, case_t{ "carried_on", false }),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

// Without UIDPLUS an EXPUNGE takes every message marked deleted, so the
// marks of other clients' messages come off for it and go back after it.
// Killed in between, the next start must put them back: left off, the other
// client's deletions are undone, and a message it meant to go stays. Killed
// before the EXPUNGE, the user then takes the deletion back or lets it go
// on; or killed after it, before the marks went back.
struct halfway_t {
  char const* name;
  bool taken_back;
  bool expunged; // killed after the EXPUNGE (held back: the STORE that marks the others again)
};
void PrintTo(halfway_t const& given, std::ostream* out) { *out << given.name; }

class deletion_kills_without_uidplus : public deletion_kills, public testing::WithParamInterface<halfway_t> {
};

TEST_P(deletion_kills_without_uidplus, a_deletion_killed_halfway_gives_other_clients_their_marks_back)
{
  KS_REQUIRE_DOVECOT(imap);
  bool const taken_back = GetParam().taken_back;
  bool const expunged = GetParam().expunged;
  set_up_account(imap, nullptr, std::string("deletion-kill-no-uidplus-") + GetParam().name, password,
    "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  fewer_capabilities_t const fewer(*imap, user, password, { "UIDPLUS" });
  ASSERT_EQ(fewer.failure(), "");

  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  for(char const* name : { "drop", "marked-elsewhere", "other" })
    server->add_message(user, "INBOX", kills::message_text(name, "Deletion Kill", "deletion-kill.test", 2000),
      std::string(name) == "marked-elsewhere" ? "T" : "");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  ASSERT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "delete", "--expunge", "--query",
    "$Msgs.filter(subject = 'drop')" }), "deleted 1\n");

  // Ours marked first, the others' marks put back second.
  if(expunged)
    proxy.cut(fault_proxy_t::direction_t::from_client, "+FLAGS.SILENT (\\Deleted)", 2, 0, fault_proxy_t::fault_t::silence);
  else
    proxy.cut(fault_proxy_t::direction_t::from_client, "EXPUNGE", 1, 0, fault_proxy_t::fault_t::silence);
  auto const halfway = [&] {
    std::map<std::string, std::string> flags = inbox_flags();
    bool const ours = expunged ? flags.count("<drop@deletion-kill.test>") == 0
                               : flags["<drop@deletion-kill.test>"].find("\\Deleted") != std::string::npos;
    return ours && flags.count("<marked-elsewhere@deletion-kill.test>") != 0
      && flags["<marked-elsewhere@deletion-kill.test>"].find("\\Deleted") == std::string::npos;
  };
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, 60s, halfway);
  ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
  ASSERT_EQ(proxy.cuts(), 1) << "killed before the held command went out\n" << killed.out << killed.err;

  if(taken_back)
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "undelete", "--query", "$Msgs.filter(subject = 'drop')" }),
      "undeleted 1\n");
  for(int run = 0; run != 2; ++run)
    must({ "sync", "60" });
  std::map<std::string, std::string> expected{ { "<marked-elsewhere@deletion-kill.test>", "\\Deleted" },
    { "<other@deletion-kill.test>", "" } };
  if(taken_back)
    expected["<drop@deletion-kill.test>"] = "";
  EXPECT_EQ(inbox_flags(), expected);
  // The store has the other client's mark as the server does.
  std::vector<std::string> listed = scenario::without_recent(must({ "list" }));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> stored{ "INBOX\tmarked-elsewhere\t\\Deleted", "INBOX\tother\t" };
  if(taken_back)
    stored.insert(stored.begin(), "INBOX\tdrop\t");
  EXPECT_EQ(listed, stored);
}

INSTANTIATE_TEST_SUITE_P(deletion_kills, deletion_kills_without_uidplus,
  testing::Values(halfway_t{ "taken_back", true, false }, halfway_t{ "carried_on", false, false },
    halfway_t{ "after_the_expunge", false, true }),
  [](testing::TestParamInfo<halfway_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::deletions
