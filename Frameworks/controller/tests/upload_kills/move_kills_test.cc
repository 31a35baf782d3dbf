// Moves killed at random moments: messages of one account's INBOX, moved
// offline to the INBOX of a second account on the same Dovecot (an upload,
// then the deletion of the old copies) or deleted into their own trash (a
// move within the server), go there in `ks-core sync` runs that are killed
// with SIGKILL again and again (before, during and after each step, between
// an answer and the save), then two synchronisations run to their end. No
// message may be lost on the way: the destination then holds each exactly
// once with its flags, the source none, and the store each once at the
// destination's UID.
//
// The server offers everything, or (its capabilities cut down) neither MOVE
// nor UIDPLUS: the move within the server is then a UID COPY whose old
// copies an EXPUNGE must take without other messages marked deleted.
//
// Each round is a test of its own (fresh users and support folder); the
// moments are random, the seed is printed and KS_KILL_SEED replays it;
// KS_KILL_VERBOSE prints what each killed run left on the server and in the
// store.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <test_support/dovecot.h>

#include <foundation/path.h>
#include <foundation/plist_writer.h>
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
#include <utility>
#include <vector>

namespace ks::test::moves {
namespace {

using scenario::lines;
using scenario::tab_rows;

constexpr char password[] = "move kill password";
constexpr int rounds = 8;
constexpr int kills_per_round = 6;
constexpr std::size_t batch = 4;
constexpr std::size_t message_size = 120 * 1024;
// From the process's start-up through the uploads, their answers and the
// deletions at the source to the last save: a sync of this batch passes
// them in about 0.2 s.
constexpr int earliest_kill_ms = 60;
constexpr int latest_kill_ms = 200;

// Where the messages go: to the INBOX of another account, or (a deletion)
// to the trash of their own.
enum class target_t { other_account, trash };

class move_kills : public scenario_t, public testing::WithParamInterface<std::tuple<target_t, bool, int>> {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }

  // Message-ID → "UID flags" of each copy in a user's mailbox (flags
  // sorted, without the session flag \Recent).
  std::map<std::string, std::vector<std::string>> copies_in(std::string const& owner, std::string const& mailbox)
  {
    return scenario::copies_by_message_id(
      doveadm({ "-f", "tab", "fetch", "-u", owner, "uid flags hdr.message-id", "mailbox", mailbox, "all" }));
  }
};

TEST_P(move_kills, every_message_once_after_kills_anywhere_in_a_move)
{
  KS_REQUIRE_DOVECOT(imap);
  auto const [target, without_move, round_number] = GetParam();
  bool const to_other_account = target == target_t::other_account;
  std::string const round = std::string(to_other_account ? "account-" : "trash-") + (without_move ? "bare-" : "")
    + std::to_string(round_number);
  set_up_account(imap, nullptr, "move-kills-from-" + round, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  std::string const destination_user = to_other_account ? "move-kills-to-" + round : user;
  std::string const destination_mailbox = to_other_account ? "INBOX" : "Trash";
  std::string const destination = "imap://" + destination_user + "@127.0.0.1";
  if(to_other_account)
  {
    server->add_user(destination_user, password);
    // The second account beside the first, on the same server.
    plist::array_t sources{ plist::dictionary_t{ { "serverURL", account_url }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) } } };
    sources.push_back(plist::dictionary_t{ { "serverURL", destination }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) } });
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
  }

  std::map<std::string, std::string> expected; // Message-ID → flags at the destination
  for(std::size_t i = 0; i != batch; ++i)
  {
    std::string const name = "move" + round + "-" + std::to_string(i);
    bool const seen = i % 2 == 0;
    server->add_message(user, "INBOX", kills::message_text(name, "Move Kill", "move-kill.test", message_size - i * 1024), seen ? "S" : "");
    expected["<" + name + "@move-kill.test>"] = seen ? "\\Seen" : "";
  }
  std::optional<fewer_capabilities_t> fewer;
  if(without_move)
  {
    fewer.emplace(*imap, user, password, std::vector<std::string>{ "MOVE", "UIDPLUS" });
    ASSERT_EQ(fewer->failure(), "");
  }
  ASSERT_NE(must({ "sync", "60" }).find("messages: 4\n"), std::string::npos);
  // Moved offline: the whole move is left to the runs that are killed.
  if(to_other_account)
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", destination + "/INBOX", "--query", "$Msgs" }), "moved 4\n");
  else
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "delete", "--query", "$Msgs" }), "deleted 4\n");
  ASSERT_EQ(copies_in(user, "INBOX").size(), batch) << "the move is left to the synchronisations";

  std::mt19937 random(kills::seed_of_run() + unsigned(round_number) + (to_other_account ? 0u : 1000u));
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
    step_t const killed = run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, std::chrono::milliseconds(after));
    if(std::getenv("KS_KILL_VERBOSE"))
    {
      std::string left;
      for(auto const& [owner, mailbox] : { std::pair(user, std::string("INBOX")), std::pair(destination_user, destination_mailbox) })
        for(auto const& [message_id, copies] : copies_in(owner, mailbox))
          left += "  " + owner + " " + mailbox + " " + message_id + ": " + text::join(copies, ", ") + "\n";
      std::fprintf(stderr, "kill after %d ms: status %d\n%s%s%s\nstored:\n%s\n", after, killed.status, left.c_str(),
        killed.out.c_str(), killed.err.c_str(), run({ "-KsInitialOfflineStateEnabled", "1", "locations" }).out.c_str());
    }
  }
  SCOPED_TRACE("killed after (ms):" + moments);
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  // The server: each message once at the destination with its flags, none
  // left at the source.
  std::map<std::string, std::vector<std::string>> const arrived = copies_in(destination_user, destination_mailbox);
  std::map<std::string, std::string> arrived_flags;
  for(auto const& [message_id, copies] : arrived)
  {
    EXPECT_EQ(copies.size(), 1u) << message_id << " is at the destination " << copies.size() << " times";
    std::size_t const space = copies.front().find(' ');
    arrived_flags[message_id] = space == std::string::npos ? std::string() : copies.front().substr(space + 1);
  }
  EXPECT_EQ(arrived_flags, expected) << "lost or changed on the way";
  EXPECT_TRUE(copies_in(user, "INBOX").empty()) << "old copies left behind";

  // The store: each message once, at the destination under the server's UID.
  std::map<std::string, std::vector<std::string>> stored;
  for(std::string const& line : lines(must({ "locations" })))
  {
    std::vector<std::string> const columns = text::split(line, "\t");
    ASSERT_GE(columns.size(), 3u) << line;
    EXPECT_EQ(columns[1], destination + "/" + destination_mailbox) << line;
    stored[columns[0]].push_back(columns[2]);
  }
  EXPECT_EQ(stored.size(), batch);
  for(auto const& [message_id, uids] : stored)
  {
    EXPECT_EQ(uids.size(), 1u) << message_id << " is stored " << uids.size() << " times";
    auto const found = arrived.find(message_id);
    if(uids.size() == 1 && found != arrived.end() && found->second.size() == 1)
      EXPECT_EQ(uids[0], found->second[0].substr(0, found->second[0].find(' '))) << message_id;
  }
  EXPECT_EQ(must({ "verify-files" }), "messages: 4, missing files: 0\n");
}

INSTANTIATE_TEST_SUITE_P(rounds, move_kills, testing::Combine(testing::Values(target_t::other_account, target_t::trash),
  testing::Bool(), testing::Range(0, rounds)));

} // namespace
} // namespace ks::test::moves
