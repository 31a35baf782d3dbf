// The IMAP account: construction, the account state and its mailbox entries,
// the IMAP settings, and going offline and online.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <accounts/arbiter.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <store/database.h>

#include <VezMIME/value_formatters.h>
#include <foundation/dispatch_timer.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ks {

namespace {

// Seconds. setup_retry_timer doubles the wait with each arming, so delayed retries in a row run
// 10, 20, 40 and so on up to 2560, then stay at 3600. The short delay is for work that should
// start soon but not inside the caller's own turn.
constexpr double immediate_retry_delay = 0.1;
constexpr double first_retry_delay = 10.0;
constexpr double longest_retry_delay = 3600.0;
// From this store revision on, a missing "ignoreServerSubscriptions" means true.
constexpr int32_t ignore_subscriptions_revision = 2555;

// A null array gives an empty set and items of other types are skipped. As the result is a set,
// two lists compared through it are equal when they differ just in order or duplicates.
std::set<std::string> strings_of(plist::array_t const* array)
{
  std::set<std::string> result;
  if(array)
  {
    for(plist::any_t const& item : *array)
    {
      if(auto const* text = std::get_if<std::string>(&item))
        result.insert(*text);
    }
  }
  return result;
}

// IMAP treats the name INBOX without regard to case, so "Inbox" and "inbox" mean the same mailbox.
bool is_inbox_name(std::string const& name)
{
  return text::ascii_lowercase(name) == "inbox";
}

} // namespace

// The comparisons ignore case. The name stands inside single quotes in the query text, so its own
// quotes are escaped; otherwise one of them would end the literal early and change the filter.
std::string query_string_for_source_account(std::string const& server_name)
{
  return "$Msgs.filter(#source.protocol =[c] 'imap').filter(#source.server =[c] '"
    + text::escape_single_quotes(server_name) + "')";
}

// Narrows the account's query by path instead of repeating its conditions, so a change to the
// account's filter reaches the mailbox queries too.
std::string query_string_for_source_mailbox(std::string const& server_name, std::string const& mailbox_name)
{
  return query_string_for_source_account(server_name) + ".filter(#source.path =[c] '"
    + text::escape_single_quotes(mailbox_name) + "')";
}

// Returns a copy, so the result stays valid after the entry it was read from is erased; several
// callers rely on that.
std::string string_entry(plist::dictionary_t const& dict, std::string const& key, std::string const& fallback)
{
  auto const it = dict.find(key);
  auto const* text = it == dict.end() ? nullptr : std::get_if<std::string>(&it->second);
  return text ? *text : fallback;
}

