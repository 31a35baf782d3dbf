#pragma once
// The UIDs of every IMAP mailbox from memory: which stored message UID n of a
// mailbox is, which UIDs of it are known locally, and where a message lies
// on the server. Two value maps: the current one follows "#source" and
// "#uid" (where messages lie now), the old one "#old-source" and "#old-uid"
// (where moved messages still lie on the server until the move is carried
// out there).
//
// One exists per IMAP account manager, built once from the store and then
// kept in step by the places that change a message's location, each
// reporting through update_message_location. It does not watch the store.
//
// The per-UID questions concern the primary mailbox, in both maps at once;
// callers make a mailbox primary before they ask about it.
//
// Main thread only, like the store.
#include <query/values_map.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class database_t;

namespace query {
class keep_alive_t;
}

namespace uid {

// The number formed by the leading decimal digits of a "#uid" value; 0 for
// a missing value, "*" (an upload pending), a text without digits, or one
// whose digits do not fit in 32 bits.
uint32_t leading_uid(std::string const& text);

// Labels an update in diagnostics only: who reported it (the controller
// moving, resetting or cancelling, the result handling, account removal,
// the planner, a store rebuild, a new mailbox object).
using kind_t = int32_t;

class uid_values_t {
public:
  using map_t = query::values_map_t<uint32_t>;

  // "KsDebugDeleteBug" verifies both maps once built and stops the program
  // when they disagree with the store.
  explicit uid_values_t(std::shared_ptr<database_t> database);
  ~uid_values_t();
  uid_values_t(uid_values_t const&) = delete;
  uid_values_t& operator=(uid_values_t const&) = delete;

  // A message's location changed. `old_uid` and `new_uid` say whether the
  // message now has a pair in the old map (under `old_mailbox`) and in the
  // current map (under `new_mailbox`): non-zero adds the pair, 0 removes it;
  // the pair is always (mailbox, `uid`). An empty mailbox leaves its map
  // alone. A failure writes what was asked and where the maps differ from the
  // store, then stops the program when `stop` is set; otherwise it returns
  // false. A `uid` of 0 records nothing and returns false.
  bool update_message_location(kind_t kind, int32_t msg_id, std::string const& old_mailbox, uint64_t old_uid,
    std::string const& new_mailbox, uint64_t new_uid, uint32_t uid, bool stop);

  // Only with "KsDebugUIDVALIDITY" (otherwise false at once): verifies both
  // maps and stops the program on a difference.
  bool verify_values(std::string const& mailbox);
  void set_primary_value(std::string const& mailbox);
  // Renames or drops a mailbox's tables in both maps (local rename, delete).
  void rename_mailbox(std::string const& old_mailbox, std::string const& new_mailbox);
  void remove_mailbox(std::string const& mailbox);

  bool contains(uint32_t uid) const;
  size_t mailbox_size(std::string const& mailbox) const;
  int32_t msg_id_for_uid(uint32_t uid) const;
  void get_known_uids(std::set<uint32_t>& uids) const;
  uint32_t get_first_known_uid() const;
  // The largest UID of the primary mailbox in either map, or 0.
  uint32_t get_last_known_uid() const;

  map_t& current_values() { return *_current_values; }
  map_t& old_values() { return *_old_values; }

private:
  void report_failure(int32_t msg_id);

  std::shared_ptr<database_t> _database;
  // The maps hold their queries by reference: keep them live (and their
  // sets current) for as long as the maps exist.
  std::unique_ptr<query::keep_alive_t> _current_query;
  std::unique_ptr<query::keep_alive_t> _old_query;
  std::shared_ptr<map_t> _current_values;
  std::shared_ptr<map_t> _old_values;
};

} // namespace uid
