// The arbiter's limits, its counts of open and active connections and the
// keys that wait for one.
#include "limited_arbiter.h"

#include <accounts/account.h>
#include <accounts/account_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

// Used when the setting below is missing or 0, so 0 cannot be configured as a limit of its own.
constexpr std::uint64_t default_maximum_connections = 45;
// Delay before the first reduced slot of a server is given back, counted anew from its latest
// reduction; each further slot follows after the shorter delay below.
constexpr double first_restore_delay = 1800;
constexpr double next_restore_delay = 300;

std::uint64_t total_limit_from_defaults()
{
  std::int32_t value = 0;
  if(auto const stored = vez::defaults::get("KsIMAPTotalMaximumOfConnections"))
    plist::convert_to(*stored, value);
  // The cast goes through 32 unsigned bits: a stored -1 becomes 4294967295, in effect no limit,
  // while 0 falls back to 45.
  return value == 0 ? default_maximum_connections : std::uint64_t(std::uint32_t(value));
}

// Reads by `find`, since `operator[]` would add an entry for each server merely asked about and
// could not be used on a const map. A missing key gives the value-initialised type, 0 for the
// counts.
template <typename Map>
auto value_or_zero(Map const& map, std::string const& key)
{
  auto const found = map.find(key);
  return found == map.end() ? typename Map::mapped_type() : found->second;
}

// Counts come and go in pairs; one that would go below zero is a report the
// pool made twice, and must not wrap around into a huge count.
bool decrement(std::uint64_t& count, char const* what)
{
  if(count == 0)
  {
    std::fprintf(stderr, "Warning: Connection arbiter: unpaired report of %s.\n", what);
    return false;
  }
  --count;
  return true;
}

} // namespace

limited_arbiter_t::limited_arbiter_t(std::weak_ptr<account_manager_t> account_manager)
  : account_manager(std::move(account_manager))
{
  // The setting is read once here, and the same number starts the budget and the window end for
  // persistent connections: at first they may take up the whole limit.
  maximum_connections = total_limit_from_defaults();
  persistent_budget = maximum_connections;
  persistent_window_end = maximum_connections;
}

limited_arbiter_t::~limited_arbiter_t() = default;

// Runs the block later on the main queue, and drops it if the arbiter is gone by then. The arbiter
// must be owned by a shared_ptr when this is called: otherwise, as in its constructor,
// `weak_from_this` is empty and the block never runs.
void limited_arbiter_t::post(std::function<void(limited_arbiter_t&)> block)
{
  std::weak_ptr<limited_arbiter_t> const self = weak_from_this();
  vez::dispatch::main_queue().async([self, block = std::move(block)] {
    if(auto arbiter = self.lock())
      block(*arbiter);
  });
}

// Looks for the account by the server name parsed from the identifier, then by the identifier
// without its first seven characters. The result is a plain pointer that does not keep the account
// alive, so callers look it up again each time rather than store it.
account_t* limited_arbiter_t::account_for_identifier(std::string const& identifier)
{
  std::shared_ptr<account_manager_t> const manager = account_manager.lock();
  if(!manager)
    return nullptr;
  // The parsed name is cached per identifier, also when the identifier has none, so each one is
  // parsed only once.
  auto name = server_names.find(identifier);
  if(name == server_names.end())
    name = server_names.emplace(identifier, field_parsers_singleton.apply_field_string("#source.server", identifier)).first;
  if(has_header_value(name->second))
  {
    if(account_t* account = manager->account_for_key(name->second))
      return account;
  }
  // `substr` throws when it starts past the end, so a shorter identifier names no account.
  if(identifier.size() >= 7)
    return manager->account_for_key(identifier.substr(7));
  return nullptr;
}

// Adds up the uses of every key, as several connections may work on the same one: a key used twice
// and another used once give 3.
std::uint64_t limited_arbiter_t::active_count(std::string const& identifier) const
{
  auto const found = active_keys.find(identifier);
  if(found == active_keys.end())
    return 0;
  std::uint64_t count = 0;
  for(auto const& [key, uses] : found->second)
    count += uses;
  return count;
}