// "a/b/c" gives "a/b", and "INBOX" gives an empty string. Each call shortens the name, so a loop
// that climbs from a mailbox to its parents ends at the empty string.
std::string mailbox_dirname(std::string const& name)
{
  std::size_t const slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// --- construction ----------------------------------------------------------------------

imap_account_t::imap_account_t(std::shared_ptr<connection::arbiter_t> arbiter, std::shared_ptr<database_t> database,
  tags::manager_t* tags_manager, plist::dictionary_t const& settings)
  : account_t(std::move(arbiter), std::move(database), settings)
  , tags_manager(tags_manager)
  , state_saved_at(std::int64_t(vez::clock::now_since_1970()))
{
  // The state must be loaded first: the offline override, the search for standard mailboxes and
  // the migration below all read or change it.
  load();
  if(vez::defaults::get_bool("KsInitialOfflineStateEnabled"))
    state["account_state"] = "offline";
  for(char const* key : { "", "INBOX", "Inbox" })
    priority_keys.push_back(key);
  scan_attributes_for_mailbox_types();

  // Older state files kept these flags as the mailbox's state.
  if(plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", false))
  {
    for(auto& [name, value] : *all)
    {
      auto* entry = std::get_if<plist::dictionary_t>(&value);
      if(!entry)
        continue;
      std::string const word = string_entry(*entry, "mailbox_state");
      // Just these two words move to "mailbox_flags". "offline" and "failed" are real states and
      // stay where they are.
      if(word != "virtual" && word != "noselect")
        continue;
      std::fprintf(stderr, "Found '%s' for '%s'\n", word.c_str(), name.c_str());
      entry->erase("mailbox_state");
      (*entry)["mailbox_flags"] = word;
    }
  }

  // The member is written with "this->" because the constructor's parameter has the same name and
  // would hide it. The lists are copied, since the pointers lead into the settings, from which
  // both keys are erased before the lists are used.
  plist::array_t subscribe, unsubscribe;
  if(plist::array_t const* array = plist::get_array(this->settings, "subscribeMailboxes"))
    subscribe = *array;
  if(plist::array_t const* array = plist::get_array(this->settings, "unsubscribeMailboxes"))
    unsubscribe = *array;
  this->settings.erase("subscribeMailboxes");
  this->settings.erase("unsubscribeMailboxes");
  if(!subscribe.empty() || !unsubscribe.empty())
    change_subscriptions(subscribe, unsubscribe, false);

  always_resynchronize_without_warning = plist::get_boolean(this->settings, "alwaysResynchronizeWithoutWarning", false);
  // Before anything of this run changes a message: only what the store held
  // on the disk settles an upload, or a deletion that may have marked.
  settle_sent_uploads();
  settle_marked_deletions();
  load_withdrawn_moves();
}

imap_account_t::~imap_account_t()
{
  // The retry timer's callback holds a plain pointer to this account, so the timer has to go
  // before the account does.
  mailboxes.clear();
  retry_timer.reset();
}

keychain::protocol_t imap_account_t::get_protocol_type() const
{
  KS_MAIN_THREAD_ONLY();
  return keychain::protocol_imap;
}

// --- the account state -------------------------------------------------------------------

plist::dictionary_t* imap_account_t::get_mailbox_dict(std::string const& name, bool create)
{
  // Even without `create`, a missing "mailboxes" dictionary, or one of another type, is replaced
  // by an empty one; find_mailbox_dict leaves the state untouched. The pointer leads into the
  // state and must not be used after the entry is removed or the state replaced.
  KS_MAIN_THREAD_ONLY();
  auto it = state.find("mailboxes");
  if(it == state.end() || !std::holds_alternative<plist::dictionary_t>(it->second))
    it = state.insert_or_assign("mailboxes", plist::dictionary_t()).first;
  auto& all = std::get<plist::dictionary_t>(it->second);
  auto entry = all.find(name);
  // An entry that is not a dictionary counts as missing: it gives null without `create`, and is
  // overwritten by an empty dictionary with it.
  if(entry == all.end() || !std::holds_alternative<plist::dictionary_t>(entry->second))
  {
    if(!create)
      return nullptr;
    entry = all.insert_or_assign(name, plist::dictionary_t()).first;
  }
  return &std::get<plist::dictionary_t>(entry->second);
}

plist::dictionary_t const* imap_account_t::find_mailbox_dict(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes");
  if(!all)
    return nullptr;
  auto const entry = all->find(name);
  return entry == all->end() ? nullptr : std::get_if<plist::dictionary_t>(&entry->second);
}

std::string imap_account_t::get_mailbox_flags(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  imap_mailbox_t const* mailbox = mailbox_object(name);
  return mailbox ? mailbox->get_mailbox_flags() : std::string();
}

bool imap_account_t::is_deleted(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  imap_mailbox_t const* mailbox = mailbox_object(name);
  if(!mailbox)
  {
    std::fprintf(stderr, "Warning: Unexpectedly did not find mailbox when checking deletion state (%s)\n", name.c_str());
    return false;
  }
  return mailbox->do_delete();
}

namespace {

// Gives a reference, so that callers can go on without a null check of their own; a missing object
// ends the process here with the question and the name in the log.
imap_mailbox_t const& expect_mailbox(imap_mailbox_t const* mailbox, char const* what, std::string const& name)
{
  if(!mailbox)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly did not find mailbox when checking %s (%s)\n", what, name.c_str());
    std::abort();
  }
  return *mailbox;
}

} // namespace

bool imap_account_t::is_created(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  return expect_mailbox(mailbox_object(name), "creation state", name).do_create();
}

bool imap_account_t::is_renamed(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  return !is_no_header_value(expect_mailbox(mailbox_object(name), "rename state", name).rename_mailbox_name());
}

bool imap_account_t::waits_for_rename(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  // A rename of a parent changes the path of what lies below it, so the levels above count as
  // well: for "a/b/c" the entries "a/b/c", "a/b" and "a" are looked at. A level without an entry
  // is passed over, and an empty name answers false.
  for(std::string place = name; !place.empty(); place = mailbox_dirname(place))
  {
    plist::dictionary_t const* entry = find_mailbox_dict(place);
    if(entry && entry->count("new_mailbox_name") != 0)
      return true;
  }
  return false;
}

bool imap_account_t::waits_for_list(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  if(listed_since_connecting)
    return false;
  // A missing or zero "uidvalidity" means the mailbox has not been selected from here yet, so
  // there is no earlier identity to protect and its work need not wait.
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  return entry && plist::get_integer(*entry, "uidvalidity", 0) != 0;
}

bool imap_account_t::is_new_mailbox(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  // Called just for its check that the mailbox object exists. With `create` the next call cannot
  // give null, and an entry made by it is empty, so the answer is then false.
  expect_mailbox(mailbox_object(name), "state", name);
  plist::dictionary_t const* entry = get_mailbox_dict(name, true);
  return entry->count("new") != 0;
}

bool imap_account_t::exists_mailbox_name(std::string const& name, bool in_state)
{
  KS_MAIN_THREAD_ONLY();
  if(in_state)
    return find_mailbox_dict(name) != nullptr;
  imap_mailbox_t const* mailbox = mailbox_object(normalize_mailbox_name(name));
  return mailbox && mailbox->get_mailbox_flags() != "virtual";
}

std::string imap_account_t::normalize_mailbox_name(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  std::string const space = get_private_namespace();
  if(plist::get_boolean(settings, "showPrivateNamespace", false) || space.empty())
    return name;
  // With the namespace "Mail", "Work" becomes "Mail/Work", while "Mail" itself, "inbox" and
  // "Work/Old" stay as they are.
  if(name.find('/') == std::string::npos && name != space && !is_inbox_name(name))
    return space + "/" + name;
  return name;
}

plist::dictionary_t const* imap_account_t::get_quotas() const
{
  KS_MAIN_THREAD_ONLY();
  return plist::get_dictionary(state, "quotas");
}

bool imap_account_t::is_gimap() const
{
  KS_MAIN_THREAD_ONLY();
  return plist::get_boolean(state, "is_gimap", false);
}

std::size_t imap_account_t::mailbox_size(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  return uid_values ? uid_values->mailbox_size(mailbox_url(name)) : 0;
}

std::string imap_account_t::mailbox_url(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  return get_server_url() + "/" + name;
}

std::string imap_account_t::create_parent_url(std::string const& name, bool keep_namespace) const
{
  KS_MAIN_THREAD_ONLY();
  std::string parent = mailbox_dirname(name);
  // With the hidden namespace "Mail", "Mail/Work" hangs directly under the account, while
  // "Mail/Work/Old" keeps "Mail/Work" as its parent. A namespace that itself contains a "/" is not
  // left out.
  if(!keep_namespace && !parent.empty() && parent == get_private_namespace() && parent.find('/') == std::string::npos)
    parent.clear();
  return parent.empty() ? get_server_url() : mailbox_url(parent);
}

plist::dictionary_t imap_account_t::dict_for_mailbox_name(std::string const& name,
  std::vector<std::string> const& extra_keys, bool with_type)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t dict;
  // The empty name describes the account itself, the root of its mailboxes, with the server URL as
  // its identifier and "SOURCES" as its parent.
  if(name.empty())
  {
    dict["name"] = get_name();
    dict["uuid"] = get_server_url();
    dict["query"] = query_string_for_source_account(get_server_name());
    dict["parent_uuid"] = "SOURCES";
    if(with_type)
      dict["mailbox_type"] = "account";
  }
  else
  {
    std::size_t const slash = name.rfind('/');
    dict["name"] = slash == std::string::npos ? name : name.substr(slash + 1);
    dict["uuid"] = mailbox_url(name);
    dict["query"] = query_string_for_source_mailbox(get_server_name(), name);
    dict["parent_uuid"] = create_parent_url(name, plist::get_boolean(settings, "showPrivateNamespace", false));
    if(with_type)
    {
      std::string const type = get_mailbox_type(name);
      // A mailbox without a special role has no "mailbox_type" key at all, so a reader of the
      // dictionary must allow for its absence.
      if(!is_no_header_value(type))
        dict["mailbox_type"] = type;
    }
  }
  for(std::string const& key : extra_keys)
    dict[key] = true;
  return dict;
}

