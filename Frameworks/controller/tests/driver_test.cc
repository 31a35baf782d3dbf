// The core as a process of its own (tools/ks-core), killed with SIGKILL at
// the moments a crash hurts most: while changes wait for their deferred save,
// while saves are being written, and in the middle of handing a store over to
// a rebuild, during an import and during a rebuild. Every next start must be
// clean and lose nothing that was on disk.
#include "test_accounts.h"

#include "core_process.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>
#include <test_support/test_data.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

class driver_test_t : public testing::Test {
protected:
  driver_test_t() : support(make_memory_temp_dir("ks-core") + "/") { }
  ~driver_test_t() override { remove_tree(support); }

  // Runs an operation to its end; its output, or "failed" when it did not exit with 0.
  std::string run(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), { "--support", support });
    core_process_t process(arguments);
    std::string output;
    for(std::string line = process.line(); !line.empty(); line = process.line())
      output += line + "\n";
    int const status = process.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : "failed: " + output;
  }

  temp_home_t home;
  std::string support;
};

TEST_F(driver_test_t, starts_and_stops_like_the_application)
{
  EXPECT_EQ(run({ "init" }), "messages: 0\n");
  EXPECT_TRUE(path::is_directory(support + "Database.noindex"));
  EXPECT_TRUE(path::is_directory(support + "Messages/"));
  EXPECT_EQ(run({ "add-identity", "imap://anna@example.com", "anna@example.com" }), "");
  // No account file: the identity is kept at the next start all the same.
  EXPECT_EQ(run({ "identities" }), "imap://anna@example.com anna@example.com\n");
}

// Flags changed by the driver reach the store for good, by ids or by a
// query, with the junk rules applied; a keyword that cannot be set fails the
// run instead of passing as done.
TEST_F(driver_test_t, flags_set_by_the_driver_are_stored)
{
  ASSERT_EQ(run({ "add-messages", "3" }), "saved 1\nsaved 2\nsaved 3\n");
  EXPECT_EQ(run({ "flag", "set", "$Junk", "1", "2" }), "flagged 2\n");
  // Each run is a start of its own: the query sees what the last one saved.
  EXPECT_EQ(run({ "flag", "set", "\\Flagged", "--query", "#flags.flag = '$Junk'" }), "flagged 2\n");
  EXPECT_EQ(run({ "flag", "set", "$Phishing", "3" }), "flagged 1\n");
  EXPECT_EQ(run({ "flag", "clear", "\\Flagged", "--query", "#flags.flag = '$Junk'" }), "flagged 3\n");
  EXPECT_EQ(run({ "flag", "set", "bad word", "1" }), "failed: flagged 0\n");
  EXPECT_EQ(run({ "flag", "set", "$Work", "--query", "#flags.flag = ((" }), "failed: ");
  EXPECT_EQ(run({ "flag", "set", "$Work", "one" }), "failed: ");
  EXPECT_EQ(run({ "flag", "clear", "$Junk", "--query", "#flags.flag = '$Phishing'" }), "flagged 1\n");
  EXPECT_EQ(run({ "flag", "set", "$Work", "--query", "#flags.flag = '$Junk'" }), "flagged 2\n");
}

