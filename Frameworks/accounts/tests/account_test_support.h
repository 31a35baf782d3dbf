#pragma once
// The doubles of the account tests: a scripted connection that records every
// call the account makes on it, a small account subclass that releases its
// connections as the IMAP and SMTP accounts will, a manager that records what
// accounts tell it, and an arbiter that checks the pairs of reports while it
// hands every decision to the real arbiter.
#include <accounts/account.h>
#include <accounts/account_manager.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/limited_arbiter.h>
#include <network/connection.h>

#include <VezMIME/field_parser_registry.h>
#include <platform/main_loop.h>
#include <store/database.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ks::test {

// A connection without a server. The account's calls are written to a
// journal; a job run by the background runner runs `script`.
class scripted_connection_t : public connection_t {
public:
  explicit scripted_connection_t(int number) : number(number) { default_ports = { "993", "143" }; }

  // IMAP connections are known by the mailbox of their current (or last) action.
  std::string get_key() const override { return get_action() ? get_action()->get_key() : std::string(); }
  void set_action(std::shared_ptr<action_t> action) override
  {
    record("set_action " + std::to_string(action->kind) + " " + action->get_key());
    connection_t::set_action(std::move(action));
  }
  bool continue_after_ending_idle(std::size_t seconds) override
  {
    record("continue_after_ending_idle " + std::to_string(seconds));
    return true;
  }
  int run_action() override
  {
    record("run_action");
    return script ? script(*this) : (open(), result_code::success);
  }
  void disconnect() override
  {
    record("disconnect");
    connection_t::disconnect();
  }
  keychain::protocol_t get_protocol_type() const override { return keychain::protocol_imap; }
  std::string selected_mailbox_key() const override { return is_connected() ? selected : std::string(); }

  // The state a job leaves behind: open (as if encrypted) or closed.
  void open()
  {
    bool const required = tls_required;
    tls_required = false;
    set_connected(true);
    tls_required = required;
  }
  void close() { set_connected(false); }
  void set_connected_state(bool flag) { flag ? open() : close(); }

  // Waits until the job is asked to stop or `limit` passes; 13 when stopped.
  int wait_until_stopped(std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
  {
    auto const end = std::chrono::steady_clock::now() + limit;
    while(!is_terminating() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return is_terminating() ? result_code::terminated : result_code::success;
  }

  std::vector<std::string> journal() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _journal;
  }
  void clear_journal()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _journal.clear();
  }

  int const number;
  std::function<int(scripted_connection_t&)> script;
  std::string selected; // the mailbox the server has selected (while open)

private:
  void record(std::string entry)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _journal.push_back(std::move(entry));
  }
  mutable std::mutex _mutex;
  std::vector<std::string> _journal;
};

// What the managers will be: records what accounts report.
class recording_manager_t : public account_manager_t {
public:
  void did_change_config(account_t*) override { ++config_changes; }
  void begin_account_activity(account_t* account) override { activity.push_back("begin " + account->get_server_name()); }
  void end_account_activity(account_t* account) override { activity.push_back("end " + account->get_server_name()); }
  void synchronize_all() override { ++synchronizations; }

  int config_changes = 0;
  int synchronizations = 0;
  std::vector<std::string> activity;
};

// The least account: it releases a connection when its job reports, as the
// IMAP account's did_finish will, and closes connections with a kind 3 action.
class scripted_account_t : public account_t {
public:
  using account_t::account_t;

  void get_hierarchy(plist::dictionary_t& hierarchy) override { hierarchy.clear(); }
  bool delete_account(std::vector<std::string>&, bool) override { return true; }
  void hack_synchronize() override { break_all_idle_connections(); }
  std::shared_ptr<connection_t> create_connection_object() override
  {
    auto connection = std::make_shared<scripted_connection_t>(int(created.size()) + 1);
    connection->script = script;
    created.push_back(connection);
    return connection;
  }
  void run_disconnect_action(std::shared_ptr<connection_t> connection) override
  {
    run_action(std::make_shared<imap_action_t>(action_kind::disconnect, connection->get_key()), connection);
  }
  keychain::protocol_t get_protocol_type() const override { return keychain::protocol_imap; }
  bool is_client_to_server_action(std::int32_t kind) override
  {
    return kind >= action_kind::store_flags && kind <= action_kind::rename_mailbox;
  }
  bool persistent_identifier(std::string const& key) override { return persistent_keys.count(key) != 0; }
  void did_change_state(connection::state_t state) override { states.push_back(state); }
  void synchronize_account(std::string const& reason, bool, bool) override { synchronizations.push_back(reason); }
  void check_for_persistent_connection(std::string const& key) override { persistent_checks.push_back(key); }
  void did_complete_all_actions_for_key(std::string const& key) override { completed_keys.push_back(key); }
  void check_did_complete_all_actions() override { ++completion_checks; }

