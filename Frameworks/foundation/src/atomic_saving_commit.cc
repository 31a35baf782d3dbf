// The commit of a save. The order of the steps is what the recovery relies
// on: every change of the save is made while ".files_to_be_written.tmp"
// exists and every old version is still kept (so a crash rolls back), and
// everything left to do after that marker is renamed (the point of no
// return) can be done again from the markers (so a crash rolls forward).
//
// Each change is on the disk before a later step relies on it, but not
// sooner: the files of a save are synced together, not one by one. A save
// of many new messages would otherwise spend nearly all its time waiting for
// the disk (several syncs per file). What a power loss can leave before the
// point of no return is harmless because of the order: the written marker,
// synced before anything else changes, names every file of the save and the
// ones that did not exist yet; the previous versions are renamed to their
// backups, and those renames synced, before any new content is written; a
// roll-back restores every backup and deletes every file that did not exist,
// whatever part of its content reached the disk. Before the point of no
// return all new contents and the folders holding their names are synced.
#include "atomic_saving.h"
#include "atomic_saving_alerts.h"
#include "atomic_saving_markers.h"
#include "atomic_saving_steps.h"
#include "dummy_message.h"
#include "path.h"
#include "path_attributes.h"
#include "path_file_ops.h"
#include "path_tags.h"
#include "safe_write.h"
#include "strict_io.h"

#include <foundation/abort_log.h>
#include <foundation/text.h>
#include <platform/concurrent_for.h>
#include <platform/dispatch_queue.h>
#include <platform/file_copy.h>
#include <platform/file_sync.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace atomic_saving {
namespace {

// Set after the first failure: a volume that cannot clone or link costs one
// failed system call per process, not one per file. Used on the save queue only.
bool cloning_failed = false;
bool hard_link_failed = false;

char const empty_content[] = "";

// The most threads that write a save's files, and how many files each takes
// at the least (a small save is written by the save queue alone).
constexpr size_t max_writer_threads = 4;
constexpr size_t files_per_writer = 64;
// The same for the written marker's lookups of which files exist.
constexpr size_t lookups_per_thread = 256;

std::string backup_of(std::string const& path)
{
  return path + marker::backup_suffix;
}

// A copy-on-write copy with the source's metadata, as a new file.
bool clone_file(std::string const& source, std::string const& destination)
{
  int const from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if(from == -1)
    return false;
  struct stat st;
  int const to = ::fstat(from, &st) == 0 ? ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777) : -1;
  bool ok = to != -1 && ::ioctl(to, FICLONE, from) == 0;
  int const error = errno;
  if(to != -1)
    ::close(to);
  ::close(from);
  if(ok)
    vez::file::copy(source, destination, vez::file::copy_stat | vez::file::copy_xattr | vez::file::copy_acl);
  else if(to != -1)
    ::unlink(destination.c_str());
  errno = error;
  return ok;
}

// The volume (or file system) does not offer the kind of sharing asked for.
bool cannot_share(int error)
{
  return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV || error == ENOSYS || error == EPERM
    || error == EMLINK;
}

// Makes the destination a copy of the source, sharing its storage where the
// volume allows; the caller syncs it. A destination that the save writes
// as well must not be a hard link: writing it would change the source,
// which a roll-back needs as it was.
void share_storage(std::string const& source, std::string const& destination, bool may_link)
{
  if(!cloning_failed)
  {
    if(clone_file(source, destination))
      return;
    cloning_failed = true;
    // Most volumes cannot clone: the fallback below is the ordinary way
    // there and worth no line. Anything else may be a real fault.
    if(!cannot_share(errno))
      std::fprintf(stderr, "Note: Cloning '%s' to '%s' failed, copying instead: %s\n", source.c_str(), destination.c_str(),
        std::strerror(errno));
  }
  if(may_link && !hard_link_failed)
  {
    if(::link(source.c_str(), destination.c_str()) == 0)
      return;
    hard_link_failed = true;
    if(!cannot_share(errno))
      std::fprintf(stderr, "Note: Hard linking '%s' and '%s' failed, copying instead: %s\n", source.c_str(),
        destination.c_str(), std::strerror(errno));
  }

  std::string const content = path::content(source);
  if(is_no_header_value(content))
  {
    std::fprintf(stderr, "Fatal: Could not locate source for moving file (%s)\n.", source.c_str());
    std::abort();
  }
  path::_safe_set_content(destination, content.data(), content.data() + content.size(), true);
  // The attributes belong to the message as much as its bytes do.
  vez::file::copy(source, destination, vez::file::copy_xattr);
}

