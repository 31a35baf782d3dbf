// The connection pool of an account and its waiting actions.
#include "account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <network/background_runner.h>
#include <network/connection.h>
#include <network/oauth2_settings.h>

#include <foundation/application.h>
#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

// A null action counts as not idle, so a connection without an action is reported to the arbiter
// as non-persistent and is not passed over by is_active.
bool is_idle(action_t const* action)
{
  return action && action->kind == action_kind::idle;
}

std::string second_key_of(connection_t const& connection)
{
  return connection.get_action() ? connection.get_action()->get_secondary_key() : std::string();
}

} // namespace

account_t::~account_t()
{
  // Jobs still running hold this account as their receiver: they report to
  // no one now. Whatever the arbiter counts for the connections still held
  // is given back once, as their release would have.
  connection::forget_callbacks(this);
  std::string const server = get_server_url();
  // An active connection is owed two reports: did_become_inactive answers run_action, and
  // did_close answers the will_open of get_connection_object. The second is sent even when the
  // connection is not connected yet, because will_open was reported before it opened.
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    connection->disconnect_before_run = true;
    stop_connection(*connection);
    arbiter->did_become_inactive(server, connection->get_key(), second_key_of(*connection),
      is_idle(connection->get_action().get()), connection->is_connected());
    arbiter->did_close(server);
  }
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
  {
    // A connection that was released unconnected had its did_close in release_connection_object,
    // so a second one here would count it twice.
    if(connection->is_connected())
      arbiter->did_close(server);
  }
  for(auto const& [key, action] : waiting_actions)
    arbiter->did_remove_waiting_key(server, key, is_idle(action.get()));
}

// Either runs the action at once or queues it under its key for check_waiting_actions. An action
// that cannot start while its key already has a waiting one ends the process.
void account_t::set_action(std::string const& key, std::shared_ptr<action_t> action)
{
  KS_MAIN_THREAD_ONLY();
  log_line(text::format("Schedule action for %s (%d).%s", key.empty() ? get_server_url().c_str() : key.c_str(),
    action->kind, checking_waiting_actions ? " Note recursion." : ""));
  std::string const second_key = action->get_secondary_key();
  // Account-wide work that waits for the server to be free of mailbox work
  // goes first, as check_waiting_actions takes it: mailbox work asked for
  // meanwhile, let through on each freed slot, would keep it waiting for as
  // long as the polls overlap.
  bool const behind_account_work = !key.empty() && waiting_actions.count(std::string()) != 0;
  // With account-wide work queued under the empty key, an action for "INBOX" is queued even if a
  // slot is free. An action with the empty key is not held back by this test.
  if(!behind_account_work && arbiter->allow_connection(get_server_url(), key, second_key))
  {
    std::shared_ptr<connection_t> const connection = get_connection_object(key);
    // Read before the move: afterwards the pointer is null and is_idle would answer false for an
    // idle action.
    bool const idle = is_idle(action.get());
    run_action(std::move(action), connection);
    if(idle)
      check_did_complete_all_actions();
    return;
  }
  if(waiting_actions.count(key))
  {
    // Callers ask has_queued_action and is_active first: two actions for one
    // key would run the same mailbox twice.
    std::fprintf(stderr, "Fatal: Unexpectedly already found a key: %s\n", key.c_str());
    std::abort();
  }
  bool const idle = is_idle(action.get());
  add_waiting_action(key, std::move(action));
  arbiter->did_add_waiting_key(get_server_url(), key, idle);
}

// waiting_second_keys counts the waiting actions per second key, and second_key_of_waiting
// remembers which key added to which count. If "A" and "B" both wait with second key "C", the
// count is 2; taking "A" leaves 1, so has_queued_action("C") stays true until "B" goes too. The
// key must not be waiting already: emplace would keep the old action while the count still rose.
void account_t::add_waiting_action(std::string const& key, std::shared_ptr<action_t> action)
{
  std::string second_key = action->get_secondary_key();
  waiting_actions.emplace(key, std::move(action));
  if(second_key.empty())
    return;
  ++waiting_second_keys[second_key];
  second_key_of_waiting[key] = std::move(second_key);
}

