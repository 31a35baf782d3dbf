#include "file_test_support.h"

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_markers.h>
#include <foundation/atomic_saving_steps.h>
#include <foundation/changes.h>
#include <foundation/path_attributes.h>
#include <foundation/path_tags.h>
#include <foundation/strict_io.h>
#include <platform/alert.h>
#include <platform/dispatch_queue.h>
#include <platform/main_loop.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace std::chrono_literals;

namespace {

using atomic_saving::atomic_saving_t;
using ks::test::lexists;
using ks::test::read_file;
using ks::test::write_file;

using ks::test::has_user_attributes;

// The markers present at each step of a commit.
std::vector<std::string>* seen_markers = nullptr;
std::string watched_folder;

void record_markers(char const* step, std::string const&)
{
  std::string present;
  for(char const* name : { atomic_saving::marker::written, atomic_saving::marker::moved, atomic_saving::marker::attributes,
    atomic_saving::marker::tags, atomic_saving::marker::deleted })
  {
    if(lexists(watched_folder + name))
      present += std::string(present.empty() ? "" : " ") + name;
  }
  seen_markers->push_back(std::string(step) + ": " + present);
}

// The backups present when the new contents are about to be synced.
std::vector<std::string>* seen_backups = nullptr;

void record_backups(char const* step, std::string const&)
{
  if(std::string(step) != "sync written files")
    return;
  for(char const* name : { "old.txt", "sub/dir/created.txt", "gone.txt", "never.txt" })
  {
    if(lexists(watched_folder + name + "_backup"))
      seen_backups->push_back(name);
  }
}

class AtomicSaving : public testing::Test {
protected:
  void SetUp() override
  {
    GTEST_FLAG_SET(death_test_style, "fast");
    folder = dir.path + "/";
    vez::application_t::set_support_path(dir.path);
    vez::dispatch::main_loop::run_ready();
  }
  void TearDown() override
  {
    atomic_saving::detail::set_step_hook(nullptr);
    vez::application_t::reset();
  }

  std::vector<std::string> leftovers() const
  {
    std::vector<std::string> found;
    for(auto const& name : { ".files_to_be_written.tmp", ".files_to_be_deleted.tmp", ".files_to_be_moved.tmp",
      ".attributes.tmp", ".tags.tmp" })
    {
      if(lexists(folder + name))
        found.push_back(name);
    }
    return found;
  }

  ks::test::scratch_t dir;
  std::string folder;
};

} // namespace

