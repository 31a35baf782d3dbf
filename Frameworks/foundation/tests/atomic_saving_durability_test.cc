// What a power loss would leave: a model of the disk that only takes a change
// once it is synced (a file's bytes when the file is synced, a folder's names
// when the folder is). At every step of a save or of a recovery the power may
// go: the model is then what the next start finds, and the recovery run on it
// must give exactly the folder before the save or exactly the folder after
// it. When the save is done the model must match the folder: nothing of it is
// left for a power loss to undo.
//
// A commit syncs many files together, so between its steps the folder holds
// changes the disk has not taken yet; what matters is that none of them is
// relied on before it is synced, and that is what replaying each moment
// shows.
#include "file_test_support.h"
#include "helpers/crash_scenario.h"

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_markers.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/atomic_saving_steps.h>
#include <foundation/path.h>
#include <test_support/stderr_capture.h>
#include <platform/file_sync.h>
#include <platform/main_loop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using ks::test::read_file;
using ks::test::write_file;
namespace marker = atomic_saving::marker;
using crash_scenario::snapshot_t;

// A file is known by its inode and the time it was made, so that a number the
// file system hands out again is not taken for the file it named before.
struct identity_t {
  ino_t inode = 0;
  int64_t born = 0;
  bool folder = false;
  auto operator<=>(identity_t const&) const = default;
};

identity_t identity_of(std::string const& path)
{
  struct statx st{};
  if(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_TYPE, &st) != 0)
    return {};
  int64_t const born = (st.stx_mask & STATX_BTIME) ? int64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec : 0;
  return { st.stx_ino, born, S_ISDIR(st.stx_mode) };
}

using listing_t = std::map<std::string, identity_t>;

// The lock of the support folder is no part of any save: a start that finds
// it gone makes it again.
listing_t listing(std::string const& folder)
{
  listing_t names;
  if(DIR* dir = ::opendir(folder.c_str()))
  {
    while(dirent const* entry = ::readdir(dir))
    {
      std::string const name = entry->d_name;
      if(name != "." && name != ".." && name != ".database_lock")
        names[name] = identity_of(folder + "/" + name);
    }
    ::closedir(dir);
  }
  return names;
}

// What the next start would find: relative path to content ("" for a file
// whose bytes never reached the disk), folders ending in "/".
using image_t = std::map<std::string, std::string>;

// Disks differ in what they take along with a sync: only what was synced,
// or, as some file systems log it, a synced file's name in its folder too
// (while the folder's other changes may still be lost).
enum class disk_t { only_what_is_synced, names_with_files };

struct disk_model_t {
  std::string root;
  disk_t kind = disk_t::only_what_is_synced;
  std::map<std::string, listing_t> folders; // as last synced
  std::map<identity_t, std::string> files;  // contents as last synced
  std::set<std::string> dropped;            // syncs the disk ignores

  void take(std::string const& raw)
  {
    std::string const path = path::normalize(raw);
    if(dropped.count(path))
      return;
    struct stat st;
    if(::lstat(path.c_str(), &st) != 0)
      return;
    if(S_ISDIR(st.st_mode))
      folders[path] = listing(path);
    else if(S_ISREG(st.st_mode))
    {
      identity_t const id = identity_of(path);
      files[id] = read_file(path);
      auto const folder = folders.find(path::parent(path));
      if(kind == disk_t::names_with_files && folder != folders.end())
        folder->second[path::name(path)] = id;
    }
  }

  // Everything below the root, as if each item had just been synced.
  void take_all(std::string const& folder)
  {
    take(folder);
    for(auto const& [name, id] : listing(folder))
    {
      if(id.folder)
        take_all(folder + "/" + name);
      else
        take(folder + "/" + name);
    }
  }

  void add_to(image_t& image, std::string const& folder, std::string const& relative) const
  {
    auto const synced = folders.find(folder);
    if(synced == folders.end())
      return; // a folder whose names never reached the disk is empty
    for(auto const& [name, id] : synced->second)
    {
      if(id.folder)
      {
        image[relative + name + "/"];
        add_to(image, folder + "/" + name, relative + name + "/");
      }
      else
      {
        auto const content = files.find(id);
        image[relative + name] = content != files.end() ? content->second : std::string();
      }
    }
  }

