/*
 * Saves and loads the small property-list markers that let an interrupted save be rolled back or
 * finished, and applies the attributes and tags of files. Saving goes through one function that
 * stamps a version, syncs the text under a second name and renames it into place; loading accepts
 * that same version and tells an absent marker from an unreadable one. The two appliers take a
 * dictionary keyed by file path, so they can run from a commit's own data or from a marker's. They
 * can be repeated, since each sets stated values on a path.
 */
#include "atomic_saving_markers.h"
#include "atomic_saving_steps.h"
#include "atomic_saving_alerts.h"
#include "dummy_message.h"
#include "path.h"
#include "path_attributes.h"
#include "path_tags.h"
#include "plist_writer.h"
#include "safe_write.h"
#include "strict_io.h"

#include <foundation/abort_log.h>
#include <platform/file_sync.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <unistd.h>

namespace atomic_saving {
namespace {

std::map<std::string, std::string> attribute_map(std::string const& path, plist::any_t const& value)
{
  std::map<std::string, std::string> result;
  plist::dictionary_t dictionary;
  if(!plist::convert_to(value, dictionary))
  {
    std::fprintf(stderr, "Warning: Ignoring attributes of '%s': not a dictionary\n", path.c_str());
    return result;
  }
  for(auto const& [name, item] : dictionary)
  {
    std::string text;
    // The kind is tested before converting, so a number or other non-string is left out whatever
    // convert_to would make of it. The remaining attributes still apply.
    if(item.index() == plist::kind_string && plist::convert_to(item, text))
      result.emplace(name, text);
    else
      std::fprintf(stderr, "Warning: Ignoring attribute '%s' of '%s': not a string\n", name.c_str(), path.c_str());
  }
  return result;
}

// Items that are not strings are dropped without a warning; order and duplicates stay as they
// were.
std::vector<std::string> tag_list(std::string const& path, plist::any_t const& value)
{
  std::vector<std::string> result;
  plist::array_t array;
  if(!plist::convert_to(value, array))
  {
    std::fprintf(stderr, "Warning: Ignoring tags of '%s': not an array\n", path.c_str());
    return result;
  }
  for(auto const& item : array)
  {
    std::string text;
    if(item.index() == plist::kind_string && plist::convert_to(item, text))
      result.push_back(text);
  }
  return result;
}

} // namespace

// The version replaces any entry of that name the caller passed. load_marker compares it with the
// same literal, so the two must change together. On return the marker is in place, which a commit
// relies on before it touches any file.
void save_marker(std::string const& path, plist::dictionary_t entries)
{
  // Taken by value: the written marker of a large save hands over its lists
  // of thousands of paths instead of having them copied once more.
  entries["version"] = "1.0";
  std::string const text = plist::to_s(entries);
  std::string const backup = path + marker::backup_suffix;

  // Written (and synced) under another name first, so the name of the marker
  // never stands for a half-written file. Only the marker's own name has to
  // reach the disk: the rename syncs its folder, and the other name is never
  // relied on (a start that finds it ignores it), so its folder is not synced
  // before the rename as well.
  detail::step("write marker", backup);
  int const fd = path::safe_write_unsynced(backup, text.data(), text.data() + text.size());
  if(!vez::file::sync(fd, backup))
    log_abort("Could not sync '%s' to disk (%s)", backup.c_str(), std::strerror(errno));
  ::close(fd);
  detail::step("rename marker", path);
  path::safe_rename(backup, path);
}

void save_marker(std::string const& path, std::string const& key, plist::any_t const& value)
{
  save_marker(path, plist::dictionary_t{ { key, value } });
}

// The order of the list is kept, and the moved marker depends on it: two moves give four strings,
// source, destination, source, destination.
void save_files_marker(std::string const& path, std::vector<std::string> const& files)
{
  save_marker(path, "files", plist::array_t(files.begin(), files.end()));
}

// The reason is filled in for an unreadable marker alone. The dictionary is overwritten whenever
// the file exists, so use it only when the state is loaded.
marker_state_t load_marker(std::string const& path, plist::dictionary_t& out, std::string& why)
{
  if(!vez::strict_io::exists(path))
    return marker_state_t::absent;
  out = plist::load(path);
  std::string version;
  plist::get_key_path(out, "version", version);
  if(version == "1.0")
    return marker_state_t::loaded;
  why = out.empty() ? "it is empty or cannot be read" : "it has version '" + version + "'";
  return marker_state_t::unreadable;
}

// A missing list counts as empty and succeeds. One wrong item fails the whole list, as skipping it
// would shift the pairs of a moved marker: "a", 5, "b" returns false with only "a" appended.
bool strings_of_marker(plist::dictionary_t const& marker, std::string const& key, std::vector<std::string>& out)
{
  plist::array_t const* items = plist::get_array(marker, key);
  if(!items)
    return true;
  for(auto const& item : *items)
  {
    if(item.index() != plist::kind_string)
      return false;
    out.push_back(std::get<std::string>(item));
  }
  return true;
}

marker_state_t load_files_marker(std::string const& path, std::vector<std::string>& out, std::string& why, std::string const& key)
{
  plist::dictionary_t marker;
  marker_state_t const state = load_marker(path, marker, why);
  if(state != marker_state_t::loaded)
    return state;
  if(strings_of_marker(marker, key, out))
    return state;
  why = "it lists something other than a path";
  return marker_state_t::unreadable;
}

// A file that exists is retried until it works or the user aborts, which ends the process with the
// marker still there. A missing file is recreated and tried once more, then given up, so one lost
// file cannot block the rest.
void set_attributes(plist::dictionary_t const& attributes)
{
  for(auto const& [path, value] : attributes)
  {
    std::map<std::string, std::string> const map = attribute_map(path, value);
    while(!path::set_attributes(path, map))
    {
      std::fprintf(stderr, "Warning: Unable to set attributes for file: '%s'\n", path.c_str());
      if(detail::ask_retry_for_existing_file(path))
        continue;
      if(!recreate_file(path, reason::attributes_of_file) || !path::set_attributes(path, map))
        std::fprintf(stderr, "Error: Unable to set attributes for file: '%s'; they are left out\n", path.c_str());
      break;
    }
    // Synced before returning, because commit deletes the marker next and nothing could then
    // repeat the change.
    vez::file::sync(path);
  }
}

void set_tags(plist::dictionary_t const& tags)
{
  for(auto const& [path, value] : tags)
  {
    std::vector<std::string> const list = tag_list(path, value);
    while(!path::set_tags(path, list))
    {
      std::fprintf(stderr, "Warning: Unable to set tag for file: '%s'. Retrying.\n", path.c_str());
      if(detail::ask_retry_for_existing_file(path))
        continue;
      if(!recreate_file(path, reason::tags_of_file) || !path::set_tags(path, list))
        std::fprintf(stderr, "Error: Unable to set tag for file: '%s'; it is left out\n", path.c_str());
      break;
    }
    vez::file::sync(path);
  }
}

} // namespace atomic_saving
