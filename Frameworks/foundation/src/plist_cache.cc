// The cache in memory: examining paths, following links, noticing changes
// and forgetting what is no longer reachable. The file forms are in
// plist_cache_file.cc.
#include "plist_cache.h"

#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <platform/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace plist {
namespace {

// A chain of links longer than this cannot be a real bundle layout (the
// kernel gives up after 40); resolution stops so that a cycle ends.
constexpr size_t max_link_hops = 40;

// Room that readlink is given; a target that fills it is refused.
constexpr size_t link_buffer_size = 1024;

// Sorting makes two scans of an unchanged folder compare equal whatever order the file system
// lists names in; reload_cached and refresh detect changes by that comparison.
std::vector<std::string> sorted_names(std::string const& folder, std::string const& glob)
{
  std::vector<std::string> names;
  for(dirent* entry : path::entries(folder, glob))
    names.emplace_back(entry->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

// The closing slash keeps siblings apart: "/a/" is a prefix of "/a/b" but not of "/ab". A root of
// "/" already ends in one and is not doubled.
std::string prefix_of_children(std::string const& folder)
{
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

} // namespace

std::string read_link(std::string const& path)
{
  char target[link_buffer_size];
  ssize_t const len = ::readlink(path.c_str(), target, sizeof(target));
  // readlink adds no terminator, so the length decides where the target ends. A result that fills
  // the buffer may have been cut short and is refused, which makes 1023 bytes the longest target
  // accepted.
  if(len > 0 && size_t(len) < sizeof(target))
    return std::string(target, len);

  char reason[128];
  if(len < 0)
    std::snprintf(reason, sizeof(reason), "%s", std::strerror(errno));
  else
    std::snprintf(reason, sizeof(reason), "Result outside allowed range %zd", len);
  vez::log::error("readlink(\"%s\"): %s", path.c_str(), reason);
  return no_header_value;
}

// A relative target counts from the folder holding the link, not from the working directory. The
// marker for an unreadable link is passed on, so callers must test for it before using the result
// as a path.
std::string cache_t::entry_t::resolved() const
{
  if(is_no_header_value(link))
    return no_header_value;
  return path::join(path::parent(path), link);
}

// The pattern is kept beside the names so that a later rescan lists the folder by the same rule.
void cache_t::entry_t::set_entries(std::vector<std::string> names, std::string const& glob_)
{
  entries = std::move(names);
  glob = glob_;
}

void cache_t::update_entries(entry_t& entry, std::string const& glob)
{
  entry.set_entries(sorted_names(entry.path, glob), glob);
}

cache_t::entry_t const* cache_t::find(std::string const& path) const
{
  auto it = _entries.find(path);
  return it == _entries.end() ? nullptr : &it->second;
}

// The result tells whether a cached folder was there to take the id, not whether the id changed.
// Only a different id marks the cache as dirty.
bool cache_t::set_event_id(std::string const& path, uint64_t event_id)
{
  auto it = _entries.find(path);
  if(it == _entries.end() || !it->second.is_directory())
    return false;
  if(it->second.event_id != event_id)
  {
    it->second.event_id = event_id;
    _dirty = true;
  }
  return true;
}

// Describes what is on disk without storing it; lookup does the storing. lstat is used so that a
// link is recorded as a link rather than as its target. A path that cannot be examined, or is
// neither folder, link nor regular file, stays of the missing type.
cache_t::entry_t cache_t::examine(std::string const& path, std::string const& glob)
{
  entry_t entry(path);
  entry.type = type_missing;

  struct stat st;
  if(::lstat(path.c_str(), &st) != 0)
    return entry;

  if(S_ISDIR(st.st_mode))
  {
    entry.type = type_directory;
    update_entries(entry, glob);
  }
  else if(S_ISLNK(st.st_mode))
  {
    entry.type = type_link;
    entry.link = read_link(path);
  }
  else if(S_ISREG(st.st_mode))
  {
    entry.type = type_file;
    entry.content = plist::load(path);
    if(_filter)
      entry.content = _filter(entry.content);
    // The time was taken before the file was read, so a write during the load leaves an older time
    // here and a later check sees the difference, as long as the seconds differ.
    entry.modified = st.st_mtime;
  }
  return entry;
}

// The disk is examined only on the first request, and a missing path is remembered too. For a
// folder already cached the glob argument has no effect; the names listed at the first visit stay.
cache_t::entry_t& cache_t::lookup(std::string const& path, std::string const& glob)
{
  auto it = _entries.find(path);
  if(it == _entries.end())
  {
    it = _entries.emplace(path, examine(path, glob)).first;
    _dirty = true;
  }
  return it->second;
}

// Follows links from entry to entry, caching each one on the way, which lets reachable walk the
// same chain later. When the target is unreadable or the chain too long, the link's own entry is
// returned, and examine gave that neither content nor names.
cache_t::entry_t const& cache_t::resolved(std::string const& path, std::string const& glob)
{
  entry_t* entry = &lookup(path, glob);
  for(size_t hops = 0; entry->is_link(); ++hops)
  {
    std::string const target = entry->resolved();
    if(is_no_header_value(target))
      break;
    // Forty links are followed; if the entry reached then is still a link, the walk stops. A pair
    // of links pointing at each other ends here.
    if(hops == max_link_hops)
    {
      vez::log::error("Too many levels of symbolic links: ‘%s’", path.c_str());
      break;
    }
    // Map nodes stay where they are while others are inserted, so the
    // pointer of an earlier link stays valid.
    entry = &lookup(target, glob);
  }
  return *entry;
}

dictionary_t cache_t::content(std::string const& path)
{
  auto it = _entries.find(path);
  // A remembered absence is dropped so that the lookup below asks the disk again and finds a file
  // created since.
  if(it != _entries.end() && it->second.is_missing())
  {
    vez::log::error("Content requested for missing item: ‘%s’", path.c_str());
    _entries.erase(it);
    _dirty = true;
  }
  return resolved(path, no_header_value).content;
}

std::vector<std::string> cache_t::entries(std::string const& path, std::string const& glob)
{
  entry_t const& entry = resolved(path, glob);
  std::vector<std::string> result;
  result.reserve(entry.entries.size());
  // Names are joined to the resolved folder, so asking through a link returns paths below its
  // target, not below the link.
  for(auto const& name : entry.entries)
    result.push_back(path::join(entry.path, name));
  return result;
}

bool cache_t::erase(std::string const& path)
{
  auto it = _entries.find(path);
  if(it == _entries.end())
    return false;

  if(it->second.is_directory())
  {
    std::string const parent = path::parent(path);
    // A path that is its own parent has no folder above it whose list could name it.
    auto up = parent != path ? _entries.find(parent) : _entries.end();
    if(up != _entries.end() && up->second.is_directory())
    {
      auto& names = up->second.entries;
      auto name = std::find(names.begin(), names.end(), path::name(path));
      if(name != names.end())
        names.erase(name);
    }

    std::string const prefix = prefix_of_children(path);
    _entries.erase(path);
    // The map is sorted, so everything below the folder forms one run starting at the prefix. The
    // folder itself is erased separately because siblings can sort in between: "/a", "/a-b",
    // "/a/c".
    auto first = _entries.lower_bound(prefix);
    auto last = first;
    while(last != _entries.end() && last->first.starts_with(prefix))
      ++last;
    _entries.erase(first, last);
  }
  else
  {
    _entries.erase(it);
  }
  _dirty = true;
  return true;
}

bool cache_t::reload(std::string const& path, bool recursive)
{
  // An event inside a folder applies to the nearest cached folder above it.
  std::string at = path;
  auto it = _entries.find(at);
  while(it == _entries.end())
  {
    if(at.empty() || at[0] != '/' || at == "/")
      return false;
    std::string parent = path::parent(at);
    // The path must get shorter at each step, otherwise the climb would not end.
    if(parent.size() >= at.size())
      return false;
    at = std::move(parent);
    it = _entries.find(at);
  }

  bool const changed = reload_cached(it, recursive);
  if(changed)
    _dirty = true;
  return changed;
}

// May erase the entry the iterator points to, so callers must not use it afterwards. It reports a
// change but leaves marking the cache as dirty to reload.
bool cache_t::reload_cached(std::map<std::string, entry_t>::iterator it, bool recursive)
{
  entry_t& entry = it->second;
  struct stat st;
  if(::lstat(entry.path.c_str(), &st) != 0)
  {
    if(entry.is_missing())
      return false;
    _entries.erase(it);
    return true;
  }

  if(S_ISDIR(st.st_mode) && entry.is_directory())
  {
    // A recursive reload compares against an empty list, so a folder that lists at least one name
    // reports a change even when its names are the same as before.
    std::vector<std::string> const old_names = recursive ? std::vector<std::string>() : entry.entries;
    update_entries(entry, entry.glob);
    bool changed = entry.entries != old_names;

    // Reloading a child never touches this entry, but keep the names apart
    // from the loop all the same.
    std::vector<std::string> const names = entry.entries;
    std::string const folder = entry.path;
    for(auto const& name : names)
    {
      auto child = _entries.find(path::join(folder, name));
      // Children not in the cache are left for a later lookup, and without recursive only files
      // are checked. The call stands before "|| changed" so that it still runs once a change has
      // been found.
      if(child != _entries.end() && (recursive || child->second.is_file()))
        changed = reload_cached(child, recursive) || changed;
    }
    return changed;
  }

  if(S_ISREG(st.st_mode) && entry.is_file() && entry.modified == st.st_mtime)
    return false;

  // The kind changed, the time changed, a link (whose target may have), or
  // something appeared where nothing was: the next lookup examines it afresh.
  _entries.erase(it);
  return true;
}

bool cache_t::refresh()
{
  // The paths are copied first because entries are erased during the walk.
  std::vector<std::string> paths;
  paths.reserve(_entries.size());
  for(auto const& [path, entry] : _entries)
    paths.push_back(path);

  bool changed = false;
  for(auto const& path : paths)
  {
    auto it = _entries.find(path);
    if(it == _entries.end())
      continue;
    entry_t& entry = it->second;

    struct stat st;
    bool const exists = ::lstat(path.c_str(), &st) == 0;
    // An entry goes unless its case below confirms it, so a path whose kind has changed is
    // dropped. Unlike reload_cached, a link is read again and kept while its target text is the
    // same.
    bool keep = false;
    if(entry.is_missing())
      keep = !exists;
    else if(entry.is_file())
      keep = exists && S_ISREG(st.st_mode) && entry.modified == st.st_mtime;
    else if(entry.is_link())
      keep = exists && S_ISLNK(st.st_mode) && read_link(path) == entry.link;
    else if(entry.is_directory() && exists && S_ISDIR(st.st_mode))
    {
      // A folder is updated in place rather than dropped, so its event id and glob survive.
      std::vector<std::string> const old_names = entry.entries;
      update_entries(entry, entry.glob);
      changed = changed || entry.entries != old_names;
      keep = true;
    }

    if(!keep)
    {
      _entries.erase(it);
      changed = true;
    }
  }
  if(changed)
    _dirty = true;
  return changed;
}

std::vector<std::string> cache_t::reachable(std::vector<std::string> const& roots) const
{
  // Depth first with a stack of our own: a cache read from a file may hold
  // chains far deeper than the call stack allows.
  std::vector<std::string> order;
  std::set<std::string> seen;
  // The stack hands out its last element first, so roots go in backwards to be visited in the
  // order given. Folder names below are reversed for the same reason.
  std::vector<std::string> pending(roots.rbegin(), roots.rend());
  while(!pending.empty())
  {
    std::string const path = std::move(pending.back());
    pending.pop_back();

    auto it = _entries.find(path);
    // Paths not in the cache are left out of the result, and the set of seen paths ends cycles of
    // links.
    if(it == _entries.end() || !seen.insert(path).second)
      continue;
    order.push_back(path);

    entry_t const& entry = it->second;
    if(entry.is_link())
    {
      std::string target = entry.resolved();
      if(has_header_value(target))
        pending.push_back(std::move(target));
    }
    else if(entry.is_directory())
    {
      for(auto name = entry.entries.rbegin(); name != entry.entries.rend(); ++name)
        pending.push_back(path::join(entry.path, *name));
    }
  }
  return order;
}

// Keeps just what the roots lead to through folders and links; with no roots the cache is emptied.
bool cache_t::cleanup(std::vector<std::string> const& roots)
{
  std::vector<std::string> const reached = reachable(roots);
  std::set<std::string> const keep(reached.begin(), reached.end());

  bool removed = false;
  for(auto it = _entries.begin(); it != _entries.end(); )
  {
    if(keep.count(it->first))
    {
      ++it;
      continue;
    }
    it = _entries.erase(it);
    removed = true;
  }
  if(removed)
    _dirty = true;
  return removed;
}

// False also when the path is already cached; the earlier entry then stays.
bool cache_t::add_loaded(entry_t entry)
{
  // Only absolute paths are ever asked about; anything else in a file is
  // damage and would only confuse the folder lookups.
  if(entry.type == type_unset || entry.path.empty() || entry.path[0] != '/')
    return false;
  // The key is copied out beforehand because the entry holding it is moved in the same call.
  std::string key = entry.path;
  return _entries.emplace(std::move(key), std::move(entry)).second;
}

} // namespace plist
