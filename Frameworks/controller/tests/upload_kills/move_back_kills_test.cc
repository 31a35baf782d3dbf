// A move within one account killed before its answer, then moved back: the
// `ks-core sync` that moves a message from INBOX to Archive has its UID MOVE
// (or, on a server without MOVE, its UID COPY) carried out by Dovecot and is
// killed with SIGKILL while the answer naming the new copy is held back (the
// fault proxy swallows it). The user then flags the message and moves it
// back to INBOX, offline, before any synchronisation, and synchronises. One
// message must remain, where the user put it, with its flags, on the server
// and in the store. Left to go on, the move ends as the user asked.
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

struct case_t {
  char const* name;
  bool with_move;      // the server offers MOVE
  bool moved_back;     // after the kill the user flags the message and moves it back to INBOX
  bool refuse_upload;  // the server refuses every APPEND after the kill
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
  plist::dictionary_t const account{ { "serverURL", account_url }, { "portSelection", "manual" },
    { "port", std::to_string(proxy.port()) }, { "requireSSL", false }, { "maxNumberOfConnections", 1 } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
    plist::plist_format_xml));
  ASSERT_TRUE(server->doveadm({ "mailbox", "create", "-u", user, "Archive" }).has_value());
  server->add_message(user, "INBOX", kills::message_text("moved", "Move Back Kill", "move-back-kill.test", 3000), "S");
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
  ASSERT_EQ(copies_in("INBOX").count(moved_id), given.with_move ? 0u : 1u) << "the move went half way";

  if(given.refuse_upload)
    proxy.refuse({ "APPEND" }, {});
  if(given.moved_back)
  {
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "flag", "set", "\\Flagged", "--query", moved }), "flagged 1\n");
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("INBOX"), "--query", moved }), "moved 1\n");
  }
  for(int run = 0; run != 2; ++run)
  {
    step_t const step = this->run({ "sync", "60" });
    if(std::getenv("KS_KILL_VERBOSE"))
      std::fprintf(stderr, "synchronisation %d:\n%s%s\n", run, step.out.c_str(), step.err.c_str());
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }
  if(given.refuse_upload)
    EXPECT_FALSE(proxy.refused().empty()) << "the message never had to go up again";

  // The server: the message once, where the user put it, with its flags.
  std::string const home = given.moved_back ? "INBOX" : "Archive";
  std::map<std::string, std::vector<std::string>> const at_home = copies_in(home);
  ASSERT_EQ(at_home.count(moved_id), 1u) << "not where the user put it";
  ASSERT_EQ(at_home.at(moved_id).size(), 1u) << "on the server twice";
  std::string const copy = at_home.at(moved_id).front();
  std::string const uid = copy.substr(0, copy.find(' '));
  std::string const flags = given.moved_back ? "\\Flagged \\Seen" : "\\Seen";
  EXPECT_EQ(copy, uid + " " + flags);
  EXPECT_EQ(copies_in(given.moved_back ? "Archive" : "INBOX").count(moved_id), 0u) << "a copy left behind";

  // The store: the message once, at the server's copy; the other as it was.
  std::string const stays_uid = copies_in("INBOX").at("<stays@move-back-kill.test>").front();
  EXPECT_EQ(scenario::without_recent(must({ "locations" })),
    (std::vector<std::string>{ std::string(moved_id) + "\t" + mailbox_url(home) + "\t" + uid + "\t" + flags,
      "<stays@move-back-kill.test>\t" + mailbox_url("INBOX") + "\t" + stays_uid + "\t" }))
    << "stored twice, or not at the server's copy";
}

INSTANTIATE_TEST_SUITE_P(move_back_kills, move_back_kills_cases,
  testing::Values(case_t{ "copy_moved_back", false, true, false }, case_t{ "copy_carried_on", false, false, false },
    case_t{ "move_moved_back", true, true, false }, case_t{ "move_carried_on", true, false, false },
    // The copy the MOVE made is found before the message could go up again:
    // it is moved back instead.
    case_t{ "move_moved_back_upload_refused", true, true, true }),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::move_backs