void imap_account_t::set_state(std::string const& path)
{
  KS_MAIN_THREAD_ONLY();
  state = plist::load(path);
  // The cached names came from the entries of the replaced state; dropped here, they are read
  // again from the new one when next needed.
  _names_held_by_renames.reset();
  scan_attributes_for_mailbox_types();
  // The tree itself is thrown away. get_hierarchy is called for its side effect of making the
  // mailbox objects that the loaded entries still lack.
  plist::dictionary_t scratch;
  get_hierarchy(scratch);
  mark_changed();
}

void imap_account_t::update_mailbox(std::string const& name, std::vector<std::string> const& extra_keys)
{
  if(callbacks)
    callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, extra_keys, true));
}

void imap_account_t::notify_account_refresh()
{
  update_mailbox(std::string(), { "recurse", "update_only" });
}

// --- settings ----------------------------------------------------------------------------------

void imap_account_t::set_name(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  account_t::set_name(name);
  if(callbacks)
    callbacks->did_rename_mailbox(this, dict_for_mailbox_name(std::string(), {}, true));
}

bool imap_account_t::string_setting_differs(plist::dictionary_t const& other, char const* key) const
{
  return string_entry(other, key) != string_entry(settings, key);
}

void imap_account_t::update_settings(plist::dictionary_t const& other)
{
  // Each setting is compared with the stored one first, so that an unchanged value causes no
  // report and no synchronisation. For the settings compared here, a key absent from `other` means
  // its default, not "leave as it is".
  KS_MAIN_THREAD_ONLY();
  if(string_setting_differs(other, "smtp"))
  {
    std::string const smtp = string_entry(other, "smtp");
    settings.erase("smtp");
    if(!smtp.empty())
      settings["smtp"] = smtp;
    if(callbacks)
      callbacks->did_change_config(this);
  }

  plist::array_t const* hidden = plist::get_array(other, "clientUnsubscribedMailboxNames");
  if(strings_of(hidden) != strings_of(plist::get_array(settings, "clientUnsubscribedMailboxNames")))
  {
    settings.erase("clientUnsubscribedMailboxNames");
    if(hidden && !hidden->empty())
      settings["clientUnsubscribedMailboxNames"] = *hidden;
    if(callbacks)
      callbacks->did_change_config(this);
    // Synchronises soon rather than now. Several changes in one call each replace the timer, so
    // they end in a single synchronisation.
    setup_retry_timer(true);
  }

  bool const show = plist::get_boolean(other, "showPrivateNamespace", false);
  if(show != plist::get_boolean(settings, "showPrivateNamespace", false))
  {
    settings.erase("showPrivateNamespace");
    if(show)
      settings["showPrivateNamespace"] = true;
    if(callbacks)
      callbacks->did_change_config(this);
    clear_cached_state(std::string());
    update_mailbox(std::string(), { "changedNamespaceSettings" });
  }

  bool const ignore = plist::get_boolean(other, "ignoreServerSubscriptions", true);
  // The two sides can have different defaults. With both keys absent and a store at revision 2554,
  // `other` gives true and the settings give false, so true is written and a synchronisation
  // follows. At 2555 both give true and nothing happens.
  bool const stored_default = !database || database->database_revision() >= ignore_subscriptions_revision;
  if(ignore != plist::get_boolean(settings, "ignoreServerSubscriptions", stored_default))
  {
    // Stored even when it equals the default, unlike the settings above, because what an absent
    // key means depends on the store's revision.
    settings["ignoreServerSubscriptions"] = ignore;
    if(callbacks)
      callbacks->did_change_config(this);
    setup_retry_timer(true);
  }

  plist::array_t const* subscribe = plist::get_array(other, "subscribeMailboxes");
  plist::array_t const* unsubscribe = plist::get_array(other, "unsubscribeMailboxes");
  change_subscriptions(subscribe ? *subscribe : plist::array_t(), unsubscribe ? *unsubscribe : plist::array_t(), true);

  // These flags differ from the settings above: a key that is absent or not a boolean leaves the
  // stored value alone, and a change is not reported through did_change_config.
  for(char const* key : { "derivedAccountHostname", "derivedAccountUsername", "derivedSMTPHostname", "derivedSMTPUsername" })
  {
    if(auto const it = other.find(key); it != other.end() && std::holds_alternative<bool>(it->second))
      settings[key] = it->second;
  }
}

