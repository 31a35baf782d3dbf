// The IMAP account's schedules and synchronisation decisions: which action
// it queues for a mailbox or for the account and when, how the server's
// throttling holds synchronisation back, and the status word of a mailbox.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/imap_lifted_marks.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/connection_result.h>

#include <foundation/dispatch_timer.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace ks {

namespace {

constexpr double connected_interval = 180;
constexpr std::uint32_t default_interval = 600;
// How long a throttling keeps counting as recent, per time it started, and at most.
constexpr std::uint64_t throttle_window_step = 600;
constexpr std::uint64_t throttle_window_limit = 7200;
constexpr std::int64_t throttle_memory = 86400;

std::string schedule_setting(plist::dictionary_t const& entry)
{
  if(auto const it = entry.find("schedule"); it != entry.end())
  {
    if(auto const* text = std::get_if<std::string>(&it->second))
      return *text;
  }
  return no_header_value;
}

// A whole decimal number, else nothing.
std::optional<long> decimal(std::string const& text)
{
  if(text.empty())
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long const value = std::strtol(text.c_str(), &end, 10);
  if(errno != 0 || *end != '\0')
    return std::nullopt;
  return value;
}

bool do_not_trust_unreachable()
{
  return vez::defaults::get_bool("KsDoNotTrustUnreachable", true);
}

} // namespace

// --- mailbox objects and schedules ---------------------------------------------------------

imap_mailbox_t* imap_account_t::mailbox_object(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  auto const it = mailboxes.find(name);
  return it == mailboxes.end() ? nullptr : it->second.get();
}

imap_mailbox_t& imap_account_t::add_mailbox_object(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<imap_mailbox_t>& slot = mailboxes[name];
  if(!slot)
    slot = std::make_shared<imap_mailbox_t>(database, *this, name, uid_values);
  return *slot;
}

std::string imap_account_t::get_mailbox_schedule(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  std::string const account_default = std::to_string(plist::get_integer(settings, "synchronizationInterval", default_interval));
  if(name.empty())
    return account_default == "0" ? "never" : account_default;
  plist::dictionary_t const& entry = *get_mailbox_dict(name, true);
  std::string schedule = account_default;
  auto const attributes = set_of_strings(string_entry(entry, "attributes"));
  if(text::ascii_lowercase(name) == "inbox" || attributes.count("\\All") != 0)
    schedule = "connected";
  if(std::string const stored = schedule_setting(entry); !is_no_header_value(stored))
    schedule = stored;
  return schedule == "0" ? "never" : schedule;
}

double imap_account_t::get_synchronization_interval(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  std::string const schedule = get_mailbox_schedule(name);
  if(schedule == "connected")
    return connected_interval;
  // A negative number would poll without pause: it counts as no polling.
  std::optional<long> const seconds = decimal(schedule);
  return seconds && *seconds > 0 ? double(*seconds) : 0;
}

double imap_account_t::get_fast_synchronization_time(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  return entry ? double(plist::get_integer(*entry, "fast_synchronization_time", 0)) : 0;
}

bool imap_account_t::set_mailbox_schedule(std::string const& name, std::string const& schedule)
{
  KS_MAIN_THREAD_ONLY();
  if(name.empty())
  {
    if(schedule == get_mailbox_schedule(name))
      return false;
    settings.erase("synchronizationInterval");
    if(schedule != "reset" && schedule != std::to_string(default_interval))
    {
      long const seconds = schedule == "never" ? 0 : decimal(schedule).value_or(0);
      settings["synchronizationInterval"] = int32_t(seconds);
    }
    if(callbacks)
      callbacks->did_change_config(this);
    return false;
  }

  std::string const previous = get_mailbox_schedule(name);
  if(schedule == previous)
    return false;
  get_mailbox_dict(name, true)->erase("schedule");
  if(schedule != "reset" && schedule != get_mailbox_schedule(name))
    (*get_mailbox_dict(name, true))["schedule"] = schedule;
  mark_changed();
  if(previous == "connected" && name != mailbox_in_use)
    arbiter->remove_persistent_key(get_server_url(), name);
  synchronize_mailbox(name, false, false);
  return true;
}

bool imap_account_t::persistent_identifier(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  return key == mailbox_in_use || get_mailbox_schedule(key) == "connected";
}

