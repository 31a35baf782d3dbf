// The diagnostics archive: a real tar run packs the dumped logs onto the
// desktop; earlier gatherings are emptied without following links; no
// account name leads a file out of the log folder; a missing desktop is said.
#include "account_test_support.h"

#include <accounts/account_logs.h>
#include <accounts/server_logs.h>

#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_exec.h>
#include <foundation/process_environment.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/file_content.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ks::test {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Gives each test a temporary home with an existing desktop folder and logging switched on, plus
// helpers that make logged accounts and read the finished archive back through tar.
class server_logs : public account_fixture_t {
protected:
  void SetUp() override
  {
    account_fixture_t::SetUp();
    vez::defaults::set("LoggingEnabled", true);
    // Runs after the default has changed, as it does in TearDown; keep that order, so that no
    // setting from before the change is carried over.
    reset_account_log_settings_for_testing();
    // The blank in the name makes each gathering cope with a desktop path that holds one.
    desktop = home.path() + "/Desk top";
    ASSERT_EQ(::mkdir(desktop.c_str(), 0700), 0);
    ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
  }
  void TearDown() override
  {
    account_fixture_t::TearDown();
    vez::defaults::remove("LoggingEnabled");
    reset_account_log_settings_for_testing();
  }

  // An account with one logged connection per key, all released.
  std::shared_ptr<scripted_account_t> logged_account(std::string const& url, std::vector<std::string> const& keys)
  {
    // As many connections as keys, so that no action has to wait for another's connection: INBOX
    // and Sent give a limit of 2.
    auto account = make_account(url, { { "maxNumberOfConnections", std::int32_t(keys.size()) } });
    // Logging goes on before the actions are set, because the first test looks for the line that
    // scheduling INBOX leaves in the action log.
    account->set_logging(true);
    for(std::string const& key : keys)
      account->set_action(key, action(action_kind::synchronize_mailbox, key));
    for(auto const& connection : account->created)
      connection->log_line("C: a NOOP for " + connection->get_key());
    return account;
  }
  // Completes the actions that logged_account started, so it must be given the same keys.
  void release(scripted_account_t& account, std::vector<std::string> const& keys)
  {
    for(std::string const& key : keys)
      account.complete_key(key);
  }

  std::string archive() const { return desktop + "/kestrion_server_logs.tar.gz"; }

  // The archive's entries as tar lists them.
  std::vector<std::string> listing() const
  {
    // tar prints an entry a line, and the text after the last newline would otherwise count as an
    // empty entry.
    std::string const text = process::vexec(vez::rw_environment(), "/usr/bin/tar", { "-tzf", archive() });
    std::vector<std::string> entries;
    for(std::string& line : text::split(text, "\n"))
      if(!line.empty())
        entries.push_back(std::move(line));
    return entries;
  }
  std::string member(std::string const& name) const
  {
    // The O option sends the member's bytes to standard output, so nothing is unpacked to disk.
    // The name must be spelled as listing() returns it.
    return process::vexec(vez::rw_environment(), "/usr/bin/tar", { "-xOzf", archive(), name });
  }

  // Built with the fixture, so its path is ready when SetUp derives the desktop from it.
  temp_home_t home;
  std::string desktop;
};

