#include "fs_watch.h"

#include "path.h"
#include "user_defaults.h"

#include <platform/dispatch_queue.h>
#include <platform/log.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace fs {
namespace {

struct switches_t {
  bool debug = false;
  bool disabled = false;
};

std::mutex switches_mutex;
std::optional<switches_t> switches_read;

switches_t switches()
{
  std::lock_guard<std::mutex> lock(switches_mutex);
  if(!switches_read)
    switches_read = switches_t{vez::defaults::get_bool("KsDebugFileWatch"), vez::defaults::get_bool("KsDisableBundleWatching")};
  return *switches_read;
}

bool debugging()
{
  return switches().debug;
}

using path::is_below;
using path::is_within;

std::string absolute(std::string const& path)
{
  return path::normalize(path::is_absolute(path) ? path : path::join(path::cwd(), path));
}

struct file_info_t {
  std::string path;
  bool exists = false;
  uint16_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  file_info_t() = default;
  explicit file_info_t(std::string path_) : path(std::move(path_))
  {
    // A link counts as what it points to, so that a file or folder watched
    // through a link is seen to change; a dangling link is a file of its own.
    struct stat info;
    if(lstat(path.c_str(), &info) == 0) {
      struct stat target;
      if(S_ISLNK(info.st_mode) && stat(path.c_str(), &target) == 0)
        info = target;
      exists = true;
      mode = uint16_t(info.st_mode);
      device = info.st_dev;
      inode = info.st_ino;
      size = info.st_size;
      modified = info.st_mtim;
      changed = info.st_ctim;
    }
  }

  bool is_folder() const { return exists && S_ISDIR(mode); }

