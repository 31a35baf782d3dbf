// How long an account's connections live: keep-alive, breaking running
// connections, the port that worked, reachability and network changes.
#include "account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <network/connection.h>

#include <foundation/dispatch_timer.h>
#include <foundation/exit_mode.h>
#include <foundation/text.h>

#include <algorithm>

namespace ks {

namespace {

// A connection without an action yields -1. The base is_client_to_server_action answers true for
// that, so break_server_to_client_connections leaves such a connection alone unless a subclass
// decides otherwise.
std::int32_t kind_of(connection_t const& connection)
{
  return connection.get_action() ? connection.get_action()->kind : -1;
}

} // namespace

void account_t::stop_connection(connection_t& connection)
{
  if(!connection.is_terminating())
    connection.set_terminating(true);
}

// With a limit of 30 seconds and connected connections idle for 31, 25 and 12, the first is
// disconnected, the other two stay, the timer is armed for 30 - 25 = 5 seconds and 1 is returned.
std::uint64_t account_t::disconnect_old_inactive_connections(bool force)
{
  KS_MAIN_THREAD_ONLY();
  keep_alive_timer.reset();
  double const limit = force ? 0.0 : double(keep_alive_seconds());

  // Taken out first: the disconnect actions start while the walk goes on.
  std::vector<std::shared_ptr<connection_t>> const idle = std::move(inactive_connections);
  // Must be empty here: whatever the list holds after the walk was put back while the walk ran.
  inactive_connections.clear();
  std::vector<std::shared_ptr<connection_t>> kept;
  std::uint64_t count = 0;
  double longest = 0.0;
  bool connected_stays = false;
  for(std::shared_ptr<connection_t> const& connection : idle)
  {
    double const idle_time = connection->get_time_since_time_stamp();
    bool const connected = connection->is_connected();
    if(idle_time >= limit && connected)
    {
      log_line(text::format("Disconnect inactive connection %p (%f >= %f).", static_cast<void*>(connection.get()),
        idle_time, limit));
      // Active until its disconnect action ends and the pool takes it back.
      add_active_connection(connection);
      run_disconnect_action(connection);
      ++count;
      continue;
    }
    // An unconnected connection stays in the pool however long it has been idle, even when forced,
    // and does not arm the timer.
    kept.push_back(connection);
    if(connected)
    {
      longest = std::max(longest, idle_time);
      connected_stays = true;
    }
  }
  if(connected_stays)
  {
    // Each connected connection kept is below the limit, so the delay is positive; the longest
    // idle one comes due first.
    keep_alive_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, limit - longest,
      vez::dispatch::qos_default, [this] { disconnect_old_inactive_connections(false); });
  }
  // Connections returned during the walk go behind the kept ones, which keeps the oldest release
  // first.
  kept.insert(kept.end(), inactive_connections.begin(), inactive_connections.end());
  inactive_connections = std::move(kept);
  return count;
}

void account_t::break_connections()
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    connection->disconnect_before_run = true;
    stop_connection(*connection);
  }
  // Nothing runs on an idle connection, so there is no job to stop and the mark alone is set.
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
    connection->disconnect_before_run = true;
}

// Ends at the first active match, leaving idle connections of the key unmarked in that case. A
// false result can still mean that idle ones were marked.
bool account_t::break_connection(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    if(connection->get_key() != key)
      continue;
    connection->disconnect_before_run = true;
    stop_connection(*connection);
    return true;
  }
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
  {
    if(connection->get_key() == key)
      connection->disconnect_before_run = true;
  }
  return false;
}

// Only asks the IDLE action to stop; unlike break_connections it does not mark the connection for
// disconnection.
void account_t::break_all_idle_connections()
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    if(kind_of(*connection) == action_kind::idle)
      stop_connection(*connection);
  }
}

void account_t::break_server_to_client_connections()
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    if(!is_client_to_server_action(kind_of(*connection)))
      stop_connection(*connection);
  }
}

bool account_t::disconnect_persistent_connection(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    if(kind_of(*connection) == action_kind::idle && connection->get_key() == key)
    {
      stop_connection(*connection);
      return true;
    }
  }
  return false;
}

// With automatic selection the port in use is stored. With a chosen port only one case is: port
// "465" with STARTTLS chosen and TLS active becomes "465s", while "587" stores nothing. An
// unchanged value returns early, so reconnecting does not report a settings change each time.
void account_t::did_change_connection_state(std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  if(use_nw_connection() || !connection->is_connected())
    return;
  std::string const stored = get_mru_port();
  if(get_port_selection() == "automatic")
  {
    std::string const used = connection->get_mru_port();
    if(stored == used)
      return;
    settings["MRUPort"] = used;
  }
  else
  {
    bool const upgraded = connection->starttls_chosen() && connection->is_tls_active();
    if(connection->get_port() != "465" || !upgraded || stored == "465s")
      return;
    settings["MRUPort"] = std::string("465s");
  }
  if(callbacks)
    callbacks->did_change_config(this);
}

void account_t::setup_watch_callback()
{
  KS_MAIN_THREAD_ONLY();
  if(use_nw_connection())
    return;
  watch.callback = &account_t::watch_callback;
  watch.user_data = this;
  watch.set_hostname(get_server_hostname());
}

// The context is the account that setup_watch_callback stored as user_data; it is not touched once
// the process is exiting.
void account_t::watch_callback(connection::state_t state, void* context)
{
  if(!exit_mode::is_exiting())
    static_cast<account_t*>(context)->did_change_state(state);
}

void account_t::network_change_detected(std::string const& status)
{
  KS_MAIN_THREAD_ONLY();
  if(arbiter->is_disconnecting(""))
    return;
  if(!use_nw_connection())
  {
    // Without the framer transport the status is ignored and network_status keeps its value; a
    // change matters only while a retry is pending, which is then tried now.
    if(retry_timer)
      synchronize_account("network_change_detected", false, false);
    return;
  }
  // Acts on the transition only: a second "unsatisfied" in a row does not end the IDLE actions
  // again.
  if(network_status == "satisfied" && status != "satisfied")
  {
    // An IDLE on a path that is gone would wait for its time-out: end it, and
    // cancel the connection when the server does not answer in time.
    for(std::shared_ptr<connection_t> const& connection : active_connections)
    {
      if(kind_of(*connection) == action_kind::idle)
        connection->continue_after_ending_idle(3);
    }
  }
  if(retry_timer && status == "satisfied")
  {
    retry_delay = 10.0;
    synchronize_account("network_change_detected", false, false);
  }
  // Stored last, because the test for a lost path above compares against the previous status.
  network_status = status;
}

} // namespace ks
