// A move within one account killed before its answer, then moved back or
// on: the `ks-core sync` that moves a message from INBOX (or from Zeta, a
// mailbox read after Archive) to Archive has its UID MOVE (or, on a server
// without MOVE, its UID COPY) carried out by Dovecot and is killed with
// SIGKILL while the answer naming the new copy is held back (the fault
// proxy swallows it). The user then flags the message and moves it
// back to the mailbox it left, or on to a third, offline, before any
// synchronisation, and synchronises. One message must remain, where the
// user put it, with its flags, on the server and in the store. Left to go
// on, the move ends as the user asked. The synchronisation after the move
// back (or on) may be killed too, once that is saved and before the copy in
// Archive is read.
//
// KS_KILL_VERBOSE prints what the synchronisations after the kill said.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <test_support/fault_proxy.h>

#include <foundation/plist_writer.h>
#include <foundation/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ks::test::move_backs {
namespace {

using namespace std::chrono_literals;
using scenario::tab_rows;

constexpr char password[] = "move back kill password";
constexpr char moved_id[] = "<moved@move-back-kill.test>";

class move_back_kills : public scenario_t {
protected:
  // Message-ID → "UID flags" of each copy in a mailbox of the user (flags
  // sorted, without the session flag \Recent).
  std::map<std::string, std::vector<std::string>> copies_in(std::string const& mailbox)
  {
    return scenario::copies_by_message_id(
      doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", mailbox, "all" }));
  }
};

// A move killed before its command reached the server, then moved back:
// no copy of it is anywhere, and once the synchronisation has read every
// mailbox it looks for none. A copy another client makes later, with the
// same Message-ID and text, is a message of its own and stays.
TEST_F(move_back_kills, a_copy_made_later_by_another_client_stays)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "move-back-kill-lost", password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  fault_proxy_t proxy(server->imap_port());
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  ASSERT_TRUE(server->doveadm({ "mailbox", "create", "-u", user, "Archive" }).has_value());
  server->add_message(user, "INBOX", kills::message_text("moved", "Move Back Kill", "move-back-kill.test", 3000), "S");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 1\n"), std::string::npos);
  std::string const moved = "$Msgs.filter(subject = 'moved')";
  ASSERT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("Archive"), "--query", moved }), "moved 1\n");

  // The move's command never reaches the server.
  proxy.cut(fault_proxy_t::direction_t::from_client, "UID MOVE", 1, 0, fault_proxy_t::fault_t::silence);
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, 60s, [&] { return proxy.cuts() == 1; });
  ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
  ASSERT_EQ(proxy.cuts(), 1) << "killed before the move went out\n" << killed.out << killed.err;
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("INBOX"), "--query", moved }), "moved 1\n");
  for(int run = 0; run != 2; ++run)
    must({ "sync", "60" });
  ASSERT_EQ(copies_in("INBOX").count(moved_id), 1u);
  ASSERT_EQ(copies_in("Archive").count(moved_id), 0u) << "the move went out";

  ASSERT_TRUE(server->doveadm({ "copy", "-u", user, "Archive", "mailbox", "INBOX", "all" }).has_value());
  must({ "sync", "60" });
  EXPECT_EQ(copies_in("Archive").count(moved_id), 1u) << "another client's copy was deleted";
  EXPECT_EQ(copies_in("INBOX").count(moved_id), 1u);
  std::vector<std::string> places;
  for(std::string const& line : scenario::lines(must({ "locations" })))
    places.push_back(text::split(line, "\t").at(1));
  EXPECT_EQ(places, (std::vector<std::string>{ mailbox_url("Archive"), mailbox_url("INBOX") }))
    << "another client's copy was not stored as a message of its own";
}

struct case_t {
  char const* name;
  bool with_move;      // the server offers MOVE
  // Where the user puts the message after the kill, flagging it (the
  // mailbox it left: back; "Third": on), or null (the move goes on
  // unflagged).
  char const* moved_to;
  // The command the server refuses every time after the kill ("APPEND"),
  // or null.
  char const* refused;
  // The synchronisation after the move back (or on) is killed once that is
  // saved, with this command held back ("SELECT Archive": before it reads
  // Archive), or null.
  char const* held_back = nullptr;
  // Where the message lies before the move (the other message stays in
  // INBOX).
  char const* from = "INBOX";
};

class move_back_kills_cases : public move_back_kills, public testing::WithParamInterface<case_t> {
};

