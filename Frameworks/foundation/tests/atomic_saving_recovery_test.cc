/*
 * Lays out a folder by hand as a stopped save could leave it, runs the recovery of the next start
 * on it and checks which files, backups and markers remain. A `written` marker makes the recovery
 * roll back, a `deleted` marker makes it roll forward, and the moved, attributes and tags markers
 * follow that choice. The recovery is given nothing but the folder, so whatever it decides comes
 * from the disk and each file must be in place before the call. Its messages go to stderr, so
 * tests that check them start a capture before the call.
 */
#include "file_test_support.h"

#include <foundation/application.h>
#include <foundation/atomic_saving_markers.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/path_attributes.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include "defaults_test_support.h"
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

using ks::test::switch_on;
using ks::test::lexists;
using ks::test::read_file;
using ks::test::write_file;
namespace marker = atomic_saving::marker;

// `folder` is the one the recovery may change; `outside` lies beside it and stands for the rest of
// the disk. Both end in a slash, because the tests append bare file names to them.
class Recovery : public testing::Test {
protected:
  void SetUp() override
  {
    // The fast style forks and runs the statement at once, so the child works on the folder and
    // files the test has already made. The threadsafe style would start the program again and run
    // the test from its top.
    GTEST_FLAG_SET(death_test_style, "fast");
    folder = dir / "support/";
    outside = dir / "outside/";
    // A fatal failure here keeps the test body from running, so no test works on a folder that
    // could not be made.
    ASSERT_TRUE(ks::test::lexists(dir.path));
    ::mkdir(folder.c_str(), 0700);
    ::mkdir(outside.c_str(), 0700);
    // This path belongs to the process, not to the fixture, so TearDown has to reset it before
    // another test runs.
    vez::application_t::set_support_path(folder);
  }
  void TearDown() override { vez::application_t::reset(); }

  // Writes a marker with a single key. A rollback that must know which files are new needs "files"
  // and "created" in the same marker, so those tests call save_marker with a whole dictionary.
  void write_marker(char const* name, std::string const& key, plist::any_t const& value)
  {
    atomic_saving::save_marker(folder + name, key, value);
  }

  ks::test::scratch_t dir;
  std::string folder;
  std::string outside;
};

} // namespace

TEST_F(Recovery, AMissingFolderIsLeftAlone)
{
  atomic_saving::handle_markers(dir / "not-there/");
  // In a folder that exists the recovery leaves a .database_lock, as the next test shows; it must
  // not make the folder just to hold one.
  EXPECT_FALSE(lexists(dir / "not-there"));
}

TEST_F(Recovery, AnInterruptedMarkerIsDiscardedWithoutReplay)
{
  write_file(folder + "a", "a");
  write_file(folder + "a_backup", "old a");
  // The marker exists only under its "_backup" name, so it was never put in force. It lists "a",
  // and a_backup is there: a replay would turn the content into "old a".
  write_file(folder + marker::written + std::string("_backup"), plist::to_s(plist::dictionary_t{
    { "version", "1.0" }, { "files", plist::array_t{ folder + "a" } } }));

  atomic_saving::handle_markers(folder);
  EXPECT_EQ(read_file(folder + "a"), "a");
  EXPECT_FALSE(lexists(folder + marker::written + std::string("_backup")));
  EXPECT_TRUE(lexists(folder + ".database_lock"));
}

