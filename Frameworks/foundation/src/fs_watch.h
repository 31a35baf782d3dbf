#pragma once
// Watching paths for changes. `fs::watch` adds a path (a folder tree, a file,
// or a path that does not exist yet) to a process-wide registry and tells the
// callback object of changes there; `fs::unwatch` ends that. Changes are
// reported on the main queue, in batches at most every `latency` seconds:
//
// - a folder: did_change with the folder (at or below the watched one) whose
//   entries changed;
// - a file: did_change with the file's path twice when its mode,
//   modification time or status-change time changed, or when it appeared or
//   disappeared; other changes in its folder are not reported;
// - a path that does not exist yet: the nearest existing folder above it is
//   observed, and once the path exists it is reported as above;
// - a path reached through symbolic links: changes are reported under the
//   path as given, not under the resolved one.
//
// `recursive` is set when events were lost (the kernel's queue overflowed) and
// the callback must look at the whole tree below the path.
//
// There is no event history. Watching from a past event id therefore cannot
// replay the changes made since: instead the callback is told once, before
// any change, that the whole path must be scanned (did_change with the path
// twice and `recursive` set). set_replaying_history is never called.
//
// The user default "KsDebugFileWatch" prints what happens on standard error;
// "KsDisableBundleWatching" keeps new watches silent. Both are read once.
//
// inotify keeps no history, so a watch that remembers its event id
// ("latestFSEventID") scans its whole folder at start instead of replaying.
#include <foundation/fs_event_stream.h>

#include <string>

namespace fs {

struct event_callback_t {
  virtual ~event_callback_t() = default;
  virtual void set_replaying_history(bool /*replaying*/, std::string const& /*observed_path*/, event_id_t /*event_id*/) {}
  virtual void did_change(std::string const& path, std::string const& observed_path, event_id_t event_id, bool recursive) = 0;
};

// The callback is not owned; it must outlive the watch or be unwatched first.
// A relative path is taken from the current folder.
void watch(std::string const& path, event_callback_t* callback, event_id_t event_id = event_id_since_now, double latency = 1.0);
void unwatch(std::string const& path, event_callback_t* callback);

// Reads the two user defaults again at the next watch; for tests.
void reset_switches();

} // namespace fs