  image_t image() const
  {
    image_t result;
    add_to(result, root, "");
    return result;
  }

  // What the model misses of the folder as the program sees it.
  void compare(std::string const& folder, std::vector<std::string>& lost)
  {
    auto const synced = folders.find(folder);
    if(synced == folders.end() || synced->second != listing(folder))
      lost.push_back("the names in " + folder);
    for(auto const& [name, id] : listing(folder))
    {
      std::string const entry = folder + "/" + name;
      if(id.folder)
        compare(entry, lost);
      else if(!files.count(id) || files[id] != read_file(entry))
        lost.push_back("the content of " + entry);
    }
  }
};

disk_model_t* model = nullptr;
std::vector<std::pair<std::string, image_t>>* moments = nullptr;

void on_sync(std::string const& path)
{
  if(model)
    model->take(path);
}

void on_step(char const* step, std::string const& path)
{
  if(model && moments)
    moments->emplace_back(std::string(step) + " " + path, model->image());
}

void write_image(std::string const& root, image_t const& image)
{
  for(auto const& [relative, content] : image)
  {
    if(relative.ends_with("/"))
      ::mkdir((root + "/" + relative).c_str(), 0700);
    else
      write_file(root + "/" + relative, content);
  }
}

// Batches sync their files in groups of three, so that a few files show
// what thousands do.
struct small_groups_t {
  size_t const previous = vez::file::detail::set_batch_hold_limit(3);
  ~small_groups_t() { vez::file::detail::set_batch_hold_limit(previous); }
};

class Durability : public testing::Test {
protected:
  void SetUp() override
  {
    root = path::normalize(dir.path + "/support");
    ::mkdir(root.c_str(), 0700);
    folder = root + "/";
    vez::application_t::set_support_path(root);
    vez::dispatch::main_loop::run_ready();
  }
  void TearDown() override
  {
    stop_watching();
    vez::application_t::reset();
  }

  // From here on only synced changes count; the syncs of `dropped` (paths
  // relative to the folder) never reach the disk.
  void watch(std::vector<std::string> const& dropped = {}, disk_t kind = disk_t::only_what_is_synced)
  {
    disk = disk_model_t();
    disk.root = root;
    disk.kind = kind;
    disk.take_all(root);
    for(auto const& name : dropped)
      disk.dropped.insert(path::normalize(folder + name));
    steps.clear();
    steps.emplace_back("start", disk.image());
    model = &disk;
    moments = &steps;
    vez::file::detail::set_sync_observer(&on_sync);
    atomic_saving::detail::set_step_hook(&on_step);
  }
  void stop_watching()
  {
    model = nullptr;
    moments = nullptr;
    vez::file::detail::set_sync_observer(nullptr);
    atomic_saving::detail::set_step_hook(nullptr);
  }

  snapshot_t state() const { return crash_scenario::snapshot(folder, false); }

  // What a power loss at each step, and at the end, leaves after the next
  // start's recovery that is not one of `allowed`; then what the model
  // misses of the folder now.
  std::vector<std::string> losses(std::vector<snapshot_t> const& allowed)
  {
    std::vector<std::string> lost;
    steps.emplace_back("end", disk.image());
    disk.compare(root, lost);
    stop_watching();
    snapshot_t const now = state();

    ks::test::stderr_capture_t const quiet; // the recovery reports what it finds
    for(auto const& [when, image] : steps)
    {
      ks::test::remove_tree(root);
      ::mkdir(root.c_str(), 0700);
      write_image(root, image);
      atomic_saving::handle_markers(folder);
      snapshot_t const after = state();
      if(std::find(allowed.begin(), allowed.end(), after) == allowed.end())
        lost.push_back("power lost before " + when);
    }
    // The folder as the program left it, for whatever the test looks at next.
    ks::test::remove_tree(root);
    ::mkdir(root.c_str(), 0700);
    for(auto const& [relative, content] : now)
    {
      if(relative.ends_with("/"))
        ::mkdir((folder + relative).c_str(), 0700);
      else
        write_file(folder + relative, content.substr(1, content.size() - 2));
    }
    return lost;
  }