void imap_account_t::change_subscriptions(plist::array_t const& subscribe, plist::array_t const& unsubscribe, bool retry)
{
  KS_MAIN_THREAD_ONLY();
  // A request and its opposite cancel each other.
  auto record = [](plist::array_t const& names, std::set<std::string>& into, std::set<std::string>& opposite) {
    for(plist::any_t const& item : names)
    {
      auto const* name = std::get_if<std::string>(&item);
      if(!name)
        continue;
      if(opposite.erase(*name) == 0)
        into.insert(*name);
    }
  };
  // With "A" waiting to be unsubscribed, a request to subscribe it removes it there and adds
  // nothing. The order matters for a name in both lists: if it was not pending before, the first
  // call adds it and the second takes it out again.
  record(subscribe, mailboxes_to_subscribe, mailboxes_to_unsubscribe);
  record(unsubscribe, mailboxes_to_unsubscribe, mailboxes_to_subscribe);
  if(retry && (!mailboxes_to_subscribe.empty() || !mailboxes_to_unsubscribe.empty()))
    setup_retry_timer(true);
}

bool imap_account_t::is_client_to_server_action(std::int32_t kind)
{
  KS_MAIN_THREAD_ONLY();
  // A range test on the numeric order of the kinds: a new kind of local change has to be numbered
  // between these two, both included, to be counted here.
  return kind >= action_kind::store_flags && kind <= action_kind::rename_mailbox;
}

