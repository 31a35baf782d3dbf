// The action log (a ring buffer switched by user defaults), the dumped logs in
// the private log folder, and the small diagnostic answers.
#include "account_test_support.h"

#include <accounts/account_logs.h>
#include <accounts/action_log.h>

#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/user_defaults.h>
#include <test_support/file_content.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <dirent.h>
#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

std::vector<std::string> lines_of(action_log_t const& log)
{
  std::vector<std::string> lines;
  for(std::size_t i = 0; i != log.size(); ++i)
    lines.push_back(log[i].second);
  return lines;
}

TEST(action_log, keeps_the_newest_lines_up_to_its_limit_and_one)
{
  action_log_t log;
  for(int i = 1; i <= 6; ++i)
    log.append(i, std::to_string(i), 3);
  EXPECT_THAT(lines_of(log), ElementsAre("3", "4", "5", "6"));
  EXPECT_EQ(log[0].first, 3);

  // Growing past its first allocation and wrapping many times keeps order.
  action_log_t long_log;
  for(int i = 0; i < 100'000; ++i)
    long_log.append(i, std::to_string(i), 1000);
  ASSERT_EQ(long_log.size(), 1001u);
  EXPECT_EQ(long_log[0].second, "98999");
  EXPECT_EQ(long_log[1000].second, "99999");

  // A lower limit drops the oldest lines at the next append.
  long_log.append(100'000, "100000", 2);
  EXPECT_THAT(lines_of(long_log), ElementsAre("99998", "99999", "100000"));
  long_log.clear();
  EXPECT_TRUE(long_log.empty());
  long_log.append(1, "after clearing", 0);
  EXPECT_THAT(lines_of(long_log), ElementsAre("after clearing"));
}

class account_logs : public account_fixture_t {
protected:
  void TearDown() override
  {
    account_fixture_t::TearDown();
    for(char const* key : { "LoggingEnabled", "KsDebugOutputToStderr", "KsMaxConnectionLogSize" })
      vez::defaults::remove(key);
    reset_account_log_settings_for_testing();
  }
  static void switch_on(char const* key, plist::any_t value = true)
  {
    vez::defaults::set(key, value);
    reset_account_log_settings_for_testing();
  }
};

TEST_F(account_logs, nothing_is_kept_while_logging_is_off)
{
  reset_account_log_settings_for_testing();
  auto account = make_account("imap://ada@mail.example.org");
  account->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  EXPECT_TRUE(account->action_log.empty());
  account->complete_key("INBOX");
}

TEST_F(account_logs, the_pool_logs_its_steps)
{
  switch_on("LoggingEnabled");
  auto account = make_account("imap://ada@mail.example.org", { { "maxNumberOfConnections", std::int32_t(1) } });
  account->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  account->set_action("", action(action_kind::list_mailboxes, ""));
  account->complete_key("INBOX");
  std::vector<std::string> const lines = lines_of(account->action_log);
  EXPECT_EQ(lines[0], "Schedule action for INBOX (1002).");
  EXPECT_EQ(lines[1], "Get connection object for key: INBOX");
  EXPECT_THAT(lines[2], StartsWith("Created new connection object (0x"));
  EXPECT_THAT(lines[3], StartsWith("Run action 1002 on connection 0x"));
  EXPECT_EQ(lines[4], "Schedule action for imap://ada@mail.example.org (1000).");
  EXPECT_THAT(lines, testing::Contains(" key (queue: 0): INBOX"));
  EXPECT_THAT(lines, testing::Contains("Number of waiting actions: 1."));
  EXPECT_THAT(lines, testing::Contains(" Find waiting action."));
  account->complete_key("");
}

TEST_F(account_logs, lines_go_to_standard_error_and_the_log_is_trimmed)
{
  switch_on("KsDebugOutputToStderr");
  switch_on("KsMaxConnectionLogSize", std::int32_t(3));
  auto account = make_account("imap://ada@mail.example.org");
  stderr_capture_t capture;
  for(int i = 1; i <= 6; ++i)
    account->log_line("line " + std::to_string(i));
  EXPECT_THAT(lines_of(account->action_log), ElementsAre("line 3", "line 4", "line 5", "line 6"));
  std::string const text = capture.text();
  EXPECT_THAT(text, HasSubstr("imap://ada@mail.example.org: line 1\n"));
  EXPECT_THAT(text, HasSubstr("imap://ada@mail.example.org: line 6\n"));
  EXPECT_EQ(text.find("Note: Maximum connection log size is 3 lines\n"), 0u);
  EXPECT_EQ(text.rfind("Note:"), 0u) << "once";
}

TEST_F(account_logs, dumps_go_to_a_private_folder_inside_the_log_folder)
{
  switch_on("LoggingEnabled");
  auto account = make_account("imap://ada@mail.example.org", { { "maxNumberOfConnections", std::int32_t(3) } });
  account->set_logging(true);
  std::string const folder = server_logs_folder();
  EXPECT_FALSE(account->dump_error_logs(folder)) << "nothing to write yet";
  EXPECT_FALSE(path::exists(folder));

  fixed_clock_t clock { 1'700'000'000.4 }; // 22:13:20 UTC
  for(char const* key : { "INBOX", "Archive", "Sent" })
    account->set_action(key, action(action_kind::synchronize_mailbox, key));
  account->complete_key("Sent");
  for(auto const& connection : account->created)
    connection->log_line("C: a NOOP");

  ASSERT_TRUE(account->dump_error_logs(folder));
  std::string const target = folder + "/ada@mail.example.org";
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for(dirent const* entry : path::entries(target))
  {
    std::string const name = entry->d_name;
    names.push_back(name);
    ASSERT_EQ(::lstat((target + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::sort(names.begin(), names.end());
  // Active connections in the order of the active set, which is the order
  // of their addresses.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_THAT(names[0], testing::AnyOf("active_1_Archive.log", "active_1_INBOX.log"));
  EXPECT_THAT(names[1], testing::AnyOf("active_2_Archive.log", "active_2_INBOX.log"));
  EXPECT_EQ(names[2], "imap_actions.log");
  EXPECT_EQ(names[3], "inactive_1_Sent.log");
  EXPECT_THAT(read_file(target + "/inactive_1_Sent.log"), HasSubstr("C: a NOOP"));

  std::string const actions = read_file(target + "/imap_actions.log");
  EXPECT_THAT(actions, StartsWith("Actions for ada@mail.example.org ("));
  EXPECT_THAT(actions, HasSubstr(" 2/1 active/inactive connections\n\n22:13:20 Schedule action for INBOX (1002).\n"));

  // Never outside the private log folder.
  stderr_capture_t capture;
  EXPECT_FALSE(account->dump_error_logs("/tmp/kestrion_server_logs"));
  EXPECT_FALSE(account->dump_error_logs(path::logs() + "../escape"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Logs are written only inside the private log folder"));
  account->complete_key("INBOX");
  account->complete_key("Archive");
}

TEST_F(account_logs, space_usage_progress_and_switching_connection_logs)
{
  auto account = make_account("imap://ada@mail.example.org");
  account->set_logging(true);
  auto send = std::make_shared<smtp_action_t>(5, nullptr);
  account->set_action(send->get_key(), send);
  account->set_action("INBOX", action(action_kind::synchronize_mailbox, "INBOX"));
  EXPECT_TRUE(account->created[0]->logging_enabled);
  EXPECT_EQ(account->progress_for_message(5), "1/10");
  EXPECT_EQ(account->progress_for_message(6), "-");

  account->created[0]->clear_log();
  account->created[1]->clear_log();
  account->created[0]->log_line("12345");
  account->created[1]->log_line("1234567890");
  EXPECT_EQ(account->dump_space_usage(), 32u + 5 + 32 + 10);

  account->complete_key("INBOX");
  account->set_logging(false);
  EXPECT_FALSE(account->created[0]->logging_enabled);
  EXPECT_FALSE(account->created[1]->logging_enabled);
  EXPECT_EQ(account->dump_space_usage(), 0u) << "switching off empties the logs";
  account->complete(account->started[0]);
  EXPECT_EQ(account->progress_for_message(5), "-") << "no active connection sends it";
}

} // namespace
} // namespace ks::test
