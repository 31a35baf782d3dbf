#include "core_process.h"

#include <controller/rebuild_handover.h>

#include <foundation/atomic_saving_markers.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

using controller::handover_t;

class handover_test_t : public testing::Test {
protected:
  handover_test_t() : support(make_temp_dir("ks-handover") + "/") { }
  ~handover_test_t() override { remove_tree(support); }

  void file(std::string const& relative, std::string const& content = "x")
  {
    ASSERT_TRUE(path::make_dir(path::parent(support + relative)));
    ASSERT_TRUE(path::set_content(support + relative, content));
  }
  // The old store as the corruption handler leaves it, with a request for
  // the folder "FilesForRebuilding".
  void old_store(bool with_messages = true)
  {
    file(".rebuild.tmp", "FilesForRebuilding");
    file("Database.noindex/Main.plist", "main");
    file(".files_to_be_written.tmp", "a marker of an interrupted save");
    if(with_messages)
    {
      file("Messages.noindex/IMAP/account/INBOX.mailbox/Messages/1.eml", "message");
      file("Messages.noindex/Other/kept.eml", "kept");
      ASSERT_EQ(::symlink("Messages.noindex", (support + "Messages").c_str()), 0);
    }
  }
  bool exists(std::string const& relative) const { return path::exists(support + relative); }
  std::string content(std::string const& relative) const { return path::content(support + relative); }

  // The state every complete hand-over of old_store() ends in.
  void expect_handed_over(bool with_messages = true)
  {
    EXPECT_FALSE(exists(".rebuild.tmp"));
    EXPECT_EQ(content(".rebuilding.tmp"), "FilesForRebuilding");
    EXPECT_EQ(content("FilesForRebuilding/Database.noindex/Main.plist"), "main");
    EXPECT_FALSE(exists("Database.noindex"));
    EXPECT_FALSE(exists("FilesForRebuilding/.rebuild-handover"));
    EXPECT_FALSE(exists(".files_to_be_written.tmp"));
    EXPECT_FALSE(exists(".FilesForRebuilding.handover"));
    if(with_messages)
    {
      EXPECT_EQ(content("FilesForRebuilding/Messages/IMAP/account/INBOX.mailbox/Messages/1.eml"), "message");
      EXPECT_FALSE(exists("Messages/IMAP"));
      EXPECT_EQ(content("Messages/Other/kept.eml"), "kept");
    }
    else
    {
      EXPECT_FALSE(exists("FilesForRebuilding/Messages"));
    }
  }

  std::string support;
};

TEST_F(handover_test_t, moves_the_old_store_into_the_named_folder)
{
  old_store();
  stderr_capture_t const capture;
  EXPECT_EQ(controller::hand_over_pending_rebuild(support), handover_t::handed);
  EXPECT_NE(capture.text().find("Rebuilding database. Old files moved to '" + support + "FilesForRebuilding'.\n"), std::string::npos);
  expect_handed_over();
  // Done once: the next start has nothing to hand over.
  EXPECT_EQ(controller::hand_over_pending_rebuild(support), handover_t::none);
}

// A save that a crash or power loss cut off before its commit point leaves
// the new versions of its files, perhaps cut short, beside their backups.
// The hand-over finishes it as any start does before anything moves: the
// rebuild reads each message as the last completed save left it, and the
// settings beside the store are whole again, instead of reading the cut-off
// version (and leaving the previous one behind as a "_backup" it never reads).
TEST_F(handover_test_t, a_save_cut_off_before_its_commit_is_rolled_back_before_the_store_moves)
{
  std::string const message = "Messages.noindex/IMAP/account/INBOX.mailbox/Messages/1.eml";
  std::string const whole = "From: anna@example.com\nSubject: Whole\n\nThe whole text.\n";
  file(".rebuild.tmp", "FilesForRebuilding");
  file("Database.noindex/Main.plist", "main");
  ASSERT_EQ(::symlink("Messages.noindex", (support + "Messages").c_str()), 0);
  file(message + "_backup", whole);
  file(message, "From: anna@exa");
  file("Sources.plist_backup", "the accounts");
  file("Sources.plist", "");
  atomic_saving::save_marker(support + atomic_saving::marker::written,
    plist::dictionary_t{ { "files", plist::array_t{ support + message, support + "Sources.plist" } },
      { "created", plist::array_t{} } });

  {
    stderr_capture_t const capture;
    EXPECT_EQ(controller::hand_over_pending_rebuild(support), handover_t::handed);
  }
  EXPECT_EQ(content("FilesForRebuilding/Messages/IMAP/account/INBOX.mailbox/Messages/1.eml"), whole);
  EXPECT_FALSE(exists("FilesForRebuilding/Messages/IMAP/account/INBOX.mailbox/Messages/1.eml_backup"));
  EXPECT_EQ(content("Sources.plist"), "the accounts");
  EXPECT_FALSE(exists("Sources.plist_backup"));
  EXPECT_FALSE(exists(atomic_saving::marker::written));
}