// Undoes add_waiting_action and hands the action to the caller. The entry must not be end(). The
// second key comes from the remembered copy, not from the action, so the count that falls is the
// one that was raised. The arbiter is not told here; that is left to the caller.
std::shared_ptr<action_t> account_t::take_waiting_action(std::map<std::string, std::shared_ptr<action_t>>::iterator entry)
{
  std::shared_ptr<action_t> action = std::move(entry->second);
  if(auto const second = second_key_of_waiting.find(entry->first); second != second_key_of_waiting.end())
  {
    if(auto const counted = waiting_second_keys.find(second->second); counted != waiting_second_keys.end() && --counted->second == 0)
      waiting_second_keys.erase(counted);
    second_key_of_waiting.erase(second);
  }
  // The erase comes last because the lookups above still read the key through the entry.
  waiting_actions.erase(entry);
  return action;
}

void account_t::check_waiting_actions()
{
  KS_MAIN_THREAD_ONLY();
  if(checking_waiting_actions)
  {
    log_line("Recursing while checking waiting actions");
    if(vez::invariant_mode_enabled())
    {
      std::fputs("Fatal: Unexpectedly recursing while checking waiting actions.\n", stderr);
      std::abort();
    }
  }
  checking_waiting_actions = true;
  // The arbiter is asked anew on each pass, since run_action reports another active connection and
  // may use up the last slot. A pass either starts one action or leaves the loop.
  while(!waiting_actions.empty())
  {
    if(!arbiter->has_available_connection(get_server_url()))
    {
      log_line(text::format("No connections available for %zu waiting actions.", waiting_actions.size()));
      break;
    }
    log_line(text::format("Number of waiting actions: %zu.", waiting_actions.size()));

    // The empty string is a real key, that of account-wide work, so "nothing found" needs a marker
    // of its own.
    std::string found = no_header_value;
    bool account_work_waits = false;
    for(std::string const& priority_key : priority_keys)
    {
      std::string const allowed = find_waiting_action(priority_key);
      if(has_header_value(allowed))
      {
        found = allowed;
        break;
      }
      // Account-wide work goes before all mailbox work.
      if(priority_key.empty() && waiting_actions.count(priority_key))
      {
        account_work_waits = true;
        break;
      }
    }
    // Leaves the free slot unused on purpose: the general search below could give it to a mailbox
    // action and keep the account-wide work waiting.
    if(account_work_waits)
      break;
    if(is_no_header_value(found))
      found = find_waiting_action(no_header_value);
    if(is_no_header_value(found))
    {
      log_line(text::format("No allowed actions (%zu) available for otherwise available connection(s).",
        waiting_actions.size()));
      break;
    }

    // The lookup cannot miss, because the key was just found in this map and nothing has changed
    // it since. The action leaves the queue, and the arbiter hears of it, before run_action
    // reports it as active.
    std::shared_ptr<action_t> const action = take_waiting_action(waiting_actions.find(found));
    arbiter->did_remove_waiting_key(get_server_url(), found, is_idle(action.get()));
    run_action(action, get_connection_object(action->get_key()));
  }
  checking_waiting_actions = false;
}

// With a real key, answers that key if it waits and is allowed. With no_header_value it tries all
// entries in map order, so the empty key comes first and "Archive" comes before "INBOX". The
// action stays in the queue either way.
std::string account_t::find_waiting_action(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  bool const any = is_no_header_value(key);
  log_line(text::format(" Find waiting action%s", any ? "." : text::format(": %s.", key.c_str()).c_str()));
  auto allowed = [&](auto const& entry) {
    return arbiter->allow_key(get_server_url(), entry.first, entry.second->get_secondary_key());
  };
  if(!any)
  {
    auto const found = waiting_actions.find(key);
    return found != waiting_actions.end() && allowed(*found) ? key : no_header_value;
  }
  for(auto const& entry : waiting_actions)
  {
    if(allowed(entry))
      return entry.first;
  }
  return no_header_value;
}

// True if an action waits under the key or names it as its second key. The counts spare a walk
// through the queue; empty second keys are not recorded in them.
bool account_t::has_queued_action(std::string const& key) const
{
  KS_MAIN_THREAD_ONLY();
  if(waiting_actions.count(key))
    return true;
  if(key.empty())
    return false;
  return waiting_second_keys.count(key) != 0;
}

// Idle actions do not count: while one idles on "INBOX", is_active("INBOX") is false unless
// another connection works there. A connection without an action does count, by its own key.
bool account_t::is_active(std::string const& key) const
{
  KS_MAIN_THREAD_ONLY();
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    action_t const* const action = connection->get_action().get();
    if(is_idle(action))
      continue;
    if(connection->get_key() == key)
      return true;
    std::string const second_key = action ? action->get_secondary_key() : std::string();
    if(!second_key.empty() && second_key == key)
      return true;
  }
  return false;
}

