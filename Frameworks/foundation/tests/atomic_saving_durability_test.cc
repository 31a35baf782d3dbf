// What a power loss would leave: a model of the disk that only takes a change
// once it is synced (a file's bytes when the file is synced, a folder's names
// when the folder is). At every step of a save or of a recovery, and when it
// is done, the model must match the folder as the program sees it: whatever
// a later step relies on has reached the disk.
#include "file_test_support.h"

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_markers.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/atomic_saving_steps.h>
#include <foundation/path.h>
#include <platform/file_sync.h>
#include <platform/main_loop.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using ks::test::read_file;
using ks::test::write_file;
namespace marker = atomic_saving::marker;

using listing_t = std::map<std::string, ino_t>;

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
        names[name] = entry->d_ino;
    }
    ::closedir(dir);
  }
  return names;
}

struct disk_model_t {
  std::string root;
  std::map<std::string, listing_t> folders; // as last synced
  std::map<ino_t, std::string> files;       // contents as last synced
  std::vector<std::string> lost;            // what a power loss would undo

  void take(std::string const& raw)
  {
    std::string const path = path::normalize(raw);
    struct stat st;
    if(::lstat(path.c_str(), &st) != 0)
      return;
    if(S_ISDIR(st.st_mode))
      folders[path] = listing(path);
    else if(S_ISREG(st.st_mode))
      files[st.st_ino] = read_file(path);
  }

  // Everything below the root, as if each item had just been synced.
  void take_all(std::string const& folder)
  {
    take(folder);
    for(auto const& [name, inode] : listing(folder))
    {
      std::string const entry = folder + "/" + name;
      struct stat st;
      if(::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        take_all(entry);
      else
        take(entry);
    }
  }

  void compare(std::string const& when, std::string const& folder)
  {
    if(folders[folder] != listing(folder))
      lost.push_back(when + ": the names in " + folder);
    for(auto const& [name, inode] : listing(folder))
    {
      std::string const entry = folder + "/" + name;
      struct stat st;
      if(::lstat(entry.c_str(), &st) != 0)
        continue;
      if(S_ISDIR(st.st_mode))
        compare(when, entry);
      else if(S_ISREG(st.st_mode) && (!files.count(st.st_ino) || files[st.st_ino] != read_file(entry)))
        lost.push_back(when + ": the content of " + entry);
    }
  }
};

disk_model_t* model = nullptr;

void on_sync(std::string const& path)
{
  if(model)
    model->take(path);
}

void on_step(char const* step, std::string const& path)
{
  if(model)
    model->compare(std::string(step) + " " + path, model->root);
}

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

  // From here on only synced changes count.
  void watch()
  {
    disk = disk_model_t();
    disk.root = root;
    disk.take_all(root);
    model = &disk;
    vez::file::detail::set_sync_observer(&on_sync);
    atomic_saving::detail::set_step_hook(&on_step);
  }
  void stop_watching()
  {
    model = nullptr;
    vez::file::detail::set_sync_observer(nullptr);
    atomic_saving::detail::set_step_hook(nullptr);
  }
  std::vector<std::string> lost_at_end()
  {
    disk.compare("end", root);
    stop_watching();
    return disk.lost;
  }

  ks::test::scratch_t dir;
  std::string root;
  std::string folder;
  disk_model_t disk;
};

} // namespace

TEST_F(Durability, EveryStepOfACommitFindsTheEarlierOnesOnTheDisk)
{
  write_file(folder + "replaced.eml", "old");
  write_file(folder + "was-empty", "");
  write_file(folder + "gone.eml", "gone");
  write_file(folder + "moving.eml", "moving");
  write_file(folder + "notes", "notes");

  atomic_saving::atomic_saving_t saving(folder);
  saving.set_file("replaced.eml", std::string("new"));
  saving.set_file("was-empty", std::string("filled"));
  saving.set_file("Messages/INBOX/created.eml", std::string("created"));
  saving.set_file("gone.eml", std::string());
  saving.move_file_to_file("moving.eml", "Archive/2024/moving.eml");
  saving.set_attr("notes", "color", "red");
  saving.set_tags("notes", { "Red" });

  watch();
  saving.commit();
  EXPECT_EQ(lost_at_end(), std::vector<std::string>());
  EXPECT_EQ(read_file(folder + "Messages/INBOX/created.eml"), "created");
  EXPECT_EQ(read_file(folder + "Archive/2024/moving.eml"), "moving");
}

TEST_F(Durability, RecoveryPutsEachChangeOnTheDiskBeforeItDropsAMarker)
{
  // Rolling back: a replaced file comes back, a created one and a copy go.
  write_file(folder + "replaced", "new");
  write_file(folder + "replaced_backup", "old");
  write_file(folder + "created", "new");
  write_file(folder + "created_backup", "");
  ::mkdir((folder + "Archive").c_str(), 0700);
  write_file(folder + "source", "moving");
  write_file(folder + "Archive/source", "moving");
  atomic_saving::save_marker(folder + marker::written, plist::dictionary_t{
    { "files", plist::array_t{ folder + "replaced", folder + "created" } }, { "created", plist::array_t{ folder + "created" } } });
  atomic_saving::save_files_marker(folder + marker::moved, { folder + "source", folder + "Archive/source" });

  watch();
  atomic_saving::handle_markers(folder);
  EXPECT_EQ(lost_at_end(), std::vector<std::string>());
  EXPECT_EQ(read_file(folder + "replaced"), "old");
  EXPECT_FALSE(ks::test::lexists(folder + "created"));

  // Rolling forward: backups and moved-from copies go.
  write_file(folder + "kept", "new");
  write_file(folder + "kept_backup", "old");
  atomic_saving::save_files_marker(folder + marker::deleted, { folder + "kept" });
  atomic_saving::save_files_marker(folder + marker::moved, { folder + "source", folder + "elsewhere" });

  watch();
  atomic_saving::handle_markers(folder);
  EXPECT_EQ(lost_at_end(), std::vector<std::string>());
  EXPECT_FALSE(ks::test::lexists(folder + "kept_backup"));
  EXPECT_FALSE(ks::test::lexists(folder + "source"));
}

TEST_F(Durability, FilesWrittenInPlaceReachTheDiskBeforeTheCommit)
{
  // The store's column files are appended in place and committed by the
  // sizes in a file of the save.
  ::mkdir((folder + "Headers").c_str(), 0700);
  write_file(folder + "Headers/subject.cache", "one\n");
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
  EXPECT_EQ(lost_at_end(), std::vector<std::string>());
}