  bool same_as(file_info_t const& other) const
  {
    if(!exists || !other.exists)
      return exists == other.exists;
    // A file replaced by a rename within one tick of the file system's
    // coarse clock keeps both times: only its inode tells.
    return mode == other.mode && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// One watch. Created on the caller's thread; after that its fields are only
// touched on the main thread, where its events arrive.
struct record_t {
  std::string key; // the requested path, fixed, for unwatch on any thread
  std::unique_ptr<event_stream_t> stream;
  file_info_t requested;
  // The folder whose tree is watched, links resolved, and the same folder as
  // the caller named it: events are reported in the caller's terms.
  std::string observed;
  std::string observed_as_named;
  event_callback_t* callback = nullptr;
  event_id_t last_event_id = 0;
  // Cleared by unwatch, so that a callback that unwatches (and maybe deletes
  // itself) in the middle of a batch hears nothing more.
  std::atomic<bool> active{true};

  void handle(std::vector<stream_event_t> const& events);
  void match(std::string const& path, stream_event_t const& event);

  void rescan_all()
  {
    if(!active)
      return;
    last_event_id = current_event_id();
    callback->did_change(requested.path, requested.path, last_event_id, true);
  }
};

void record_t::handle(std::vector<stream_event_t> const& events)
{
  if(debugging())
    std::fprintf(stderr, "callback (%zu events)\n", events.size());

  std::optional<event_id_t> last;
  for(stream_event_t const& event : events) {
    if(!active)
      break;
    std::string path = event.path;
    if(debugging())
      std::fprintf(stderr, " path: %s\n", path.c_str());
    if(observed_as_named != observed)
      path = path::join(observed_as_named, path::relative_to(path, observed));
    if(path.size() > 1 && path.back() == '/')
      path.pop_back();
    match(path, event);
    last = event.id;
  }
  if(last)
    last_event_id = *last;
}

void record_t::match(std::string const& path, stream_event_t const& event)
{
  bool const recursive = event.must_scan_subdirs;
  std::string const& watched = requested.path;

  if(!requested.exists) {
    // Lost events above the path may have hidden its arrival.
    bool const lost = recursive && is_below(watched, path);
    if(is_within(path, path::parent(watched)) || lost) {
      requested = file_info_t(watched);
      if(requested.is_folder()) {
        if(is_within(path, watched))
          callback->did_change(path, watched, event.id, recursive);
        else if(lost)
          callback->did_change(watched, watched, event.id, true);
      } else if(requested.exists) {
        callback->did_change(watched, watched, event.id, recursive);
      }
    }
  } else if(requested.is_folder()) {
    if(is_within(path, watched))
      callback->did_change(path, watched, event.id, recursive);
  } else if(path == path::parent(watched) || path == observed) {
    // The observed folder is the resolved file's own folder when the file was
    // reached through a link.
    file_info_t fresh(watched);
    if(!fresh.same_as(requested)) {
      requested = std::move(fresh);
      callback->did_change(watched, watched, event.id, recursive);
    }
  }
}

// Never destroyed, like the inotify hub below it: records may still be
// released by destructors of other statics at exit.
struct events_t {
  std::mutex mutex;
  std::vector<std::shared_ptr<record_t>> watches;
};

events_t& events()
{
  static events_t* registry = new events_t;
  return *registry;
}

} // namespace

void reset_switches()
{
  std::lock_guard<std::mutex> lock(switches_mutex);
  switches_read.reset();
}

void watch(std::string const& path, event_callback_t* callback, event_id_t event_id, double latency)
{
  switches_t const settings = switches();
  if(settings.debug)
    std::fprintf(stderr, "watch (%llu, %f): %s\n", (unsigned long long)event_id, latency, path.c_str());
  if(!callback) {
    vez::log::error("Can’t observe ‘%s’ without a callback", path.c_str());
    return;
  }

  auto record = std::make_shared<record_t>();
  record->callback = callback;
  record->key = absolute(path);
  record->requested = file_info_t(record->key);

  // The stream watches resolved paths: inotify reports the folders it was
  // given, and links inside the tree are not followed.
  file_info_t const& requested = record->requested;
  std::string const target = resolve_existing(requested.path);
  if(requested.is_folder()) {
    record->observed = target;
    record->observed_as_named = requested.path;
  } else if(requested.exists) {
    record->observed = path::parent(target);
    struct stat info;
    bool const is_link = lstat(requested.path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    record->observed_as_named = is_link ? record->observed : path::parent(requested.path);
  } else {
    std::string ancestor = path::parent(requested.path);
    // Each step removes a component, so this ends at "/" at the latest.
    while(ancestor != "/" && !file_info_t(ancestor).is_folder())
      ancestor = path::parent(ancestor);
    record->observed = resolve_existing(ancestor);
    record->observed_as_named = ancestor;
  }

  std::weak_ptr<record_t> weak = record;
  record->stream = event_stream_t::create(record->observed, target, latency, [weak](std::vector<stream_event_t> const& batch){
    if(auto alive = weak.lock())
      alive->handle(batch);
  });
  if(!record->stream)
    vez::log::error("Can’t observe ‘%s’", path.c_str());

  record->last_event_id = current_event_id();
  {
    std::lock_guard<std::mutex> lock(events().mutex);
    events().watches.push_back(record);
  }

  if(record->stream && !settings.disabled) {
    if(!record->stream->start())
      vez::log::error("Can’t observe ‘%s’", path.c_str());
    // Without an event history the changes since `event_id` are unknown, so
    // the caller is asked to look at everything once.
    if(event_id != event_id_since_now) {
      if(vez::dispatch::is_main_thread()) {
        record->rescan_all();
      } else {
        vez::dispatch::main_queue().async([weak]{
          if(auto alive = weak.lock())
            alive->rescan_all();
        });
      }
    }
  }

  if(settings.debug)
    std::fprintf(stderr, " done: %s\n", path.c_str());
}

void unwatch(std::string const& path, event_callback_t* callback)
{
  std::string const requested = absolute(path);
  std::shared_ptr<record_t> removed; // released after the lock: that stops its stream
  {
    std::lock_guard<std::mutex> lock(events().mutex);
    auto& watches = events().watches;
    auto const found = std::find_if(watches.begin(), watches.end(), [&](std::shared_ptr<record_t> const& record){
      return record->key == requested && record->callback == callback;
    });
    if(found != watches.end()) {
      removed = std::move(*found);
      removed->active = false;
      watches.erase(found);
    }
  }
  if(!removed)
    vez::log::error("Not watching ‘%s’", path.c_str());
}

} // namespace fs