  void rerun_action(std::shared_ptr<connection_t> connection) override
  {
    ++runs;
    if(run_jobs)
      account_t::rerun_action(std::move(connection));
    else
      started.push_back(std::move(connection));
  }
  void handle_data(std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t>) override
  {
    did_finish(std::move(connection));
  }
  void did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t>) override
  {
    failures.push_back(code);
    if(retry && retry(code, *connection))
    {
      rerun_action(std::move(connection));
      return;
    }
    did_finish(std::move(connection));
  }
  void did_finish(std::shared_ptr<connection_t> connection) override
  {
    std::shared_ptr<action_t> const action = connection->get_action();
    release_connection_object(connection, connection->get_key(), action ? action->get_secondary_key() : std::string(),
      action && action->kind == action_kind::idle);
  }

  // Without the background runner: the job of a started connection ends now,
  // reported as the runner reports.
  void complete(std::shared_ptr<connection_t> connection, int code = 0, bool connected = true)
  {
    std::erase(started, connection);
    auto& scripted = static_cast<scripted_connection_t&>(*connection);
    bool const was_connected = connection->is_connected();
    scripted.set_connected_state(connected);
    if(was_connected != connected)
      did_change_connection_state(connection);
    if(code == 0)
      handle_data(connection, nullptr);
    else
      did_fail(code, connection, nullptr);
  }
  // Completes the job of the connection whose key is `key`.
  void complete_key(std::string const& key, int code = 0, bool connected = true)
  {
    for(auto const& connection : started)
    {
      if(connection->get_key() == key)
        return complete(connection, code, connected);
    }
    ADD_FAILURE() << "no started job for key " << key;
  }
  std::vector<std::string> started_keys() const
  {
    std::vector<std::string> keys;
    for(auto const& connection : started)
      keys.push_back(connection->get_key());
    return keys;
  }

  bool run_jobs = false;
  std::function<int(scripted_connection_t&)> script;
  std::function<bool(int code, connection_t&)> retry;
  std::vector<std::shared_ptr<scripted_connection_t>> created;
  std::vector<std::shared_ptr<connection_t>> started;
  std::set<std::string> persistent_keys;
  std::vector<connection::state_t> states;
  std::vector<std::string> synchronizations;
  std::vector<std::string> persistent_checks;
  std::vector<std::string> completed_keys;
  std::vector<int> failures;
  int completion_checks = 0;
  int runs = 0;
};

// Hands every call to a real arbiter and checks that the reports come in
// pairs: no close without an open, no inactive without an active, no waiting
// key added twice or removed unregistered. `problems` lists every breach.
class counting_arbiter_t : public connection::arbiter_t {
public:
  explicit counting_arbiter_t(std::shared_ptr<connection::arbiter_t> inner) : inner(std::move(inner)) {}

