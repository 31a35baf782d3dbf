// Running actions: the account fills in what only it knows before the base
// hands the action to its connection's background job. Everything written
// here is written before the job starts, so the job reads it without locks.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/imap_mailbox.h>
#include <network/imap.h>
#include <query/tags_manager.h>

#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <optional>

namespace ks {

namespace {

// Used when the account's settings hold no "idle_minutes" entry.
constexpr std::uint32_t default_idle_minutes = 10;
// Stands in both when no default is stored and when the stored one is negative.
constexpr std::uint32_t default_imap_keep_alive_seconds = 120;
// Main thread only, like every account operation.
std::optional<std::uint32_t> kept_keep_alive_seconds;

// An entry without the key, or with a value that does not convert, leaves the action's field as it
// was instead of setting it to 0.
void copy_highest_modseq(plist::dictionary_t const& entry, imap_action_t& action)
{
  auto const found = entry.find("highest_modseq");
  std::uint64_t value = 0;
  if(found != entry.end() && plist::convert_to(found->second, value))
    action.highest_modseq = value;
}

} // namespace

void imap_account_t::describe_inbox_for_list(imap_action_t& list) const
{
  // INBOX as the saved state and the store know it: a list on a connection
  // with no mailbox selected compares the server's INBOX with it (see
  // imap_t::list_mailboxes). Nothing when INBOX was never synchronised.
  plist::dictionary_t const* entry = find_mailbox_dict("INBOX");
  imap_mailbox_t const* mailbox = mailbox_object("INBOX");
  std::uint32_t const uidnext = entry ? std::uint32_t(plist::get_integer(*entry, "uidnext", 0)) : 0;
  // A uidnext or uidvalidity of 0 counts as never synchronised. The check comes before the first
  // write, so the list never carries a size without the uidnext that belongs to it.
  if(!entry || !mailbox || uidnext == 0 || plist::get_integer(*entry, "uidvalidity", 0) == 0)
    return;
  list.uidnext = uidnext;
  list.mailbox_size = mailbox_size("INBOX");
  copy_highest_modseq(*entry, list);
}

void imap_account_t::run_action(std::shared_ptr<action_t> action, std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  // Actions of other kinds have none of the fields filled in below, so they go straight to the
  // base, without the cache clearing and callbacks at the end.
  auto* const imap_action = dynamic_cast<imap_action_t*>(action.get());
  if(!imap_action)
  {
    account_t::run_action(std::move(action), std::move(connection));
    return;
  }
  imap_action_t& a = *imap_action;
  // Name and kind are copied out here because the action is moved into the base call further down,
  // while both are still needed after it.
  std::string const name = a.mailbox_name;
  bool const disconnect = a.kind == action_kind::disconnect;

  if(a.kind == action_kind::idle)
  {
    connection->idle_check_minutes = plist::get_integer(settings, "idle_minutes", default_idle_minutes);
    connection->poll_seconds = poll_without_idle_seconds;
    if(imap_mailbox_t* mailbox = mailbox_object(name))
      mailbox->drop_timer(); // IDLE reports the changes the timer would poll for
  }
  if(a.kind == action_kind::list_mailboxes)
  {
    a.ignore_server_subscriptions = plist::get_boolean(settings, "ignoreServerSubscriptions", true);
    // These values last only for a list with an empty mailbox_name: the block for a named mailbox
    // below overwrites uidnext and mailbox_size.
    describe_inbox_for_list(a);
  }

  a.namespace_response = string_entry(settings, "namespaceResponse", no_header_value);
  a.suppress_password_requester = plist::get_boolean(settings, "suppressPasswordRequester", false);
  // With several connections at work a password prompt would come once per
  // connection; the first one to fail asks.
  if(arbiter->get_number_of_active_connections(get_server_url(), true) >= 2)
    a.suppress_password_requester = true;

  if(!name.empty())
  {
    a.ignore_permanent_flags = plist::get_boolean(settings, "ignorePermanentFlags", false);
    // Zeroed first, so a mailbox or destination without a saved entry starts from 0 and not from
    // what the action held before.
    a.uidvalidity = a.uidnext = a.last_seen_uid = 0;
    a.destination_uidvalidity = a.destination_last_seen_uid = 0;
    a.mailbox_size = mailbox_object(name) ? mailbox_size(name) : 0;
    a.mailbox_type = get_mailbox_type(name);
    if(is_gimap())
    {
      a.gmail_archive_mailbox = get_standard_mailbox("archive");
      a.gmail_trash_mailbox = get_standard_mailbox("trash");
    }
    if(plist::dictionary_t const* all = plist::get_dictionary(state, "mailboxes"))
    {
      if(plist::dictionary_t const* entry = plist::get_dictionary(*all, name))
      {
        a.last_seen_uid = plist::get_integer(*entry, "last_seen_uid", 0);
        a.uidvalidity = plist::get_integer(*entry, "uidvalidity", 0);
        a.uidnext = plist::get_integer(*entry, "uidnext", 0);
        a.refused_keywords = set_of_strings(string_entry(*entry, "refused_keywords"));
        copy_highest_modseq(*entry, a);
        std::set<std::string> const attributes = set_of_strings(string_entry(*entry, "attributes"));
        a.is_all_mail = attributes.count("\\All") != 0;
        a.fetch_gmail_labels = tags_manager && tags_manager->has_gmail_label_keywords();
        // The full label list is gathered only for the mailbox with the \All attribute; other
        // mailboxes get just the fetch_gmail_labels flag. The two system labels are added by hand.
        if(a.is_all_mail && tags_manager)
        {
          for(std::string& label : tags_manager->get_all_gmail_labels())
            a.gmail_labels.insert(std::move(label));
          a.gmail_labels.insert("\\Important");
          a.gmail_labels.insert("\\Starred");
        }
      }
      // Looked up beside the source's entry, not inside it: a source that has no saved entry still
      // gets its destination's values.
      if(!a.destination_mailbox.empty())
      {
        if(plist::dictionary_t const* destination = plist::get_dictionary(*all, a.destination_mailbox))
        {
          a.destination_last_seen_uid = plist::get_integer(*destination, "last_seen_uid", 0);
          a.destination_uidvalidity = plist::get_integer(*destination, "uidvalidity", 0);
        }
      }
    }
  }

  connection->log_line("Running action");
  // The action is moved away here, so neither it nor the reference "a" may be used below this
  // line.
  account_t::run_action(std::move(action), connection);
  clear_cached_state(name);

  if(!callbacks)
    return;
  if(name.empty())
  {
    // Without a mailbox name the update covers the whole tree, and it is sent only while exactly
    // one connection is active; with 2 or more it is skipped.
    if(arbiter->get_number_of_active_connections(get_server_url(), true) == 1)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name("", { "recurse", "update_only" }, true));
  }
  else if(!disconnect)
    callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
}

