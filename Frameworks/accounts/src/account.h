#pragma once
// The base of the IMAP and SMTP accounts: one configured server account.
//
// It owns the account's settings (its entry in the account file), its state
// (the account's "State.plist"), its pool of connections with the actions
// waiting for one, its keep-alive and reachability handling and its action
// log. Its connections report to it as their connection_callbacks_t; it saves
// its state as a changes_t.
//
// The pool: work arrives as actions queued under a key (for IMAP the mailbox
// name, "" for account-wide work); the arbiter shared by all accounts of a
// manager decides whether a key may start and whether one more connection may
// be used. A connection is in exactly one place at a time: running an action
// (`active_connections`), idle in the pool (`inactive_connections`, oldest
// release first), or nowhere while it is made or after it was closed. Every
// change is reported to the arbiter in pairs (open/close, active/inactive,
// waiting/not waiting), each exactly once.
//
// Main thread only. A connection's job runs on the server background queue;
// while it runs the account only asks it to stop or marks it for
// disconnection, both flags the job reads safely.
#include <accounts/action_log.h>
#include <network/background_runner.h>
#include <network/watch.h>
#include <query/controller.h>

#include <foundation/changes.h>
#include <foundation/keychain_items.h>
#include <foundation/plist.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class database_t;

namespace vez::dispatch {
class timer_t;
}

namespace ks {

class account_callbacks_t;
class action_t;
class connection_t;

namespace connection {
class arbiter_t;
}

class account_t : public connection_callbacks_t, public changes_t, public account_progress_t {
public:
  account_t(std::shared_ptr<connection::arbiter_t> arbiter, std::shared_ptr<database_t> database,
    plist::dictionary_t const& settings);
  // Connections still held are reported closed to the arbiter, and jobs still
  // running no longer report here.
  ~account_t() override;
  account_t(account_t const&) = delete;
  account_t& operator=(account_t const&) = delete;

  // --- URL and settings ------------------------------------------------------
  // "serverURL", e.g. "imap://user%40example.org@mail.example.org".
  std::string get_server_url() const;
  // The URL without its scheme prefix: user, "@", host.
  std::string get_server_name() const;
  // From "shadowServerURL" when set, else from "serverURL".
  std::string get_server_hostname() const;
  std::string get_server_username() const;

  std::string get_name() const override;
  std::string get_port() const;
  // A port as the account keeps it: decimal digits naming a port from 1 to
  // 65535, with the "s" or "p" the connection adds for how it used TLS
  // there. The resolver takes other texts too, but not as written: "70000"
  // as port 4464, a service name as whatever the system's list says.
  static bool is_port_text(std::string const& port);
  std::string get_port_selection() const;
  std::string get_mru_port() const;
  bool get_require_ssl() const;
  bool get_oauth2_enabled() const;
  // "maxNumberOfConnections", at most `connection_limit_bound`: a file
  // holding "-1" or a number past 32 bits would size the list of priority
  // keys in gigabytes. No server allows one user anywhere near the bound.
  static constexpr std::uint32_t connection_limit_bound = 1000;
  std::uint32_t max_number_of_connections() const;
  std::uint32_t max_number_of_retries() const;
  std::uint32_t keep_alive_seconds() const;

  // Each reports did_change_config when it changed anything.
  virtual void set_name(std::string const& name);
  void set_shadow_server_url(std::string const& url);
  void set_require_ssl(bool flag);
  void set_oauth2_enabled(bool flag);
  void set_port_selection(std::string const& value);
  void set_port(std::string const& port);

  // --- state file ----------------------------------------------------------
  // The account's folder below the store folder: "Messages/IMAP/<server name>"
  // with the name encoded as the store encodes it.
  std::string const& get_account_folder() const { return account_folder; }
  std::string state_filepath() const;
  // Replaces `state` with the file's content; empty when it is missing or
  // cannot be read, and such a file is named in a warning and kept as
  // "<file>.invalid" (settings_file.h).
  void load();
  void save(atomic_saving::atomic_saving_t& saving) override;

