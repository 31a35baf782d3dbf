#pragma once
// The watches of the junk and phishing banner: a count per message and the
// one pair of column observers ("#source" and "#flags") that serves every
// watched message. The pair is registered when the first message becomes
// watched and removed when the last watch ends, so a message whose watch
// ends never stops the updates of the others, and no observer outlives the
// watches. Main thread only.
#include <controller/controller.h>

#include <foundation/flat_set.h>
#include <store/oracle_callback.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class header_oracle_t;

namespace ks {

class controller_t::junk_watcher_t {
public:
  // `update` recomputes the entries of one watched message.
  using update_t = std::function<void(int32_t message_id)>;
  junk_watcher_t(std::weak_ptr<database_t> database, update_t update);
  // Removes the observers when the store is still there (a store that has
  // gone took its columns and their observers with it).
  ~junk_watcher_t();
  junk_watcher_t(junk_watcher_t const&) = delete;
  junk_watcher_t& operator=(junk_watcher_t const&) = delete;

  // One more watch; true when it is the message's first.
  bool watch(int32_t message_id);
  // One watch less; true when it was the message's last. A message without
  // a watch is left alone (false).
  bool unwatch(int32_t message_id);

  // From the observers: recomputes, in ascending id order, every watched
  // message among `ids`. A message whose watch ends during the walk (an
  // observer of the notification may end it) is skipped.
  void did_change_headers(headers_change_t change, std::shared_ptr<id_set_t const> const& ids);

private:
  void start_observing();
  void stop_observing();

  std::weak_ptr<database_t> _database;
  update_t _update;
  std::map<int32_t, uint64_t> _watch_counts;
  struct observer_t {
    header_oracle_t* column = nullptr;
    std::shared_ptr<oracle_callback_base_t> handle;
  };
  observer_t _source;
  observer_t _flags;
};

// What the two columns hold as observer: it hands every report to the
// watcher that owns the registration.
struct junk_watcher_callback_t {
  controller_t::junk_watcher_t* watcher;
  void did_change_headers(headers_change_t change, std::shared_ptr<id_set_t const> const& ids)
  {
    watcher->did_change_headers(change, ids);
  }
};

} // namespace ks