std::vector<std::string> strings_of(plist::array_t const& array)
{
  std::vector<std::string> result;
  for(auto const& item : array)
  {
    if(auto const* text = std::get_if<std::string>(&item))
      result.push_back(*text);
  }
  return result;
}

plist::dictionary_t as_dictionary(auto const& map)
{
  return plist::dictionary_t(map.begin(), map.end());
}

// A failed sync cannot be tried again (the system may have dropped the data),
// so the save ends here, before its point of no return: the next start rolls
// it back to the last completed save.
void sync_or_abort(vez::file::batch_t& batch)
{
  std::string failed;
  if(!batch.sync(&failed))
    log_abort("Could not sync '%s' to disk (%s)", failed.c_str(), std::strerror(errno));
}

} // namespace

void atomic_saving_t::make_move_destinations()
{
  for(auto it = _moves_by_destination.begin(); it != _moves_by_destination.end(); )
  {
    auto const& [destination, source] = *it;
    if(!vez::strict_io::exists(destination))
    {
      ++it;
      continue;
    }
    if(path::name(source) != path::name(destination))
      log_abort("Moving '%s' to '%s', but destination already exists.", source.c_str(), destination.c_str());
    _moves_by_source.erase(source);
    it = _moves_by_destination.erase(it);
  }
  if(_moves_by_destination.empty())
    return;

  std::vector<std::string> list;
  for(auto const& [destination, source] : _moves_by_destination)
  {
    list.push_back(source);
    list.push_back(destination);
  }
  save_files_marker(_folder + marker::moved, list);

  vez::file::batch_t copies;
  for(auto const& [destination, source] : _moves_by_destination)
  {
    detail::step("copy moved file", destination);
    if(!vez::strict_io::exists(source))
    {
      if(_files_to_write.count(destination))
        continue;
      std::fprintf(stderr, "Warning: Moving '%s' to '%s', but source does not exist.\n", source.c_str(), destination.c_str());
      if(!recreate_file(source, reason::move_source_missing))
        log_abort("Moving '%s' to '%s', but source does not exist.", source.c_str(), destination.c_str());
    }
    std::string const folder = path::parent(destination);
    while(!path::make_dir_synced(folder))
      path::warn_about_failed_saving_on_main_thread(text::format("Could not create folder: %s (%s).", folder.c_str(), std::strerror(errno)));
    share_storage(source, destination, !_files_to_write.count(destination));
    if(!copies.add(destination))
      log_abort("Could not sync '%s' to disk (%s)", destination.c_str(), std::strerror(errno));
  }
  detail::step("sync moved files", _folder);
  sync_or_abort(copies);
}

int atomic_saving_t::write_file(std::string const& path, data_t const& content, bool has_backup) const
{
  detail::step("write", path);
  auto const mode = _file_modes.find(path);
  int const fd = mode == _file_modes.end() ? path::safe_write_unsynced(path, content.begin, content.end)
                                           : path::safe_write_unsynced(path, content.begin, content.end, mode->second);
  detail::step("written", path);
  // The names of a save's files are normal already: no normalising of each
  // message's path to find its extension.
  if(path.ends_with(".eml") && !path::exists(path))
  {
    std::string const dummy = body_dummy_message(content.begin, content.end, reason::vanished_after_saving);
    std::fprintf(stderr, "Warning: Saved message does not exist. Replacing with dummy file.\n");
    path::_safe_set_content(path, dummy.data(), dummy.data() + dummy.size(), true);
  }

  detail::step("set attributes", path);
  set_attributes_of_written_file(path, has_backup);

  auto const tags = _tags_to_set.find(path);
  if(tags != _tags_to_set.end())
  {
    detail::step("set tags", path);
    if(!path::set_tags(path, strings_of(tags->second)))
      std::fprintf(stderr, "Error: Unable to set tags for new/updated file: '%s'; they are left out\n", path.c_str());
  }
  // Synced with the others once its attributes and tags are set: they are
  // the message's as much as its bytes.
  return fd;
}