TEST_F(AtomicSaving, ContentIsTakenOverWithoutCopying)
{
  std::string text = "some content, longer than fits inside a string";
  char const* const buffer = text.data();
  atomic_saving::data_t const data(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(data.begin, buffer); // the very bytes the caller had
  EXPECT_EQ(data.size, 46u);
  EXPECT_EQ(std::string(data.begin, data.end), "some content, longer than fits inside a string");

  atomic_saving::data_t const copy = data;
  EXPECT_EQ(copy.begin, data.begin);

  std::vector<char> bytes = { 'a', 'b' };
  atomic_saving::data_t const from_bytes(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(from_bytes.size, 2u);
  EXPECT_TRUE(from_bytes.bytes && !from_bytes.text);

  std::string empty;
  atomic_saving::data_t const deletion(empty);
  EXPECT_EQ(deletion.size, 0u);
  EXPECT_EQ(deletion.begin, nullptr);
}

TEST_F(AtomicSaving, AddKeepsTheFirstContentAndSetTheLast)
{
  atomic_saving_t saving(folder);
  saving.add_file("a", std::string("first"));
  saving.add_file(folder + "a", std::string("second"));
  saving.set_file("b", std::string("first"));
  saving.set_file("b", std::string("second"));
  saving.set_file("/elsewhere/c", std::string("absolute"));

  auto const& files = saving.files_to_write();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(std::string(files.at(folder + "a").begin, files.at(folder + "a").end), "first");
  EXPECT_EQ(std::string(files.at(folder + "b").begin, files.at(folder + "b").end), "second");
  EXPECT_TRUE(files.count("/elsewhere/c"));
}

TEST_F(AtomicSaving, MovesCollapseAndCancel)
{
  using moves_t = std::map<std::string, std::string>;
  std::string const x = folder + "x", y = folder + "y", z = folder + "z";

  atomic_saving_t chain(folder);
  EXPECT_EQ(chain.move_file_to_file("x", "y"), x);
  EXPECT_EQ(chain.move_file_to_file("y", "z"), x);
  EXPECT_EQ(chain.moves_by_destination(), (moves_t{ { z, x } }));
  EXPECT_EQ(chain.moves_by_source(), (moves_t{ { x, z } }));

  atomic_saving_t back(folder);
  EXPECT_EQ(back.move_file_to_file("x", "y"), x);
  EXPECT_EQ(back.move_file_to_file("y", "x"), x);
  EXPECT_TRUE(back.moves_by_destination().empty());
  EXPECT_TRUE(back.moves_by_source().empty());

  // Whatever was scheduled for the file follows it.
  atomic_saving_t follow(folder);
  follow.set_file("x", std::string("content"));
  follow.set_attr("x", "color", "red");
  follow.set_tags("x", { "Red" });
  follow.move_file("x", folder + "sub");
  EXPECT_TRUE(follow.files_to_write().count(folder + "sub/x"));
  EXPECT_FALSE(follow.files_to_write().count(x));
  EXPECT_TRUE(follow.attributes_to_set().count(folder + "sub/x"));
  EXPECT_TRUE(follow.tags_to_set().count(folder + "sub/x"));

  // Deleting where a file was to be moved deletes it where it lies.
  atomic_saving_t drop(folder);
  drop.move_file_to_file("x", "y");
  drop.set_attr("y", "color", "red");
  drop.set_file("y", std::string());
  EXPECT_TRUE(drop.moves_by_destination().empty());
  EXPECT_TRUE(drop.moves_by_source().empty());
  EXPECT_TRUE(drop.attributes_to_set().empty());
  ASSERT_EQ(drop.files_to_write().size(), 1u);
  EXPECT_EQ(drop.files_to_write().begin()->first, x);
  EXPECT_EQ(drop.files_to_write().begin()->second.size, 0u);
}

TEST_F(AtomicSaving, MovesThatWouldLoseAFileAreFatal)
{
  // Two files swapping places, and two files moved onto one name.
  EXPECT_DEATH({
    atomic_saving_t saving(folder);
    saving.move_file_to_file("x", "y");
    saving.move_file_to_file("z", "x");
  }, testing::HasSubstr("Fatal: File move error.\n"));
  EXPECT_DEATH({
    atomic_saving_t saving(folder);
    saving.move_file_to_file("x", "y");
    saving.move_file_to_file("z", "y");
  }, testing::HasSubstr("Fatal: File move error.\n"));
  EXPECT_DEATH({
    atomic_saving_t saving(folder);
    saving.add_file("", std::string("abc"));
  }, testing::HasSubstr("Fatal: Asked to save file with no file name (size: 3)\n"));
}

TEST_F(AtomicSaving, CommitReplacesCreatesAndDeletes)
{
  write_file(folder + "old.txt", "old");
  write_file(folder + "gone.txt", "gone");
  atomic_saving_t saving(folder);
  saving.set_file("old.txt", std::string("new"));
  saving.set_file("sub/dir/created.txt", std::string("created"));
  saving.set_file("gone.txt", std::string());
  saving.set_file("never.txt", std::string());
  std::vector<std::string> backups;
  seen_backups = &backups;
  watched_folder = folder;
  atomic_saving::detail::set_step_hook(&record_backups);
  saving.commit();
  atomic_saving::detail::set_step_hook(nullptr);

  // Only what existed is kept aside; a roll-back deletes the new file.
  EXPECT_EQ(backups, (std::vector<std::string>{ "old.txt", "gone.txt" }));

  EXPECT_EQ(read_file(folder + "old.txt"), "new");
  EXPECT_EQ(read_file(folder + "sub/dir/created.txt"), "created");
  EXPECT_FALSE(lexists(folder + "gone.txt"));
  EXPECT_FALSE(lexists(folder + "never.txt"));
  for(auto const& name : { "old.txt", "sub/dir/created.txt", "gone.txt", "never.txt" })
    EXPECT_FALSE(lexists(folder + name + std::string("_backup"))) << name;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(saving.empty());
}

// Independent preparations run beside each other (each waits, up to a
// deadline, until all four have started) and every file and path they add
// is in the commit; one preparation that is not independent keeps them all
// in the order given, one at a time.
TEST_F(AtomicSaving, IndependentPreparationsRunBesideEachOther)
{
  for(bool const all_independent : { true, false })
  {
    SCOPED_TRACE(all_independent ? "independent" : "one in order");
    std::atomic<int> started{0};
    std::atomic<int> most_at_once{0};
    std::atomic<int> running{0};
    std::vector<int> order;
    std::mutex order_mutex;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(all_independent ? 20 : 0);
    atomic_saving_t saving(folder);
    for(int index = 0; index != 4; ++index)
    {
      saving.before_commit([&, index](atomic_saving_t& into) {
        int const now = ++running;
        for(int most = most_at_once.load(); now > most && !most_at_once.compare_exchange_weak(most, now);)
        {
        }
        ++started;
        while(started.load() < 4 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        into.set_file("column" + std::to_string(index), "appended " + std::to_string(index));
        into.sync_before_commit("column" + std::to_string(index));
        {
          std::lock_guard const lock(order_mutex);
          order.push_back(index);
        }
        --running;
      }, all_independent || index != 2);
    }
    saving.commit();
    EXPECT_EQ(most_at_once.load(), all_independent ? 4 : 1);
    if(!all_independent)
      EXPECT_EQ(order, (std::vector<int>{ 0, 1, 2, 3 }));
    for(int index = 0; index != 4; ++index)
      EXPECT_EQ(read_file(folder + "column" + std::to_string(index)), "appended " + std::to_string(index));
    EXPECT_TRUE(leftovers().empty());
  }
}

// On the save queue, the threads that run preparations beside each other
// work for that queue: a preparation that waits for the queued saves (as a
// corruption's rebuild does) goes on instead of waiting for its own save.
TEST_F(AtomicSaving, PreparationsBesideEachOtherOnTheSaveQueueMayWaitForTheSaves)
{
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto saving = std::make_shared<atomic_saving_t>(folder);
  for(int index = 0; index != 4; ++index)
  {
    saving->before_commit([&, index](atomic_saving_t& into) {
      // All four at once, so that helpers run some of them.
      ++started;
      while(started.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      atomic_saving::wait_for_pending_saves();
      into.set_file("column" + std::to_string(index), "appended");
      ++finished;
    }, true);
  }
  atomic_saving::run_in_background(saving);
  while(finished.load() != 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(finished.load(), 4);
  atomic_saving::wait_for_pending_saves();
  EXPECT_EQ(read_file(folder + "column3"), "appended");
}

// A private file has exactly its mode, new or replacing a file whose mode
// was wider, whatever the umask; other files keep the usual mode.
TEST_F(AtomicSaving, PrivateFilesGetTheirMode)
{
  write_file(folder + "private.plist", "old");
  ::chmod((folder + "private.plist").c_str(), 0644);
  mode_t const before = ::umask(0);
  for(char const* name : { "private.plist", "new-private.plist", "plain.txt" })
  {
    atomic_saving_t saving(folder);
    saving.set_file(name, std::string("text"));
    if(std::string(name) != "plain.txt")
      saving.set_file_mode(name, 0600);
    saving.commit();
  }
  ::umask(before);
  struct stat st{};
  ASSERT_EQ(::stat((folder + "private.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((folder + "new-private.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((folder + "plain.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(read_file(folder + "private.plist"), "text");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicSaving, MarkersFollowTheCommitSteps)
{
  write_file(folder + "existing", "x");
  atomic_saving_t saving(folder);
  saving.set_attr("existing", "color", "blue");
  saving.set_tags("existing", { "Blue" });

  std::vector<std::string> steps;
  seen_markers = &steps;
  watched_folder = folder;
  atomic_saving::detail::set_step_hook(&record_markers);
  saving.commit();
  atomic_saving::detail::set_step_hook(nullptr);

  // A commit with nothing but attribute changes still passes the point of
  // no return with an empty list of files.
  std::vector<std::string> const expected = {
    "write marker: ",
    "rename marker: ",
    "write marker: .files_to_be_written.tmp",
    "rename marker: .files_to_be_written.tmp",
    "write marker: .files_to_be_written.tmp .attributes.tmp",
    "rename marker: .files_to_be_written.tmp .attributes.tmp",
    "commit: .files_to_be_written.tmp .attributes.tmp .tags.tmp",
    "apply attributes: .attributes.tmp .tags.tmp .files_to_be_deleted.tmp",
    "delete marker: .attributes.tmp .tags.tmp .files_to_be_deleted.tmp",
    "apply tags: .tags.tmp .files_to_be_deleted.tmp",
    "delete marker: .tags.tmp .files_to_be_deleted.tmp",
    "delete backups: .files_to_be_deleted.tmp",
    "delete marker: .files_to_be_deleted.tmp",
  };
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(leftovers().empty());
  if(has_user_attributes(dir.path))
  {
    EXPECT_EQ(path::get_attr(folder + "existing", "color"), "blue");
    EXPECT_EQ(path::tags(folder + "existing"), (std::vector<std::string>{ "Blue" }));
  }
}

TEST_F(AtomicSaving, RewrittenFilesKeepTheirAttributesWithTheChanges)
{
  if(!has_user_attributes(dir.path))
    GTEST_SKIP() << "no extended attributes here";
  write_file(folder + "m.eml", "old");
  path::set_attr(folder + "m.eml", "keep", "k");
  path::set_attr(folder + "m.eml", "drop", "d");
  path::set_attr(folder + "m.eml", "change", "before");

  atomic_saving_t saving(folder);
  saving.set_file("m.eml", std::string("new"));
  saving.set_attr("m.eml", "drop", no_header_value);
  saving.set_attr("m.eml", "change", "after");
  saving.set_attr("m.eml", "add", "added");
  saving.commit();

  std::map<std::string, std::string> const expected = { { "add", "added" }, { "change", "after" }, { "keep", "k" } };
  EXPECT_EQ(path::attributes(folder + "m.eml"), expected);
  EXPECT_EQ(read_file(folder + "m.eml"), "new");
}

// A save of hundreds of files, as one of many new messages is: every file
// gets its own content, mode and attributes whatever thread wrote it, the
// replaced ones keep theirs, and an attribute for a file the save does not
// write is applied all the same.
TEST_F(AtomicSaving, ManyFilesGetTheirOwnContentModeAndAttributes)
{
  bool const attributes = has_user_attributes(dir.path);
  constexpr int count = 300;
  auto const name_of = [](int index) { return "box" + std::to_string(index % 3) + "/" + std::to_string(index) + ".eml"; };
  for(char const* box : { "box0", "box1", "box2" })
    ::mkdir((folder + box).c_str(), 0700);
  for(int index = 0; index < count; index += 10)
  {
    write_file(folder + name_of(index), "old");
    if(attributes)
      path::set_attr(folder + name_of(index), "kept", "k" + std::to_string(index));
  }
  write_file(folder + "other.eml", "untouched");

  mode_t const before = ::umask(0);
  atomic_saving_t saving(folder);
  for(int index = 0; index != count; ++index)
  {
    saving.set_file(name_of(index), "message " + std::to_string(index));
    if(index % 7 == 0)
      saving.set_file_mode(name_of(index), 0600);
    if(attributes && index % 5 == 0)
      saving.set_attr(name_of(index), "uid", std::to_string(index));
  }
  if(attributes)
    saving.set_attr("other.eml", "uid", "other");
  saving.commit();
  ::umask(before);

  for(int index = 0; index != count; ++index)
  {
    SCOPED_TRACE(name_of(index));
    std::string const path = folder + name_of(index);
    EXPECT_EQ(read_file(path), "message " + std::to_string(index));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A replaced file is a new one (the old became its backup).
    EXPECT_EQ(st.st_mode & 07777, index % 7 == 0 ? 0600u : 0664u);
    if(!attributes)
      continue;
    std::map<std::string, std::string> expected;
    if(index % 10 == 0)
      expected["kept"] = "k" + std::to_string(index);
    if(index % 5 == 0)
      expected["uid"] = std::to_string(index);
    EXPECT_EQ(path::attributes(path), expected);
    EXPECT_FALSE(lexists(path + "_backup"));
  }
  EXPECT_EQ(read_file(folder + "other.eml"), "untouched");
  if(attributes)
    EXPECT_EQ(path::attributes(folder + "other.eml"), (std::map<std::string, std::string>{ { "uid", "other" } }));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicSaving, MovesShareTheFileAndDeleteTheSource)
{
  ASSERT_TRUE(vez::strict_io::create_directory((folder + "Inbox").c_str()));
  ASSERT_TRUE(vez::strict_io::create_directory((folder + "Archive").c_str()));
  write_file(folder + "Inbox/1.eml", "one");
  write_file(folder + "Inbox/2.eml", "two");
  write_file(folder + "Archive/2.eml", "two, moved before");
  atomic_saving_t saving(folder);
  saving.move_file(folder + "Inbox/1.eml", folder + "Archive");
  saving.move_file(folder + "Inbox/2.eml", folder + "Archive");

  ks::test::stderr_capture_t capture;
  saving.commit();
  EXPECT_EQ(read_file(folder + "Archive/1.eml"), "one");
  EXPECT_FALSE(lexists(folder + "Inbox/1.eml"));
  // A destination of the same name already there: the move counts as done.
  EXPECT_EQ(read_file(folder + "Archive/2.eml"), "two, moved before");
  EXPECT_EQ(read_file(folder + "Inbox/2.eml"), "two");
  EXPECT_TRUE(leftovers().empty());
  // A volume that cannot clone is the ordinary case: the copy falls back
  // without a line.
  EXPECT_EQ(capture.text().find("loning"), std::string::npos) << capture.text();
}

TEST_F(AtomicSaving, MissingMoveSourcesBecomePlaceholders)
{
  atomic_saving_t saving(folder);
  saving.move_file_to_file("Inbox/lost.eml", "Archive/lost.eml");
  saving.move_file_to_file("Inbox/rewritten.eml", "Archive/rewritten.eml");
  saving.set_file("Archive/rewritten.eml", std::string("rewritten"));

  ks::test::stderr_capture_t capture;
  saving.commit();
  EXPECT_EQ(capture.text().find("rewritten.eml', but source"), std::string::npos);
  EXPECT_NE(capture.text().find("Warning: Moving '" + folder + "Inbox/lost.eml' to '" + folder + "Archive/lost.eml', but source does not exist.\n"),
    std::string::npos);
  EXPECT_TRUE(read_file(folder + "Archive/lost.eml").starts_with("X-Kestrion-Dummy-Message: atomic\n"));
  EXPECT_EQ(read_file(folder + "Archive/rewritten.eml"), "rewritten");
  EXPECT_FALSE(lexists(folder + "Inbox/lost.eml"));
}

TEST_F(AtomicSaving, MovingOntoAnotherExistingFileIsFatal)
{
  write_file(folder + "a.eml", "a");
  write_file(folder + "b.eml", "b");
  EXPECT_DEATH({
    atomic_saving_t saving(folder);
    saving.move_file_to_file("a.eml", "b.eml");
    saving.commit();
  }, testing::HasSubstr("Fatal: Moving '" + folder + "a.eml' to '" + folder + "b.eml', but destination already exists.\n"));
  EXPECT_EQ(read_file(folder + "a.eml"), "a");
  EXPECT_EQ(read_file(folder + "b.eml"), "b");
}

namespace {
std::string vanishing_path;
void remove_after_writing(char const* step, std::string const& path)
{
  if(std::string(step) == "written" && path == vanishing_path)
    ::unlink(path.c_str());
}
} // namespace

TEST_F(AtomicSaving, VanishedMessagesAreReplacedRightAway)
{
  // Something (say, a virus scanner) takes the file away as soon as it is
  // written; only message files are looked at.
  atomic_saving_t saving(folder);
  saving.set_file("new.eml", std::string("From: a@b\nContent-Type: text/plain\n\nbody\n"));
  vanishing_path = folder + "new.eml";
  atomic_saving::detail::set_step_hook(&remove_after_writing);
  ks::test::stderr_capture_t capture;
  saving.commit();
  atomic_saving::detail::set_step_hook(nullptr);

  EXPECT_TRUE(read_file(folder + "new.eml").starts_with("X-Kestrion-Dummy-Message: body\nFrom:\nContent-Type: text/plain; format=flowed; markup=markdown\n\n"));
  EXPECT_NE(capture.text().find("Warning: Saved message does not exist. Replacing with dummy file.\n"), std::string::npos);
}

TEST_F(AtomicSaving, BackgroundSavesCommitInOrderAndAreCounted)
{
  std::vector<std::shared_ptr<atomic_saving_t>> saves;
  for(int i = 0; i < 20; ++i)
  {
    auto saving = std::make_shared<atomic_saving_t>(folder);
    saving->set_file("counter", std::to_string(i));
    saves.push_back(saving);
  }
  // Hold the save queue so that all of them are pending at once.
  std::atomic<bool> release{false};
  atomic_saving::serial_queue().async([&]{ while(!release) std::this_thread::sleep_for(1ms); });
  for(auto const& saving : saves)
    atomic_saving::run_in_background(saving);
  EXPECT_EQ(atomic_saving::atomic_saves_count.load(), 20u);
  release = true;

  atomic_saving::wait_for_pending_saves();
  EXPECT_EQ(atomic_saving::atomic_saves_count.load(), 0u);
  EXPECT_EQ(read_file(folder + "counter"), "19");
  EXPECT_TRUE(leftovers().empty());
}

// Holds the save queue where a commit starts deleting its backups, for at
// most ten seconds, until released.
std::atomic<bool> cleanup_reached{false};
std::atomic<bool> cleanup_released{false};

void hold_cleanup(char const* step, std::string const&)
{
  if(std::string(step) != "delete backups")
    return;
  cleanup_reached = true;
  auto const limit = std::chrono::steady_clock::now() + 10s;
  while(!cleanup_released && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
}

// The wait for the commit point returns while the queue still deletes the
// backups: the new files and the marker of the committed save are on disk
// then, the state the recovery of a crash keeps. A save with nothing to
// write counts as committed too.
TEST_F(AtomicSaving, WaitingForTheCommitPointLeavesTheCleanUpToTheQueue)
{
  auto first = std::make_shared<atomic_saving_t>(folder);
  first->set_file("kept.txt", std::string("old"));
  atomic_saving::run_in_background(first);
  atomic_saving::wait_for_pending_saves();

  cleanup_reached = false;
  cleanup_released = false;
  atomic_saving::detail::set_step_hook(&hold_cleanup);
  auto second = std::make_shared<atomic_saving_t>(folder);
  second->set_file("kept.txt", std::string("new"));
  second->set_file("created.txt", std::string("created"));
  atomic_saving::run_in_background(second);
  atomic_saving::wait_for_committed_saves();

  // The marker of a committed save: the recovery after a crash now deletes
  // the backups and keeps the new files.
  EXPECT_EQ(read_file(folder + "kept.txt"), "new");
  EXPECT_EQ(read_file(folder + "created.txt"), "created");
  EXPECT_TRUE(lexists(folder + atomic_saving::marker::deleted));
  EXPECT_FALSE(lexists(folder + atomic_saving::marker::written));
  // The queue gets to the clean-up and is held there.
  auto const limit = std::chrono::steady_clock::now() + 10s;
  while(!cleanup_reached && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cleanup_reached.load());
  EXPECT_EQ(atomic_saving::atomic_saves_count.load(), 1u) << "the save is still on the queue";
  EXPECT_TRUE(lexists(folder + "kept.txt_backup"));

  cleanup_released = true;
  atomic_saving::wait_for_pending_saves();
  atomic_saving::detail::set_step_hook(nullptr);
  EXPECT_EQ(atomic_saving::atomic_saves_count.load(), 0u);
  EXPECT_FALSE(lexists(folder + "kept.txt_backup"));
  EXPECT_TRUE(leftovers().empty());

  auto nothing = std::make_shared<atomic_saving_t>(folder);
  atomic_saving::run_in_background(nothing);
  atomic_saving::wait_for_committed_saves();
  atomic_saving::wait_for_pending_saves();
  EXPECT_TRUE(leftovers().empty());
}

std::atomic<int> trims{0};

void count_trim()
{
  ++trims;
}

// A commit hands the allocator's free pages back, except while a hold
// exists; the last hold to go has them handed back once.
TEST_F(AtomicSaving, CommitsLeaveTheFreePagesAloneWhileHeld)
{
  atomic_saving::detail::set_trim_hook(count_trim);
  auto save = [&](int i) {
    auto saving = std::make_shared<atomic_saving_t>(folder);
    saving->set_file("counter", std::to_string(i));
    atomic_saving::run_in_background(saving);
    atomic_saving::wait_for_pending_saves();
  };
  save(0);
  EXPECT_EQ(trims.load(), 1);
  {
    atomic_saving::trim_hold_t const first;
    auto second = std::make_unique<atomic_saving::trim_hold_t>();
    save(1);
    second.reset();
    save(2);
    atomic_saving::serial_queue().sync([] { });
    EXPECT_EQ(trims.load(), 1) << "a hold is left";
  }
  atomic_saving::serial_queue().sync([] { });
  EXPECT_EQ(trims.load(), 2);
  EXPECT_EQ(read_file(folder + "counter"), "2");
  atomic_saving::detail::set_trim_hook(nullptr);
}

TEST_F(AtomicSaving, WaitingForSavesStillAnswersTheirAlerts)
{
  // The commit fails to write and must ask the user on the main thread
  // while the main thread waits for the commit.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto const handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = { 4096, saved.rlim_max };
  ::setrlimit(RLIMIT_FSIZE, &limit);

  std::atomic<int> asked{0};
  std::atomic<bool> asked_on_main{false};
  auto const previous = vez::alert::set_service([&](vez::alert::request_t const&) {
    ++asked;
    asked_on_main = vez::dispatch::is_main_thread();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    return vez::alert::first_button;
  });

  auto saving = std::make_shared<atomic_saving_t>(folder);
  std::string const big(100000, 'x');
  saving->set_file("big", std::string(big));
  ks::test::stderr_capture_t capture;
  atomic_saving::run_in_background(saving);

  std::atomic<bool> finished{false};
  std::thread watchdog([&]{
    for(int i = 0; i < 500 && !finished; ++i)
      std::this_thread::sleep_for(10ms);
    if(!finished)
      std::abort(); // a deadlock would hang the whole test run
  });
  atomic_saving::wait_for_pending_saves();
  finished = true;
  watchdog.join();

  vez::alert::set_service(previous);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);

  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(asked_on_main);
  EXPECT_EQ(read_file(folder + "big"), big);
  EXPECT_TRUE(leftovers().empty());
}

namespace {

struct settings_t : changes_t {
  settings_t() : changes_t("settings") { }
  void save(atomic_saving::atomic_saving_t&) override { }
  void edit() { report_change(); }
};

} // namespace

TEST_F(AtomicSaving, ChangesAreReportedOnceAndNotLostBeforeRegistration)
{
  settings_t settings;
  int reports = 0;
  void* seen_user_data = nullptr;
  int token = 0;

  settings.edit(); // before anyone listens
  settings.edit();
  EXPECT_TRUE(settings.changed);
  settings.set_changes_callback_info({ [&](changes_t* object, void* user_data) {
    EXPECT_EQ(object, &settings);
    seen_user_data = user_data;
    ++reports;
  }, &token });
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(seen_user_data, &token);

  settings.edit();
  EXPECT_EQ(reports, 1); // still unsaved: no second report
  settings.changed = false;
  settings.changes_suppressed = 1;
  settings.edit();
  EXPECT_EQ(reports, 1);
  settings.changes_suppressed = 0;
  settings.edit();
  EXPECT_EQ(reports, 2);
}
