/*
 * Counts watches per message id and turns change reports of two store columns into `_update` calls
 * for the watched ids among them. `watch` and `unwatch` attach and detach the column callbacks as
 * the count map fills and empties.
 */
#include <controller/junk_watcher.h>

#include <store/database.h>
#include <store/header_oracle.h>

#include <utility>
#include <vector>

namespace ks {

controller_t::junk_watcher_t::junk_watcher_t(std::weak_ptr<database_t> database, update_t update)
  : _database(std::move(database)), _update(std::move(update))
{
}

controller_t::junk_watcher_t::~junk_watcher_t()
{
  stop_observing();
}

bool controller_t::junk_watcher_t::watch(int32_t message_id)
{
  uint64_t const count = ++_watch_counts[message_id];
  // A new key starts at 0, so the first watch gives 1; a second gives 2 and returns false.
  if(count != 1)
    return false;
  // The first watch of this message; the observers may serve others already.
  if(!_source.handle)
    start_observing();
  return true;
}

bool controller_t::junk_watcher_t::unwatch(int32_t message_id)
{
  auto const found = _watch_counts.find(message_id);
  if(found == _watch_counts.end())
    return false;
  if(--found->second != 0)
    return false;
  // Only ids with a count above zero stay, so an empty map means nobody watches.
  _watch_counts.erase(found);
  if(_watch_counts.empty())
    stop_observing();
  return true;
}

void controller_t::junk_watcher_t::did_change_headers(headers_change_t, std::shared_ptr<id_set_t const> const& ids)
{
  if(!ids || ids->empty())
    return;
  // Collected first: `_update` may end a watch, and erasing from the map would invalidate a
  // running iterator.
  std::vector<int32_t> changed;
  for(auto const& [id, count] : _watch_counts)
  {
    if(ids->contains(id))
      changed.push_back(id);
  }
  for(int32_t const id : changed)
  {
    if(_watch_counts.contains(id))
      _update(id);
  }
}

void controller_t::junk_watcher_t::start_observing()
{
  // With the store gone the handles stay null, so the next message's first watch tries again.
  std::shared_ptr<database_t> const database = _database.lock();
  if(!database)
    return;
  for(auto [observer, field] : { std::pair{ &_source, "#source" }, std::pair{ &_flags, "#flags" } })
  {
    observer->column = database->oracle_manager.oracle_for_field_string(field);
    observer->handle = observer->column->add_callback(junk_watcher_callback_t{ this });
  }
}

void controller_t::junk_watcher_t::stop_observing()
{
  std::shared_ptr<database_t> const database = _database.lock();
  for(observer_t* observer : { &_source, &_flags })
  {
    // `column` is a raw pointer into the store, hence not followed once the lock fails.
    if(database && observer->handle)
      observer->column->remove_callback(observer->handle);
    *observer = observer_t();
  }
}

} // namespace ks
