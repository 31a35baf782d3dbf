#pragma once
// The connection arbiter of an account manager (see arbiter.h).
//
// Limits: at most `maximum_connections` open connections over all servers
// (the user default "KsIMAPTotalMaximumOfConnections", 45); per server the
// account's "maxNumberOfConnections" active ones, less the slots taken away
// for a while after the server refused connections (never below one, and the
// arithmetic never wraps); one active connection per non-empty key; work with
// the empty key only on a server with no active connection.
//
// Persistent keys (IDLE): every key that asks gets a record ranked by the
// server activity seen on it. A record may hold a persistent connection when
// it is eligible (no ordinary work uses the key or waits for it, its server
// is online, it is inside its server's quota, it was not withdrawn) and lies
// inside a window at the front of the ranking that holds `persistent_budget`
// slots: the total limit less one for every server with ordinary work
// waiting.
//
// The arbiter never calls into an account from inside an operation an
// account called: every decision that concerns an account (start or drop a
// persistent connection, drop a waiting persistent action, take a freed
// slot, disconnect) is posted to the main queue and looks at the state again
// when it runs, and an account that is gone by then is not called.
//
// Main thread only.
#include <accounts/arbiter.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vez::dispatch {
class timer_t;
}

namespace ks {

class account_t;
class account_manager_t;

class limited_arbiter_t : public connection::arbiter_t, public std::enable_shared_from_this<limited_arbiter_t> {
public:
  struct persistent_key_t {
    std::string identifier;
    std::string key;
    // Higher goes first; negative: withdrawn, keeping the magnitude.
    std::int64_t priority = 1;
    bool eligible = true;
    bool unblocked = true;
    bool within_quota = true;
    bool waiting = false;
    bool connected = false;
    bool offline = false;
  };

  // Always held by a shared pointer: posted decisions hold it weakly.
  explicit limited_arbiter_t(std::weak_ptr<account_manager_t> account_manager);
  ~limited_arbiter_t() override;

  void did_create_connection(std::string const& identifier) override;
  void did_release_connection(std::string const& identifier) override;
  void will_open(std::string const& identifier) override;
  void did_close(std::string const& identifier) override;
  void did_become_active(std::string const& identifier, std::string const& key, std::string const& second_key,
    bool persistent, bool connected) override;
  void did_become_inactive(std::string const& identifier, std::string const& key, std::string const& second_key,
    bool persistent, bool connected) override;
  void did_add_waiting_key(std::string const& identifier, std::string const& key, bool persistent) override;
  void did_remove_waiting_key(std::string const& identifier, std::string const& key, bool persistent) override;
  void did_handle_server_activity(std::string const& identifier, std::string const& key, std::int64_t amount) override;
  bool allow_persistent_key(std::string const& identifier, std::string const& key) override;
  void remove_persistent_key(std::string const& identifier, std::string const& key) override;
  bool is_persistent(std::string const& identifier, std::string const& key) override;
  bool has_available_connection(std::string const& identifier) override;
  bool allow_key(std::string const& identifier, std::string const& key, std::string const& second_key) override;
  bool allow_connection(std::string const& identifier, std::string const& key, std::string const& second_key) override;
  std::uint64_t get_number_of_active_connections(std::string const& identifier, bool include_persistent) override;
  std::uint64_t get_total_number_of_non_persistent_active_connections() override;
  bool should_disconnect_immediately(std::string const& identifier) override;
  bool decrease_number_of_connections(std::string const& identifier) override;
  void did_go_online(std::string const& identifier, std::string const& key) override;
  void did_go_offline(std::string const& identifier, std::string const& key) override;
  void disable_identifier(std::string const& identifier, connection::disconnect_callback_t callback) override;
  void remove_identifier(std::string const& identifier) override;
  bool is_disconnected(std::string const& identifier) override;
  void disconnect(connection::disconnect_callback_t callback) override;
  bool is_disconnecting(std::string const& identifier) override;
  void cancel_disconnection() override;