// The account's maximum less its reductions, capped by the total limit. A maximum of 5 with 2
// reductions gives 3; lowered to 2 with the same 2 reductions it gives 1; a maximum of 0 stays 0.
// A result of 0 makes `has_available_connection` refuse the server.
std::uint64_t limited_arbiter_t::max_number_of_active_connections_for_identifier(std::string const& identifier)
{
  if(is_disconnecting(identifier))
    return 0;
  // An account that is gone (removed, or its manager is) gets no connection.
  account_t* const account = account_for_identifier(identifier);
  if(!account)
    return 0;
  std::uint32_t const maximum = account->max_number_of_connections();
  std::uint32_t const reductions = value_or_zero(connection_reductions, identifier);
  // Reductions never take a server's last slot, also when the account's own
  // maximum was lowered after they were made.
  std::uint32_t limit = maximum > reductions ? maximum - reductions : std::min<std::uint32_t>(maximum, 1);
  return std::min<std::uint64_t>(limit, maximum_connections);
}

// Making or releasing a connection counts nothing: a slot is held from `will_open` to `did_close`.
void limited_arbiter_t::did_create_connection(std::string const&)
{
}

void limited_arbiter_t::did_release_connection(std::string const&)
{
}

void limited_arbiter_t::will_open(std::string const& identifier)
{
  ++open_connections[identifier];
  // The empty identifier holds the sum over all servers, so both entries must change together here
  // and in `did_close`.
  ++open_connections[""];
}

void limited_arbiter_t::did_close(std::string const& identifier)
{
  std::uint64_t& count = open_connections[identifier];
  std::uint64_t& total = open_connections[""];
  // Unlike the active counts, an unpaired close ends the program: the open counts decide whether
  // another connection fits under the total limit.
  if(count == 0 || total == 0)
  {
    std::fputs("Fatal: Mismatching number of connected connections\n", stderr);
    std::abort();
  }
  --count;
  --total;
  // Offered from the main queue after this call has returned, because the offer has accounts start
  // work, which can report back to the arbiter. The counts are lowered first, so the offer finds
  // the slot free.
  if(!is_disconnecting("") && waiting_count > 0)
    post([identifier](limited_arbiter_t& self) { self.offer_freed_slot(identifier); });
  check_for_disabled_identifier(identifier);
  check_for_disabled_identifier("");
}

void limited_arbiter_t::offer_freed_slot(std::string const& closing)
{
  // Checked again, as the waiting keys may have gone or a disconnect begun since the offer was
  // queued.
  if(is_disconnecting("") || waiting_count <= 0)
    return;
  // Servers waiting for a persistent connection first, then those with
  // ordinary work; the first that takes the slot ends the offer.
  if(!offer_to_waiting(waiting_persistent_keys, closing))
    offer_to_waiting(waiting_keys, closing);
}

bool limited_arbiter_t::offer_to_waiting(std::map<std::string, key_set_t> const& waiting, std::string const& closing)
{
  // The names are copied first: `check_waiting_actions` can add or remove waiting keys, which
  // would change the map during the loop. The server that just closed a connection is passed over.
  std::vector<std::string> servers;
  for(auto const& [identifier, keys] : waiting)
  {
    if(identifier != closing && !keys.empty())
      servers.push_back(identifier);
  }
  for(std::string const& identifier : servers)
  {
    account_t* const account = account_for_identifier(identifier);
    if(!account)
      continue;
    // Looked up afresh at each call, since the server's entry may be gone after the account has
    // run.
    auto const size = [&] {
      auto const found = waiting.find(identifier);
      return found == waiting.end() ? 0 : found->second.size();
    };
    std::size_t const before = size();
    account->check_waiting_actions();
    // A changed number of waiting keys is the sign that the account acted on the offer; an
    // unchanged one passes the slot on to the next server.
    if(size() != before)
      return true;
  }
  return false;
}

void limited_arbiter_t::did_become_active(std::string const& identifier, std::string const& key,
  std::string const& second_key, bool persistent, bool)
{
  // Active use is counted per key and in the totals, apart from the open counts: an open
  // connection that is not active is idle.
  ++active_keys[identifier][key];
  ++active_total;
  if(persistent)
  {
    ++persistent_active_connections[identifier];
    ++persistent_active_total;
  }
  // Both keys are blocked while the connection works, so `allow_key` refuses them to another one.
  // Only the first can carry the persistent mark.
  block_key(identifier, key, persistent);
  block_key(identifier, second_key, false);
}