  // --- what the subclasses provide -------------------------------------------
  virtual void update_settings(plist::dictionary_t const& settings);
  virtual void clear_connections();
  virtual void synchronize_account(std::string const& reason, bool force_all, bool reset_condstore);
  virtual void get_hierarchy(plist::dictionary_t& hierarchy) = 0;
  virtual bool delete_account(std::vector<std::string>& paths, bool force) = 0;
  // Whether the key is to keep a persistent (IDLE) connection; none in the base.
  virtual bool persistent_identifier(std::string const& key);
  virtual void did_change_state(connection::state_t state);
  virtual void hack_synchronize() = 0;
  // Whether work of the kind goes from the client to the server; such work
  // survives break_server_to_client_connections.
  virtual bool is_client_to_server_action(std::int32_t kind);
  // A new, unconnected connection of the account's protocol.
  virtual std::shared_ptr<connection_t> create_connection_object() = 0;
  virtual std::uint32_t default_max_connections_to_server() const;
  virtual std::uint32_t default_keep_alive_seconds() const;
  // Runs the connection's current action (again) on the background queue.
  virtual void rerun_action(std::shared_ptr<connection_t> connection);
  // Binds the action to the connection and starts it.
  virtual void run_action(std::shared_ptr<action_t> action, std::shared_ptr<connection_t> connection);
  // Runs a disconnect action (kind 3) on the connection.
  virtual void run_disconnect_action(std::shared_ptr<connection_t> connection) = 0;
  virtual keychain::protocol_t get_protocol_type() const = 0;
  virtual void check_for_persistent_connection(std::string const& key);
  virtual void check_did_complete_all_actions();
  virtual void did_complete_all_actions_for_key(std::string const& key);

  // --- the pool --------------------------------------------------------------
  // Starts the action at once when the arbiter allows it, else queues it.
  // `key` is the action's key; a key that already waits is a programming error.
  void set_action(std::string const& key, std::shared_ptr<action_t> action);
  // Starts waiting actions while the arbiter lets them: the priority keys
  // first, "" before all mailbox work, then the others in key order.
  void check_waiting_actions();
  // The key of a waiting action that may start now (only `key`'s own, or any
  // when `key` is the missing-value marker); the marker when none.
  std::string find_waiting_action(std::string const& key);
  // Whether work waits under the key, or (for a non-empty key) a waiting
  // action has it as its second key.
  bool has_queued_action(std::string const& key) const;
  // Whether a running non-IDLE action has the key as its key or second key.
  bool is_active(std::string const& key) const;
  // An open connection in the pool that has the key's mailbox selected (its
  // next action there needs no SELECT); null when none.
  connection_t* pooled_connection_selecting(std::string const& key) const;
  // An idle connection (connected with this key first, then any connected,
  // then the oldest) or a new one, moved to the active set and configured.
  std::shared_ptr<connection_t> get_connection_object(std::string const& key);
  // Takes a connection back after its action ended.
  void release_connection_object(std::shared_ptr<connection_t> connection, std::string const& key,
    std::string const& second_key, bool persistent);
  // Drop waiting work unrun; each dropped action is handed to
  // did_drop_waiting_action.
  void clear_waiting_action(std::string const& key);
  void clear_waiting_actions();
  // Waiting work dropped before it ran (nothing in the base).
  virtual void did_drop_waiting_action(std::shared_ptr<action_t> const& action);

