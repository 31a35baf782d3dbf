// Messages moved while offline into a mailbox made offline, whose old copies
// another client changes the flags of meanwhile: the synchronisation takes
// that change over, uploads the messages with it and deletes the old copies,
// and is killed with SIGKILL before the store saved any of it. The next
// synchronisations find the uploads on the server: the moved messages keep
// the flags the other client left, with the user's own change made before
// the move, on the server and in the store; the store's older flags are not
// taken for a change of the user's.
#include "kill_support.h"

#include "../scenario/scenario_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ks::test::moved_flags {
namespace {

constexpr char password[] = "moved flags kill password";
constexpr std::size_t batch = 3;

struct case_t {
  char const* name;
  char const* cleared_by_user; // offline, before the move; null: none
  // The copies a MOVE makes carry the old copies' flags, and the user's
  // change reaches them in a STORE after it; a kill between the two, before
  // the store saved anything of the synchronisation, leaves the flag on them
  // and the store as it was. Whether the kill comes there is a matter of
  // timing, so such a case holds the killed run's saves back and puts the
  // flag back on the copies after the kill.
  bool before_the_store;
  char const* flags; // where the messages end
};

case_t const cases[] = {
  { "elsewhere", nullptr, false, "\\Answered \\Seen" },
  { "elsewhere_and_here", "\\Seen", false, "\\Answered" },
  { "elsewhere_and_here_before_its_store", "\\Seen", true, "\\Answered" },
};

class moved_flags_kills : public scenario_t, public testing::WithParamInterface<case_t> {
protected:
  static void SetUpTestSuite() { dovecot_t::store_mail_unsynced(); }
};

TEST_P(moved_flags_kills, flags_cleared_stay_cleared_when_the_move_is_killed_after_its_old_copies_went)
{
  KS_REQUIRE_DOVECOT(imap);
  case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("moved-flags-kills-") + given.name, password, "kill@test.example");
  ASSERT_FALSE(HasFatalFailure());
  for(std::size_t i = 0; i != batch; ++i)
    server->add_message(user, "INBOX",
      kills::message_text("flags-" + std::to_string(i), "Moved Flags", "moved-flags.test", 2048), "FRS");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  if(given.cleared_by_user)
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "flag", "clear", given.cleared_by_user, "--query", "$Msgs" }),
      "flagged 3\n");
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "create-mailbox", mailbox_url("Archive") }),
    "created " + mailbox_url("Archive") + "\n");
  EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move", mailbox_url("Archive"), "--query", "$Msgs" }), "moved 3\n");
  doveadm({ "flags", "remove", "-u", user, "\\Flagged", "mailbox", "INBOX", "all" });
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");

  // Killed once the old copies are gone from the server: mostly before the
  // store's first save, so the store as it opens next knows neither the
  // uploads nor the flags they carried.
  auto const old_copies_gone = [&] {
    return scenario::tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "uid", "mailbox", "INBOX", "all" })).empty();
  };
  std::vector<std::string> synchronisation{ "--support", support, "--ca", ca_file, "sync", "60" };
  if(given.before_the_store)
    synchronisation.insert(synchronisation.begin() + 4, { "-KsSavingToDiskDisabled", "1" });
  step_t const killed = run_core(synchronisation, std::chrono::seconds(60), old_copies_gone);
  ASSERT_TRUE(old_copies_gone()) << killed.out << killed.err;
  ASSERT_EQ(killed.out.find("messages: "), std::string::npos) << "the synchronisation ended before its kill\n"
                                                               << killed.out << killed.err;
  if(given.before_the_store)
    doveadm({ "flags", "add", "-u", user, given.cleared_by_user, "mailbox", "Archive", "all" });
  for(int clean = 0; clean != 2; ++clean)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }

  std::map<std::string, std::vector<std::string>> const archived =
    scenario::copies_by_message_id(doveadm({ "-f", "tab", "fetch", "-u", user, "uid flags hdr.message-id", "mailbox", "Archive", "all" }));
  EXPECT_EQ(archived.size(), batch);
  for(auto const& [message_id, copies] : archived)
  {
    ASSERT_EQ(copies.size(), 1u) << message_id;
    EXPECT_EQ(copies.front().substr(copies.front().find(' ') + 1), given.flags) << message_id << " on the server";
  }
  std::vector<std::string> const listed = scenario::without_recent(must({ "list" }));
  EXPECT_EQ(listed.size(), batch);
  for(std::string const& line : listed)
    EXPECT_EQ(line.substr(0, 8) + line.substr(line.rfind('\t')), std::string("Archive\t\t") + given.flags)
      << line << " in the store";
}

INSTANTIATE_TEST_SUITE_P(cleared, moved_flags_kills, testing::ValuesIn(cases),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test::moved_flags
