#pragma once
// A stream of folder-level change events over one folder tree, built on
// inotify. It reports which folders had something change inside them (an
// entry created, deleted, renamed, written to or given new attributes), never
// the single files: callers look into the folder themselves.
//
// inotify is neither recursive nor path-based, so the stream keeps one watch
// per folder of the tree. Folders that appear later are watched as they come,
// and each is listed right after its watch is added: whatever was created in
// it before the watch existed shows up in the listing, whatever comes after
// shows up as an event. A folder that appears with entries in it is reported
// itself. When the root is missing (or is deleted later), the nearest existing
// folder above it is watched instead until the root comes (back), but events
// outside the root are never reported.
//
// A stream may be narrowed to a target inside its root: then only the folders
// on the way down to the target and those below it are watched, which is all
// a caller that waits for one file or folder needs.
//
// Events of one stream come in batches on the main queue, at the earliest
// `latency` seconds after the first event of the batch; several events of one
// folder within a batch become one. When the kernel's event queue overflows,
// every stream gets one event for its root with `must_scan_subdirs` set. There
// is no event history: a stream only reports what happens after it started.
//
// Watches of all streams share one inotify instance, watched by the main loop.
// Any thread may create, start and destroy streams.
//
// All streams share one inotify instance that the main loop watches; a folder
// watched by two streams has one kernel watch. Queue overflow (IN_Q_OVERFLOW)
// re-checks every stream's watches against the disk and reports the root with
// "must scan subfolders". A stream watches at most 16384 folders; that limit and
// the kernel's (fs.inotify.max_user_watches, ENOSPC) are logged once per stream.
// Event ids are a process counter that starts at the wall clock in microseconds,
// so ids of a later run are larger; a watch from a past id gets one "scan
// everything" change instead of a replay.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs {

using event_id_t = uint64_t;

// Asks for only the changes made from now on.
inline constexpr event_id_t event_id_since_now = UINT64_MAX;

// The id of the latest event of this process. Ids grow with every event and
// start from the wall clock in microseconds, so ids of a later run are larger
// than those of an earlier one.
event_id_t current_event_id();

struct stream_event_t {
  std::string path; // the folder, without a final "/"
  event_id_t id = 0;
  bool must_scan_subdirs = false;
};

using batch_handler_t = std::function<void(std::vector<stream_event_t> const& events)>;

class event_stream_t {
public:
  // Null when the system gives no inotify instance (the per-user limit of
  // instances, or of open files). `root` and `target` are absolute; an empty
  // target means the root.
  static std::unique_ptr<event_stream_t> create(std::string root, std::string target, double latency, batch_handler_t handler);
  ~event_stream_t();
  event_stream_t(event_stream_t const&) = delete;
  event_stream_t& operator=(event_stream_t const&) = delete;

  // Adds the watches; events come from then on. False when not even the
  // nearest existing folder could be watched.
  bool start();

  // Queues an event of our own making with the next id, as if the kernel had
  // reported it.
  void post(std::string const& path, bool must_scan_subdirs);

  // Folders watched right now; for diagnostics and tests.
  std::vector<std::string> watched_folders() const;

  struct core_t;

private:
  explicit event_stream_t(std::shared_ptr<core_t> core) : _core(std::move(core)) {}
  std::shared_ptr<core_t> _core;
};

// The path with the links of its longest existing part resolved; the rest,
// which does not exist yet, is kept as it is.
std::string resolve_existing(std::string const& path);

// Most folders one stream watches: deeper trees are reported once in the
// system log and the rest is not watched. Returns the previous limit; tests
// lower it.
std::size_t set_max_folders_per_stream(std::size_t limit);

} // namespace fs