TEST_F(handover_test_t, without_messages_only_the_database_moves)
{
  old_store(false);
  EXPECT_EQ(controller::hand_over_pending_rebuild(support), handover_t::handed);
  expect_handed_over(false);
}

TEST_F(handover_test_t, requests_that_are_not_carried_out)
{
  struct case_t {
    char const* request;
    handover_t result;
  };
  case_t const cases[] = {
    { "Existing", handover_t::none },     // a folder that was there before: not ours
    { "", handover_t::none },
    { "../outside", handover_t::refused },
    { "..", handover_t::refused },
    { "/tmp/elsewhere", handover_t::refused },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.request);
    file("Existing/own.txt");
    file("Database.noindex/Main.plist", "main");
    file(".rebuild.tmp", c.request);
    EXPECT_EQ(controller::hand_over_pending_rebuild(support), c.result);
    EXPECT_EQ(content("Database.noindex/Main.plist"), "main");
    EXPECT_TRUE(exists(".rebuild.tmp")) << "the request stays";
    EXPECT_FALSE(exists(".rebuilding.tmp"));
    EXPECT_EQ(content("Existing/own.txt"), "x");
  }
}

// A start while another process uses the store (a second window of the
// program, a command run beside it) waits for the store's lock before it
// changes anything: a rebuild asked for meanwhile must not move the store
// away from under the process that has it open.
TEST_F(handover_test_t, a_start_beside_a_running_process_leaves_the_store_in_place)
{
  old_store();
  int const running = ::open((support + ".database_lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_NE(running, -1);
  ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);

  std::string const errors = support + "../" + path::name(support.substr(0, support.size() - 1)) + "-stderr.txt";
  {
    core_process_t second({ "--support", support, "list" }, errors);
    // It tries the lock once a second; the first failure is enough.
    for(int i = 0; i != 200 && path::content(errors).find("Lock on database failed") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(path::content(errors).find("Lock on database failed"), std::string::npos) << path::content(errors);
    EXPECT_EQ(content("Database.noindex/Main.plist"), "main") << path::content(errors);
    EXPECT_EQ(content("Messages.noindex/IMAP/account/INBOX.mailbox/Messages/1.eml"), "message");
    EXPECT_TRUE(exists(".rebuild.tmp"));
    EXPECT_FALSE(exists(".rebuilding.tmp"));
    EXPECT_TRUE(exists(".files_to_be_written.tmp"));
  }
  ::close(running);
  ::unlink(errors.c_str());
}

// kill -9 before each change on disk: the next start finishes the hand-over
// and ends in the same state as one that was never interrupted.
char const* kill_at = nullptr;

void kill_hook(char const* step)
{
  if(std::strcmp(step, kill_at) == 0)
    ::raise(SIGKILL);
}

TEST_F(handover_test_t, a_kill_at_any_step_is_finished_by_the_next_start)
{
  std::vector<char const*> const steps = { "make-target", "write-mark", "place-target", "finish-saves", "move-database", "make-messages", "move-imap",
    "rename-request", "remove-mark" };
  for(char const* step : steps)
  {
    SCOPED_TRACE(step);
    remove_tree(support);
    ASSERT_TRUE(path::make_dir(support));
    old_store();
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if(child == 0)
    {
      kill_at = step;
      controller::set_handover_hook(kill_hook);
      controller::hand_over_pending_rebuild(support);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    handover_t const resumed = controller::hand_over_pending_rebuild(support);
    // Killed just before the mark goes, the request was already renamed.
    EXPECT_EQ(resumed, std::strcmp(step, "remove-mark") == 0 ? handover_t::none : handover_t::handed);
    if(std::strcmp(step, "remove-mark") == 0)
      ASSERT_EQ(::unlink((support + "FilesForRebuilding/.rebuild-handover").c_str()), 0) << "left behind, harmless";
    expect_handed_over();
  }
}

} // namespace
} // namespace ks::test