  ks::test::scratch_t dir;
  std::string root;
  std::string folder;
  disk_model_t disk;
  std::vector<std::pair<std::string, image_t>> steps;
};

} // namespace

TEST_F(Durability, APowerLossAtAnyStepOfACommitLeavesTheOldOrTheNewFolder)
{
  for(disk_t const kind : { disk_t::only_what_is_synced, disk_t::names_with_files })
  {
    SCOPED_TRACE(kind == disk_t::names_with_files ? "names with files" : "only what is synced");
    ks::test::remove_tree(root);
    ::mkdir(root.c_str(), 0700);
    write_file(folder + "replaced.eml", "old");
    write_file(folder + "was-empty", "");
    write_file(folder + "gone.eml", "gone");
    write_file(folder + "moving.eml", "moving");
    write_file(folder + "notes", "notes");
    snapshot_t const old_state = state();

    atomic_saving::atomic_saving_t saving(folder);
    saving.set_file("replaced.eml", std::string("new"));
    saving.set_file("was-empty", std::string("filled"));
    saving.set_file("Messages/INBOX/created.eml", std::string("created"));
    saving.set_file("gone.eml", std::string());
    saving.move_file_to_file("moving.eml", "Archive/2024/moving.eml");
    saving.set_attr("notes", "color", "red");
    saving.set_tags("notes", { "Red" });

    watch({}, kind);
    saving.commit();
    snapshot_t const new_state = state();
    EXPECT_EQ(losses({ old_state, new_state }), std::vector<std::string>());
    EXPECT_EQ(read_file(folder + "Messages/INBOX/created.eml"), "created");
    EXPECT_EQ(read_file(folder + "Archive/2024/moving.eml"), "moving");
  }
}

TEST_F(Durability, ManyNewFilesAreSyncedTogetherBeforeTheCommit)
{
  small_groups_t const groups;
  for(disk_t const kind : { disk_t::only_what_is_synced, disk_t::names_with_files })
  {
    SCOPED_TRACE(kind == disk_t::names_with_files ? "names with files" : "only what is synced");
    ks::test::remove_tree(root);
    ::mkdir(root.c_str(), 0700);
    crash_scenario::write_many_old_state(folder);
    snapshot_t const old_state = state();

    atomic_saving::atomic_saving_t saving(folder);
    crash_scenario::fill_many(saving);
    watch({}, kind);
    saving.commit();
    snapshot_t const new_state = state();
    EXPECT_EQ(losses({ old_state, new_state }), std::vector<std::string>());
    EXPECT_EQ(read_file(folder + "Messages/Sent/5.eml"), "Subject: sent 5\n\nnew\n");
  }
}

// The test sees a sync that goes missing: with the syncs of any one of these
// dropped, a power loss at some moment of the commit leaves neither folder.
TEST_F(Durability, EveryKindOfSyncTheCommitMakesIsNeeded)
{
  small_groups_t const groups;
  for(std::string const& dropped : std::vector<std::string>{
    "Messages/INBOX/3.eml",                                   // a new file, synced in a group
    "Messages/Sent/5.eml",                                    // a new file, synced at the end
    "Messages/INBOX",                                         // the folder of new files
    "Messages/Sent",                                          // a new folder of new files
    "Messages",                                               // the folder holding the new folder
    "Headers/subject.plist",                                  // a replaced file
    "Headers",                                                // the folder of backups and replaced files
    std::string(marker::written) + marker::backup_suffix,     // the written marker
  })
  {
    SCOPED_TRACE("dropped: " + dropped);
    ks::test::remove_tree(root);
    ::mkdir(root.c_str(), 0700);
    crash_scenario::write_many_old_state(folder);
    snapshot_t const old_state = state();

    atomic_saving::atomic_saving_t saving(folder);
    crash_scenario::fill_many(saving);
    watch({ dropped });
    saving.commit();
    snapshot_t const new_state = state();
    std::vector<std::string> const lost = losses({ old_state, new_state });
    EXPECT_TRUE(std::any_of(lost.begin(), lost.end(), [](std::string const& loss) { return loss.starts_with("power lost"); }))
      << testing::PrintToString(lost);
  }
}