void limited_arbiter_t::did_become_inactive(std::string const& identifier, std::string const& key,
  std::string const& second_key, bool persistent, bool)
{
  key_counts_t& keys = active_keys[identifier];
  // Stops before the totals and the blocks are touched when the key has no active use, so a
  // repeated report cannot release what another connection holds.
  auto const found = keys.find(key);
  if(found == keys.end() || !decrement(found->second, "an inactive connection"))
    return;
  // A key leaves the map with its last use, so the map holds only keys in use.
  if(found->second == 0)
    keys.erase(found);
  decrement(active_total, "an inactive connection");
  if(persistent)
  {
    decrement(persistent_active_connections[identifier], "an inactive persistent connection");
    decrement(persistent_active_total, "an inactive persistent connection");
  }
  unblock_key(identifier, key, persistent);
  unblock_key(identifier, second_key, false);
}

void limited_arbiter_t::did_add_waiting_key(std::string const& identifier, std::string const& key, bool persistent)
{
  // Persistent keys wait in a map of their own and count towards `waiting_count`, but not towards
  // `waiting_identifier_count`, which is for servers with ordinary work.
  if(persistent)
  {
    waiting_persistent_keys[identifier].insert(key);
    ++waiting_count;
    return;
  }
  key_set_t& keys = waiting_keys[identifier];
  // Taken before the insert, after which the set is never empty. Only the first ordinary key makes
  // the server a waiting one.
  bool const first = keys.empty();
  if(first)
    ++waiting_identifier_count;
  std::optional<std::size_t> const record = index_of_persistent_key(identifier, key);
  if(record)
    persistent_keys[*record].waiting = true;
  keys.insert(key);
  ++waiting_count;
  if(first)
    update_disallow_for_waiting_identifiers();
  if(first || record)
    update_allow_for_identifier(identifier);
}

void limited_arbiter_t::did_remove_waiting_key(std::string const& identifier, std::string const& key, bool persistent)
{
  if(persistent)
  {
    if(waiting_persistent_keys[identifier].erase(key) == 0)
      std::fputs("Warning: Connection arbiter: unpaired report of a waiting persistent key.\n", stderr);
    else if(waiting_count > 0)
      --waiting_count;
    return;
  }
  std::optional<std::size_t> const record = index_of_persistent_key(identifier, key);
  if(record)
    persistent_keys[*record].waiting = false;
  key_set_t& keys = waiting_keys[identifier];
  if(keys.erase(key) == 0)
  {
    std::fputs("Warning: Connection arbiter: unpaired report of a waiting key.\n", stderr);
    // Nothing was waiting, so the counts stay; but the record's waiting flag was cleared above,
    // and the server's allowance has to follow it.
    if(record)
      update_allow_for_identifier(identifier);
    return;
  }
  if(waiting_count > 0)
    --waiting_count;
  // Taken after the erase, as the counterpart of `first` in `did_add_waiting_key`.
  bool const last = keys.empty();
  if(last)
  {
    decrement(waiting_identifier_count, "a server without waiting keys");
    update_disallow_for_waiting_identifiers();
  }
  if(record || last)
    update_allow_for_identifier(identifier);
}

// Needs room under the server's limit and under the total. With 45 of 45 connections open, a
// server with 4 open and 3 active still gets a yes, as its idle one can be used again; with 4 open
// and 4 active it gets a no.
bool limited_arbiter_t::has_available_connection(std::string const& identifier)
{
  std::uint64_t const limit = max_number_of_active_connections_for_identifier(identifier);
  std::uint64_t const active = active_count(identifier);
  std::uint64_t const total = value_or_zero(open_connections, "");
  // A limit of 0 is left out of the warning: a server being disconnected may still have active
  // connections.
  if(limit != 0 && active > limit)
    std::fprintf(stderr, "Warning: An account exceeds the maximum number of active connections (%zu > %zu)\n",
      std::size_t(active), std::size_t(limit));
  if(total > maximum_connections)
    std::fprintf(stderr, "Warning: The total exceeds the maximum number of active/inactive connections allowed (%zu > %zu)\n",
      std::size_t(total), std::size_t(maximum_connections));
  if(active >= limit)
    return false;
  if(total < maximum_connections)
    return true;
  // All slots are taken: only an idle open connection of this server can serve.
  return value_or_zero(open_connections, identifier) > active;
}