void atomic_saving_t::set_attributes_of_written_file(std::string const& path, bool has_backup) const
{
  // The new version keeps the attributes of the old one, with this save's
  // changes applied.
  std::map<std::string, std::string> attributes;
  if(has_backup)
    attributes = path::attributes(backup_of(path));
  auto const changes = _attributes_to_set.find(path);
  if(changes != _attributes_to_set.end())
  {
    for(auto const& [name, value] : changes->second)
    {
      std::string text;
      plist::convert_to(value, text);
      if(is_no_header_value(text))
        attributes.erase(name);
      else
        attributes[name] = text;
    }
  }
  if(attributes.empty())
    return;

  while(!path::set_attributes(path, attributes))
  {
    std::fprintf(stderr, "Warning: Unable to set attributes (%zu) for new/updated file: '%s'\n", attributes.size(), path.c_str());
    for(auto const& [name, value] : attributes)
      std::fprintf(stderr, " %s: %s\n", name.c_str(), value.c_str());
    if(detail::ask_retry_for_existing_file(path))
      continue;
    if(!recreate_file(path, reason::attributes_of_written_file) || !path::set_attributes(path, attributes))
      std::fprintf(stderr, "Error: Unable to set attributes for new/updated file: '%s'; they are left out\n", path.c_str());
    break;
  }
}

void atomic_saving_t::back_up(std::string const& path)
{
  std::string const backup = backup_of(path);
  detail::step("back up", path);
  if(vez::strict_io::exists(backup))
  {
    std::fprintf(stderr, "Warning: A backup file already existed at: %s\n", backup.c_str());
    path::safe_delete(backup);
  }
  path::safe_rename_unsynced(path, backup);
}

std::set<std::string> atomic_saving_t::write_files(std::set<std::string> const& created)
{
  // Every previous version becomes a backup first, and the backups are on
  // the disk before any new content can be: a roll-back finds them all. A
  // file that the written marker lists as new needs none: a roll-back
  // deletes it.
  std::set<std::string> backed_up;
  std::vector<std::string> renamed;
  for(auto const& entry : _files_to_write)
  {
    std::string const& path = entry.first;
    // The marker has just looked these up. One that appeared since goes on
    // a roll-back with its backup all the same, and a commit replaces it.
    if(created.count(path))
      continue;
    if(vez::strict_io::exists(path))
    {
      back_up(path);
      renamed.push_back(path);
    }
    else
    {
      // The file went after the save began, by some other hand, and a
      // roll-back would not delete it: an empty backup, restored as an
      // empty file, keeps this save's content from staying.
      detail::step("back up", path);
      path::_safe_set_content(backup_of(path), empty_content, empty_content, true);
    }
    backed_up.insert(path);
  }
  if(!renamed.empty())
  {
    detail::step("sync backups", _folder);
    if(!vez::file::sync_parents(renamed))
      log_abort("Could not sync the folders of backups to disk (%s)", std::strerror(errno));
  }

  std::vector<std::map<std::string, data_t>::const_iterator> contents;
  for(auto it = _files_to_write.cbegin(); it != _files_to_write.cend(); ++it)
  {
    if(it->second.size != 0) // else a deletion: the file stays away
      contents.push_back(it);
  }
  if(contents.empty())
    return backed_up;

  // A save of many new messages writes them from a few threads at once:
  // creating and writing a file is mostly the file system's work, which
  // proceeds for several files together. Their order does not matter: each
  // is named in the written marker and synced before the point of no return.
  // The crash tests stop at every step, with nothing else in flight.
  size_t const threads = detail::has_step_hook() ? 1 : std::min(max_writer_threads, 1 + contents.size() / files_per_writer);
  vez::file::batch_t written;
  std::mutex batch_mutex;
  vez::concurrent_for(contents.size(), threads, [&](size_t index) {
    auto const& [path, content] = *contents[index];
    int const fd = write_file(path, content, backed_up.count(path) != 0);
    std::lock_guard const lock(batch_mutex);
    written.add(fd, path);
  });
  // Applied with the files: what is left is for files this save does not write.
  for(auto const& entry : contents)
  {
    _attributes_to_set.erase(entry->first);
    _tags_to_set.erase(entry->first);
  }
  detail::step("sync written files", _folder);
  sync_or_abort(written);
  return backed_up;
}

void atomic_saving_t::sync_files() const
{
  vez::file::batch_t batch;
  for(std::string const& path : _paths_to_sync)
  {
    if(!batch.add(path) && errno != ENOENT)
      log_abort("Could not sync '%s' to disk (%s)", path.c_str(), std::strerror(errno));
  }
  // The folders hold the names of files created or renamed since.
  sync_or_abort(batch);
}