  void did_create_connection(std::string const& s) override { inner->did_create_connection(s); }
  void did_release_connection(std::string const& s) override { inner->did_release_connection(s); }
  void will_open(std::string const& s) override
  {
    ++open[s];
    ++opens;
    inner->will_open(s);
  }
  void did_close(std::string const& s) override
  {
    if(open[s]-- <= 0)
      problems.push_back("close without open: " + s);
    ++closes;
    inner->did_close(s);
  }
  void did_become_active(std::string const& s, std::string const& k, std::string const& k2, bool p, bool c) override
  {
    ++active[{ s, k, p }];
    ++activations;
    inner->did_become_active(s, k, k2, p, c);
  }
  void did_become_inactive(std::string const& s, std::string const& k, std::string const& k2, bool p, bool c) override
  {
    if(active[{ s, k, p }]-- <= 0)
      problems.push_back("inactive without active: " + s + " " + k);
    inner->did_become_inactive(s, k, k2, p, c);
  }
  void did_add_waiting_key(std::string const& s, std::string const& k, bool p) override
  {
    if(waiting[{ s, k, p }]++ != 0)
      problems.push_back("waiting twice: " + s + " " + k);
    inner->did_add_waiting_key(s, k, p);
  }
  void did_remove_waiting_key(std::string const& s, std::string const& k, bool p) override
  {
    if(waiting[{ s, k, p }]-- != 1)
      problems.push_back("not waiting: " + s + " " + k);
    inner->did_remove_waiting_key(s, k, p);
  }
  void did_handle_server_activity(std::string const& s, std::string const& k, std::int64_t a) override
  {
    inner->did_handle_server_activity(s, k, a);
  }
  bool allow_persistent_key(std::string const& s, std::string const& k) override { return inner->allow_persistent_key(s, k); }
  void remove_persistent_key(std::string const& s, std::string const& k) override { inner->remove_persistent_key(s, k); }
  bool is_persistent(std::string const& s, std::string const& k) override { return inner->is_persistent(s, k); }
  bool has_available_connection(std::string const& s) override { return inner->has_available_connection(s); }
  bool allow_key(std::string const& s, std::string const& k, std::string const& k2) override
  {
    return inner->allow_key(s, k, k2);
  }
  bool allow_connection(std::string const& s, std::string const& k, std::string const& k2) override
  {
    return inner->allow_connection(s, k, k2);
  }
  std::uint64_t get_number_of_active_connections(std::string const& s, bool p) override
  {
    return inner->get_number_of_active_connections(s, p);
  }
  std::uint64_t get_total_number_of_non_persistent_active_connections() override
  {
    return inner->get_total_number_of_non_persistent_active_connections();
  }
  bool should_disconnect_immediately(std::string const& s) override { return inner->should_disconnect_immediately(s); }
  bool decrease_number_of_connections(std::string const& s) override { return inner->decrease_number_of_connections(s); }
  void did_go_online(std::string const& s, std::string const& k) override { inner->did_go_online(s, k); }
  void did_go_offline(std::string const& s, std::string const& k) override { inner->did_go_offline(s, k); }
  void disable_identifier(std::string const& s, connection::disconnect_callback_t c) override
  {
    inner->disable_identifier(s, std::move(c));
  }
  void remove_identifier(std::string const& s) override { inner->remove_identifier(s); }
  bool is_disconnected(std::string const& s) override { return inner->is_disconnected(s); }
  void disconnect(connection::disconnect_callback_t c) override { inner->disconnect(std::move(c)); }
  bool is_disconnecting(std::string const& s) override { return inner->is_disconnecting(s); }
  void cancel_disconnection() override { inner->cancel_disconnection(); }

  // Whether every pair is closed: all connections closed, none active, none waiting.
  bool balanced() const
  {
    for(auto const& [server, count] : open)
      if(count != 0)
        return false;
    for(auto const& [key, count] : active)
      if(count != 0)
        return false;
    for(auto const& [key, count] : waiting)
      if(count != 0)
        return false;
    return true;
  }

  std::shared_ptr<connection::arbiter_t> inner;
  std::map<std::string, int> open;
  std::map<std::tuple<std::string, std::string, bool>, int> active;
  std::map<std::tuple<std::string, std::string, bool>, int> waiting;
  std::vector<std::string> problems;
  int opens = 0;
  int closes = 0;
  int activations = 0;
};

// A manager with its arbiter and a store folder, and accounts made on it.
class account_fixture_t : public testing::Test {
protected:
  void SetUp() override
  {
    field_parsers_singleton.init();
    manager = std::make_shared<recording_manager_t>();
    arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(manager));
    counting = std::make_shared<counting_arbiter_t>(arbiter);
    manager->arbiter = counting;
    database = std::make_shared<database_t>();
    database->root_path = make_store_folder();
  }
  void TearDown() override
  {
    // Decisions posted for accounts that are about to go.
    vez::dispatch::main_loop::run_ready();
    manager->accounts.clear();
    vez::dispatch::main_loop::run_ready();
  }

  static plist::dictionary_t settings_for(std::string const& url, plist::dictionary_t extra = {})
  {
    extra["serverURL"] = url;
    return extra;
  }
  std::shared_ptr<scripted_account_t> make_account(std::string const& url, plist::dictionary_t extra = {})
  {
    auto account = std::make_shared<scripted_account_t>(counting, database, settings_for(url, std::move(extra)));
    account->callbacks = manager.get();
    manager->accounts[url.substr(7)] = account;
    return account;
  }
  static std::shared_ptr<imap_action_t> action(std::int32_t kind, std::string const& key)
  {
    return std::make_shared<imap_action_t>(kind, key);
  }
  // Runs what is posted to the main queue now.
  static void settle()
  {
    for(int i = 0; i < 100 && vez::dispatch::main_loop::run_ready() != 0; ++i)
    {
    }
  }

  static std::string make_store_folder() { return make_temp_dir("ks-accounts") + "/"; }

  std::shared_ptr<recording_manager_t> manager;
  std::shared_ptr<limited_arbiter_t> arbiter;
  std::shared_ptr<counting_arbiter_t> counting;
  std::shared_ptr<database_t> database;
};

} // namespace ks::test