  // --- for tests and diagnostics ------------------------------------------------
  std::uint64_t get_maximum_connections() const { return maximum_connections; }
  std::uint64_t get_persistent_budget() const { return persistent_budget; }
  std::uint64_t get_persistent_window_end() const { return persistent_window_end; }
  std::vector<persistent_key_t> const& get_persistent_keys() const { return persistent_keys; }
  persistent_key_t const* find_persistent_key(std::string const& identifier, std::string const& key) const;
  // Whether the record may hold a persistent connection now.
  bool is_permitted(std::string const& identifier, std::string const& key) const;
  std::uint64_t get_open_connections(std::string const& identifier) const;
  std::uint32_t get_connection_reductions(std::string const& identifier) const;
  // The per-server limit of active connections.
  std::uint64_t max_number_of_active_connections_for_identifier(std::string const& identifier);

private:
  using key_counts_t = std::map<std::string, std::uint64_t>;
  using key_set_t = std::set<std::string>;

  account_t* account_for_identifier(std::string const& identifier);
  void increase_number_of_connections(std::string const& identifier);
  std::uint64_t active_count(std::string const& identifier) const;
  void offer_freed_slot(std::string const& closing);
  bool offer_to_waiting(std::map<std::string, key_set_t> const& waiting, std::string const& closing);

  std::optional<std::size_t> index_of_persistent_key(std::string const& identifier, std::string const& key) const;
  std::size_t sort_persistent_keys_with_new_priority(std::size_t position, std::int64_t priority);
  void swap_persistent_keys(std::size_t upper);
  bool update_allow_for_persistent_key(std::size_t position);
  void update_allow_for_identifier(std::string const& identifier);
  std::uint64_t max_number_of_persistent_connections_for_identifier(std::string const& identifier);
  std::vector<std::size_t> positions_of(std::string const& identifier) const;
  bool is_slot(std::size_t position) const;
  void set_offline(std::string const& identifier, std::string const& key, bool offline);
  void grow_window();
  void shrink_window();
  void check_key(std::size_t position);
  void deliver_decision(std::string const& identifier, std::string const& key);
  void block_key(std::string const& identifier, std::string const& key, bool persistent);
  void unblock_key(std::string const& identifier, std::string const& key, bool persistent);
  void update_disallow_for_waiting_identifiers();
  void check_for_disabled_identifier(std::string const& identifier);
  void disconnect_identifier(std::string const& identifier);
  void disable_timer_triggered();
  // Runs the block on the main queue after the current operation, while the
  // arbiter lives.
  void post(std::function<void(limited_arbiter_t&)> block);

  std::uint64_t maximum_connections = 0;
  std::vector<persistent_key_t> persistent_keys;
  std::map<std::string, std::map<std::string, std::size_t>> persistent_key_index;
  std::uint64_t persistent_window_end = 0;
  // An entry without a callback: the disconnection is complete and still holds.
  std::map<std::string, connection::disconnect_callback_t> disconnect_callbacks;
  std::shared_ptr<vez::dispatch::timer_t> disconnect_timer;
  double disconnect_elapsed = 0;
  std::uint64_t persistent_budget = 0;
  std::uint64_t waiting_identifiers_seen = 0;
  std::weak_ptr<account_manager_t> account_manager;
  std::uint64_t active_total = 0;
  std::uint64_t persistent_active_total = 0;
  std::map<std::string, std::uint64_t> open_connections;
  // Several connections of one server may share a key (disconnect actions of
  // idle connections that last worked on one mailbox): counted, not a set.
  std::map<std::string, key_counts_t> active_keys;
  std::map<std::string, key_counts_t> blocked_keys;
  std::map<std::string, key_set_t> waiting_persistent_keys;
  std::map<std::string, std::uint64_t> persistent_active_connections;
  std::int64_t waiting_count = 0;
  std::uint64_t waiting_identifier_count = 0;
  std::map<std::string, key_set_t> waiting_keys;
  std::map<std::string, std::shared_ptr<vez::dispatch::timer_t>> restore_timers;
  std::map<std::string, std::uint32_t> connection_reductions;
  // Decisions posted and not yet delivered, so that one is posted once.
  std::set<std::pair<std::string, std::string>> pending_decisions;
  // The server name of each identifier, as the field parsers give it.
  std::map<std::string, std::string> server_names;
};

} // namespace ks
