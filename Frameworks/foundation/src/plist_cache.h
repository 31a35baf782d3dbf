#pragma once
// What lies at each absolute path of the bundle folders: a file with its
// parsed content, a folder with its sorted names, a link with its target, or
// nothing; together with what tells whether it changed since (a file's
// modification time, a folder's event id). The cache is kept in a packed file
// between runs so that a restart need not re-read every bundle file.
//
// There is no lock: the owner calls it from one thread at a time.
//
// The file ("BundlesIndex.binary") is one packed Cap'n Proto 0.9 message of our
// own schema (plist_cache.capnp, compiled at build time; the generated header
// is included only by plist_cache_file.cc). It is read with explicit limits
// (8 Mi words traversal, nesting 64); every exception of the library is caught
// there, logged, and marks the cache dirty so that the owner writes a sound
// file. It is written beside the destination and renamed over it. inotify keeps
// no history between runs, so refresh checks every cached path against the disk
// (modification times, link targets, folder names).
#include <foundation/no_header_value.h>
#include <foundation/plist.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plist {

class cache_t {
public:
  enum type_t : int32_t {
    type_file = 0, type_directory = 1, type_link = 2, type_missing = 3,
    // A new entry before it is examined; never stored.
    type_unset = 4
  };

  struct entry_t {
    entry_t() = default;
    explicit entry_t(std::string path) : path(std::move(path)) { }

    bool is_file() const { return type == type_file; }
    bool is_directory() const { return type == type_directory; }
    bool is_link() const { return type == type_link; }
    bool is_missing() const { return type == type_missing; }

    // The link's target as a path: an absolute target as it is, a relative
    // one taken from the link's folder. The marker when the target could not
    // be read.
    std::string resolved() const;

    // Stores the names (sorted by the caller) and the glob that chose them.
    void set_entries(std::vector<std::string> names, std::string const& glob);

    std::string path;
    int32_t type = type_unset;
    std::string link;
    // The marker selects every name.
    std::string glob;
    // Seconds since 1970-01-01 UTC.
    int64_t modified = 0;
    // Kept for the owner, which compares it with the watcher's.
    uint64_t event_id = 0;
    dictionary_t content;
    std::vector<std::string> entries;

    bool operator==(entry_t const&) const = default;
  };

  // Applied to the content of every file as it is read from disk.
  using content_filter_t = std::function<dictionary_t(dictionary_t const&)>;

  cache_t() = default;
  explicit cache_t(content_filter_t filter) : _filter(std::move(filter)) { }

  void set_content_filter(content_filter_t filter) { _filter = std::move(filter); }

  // A copy of the content of the file the path leads to (empty for anything
  // else). A path cached as missing is examined again, after a log line.
  dictionary_t content(std::string const& path);

  // The full paths of the names of the folder the path leads to. A folder
  // already cached keeps the names and glob it was listed with.
  std::vector<std::string> entries(std::string const& path, std::string const& glob = no_header_value);

  // The entry for the path after following links; examines and caches what
  // is not cached yet. A chain of links that does not end gives its last link.
  entry_t const& resolved(std::string const& path, std::string const& glob = no_header_value);

  // Forgets the path; a folder with everything cached below it, and its name
  // in the parent's names. True when the path was cached.
  bool erase(std::string const& path);

  // Applies a change reported at the path: an uncached path goes to its
  // nearest cached folder; a changed file, link or kind is forgotten, a folder
  // re-listed (with `recursive`, cached subfolders too). True when anything
  // changed.
  bool reload(std::string const& path, bool recursive = false);

  // Checks every cached path against the disk, as after a time in which no
  // change was reported (the file watcher keeps no history between runs):
  // changed files, links and kinds are forgotten, folders re-listed. True when
  // anything changed.
  bool refresh();

  // Forgets every path that none of the roots reaches through folder names
  // and link targets. True when anything was removed.
  bool cleanup(std::vector<std::string> const& roots);

  // The older property-list form ("version" 2). Adds what is not cached yet.
  void load(std::string const& path);

  // The packed cache file. Adds what is not cached yet; a file that is
  // damaged or of another version is logged and marks the cache dirty, so
  // that the owner writes a sound one.
  void load_capnp(std::string const& path);

  // Replaces the cache file in one step; silently nothing when it cannot be
  // written.
  void save_capnp(std::string const& path) const;

  // Lists the entry's folder again with the glob.
  void update_entries(entry_t& entry, std::string const& glob);

  // Every cached path reachable from the path, each once, the path first.
  template <typename OutputIt>
  OutputIt copy_all(std::string const& path, OutputIt out) const
  {
    for(auto& reached : reachable({ path }))
      *out++ = std::move(reached);
    return out;
  }

  // Records the watcher's event id of a cached folder; false when the path is
  // not cached as a folder.
  bool set_event_id(std::string const& path, uint64_t event_id);

  // The cached entry itself (links not followed), or null.
  entry_t const* find(std::string const& path) const;
  std::map<std::string, entry_t> const& all() const { return _entries; }

  // Set by every change of the entries; the owner clears it after saving.
  bool dirty() const { return _dirty; }
  void set_dirty(bool flag) { _dirty = flag; }

private:
  entry_t& lookup(std::string const& path, std::string const& glob);
  entry_t examine(std::string const& path, std::string const& glob);
  bool reload_cached(std::map<std::string, entry_t>::iterator it, bool recursive);
  bool add_loaded(entry_t entry);
  std::vector<std::string> reachable(std::vector<std::string> const& roots) const;

  content_filter_t _filter;
  std::map<std::string, entry_t> _entries;
  bool _dirty = false;
};

// The target of the link, or the marker (after a log line) when it cannot be
// read or does not fit in 1023 bytes.
std::string read_link(std::string const& path);

} // namespace plist