TEST_P(move_back_kills_cases, a_move_killed_before_its_answer)
{
  KS_REQUIRE_DOVECOT(imap);
  case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("move-back-kill-") + given.name, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  // Plain text through the proxy (so that it sees the answers), on one
  // connection.
  fault_proxy_t proxy(server->imap_port());
  if(!given.with_move)
    proxy.hide({ "MOVE" }, {});
  ASSERT_TRUE(kills::write_account_through(support, account_url, proxy.port()));
  ASSERT_TRUE(server->doveadm({ "mailbox", "create", "-u", user, "Archive" }).has_value());
  for(char const* mailbox : { "Third", "Zeta" })
    ASSERT_TRUE(server->doveadm({ "mailbox", "create", "-u", user, mailbox }).has_value());
  server->add_message(user, given.from, kills::message_text("moved", "Move Back Kill", "move-back-kill.test", 3000), "S");
  server->add_message(user, "INBOX", kills::message_text("stays", "Move Back Kill", "move-back-kill.test", 3000));
  ASSERT_NE(must({ "sync", "60" }).find("messages: 2\n"), std::string::npos);
  std::string const moved = "$Msgs.filter(subject = 'moved')";
  ASSERT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("Archive"), "--query", moved }), "moved 1\n");

  // The answer that names the new copy (COPYUID) never reaches the client.
  proxy.cut(fault_proxy_t::direction_t::from_server, "[COPYUID", 1, 0, fault_proxy_t::fault_t::silence);
  auto const copied = [&] { return copies_in("Archive").count(moved_id) != 0; };
  step_t const killed = run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, 60s, copied);
  ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
  ASSERT_EQ(proxy.cuts(), 1) << "killed before the answer came\n" << killed.out << killed.err;
  ASSERT_EQ(copies_in(given.from).count(moved_id), given.with_move ? 0u : 1u) << "the move went half way";

  if(given.refused)
    proxy.refuse({ given.refused }, {});
  if(given.moved_to)
  {
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "flag", "set", "\\Flagged", "--query", moved }), "flagged 1\n");
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url(given.moved_to), "--query", moved }), "moved 1\n");
  }
  if(given.held_back)
  {
    // Held back after INBOX's synchronisation, which takes the move back;
    // what it did is saved within the store's save delay.
    proxy.cut(fault_proxy_t::direction_t::from_client, given.held_back, 1, 0, fault_proxy_t::fault_t::silence);
    std::optional<std::chrono::steady_clock::time_point> held;
    auto const saved = [&] {
      if(!held && proxy.cuts() == 2)
        held = std::chrono::steady_clock::now();
      return held && std::chrono::steady_clock::now() - *held > 7s;
    };
    step_t const again = run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, 60s, saved);
    ASSERT_EQ(again.status, -1) << again.out << again.err;
    ASSERT_EQ(proxy.cuts(), 2) << "killed before the move back went on\n" << again.out << again.err;
    ASSERT_EQ(copies_in("Archive").count(moved_id), 1u) << "the copy of the move was left";
  }
  for(int run = 0; run != 2; ++run)
  {
    step_t const step = this->run({ "sync", "60" });
    if(std::getenv("KS_KILL_VERBOSE"))
      std::fprintf(stderr, "synchronisation %d:\n%s%s\n", run, step.out.c_str(), step.err.c_str());
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }
  if(given.refused)
    EXPECT_FALSE(proxy.refused().empty()) << "the message never had to go there again";

  // The server: the message once, where the user put it, with its flags.
  std::string const home = given.moved_to ? given.moved_to : "Archive";
  std::map<std::string, std::vector<std::string>> const at_home = copies_in(home);
  ASSERT_EQ(at_home.count(moved_id), 1u) << "not where the user put it";
  ASSERT_EQ(at_home.at(moved_id).size(), 1u) << "on the server twice";
  std::string const copy = at_home.at(moved_id).front();
  std::string const uid = copy.substr(0, copy.find(' '));
  std::string const flags = given.moved_to ? "\\Flagged \\Seen" : "\\Seen";
  EXPECT_EQ(copy, uid + " " + flags);
  for(char const* mailbox : { "INBOX", "Archive", "Third", "Zeta" })
  {
    if(mailbox != home)
      EXPECT_EQ(copies_in(mailbox).count(moved_id), 0u) << "a copy left behind in " << mailbox;
  }

  // The store: the message once, at the server's copy; the other as it was.
  std::string const stays_uid = copies_in("INBOX").at("<stays@move-back-kill.test>").front();
  EXPECT_EQ(scenario::without_recent(must({ "locations" })),
    (std::vector<std::string>{ std::string(moved_id) + "\t" + mailbox_url(home) + "\t" + uid + "\t" + flags,
      "<stays@move-back-kill.test>\t" + mailbox_url("INBOX") + "\t" + stays_uid + "\t" }))
    << "stored twice, or not at the server's copy";
}

INSTANTIATE_TEST_SUITE_P(move_back_kills, move_back_kills_cases,
  testing::Values(case_t{ "copy_moved_back", false, "INBOX", nullptr }, case_t{ "copy_carried_on", false, nullptr, nullptr },
    case_t{ "move_moved_back", true, "INBOX", nullptr }, case_t{ "move_carried_on", true, nullptr, nullptr },
    // The copy the MOVE made is found before the message could go up again:
    // it is moved back instead.
    case_t{ "move_moved_back_upload_refused", true, "INBOX", "APPEND" },
    // Moved on: the copy in Archive is the message's, beside the original
    // that a COPY left in INBOX.
    case_t{ "copy_moved_on", false, "Third", nullptr }, case_t{ "move_moved_on", true, "Third", nullptr },
    case_t{ "copy_moved_back_killed_again", false, "INBOX", nullptr, "SELECT Archive" },
    case_t{ "move_moved_back_killed_again", true, "INBOX", nullptr, "SELECT Archive" },
    case_t{ "copy_moved_on_killed_again", false, "Third", nullptr, "SELECT Archive" },
    case_t{ "move_moved_on_killed_again", true, "Third", nullptr, "SELECT Archive" },
    // Moved on from a mailbox read after Archive: the original a COPY left
    // there is still the message's old copy when the copy is met.
    case_t{ "copy_moved_on_from_zeta", false, "Third", nullptr, nullptr, "Zeta" },
    case_t{ "move_moved_on_from_zeta", true, "Third", nullptr, nullptr, "Zeta" },
    case_t{ "copy_moved_back_to_zeta", false, "Zeta", nullptr, nullptr, "Zeta" },
    case_t{ "move_moved_back_to_zeta", true, "Zeta", nullptr, nullptr, "Zeta" }),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::move_backs
