/*
 * Drives the handling of a damaged store through its outcomes (fatal exit, restart, rebuild,
 * reset) and the file size check that can report such damage. Handling a corruption ends the
 * process, so those calls run in forked children: what a child sets in memory is lost, while the
 * log, the marker files and moved folders stay on disk for the parent to inspect. The user's
 * answer and the relaunch are replaced by functions that return a preset action and print to
 * stderr, where the death test matchers read them.
 */
#include "file_test_support.h"

#include <foundation/application.h>
#include <foundation/corruption.h>
#include <foundation/file_size_check.h>
#include <foundation/strict_io.h>
#include <foundation/user_defaults.h>
#include "defaults_test_support.h"
#include <platform/alert.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using ks::test::switch_on;
using ks::test::lexists;
using ks::test::read_file;
using ks::test::write_file;

// The user's choice in the child process that handles the corruption.
int32_t chosen_action = 0;
// The action is read when the corruption is handled, so chosen_action must be set before
// corruption::handle() runs.
int32_t choose(std::string const&) { return chosen_action; }

// Prints to stderr because that is the stream a death test compares. It returns normally, so the
// exit code 0 expected afterwards comes from the handler itself.
void print_relaunch(std::string const& arguments)
{
  std::fprintf(stderr, "relaunch(%s)\n", arguments.c_str());
}

class Corruption : public testing::Test {
protected:
  void SetUp() override
  {
    // The fast style forks at the statement, so the child goes on with the parent's support folder
    // and the files prepared in it.
    GTEST_FLAG_SET(death_test_style, "fast");
    // One level below the scratch folder, which leaves room for a folder outside the support path
    // that is still cleaned up with the scratch.
    support = dir / "support";
    ::mkdir(support.c_str(), 0700);
    vez::application_t::set_support_path(support);
  }
  void TearDown() override
  {
    // The callback is global; without this reset, a later test that relies on nobody being there
    // to ask could find one.
    corruption::_callback = nullptr;
    vez::application_t::reset();
  }

  // Handles a corruption in a child process, as the user would choose.
  void handle_choosing(int32_t action, testing::Matcher<std::string const&> const& expected_output)
  {
    EXPECT_EXIT({
      ks::test::fixed_clock_t clock(1700000000); // 2023-11-14 22:13:20 UTC
      chosen_action = action;
      corruption::_callback = &choose;
      corruption::detail::set_relaunch(&print_relaunch);
      corruption::handle("Header column is broken");
    }, testing::ExitedWithCode(0), expected_output);
  }

  ks::test::scratch_t dir;
  std::string support;
};

} // namespace

TEST_F(Corruption, WithoutAnyoneToAskItIsFatal)
{
  EXPECT_DEATH(corruption::handle("Header column is broken"), testing::Eq("Database corruption error: Header column is broken\n"));
  // Without a callback the process dies before anything is logged, unlike the debug switch further
  // down, which does leave a log line.
  EXPECT_FALSE(lexists(support + "/database.log"));
}

TEST_F(Corruption, RestartOnlyLogsAndRelaunches)
{
  handle_choosing(corruption::restart_only, testing::Eq("relaunch(-disableSessionRestore NO)\n"));
  // An action that is not known is logged with its number and handled like a plain restart, after
  // a warning.
  handle_choosing(7, testing::Eq("Warning: Unknown action for handling corruption issue\nrelaunch(-disableSessionRestore NO)\n"));
  // Two children wrote these lines, so the log is appended to, not replaced. The number in
  // parentheses is the chosen action.
  EXPECT_EQ(read_file(support + "/database.log"),
    "2023-11-14 22:13:20: Header column is broken (42)\n"
    "2023-11-14 22:13:20: Header column is broken (7)\n");
  EXPECT_FALSE(lexists(support + "/.rebuild.tmp"));
}

TEST_F(Corruption, RebuildNamesAFreeFolderForTheOldStore)
{
  ::mkdir((support + "/FilesForRebuilding").c_str(), 0700);
  handle_choosing(corruption::rebuild_store, testing::HasSubstr("relaunch(-disableSessionRestore NO)\n"));
  // The plain name is taken by the folder made above, so the marker gets the next free one, with "
  // 2" added.
  EXPECT_EQ(read_file(support + "/.rebuild.tmp"), "FilesForRebuilding 2");

  // A rebuild under way already: only restart.
  ::unlink((support + "/.rebuild.tmp").c_str());
  write_file(support + "/.rebuilding.tmp", "FilesForRebuilding");
  handle_choosing(corruption::rebuild_store, testing::HasSubstr("relaunch(-disableSessionRestore NO)\n"));
  // The marker of the first half was unlinked above, so finding one here would mean that a second
  // rebuild had been requested.
  EXPECT_FALSE(lexists(support + "/.rebuild.tmp"));
}