TEST_F(Recovery, RollingBackRestoresBackupsAndDeletesWhatWasNew)
{
  // A null `now` or `backup` means that file does not exist at the crash, and a null `after` means
  // it must be gone afterwards. "created" and "was-empty" look the same on disk, "new" with an
  // empty backup; only the `created` list tells that the first is to be deleted and the second to
  // become empty again.
  struct { char const* name; char const* now; char const* backup; char const* after; bool created; } const files[] = {
    { "replaced", "new", "old", "old", false },
    { "created", "new", "", nullptr, true },
    { "was-empty", "new", "", "", false },      // an empty file that existed stays
    { "created-not-written", nullptr, "", nullptr, true },
    { "created-without-backup", "partly writ", nullptr, nullptr, true }, // as this build makes them
    { "untouched", "same", nullptr, "same", false },
    { "deleted", nullptr, "deleted content", "deleted content", false },
  };
  plist::array_t listed, created;
  for(auto const& f : files)
  {
    if(f.now)
      write_file(folder + f.name, f.now);
    if(f.backup)
      write_file(folder + f.name + "_backup", f.backup);
    // Every row is listed, even "untouched", which has no backup and is not marked as created: the
    // save had not reached it yet, so its content must stay.
    listed.push_back(folder + f.name);
    if(f.created)
      created.push_back(folder + f.name);
  }
  ASSERT_TRUE(ks::test::lexists(folder));
  ::mkdir((folder + "Archive").c_str(), 0700);
  // A move that is under way has its content at both ends. Rolling back keeps the source and
  // removes the destination; rolling forward does the reverse.
  write_file(folder + "Inbox-1.eml", "moving");
  write_file(folder + "Archive/1.eml", "moving");
  write_file(folder + "notes", "notes");

  atomic_saving::save_marker(folder + marker::written, plist::dictionary_t{ { "files", listed }, { "created", created } });
  // The list is flat and read in pairs: source, destination, source, destination.
  write_marker(marker::moved, "files", plist::array_t{ folder + "Inbox-1.eml", folder + "Archive/1.eml" });
  write_marker(marker::attributes, "attributes", plist::dictionary_t{ { folder + "notes", plist::dictionary_t{ { "color", "red" } } } });
  write_marker(marker::tags, "tags", plist::dictionary_t{ { folder + "notes", plist::array_t{ "Red" } } });

  atomic_saving::handle_markers(folder);
  for(auto const& f : files)
  {
    if(f.after)
      EXPECT_EQ(read_file(folder + f.name), f.after) << f.name;
    else
      EXPECT_FALSE(lexists(folder + f.name)) << f.name;
    EXPECT_FALSE(lexists(folder + f.name + "_backup")) << f.name;
  }
  EXPECT_EQ(read_file(folder + "Inbox-1.eml"), "moving");
  EXPECT_FALSE(lexists(folder + "Archive")); // the copy and its emptied folder
  // The attributes marker holds values still to be set, so a rollback drops it without applying
  // them.
  EXPECT_EQ(path::get_attr(folder + "notes", "color"), no_header_value);
  // A marker left behind would make the next start replay a save that has already been undone.
  for(char const* name : { marker::written, marker::moved, marker::attributes, marker::tags })
    EXPECT_FALSE(lexists(folder + name)) << name;
}

TEST_F(Recovery, PathsOutsideTheFolderAreNeverTouched)
{
  // A damaged or planted marker names files elsewhere; only the paths
  // inside the folder are handled.
  write_file(outside + "victim", "precious");
  // An empty backup and an entry under "created" are what get a file deleted inside the folder, so
  // "victim" would be lost if its path were not checked.
  write_file(outside + "victim_backup", "");
  write_file(outside + "other", "other");
  // With content in the backup the danger is the other one: a restore would put "replacement" over
  // "other".
  write_file(outside + "other_backup", "replacement");
  write_file(folder + "inside", "new");
  write_file(folder + "inside_backup", "old");

  // The second path begins with the folder's own name and leaves it through "..", so comparing the
  // start of the text is not enough. The last one is inside and must still be restored: a refused
  // path does not end the replay.
  std::vector<std::string> const listed = {
    outside + "victim", folder + "../outside/other", "relative/path", folder + "inside" };
  atomic_saving::save_marker(folder + marker::written, plist::dictionary_t{
    { "files", plist::array_t(listed.begin(), listed.end()) }, { "created", plist::array_t{ outside + "victim" } } });
  // The outside path is the destination here, the end of a move that a rollback deletes.
  write_marker(marker::moved, "files", plist::array_t{ folder + "x", outside + "victim" });

  ks::test::stderr_capture_t capture;
  atomic_saving::handle_markers(folder);

  EXPECT_EQ(read_file(outside + "victim"), "precious");
  EXPECT_EQ(read_file(outside + "victim_backup"), "");
  EXPECT_EQ(read_file(outside + "other"), "other");
  EXPECT_EQ(read_file(outside + "other_backup"), "replacement");
  EXPECT_EQ(read_file(folder + "inside"), "old");
  EXPECT_FALSE(lexists(folder + marker::written));
  // The warning quotes each path as the marker has it, with the ".." still in it.
  for(auto const& path : { outside + "victim", folder + "../outside/other", std::string("relative/path") })
    EXPECT_NE(capture.text().find("Warning: Ignoring a path outside of " + folder + " in " + folder + marker::written + ": " + path + "\n"),
      std::string::npos) << path;
}