bool imap_account_t::safe_to_add_or_copy()
{
  KS_MAIN_THREAD_ONLY();
  // For other servers the answer is true without asking the arbiter. For Gmail it is true just
  // while the arbiter counts no active connection to the server.
  return !is_gimap() || arbiter->get_number_of_active_connections(get_server_url(), false) == 0;
}

std::string imap_account_t::get_alternative_smtp() const
{
  KS_MAIN_THREAD_ONLY();
  if(!vez::defaults::get_bool("KsSMTPAlternativeEnabled"))
    return no_header_value;
  return string_entry(settings, "smtp2", no_header_value);
}

void imap_account_t::set_alternative_smtp(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  // An absent setting reads as an empty string, so clearing one that is not set ends here without
  // a report.
  if(url == string_entry(settings, "smtp2"))
    return;
  settings.erase("smtp2");
  if(!url.empty())
    settings["smtp2"] = url;
  if(callbacks)
    callbacks->did_change_config(this);
}

std::string imap_account_t::get_private_namespace() const
{
  KS_MAIN_THREAD_ONLY();
  return string_entry(settings, "privateNamespace");
}

void imap_account_t::set_private_namespace(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(name == get_private_namespace())
    return;
  settings.erase("privateNamespace");
  if(!name.empty())
    settings["privateNamespace"] = name;
  // The cached paths of the standard mailboxes depend on the namespace, so they must go before the
  // calls below can ask for a mailbox type again.
  forget_standard_paths();
  if(callbacks)
    callbacks->did_change_config(this);
  clear_cached_state(std::string());
  update_mailbox(std::string(), { "changedNamespaceSettings" });
}

std::string imap_account_t::get_delete_behavior(std::string const&) const
{
  KS_MAIN_THREAD_ONLY();
  return string_entry(settings, "deleteBehavior", no_header_value);
}