// Only looks: the connection stays in the pool, which keeps owning it. The empty key is refused
// because it would match a connection that reports no selected mailbox.
connection_t* account_t::pooled_connection_selecting(std::string const& key) const
{
  KS_MAIN_THREAD_ONLY();
  if(key.empty())
    return nullptr;
  for(std::shared_ptr<connection_t> const& connection : inactive_connections)
  {
    if(connection->selected_mailbox_key() == key)
      return connection.get();
  }
  return nullptr;
}

// Prefers a pooled connection by its selected mailbox, then a connected one last used for the key,
// then any connected one, then the first. Ties go to the one longest in the pool, as releases
// append at the end. The result is already counted as active, and release_connection_object takes
// it back.
std::shared_ptr<connection_t> account_t::get_connection_object(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  log_line("Get connection object for key: " + key);
  std::shared_ptr<connection_t> connection;
  if(inactive_connections.empty())
  {
    connection = create_connection_object();
    log_line(text::format("Created new connection object (%p) - (inactive: %zu, active: %zu)",
      static_cast<void*>(connection.get()), inactive_connections.size(), active_connections.size()));
    arbiter->did_create_connection(get_server_url());
    connection->logging_enabled = logging;
    if(!logging)
      connection->clear_log();
  }
  else
  {
    // Where the server has the key's mailbox selected, its action needs no
    // SELECT; work on no mailbox (a list) goes where the server has some
    // mailbox open, whose status it then answers without opening it again.
    auto chosen = std::find_if(inactive_connections.begin(), inactive_connections.end(), [&](auto const& each) {
      std::string const selected = each->selected_mailbox_key();
      return key.empty() ? !selected.empty() : selected == key;
    });
    if(chosen == inactive_connections.end())
      chosen = std::find_if(inactive_connections.begin(), inactive_connections.end(),
        [&](auto const& each) { return each->is_connected() && each->get_key() == key; });
    if(chosen == inactive_connections.end())
      chosen = std::find_if(inactive_connections.begin(), inactive_connections.end(),
        [](auto const& each) { return each->is_connected(); });
    if(chosen == inactive_connections.end())
      chosen = inactive_connections.begin();
    // The shared pointer is copied before the erase below, which invalidates the iterator and
    // drops the pool's reference.
    connection = *chosen;
    log_line(text::format("Reusing connection object (%p, is_connected: %d) - (i: %zu, a: %zu)",
      static_cast<void*>(connection.get()), connection->is_connected() ? 1 : 0, inactive_connections.size(),
      active_connections.size()));
    inactive_connections.erase(chosen);
  }
  // Reported before the connection really opens, so that its slot is taken from now on. If it
  // fails to connect, will_open here is balanced by did_close on release.
  if(!connection->is_connected())
    arbiter->will_open(get_server_url());
  add_active_connection(connection);
  configure_connection(*connection);
  return connection;
}

void account_t::add_active_connection(std::shared_ptr<connection_t> const& connection)
{
  // Tested before the insert, as the set is never empty after it.
  if(active_connections.empty() && callbacks)
    callbacks->begin_account_activity(this);
  active_connections.insert(connection);
}

// Runs at each handout, for reused connections too, so changed account settings reach a pooled
// connection with its next action.
void account_t::configure_connection(connection_t& connection)
{
  std::string const host = get_server_hostname();
  connection.set_hostname(host);
  connection.username = get_server_username();
  connection.tls_required = get_require_ssl();
  connection.oauth2_settings = get_oauth2_enabled() ? get_oauth2_settings(host) : nullptr;
  connection.auth_mechanism = text::ascii_uppercase(string_setting("authMechanism"));

  bool const framer = use_nw_connection();
  std::string const mru_port = get_mru_port();
  std::string port;
  if(get_port_selection() == "automatic")
  {
    if(!framer && !mru_port.empty())
      connection.set_mru_port(mru_port);
  }
  else
  {
    port = get_port();
    // A port that is no port is left to the candidates (warned at start).
    if(!is_port_text(port))
      port.clear();
    // A port 465 that needed STARTTLS the last time starts that way again.
    if(!framer && port == "465" && (mru_port == "465s" || mru_port == "465p"))
      port = mru_port;
  }
  connection.set_port(port);
}

void account_t::run_action(std::shared_ptr<action_t> action, std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  // A disconnect action leaves the timer set, and release_connection_object then starts no waiting
  // work when that action's connection comes back.
  if(action->kind != action_kind::disconnect)
    retry_timer.reset(); // real work ends a pending retry
  log_line(text::format("Run action %d on connection %p.", action->kind, static_cast<void*>(connection.get())));
  std::string const second_key = action->get_secondary_key();
  bool const idle = is_idle(action.get());
  connection->set_action(std::move(action));
  // Reported before the job starts, so that no report of its end can come
  // first, however the job is run.
  arbiter->did_become_active(get_server_url(), connection->get_key(), second_key, idle, connection->is_connected());
  rerun_action(connection);
}