// The window a kill loses: changes reported but not yet saved (at most the
// five seconds before the deferred save). The next start is clean.
TEST_F(driver_test_t, a_kill_inside_the_deferred_save_window_loses_only_that_change)
{
  ASSERT_EQ(run({ "add-identity", "imap://anna@example.com", "anna@example.com" }), "");
  {
    core_process_t waiting({ "--support", support, "change-and-wait", "30" });
    ASSERT_EQ(waiting.line(), "changed");
    waiting.kill();
    int const status = waiting.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_EQ(run({ "identities" }), "imap://anna@example.com anna@example.com\n");
  EXPECT_EQ(run({ "init" }), "messages: 0\n");
}

// Killed while messages are added and saved one after the other: every
// message whose save had finished is there, and the store opens cleanly.
TEST_F(driver_test_t, a_kill_during_saves_keeps_every_finished_save)
{
  ASSERT_EQ(run({ "init" }), "messages: 0\n");
  for(int round = 0; round < 3; ++round)
  {
    SCOPED_TRACE(round);
    std::string const before = run({ "init" });
    ASSERT_EQ(before.rfind("messages: ", 0), 0u) << before;
    size_t const had = std::stoul(before.substr(10));
    size_t saved = 0;
    {
      core_process_t adding({ "--support", support, "add-messages", "1000" });
      // Kill at a different moment each round, a little after a save.
      for(int seen = 0; seen < 3 + 7 * round; ++seen)
      {
        std::string const line = adding.line();
        ASSERT_EQ(line.rfind("saved ", 0), 0u) << line;
        ++saved;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
      adding.kill();
      adding.wait();
    }
    std::string const after = run({ "init" });
    ASSERT_EQ(after.rfind("messages: ", 0), 0u) << after;
    EXPECT_GE(std::stoul(after.substr(10)), had + saved);
  }
}

// Killed in the middle of handing a damaged store over to a rebuild: the
// next start finishes the hand-over and opens a new store.
TEST_F(driver_test_t, a_kill_during_a_rebuild_hand_over_is_finished_by_the_next_start)
{
  ASSERT_EQ(run({ "add-messages", "2" }), "saved 1\nsaved 2\n");
  // The account of the messages, and the state it had in the damaged store.
  plist::dictionary_t const account{ { "serverURL", "imap://anna%40example.com@mail.example.com" } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@mail.example.com/State.plist",
    plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));
  ASSERT_TRUE(path::set_content(support + ".rebuild.tmp", std::string("FilesForRebuilding")));
  for(char const* step : { "move-database", "move-imap" })
  {
    SCOPED_TRACE(step);
    core_process_t killed({ "--support", support, "--kill-at-handover-step", step, "init" });
    int const status = killed.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // The start that finishes the hand-over opens an empty store; its rebuild
  // has not run (nothing turned the main loop) and goes on next time.
  EXPECT_EQ(run({ "init" }), "messages: 0\n");
  EXPECT_FALSE(path::exists(support + ".rebuild.tmp"));
  EXPECT_EQ(path::content(support + ".rebuilding.tmp"), "FilesForRebuilding");
  EXPECT_TRUE(path::exists(support + "FilesForRebuilding/Database.noindex/Main.plist"));
  EXPECT_TRUE(path::is_directory(support + "FilesForRebuilding/Messages/IMAP"));

  EXPECT_EQ(run({ "wait-rebuild", "30" }), "messages: 2\n");
  EXPECT_FALSE(path::exists(support + ".rebuilding.tmp"));
  EXPECT_FALSE(path::exists(support + "FilesForRebuilding"));
  EXPECT_EQ(run({ "init" }), "messages: 2\n");
}

// A link from outside becomes a stored draft of the identity's account; the
// keys only the application may give (here: a file to attach and delete)
// do nothing.
TEST_F(driver_test_t, a_mailto_link_becomes_a_stored_draft_and_touches_no_file)
{
  char const* const account = "imap://anna%40example.com@mail.example.com";
  plist::array_t const sources = { plist::dictionary_t{ { "serverURL", account }, { "name", "Home" } } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
  plist::array_t const identities = { plist::dictionary_t{ { "serverURL", account }, { "emailAddresses", "anna@example.com" } } };
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
  std::string const victim = support + "victim.txt";
  ASSERT_TRUE(path::set_content(victim, std::string("keep me")));

  std::string const made = run({ "new-draft", "mailto:bob@example.org?subject=Hello&temporary-attachment-url=file://" + victim });
  EXPECT_TRUE(made.starts_with("draft ")) << made;
  EXPECT_TRUE(made.ends_with(std::string(" ") + account + "/Drafts\n")) << made;
  EXPECT_TRUE(path::exists(victim));
  EXPECT_EQ(run({ "init" }), "messages: 1\n");
  // Without an identity nothing is made.
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", plist::array_t() } }, plist::plist_format_xml));
  EXPECT_TRUE(run({ "new-draft", "mailto:bob@example.org" }).starts_with("failed"));
}


// An mbox of `count` messages of a few kilobytes.
std::string mbox_of(int count)
{
  std::string box;
  for(int i = 0; i < count; ++i)
    box += "From sender@example.com Mon Jan  1 00:00:00 2024\r\nFrom: sender@example.com\r\nSubject: message " + std::to_string(i)
      + "\r\n\r\n" + std::string(3000, 'x') + "\r\n\r\n";
  return box;
}

// The account of `inbox`: an import needs an account that serves its mailbox.
void write_inbox_account(std::string const& support)
{
  plist::dictionary_t const account{ { "serverURL", "imap://anna%40example.com@mail.example.com" } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
}

// The ".eml" files below a folder.
size_t message_files(std::string const& folder)
{
  size_t count = 0;
  if(!path::is_directory(folder))
    return 0;
  for(dirent const* entry : path::entries(folder))
  {
    std::string const full = path::join(folder, entry->d_name);
    if(entry->d_type == DT_DIR)
      count += message_files(full);
    else if(path::extension(full) == ".eml")
      ++count;
  }
  return count;
}

// Killed while an import adds and saves messages: the imported file is
// untouched, every stored message has its file, and the import can be run
// again to its end.
TEST_F(driver_test_t, a_kill_during_an_import_loses_no_message_file)
{
  std::string const source_folder = make_memory_temp_dir("ks-core-import") + "/";
  // Enough messages that the third kill still comes before the import ends.
  constexpr int messages = 6000;
  std::string const box = mbox_of(messages);
  ASSERT_TRUE(path::set_content(source_folder + "box.mbox", box));
  write_inbox_account(support);
  // Offline: the imports need no server, and a start that went online would
  // look the made-up host up in the system's resolver, whose lookup still
  // under way when the process ends the leak check reports.
  ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@mail.example.com/State.plist",
    plist::dictionary_t{ { "account_state", "offline" } }, plist::plist_format_xml));
  size_t before = 0;
  for(int round = 0; round < 3; ++round)
  {
    SCOPED_TRACE(round);
    {
      core_process_t importing({ "--support", support, "import", inbox, source_folder + "box.mbox" });
      // The log lines come as the file is read; the progress as messages
      // are added, in batches of thousands, first with the count the store
      // had. The kill comes a few milliseconds after the first batch.
      size_t progress = before;
      while(progress <= before)
      {
        std::string const line = importing.line();
        ASSERT_FALSE(line.empty() || line.starts_with("messages: ")) << "ended before the kill";
        if(line.starts_with("progress "))
          progress = std::stoul(line.substr(9));
      }
      // Everything in one batch leaves only the save to kill, which may
      // already be over.
      bool const all_added = progress >= before + messages;
      if(!all_added)
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
      importing.kill();
      int const status = importing.wait();
      ASSERT_TRUE(WIFSIGNALED(status) || (all_added && WIFEXITED(status))) << "the import ended before the kill";
    }
    std::string const after = run({ "verify-files" });
    ASSERT_EQ(after.rfind("messages: ", 0), 0u) << after;
    EXPECT_NE(after.find(", missing files: 0\n"), std::string::npos) << after;
    size_t const count = std::stoul(after.substr(10));
    EXPECT_GE(count, before);
    before = count;
  }
  EXPECT_EQ(path::content(source_folder + "box.mbox"), box);
  std::string const finished = run({ "import", inbox, source_folder + "box.mbox" });
  EXPECT_NE(finished.find("Completed import of " + std::to_string(messages) + " messages ("), std::string::npos) << finished;
  EXPECT_NE(finished.find("messages: " + std::to_string(before + messages) + "\n"), std::string::npos) << finished;
  remove_tree(source_folder);
}

// An import into a mailbox of an account that does not exist stores
// nothing and says so, instead of reporting messages that the next start
// no longer has.
TEST_F(driver_test_t, an_import_into_an_unknown_account_is_refused)
{
  std::string const file = support + "one.eml";
  ASSERT_TRUE(path::set_content(file, std::string("Subject: one\n\nbody\n")));
  EXPECT_EQ(run({ "import", "imap://nobody@example.org/X", file }), "failed: ");
  EXPECT_EQ(run({ "init" }), "messages: 0\n");
}

// Killed again and again while a rebuild moves the old files into the new
// store: each file is in the backup or in the new store, once, and the
// rebuild goes on to its end at the next start.
TEST_F(driver_test_t, a_kill_during_a_rebuild_loses_no_message_file_and_the_rebuild_ends)
{
  std::string const source_folder = make_memory_temp_dir("ks-core-import") + "/";
  ASSERT_TRUE(path::set_content(source_folder + "box.mbox", mbox_of(1200)));
  write_inbox_account(support);
  ASSERT_NE(run({ "import", inbox, source_folder + "box.mbox" }).find("messages: 1200\n"), std::string::npos);
  remove_tree(source_folder);
  // The import started uploading: the account's log names those uploads by
  // their old ids. The rebuild carries them over under the new ids and the
  // old log goes with the backup.
  std::string const uploads_log = support + "Messages.noindex/IMAP/anna%2540example.com@mail.example.com/Uploads Sent.txt";
  auto const logged_ids = [](std::string const& file) {
    std::string const text = path::content(file);
    return is_no_header_value(text) ? size_t(0) : size_t(std::count(text.begin(), text.end(), '\n'));
  };
  size_t const uploads = logged_ids(uploads_log);
  ASSERT_GT(uploads, 0u) << "the import started no upload: nothing to carry over";
  // A deletion killed after its mark named its copy by an old id too; the
  // rebuilt messages wait on no deletion, and that record goes as well.
  std::string const marked_log = uploads_log.substr(0, uploads_log.rfind('/')) + "/Deletions Marked.txt";
  ASSERT_TRUE(path::set_content(marked_log, std::string("7 7\n")));
  ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@mail.example.com/State.plist",
    plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));
  // As a store from before UIDs were kept on the files: these have none.
  plist::dictionary_t main = plist::load(support + "Database.noindex/Main.plist");
  main["revision"] = "100";
  ASSERT_TRUE(plist::save(support + "Database.noindex/Main.plist", main, plist::plist_format_xml));
  ASSERT_EQ(run({ "rebuild" }), "requested FilesForRebuilding\n");

  std::string const backup = support + "FilesForRebuilding/Messages";
  for(int round = 0; round < 3; ++round)
  {
    SCOPED_TRACE(round);
    {
      core_process_t rebuilding({ "--support", support, "rebuild-progress", "60" });
      std::string const line = rebuilding.line();
      ASSERT_EQ(line.rfind("progress ", 0), 0u) << line;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
      rebuilding.kill();
      rebuilding.wait();
    }
    // The next start completes or undoes the save the kill cut short.
    std::string const after = run({ "verify-files" });
    EXPECT_NE(after.find(", missing files: 0\n"), std::string::npos) << after;
    EXPECT_EQ(message_files(backup) + message_files(support + "Messages.noindex"), 1200u) << after;
    EXPECT_GT(message_files(backup), 0u) << "the kill came too late to test anything";
  }
  EXPECT_EQ(run({ "wait-rebuild", "120" }), "messages: 1200\n");
  EXPECT_FALSE(path::exists(support + ".rebuilding.tmp"));
  EXPECT_FALSE(path::exists(support + "FilesForRebuilding"));
  // Ids added by a killed round whose save never came may stay beside them.
  EXPECT_GE(logged_ids(uploads_log), uploads);
  EXPECT_NE(path::content(marked_log), "7 7\n") << "an old id left in the new store's record";
  EXPECT_EQ(run({ "verify-files" }), "messages: 1200, missing files: 0\n");
  EXPECT_EQ(message_files(support + "Messages.noindex"), 1200u);
}

} // namespace
} // namespace ks::test
