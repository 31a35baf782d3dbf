// Uploads killed at random moments: messages imported into an IMAP mailbox
// go up to Dovecot in a `ks-core sync` that is killed with SIGKILL again and
// again (before, during and after an APPEND, between its answer and the
// save, while the appended copies come back down), then two synchronisations
// run to their end. The server and the store must then hold every message
// exactly once, at the same UID, with its whole text.
//
// The server offers everything, or (its capabilities cut down) no UIDPLUS:
// each upload is then found again by its Message-ID where the server's
// answer says nothing of its UID.
//
// Each round is a test of its own (a fresh user and support folder); the
// moments are random, the seed is printed and KS_KILL_SEED replays it;
// KS_KILL_VERBOSE prints what each killed run left on the server.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <test_support/dovecot.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using scenario::lines;
using scenario::tab_rows;

constexpr char password[] = "kill password";
constexpr int rounds = 8;
constexpr int kills_per_round = 8;
constexpr std::size_t batch = 5;
constexpr std::size_t message_size = 160 * 1024;
// The window the kills are spread over, evenly across all rounds: from the
// process's start-up (store, accounts, connection) through the uploads and
// their answers to the download of the copies and the last save, which a
// sync of this batch passes in about a second.
constexpr int earliest_kill_ms = 100;
constexpr int latest_kill_ms = 1700;

class upload_kills : public scenario_t, public testing::WithParamInterface<std::tuple<bool, int>> {
protected:
  // The client looks for a cut upload a second after it reconnects, which a
  // server storing it behind a busy disk can miss (README, "What it does not
  // do"); the rounds test the client, so their server stores at once.
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }

  // One `ks-core sync` killed with SIGKILL after `limit`, unless it ends first.
  step_t killed_sync(std::chrono::milliseconds limit)
  {
    return run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, limit);
  }

  // Message-ID → UIDs on the server's INBOX, and the sizes of what it holds.
  std::map<std::string, std::vector<std::string>> server_copies(std::set<std::string>* sizes = nullptr)
  {
    std::map<std::string, std::vector<std::string>> copies;
    std::string const output =
      doveadm({ "-f", "tab", "fetch", "-u", user, "uid size.physical hdr.message-id", "mailbox", "INBOX", "all" });
    for(std::vector<std::string> const& row : tab_rows(output))
    {
      if(row.size() < 3)
        continue;
      copies[text::trim(row[2], " \t\r")].push_back(row[0]);
      if(sizes)
        sizes->insert(row[1]);
    }
    return copies;
  }
};

TEST_P(upload_kills, every_message_once_after_kills_anywhere_in_an_upload)
{
  KS_REQUIRE_DOVECOT(imap);
  auto const [without_uidplus, round_number] = GetParam();
  set_up_account(imap, nullptr, std::string("upload-kills-") + (without_uidplus ? "bare-" : "") + std::to_string(round_number),
    password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  std::optional<fewer_capabilities_t> fewer;
  if(without_uidplus)
  {
    fewer.emplace(*imap, user, password, std::vector<std::string>{ "UIDPLUS" });
    ASSERT_EQ(fewer->failure(), "");
  }
  ASSERT_NE(must({ "sync", "60" }).find("messages: 0\n"), std::string::npos);

  std::string const folder = support + "incoming/";
  ASSERT_TRUE(path::make_dir(folder));
  std::vector<std::string> files;
  std::set<std::string> names;
  for(std::size_t i = 0; i != batch; ++i)
  {
    std::string const name = std::string(without_uidplus ? "bare" : "round") + std::to_string(round_number) + "-" + std::to_string(i);
    names.insert("<" + name + "@kill.test>");
    files.push_back(folder + name + ".eml");
    ASSERT_TRUE(path::set_content(files.back(), kills::message_text(name, "Kill Test", "kill.test", message_size - i * 1024)));
  }
  // Imported offline: the whole upload is left to the runs that are killed.
  std::vector<std::string> import = { "-KsInitialOfflineStateEnabled", "1", "import", mailbox_url("INBOX") };
  import.insert(import.end(), files.begin(), files.end());
  ASSERT_NE(must(import, 120).find("messages: 5\n"), std::string::npos);
  ASSERT_TRUE(server_copies().empty()) << "the upload is left to the synchronisations";

  // Kill k of round r falls in slice k * rounds + r of the window, at a
  // random place in it, the slices of a round in random order: together the
  // rounds cover the window evenly, and each round spans it.
  std::mt19937 random(kills::seed_of_run() + unsigned(round_number));
  int const slice = (latest_kill_ms - earliest_kill_ms) / (rounds * kills_per_round);
  std::vector<int> slices(kills_per_round);
  for(int kill = 0; kill != kills_per_round; ++kill)
    slices[std::size_t(kill)] = kill * rounds + round_number;
  std::shuffle(slices.begin(), slices.end(), random);
  std::string moments;
  for(int const place : slices)
  {
    int const after = earliest_kill_ms + place * slice + int(random() % unsigned(slice));
    moments += " " + std::to_string(after);
    step_t const killed = killed_sync(std::chrono::milliseconds(after));
    if(std::getenv("KS_KILL_VERBOSE"))
    {
      std::size_t on_server = 0;
      for(auto const& [id, uids] : server_copies())
        on_server += uids.size();
      std::fprintf(stderr, "kill after %d ms: status %d, server %zu\n%s\n", after, killed.status, on_server, killed.err.c_str());
    }
  }
  SCOPED_TRACE("killed after (ms):" + moments);

  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  // The server: each message once, nothing else.
  std::set<std::string> sizes;
  std::map<std::string, std::vector<std::string>> const on_server = server_copies(&sizes);
  std::set<std::string> server_names;
  for(auto const& [message_id, uids] : on_server)
  {
    server_names.insert(message_id);
    EXPECT_EQ(uids.size(), 1u) << message_id << " is on the server " << uids.size() << " times";
  }
  EXPECT_EQ(server_names, names);

  // The store: each message once, in INBOX at the server's UID, its file whole.
  std::map<std::string, std::vector<std::string>> stored;
  for(std::string const& line : lines(must({ "locations" })))
  {
    std::vector<std::string> const columns = text::split(line, "\t");
    ASSERT_GE(columns.size(), 3u) << line;
    EXPECT_EQ(columns[1], mailbox_url("INBOX")) << line;
    stored[columns[0]].push_back(columns[2]);
  }
  std::set<std::string> stored_names;
  for(auto const& [message_id, uids] : stored)
  {
    stored_names.insert(message_id);
    EXPECT_EQ(uids.size(), 1u) << message_id << " is stored " << uids.size() << " times";
    auto const found = on_server.find(message_id);
    if(uids.size() == 1 && found != on_server.end() && found->second.size() == 1)
      EXPECT_EQ(uids[0], found->second[0]) << message_id;
  }
  EXPECT_EQ(stored_names, names);
  EXPECT_EQ(must({ "verify-files" }), "messages: 5, missing files: 0\n");
}

INSTANTIATE_TEST_SUITE_P(rounds, upload_kills, testing::Combine(testing::Bool(), testing::Range(0, rounds)));

} // namespace
} // namespace ks::test
