// Two copies of one message put into one mailbox while offline, with flags
// of their own: a copy made there (an upload) and flagged, and the original
// moved after it. Two synchronisations killed with SIGKILL before the store
// saved anything take them to the server, the copy in the first, the move in
// the second, so that the copy has the lower UID there though it is the
// newer message here. The next synchronisations find both on the server as
// uploads whose answers were lost, with the same Message-ID and text: each
// message gets its own copy, and keeps its flags, on the server and in the
// store. So does the original when another client changed the flags of its
// copy on the server before the store learned its UID: the copy's upload
// carried the flags both have here, the original's copy has the other
// client's change as well, and only the copy uploaded from here says surely
// which one it is.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <foundation/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace ks::test::twin_copies {
namespace {

constexpr char password[] = "twin copies kill password";

class twin_copies_kills : public scenario_t {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }

  std::size_t count_in(std::string const& mailbox)
  {
    return scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "uid", "mailbox", mailbox, "all" })).size();
  }

  // A synchronisation that saves nothing, killed once `mailbox` holds
  // `count` messages.
  void killed_once(std::string const& mailbox, std::size_t count)
  {
    auto const there = [&] { return count_in(mailbox) == count; };
    step_t const killed = run_core(
      { "--support", support, "--ca", ca_file, "-KsSavingToDiskDisabled", "1", "sync", "60" }, std::chrono::seconds(60),
      there);
    ASSERT_TRUE(there()) << killed.out << killed.err;
  }

  // The stored flags of the message, sorted, without \Recent.
  std::string flags_of(int32_t id)
  {
    std::vector<std::string> flags = text::split(show(id)["#flags"], " ");
    std::erase_if(flags, [](std::string const& flag) { return flag.empty() || flag == "\\Recent"; });
    std::sort(flags.begin(), flags.end());
    return text::join(flags, " ");
  }
};

TEST_F(twin_copies_kills, each_copy_keeps_its_own_flags_when_both_are_found_after_kills)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "twin-copies-kills", password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server->create_mailbox(user, "Archive"));
  server->add_message(user, "INBOX", kills::message_text("twin", "Twin Copies", "twin-copies.test", 2048), "S");
  for(int first = 0; first != 2; ++first)
    ASSERT_NE(must({ "sync", "60" }).find("messages: 1\n"), std::string::npos);
  int32_t const original = id_of("twin");
  ASSERT_NE(original, 0);

  std::vector<std::string> const copied = scenario::lines(
    must({ "-KsInitialOfflineStateEnabled", "1", "copy", mailbox_url("Archive"), std::to_string(original) }));
  ASSERT_FALSE(copied.empty());
  int32_t const copy = std::atoi(text::split(copied.front(), " ").back().c_str());
  ASSERT_GT(copy, original);
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "flag", "set", "\\Flagged", std::to_string(copy) }), "flagged 1\n");
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  ASSERT_NO_FATAL_FAILURE(killed_once("Archive", 1));

  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("Archive"), std::to_string(original) }),
    "moved 1\n");
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  ASSERT_NO_FATAL_FAILURE(killed_once("Archive", 2));
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  EXPECT_EQ(count_in("INBOX"), 0u);
  std::map<std::string, std::vector<std::string>> const archived =
    scenario::copies_by_message_id(doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", "Archive", "all" }));
  ASSERT_EQ(archived.size(), 1u);
  std::vector<std::string> const& twins = archived.begin()->second;
  ASSERT_EQ(twins.size(), 2u);
  // Uploaded first: the copy has the lower UID.
  EXPECT_EQ(twins[0], "1 \\Flagged \\Seen");
  EXPECT_EQ(twins[1], "2 \\Seen");
  EXPECT_EQ(show(copy)["#uid"], "1");
  EXPECT_EQ(show(original)["#uid"], "2");
  EXPECT_EQ(flags_of(copy), "\\Flagged \\Seen") << "the copy flagged here";
  EXPECT_EQ(flags_of(original), "\\Seen") << "the original moved";
}

TEST_F(twin_copies_kills, the_original_keeps_a_flag_another_client_set_on_it_when_both_are_found_after_kills)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "twin-copies-other-flags", password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server->create_mailbox(user, "Archive"));
  server->add_message(user, "INBOX", kills::message_text("twin", "Twin Copies", "twin-copies.test", 2048), "R");
  for(int first = 0; first != 2; ++first)
    ASSERT_NE(must({ "sync", "60" }).find("messages: 1\n"), std::string::npos);
  int32_t const original = id_of("twin");
  ASSERT_NE(original, 0);
  std::vector<std::string> const copied = scenario::lines(
    must({ "-KsInitialOfflineStateEnabled", "1", "copy", mailbox_url("Archive"), std::to_string(original) }));
  ASSERT_FALSE(copied.empty());
  int32_t const copy = std::atoi(text::split(copied.front(), " ").back().c_str());
  ASSERT_GT(copy, original);
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  ASSERT_NO_FATAL_FAILURE(killed_once("Archive", 1));

  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("Archive"), std::to_string(original) }),
    "moved 1\n");
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  ASSERT_NO_FATAL_FAILURE(killed_once("Archive", 2));
  ASSERT_EQ(count_in("INBOX"), 0u) << "the move did not reach the server";
  // Read elsewhere in its new mailbox, before the store learned its UID
  // there.
  doveadm({ "flags", "add", "-u", user, "\\Seen", "mailbox", "Archive", "uid", "2" });
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  EXPECT_EQ(count_in("INBOX"), 0u);
  std::map<std::string, std::vector<std::string>> const archived =
    scenario::copies_by_message_id(doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", "Archive", "all" }));
  ASSERT_EQ(archived.size(), 1u);
  std::vector<std::string> const& twins = archived.begin()->second;
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0], "1 \\Answered");
  EXPECT_EQ(twins[1], "2 \\Answered \\Seen");
  EXPECT_EQ(show(copy)["#uid"], "1");
  EXPECT_EQ(show(original)["#uid"], "2");
  EXPECT_EQ(flags_of(copy), "\\Answered") << "the copy uploaded";
  EXPECT_EQ(flags_of(original), "\\Answered \\Seen") << "the original moved, read elsewhere";
}

} // namespace
} // namespace ks::test::twin_copies
