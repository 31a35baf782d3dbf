#pragma once
// A small single-folder watcher: calls a plain function with the folder (at
// or below the watched one) whose entries changed, on the main queue, as soon
// as the change is seen. The external-editor support and the key-bindings
// folder use it.
//
// There is no event history. A watcher made to remember its place across
// launches (the user default "latestFSEventID") therefore asks for a scan of
// the whole folder when it starts, since whatever happened while the program
// was not running cannot be told apart.
#include <foundation/fs_event_stream.h>

#include <memory>
#include <string>

class fs_watch_t {
public:
  using callback_t = void (*)(void* user_data, std::string const& path, bool recursive);

  explicit fs_watch_t(bool remember_last_event = false);
  ~fs_watch_t();
  fs_watch_t(fs_watch_t const&) = delete;
  fs_watch_t& operator=(fs_watch_t const&) = delete;

  // Starts watching; a second call watches the new folder instead.
  void init(std::string const& folder, void* user_data, callback_t callback);

  void scan_directory(std::string const& path, fs::event_id_t event_id, bool must_scan_subdirs);
  void store_latest_event_id();

  std::string const& path() const;
  fs::event_id_t last_event_id() const;

  struct state_t;

private:
  std::shared_ptr<state_t> _state;
  std::unique_ptr<fs::event_stream_t> _stream;
};
