// The actions on the account's mailbox tree: the list of mailboxes (with the
// pending subscription changes, the namespaces and the inbox's quota), and
// creating, deleting and renaming a mailbox. A mailbox is deleted only when
// it holds no message: the server would delete its messages with it.
#include "imap.h"

#include <network/action.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <string_view>

namespace ks {
namespace {

bool error_ignored_after_change(int code)
{
  return code == imap_code::no || code == imap_code::alert || code == imap_code::nonexistent;
}

} // namespace

// Sends SUBSCRIBE (or UNSUBSCRIBE) for each name whose state differs; the set
// is emptied only when every name went through, so that a failure leaves the
// rest for the next list.
int imap_t::change_subscriptions(bool subscribe)
{
  imap_action_t* const action = imap_action();
  std::set<std::string>& names = subscribe ? action->mailboxes_to_subscribe : action->mailboxes_to_unsubscribe;
  for(std::string const& name : names)
  {
    log_line(text::format(subscribe ? "Attempting to subscribe '%s'" : "Attempting to unsubscribe '%s'", name.c_str()));
    std::string server_name;
    if(int const code = resolve_mailbox_name(name, server_name))
      return code;
    if(int const code = write_command_and_read_responses("LSUB \"\" %s", server_name.c_str()))
      return code;
    bool const subscribed = result().mailboxes.count(name) != 0;
    if(subscribed != subscribe)
    {
      if(int const code = write_command_and_read_responses(subscribe ? "SUBSCRIBE %s" : "UNSUBSCRIBE %s",
           server_name.c_str()))
        return code;
    }
  }
  names.clear();
  result().mailboxes.clear();
  return result_code::success;
}

int imap_t::list_namespaces(char const* command, namespace_list_t const& namespaces)
{
  // Where the server can, the list says for each mailbox what tells whether
  // it changed, so that the account needs no connection to an unchanged one.
  // With return options a server names only the attributes asked for: the
  // children and the special use are asked for as a plain list gets them.
  std::string returned;
  if(std::string_view(command) == "LIST" && has_capability("LIST-STATUS") && condstore_usable())
    returned = std::string(" RETURN (CHILDREN ") + (has_capability("SPECIAL-USE") ? "SPECIAL-USE " : "")
      + "STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))";
  for(auto const& name_space : namespaces)
  {
    std::string const prefix = prefix_for_namespace(name_space);
    int code = write_command_and_read_responses("%s %s \"%c\"%s", command, prefix.c_str(), '*', returned.c_str());
    if(code == imap_code::bad && !returned.empty())
    {
      // Offered and refused: failed for it, every list would be refused
      // again at each retry. A plain list is what a server without it gets.
      log_line("Warning: The server refused LIST with return options, though it offers LIST-STATUS; listing without "
               "them.");
      _capabilities.erase("LIST-STATUS");
      set_error_string(std::string());
      returned.clear();
      code = write_command_and_read_responses("%s %s \"%c\"", command, prefix.c_str(), '*');
    }
    if(code != result_code::success)
      return code;
  }
  return result_code::success;
}

int imap_t::list_mailboxes()
{
  imap_action_t* const action = imap_action();
  if(int const code = authorize())
    return code;
  log_line("Fetching mailboxes");
  result().mailboxes.clear();
  _listed_names.clear();
  _level_hints.clear();
  if(int const code = change_subscriptions(true))
    return code;
  if(int const code = change_subscriptions(false))
    return code;
  if(int const code = read_namespaces())
    return code;

  bool examined = false;
  if(int const code = examine_unchanged_inbox(examined))
    return code;

  bool const everything = action->kind == action_kind::list_subscriptions;
  bool const non_private = vez::defaults::get_bool("KsNonPrivateNamespacesEnabled");
  if(everything || action->ignore_server_subscriptions)
  {
    if(int const code = list_namespaces("LIST", _personal_namespaces))
      return code;
    if(everything && non_private)
    {
      if(int const code = list_namespaces("LIST", _other_users_namespaces))
        return code;
      if(int const code = list_namespaces("LIST", _shared_namespaces))
        return code;
    }
  }
  if(!action->ignore_server_subscriptions)
  {
    if(int const code = list_namespaces("LSUB", _personal_namespaces))
      return code;
  }
  if(non_private)
  {
    if(int const code = list_namespaces("LSUB", _other_users_namespaces))
      return code;
    if(int const code = list_namespaces("LSUB", _shared_namespaces))
      return code;
  }
  if(!result().listed_inbox())
  {
    if(int const code = write_command_and_read_responses("LIST \"\" \"INBOX\""))
      return code;
  }
  if(int const code = read_inbox_quota())
    return code;
  if(examined)
  {
    if(has_capability("UNSELECT"))
    {
      if(int const code = write_command_and_read_responses("UNSELECT"))
        return code;
    }
    reset_mailbox_data(); // whatever the server said of INBOX meanwhile
  }
  result().complete_set_of_mailboxes = true;
  return result_code::success;
}

// A list that asks for every mailbox's status makes the server open each
// mailbox it does not have open. Some servers (Maildir) read the whole state
// of a mailbox again after a list, which for a large INBOX costs far more
// than its status. When INBOX is as the account left it (the status the
// action carries from the saved state), it is examined before the list and
// the list's status of it comes from the open mailbox. A changed INBOX is
// not: opening it means bringing the server's state of it up to date, which
// INBOX's own synchronisation does on its connection at the same time.
// Nothing of the examination is kept here: the next action for INBOX on this
// connection selects it again.
int imap_t::examine_unchanged_inbox(bool& examined)
{
  examined = false;
  imap_action_t* const action = imap_action();
  if(action->kind != action_kind::list_mailboxes || action->mailbox_size == 0 || action->uidnext == 0xFFFFFFFF
    || !has_capability("LIST-STATUS") || !condstore_usable() || !_selected_mailbox.empty()
    || !_semi_selected_mailbox.empty())
    return result_code::success;
  std::uint32_t const known_uidnext = action->uidnext;
  std::uint64_t const known_messages = action->mailbox_size;
  std::uint64_t const known_modseq = action->highest_modseq;
  // Its status is taken as a listed mailbox's.
  result().mailboxes.clear();
  result().mailboxes["INBOX"];
  _listed_names.emplace("INBOX", "INBOX");
  int const probed = write_command_and_read_responses("STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)");
  _listed_names.clear();
  if(probed != result_code::success && probed != imap_code::no && probed != imap_code::bad)
    return probed;
  auto const inbox = result().mailboxes.find("INBOX");
  bool const unchanged = inbox != result().mailboxes.end() && inbox->second.status
    && inbox->second.status->messages == known_messages && inbox->second.status->uidnext == known_uidnext
    && (known_modseq == 0 || inbox->second.status->highest_modseq == known_modseq);
  result().mailboxes.clear();
  if(!unchanged)
    return result_code::success;

  std::uint32_t const uidvalidity = action->uidvalidity;
  std::uint64_t const modseq = result().highest_modseq;
  int const code = write_command_and_read_responses("EXAMINE INBOX");
  action->uidvalidity = uidvalidity;
  action->uidnext = known_uidnext;
  result().highest_modseq = modseq;
  result().permanent_flags.clear();
  result().message_updates.clear();
  reset_mailbox_data();
  if(code == imap_code::no || code == imap_code::bad || code == imap_code::nonexistent)
    return result_code::success; // the list goes on without it
  if(code != result_code::success)
    return code;
  examined = true;
  return result_code::success;
}

// A quota the server cannot report never fails the list.
int imap_t::read_inbox_quota()
{
  std::string const* const inbox = result().listed_inbox();
  result().has_quotas = true;
  if(_quota_off || vez::defaults::get_bool("KsIMAPQuotaDisabled") || !has_capability("QUOTA") || !inbox)
    return result_code::success;
  int const code = write_command_and_read_responses("GETQUOTAROOT \"%s\"", inbox->c_str());
  if(code == imap_code::bad || code == imap_code::temporary)
  {
    log_line("Warning: Failed to parse quota response. Temporarily disabling getting quotas.");
    _quota_off = true;
    return result_code::success;
  }
  if(code == imap_code::no)
  {
    log_line("Warning: The server rejected reporting quotas. Moving on without the result.");
    return result_code::success;
  }
  return code;
}

int imap_t::create_mailbox()
{
  if(int const code = authorize())
    return code;
  log_line("Creating mailbox");
  std::string const key = imap_action()->get_key();
  std::string server_name;
  if(int const code = resolve_mailbox_name(key, server_name, true))
    return code;
  return create_mailbox_name(key, server_name);
}

int imap_t::delete_mailbox()
{
  if(int const code = authorize())
    return code;
  std::string const key = imap_action()->get_key();
  log_line(text::format("Deleting mailbox (%s)", key.c_str()));
  std::string server_name;
  if(int const code = resolve_mailbox_name(key, server_name))
    return code;

  reset_mailbox_data();
  int const examined = write_command_and_read_responses("EXAMINE %s", server_name.c_str());
  if(examined == result_code::success)
  {
    set_selected_mailbox(key, key, server_name);
    if(key.empty())
    {
      set_error_string(text::format("Failed to go into EXAMINE mode of mailbox “%s”.", key.c_str()));
      return result_code::internal;
    }
    std::size_t const count = _sequence_number_to_uid.size();
    if(count != 0)
    {
      set_error_string(text::format("Failed to delete mailbox (%s) since it contains %zu message%s.", key.c_str(),
        count, count == 1 ? "" : "s"));
      // Examined is read-only: the next action on it selects it again.
      reset_mailbox_data();
      return imap_code::mailbox_not_empty;
    }
    if(int const code = write_command_and_read_responses("CLOSE"))
      return code;
    reset_mailbox_data();
  }
  else if(examined == imap_code::no || examined == imap_code::nonexistent)
  {
    // A \Noselect parent cannot be examined and holds no message.
    if(int const code = write_command_and_read_responses("LIST \"\" %s", server_name.c_str()))
      return code;
    auto const found = result().mailboxes.find(key);
    if(found == result().mailboxes.end())
      return examined;
    bool const no_select = found->second.attributes.count("\\noselect") != 0;
    result().mailboxes.clear();
    if(!no_select)
      return examined;
  }
  else
    return examined;

  int const deleted = write_command_and_read_responses("DELETE %s", server_name.c_str());
  if(deleted == imap_code::no || deleted == imap_code::alert)
    return imap_code::delete_refused;
  if(deleted != result_code::success && deleted != imap_code::nonexistent)
    return deleted;
  return unsubscribe_quietly(server_name);
}

int imap_t::rename_mailbox()
{
  if(int const code = authorize())
    return code;
  imap_action_t* const action = imap_action();
  std::string const key = action->get_key();
  log_line(text::format("Renaming mailbox (%s)", key.c_str()));
  std::string old_name;
  std::string new_name;
  if(int const code = resolve_mailbox_name(key, old_name))
    return code;
  if(int const code = resolve_mailbox_name(action->get_secondary_key(), new_name, true))
    return code;
  if(key == _selected_mailbox)
  {
    if(has_capability("UNSELECT"))
    {
      if(int const code = write_command_and_read_responses("UNSELECT"))
        return code;
    }
    // The old name is gone: its table must not be taken for the new one's.
    reset_mailbox_data();
  }
  int const renamed = write_command_and_read_responses("RENAME %s %s", old_name.c_str(), new_name.c_str());
  if(renamed == imap_code::nonexistent)
  {
    if(int const code = create_mailbox_name(action->get_secondary_key(), new_name))
      return code;
  }
  else if(renamed != result_code::success)
    return renamed;
  return unsubscribe_quietly(old_name);
}

// After DELETE and RENAME: the subscription may be gone already.
int imap_t::unsubscribe_quietly(std::string const& server_name)
{
  int const code = write_command_and_read_responses("UNSUBSCRIBE %s", server_name.c_str());
  if(error_ignored_after_change(code))
  {
    log_line("Note: Error ignored.");
    return result_code::success;
  }
  return code;
}

} // namespace ks