void imap_account_t::set_ignore_failed_uids(bool)
{
  KS_MAIN_THREAD_ONLY();
  if(plist::get_boolean(settings, "ignoreFailedUIDs", false))
    return;
  settings["ignoreFailedUIDs"] = true;
  if(callbacks)
    callbacks->did_change_config(this);
}

// --- online state ------------------------------------------------------------------------------

bool imap_account_t::is_online() const
{
  KS_MAIN_THREAD_ONLY();
  return !_held_for_rebuild && is_online_by_choice();
}

bool imap_account_t::is_online_by_choice() const
{
  auto const it = state.find("account_state");
  // An account is offline by choice just when a string other than "online" is stored; an absent
  // entry or one of another type counts as online.
  if(it == state.end())
    return true;
  auto const* word = std::get_if<std::string>(&it->second);
  return !word || *word == "online";
}

void imap_account_t::hold_for_rebuild(bool held)
{
  if(held == _held_for_rebuild)
    return;
  // Set before clear_connections, which then finds the account not online and leaves the mailbox
  // and retry timers armed.
  _held_for_rebuild = held;
  if(held)
  {
    clear_connections();
    return;
  }
  // The request is cleared before it is acted on, so one hold leads to at most one such
  // synchronisation. The user may have taken the account offline during the hold, hence the check
  // of is_online.
  bool const asked = _synchronize_after_rebuild;
  _synchronize_after_rebuild = false;
  if(asked && is_online())
    synchronize_account("rebuilt", true, false);
}

void imap_account_t::forget_modification_sequences()
{
  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", false);
  if(!all)
    return;
  for(auto& [name, value] : *all)
  {
    if(auto* entry = std::get_if<plist::dictionary_t>(&value))
      entry->erase("highest_modseq");
  }
  mark_changed();
}

std::string imap_account_t::unavailable_reason() const
{
  if(!stop_reason().empty())
    return stop_reason();
  // An account held while the store is rebuilt is not offline: it
  // synchronises as soon as the rebuild ends.
  if(is_online_by_choice())
    return std::string();
  return text::format("The account “%s” (%s) is offline: take it online to synchronise it.", get_name().c_str(),
    get_server_url().c_str());
}

bool imap_account_t::is_offline(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t const* entry = find_mailbox_dict(name);
  return entry && string_entry(*entry, "mailbox_state") == "offline";
}

void imap_account_t::set_state(std::string const& name, std::string const& word)
{
  KS_MAIN_THREAD_ONLY();
  std::string const server = get_server_url();
  if(name.empty())
  {
    // Erased even when the account goes offline. clear_connections below then still sees it as
    // online, unless it is held for a rebuild, and drops the timers; with the new word stored
    // first they would stay armed. Going online, synchronize_account needs the old word gone too.
    state.erase("account_state");
    notify_account_refresh();
    if(word != "online")
    {
      arbiter->did_go_offline(server, std::string());
      clear_connections();
      state["account_state"] = word;
      // Nothing runs until the account is taken online again: the pool's
      // connections close now, not at the end of their keep-alive (the
      // running ones as they come back, in did_finish).
      disconnect_old_inactive_connections(true);
    }
    else
    {
      clear_stop_reason();
      arbiter->did_go_online(server, std::string());
      synchronize_account("online", true, false);
    }
    mark_changed();
    return;
  }

  // Checked before get_mailbox_dict, which would otherwise make an entry in the state for a name
  // that is no mailbox.
  if(!mailbox_object(name))
  {
    std::fprintf(stderr, "Mailbox %s not found when trying to set state: %s\n", name.c_str(), word.c_str());
    return;
  }
  plist::dictionary_t* entry = get_mailbox_dict(name, true);
  if(word != "online")
  {
    arbiter->did_go_offline(server, name);
    (*entry)["mailbox_state"] = word;
    // Comes after the new word is stored and before the update is reported, so that whoever asks
    // for the state in response does not get the old word from the cache.
    clear_cached_state(name);
    update_mailbox(name, {});
    mark_changed();
    clear_waiting_action(name);
    break_connection(name);
    return;
  }
  unanswered_renames.erase(name);
  std::string const previous = string_entry(*entry, "mailbox_state");
  // A mailbox that had stopped is synchronised alone. If its stored word is neither of these,
  // nothing happens to it, except in the case below.
  if(previous == "offline" || previous == "failed")
  {
    arbiter->did_go_online(server, name);
    entry->erase("mailbox_state");
    synchronize_mailbox(name, false, false);
    mark_changed();
  }
  else if(previous.empty() && string_entry(state, "account_state") == "offline")
  {
    // The mailbox was online all along: the user means the account.
    clear_stop_reason();
    arbiter->did_go_online(server, std::string());
    // Must come before did_become_reachable, which synchronises just when the account is online
    // and would do nothing with the word still stored.
    state.erase("account_state");
    did_become_reachable();
    mark_changed();
  }
}

