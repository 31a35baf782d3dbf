// The arbiter's persistent keys (their ranking, window and quotas), the
// blocking of keys by active work, and the disconnection of servers.
#include "limited_arbiter.h"

#include <accounts/account.h>
#include <accounts/account_manager.h>

#include <foundation/dispatch_timer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ks {

namespace {

// Added to disconnect_elapsed by each run of disable_timer_triggered, and also the delay before
// its next run. With 0.2 the threshold of 1.0 is met at the fifth tick.
constexpr double progress_interval = 0.2;

// A record's `eligible` field caches this result. Code that changes one of the inputs has to run
// update_allow_for_persistent_key afterwards, because the window counts its slots by the cached
// value.
bool eligibility_rule(limited_arbiter_t::persistent_key_t const& record)
{
  // A withdrawn record keeps its flags for a later return, but holds no slot
  // and no share of its server's quota meanwhile.
  return record.unblocked && record.within_quota && !record.waiting && !record.offline && record.priority > 0;
}

// A sum can only overflow when both operands have the same sign, so the sign of b alone tells
// which end to clamp to.
std::int64_t saturated_sum(std::int64_t a, std::int64_t b)
{
  std::int64_t sum;
  if(__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min() + 1;
  return sum;
}

// block_key and unblock_key end here when a persistent report finds no record, since its
// `connected` flag would have nowhere to be kept.
[[noreturn]] void unregistered_persistent_key(std::string const& key)
{
  // Persistent actions start only on keys that allow_persistent_key admitted.
  std::fprintf(stderr, "Fatal: Persistent connection on a key that never asked for one: %s\n", key.c_str());
  std::abort();
}

} // namespace

// --- records, their order and the window ---------------------------------------------

std::optional<std::size_t> limited_arbiter_t::index_of_persistent_key(std::string const& identifier,
  std::string const& key) const
{
  // Looked up with find because operator[] would add an empty entry for each unknown server, and
  // is not available in a const method.
  auto const server = persistent_key_index.find(identifier);
  if(server == persistent_key_index.end())
    return std::nullopt;
  auto const found = server->second.find(key);
  if(found == server->second.end())
    return std::nullopt;
  return found->second;
}

// Null when the key has no record. The pointer leads into the vector: adding a record may
// invalidate it, and a change of rank may put another record in its place, so it must not be kept.
limited_arbiter_t::persistent_key_t const* limited_arbiter_t::find_persistent_key(std::string const& identifier,
  std::string const& key) const
{
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  return position ? &persistent_keys[*position] : nullptr;
}

bool limited_arbiter_t::is_permitted(std::string const& identifier, std::string const& key) const
{
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  // Both conditions count. With a budget of 2 and records eligible, ineligible, eligible,
  // eligible, the window ends at 3: position 1 lies inside but is not eligible, position 3 is
  // eligible but lies outside, and only 0 and 2 are permitted.
  return position && persistent_keys[*position].eligible && *position < persistent_window_end;
}

std::vector<std::size_t> limited_arbiter_t::positions_of(std::string const& identifier) const
{
  std::vector<std::size_t> positions;
  auto const server = persistent_key_index.find(identifier);
  if(server == persistent_key_index.end())
    return positions;
  for(auto const& [key, position] : server->second)
    positions.push_back(position);
  // The index is ordered by key name; sorting the positions gives rank order, which
  // update_allow_for_identifier relies on to serve the highest ranks first.
  std::sort(positions.begin(), positions.end());
  return positions;
}

// Positions behind the last record count as free slots. The window can therefore reach past the
// records: with a budget of 3 and a single eligible record it ends at 3, and a record appended
// later falls into a slot already counted.
bool limited_arbiter_t::is_slot(std::size_t position) const
{
  return position >= persistent_keys.size() || persistent_keys[position].eligible;
}

// Exchanges the records at `upper` and `upper + 1`, both of which must exist. The two references
// name positions, so after the swap `first` is the record that moved up.
void limited_arbiter_t::swap_persistent_keys(std::size_t upper)
{
  persistent_key_t& first = persistent_keys[upper];
  persistent_key_t& second = persistent_keys[upper + 1];
  // The index goes first, while the references still name the records by their old places.
  std::swap(persistent_key_index[first.identifier][first.key], persistent_key_index[second.identifier][second.key]);
  std::swap(first, second);
  if(first.identifier == second.identifier)
  {
    // The server's quota goes to its records by rank.
    update_allow_for_identifier(first.identifier);
    return;
  }
  // With the end at 3 and a swap of positions 2 and 3: if an eligible record comes in for an
  // ineligible one, the end moves to 2; if an eligible one goes out for an ineligible one, it
  // moves to 4. When both have the same eligibility the count is unchanged and the end stays.
  if(upper + 1 != persistent_window_end)
    return;
  // The swap crossed the window's end: move the end so that the window keeps
  // as many slots as before.
  if(first.eligible != second.eligible)
    persistent_window_end = first.eligible ? upper : upper + 2;
  update_allow_for_persistent_key(upper);
  update_allow_for_persistent_key(upper + 1);
}

// Moves the record by swaps of neighbours, so that index and window are adjusted at each step, and
// returns its new position. In 9, 5, 5, 2, raising the last to 6 takes it to position 1; raising
// it to 5 leaves it at position 3, behind its equals.
std::size_t limited_arbiter_t::sort_persistent_keys_with_new_priority(std::size_t position, std::int64_t priority)
{
  persistent_keys[position].priority = priority;
  // Records move only past records of strictly lower (higher) priority, so
  // equal ranks keep their order.
  while(position > 0 && persistent_keys[position - 1].priority < priority)
  {
    swap_persistent_keys(position - 1);
    --position;
  }
  while(position + 1 < persistent_keys.size() && persistent_keys[position + 1].priority > priority)
  {
    swap_persistent_keys(position);
    ++position;
  }
  return position;
}

void limited_arbiter_t::grow_window()
{
  // The next slot behind the window joins it.
  std::size_t position = persistent_window_end;
  // Ends at the latest just behind the records, where is_slot is true for every position.
  // Ineligible records passed on the way come to lie inside the window without using a slot.
  while(!is_slot(position))
    ++position;
  persistent_window_end = position + 1;
  // A free slot behind the records has no key to decide on.
  if(position < persistent_keys.size())
    check_key(position);
}

void limited_arbiter_t::shrink_window()
{
  // The last slot inside the window leaves it.
  std::size_t position = persistent_window_end;
  while(position > 0)
  {
    --position;
    // Free slots behind the records are given up first, one per call, and no account needs to hear
    // of it.
    if(position >= persistent_keys.size())
    {
      persistent_window_end = position;
      return;
    }
    // Ineligible records behind this one leave the window too, which changes nothing for them.
    if(persistent_keys[position].eligible)
    {
      persistent_window_end = position;
      check_key(position);
      return;
    }
  }
  persistent_window_end = 0;
}

// Refreshes the cached eligibility of one record, adjusts the window and returns the new value.
// Records are not reordered, so positions held by the caller stay valid.
bool limited_arbiter_t::update_allow_for_persistent_key(std::size_t position)
{
  persistent_key_t& record = persistent_keys[position];
  bool const eligible = eligibility_rule(record);
  if(eligible == record.eligible)
    return eligible;
  // Stored before the window moves, because grow_window and shrink_window count slots by this
  // field. Example: the window covers eligible A, ineligible B and eligible C and ends at 3; when
  // B becomes eligible, shrink_window drops C and the end is 2.
  record.eligible = eligible;
  // Behind the window a change alters no slot count inside it, so the end stays where it is.
  if(position >= persistent_window_end)
  {
    check_key(position);
    return eligible;
  }
  // The window keeps its number of slots: with one slot more inside it, its
  // last slot leaves; with one fewer, the next slot behind it joins.
  if(eligible)
    shrink_window();
  else
    grow_window();
  check_key(position);
  return eligible;
}

// The server's share for persistent use: a limit of 4 gives 4, or 3 while ordinary work waits, and
// a limit of 1 then gives 0. During a disconnection it is 0, which makes all of the server's
// records ineligible.
std::uint64_t limited_arbiter_t::max_number_of_persistent_connections_for_identifier(std::string const& identifier)
{
  if(is_disconnecting(identifier))
    return 0;
  std::uint64_t const limit = max_number_of_active_connections_for_identifier(identifier);
  auto const waiting = waiting_keys.find(identifier);
  bool const ordinary_work_waits = waiting != waiting_keys.end() && !waiting->second.empty();
  // Waiting work keeps one connection of the server free of persistent use.
  return ordinary_work_waits && limit > 0 ? limit - 1 : limit;
}

// Deals the quota out again from the highest rank down. Needed after any change to a record's
// flags, the server's limit, its waiting work or its disconnection state.
void limited_arbiter_t::update_allow_for_identifier(std::string const& identifier)
{
  std::uint64_t const quota = max_number_of_persistent_connections_for_identifier(identifier);
  std::uint64_t count = 0;
  for(std::size_t const position : positions_of(identifier))
  {
    // Only records that turn out eligible use up quota. With a quota of 2 and three records, the
    // first blocked by active work, the second and third get the two places.
    persistent_keys[position].within_quota = count < quota;
    if(update_allow_for_persistent_key(position))
      ++count;
  }
}

// --- telling the accounts ------------------------------------------------------------------

void limited_arbiter_t::check_key(std::size_t position)
{
  persistent_key_t const& record = persistent_keys[position];
  // One delivery is enough for several changes, since it reads the final state. Passing states
  // within a loop over the records therefore do not reach the account.
  if(!pending_decisions.emplace(record.identifier, record.key).second)
    return;
  // Names are captured rather than the position or the record, as both may have changed by the
  // time the block runs.
  post([identifier = record.identifier, key = record.key](limited_arbiter_t& self) {
    // Erased before the delivery, so that a change made while the account is being called can post
    // a new decision.
    self.pending_decisions.erase({ identifier, key });
    self.deliver_decision(identifier, key);
  });
}

void limited_arbiter_t::deliver_decision(std::string const& identifier, std::string const& key)
{
  // Decided on the state as it is now, not as it was when it was posted.
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  account_t* const account = account_for_identifier(identifier);
  if(!position || !account)
    return;
  // This reference is not used after an account has been called, since the account may call back
  // and reorder or extend the vector.
  persistent_key_t const& record = persistent_keys[*position];
  bool const permitted = record.eligible && *position < persistent_window_end;
  auto const waiting = waiting_persistent_keys.find(identifier);
  if(!permitted && waiting != waiting_persistent_keys.end() && waiting->second.count(key))
    account->clear_waiting_action(key);
  else if(record.connected && !permitted)
    account->disconnect_persistent_connection(key);
  else if(!record.connected && permitted)
    account->check_for_persistent_connection(key);
}

// --- operations of the interface ---------------------------------------------------------------

bool limited_arbiter_t::allow_persistent_key(std::string const& identifier, std::string const& key)
{
  auto const waiting = waiting_keys.find(identifier);
  if(waiting != waiting_keys.end() && waiting->second.count(""))
    return false; // work that needs the whole server goes first
  std::optional<std::size_t> position = index_of_persistent_key(identifier, key);
  if(!position)
  {
    persistent_key_t record;
    record.identifier = identifier;
    record.key = key;
    // The new record is eligible by default, matching the free slot that is_slot saw at this
    // position, so the window's count holds without an adjustment.
    persistent_keys.push_back(record);
    position = persistent_keys.size() - 1;
    // Must be entered before the sort, because each swap exchanges index entries.
    persistent_key_index[identifier][key] = *position;
    // After every record of priority 1 or more, before the withdrawn ones.
    sort_persistent_keys_with_new_priority(*position, 1);
    update_allow_for_identifier(identifier);
  }
  else if(persistent_keys[*position].priority <= 0)
  {
    // Zero or negative here. A key withdrawn at -7 comes back at 7, with the rank it had earned.
    std::int64_t const magnitude = persistent_keys[*position].priority;
    sort_persistent_keys_with_new_priority(*position, magnitude == 0 ? 1 : -magnitude);
    update_allow_for_identifier(identifier);
  }
  // A refused key keeps its record and is offered a connection through check_key when the window
  // grows to take it in.
  return is_permitted(identifier, key);
}

void limited_arbiter_t::remove_persistent_key(std::string const& identifier, std::string const& key)
{
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  if(!position)
    return;
  std::int64_t const priority = persistent_keys[*position].priority;
  if(priority > 0)
  {
    // Negating the priority sinks the record behind those still in use and makes it ineligible,
    // and the update that follows passes its share of the quota on. The record itself stays, so
    // its rank survives.
    sort_persistent_keys_with_new_priority(*position, -priority);
    update_allow_for_identifier(identifier);
  }
  post([identifier, key](limited_arbiter_t& self) {
    if(account_t* account = self.account_for_identifier(identifier))
      account->disconnect_persistent_connection(key);
  });
}

bool limited_arbiter_t::is_persistent(std::string const& identifier, std::string const& key)
{
  persistent_key_t const* const record = find_persistent_key(identifier, key);
  return record && record->connected;
}

void limited_arbiter_t::did_handle_server_activity(std::string const& identifier, std::string const& key,
  std::int64_t amount)
{
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  if(!position)
    return;
  std::int64_t const priority = persistent_keys[*position].priority;
  // Activity ranks a key higher; a withdrawn key stays withdrawn and gains
  // the rank for its return, and no amount takes a key out of the ranking.
  std::int64_t updated;
  // Examples: 5 with an amount of 3 becomes 8, and with -10 it becomes 1; a withdrawn -5 with 3
  // becomes -8 and would return as 8. Neither branch crosses zero, so activity alone cannot
  // withdraw or readmit a key.
  if(priority > 0)
    updated = std::max<std::int64_t>(1, saturated_sum(priority, amount));
  else
    updated = std::min<std::int64_t>(-1, saturated_sum(priority, -amount));
  sort_persistent_keys_with_new_priority(*position, updated);
}

void limited_arbiter_t::set_offline(std::string const& identifier, std::string const& key, bool offline)
{
  std::vector<std::size_t> const positions = positions_of(identifier);
  if(positions.empty())
    return;
  for(std::size_t const position : positions)
  {
    // An empty key stands for all keys of the server. All flags are set before the single update
    // below, so no quota goes to a key that is about to change as well.
    if(key.empty() || persistent_keys[position].key == key)
      persistent_keys[position].offline = offline;
  }
  update_allow_for_identifier(identifier);
}

void limited_arbiter_t::did_go_online(std::string const& identifier, std::string const& key)
{
  set_offline(identifier, key, false);
}

void limited_arbiter_t::did_go_offline(std::string const& identifier, std::string const& key)
{
  set_offline(identifier, key, true);
}

// --- blocking keys -------------------------------------------------------------------------------

void limited_arbiter_t::block_key(std::string const& identifier, std::string const& key, bool persistent)
{
  if(key.empty())
    return;
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  if(persistent)
  {
    if(!position)
      unregistered_persistent_key(key);
    // `connected` is no part of the eligibility rule, so no update is needed; deliver_decision
    // compares it with what is permitted.
    persistent_keys[*position].connected = true;
    return;
  }
  // Counted even when the key has no record. Only the first user of a key changes its eligibility;
  // later ones just raise the count.
  if(blocked_keys[identifier][key]++ == 0 && position)
  {
    persistent_keys[*position].unblocked = false;
    update_allow_for_identifier(identifier);
  }
}

void limited_arbiter_t::unblock_key(std::string const& identifier, std::string const& key, bool persistent)
{
  if(key.empty())
    return;
  std::optional<std::size_t> const position = index_of_persistent_key(identifier, key);
  if(persistent)
  {
    if(!position)
      unregistered_persistent_key(key);
    persistent_keys[*position].connected = false;
    return;
  }
  key_counts_t& keys = blocked_keys[identifier];
  auto const found = keys.find(key);
  if(found == keys.end())
  {
    std::fputs("Warning: Connection arbiter: unpaired report of a key in use.\n", stderr);
    return;
  }
  // With two connections on the same key, the first release leaves a count of 1 and the key stays
  // blocked until the second.
  if(--found->second != 0)
    return;
  keys.erase(found);
  if(position)
  {
    persistent_keys[*position].unblocked = true;
    update_allow_for_identifier(identifier);
  }
}

// --- the budget ------------------------------------------------------------------------------------

void limited_arbiter_t::update_disallow_for_waiting_identifiers()
{
  if(waiting_identifier_count == waiting_identifiers_seen)
    return;
  waiting_identifiers_seen = waiting_identifier_count;
  // Compared before subtracting, because the unsigned difference would wrap. With a maximum of 45,
  // 3 waiting servers leave 42 and 50 leave 0.
  std::uint64_t const budget =
    waiting_identifier_count > maximum_connections ? 0 : maximum_connections - waiting_identifier_count;
  // Each server with ordinary work waiting keeps one connection free.
  while(persistent_budget < budget)
  {
    // One step at a time, so that each record entering or leaving the window gets its own
    // check_key.
    ++persistent_budget;
    grow_window();
  }
  while(persistent_budget > budget)
  {
    --persistent_budget;
    shrink_window();
  }
}

// --- disconnecting -------------------------------------------------------------------------------------

void limited_arbiter_t::disable_identifier(std::string const& identifier, connection::disconnect_callback_t callback)
{
  // Stored first: is_disconnecting goes by this entry, and the quota computed next is 0 only
  // because of it.
  disconnect_callbacks[identifier] = std::move(callback);
  disconnect_identifier(identifier);
  // Covers a server that has no connection left to close, which gets its answer without waiting
  // for one.
  check_for_disabled_identifier(identifier);
}

void limited_arbiter_t::disconnect_identifier(std::string const& identifier)
{
  // Its quota is 0 now: its persistent connections are told to go.
  update_allow_for_identifier(identifier);
  post([identifier](limited_arbiter_t& self) {
    // The disconnection may have been called off between the post and this run.
    if(!self.is_disconnecting(identifier))
      return; // cancelled meanwhile
    if(account_t* account = self.account_for_identifier(identifier))
    {
      account->break_server_to_client_connections();
      account->disconnect_old_inactive_connections(true);
    }
  });
}

void limited_arbiter_t::check_for_disabled_identifier(std::string const& identifier)
{
  auto const found = disconnect_callbacks.find(identifier);
  if(found == disconnect_callbacks.end() || !found->second || !is_disconnected(identifier))
    return;
  connection::disconnect_callback_t callback = std::move(found->second);
  // Emptied explicitly, since moving from it need not do so. The entry remains, which keeps
  // is_disconnecting true, while the empty callback prevents a second completion report.
  found->second = nullptr;
  // Posted with the callback alone, so the report is made even if the arbiter is gone by then.
  vez::dispatch::main_queue().async([callback = std::move(callback)] { callback(true, 0); });
}

bool limited_arbiter_t::is_disconnected(std::string const& identifier)
{
  if(!identifier.empty() && active_count(identifier) != 0)
    return false;
  return get_open_connections(identifier) == 0;
}

bool limited_arbiter_t::is_disconnecting(std::string const& identifier)
{
  // A disconnection of everything covers each server, whether or not its callback has already been
  // used.
  if(disconnect_callbacks.count(""))
    return true;
  return !identifier.empty() && disconnect_callbacks.count(identifier);
}

void limited_arbiter_t::remove_identifier(std::string const& identifier)
{
  // Erasing the entry ends the server's disconnecting state without calling the callback. The
  // records in the ranking are left alone.
  disconnect_callbacks.erase(identifier);
  restore_timers.erase(identifier);
  connection_reductions.erase(identifier);
}

void limited_arbiter_t::disconnect(connection::disconnect_callback_t callback)
{
  if(disconnect_callbacks.count(""))
  {
    // Asked again while it goes on: report progress at once, to the first caller.
    disconnect_elapsed = 1.0;
  }
  else
  {
    if(get_open_connections("") == 0)
    {
      std::fputs("Fatal: Caller should have ensured we are not already disconnected\n", stderr);
      std::abort();
    }
    disconnect_elapsed = 0;
    // Registered before the servers are told, because their quotas drop to 0 through
    // is_disconnecting.
    disconnect_callbacks[""] = std::move(callback);
    std::vector<std::string> servers;
    for(auto const& [identifier, count] : open_connections)
    {
      if(!identifier.empty() && count > 0)
        servers.push_back(identifier);
    }
    for(std::string const& identifier : servers)
      disconnect_identifier(identifier);
  }
  disable_timer_triggered();
}

void limited_arbiter_t::disable_timer_triggered()
{
  auto const found = disconnect_callbacks.find("");
  // An empty callback means that completion has been reported, so there is no more progress to
  // tell and the timer ends.
  if(found == disconnect_callbacks.end() || !found->second)
  {
    disconnect_timer.reset();
    return;
  }
  if(disconnect_elapsed >= 1.0)
  {
    // A copy: the callback may cancel the disconnection and drop the entry.
    connection::disconnect_callback_t const callback = found->second;
    callback(false, get_open_connections(""));
    // Looked up afresh, because `found` is invalid if the callback had the entry erased.
    auto const still = disconnect_callbacks.find("");
    if(still == disconnect_callbacks.end() || !still->second)
      return;
  }
  // Not set back after a report: once 1.0 is reached, each further tick reports the number of
  // connections still open.
  disconnect_elapsed += progress_interval;
  // Held weakly, as the arbiter owns the timer and a shared pointer in its handler would keep both
  // alive.
  std::weak_ptr<limited_arbiter_t> const self = weak_from_this();
  disconnect_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, progress_interval,
    vez::dispatch::qos_default, [self] {
      if(auto arbiter = self.lock())
        arbiter->disable_timer_triggered();
    });
}

void limited_arbiter_t::cancel_disconnection()
{
  // Pending callbacks are dropped uncalled. This has to precede the quota updates, which would
  // still yield 0 while the entries exist.
  disconnect_callbacks.clear();
  disconnect_timer.reset();
  disconnect_elapsed = 0;
  // Quotas come back with the limits.
  for(auto const& [identifier, keys] : persistent_key_index)
    update_allow_for_identifier(identifier);
  std::weak_ptr<account_manager_t> const manager = account_manager;
  post([manager](limited_arbiter_t&) {
    if(auto owner = manager.lock())
      owner->synchronize_all();
  });
}

} // namespace ks