TEST_F(server_logs, packs_the_dumped_logs_and_replaces_an_earlier_gathering)
{
  // Leftovers of an earlier gathering, with links that lead out of the folder.
  std::string const outside = home.path() + "/precious";
  ASSERT_TRUE(path::make_dir(outside));
  write_file(outside + "/mail.eml", "keep me");
  std::string const folder = server_logs_folder();
  ASSERT_TRUE(path::make_private_dir(folder + "/old@host"));
  write_file(folder + "/old@host/active_1.log", "old");
  write_file(folder + "/stray.txt", "old");
  // One link to a folder at the top level and one to a file a level down: emptying that followed
  // the first would delete mail.eml.
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/linked folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/mail.eml").c_str(), (folder + "/old@host/linked file").c_str()), 0);
  // Plain text rather than a gzip file, so tar can list the entries below only if this file was
  // replaced.
  write_file(archive(), "an older archive");

  std::vector<std::string> const keys { "INBOX", "Sent" };
  auto account = logged_account("imap://ada@mail.example.org", keys);
  stderr_capture_t capture;
  ASSERT_TRUE(gather_server_logs(*account)) << capture.text();
  EXPECT_THAT(capture.text(), HasSubstr("Note: The server logs are in " + archive()));

  std::vector<std::string> const entries = listing();
  EXPECT_THAT(entries, Contains("Server Logs/ada@mail.example.org/imap_actions.log"));
  EXPECT_THAT(entries, Contains(AllOf(HasSubstr("Server Logs/ada@mail.example.org/active_"), HasSubstr("_INBOX.log"))));
  EXPECT_THAT(entries, Contains(AllOf(HasSubstr("Server Logs/ada@mail.example.org/active_"), HasSubstr("_Sent.log"))));
  for(std::string const& entry : entries)
  {
    EXPECT_THAT(entry, testing::StartsWith("Server Logs/"));
    // Covers the old folder, the stray file and both links, whose names all hold "linked".
    EXPECT_THAT(entry, Not(AnyOf(HasSubstr("old@host"), HasSubstr("stray"), HasSubstr("linked"))));
  }
  EXPECT_THAT(member("Server Logs/ada@mail.example.org/imap_actions.log"), HasSubstr("Schedule action for INBOX"));

  // The links went, what they pointed at stayed.
  EXPECT_EQ(read_file(outside + "/mail.eml"), "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(archive().c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600: readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "logs name servers and mailboxes";
  // Only the archive itself is left on the desktop: no temporary file.
  EXPECT_EQ(path::entries(desktop).size(), 1u);

  // A second gathering holds the second account only.
  std::vector<std::string> const other_keys { "Archive" };
  // The first account is still unreleased here, so the missing "ada@" shows that a gathering takes
  // only the account it is given, and that the first one's dumped files were cleared.
  auto other = logged_account("imap://bob@other.example.net", other_keys);
  ASSERT_TRUE(gather_server_logs(*other));
  std::vector<std::string> const second = listing();
  EXPECT_THAT(second, Contains(AllOf(HasSubstr("Server Logs/bob@other.example.net/active_"), HasSubstr("_Archive.log"))));
  EXPECT_THAT(second, Not(Contains(HasSubstr("ada@"))));
  release(*account, keys);
  release(*other, other_keys);
}

TEST_F(server_logs, hostile_account_names_stay_inside_the_log_folder)
{
  // User names that try to climb out, pass for an option of tar or run a shell.
  std::string const names[] = {
    "..%2F..%2F..%2Fescape",
    "--checkpoint-action=exec=touch%20pwned",
    "a%20b'c%22%24(touch%20pwned)",
    ".hidden",
  };
  // A command that ran would leave its file in the current folder.
  std::string const previous = path::cwd();
  // A relative "touch pwned" run by a shell or by tar would then write into the home, where the
  // loop looks for it.
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  for(std::string const& name : names)
  {
    std::vector<std::string> const keys { "INBOX" };
    // The names are percent-encoded to fit into a URL: "..%2F..%2F..%2Fescape" stands for
    // "../../../escape", and "%20" for a blank.
    auto account = logged_account("imap://" + name + "@mail.example.org", keys);
    stderr_capture_t capture;
    ASSERT_TRUE(gather_server_logs(*account)) << name << ": " << capture.text();
    std::vector<std::string> const entries = listing();
    // With no entries, the checks in the loop below would pass without testing anything.
    ASSERT_FALSE(entries.empty()) << name;
    std::set<std::string> folders;
    for(std::string const& entry : entries)
    {
      EXPECT_THAT(entry, testing::StartsWith("Server Logs/")) << name;
      EXPECT_THAT(entry, Not(HasSubstr("/../"))) << name;
      std::vector<std::string> const parts = text::split(entry, "/");
      // A bare "Server Logs/" splits into the folder name and an empty part, which is skipped.
      // "Server Logs/x/imap_actions.log" contributes "x", and the set keeps it once however many
      // files lie below it.
      if(parts.size() > 1 && !parts[1].empty())
        folders.insert(parts[1]);
    }
    // Also shows that the folder of the previous round's name is gone, since each round gathers
    // into the same log folder.
    EXPECT_EQ(folders.size(), 1u) << name << ": one folder per server";
    // The leading dot check covers both ".hidden" and a name that begins with "..".
    for(std::string const& folder : folders)
      EXPECT_THAT(folder, AllOf(Not(HasSubstr("/")), Not(testing::StartsWith(".")))) << name;
    EXPECT_FALSE(path::exists(home.path() + "/pwned")) << name;
    EXPECT_FALSE(path::exists(path::logs() + "escape@mail.example.org")) << name;
    release(*account, keys);
  }
  // The current folder belongs to the whole process, so later tests must not be left inside this
  // test's temporary home.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

TEST_F(server_logs, a_missing_desktop_folder_is_named_and_the_logs_stay)
{
  std::vector<std::string> const keys { "INBOX" };
  auto account = logged_account("imap://ada@mail.example.org", keys);
  // Replaces the desktop that SetUp made with a path that is never created.
  std::string const missing = home.path() + "/No Desktop";
  ::setenv("XDG_DESKTOP_DIR", missing.c_str(), 1);
  stderr_capture_t capture;
  EXPECT_FALSE(gather_server_logs(*account));
  EXPECT_THAT(capture.text(), HasSubstr("Error: Cannot place kestrion_server_logs.tar.gz: the desktop folder " + missing
                                        + " does not exist"));
  EXPECT_FALSE(path::exists(missing)) << "not made behind the user's back";
  // The logs are dumped before the archive is placed, so they can still be read in the log folder
  // although gathering answered false.
  EXPECT_TRUE(path::exists(server_logs_folder() + "/ada@mail.example.org/imap_actions.log"));
  release(*account, keys);
}

} // namespace
} // namespace ks::test