// Takes the same path as every other action; the disconnect kind is what keeps run_action from
// reporting an update for a named mailbox.
void imap_account_t::run_disconnect_action(std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  run_action(std::make_shared<imap_action_t>(action_kind::disconnect, connection->get_key()), connection);
}

std::shared_ptr<connection_t> imap_account_t::create_connection_object()
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<imap_t> connection = imap_t::create();
  log_line(text::format("Create IMAP connection object (%p)", static_cast<void*>(connection.get())));
  return connection;
}

// The kept value sits at file level, so all accounts share the one first read, and a later change
// of the stored default has no effect on it.
std::uint32_t imap_account_t::default_keep_alive_seconds() const
{
  KS_MAIN_THREAD_ONLY();
  // Read once: a pooled connection's lifetime must not change under it.
  if(!kept_keep_alive_seconds)
  {
    std::int32_t value = default_imap_keep_alive_seconds;
    if(auto const stored = vez::defaults::get("KsIMAPKeepAliveSeconds"))
      plist::convert_to(*stored, value);
    // Only negative values are replaced: -5 gives 120, while 0 stays 0 and 300 stays 300. Checking
    // before the cast keeps -5 from turning into a huge unsigned number.
    kept_keep_alive_seconds = value < 0 ? default_imap_keep_alive_seconds : std::uint32_t(value);
  }
  return *kept_keep_alive_seconds;
}

// Empties the shared value, so the next call of default_keep_alive_seconds reads the stored
// default again.
void imap_account_t::forget_keep_alive_seconds_for_testing() { kept_keep_alive_seconds.reset(); }

} // namespace ks