TEST_F(Recovery, RollingForwardLeavesOutsidePathsAlone)
{
  write_file(outside + "source", "kept");
  write_file(outside + "file_backup", "kept backup");
  write_file(folder + "file", "new");
  write_file(folder + "file_backup", "old");
  write_file(folder + "moved-from", "moved");
  write_file(folder + "moved-to", "moved");
  write_file(outside + "attributed", "a");

  // Rolling forward deletes the backups of listed files, so outside/file_backup is what this entry
  // puts at risk.
  atomic_saving::save_files_marker(folder + marker::deleted, { folder + "file", outside + "file" });
  // Two pairs: the first is inside and loses its source, the second has its source outside and
  // must keep it.
  write_marker(marker::moved, "files", plist::array_t{ folder + "moved-from", folder + "moved-to", outside + "source", folder + "y" });
  write_marker(marker::attributes, "attributes", plist::dictionary_t{ { outside + "attributed", plist::dictionary_t{ { "color", "red" } } } });

  ks::test::stderr_capture_t capture;
  atomic_saving::handle_markers(folder);
  EXPECT_EQ(read_file(folder + "file"), "new");
  EXPECT_FALSE(lexists(folder + "file_backup"));
  EXPECT_FALSE(lexists(folder + "moved-from"));
  EXPECT_EQ(read_file(folder + "moved-to"), "moved");
  EXPECT_EQ(read_file(outside + "source"), "kept");
  EXPECT_EQ(read_file(outside + "file_backup"), "kept backup");
  EXPECT_EQ(path::get_attr(outside + "attributed", "color"), no_header_value);
  EXPECT_FALSE(lexists(folder + marker::deleted));
}

// Markers of a build that did not know which files a save created: no
// backup is taken for "no file before", so nothing that may have existed is
// deleted.
TEST_F(Recovery, OlderMarkersRestoreEveryBackup)
{
  write_file(folder + "was-empty", "new");
  write_file(folder + "was-empty_backup", "");
  write_file(folder + "replaced", "new");
  write_file(folder + "replaced_backup", "old");
  // This call passes only the list of files, with nothing about which were created. The empty
  // backup of "was-empty" is therefore restored as an empty file, where an entry under "created"
  // would have the file deleted.
  atomic_saving::save_files_marker(folder + marker::written, { folder + "was-empty", folder + "replaced" });

  atomic_saving::handle_markers(folder);
  ASSERT_TRUE(lexists(folder + "was-empty"));
  EXPECT_EQ(read_file(folder + "was-empty"), "");
  EXPECT_EQ(read_file(folder + "replaced"), "old");
  EXPECT_FALSE(lexists(folder + "was-empty_backup"));
  EXPECT_FALSE(lexists(folder + marker::written));
}

