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

#include <gmock/gmock.h>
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

  // The account with one message in the inbox (flags `flags` on the
  // server), "Archive" beside it, synchronised; the message's id.
  int32_t one_message(dovecot_t* imap, std::string const& account, char const* flags)
  {
    set_up_account(imap, nullptr, account, password, "kill@test.example");
    if(testing::Test::HasFatalFailure())
      return 0;
    EXPECT_TRUE(server->create_mailbox(user, "Archive"));
    server->add_message(user, "INBOX", kills::message_text("twin", "Twin Copies", "twin-copies.test", 2048), flags);
    for(int first = 0; first != 2; ++first)
      EXPECT_NE(must({ "sync", "60" }).find("messages: 1\n"), std::string::npos);
    return id_of("twin");
  }

  // Offline, a copy of the message in "Archive"; its id.
  int32_t copied_offline(int32_t original)
  {
    std::vector<std::string> const copied = scenario::lines(
      must({ "-KsInitialOfflineStateEnabled", "1", "copy", mailbox_url("Archive"), std::to_string(original) }));
    return copied.empty() ? 0 : std::atoi(text::split(copied.front(), " ").back().c_str());
  }

  // Offline, the original moved to "Archive"; then a killed synchronisation
  // that takes it there.
  void moved_offline_and_killed(int32_t original)
  {
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("Archive"), std::to_string(original) }),
      "moved 1\n");
    EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
    killed_once("Archive", 2);
  }

  // Two clean synchronisations, then the two copies in "Archive" on the
  // server ("UID flags"), after checking none is left in the inbox and each
  // message of the store has its own UID there (the copy's first).
  std::vector<std::string> twins_after_clean_runs(int32_t copy, int32_t original)
  {
    for(int clean = 0; clean != 2; ++clean)
    {
      step_t const step = run({ "sync", "60" });
      EXPECT_EQ(step.status, 0) << step.out << step.err;
    }
    EXPECT_EQ(count_in("INBOX"), 0u);
    std::map<std::string, std::vector<std::string>> const archived = scenario::copies_by_message_id(
      doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", "Archive", "all" }));
    // Uploaded first: the copy has the lower UID.
    EXPECT_EQ(show(copy)["#uid"], "1");
    EXPECT_EQ(show(original)["#uid"], "2");
    return archived.size() == 1 ? archived.begin()->second : std::vector<std::string>{};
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
  int32_t const original = one_message(imap, "twin-copies-kills", "S");
  ASSERT_NE(original, 0);
  int32_t const copy = copied_offline(original);
  ASSERT_GT(copy, original);
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "flag", "set", "\\Flagged", std::to_string(copy) }), "flagged 1\n");
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  ASSERT_NO_FATAL_FAILURE(killed_once("Archive", 1));
  ASSERT_NO_FATAL_FAILURE(moved_offline_and_killed(original));

  EXPECT_THAT(twins_after_clean_runs(copy, original), testing::ElementsAre("1 \\Flagged \\Seen", "2 \\Seen"));
  EXPECT_EQ(flags_of(copy), "\\Flagged \\Seen") << "the copy flagged here";
  EXPECT_EQ(flags_of(original), "\\Seen") << "the original moved";
}

TEST_F(twin_copies_kills, the_original_keeps_a_flag_another_client_set_on_it_when_both_are_found_after_kills)
{
  KS_REQUIRE_DOVECOT(imap);
  int32_t const original = one_message(imap, "twin-copies-other-flags", "R");
  ASSERT_NE(original, 0);
  int32_t const copy = copied_offline(original);
  ASSERT_GT(copy, original);
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  ASSERT_NO_FATAL_FAILURE(killed_once("Archive", 1));
  ASSERT_NO_FATAL_FAILURE(moved_offline_and_killed(original));
  ASSERT_EQ(count_in("INBOX"), 0u) << "the move did not reach the server";
  // Read elsewhere in its new mailbox, before the store learned its UID
  // there.
  doveadm({ "flags", "add", "-u", user, "\\Seen", "mailbox", "Archive", "uid", "2" });

  EXPECT_THAT(twins_after_clean_runs(copy, original), testing::ElementsAre("1 \\Answered", "2 \\Answered \\Seen"));
  EXPECT_EQ(flags_of(copy), "\\Answered") << "the copy uploaded";
  EXPECT_EQ(flags_of(original), "\\Answered \\Seen") << "the original moved, read elsewhere";
}

} // namespace
} // namespace ks::test::twin_copies