std::set<std::string> atomic_saving_t::write_written_marker(std::string const& written) const
{
  // The files that do not exist yet are named: the recovery deletes them on a
  // roll-back, and restores every other one from its backup, even an empty one.
  std::vector<std::string> paths;
  for(auto const& entry : _files_to_write)
    paths.push_back(entry.first);
  // A save of many new messages looks up thousands of names, each the file
  // system's work: a few threads look at once (the crash tests stop at every
  // step, with nothing else in flight).
  std::vector<char> missing(paths.size());
  size_t const threads = detail::has_step_hook() ? 1 : std::min(max_writer_threads, 1 + paths.size() / lookups_per_thread);
  vez::concurrent_for(paths.size(), threads, [&](size_t index) { missing[index] = !vez::strict_io::exists(paths[index]); });
  std::set<std::string> created;
  plist::array_t created_list;
  for(size_t index = 0; index != paths.size(); ++index)
  {
    if(missing[index])
    {
      created.insert(created.end(), paths[index]);
      created_list.emplace_back(paths[index]);
    }
  }
  // The paths go into the marker's lists as they are, not copied again.
  plist::array_t files_list;
  files_list.reserve(paths.size());
  for(std::string& path : paths)
    files_list.emplace_back(std::move(path));
  plist::dictionary_t marker;
  marker.emplace("files", std::move(files_list));
  marker.emplace("created", std::move(created_list));
  save_marker(written, std::move(marker));
  return created;
}

void atomic_saving_t::commit()
{
  // What the writer appends in place comes first; the commit below then
  // syncs it before anything else, as it does for appends made earlier.
  prepare();
  if(empty())
  {
    // Preparations that found nothing to write (a column whose append
    // failed) leave nothing to commit.
    run_completions_here();
    return;
  }
  std::string const written = _folder + marker::written;
  std::string const deleted = _folder + marker::deleted;

  // What was written in place must be on disk before the files that commit
  // to it are; the written marker must be before any of them is written.
  // Neither needs the other, so the two wait for the disk together (the
  // crash tests, stopping at every step, take them one after the other).
  std::set<std::string> created;
  vez::concurrent_for(2, detail::has_step_hook() ? 1 : 2, [&](size_t index) {
    if(index == 0)
      sync_files();
    else
      created = write_written_marker(written);
  });

  make_move_destinations();
  std::set<std::string> const backed_up = write_files(created);

  if(!_attributes_to_set.empty())
    save_marker(_folder + marker::attributes, "attributes", as_dictionary(_attributes_to_set));
  if(!_tags_to_set.empty())
    save_marker(_folder + marker::tags, "tags", as_dictionary(_tags_to_set));

  detail::step("commit", deleted);
  path::safe_rename(written, deleted);
  passed_point_of_no_return();

  if(!_moves_by_destination.empty())
  {
    std::vector<std::string> sources;
    for(auto const& [destination, source] : _moves_by_destination)
    {
      if(!_files_to_write.count(source))
        sources.push_back(source);
    }
    // A source that resists stays behind as a copy; the marker must go, or
    // the next start would replay it over later saves.
    detail::step("delete moved files", _folder + marker::moved);
    vez::strict_io::delete_files(sources, "");
    detail::step("delete marker", _folder + marker::moved);
    path::safe_delete(_folder + marker::moved);
  }
  if(!_attributes_to_set.empty())
  {
    detail::step("apply attributes", _folder + marker::attributes);
    atomic_saving::set_attributes(as_dictionary(_attributes_to_set));
    detail::step("delete marker", _folder + marker::attributes);
    path::safe_delete(_folder + marker::attributes);
  }
  if(!_tags_to_set.empty())
  {
    detail::step("apply tags", _folder + marker::tags);
    atomic_saving::set_tags(as_dictionary(_tags_to_set));
    detail::step("delete marker", _folder + marker::tags);
    path::safe_delete(_folder + marker::tags);
  }

  // Only the backups this save made: a save of new messages would spend
  // longer failing to unlink a backup of each than writing its markers. The
  // recovery, which cannot know, deletes those of every file of the marker.
  detail::step("delete backups", deleted);
  vez::strict_io::delete_files(std::vector<std::string>(backed_up.begin(), backed_up.end()), marker::backup_suffix);
  detail::step("delete marker", deleted);
  path::safe_delete(deleted);

  _files_to_write.clear();
  _moves_by_destination.clear();
  _moves_by_source.clear();
  _attributes_to_set.clear();
  _tags_to_set.clear();
  run_completions_here();
}

void atomic_saving_t::run_completions_here()
{
  // run_in_background took them for the main queue; what is left was
  // committed on the main thread itself.
  if(_completions.empty() || !vez::dispatch::is_main_thread())
    return;
  std::vector<std::function<void()>> completions;
  completions.swap(_completions);
  for(auto const& completion : completions)
    completion();
}

} // namespace atomic_saving