// A marker that is empty or torn (a power loss while an older build wrote
// it), of another version or listing something else than paths never stops
// a start: it is set aside with a message, nothing it would have decided is
// done, and no file or backup is lost.
TEST_F(Recovery, UnreadableMarkersAreSetAsideAndTheStartGoesOn)
{
  // A valid marker, from which two of the cases are made: "torn" keeps its first half, "zeros" has
  // its full length but only NUL bytes. The last two cases can be parsed and are refused for what
  // they say.
  std::string const text = plist::to_s(plist::dictionary_t{ { "version", "1.0" }, { "files", plist::array_t{ folder + "file" } } });
  struct { char const* what; std::string content; std::string why; } const cases[] = {
    { "torn", text.substr(0, text.size() / 2), "it is empty or cannot be read" },
    { "empty", "", "it is empty or cannot be read" },
    { "zeros", std::string(text.size(), '\0'), "it is empty or cannot be read" },
    { "another version", "{ version = 2.0; files = (); }", "it has version '2.0'" },
    { "not paths", "{ version = 1.0; files = (a, (b)); }", "it lists something other than a path" },
  };
  // Under the first name a readable marker would restore "old", under the second it would delete
  // the backup; an unreadable one must do neither.
  for(char const* name : { marker::written, marker::deleted })
  {
    for(auto const& c : cases)
    {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      write_file(folder + "file", "new");
      write_file(folder + "file_backup", "old");
      write_file(folder + name, c.content);
      // This marker is intact but set aside too: without a usable main marker nothing tells which
      // end of the move to keep, so both stay.
      write_marker(marker::moved, "files", plist::array_t{ folder + "source", folder + "destination" });
      write_file(folder + "source", "moved");
      write_file(folder + "destination", "moved");

      ks::test::stderr_capture_t capture;
      atomic_saving::handle_markers(folder);
      std::string const report = capture.text();

      EXPECT_EQ(read_file(folder + "file"), "new");
      EXPECT_EQ(read_file(folder + "file_backup"), "old");
      EXPECT_EQ(read_file(folder + "source"), "moved");
      EXPECT_EQ(read_file(folder + "destination"), "moved");
      EXPECT_THAT(report, testing::HasSubstr("Error: Cannot use the marker " + folder + name + " (" + c.why));
      EXPECT_THAT(report, testing::HasSubstr("it is kept as " + folder + name + ".unreadable"));
      // The kept file must have the very bytes of the marker, the NULs included.
      EXPECT_EQ(read_file(folder + name + ".unreadable"), c.content);
      EXPECT_EQ(read_file(folder + marker::moved + ".unreadable").find("destination") != std::string::npos, true);
      for(char const* left : { marker::written, marker::deleted, marker::moved })
        EXPECT_FALSE(lexists(folder + left)) << left;

      // The next start finds nothing to stop at either.
      ks::test::stderr_capture_t quiet;
      // The .unreadable files are still there during this second run, so its silence shows that
      // they are not taken for markers.
      atomic_saving::handle_markers(folder);
      EXPECT_EQ(quiet.text(), "");
      // Removed so that the next case cannot pass on a file kept by this one.
      for(char const* kept : { name, marker::moved })
        ::unlink((folder + kept + ".unreadable").c_str());
    }
  }
}

// Past the point of no return a torn list of files still lets the rest of
// the save be completed: its attributes and tags are applied.
TEST_F(Recovery, ATornListAfterThePointOfNoReturnStillAppliesAttributes)
{
  write_file(folder + "notes", "notes");
  // The text breaks off inside a quoted path, so no list can be read from it. The name of the
  // marker alone still tells that the save had passed its turning point, which is enough to apply
  // the attributes.
  write_file(folder + marker::deleted, "{ version = 1.0; files = ( \"" + folder);
  write_marker(marker::attributes, "attributes", plist::dictionary_t{ { folder + "notes", plist::dictionary_t{ { "color", "red" } } } });

  ks::test::stderr_capture_t capture;
  atomic_saving::handle_markers(folder);
  EXPECT_THAT(capture.text(), testing::HasSubstr("Error: Cannot use the marker " + folder + marker::deleted));
  EXPECT_FALSE(lexists(folder + marker::attributes));
  // Some file systems take no user attributes; the probe limits the check to those that do.
  if(::setxattr((folder + "notes").c_str(), "user.probe", "1", 1, 0) == 0)
    EXPECT_EQ(path::get_attr(folder + "notes", "color"), "red");
}

// The commit renames one marker into the other; both at once tell nothing
// about what to do, so both are set aside and nothing is touched.
TEST_F(Recovery, MarkersNoSaveLeavesTogetherAreSetAside)
{
  write_file(folder + "file", "new");
  write_file(folder + "file_backup", "old");
  atomic_saving::save_files_marker(folder + marker::written, { folder + "file" });
  // Followed alone, `written` would bring back "old" and `deleted` would drop the backup that
  // holds it.
  atomic_saving::save_files_marker(folder + marker::deleted, { folder + "file" });

  ks::test::stderr_capture_t capture;
  atomic_saving::handle_markers(folder);
  EXPECT_THAT(capture.text(), testing::HasSubstr("exists as well"));
  EXPECT_EQ(read_file(folder + "file"), "new");
  EXPECT_EQ(read_file(folder + "file_backup"), "old");
  EXPECT_TRUE(lexists(folder + marker::written + std::string(".unreadable")));
  EXPECT_TRUE(lexists(folder + marker::deleted + std::string(".unreadable")));
}