void imap_account_t::set_mailbox_in_use(std::string const& name, bool in_use)
{
  KS_MAIN_THREAD_ONLY();
  if(!vez::defaults::get_bool("KsKeepSelectedMailboxConnected", true))
    return;
  std::string const previous = mailbox_in_use;
  mailbox_in_use = in_use ? name : std::string();
  if(!previous.empty() && get_mailbox_schedule(previous) != "connected")
    arbiter->remove_persistent_key(get_server_url(), previous);
}

std::size_t imap_account_t::number_of_connected_mailboxes()
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> names;
  if(plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes"))
  {
    for(auto const& [name, entry] : *all)
      names.push_back(name);
  }
  return std::size_t(std::count_if(names.begin(), names.end(),
    [this](std::string const& name) { return get_mailbox_schedule(name) == "connected"; }));
}

namespace {

constexpr char uids_to_expunge_key[] = "uids_to_expunge";

} // namespace

void imap_account_t::delete_uid_in_mailbox(std::string const& name, std::uint32_t uid)
{
  KS_MAIN_THREAD_ONLY();
  std::set<std::uint32_t> uids = uids_to_expunge(name);
  if(uid != 0 && uids.insert(uid).second)
    set_uids_to_expunge(name, uids);
}

std::set<std::uint32_t> imap_account_t::uids_to_expunge(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  std::set<std::uint32_t> uids;
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  plist::array_t const* stored = entry ? plist::get_array(*entry, uids_to_expunge_key) : nullptr;
  if(!stored)
    return uids;
  for(plist::any_t const& item : *stored)
  {
    std::uint64_t uid = 0;
    if(plist::convert_to(item, uid) && uid != 0 && uid <= UINT32_MAX)
      uids.insert(std::uint32_t(uid));
  }
  return uids;
}

void imap_account_t::set_uids_to_expunge(std::string const& name, std::set<std::uint32_t> const& uids)
{
  KS_MAIN_THREAD_ONLY();
  if(!mailbox_object(name) || uids == uids_to_expunge(name))
    return;
  plist::dictionary_t* entry = get_mailbox_dict(name, true);
  entry->erase(uids_to_expunge_key);
  if(!uids.empty())
  {
    plist::array_t& stored = *plist::create_and_insert_array(*entry, uids_to_expunge_key);
    for(std::uint32_t const uid : uids)
      stored.emplace_back(std::uint64_t(uid));
  }
  mark_changed();
}

// --- synchronisation decisions ------------------------------------------------------------------