void imap_account_t::did_change_state(connection::state_t reachability)
{
  KS_MAIN_THREAD_ONLY();
  bool const reachable = reachability == connection::reachable;
  if(vez::defaults::get_bool("KsMonitorReachability"))
    std::fprintf(stderr, "Reachability: IMAP server (%s) is now %s\n", get_server_hostname().c_str(),
      reachable ? "reachable" : "unreachable");
  // Reset in both directions: after the network changes, the long waits built up by earlier
  // failures no longer apply, and the next delayed retry is due after 10 seconds.
  retry_delay = first_retry_delay;
  if(reachable)
  {
    did_become_reachable();
    return;
  }
  log_line("Did become unreachable.");
  clear_connections();
}

void imap_account_t::did_become_reachable()
{
  KS_MAIN_THREAD_ONLY();
  if(is_online())
    synchronize_account("did_become_reachable", false, false);
}

void imap_account_t::setup_retry_timer(bool immediate)
{
  KS_MAIN_THREAD_ONLY();
  double const delay = immediate ? immediate_retry_delay : retry_delay;
  log_line(text::format("Setup timer: %.1f\n", delay));
  // On the wall clock, so that a retry due during sleep runs on waking; a
  // clock set back does not hold it beyond the delay.
  retry_timer = vez::dispatch::timer_t::wall_clock_delay(delay, vez::dispatch::qos_default,
    [this] { synchronize_account("timer", false, false); });
  // Runs after the delay was read, and for immediate armings too: starting from 10, three
  // immediate ones in a row leave the next delayed retry at 80 seconds, until a change of
  // reachability sets it back.
  retry_delay = std::min(retry_delay * 2, longest_retry_delay);
  clear_cached_state(std::string());
  if(!immediate)
    notify_account_refresh();
}

void imap_account_t::clear_connections()
{
  KS_MAIN_THREAD_ONLY();
  clear_waiting_actions();
  break_connections();
  // Whatever another client does until the next connection, that list
  // shows first.
  listed_since_connecting = false;
  // Decided by the account's state at the time of the call, so callers that change that state
  // choose, by the order of their steps, whether the timers go.
  if(is_online())
  {
    log_line("Clearing all timers\n");
    for(auto const& [name, mailbox] : mailboxes)
      mailbox->drop_timer();
    retry_timer.reset();
  }
  clear_cached_state(std::string());
}

void imap_account_t::save(atomic_saving::atomic_saving_t& saving)
{
  KS_MAIN_THREAD_ONLY();
  // The time is noted after the base has saved, as the start of the age that
  // mark_timestamps_changed measures.
  account_t::save(saving);
  state_saved_at = std::int64_t(vez::clock::now_since_1970());
}

void imap_account_t::mark_timestamps_changed()
{
  // With the last save at 1000, a change at 1599 waits for another save, one at 1600 is reported,
  // and so is one at 990, which lies before the save.
  std::int64_t const now = std::int64_t(vez::clock::now_since_1970());
  // A save "in the future" means the clock was set back since: its age is
  // unknown, so the times go to the disk rather than wait for the clock.
  if(now < state_saved_at || now - state_saved_at >= timestamp_save_seconds)
    mark_changed();
}

} // namespace ks