bool limited_arbiter_t::allow_key(std::string const& identifier, std::string const& key, std::string const&)
{
  // Work without a key is let through only while the server has no active connection at all,
  // persistent ones included.
  if(key.empty())
    return get_number_of_active_connections(identifier, true) == 0;
  auto const blocked = blocked_keys.find(identifier);
  if(blocked != blocked_keys.end() && blocked->second.count(key))
    return false;
  // A key with a persistent connection is refused here even when nothing blocks it at the moment.
  return !is_persistent(identifier, key);
}

bool limited_arbiter_t::allow_connection(std::string const& identifier, std::string const& key,
  std::string const& second_key)
{
  return allow_key(identifier, key, second_key) && has_available_connection(identifier);
}

std::uint64_t limited_arbiter_t::get_number_of_active_connections(std::string const& identifier, bool include_persistent)
{
  std::uint64_t const active = active_count(identifier);
  if(include_persistent)
    return active;
  std::uint64_t const persistent = value_or_zero(persistent_active_connections, identifier);
  // The two counts are kept separately, so the difference is held at 0 instead of wrapping around.
  return active > persistent ? active - persistent : 0;
}

std::uint64_t limited_arbiter_t::get_total_number_of_non_persistent_active_connections()
{
  return active_total > persistent_active_total ? active_total - persistent_active_total : 0;
}

// Whether a connection going idle should close instead of staying open for reuse. It stays while
// its own server has waiting keys or while nobody waits. Otherwise, with 45 open and 44 active it
// closes; with 43 active another idle one exists and it stays.
bool limited_arbiter_t::should_disconnect_immediately(std::string const& identifier)
{
  if(is_disconnecting(identifier))
    return true;
  auto const has_keys = [&](std::map<std::string, key_set_t> const& map) {
    auto const found = map.find(identifier);
    return found != map.end() && !found->second.empty();
  };
  if(has_keys(waiting_keys) || has_keys(waiting_persistent_keys))
    return false;
  if(waiting_count <= 0)
    return false;
  // The only idle connection of all, while other servers wait: free its slot.
  return active_total + 1 == value_or_zero(open_connections, "");
}

bool limited_arbiter_t::decrease_number_of_connections(std::string const& identifier)
{
  // The last slot cannot be given up; false tells the caller that nothing was reduced.
  if(max_number_of_active_connections_for_identifier(identifier) <= 1)
    return false;
  ++connection_reductions[identifier];
  update_allow_for_identifier(identifier);
  // A further reduction replaces the server's timer, so the long delay starts again. After three
  // reductions the slots come back one by one: the first after 1800, the others 300 apart.
  restore_timers[identifier] = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, first_restore_delay,
    vez::dispatch::qos_default, [this, identifier] { increase_number_of_connections(identifier); });
  return true;
}

void limited_arbiter_t::increase_number_of_connections(std::string const& identifier)
{
  restore_timers.erase(identifier);
  auto const found = connection_reductions.find(identifier);
  // With no reduction left there is nothing to give back, and the unsigned count must not go below
  // 0.
  if(found == connection_reductions.end() || found->second == 0)
    return;
  --found->second;
  bool const more = found->second > 0;
  update_allow_for_identifier(identifier);
  if(more)
    restore_timers[identifier] = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, next_restore_delay,
      vez::dispatch::qos_default, [this, identifier] { increase_number_of_connections(identifier); });
}

std::uint64_t limited_arbiter_t::get_open_connections(std::string const& identifier) const
{
  // An empty identifier gives the total over all servers.
  return value_or_zero(open_connections, identifier);
}

std::uint32_t limited_arbiter_t::get_connection_reductions(std::string const& identifier) const
{
  return value_or_zero(connection_reductions, identifier);
}

} // namespace ks