TEST_F(Corruption, ResetMovesTheStoreToTheTrash)
{
  ks::test::temp_home_t home; // the Trash lives in there
  for(auto const& folder : { "/Messages/IMAP/account", "/Database.noindex", "/Old Store", "/Messages/Local" })
    ASSERT_TRUE(vez::strict_io::create_directory((support + folder).c_str()));
  // No folder has this name: the reset has only the marker itself to remove. The name in
  // .rebuilding.tmp does belong to a folder, which must go to the Trash too.
  write_file(support + "/.rebuild.tmp", "Ignored Name");
  write_file(support + "/.rebuilding.tmp", "Old Store");

  handle_choosing(corruption::reset_store, testing::HasSubstr("relaunch(-disableSessionRestore NO)\n"));
  for(auto const& gone : { "/Messages/IMAP", "/Database.noindex", "/Old Store", "/.rebuild.tmp", "/.rebuilding.tmp" })
    EXPECT_FALSE(lexists(support + gone)) << gone;
  EXPECT_TRUE(lexists(support + "/Messages/Local"));
  // IMAP is moved as a whole and lands under its last path component, so its account folder is
  // found below it, without "Messages".
  EXPECT_TRUE(lexists(home.data_home() + "/Trash/files/IMAP/account"));
  EXPECT_TRUE(lexists(home.data_home() + "/Trash/files/Old Store"));
}

TEST_F(Corruption, ResetNeverTrashesWhatARebuildMarkerPointsOutsideTo)
{
  ks::test::temp_home_t home;
  ASSERT_TRUE(vez::strict_io::create_directory((dir / "precious").c_str()));
  // Seen from the support folder this resolves to the sibling created above. Following it would
  // trash data that is not part of the store.
  write_file(support + "/.rebuilding.tmp", "../precious");
  handle_choosing(corruption::reset_store, testing::HasSubstr("Warning: Ignoring the folder name in " + support + "/.rebuilding.tmp"));
  EXPECT_TRUE(lexists(dir / "precious"));
}

TEST_F(Corruption, TheDebugSwitchTurnsEveryCorruptionIntoACrash)
{
  EXPECT_DEATH({
    switch_on("KsCrashOnDatabaseCorruption");
    chosen_action = corruption::reset_store;
    corruption::_callback = &choose;
    corruption::detail::set_relaunch(&print_relaunch);
    corruption::handle("Header column is broken");
  }, testing::Eq("Database corruption error: Header column is broken\n"));
  // The callback was still asked and its answer logged before the crash; the exact match above
  // shows that no relaunch followed.
  EXPECT_NE(read_file(support + "/database.log").find("Header column is broken (44)\n"), std::string::npos);
}

TEST_F(Corruption, TheAlertFormMapsButtonsToActions)
{
  // Captured by reference, so assigning a new value changes the next reply without installing
  // another service.
  int answer = vez::alert::first_button;
  auto const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    EXPECT_EQ(request.message, "broken");
    EXPECT_EQ(request.buttons.size(), 4u);
    return answer;
  });
  EXPECT_EQ(corruption::ask_with_alert("broken"), corruption::restart_only);
  answer = vez::alert::second_button;
  EXPECT_EQ(corruption::ask_with_alert("broken"), corruption::rebuild_store);
  answer = vez::alert::third_button;
  EXPECT_EQ(corruption::ask_with_alert("broken"), corruption::reset_store);
  // Must come before the last check, which needs the service that was there before and not the one
  // that answers with a button.
  vez::alert::set_service(previous);

  // Nobody to ask: quit without touching anything.
  EXPECT_EXIT(corruption::ask_with_alert("broken"), testing::ExitedWithCode(1), testing::HasSubstr("answering \"Quit\""));
}

TEST_F(Corruption, FileSizeCheck)
{
  std::string const file = dir / "column";
  write_file(file, std::string(20, 'c'));

  ks::test::stderr_capture_t capture;
  // A missing file is fine as long as nothing is expected in it; this call and the exact match of
  // 20 bytes must both stay silent.
  vez::strict_io::validate_file_size(dir / "missing", 0);
  vez::strict_io::validate_file_size(file, 20);
  EXPECT_EQ(capture.text(), "");

  // Longer: the tail of an append that a crash interrupted.
  vez::strict_io::validate_file_size(file, 10);
  EXPECT_EQ(read_file(file), std::string(10, 'c'));
  EXPECT_EQ(capture.text(), "Warning: File is larger than expected (20 > 10). This is normal behavior after a recent crash (" + file + ")\n");

  // A file that cannot be cut (here: open for reading only) keeps its tail;
  // the store never reads past the recorded size, and goes on.
  {
    ks::test::stderr_capture_t cut;
    FILE* read_only = std::fopen(file.c_str(), "r");
    ASSERT_NE(read_only, nullptr);
    // The file has 10 bytes by now and 4 are expected, so a cut is tried and fails on the
    // read-only stream; all 10 bytes remain.
    vez::strict_io::validate_file_size(file, read_only, 10, 4);
    std::fclose(read_only);
    EXPECT_THAT(cut.text(), testing::HasSubstr("Error: Failed to truncate file " + file + ": "));
    EXPECT_EQ(read_file(file), std::string(10, 'c'));
  }

  // A surplus can be cut off, but a missing byte cannot be restored: 10 bytes where 11 are
  // expected count as corruption, which is fatal here because no callback is set.
  EXPECT_DEATH(vez::strict_io::validate_file_size(file, 11),
    testing::Eq("Database corruption error: Real size is smaller than expected size (10 < 11): " + file + "\n"));
  EXPECT_DEATH(vez::strict_io::validate_file_size(dir / "missing", 1),
    testing::Eq("Database corruption error: File does not exist while expected size is greater than zero: " + dir / "missing" + "\n\n"));
}