  // --- connection lifetime ---------------------------------------------------
  // Closes idle connections whose idle time reached "keepAliveSeconds" (all
  // connected ones when forced) and arms a timer for the next; how many it
  // started to close.
  std::uint64_t disconnect_old_inactive_connections(bool force);
  void break_connections();
  // Stops the running connection of the key (true), else marks the idle ones
  // of the key for disconnection (false).
  bool break_connection(std::string const& key);
  void break_all_idle_connections();
  void break_server_to_client_connections();
  bool disconnect_persistent_connection(std::string const& key);
  // Remembers the port that worked.
  void did_change_connection_state(std::shared_ptr<connection_t> connection) override;
  // Watches the server host, unless the framer transport follows the network itself.
  void setup_watch_callback();
  static void watch_callback(connection::state_t state, void* context);
  // A network change as the manager reports it: the path status ("satisfied",
  // "unsatisfied", ...) with the framer transport, "" otherwise.
  void network_change_detected(std::string const& status);

  // --- stopped until the user acts ---------------------------------------------
  // Why the account stopped working on its own and what brings it back (a
  // server certificate that did not verify, no keyring to read the password
  // from); empty while it works or after it was taken online again. Held for
  // this process only: the state file keeps just the word "offline".
  std::string const& stop_reason() const { return _stop_reason; }
  // Records the reason, writes it as a diagnostic line (`prefix` is "Error: "
  // or, for what the user chose, "Note: ") and tells the manager.
  void did_stop(std::string const& reason, char const* prefix);
  void clear_stop_reason() { _stop_reason.clear(); }

  // --- logs --------------------------------------------------------------------
  void log_line(std::string const& line);
  // Switches the protocol logs of the account's connections.
  void set_logging(bool flag);
  // Writes the action log and every connection log into a private subfolder
  // of `folder` named after the server; true when a connection log was written.
  bool dump_error_logs(std::string const& folder);
  // Bytes the connection logs hold, roughly.
  std::uint64_t dump_space_usage() const;
  // The first active connection sending the message answers; "-" when none does.
  std::string progress_for_message(std::int32_t message_id) override;

  // --- members -------------------------------------------------------------------
  account_callbacks_t* callbacks = nullptr;
  std::shared_ptr<connection::arbiter_t> arbiter;
  double retry_delay = 10.0;
  std::shared_ptr<vez::dispatch::timer_t> retry_timer;
  std::shared_ptr<database_t> database;
  plist::dictionary_t settings;
  plist::dictionary_t state;
  connection::watch_t watch;
  std::vector<std::string> priority_keys;
  std::set<std::shared_ptr<connection_t>> active_connections;
  std::vector<std::shared_ptr<connection_t>> inactive_connections;
  std::map<std::string, std::shared_ptr<action_t>> waiting_actions;
  bool checking_waiting_actions = false;
  std::shared_ptr<vez::dispatch::timer_t> keep_alive_timer;
  std::string account_folder;
  std::string uuid;
  bool logging = false;
  std::string network_status = "satisfied";
  action_log_t action_log;

private:
  std::string _stop_reason;
  std::string string_setting(std::string const& key, std::string const& fallback = "") const;
  void configure_connection(connection_t& connection);
  // Every change of `waiting_actions` goes through these, so that the second
  // keys stay counted.
  void add_waiting_action(std::string const& key, std::shared_ptr<action_t> action);
  std::shared_ptr<action_t> take_waiting_action(std::map<std::string, std::shared_ptr<action_t>>::iterator entry);

  // The second keys of the waiting actions as they were queued, counted, and
  // each waiting key's second key: a list of thousands of mailboxes queues
  // an action for each, and asking whether a key waits must not walk them
  // all every time.
  std::unordered_map<std::string, std::size_t> waiting_second_keys;
  std::unordered_map<std::string, std::string> second_key_of_waiting;
  void add_active_connection(std::shared_ptr<connection_t> const& connection);
  static void stop_connection(connection_t& connection);
};

// The host of an account URL: the text after the first "@" at or after the
// scheme prefix, else everything after the prefix.
std::string get_server_hostname_of_url(std::string const& url);
// The user of an account URL with its percent escapes undone; "" without "@".
std::string get_username_of_url(std::string const& url);

} // namespace ks