TEST_F(Durability, RecoveryPutsEachChangeOnTheDiskBeforeItDropsAMarker)
{
  // Rolling back: a replaced file comes back, a created one and a copy go
  // (one with the empty backup of older builds, one with none).
  write_file(folder + "replaced", "new");
  write_file(folder + "replaced_backup", "old");
  write_file(folder + "created", "new");
  write_file(folder + "created_backup", "");
  write_file(folder + "created-without-backup", "ne");
  ::mkdir((folder + "Archive").c_str(), 0700);
  write_file(folder + "source", "moving");
  write_file(folder + "Archive/source", "moving");
  atomic_saving::save_marker(folder + marker::written, plist::dictionary_t{
    { "files", plist::array_t{ folder + "replaced", folder + "created", folder + "created-without-backup" } },
    { "created", plist::array_t{ folder + "created", folder + "created-without-backup" } } });
  atomic_saving::save_files_marker(folder + marker::moved, { folder + "source", folder + "Archive/source" });
  snapshot_t const rolled_back = {
    { "replaced", "'old'" },
    { "source", "'moving'" },
  };

  watch();
  atomic_saving::handle_markers(folder);
  EXPECT_EQ(state(), rolled_back);
  EXPECT_EQ(losses({ rolled_back }), std::vector<std::string>());

  // Rolling forward: backups and moved-from copies go.
  write_file(folder + "kept", "new");
  write_file(folder + "kept_backup", "old");
  atomic_saving::save_files_marker(folder + marker::deleted, { folder + "kept" });
  atomic_saving::save_files_marker(folder + marker::moved, { folder + "source", folder + "elsewhere" });
  snapshot_t const rolled_forward = {
    { "kept", "'new'" },
    { "replaced", "'old'" },
  };

  watch();
  atomic_saving::handle_markers(folder);
  EXPECT_EQ(state(), rolled_forward);
  EXPECT_EQ(losses({ rolled_forward }), std::vector<std::string>());
}

TEST_F(Durability, FilesWrittenInPlaceReachTheDiskBeforeTheCommit)
{
  // The store's column files are appended in place and committed by the
  // sizes in a file of the save.
  ::mkdir((folder + "Headers").c_str(), 0700);
  write_file(folder + "Headers/subject.cache", "one\n");
  write_file(folder + "Headers/subject.plist", "{ stringsFileSize = 4; }");
  snapshot_t const old_state = state();
  watch();
  std::FILE* appended = std::fopen((folder + "Headers/subject.cache").c_str(), "a");
  std::fputs("two\n", appended);
  std::fclose(appended);
  write_file(folder + "Headers/subject.offsets", "new file");

  atomic_saving::atomic_saving_t saving(folder);
  saving.sync_before_commit("Headers/subject.cache");
  saving.sync_before_commit(folder + "Headers/subject.offsets");
  saving.sync_before_commit("Headers/never-written");
  saving.set_file("Headers/subject.plist", std::string("{ stringsFileSize = 8; }"));
  EXPECT_FALSE(saving.empty());
  saving.commit();
  // A power loss before the commit leaves the appended bytes and the new
  // file beside the old sizes, which the store cuts back to and ignores.
  snapshot_t before_commit = old_state;
  before_commit["Headers/subject.cache"] = "'one\ntwo\n'";
  before_commit["Headers/subject.offsets"] = "'new file'";
  std::vector<std::string> lost = losses({ old_state, before_commit, state() });
  EXPECT_EQ(lost, std::vector<std::string>());
}
