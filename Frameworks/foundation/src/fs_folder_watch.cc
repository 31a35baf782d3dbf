#include "fs_folder_watch.h"

#include "path.h"
#include "plist.h"
#include "profiling_timer.h"
#include "user_defaults.h"

#include <cstdio>

namespace {

char const* const latest_event_key = "latestFSEventID";

} // namespace

// Shared with the stream's handler, so that an owner that destroys or replaces
// its watcher from inside the callback leaves nothing dangling.
struct fs_watch_t::state_t {
  std::string path;
  void* user_data = nullptr;
  callback_t callback = nullptr;
  fs::event_id_t last_event_id = 0;
  bool remember = false;
  bool alive = true;

  void scan(std::string const& changed, fs::event_id_t event_id, bool must_scan_subdirs)
  {
    vez::timer_t timer("scan_directory");
    if(callback)
      callback(user_data, changed, must_scan_subdirs);
    last_event_id = event_id;
  }
};

fs_watch_t::fs_watch_t(bool remember_last_event) : _state(std::make_shared<state_t>())
{
  _state->remember = remember_last_event;
}

fs_watch_t::~fs_watch_t()
{
  if(_stream) {
    store_latest_event_id();
    _stream.reset();
  }
  _state->alive = false;
}

void fs_watch_t::init(std::string const& folder, void* user_data, callback_t callback)
{
  vez::timer_t timer("fs_watch_t init");
  _stream.reset();
  _state->path = path::normalize(path::is_absolute(folder) ? folder : path::join(path::cwd(), folder));
  _state->user_data = user_data;
  _state->callback = callback;

  if(_state->remember) {
    std::optional<plist::any_t> const stored = vez::defaults::get(latest_event_key);
    uint64_t id = 0;
    if(stored) {
      vez::defaults::remove(latest_event_key);
      vez::defaults::synchronize();
    }
    if(stored && plist::convert_to(*stored, id))
      _state->last_event_id = id;
    else
      std::fprintf(stderr, "Warning: Maildirs might contain messages which are not indexed. Rescanning...\n");
    // Either way: what changed since the stored id cannot be replayed.
    scan_directory(_state->path, fs::current_event_id(), true);
  }

  std::string const observed = fs::resolve_existing(_state->path);

  std::weak_ptr<state_t> weak = _state;
  _stream = fs::event_stream_t::create(observed, observed, 0.0, [weak, observed](std::vector<fs::stream_event_t> const& events){
    std::shared_ptr<state_t> state = weak.lock();
    for(fs::stream_event_t const& event : events) {
      if(!state || !state->alive)
        return;
      std::string changed = event.path;
      if(observed != state->path)
        changed = path::join(state->path, path::relative_to(changed, observed));
      state->scan(changed, event.id, event.must_scan_subdirs);
    }
  });
  if(_stream)
    _stream->start();
}

void fs_watch_t::scan_directory(std::string const& path, fs::event_id_t event_id, bool must_scan_subdirs)
{
  _state->scan(path, event_id, must_scan_subdirs);
}

void fs_watch_t::store_latest_event_id()
{
  if(!_state->remember)
    return;
  vez::defaults::set(latest_event_key, plist::any_t(uint64_t(_state->last_event_id)));
  vez::defaults::synchronize();
}

std::string const& fs_watch_t::path() const
{
  return _state->path;
}

fs::event_id_t fs_watch_t::last_event_id() const
{
  return _state->last_event_id;
}
