#include "imap_mailbox.h"

#include <accounts/account_callbacks.h>
#include <accounts/imap_account.h>
#include <accounts/uid_values.h>
#include <query/keep_alive.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/database.h>

#include <VezMIME/value_formatters.h>
#include <foundation/date.h>
#include <foundation/dispatch_timer.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace ks {

namespace {

constexpr double long_wait_seconds = 1800;
// A full synchronisation is due when the last one is older than this many
// polling intervals.
constexpr std::int64_t full_synchronization_intervals = 10;

// Whether the one-time removal of unfetched messages was done, as read once per run.
std::optional<bool>& fetched_cleanup_done()
{
  static std::optional<bool> done;
  return done;
}

std::int64_t whole_seconds_since_2001()
{
  return std::int64_t(std::trunc(vez::date_t::now().value()));
}

// A decimal UID that names a server message; 0 for anything else.
std::uint32_t stored_uid(std::string const& text)
{
  std::uint32_t uid = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return error == std::errc() && end == text.data() + text.size() ? uid : 0;
}

// Messages left marked unfetched in a mailbox: at its current location with a
// real UID, or still on the server there after a move.
std::string unfetched_query_string(std::string const& server_name, std::string const& mailbox_name)
{
  std::string const a = query_string_for_source_mailbox(server_name, mailbox_name)
    + ".filter(#uid exists and #uid !=[c] '*')";
  std::string const b = "$Msgs.filter(#old-uid exists)"
                        ".filter(#old-source.protocol =[c] 'imap')"
                        ".filter(#old-source.server =[c] '" + text::escape_single_quotes(server_name) + "')"
                        ".filter(#old-source.path =[c] '" + text::escape_single_quotes(mailbox_name) + "')";
  return "(" + a + " or " + b + ").filter(#fetched =[c] 'no')";
}

} // namespace

imap_mailbox_t::imap_mailbox_t(std::shared_ptr<database_t> const& database, imap_account_t& account, std::string name,
  std::shared_ptr<uid::uid_values_t> const& uid_values)
  : account(account)
  , name(std::move(name))
{
  if(!fetched_cleanup_done())
    fetched_cleanup_done() = vez::defaults::get_bool("KsFetchedCleanupDone");
  if(!*fetched_cleanup_done() && database)
    remove_unfetched_messages(*database, uid_values.get());
}

imap_mailbox_t::~imap_mailbox_t() = default;

void imap_mailbox_t::forget_fetched_cleanup_for_testing()
{
  fetched_cleanup_done().reset();
}

void imap_mailbox_t::remove_unfetched_messages(database_t& database, uid::uid_values_t* uid_values)
{
  // Marked done first: a crash in the middle must not start it again.
  vez::defaults::set("KsFetchedCleanupDone", int32_t(1));
  vez::defaults::synchronize();

  // keep_alive_t holds nothing for a query that is live already.
  query::query_t* const query =
    database.query_manager.query_for_query_string(unfetched_query_string(account.get_server_name(), name));
  query::keep_alive_t const live(query);
  id_set_t const ids = query->current_set();
  if(ids.empty())
    return;
  std::fprintf(stderr, "Warning: Found %zu message with #fetched=no. Deleting them now.\n", ids.size());
  for(int32_t const id : ids)
  {
    std::fprintf(stderr, "Note: Removing unfetched message %d of %s\n", id, account.mailbox_url(name).c_str());
    if(!uid_values)
      continue;
    // The maps do not follow the store: take both locations out of them.
    if(std::uint32_t const uid = stored_uid(database.get_header_string(id, "#uid")))
      uid_values->update_message_location(17, id, std::string(), 0, database.get_header_string(id, "#source"), 0, uid, true);
    if(std::uint32_t const old_uid = stored_uid(database.get_header_string(id, "#old-uid")))
      uid_values->update_message_location(17, id, database.get_header_string(id, "#old-source"), 0, std::string(), 0,
        old_uid, true);
  }
  database.delete_messages_with_delay(ids);
}

plist::dictionary_t const* imap_mailbox_t::entry() const
{
  return account.find_mailbox_dict(name);
}

std::string imap_mailbox_t::get_mailbox_flags() const
{
  plist::dictionary_t const* dict = entry();
  if(!dict)
    return "virtual";
  std::string flags;
  if(auto const it = dict->find("mailbox_flags"); it != dict->end())
    plist::convert_to(it->second, flags);
  return flags;
}

void imap_mailbox_t::set_mailbox_flags(std::string const& flags)
{
  if(flags == get_mailbox_flags())
    return;
  plist::dictionary_t* dict = account.get_mailbox_dict(name, true);
  dict->erase("mailbox_flags");
  if(!flags.empty())
    (*dict)["mailbox_flags"] = flags;
  account.clear_cached_state(name);
  if(account.callbacks)
    account.callbacks->did_update_mailbox(&account, account.dict_for_mailbox_name(name, {}, true));
}

std::set<std::string, less_than_strcasecmp> imap_mailbox_t::refused_keywords() const
{
  plist::dictionary_t const* dict = entry();
  return dict ? set_of_case_insensitive_strings(string_entry(*dict, "refused_keywords")) : case_insensitive_set_t();
}

bool imap_mailbox_t::do_create() const
{
  plist::dictionary_t const* dict = entry();
  return dict && plist::get_boolean(*dict, "create", false);
}

bool imap_mailbox_t::do_delete() const
{
  plist::dictionary_t const* dict = entry();
  return dict && plist::get_boolean(*dict, "delete", false);
}

std::string imap_mailbox_t::rename_mailbox_name() const
{
  plist::dictionary_t const* dict = entry();
  std::string result = no_header_value;
  if(dict)
  {
    if(auto const it = dict->find("new_mailbox_name"); it != dict->end())
      plist::convert_to(it->second, result);
  }
  return result;
}

void imap_mailbox_t::arm(double seconds)
{
  // On the wall clock: the dispatch layer re-checks it after sleep, and a
  // clock set back does not hold the poll beyond its interval.
  timer = vez::dispatch::timer_t::wall_clock_delay(seconds, vez::dispatch::qos_default, [this] { synchronize(); });
}

void imap_mailbox_t::setup_timer(bool long_wait)
{
  if(long_wait)
  {
    arm(long_wait_seconds);
    return;
  }
  if(timer)
    return;
  double const interval = account.get_synchronization_interval(name);
  if(interval > 0)
    arm(interval);
}

void imap_mailbox_t::synchronize()
{
  timer.reset();
  if(account.is_offline(name))
    return;
  account.get_mailbox_dict(name, true)->erase("mailbox_state"); // a failed mailbox is tried again
  account.synchronize_mailbox(name, wants_quick_synchronization(), false);
}

bool imap_mailbox_t::wants_quick_synchronization() const
{
  plist::dictionary_t const* dict = entry();
  std::int64_t last = dict ? plist::get_integer(*dict, "synchronization_time", 0) : 0;
  std::int64_t const now = whole_seconds_since_2001();
  auto const interval = std::int64_t(account.get_synchronization_interval(name));
  if(last > now)
    last = 0;
  return interval == 0 || now - last <= full_synchronization_intervals * interval;
}

void imap_mailbox_t::did_fast_synchronize()
{
  plist::dictionary_t* dict = account.get_mailbox_dict(name, true);
  dict->erase("fast_synchronization_time");
  plist::insert_integer(*dict, "fast_synchronization_time", std::uint32_t(whole_seconds_since_2001()));
}

} // namespace ks
