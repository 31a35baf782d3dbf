// Kills a real commit at every step it takes on disk, runs the recovery of
// the next start, and checks that the folder holds exactly its old or exactly
// its new content: old when the commit was killed before its point of no
// return, new after it.
#include "file_test_support.h"
#include "helpers/crash_scenario.h"

#include <foundation/application.h>
#include <foundation/atomic_saving_markers.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/plist_writer.h>
#include <test_support/exec_strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct run_result_t {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd)
{
  std::string text;
  char buffer[4096];
  for(ssize_t len; (len = ::read(fd, buffer, sizeof(buffer))) > 0; )
    text.append(buffer, len);
  return text;
}

// Runs the helper program and waits for it (its output is small, so reading
// one pipe after the other cannot block it).
run_result_t run_helper(std::vector<std::string> const& arguments)
{
  run_result_t result;
  int out[2], err[2];
  if(::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> args = { ks::test::build_path("Frameworks/foundation/atomic_saving_crash") };
  args.insert(args.end(), arguments.begin(), arguments.end());
  ks::test::exec_strings_t const argv(std::move(args));

  pid_t pid = -1;
  int const rc = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if(rc == 0)
  {
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    ::waitpid(pid, &result.status, 0);
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

using ks::test::lines_of;

bool killed(int status)
{
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool exited_cleanly(int status)
{
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using ks::test::has_user_attributes;

crash_scenario::snapshot_t expected_new_state(bool with_attributes)
{
  auto attributes = [&](std::string const& text) { return with_attributes ? text : std::string(); };
  return {
    { "Archive/", "folder" },
    { "Archive/2.eml", "'Subject: two\n\nmoved body\n'" },
    { "Messages/", "folder" },
    { "Messages/1.eml", "'Subject: one\n\nnew body\n'" + attributes(" [user.com.kestrion.flags=seen,answered] [user.com.kestrion.keep=kept]") },
    { "Messages/4.eml", "'Subject: four\n\nnew message\n'" + attributes(" [user.xdg.tags=Red]") },
    { "deep/", "folder" },
    { "deep/a/", "folder" },
    { "deep/a/b/", "folder" },
    { "deep/a/b/new.txt", "'new in new folders'" },
    { "notes.txt", "'notes'" + attributes(" [user.com.kestrion.color=blue] [user.xdg.tags=Blue,Work]") },
    { "settings.plist", "'{ version = 2; }'" },
  };
}

class AtomicSavingCrash : public testing::Test {
protected:
  void SetUp() override
  {
    folder = dir.path + "/support/";
    reset_folder();
    vez::application_t::set_support_path(folder);
  }

  void reset_folder(void (*write_old_state)(std::string const&) = &crash_scenario::write_old_state)
  {
    ks::test::remove_tree(folder);
    ::mkdir(folder.c_str(), 0700);
    write_old_state(folder);
  }

  // Runs the commit of `mode` once through, then kills it before each of
  // its steps in turn: the recovery must leave the old folder when the
  // commit was killed up to its point of no return, the new one after it.
  void kill_at_every_step(std::string const& mode, void (*write_old_state)(std::string const&), crash_scenario::snapshot_t const& new_state)
  {
    reset_folder(write_old_state);
    crash_scenario::snapshot_t const old_state = crash_scenario::snapshot(folder);
    run_result_t const full = run_helper({ mode, folder, "0" });
    ASSERT_TRUE(exited_cleanly(full.status)) << full.err;
    ASSERT_EQ(crash_scenario::snapshot(folder), new_state) << full.err;
    std::vector<std::string> const steps = lines_of(full.out);
    size_t commit_step = 0;
    for(size_t i = 0; i < steps.size(); ++i)
    {
      if(steps[i].find(" commit ") != std::string::npos)
        commit_step = i + 1;
    }
    ASSERT_GT(commit_step, 1u);
    ASSERT_LT(commit_step, steps.size());

    for(size_t kill_at = 1; kill_at <= steps.size(); ++kill_at)
    {
      SCOPED_TRACE("killed before step " + steps[kill_at - 1]);
      reset_folder(write_old_state);
      run_result_t const crashed = run_helper({ mode, folder, std::to_string(kill_at) });
      ASSERT_TRUE(killed(crashed.status)) << crashed.err;
      ASSERT_EQ(lines_of(crashed.out).size(), kill_at);

      atomic_saving::handle_markers(folder);
      EXPECT_EQ(crash_scenario::snapshot(folder), kill_at <= commit_step ? old_state : new_state);
    }
  }

  ks::test::scratch_t dir;
  std::string folder;
};

} // namespace

TEST_F(AtomicSavingCrash, EveryStateEndsWithTheOldOrTheNewContent)
{
  kill_at_every_step("commit", &crash_scenario::write_old_state, expected_new_state(has_user_attributes(folder)));
}

// New files have no backup and are synced in groups; a crash at any moment
// still leaves exactly one of the two folders.
TEST_F(AtomicSavingCrash, ManyNewFilesEndWithTheOldOrTheNewContent)
{
  bool const attributes = has_user_attributes(folder);
  crash_scenario::snapshot_t new_state = {
    { "Headers/", "folder" },
    { "Headers/subject.plist", "'{ size = 8; }'" },
    { "Messages/", "folder" },
    { "Messages/INBOX/", "folder" },
    { "Messages/INBOX/0.eml", "'Subject: 0\n\nold\n'" },
    { "Messages/Sent/", "folder" },
  };
  for(int i = 1; i <= 5; ++i)
  {
    std::string const n = std::to_string(i);
    new_state["Messages/INBOX/" + n + ".eml"] = "'Subject: " + n + "\n\nnew\n'" + (attributes && i == 2 ? " [user.com.kestrion.uid=2]" : "");
    new_state["Messages/Sent/" + n + ".eml"] = "'Subject: sent " + n + "\n\nnew\n'";
  }
  kill_at_every_step("commit-many", &crash_scenario::write_many_old_state, new_state);
}

// The copy at the new place shares the old file's storage where the volume
// allows: writing the new content there must leave the old file as it was.
TEST_F(AtomicSavingCrash, AMovedAndRewrittenFileEndsWithTheOldOrTheNewContent)
{
  std::string const flags = has_user_attributes(folder) ? " [user.com.kestrion.flags=seen]" : "";
  crash_scenario::snapshot_t const new_state = {
    { "Archive/", "folder" },
    { "Archive/2.eml", "'Subject: two\n\nedited body\n'" + flags },
  };
  kill_at_every_step("commit-moved", &crash_scenario::write_moved_old_state, new_state);
}

// A marker renamed while the disk refuses to sync its folder (a failing
// disk; some file systems refuse it when full) may not be on the disk: a
// power loss can take the rename back. Nothing may rely on it, so the save
// ends right there with the reason, every backup kept. The next start then
// finds the renamed marker and does what it says (the commit point completes
// the save); after a power loss, the old name, and the old folder comes back.
TEST_F(AtomicSavingCrash, ARenamedMarkerWhoseFolderCannotBeSyncedIsNotReliedOn)
{
  crash_scenario::snapshot_t const old_state = crash_scenario::snapshot(folder);
  crash_scenario::snapshot_t const new_state = expected_new_state(has_user_attributes(folder));
  run_result_t const full = run_helper({ "commit", folder, "0" });
  ASSERT_TRUE(exited_cleanly(full.status)) << full.err;
  std::vector<std::string> const steps = lines_of(full.out);

  std::string const written = folder + atomic_saving::marker::written;
  std::string const deleted = folder + atomic_saving::marker::deleted;
  struct row_t {
    std::string step;         // from this step on the folder's syncs fail
    std::string renamed;      // the marker the step renames
    std::string before;       // its name before
    bool completes;           // whether the next start, without a power loss, completes the save
  };
  row_t const rows[] = {
    { "rename marker " + written, written, written + atomic_saving::marker::backup_suffix, false },
    { "commit " + deleted, deleted, written, true },
  };
  for(row_t const& row : rows)
  {
    auto const at = std::find_if(steps.begin(), steps.end(), [&](std::string const& line) { return line.ends_with(" " + row.step); });
    ASSERT_NE(at, steps.end()) << row.step;
    std::string const number = at->substr(0, at->find(' '));
    for(bool const power_lost : { false, true })
    {
      SCOPED_TRACE(row.step + (power_lost ? ", then the power lost" : ""));
      reset_folder();
      run_result_t const refused = run_helper({ "commit-unsynced", folder, number });
      ASSERT_TRUE(WIFSIGNALED(refused.status) && WTERMSIG(refused.status) == SIGABRT) << refused.status << "\n" << refused.err;
      EXPECT_NE(refused.err.find("Fatal: Could not sync the folder of '" + row.renamed + "' to disk (Input/output error)"),
        std::string::npos) << refused.err;
      EXPECT_EQ(lines_of(refused.out).back(), *at) << "a step after the rename was taken";
      // The user's record of the end, no part of the save.
      ::unlink((folder + "abort.log").c_str());
      if(power_lost)
        ASSERT_EQ(::rename(row.renamed.c_str(), row.before.c_str()), 0);
      atomic_saving::handle_markers(folder);
      EXPECT_EQ(crash_scenario::snapshot(folder), row.completes && !power_lost ? new_state : old_state);
    }
  }
}

TEST_F(AtomicSavingCrash, RecoveryOfAnInterruptedRecoveryFinishesTheJob)
{
  // A crash during the roll-forward of the next start leaves a state that a
  // third start still completes.
  crash_scenario::snapshot_t const new_state = expected_new_state(has_user_attributes(folder));
  run_result_t const full = run_helper({ "commit", folder, "0" });
  std::vector<std::string> const steps = lines_of(full.out);
  size_t delete_backups = 0;
  for(size_t i = 0; i < steps.size(); ++i)
  {
    if(steps[i].find(" delete backups ") != std::string::npos)
      delete_backups = i + 1;
  }
  ASSERT_GT(delete_backups, 0u);

  reset_folder();
  ASSERT_TRUE(killed(run_helper({ "commit", folder, std::to_string(delete_backups) }).status));
  // Half of the backups are gone before the next crash.
  size_t removed = 0;
  for(auto const& [path, what] : crash_scenario::snapshot(folder))
  {
    if(path.size() > 7 && path.ends_with("_backup") && path[0] != '.' && removed++ % 2 == 0)
      ::unlink((folder + path).c_str());
  }
  atomic_saving::handle_markers(folder);
  EXPECT_EQ(crash_scenario::snapshot(folder), new_state);
}

TEST_F(AtomicSavingCrash, ASecondProcessGivesUpOnTheLockedFolder)
{
  // A save interrupted before its point of no return: the recovery would
  // restore the old settings.
  std::string const settings = folder + "settings.plist";
  ASSERT_EQ(::rename(settings.c_str(), (settings + "_backup").c_str()), 0);
  crash_scenario::put(settings, "half written");
  atomic_saving::save_files_marker(folder + atomic_saving::marker::written, { settings });

  // Another process holds the store.
  int const holder = ::open((folder + ".database_lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0664);
  ASSERT_NE(holder, -1);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  // It did nothing, and its status says so.
  run_result_t const refused = run_helper({ "recover", folder, "5" });
  EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 1) << refused.status;
  std::vector<std::string> lines = lines_of(refused.err);
  ASSERT_EQ(lines.size(), 13u) << refused.err;
  EXPECT_EQ(lines.back(), "Error: Giving up: the folder " + folder + " stays locked");
  lines.pop_back();
  for(auto const& line : lines)
    EXPECT_EQ(line, "Lock on database failed (" + folder + ".database_lock): Resource temporarily unavailable");
  EXPECT_EQ(ks::test::read_file(settings), "half written");

  ::close(holder);
  run_result_t const granted = run_helper({ "recover", folder, "5" });
  EXPECT_TRUE(exited_cleanly(granted.status)) << granted.err;
  EXPECT_EQ(ks::test::read_file(settings), "{ version = 1; }");
  EXPECT_FALSE(ks::test::lexists(folder + atomic_saving::marker::written));
}

// A power loss while an older build wrote a marker leaves it empty or torn.
// The program still starts, every time, and loses nothing.
TEST_F(AtomicSavingCrash, TornAndEmptyMarkersDoNotStopTheStart)
{
  std::string const settings = folder + "settings.plist";
  ASSERT_EQ(::rename(settings.c_str(), (settings + "_backup").c_str()), 0);
  crash_scenario::put(settings, "half written");
  std::string const marker = plist::to_s(plist::dictionary_t{ { "version", "1.0" }, { "files", plist::array_t{ settings } } });
  crash_scenario::put(folder + atomic_saving::marker::written, marker.substr(0, marker.size() / 2));
  crash_scenario::put(folder + atomic_saving::marker::deleted + std::string("_backup"), "");

  for(int start = 0; start < 2; ++start)
  {
    run_result_t const run = run_helper({ "recover", folder, "5" });
    EXPECT_TRUE(exited_cleanly(run.status)) << run.err;
    EXPECT_EQ(run.err.find("Error: Cannot use the marker") != std::string::npos, start == 0) << run.err;
  }
  EXPECT_EQ(ks::test::read_file(settings), "half written");
  EXPECT_EQ(ks::test::read_file(settings + "_backup"), "{ version = 1; }");
  EXPECT_TRUE(ks::test::lexists(folder + atomic_saving::marker::written + std::string(".unreadable")));
  EXPECT_FALSE(ks::test::lexists(folder + atomic_saving::marker::written));
}