// Tells the arbiter nothing, so the connection must still be active from run_action. The account
// is passed as the receiver, which the destructor withdraws with forget_callbacks.
void account_t::rerun_action(std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  connection::run_in_background(std::move(connection), this);
}

// Takes a connection back into the pool and lets the freed slot go to waiting work. The second key
// and persistent flag must be those run_action reported, or the arbiter's pair does not match.
void account_t::release_connection_object(std::shared_ptr<connection_t> connection, std::string const& key,
  std::string const& second_key, bool persistent)
{
  KS_MAIN_THREAD_ONLY();
  bool const connected = connection->is_connected();
  log_line(text::format("Release connection %p (connected: %d).", static_cast<void*>(connection.get()), connected ? 1 : 0));
  if(active_connections.erase(connection) == 0)
  {
    // Already taken back: the arbiter heard of it then, and must not twice.
    log_line(text::format("Connection %p was not active.", static_cast<void*>(connection.get())));
    return;
  }
  std::string const server = get_server_url();
  arbiter->did_become_inactive(server, connection->get_key(), second_key, persistent, connected);
  // A connected one stays open in the pool and keeps its slot, so its did_close is not due yet.
  if(!connected)
    arbiter->did_close(server);
  connection->set_terminating(false);
  // Back in the pool before check_waiting_actions runs, so the next waiting action can reuse it
  // instead of having a new one created.
  inactive_connections.push_back(connection);
  connection->time_stamp();

  // While a retry is pending, the connection is only put back: no key is reported complete,
  // nothing is disconnected and no waiting action starts.
  if(!retry_timer)
  {
    if(!second_key.empty())
    {
      bool const queued = has_queued_action(second_key);
      log_line(text::format(" secondary_key (queue: %d): %s", queued ? 1 : 0, second_key.c_str()));
      if(!queued)
        did_complete_all_actions_for_key(second_key);
    }
    bool const queued = has_queued_action(key);
    log_line(text::format(" key (queue: %d): %s", queued ? 1 : 0, key.c_str()));
    // A key is complete only when nothing more waits for it, whether under its own name or as a
    // second key.
    if(!queued)
      did_complete_all_actions_for_key(key);
    if(connection->is_connected())
    {
      bool const immediately = arbiter->should_disconnect_immediately(server);
      if(immediately || !keep_alive_timer)
        disconnect_old_inactive_connections(immediately);
    }
    // Comes before the completion check, so that actions started now are seen as running and not
    // taken for finished work.
    check_waiting_actions();
    check_did_complete_all_actions();
  }
  // Asked last, since check_waiting_actions may have made a connection active again; the account's
  // activity then goes on.
  if(active_connections.empty() && callbacks)
    callbacks->end_account_activity(this);
}

// A key that is not waiting is ignored. An action that already runs is not touched.
void account_t::clear_waiting_action(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  auto const found = waiting_actions.find(key);
  if(found == waiting_actions.end())
    return;
  std::shared_ptr<action_t> const action = take_waiting_action(found);
  bool const idle = is_idle(action.get());
  arbiter->did_remove_waiting_key(get_server_url(), key, idle);
  did_drop_waiting_action(action);
}

void account_t::clear_waiting_actions()
{
  KS_MAIN_THREAD_ONLY();
  std::string const server = get_server_url();
  // The queue is emptied before anyone is told, so did_drop_waiting_action sees no stale entries,
  // and anything queued meanwhile cannot disturb the loops. The explicit clear is needed because a
  // moved-from map has no guaranteed content.
  std::map<std::string, std::shared_ptr<action_t>> const dropped = std::move(waiting_actions);
  waiting_actions.clear();
  waiting_second_keys.clear();
  second_key_of_waiting.clear();
  for(auto const& [key, action] : dropped)
    arbiter->did_remove_waiting_key(server, key, is_idle(action.get()));
  // A second loop, so that the arbiter has heard of all removals before the first action is
  // reported as dropped.
  for(auto const& [key, action] : dropped)
    did_drop_waiting_action(action);
}

// Does nothing here. It is called for actions that the two clear methods remove unrun, not for
// those check_waiting_actions starts or the destructor discards.
void account_t::did_drop_waiting_action(std::shared_ptr<action_t> const&) {}

} // namespace ks