TEST_F(Recovery, DeletingMarkersWithoutReplay)
{
  for(char const* name : { marker::written, marker::moved, marker::attributes, marker::tags, marker::deleted })
  {
    // Neither text lists a file, and "{" is not even a complete plist: the markers have to go by
    // their names, whatever they contain.
    write_file(folder + name, "{ version = 1.0; }");
    write_file(folder + name + std::string("_backup"), "{");
  }
  write_file(folder + "file_backup", "kept: only markers go");

  // The child is a fork of a process with threads (earlier tests of a whole
  // run leave the user defaults' writer and the pool's workers): the fork
  // copies every lock as it is, so no thread may be writing when it forks,
  // and the child, which allocates, would hang in an allocator lock a writing
  // thread held. The child ends with _exit(): exit() would write pending
  // defaults on a writer of its own, and the leak check would report the
  // parent's threads as "not suspended".
  ASSERT_TRUE(vez::defaults::flush());
  // The matcher compares the whole stderr of the child, so the order of the five lines counts, and
  // the "_backup" files must go without a line of their own. _exit() does not flush stdio, hence
  // the fflush() before it.
  EXPECT_EXIT({
    switch_on("KsDebugDisappearingFiles");
    atomic_saving::delete_markers(folder, false);
    std::fflush(stderr);
    ::_exit(0);
  }, testing::ExitedWithCode(0),
    testing::Eq("Deleting file: " + folder + marker::deleted + "\nDeleting file: " + folder + marker::written +
      "\nDeleting file: " + folder + marker::moved + "\nDeleting file: " + folder + marker::attributes +
      "\nDeleting file: " + folder + marker::tags + "\n"));

  // The child did the deleting, but it shares the disk with this process, so the result can be
  // checked here.
  for(char const* name : { marker::written, marker::moved, marker::attributes, marker::tags, marker::deleted })
  {
    EXPECT_FALSE(lexists(folder + name)) << name;
    EXPECT_FALSE(lexists(folder + name + std::string("_backup"))) << name;
  }
  EXPECT_TRUE(lexists(folder + "file_backup"));
}

TEST_F(Recovery, MarkersKeepPathsByteForByte)
{
  // Quotes, backslashes, braces and parentheses are plist syntax and must come back as plain text;
  // the latin1 name is not valid UTF-8 and must not be converted. The literal is split after \x9F
  // because the "e" that follows would be read as another hex digit.
  std::vector<std::string> const paths = {
    folder + "plain.eml",
    folder + "with space/and \"quotes\" and \\backslash",
    folder + "new\nline\tand tab",
    folder + "Gr\xC3\xBC\xC3\x9F""e \xE2\x80\x94 \xF0\x9F\x93\xA7.eml",
    folder + "latin1-\xE9t\xE9",
    folder + "{ braces = (parens); }",
  };
  atomic_saving::save_files_marker(folder + marker::written, paths);
  // Loading appends to the list it is given: "kept" stays first and the six paths follow, seven
  // entries in all.
  std::vector<std::string> loaded = { "kept" };
  std::string why;
  ASSERT_EQ(atomic_saving::load_files_marker(folder + marker::written, loaded, why), atomic_saving::marker_state_t::loaded);
  ASSERT_EQ(loaded.size(), paths.size() + 1);
  EXPECT_EQ(loaded[0], "kept");
  EXPECT_EQ(std::vector<std::string>(loaded.begin() + 1, loaded.end()), paths);

  std::vector<std::string> none;
  // A marker that does not exist has a state of its own, apart from one that cannot be read, and
  // leaves the list as it was.
  EXPECT_EQ(atomic_saving::load_files_marker(folder + marker::moved, none, why), atomic_saving::marker_state_t::absent);
  EXPECT_TRUE(none.empty());
}