void imap_account_t::synchronize_account(std::string const& reason, bool force_all, bool reset_condstore)
{
  KS_MAIN_THREAD_ONLY();
  bool active = is_active(std::string());
  bool queued = has_queued_action(std::string());
  log_line(text::format("synchronize_account (%s): %s (is_active: %d, is_queued: %d, force_all: %d, reset_condstore: %d)",
    reason.c_str(), get_server_url().c_str(), int(active), int(queued), int(force_all), int(reset_condstore)));
  retry_timer.reset();
  if(!use_nw_connection() && watch.hostname().empty())
  {
    // The watch may report the server reachable at once, which synchronises
    // the account from inside this call: a list queued or running then
    // serves this request too, instead of a second list and a second round
    // of every mailbox.
    setup_watch_callback();
    active = is_active(std::string());
    queued = has_queued_action(std::string());
  }
  if(reset_condstore)
  {
    if(plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", false))
    {
      for(auto& [name, value] : *all)
      {
        if(auto* entry = std::get_if<plist::dictionary_t>(&value))
          entry->erase("highest_modseq");
      }
    }
    mark_changed();
  }
  if(_held_for_rebuild)
  {
    _synchronize_after_rebuild = true;
    return;
  }
  if(!is_online())
    return;

  // A list already queued or running serves; a forced request only marks it
  // forced, once.
  if(active || queued)
  {
    if(!force_all || force_synchronize_all)
      return;
  }
  if(force_all)
    force_synchronize_all = true;
  if(queued)
    return;
  if(active && mailboxes_to_subscribe.empty() && mailboxes_to_unsubscribe.empty())
    return;

  auto action = std::make_shared<imap_action_t>(action_kind::list_mailboxes, std::string());
  action->mailboxes_to_subscribe = std::exchange(mailboxes_to_subscribe, {});
  action->mailboxes_to_unsubscribe = std::exchange(mailboxes_to_unsubscribe, {});
  set_action(std::string(), action);
  break_all_idle_connections();
  if(!has_handled_data)
    synchronize_known_inbox_beside_list();
}

void imap_account_t::synchronize_known_inbox_beside_list()
{
  KS_MAIN_THREAD_ONLY();
  // At start the saved state may already know INBOX: its synchronisation
  // then need not wait for the list. One after the other, the server opens
  // INBOX for the list's status and then again for the SELECT of another
  // connection, which after another client's changes is the longest wait of
  // a resynchronisation; side by side the two opens and the two logins
  // overlap. (Not after the list on the list's own connection: a server may
  // read the mailbox's whole state again for its first command after a
  // list.) The synchronisation is the one the list would queue, with every
  // check of its own (UIDVALIDITY, local work first); when the list comes,
  // INBOX is running or idle and the list leaves it be. Anything unusual
  // about INBOX (not yet synchronised, waiting for its creation, failed,
  // excluded, polled on a schedule of its own) is left to the list.
  std::string const name = "INBOX";
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  imap_mailbox_t* mailbox = mailbox_object(name);
  if(!entry || !mailbox || plist::get_integer(*entry, "uidvalidity", 0) == 0)
    return;
  if(!string_entry(*entry, "mailbox_state").empty() || !mailbox->get_mailbox_flags().empty() || mailbox->do_create()
    || mailbox->do_delete() || !is_no_header_value(mailbox->rename_mailbox_name()))
    return;
  if(get_mailbox_schedule(name) != "connected" || is_offline(name) || has_queued_action(name) || is_active(name))
    return;
  if(plist::array_t const* excluded = plist::get_array(settings, "clientUnsubscribedMailboxNames"))
  {
    for(plist::any_t const& item : *excluded)
    {
      auto const* excluded_name = std::get_if<std::string>(&item);
      if(excluded_name && text::ascii_lowercase(*excluded_name) == "inbox")
        return;
    }
  }
  log_line(" Synchronizing INBOX beside the list: the saved state knows it.");
  setup_synchronize_action(
    mailbox->wants_quick_synchronization() ? action_kind::quick_synchronize_mailbox : action_kind::synchronize_mailbox,
    name);
}

void imap_account_t::synchronize_mailbox(std::string const& name, bool quick, bool persistent)
{
  KS_MAIN_THREAD_ONLY();
  // Before the account's first result (its mailbox list, or the
  // synchronisation of a known INBOX queued beside it) nothing is known to be
  // worth synchronising.
  if(!has_handled_data)
    return;
  std::string const status = get_state(name);
  if(status == "offline" || (quick && status == "idle"))
    return;
  if(persistent && std::find(priority_keys.begin(), priority_keys.end(), name) == priority_keys.end())
  {
    priority_keys.insert(priority_keys.begin() + std::min<std::ptrdiff_t>(2, std::ptrdiff_t(priority_keys.size())), name);
    priority_keys.resize(2 * std::size_t(max_number_of_connections()));
  }
  imap_mailbox_t* mailbox = mailbox_object(name);
  if(has_queued_action(name) || is_active(name) || !mailbox)
    return;

  std::string const flags = mailbox->get_mailbox_flags();
  // Marked before the server listed it so: no rename there would carry it.
  if((flags == "virtual" || flags == "noselect") && !is_no_header_value(mailbox->rename_mailbox_name()))
  {
    std::fprintf(stderr, "Warning: Renaming mailbox '%s' given up: the server holds no mailbox of that name to rename.\n",
      name.c_str());
    cancel_rename_mailbox(name);
  }
  if(flags == "virtual")
    return;
  if(flags == "noselect")
  {
    // Deleted on the server only once none of its messages is left here.
    if(mailbox->do_delete() && may_delete_on_server(name))
      set_action(name, std::make_shared<imap_action_t>(action_kind::delete_mailbox, name));
    return;
  }
  if(mailbox->do_create())
    set_action(name, std::make_shared<imap_action_t>(action_kind::create_mailbox, name));
  else if(quick && unchanged_since_listed(name))
  {
    // As a quick synchronisation that found nothing ends.
    log_line(text::format(" Mailbox “%s” is unchanged since the list.", name.c_str()));
    mailbox->did_fast_synchronize();
    note_mailbox_listed(name);
    note_mailbox_read(name);
    mark_timestamps_changed();
    if(connection_keeping_selected(name) == kept_selection_t::listing)
      idle_after_list.insert(name);
    else
      did_complete_all_actions_for_key(name);
    clear_cached_state(name);
    if(callbacks)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
  }
  else if(throttled_recently() && name != "INBOX")
    mailbox->setup_timer(true);
  else if(listed_result && connection_keeping_selected(name) == kept_selection_t::listing)
  {
    // The list being applied found it changed: another connection would
    // select it again and, without what the list's connection was told,
    // read every UID of it. A request from elsewhere during a long list
    // does not wait for it.
    log_line(text::format(" Mailbox “%s” is synchronised once the list's connection is free.", name.c_str()));
    bool& wanted_quick = sync_after_list.emplace(name, quick).first->second;
    wanted_quick = wanted_quick && quick;
  }
  else
    setup_synchronize_action(quick ? action_kind::quick_synchronize_mailbox : action_kind::synchronize_mailbox, name);
}

bool imap_account_t::unchanged_since_listed(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(!listed_result)
    return false;
  auto const listed = listed_result->mailboxes.find(name);
  imap_mailbox_t const* mailbox = mailbox_object(name);
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  // A mailbox kept connected needs its quick synchronisation to be selected
  // for IDLE, unless a connection still has it selected: IDLE's NOOP there
  // hears whatever changed after the list. Any other mailbox the listing
  // connection has selected is answered from that session's view, without
  // what other clients did since (Dovecot does so), and is looked at.
  if(listed == listed_result->mailboxes.end() || !listed->second.status || !mailbox || !entry)
    return false;
  kept_selection_t const kept = connection_keeping_selected(name);
  if(persistent_identifier(name) ? kept == kept_selection_t::none : kept == kept_selection_t::listing)
    return false;
  if(!mailbox->uids_to_fetch.empty() || !uids_to_expunge(name).empty() || mailbox->do_delete()
    || plist::get_integer(*entry, "recent_uid", 0) != 0)
    return false;
  mailbox_status_t const& status = *listed->second.status;
  std::uint64_t modseq = 0;
  if(auto const found = entry->find("highest_modseq"); found != entry->end())
    plist::convert_to(found->second, modseq);
  std::uint32_t const uidvalidity = plist::get_integer(*entry, "uidvalidity", 0);
  std::uint32_t const uidnext = plist::get_integer(*entry, "uidnext", 0);
  return modseq != 0 && modseq == status.highest_modseq && uidvalidity != 0 && uidvalidity == status.uidvalidity
    && uidnext != 0 && uidnext == status.uidnext && mailbox_size(name) == status.messages;
}

imap_account_t::kept_selection_t imap_account_t::connection_keeping_selected(std::string const& name) const
{
  if(pooled_connection_selecting(name))
    return kept_selection_t::pooled;
  for(std::shared_ptr<connection_t> const& connection : active_connections)
  {
    std::shared_ptr<action_t> const& action = connection->get_action();
    bool const listing = action
      && (action->kind == action_kind::list_mailboxes || action->kind == action_kind::list_subscriptions);
    if(listing && !name.empty() && connection->selected_mailbox_key() == name)
      return kept_selection_t::listing;
  }
  return kept_selection_t::none;
}

void imap_account_t::setup_synchronize_action(std::int32_t kind, std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* const entry = find_mailbox_dict(name);
  // The UID map is asked at most once, with the mailbox made primary once:
  // a mailbox list queues this for every mailbox.
  bool primary = false;
  auto const make_primary = [&] {
    if(!primary)
      uid_values->set_primary_value(mailbox_url(name));
    primary = true;
  };
  std::uint32_t first_uid = 0;
  if(entry)
  {
    // A saved state reads its numbers back as text: "0" (no message with a
    // recent flag) must not fall back to the first known UID, which would
    // refresh the flags of the whole mailbox on every quick synchronisation.
    if(entry->find("recent_uid") != entry->end())
      first_uid = plist::get_integer(*entry, "recent_uid", 0);
    else if(uid_values)
    {
      make_primary();
      first_uid = uid_values->get_first_known_uid();
    }
  }
  std::uint32_t last_known_uid = 0;
  if(uid_values && (!entry || plist::get_integer(*entry, "last_seen_uid", 0) == 0))
  {
    make_primary();
    last_known_uid = uid_values->get_last_known_uid();
  }
  auto action = std::make_shared<imap_action_t>(kind, name);
  action->first_known_uid = first_uid;
  action->last_known_uid = last_known_uid;
  // Marks of other clients a deletion killed halfway left off: back on
  // before the flags are read.
  std::tie(action->marks_uidvalidity, action->marks_to_restore) = lifted_marks()->earlier(name);
  if(!action->marks_to_restore.empty())
  {
    action->after_remarking = [record = lifted_marks(), name](std::uint32_t uidvalidity,
                                std::vector<std::uint32_t> const& uids) { record->forget(name, uidvalidity, uids); };
  }
  set_action(name, action);
}

bool imap_account_t::is_synchronized(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(!is_online())
    return false;
  if(!do_not_trust_unreachable() && !use_nw_connection() && watch.state() != connection::reachable)
    return false;
  if(!mailbox_object(name))
  {
    if(!name.empty() && find_mailbox_dict(name))
      return false; // known, but not yet set up
    return !has_queued_action(name) && !is_active(name) && !is_active(std::string());
  }
  if(throttled_recently() && name != "INBOX")
    return false;
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  if(!entry)
    return false;
  if(is_offline(name) || string_entry(*entry, "mailbox_state") == "failed")
    return false;
  if(retry_timer || has_queued_action(name))
    return false;
  return !is_active(name);
}

bool imap_account_t::throttled_recently()
{
  KS_MAIN_THREAD_ONLY();
  if(throttled)
    return true;
  if(throttle_count == 0 || throttle_time == -1)
    return false;
  std::int64_t const elapsed = std::int64_t(vez::clock::now_since_1970()) - throttle_time;
  std::uint64_t const window = std::min(throttle_window_step * throttle_count, throttle_window_limit);
  if(elapsed > throttle_memory)
  {
    log_line("Resetting throttling count.");
    throttle_count = 0;
  }
  // A throttling that ended in the future (the clock was set back) is over.
  return std::uint64_t(elapsed) < window;
}

std::string imap_account_t::get_state(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(!is_online())
    return "offline";
  bool const nw = use_nw_connection();
  if(!do_not_trust_unreachable() && !nw && watch.state() == connection::unreachable)
    return "disconnected";
  if(name.empty() && throttled_recently())
    return "throttled";
  if(retry_timer && retry_delay > 0)
    return nw || watch.state() == connection::reachable ? "unavailable" : "disconnected";
  std::string const server = get_server_url();
  if(name.empty())
    return arbiter->get_number_of_active_connections(server, false) > 0 ? "active" : "synchronized";
  imap_mailbox_t const* mailbox = mailbox_object(name);
  if(mailbox)
  {
    if(plist::dictionary_t const* entry = find_mailbox_dict(name))
    {
      std::string const word = string_entry(*entry, "mailbox_state");
      if(!word.empty())
        return word;
    }
  }
  if(is_synchronized(name))
  {
    if(arbiter->is_persistent(server, name))
      return "idle";
    return mailbox ? "synchronized" : "offline";
  }
  return is_active(name) ? "active" : "waiting";
}

std::string imap_account_t::get_cached_state(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  auto const it = cached_states.find(name);
  if(it != cached_states.end())
    return it->second;
  std::string word = get_state(name);
  cached_states[name] = word;
  return word;
}

void imap_account_t::clear_cached_state(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(name.empty())
  {
    cached_states.clear();
    return;
  }
  // The account's word depends on its mailboxes.
  cached_states.erase(name);
  cached_states.erase(std::string());
}

void imap_account_t::hack_synchronize()
{
  KS_MAIN_THREAD_ONLY();
  break_all_idle_connections();
}

void imap_account_t::update_throttled_state(imap_result_t const& result)
{
  KS_MAIN_THREAD_ONLY();
  update_throttled_state(result.throttled);
}

void imap_account_t::update_throttled_state(bool result_throttled)
{
  KS_MAIN_THREAD_ONLY();
  if(result_throttled == throttled)
    return;
  if(result_throttled)
    ++throttle_count;
  else
    throttle_time = std::int64_t(vez::clock::now_since_1970());
  log_line(text::format("Switching throttled state from %s to %s (%llu).", throttled ? "on" : "off",
    result_throttled ? "on" : "off", (unsigned long long)throttle_count));
  throttled = result_throttled;
  clear_cached_state(std::string());
  notify_account_refresh();
}

} // namespace ks
