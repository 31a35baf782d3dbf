#include "fs_event_stream.h"

#include "path.h"
#include "text.h"

#include <platform/dispatch_fd_source.h>
#include <platform/dispatch_queue.h>
#include <platform/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs {
namespace {

// Folder-level changes only; IN_DONT_FOLLOW and IN_ONLYDIR make sure a link
// or a file that took a folder's place is never watched in its stead.
constexpr uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Reads per wake-up of the main loop: the descriptor is level-triggered, so a
// flood of events is worked off over several turns instead of holding the loop.
constexpr int max_reads_per_turn = 16;

std::atomic<std::size_t> max_folders{16384};

std::atomic<event_id_t>& id_counter()
{
  static std::atomic<event_id_t> counter(event_id_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  return counter;
}

event_id_t next_event_id()
{
  return ++id_counter();
}

using path::is_below;
using path::is_within;

std::string child_path(std::string const& dir, std::string const& name)
{
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool is_folder(std::string const& path, struct stat& info)
{
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct watched_t {
  int wd;
  dev_t dev;
  ino_t ino;
};

} // namespace

struct event_stream_t::core_t {
  std::string root;
  std::string target;
  double latency = 0;
  batch_handler_t handler;
  std::weak_ptr<core_t> self;

  // Everything below is guarded by the hub's mutex.
  bool active = false;
  bool reported = false; // a failure to watch is logged once per stream
  std::map<std::string, watched_t> watched;
  std::vector<stream_event_t> pending;
  vez::dispatch::work_item_t flush_item;

  // Folders on the way down to the target, and everything below it.
  bool is_relevant(std::string const& folder) const
  {
    return is_within(target, folder) || is_below(folder, target);
  }
};

namespace {

using core_t = event_stream_t::core_t;

class hub_t {
public:
  // Never destroyed: streams may be torn down by other objects' destructors
  // at exit, after function-local statics would already be gone.
  static hub_t& shared()
  {
    static hub_t* hub = new hub_t;
    return *hub;
  }

  std::mutex mutex;

  bool open()
  {
    if(_fd >= 0)
      return true;
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if(_fd < 0) {
      vez::log::error("Can’t create an inotify instance: %s", std::strerror(errno));
      return false;
    }
    _source = std::make_unique<vez::dispatch::fd_source_t>(_fd, vez::dispatch::fd_source_t::kind_t::read, vez::dispatch::main_queue(), [this]{
      std::lock_guard<std::mutex> lock(mutex);
      read_events();
    });
    return true;
  }

  void activate(core_t& core)
  {
    _cores.insert(&core);
    core.active = true;
    ensure_anchor(core, false);
  }

  void deactivate(core_t& core)
  {
    core.active = false;
    _cores.erase(&core);
    for(auto const& [path, entry] : core.watched)
      release(core, path, entry.wd);
    core.watched.clear();
    core.pending.clear();
    if(core.flush_item)
      core.flush_item.cancel();
    core.flush_item = {};
  }

private:
  hub_t() = default;

  struct user_t {
    core_t* core;
    std::string path;
  };

  // Watches the folders of the tree at `top` that the stream needs. With
  // `relist`, folders already watched are listed again for children that
  // went unnoticed (after an overflow); otherwise they are left alone.
  void add_tree(core_t& core, std::string const& top, bool emit, bool relist = false)
  {
    std::vector<std::string> stack{top};
    while(!stack.empty()) {
      std::string const dir = std::move(stack.back());
      stack.pop_back();

      struct stat info;
      if(!core.is_relevant(dir) || !is_folder(dir, info))
        continue;

      auto const known = core.watched.find(dir);
      bool const same = known != core.watched.end() && known->second.dev == info.st_dev && known->second.ino == info.st_ino;
      if(same && !relist)
        continue;
      if(!same) {
        if(known != core.watched.end()) {
          release(core, known->first, known->second.wd);
          core.watched.erase(known);
        }
        if(!add_watch(core, dir, info))
          continue;
      }

      bool has_entries = false;
      if(DIR* handle = opendir(dir.c_str())) {
        while(dirent* entry = readdir(handle)) {
          if(std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
          has_entries = true;
          if(entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
            stack.push_back(child_path(dir, entry->d_name));
        }
        closedir(handle);
      }
      // Entries made before the watch existed raised no event of their own.
      if(emit && has_entries && is_within(dir, core.root))
        post(core, dir, false);
    }

    // Once the root itself is watched, the folders above it are no longer needed.
    if(core.root != "/" && core.watched.count(core.root)) {
      std::string above = core.root;
      do {
        above = path::parent(above);
        auto const entry = core.watched.find(above);
        if(entry != core.watched.end()) {
          release(core, entry->first, entry->second.wd);
          core.watched.erase(entry);
        }
      } while(above != "/");
    }
  }

  bool add_watch(core_t& core, std::string const& dir, struct stat const& info)
  {
    if(core.watched.size() >= max_folders) {
      report(core, text::format("Not watching all folders below ‘%s’: more than %zu folders", core.root.c_str(), max_folders.load()));
      return false;
    }
    int const wd = inotify_add_watch(_fd, dir.c_str(), watch_mask);
    if(wd < 0) {
      int const error = errno;
      if(error == ENOSPC)
        report(core, text::format("Can’t watch ‘%s’: the system’s limit of inotify watches is reached (fs.inotify.max_user_watches)", dir.c_str()));
      else if(error != ENOENT && error != ENOTDIR)
        report(core, text::format("Can’t watch ‘%s’: %s", dir.c_str(), std::strerror(error)));
      return false;
    }
    core.watched[dir] = watched_t{wd, info.st_dev, info.st_ino};
    _users[wd].push_back(user_t{&core, dir});
    return true;
  }

  void report(core_t& core, std::string const& message)
  {
    if(core.reported)
      return;
    core.reported = true;
    vez::log::error("%s", message.c_str());
  }

  void release(core_t& core, std::string const& path, int wd)
  {
    auto const found = _users.find(wd);
    if(found == _users.end())
      return;
    std::erase_if(found->second, [&](user_t const& user){ return user.core == &core && user.path == path; });
    if(found->second.empty()) {
      _users.erase(found);
      inotify_rm_watch(_fd, wd); // EINVAL when the kernel already dropped it
    }
  }

  void drop_tree(core_t& core, std::string const& top)
  {
    for(auto it = core.watched.lower_bound(top); it != core.watched.end() && (it->first == top || it->first.compare(0, top.size(), top) == 0);) {
      if(is_within(it->first, top)) {
        release(core, it->first, it->second.wd);
        it = core.watched.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Keeps a watch on the root or, while it is missing, on the nearest
  // existing folder above it, so that its (re)appearance is seen.
  void ensure_anchor(core_t& core, bool emit, bool relist = false)
  {
    if(!relist) {
      if(core.watched.count(core.root))
        return;
      for(auto const& entry : core.watched) {
        if(is_within(core.root, entry.first))
          return;
      }
    }
    std::string anchor = core.root;
    struct stat info;
    // Each step removes a component, so this ends at "/" at the latest.
    while(anchor != "/" && !is_folder(anchor, info))
      anchor = path::parent(anchor);
    add_tree(core, anchor, emit, relist);
  }

  void post(core_t& core, std::string const& folder, bool must_scan_subdirs)
  {
    if(!core.active)
      return;
    event_id_t const id = next_event_id();
    auto const same = std::find_if(core.pending.begin(), core.pending.end(), [&](stream_event_t const& event){ return event.path == folder; });
    if(same != core.pending.end()) {
      same->id = id;
      same->must_scan_subdirs = same->must_scan_subdirs || must_scan_subdirs;
    } else {
      core.pending.push_back(stream_event_t{folder, id, must_scan_subdirs});
    }
    if(!core.flush_item)
      core.flush_item = vez::dispatch::main_queue().after(vez::dispatch::deadline_t::after(core.latency), [weak = core.self]{ deliver(weak); });
  }

  static void deliver(std::weak_ptr<core_t> const& weak)
  {
    // Holding the core keeps its handler alive even when the handler ends the stream.
    std::shared_ptr<core_t> core = weak.lock();
    if(!core)
      return;
    std::vector<stream_event_t> batch;
    {
      std::lock_guard<std::mutex> lock(shared().mutex);
      core->flush_item = {};
      if(!core->active)
        return;
      batch.swap(core->pending);
    }
    if(!batch.empty() && core->handler)
      core->handler(batch);
  }

  void read_events()
  {
    alignas(inotify_event) char buffer[64 * 1024];
    for(int reads = 0; reads < max_reads_per_turn; ++reads) {
      ssize_t const length = read(_fd, buffer, sizeof(buffer));
      if(length < 0 && errno == EINTR)
        continue;
      if(length <= 0)
        return;
      std::size_t offset = 0;
      while(offset + sizeof(inotify_event) <= std::size_t(length)) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof(event));
        std::size_t const size = sizeof(inotify_event) + event.len;
        if(offset + size > std::size_t(length))
          break;
        char const* name = buffer + offset + sizeof(inotify_event);
        handle(event, std::string(name, strnlen(name, event.len)));
        offset += size;
      }
    }
  }

  void handle(inotify_event const& event, std::string const& name)
  {
    if(event.mask & IN_Q_OVERFLOW) {
      overflow();
      return;
    }
    auto const found = _users.find(event.wd);
    if(found == _users.end())
      return;
    std::vector<user_t> const users = found->second; // handling may change the list

    if(event.mask & IN_IGNORED) {
      _users.erase(event.wd);
      for(user_t const& user : users) {
        if(!_cores.count(user.core))
          continue;
        auto const entry = user.core->watched.find(user.path);
        if(entry != user.core->watched.end() && entry->second.wd == event.wd)
          user.core->watched.erase(entry);
        ensure_anchor(*user.core, true);
      }
      return;
    }

    for(user_t const& user : users) {
      core_t& core = *user.core;
      if(!_cores.count(&core))
        continue;
      auto const entry = core.watched.find(user.path);
      if(entry == core.watched.end() || entry->second.wd != event.wd)
        continue;

      if(name.empty()) {
        // A moved folder keeps its watch, which then reports under the old
        // name. Folders below the top are handled through their parent's
        // IN_MOVED_FROM; the top has no watched parent.
        bool const is_top = user.path == "/" || !core.watched.count(path::parent(user.path));
        if((event.mask & IN_MOVE_SELF) && is_top) {
          drop_tree(core, user.path);
          ensure_anchor(core, true);
        }
        continue;
      }

      std::string const child = child_path(user.path, name);
      bool const is_dir = event.mask & IN_ISDIR;
      if(is_dir && (event.mask & (IN_DELETE | IN_MOVED_FROM)))
        drop_tree(core, child);
      if(is_within(user.path, core.root))
        post(core, user.path, false);
      if(is_dir && (event.mask & (IN_CREATE | IN_MOVED_TO)))
        add_tree(core, child, true);
    }
  }

  // Events were lost: bring every stream's watches up to date and tell it to
  // look at its whole tree.
  void overflow()
  {
    for(core_t* core : _cores) {
      for(auto it = core->watched.begin(); it != core->watched.end();) {
        struct stat info;
        if(!is_folder(it->first, info) || info.st_dev != it->second.dev || info.st_ino != it->second.ino) {
          release(*core, it->first, it->second.wd);
          it = core->watched.erase(it);
        } else {
          ++it;
        }
      }
      ensure_anchor(*core, false, true);
      post(*core, core->root, true);
    }
  }

  int _fd = -1;
  std::unique_ptr<vez::dispatch::fd_source_t> _source;
  std::map<int, std::vector<user_t>> _users;
  std::set<core_t*> _cores;
};

} // namespace

event_id_t current_event_id()
{
  return id_counter().load();
}

std::string resolve_existing(std::string const& path)
{
  std::string existing = path::normalize(path);
  std::string rest;
  // Each step removes a component, so this ends at "/" at the latest.
  while(true) {
    if(char* real = realpath(existing.c_str(), nullptr)) {
      existing = real;
      std::free(real);
      break;
    }
    if(existing == "/" || existing.empty())
      break;
    rest = rest.empty() ? path::name(existing) : path::name(existing) + "/" + rest;
    existing = path::parent(existing);
  }
  return rest.empty() ? existing : path::join(existing, rest);
}

std::size_t set_max_folders_per_stream(std::size_t limit)
{
  return max_folders.exchange(limit);
}

std::unique_ptr<event_stream_t> event_stream_t::create(std::string root, std::string target, double latency, batch_handler_t handler)
{
  hub_t& hub = hub_t::shared();
  {
    std::lock_guard<std::mutex> lock(hub.mutex);
    if(!hub.open())
      return nullptr;
  }
  auto core = std::make_shared<core_t>();
  core->root = path::normalize(std::move(root));
  core->target = target.empty() ? core->root : path::normalize(std::move(target));
  core->latency = latency;
  core->handler = std::move(handler);
  core->self = core;
  return std::unique_ptr<event_stream_t>(new event_stream_t(std::move(core)));
}

event_stream_t::~event_stream_t()
{
  hub_t& hub = hub_t::shared();
  std::lock_guard<std::mutex> lock(hub.mutex);
  hub.deactivate(*_core);
}

bool event_stream_t::start()
{
  hub_t& hub = hub_t::shared();
  std::lock_guard<std::mutex> lock(hub.mutex);
  if(_core->active)
    return true;
  hub.activate(*_core);
  return !_core->watched.empty();
}

std::vector<std::string> event_stream_t::watched_folders() const
{
  std::lock_guard<std::mutex> lock(hub_t::shared().mutex);
  std::vector<std::string> folders;
  for(auto const& entry : _core->watched)
    folders.push_back(entry.first);
  return folders;
}

} // namespace fs
