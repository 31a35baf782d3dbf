// Selecting the action's mailbox: the fast path that only looks past the
// highest known UID, the full synchronisation of the sequence-number table,
// the flag refresh (with CONDSTORE's CHANGEDSINCE where the server has it);
// and the server's names of mailboxes and its namespaces.
#include "imap.h"

#include "modified_utf7.h"

#include <VezMIME/header_quoting.h>
#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <functional>

namespace ks {
namespace {

// An atom when it may be one, a quoted string otherwise (never empty).
std::string quoted_name(std::string const& name)
{
  std::string quoted = header::quote_string(name, "._-");
  return quoted.empty() ? std::string("\"\"") : quoted;
}

bool synchronizing_kind(std::int32_t kind)
{
  return kind == action_kind::synchronize_mailbox || kind == action_kind::quick_synchronize_mailbox;
}

} // namespace

std::string prefix_for_namespace(std::pair<std::string, char> const& name_space)
{
  std::string prefix = name_space.first;
  if(!prefix.empty() && name_space.second != '\0')
    prefix += name_space.second;
  return quoted_name(prefix);
}

bool imap_t::condstore_usable() const
{
  return has_capability("CONDSTORE") && vez::defaults::get_bool("KsEnableIMAPCondstore", true);
}

// A server put back from a backup, or whose mailbox was made again under
// the same UIDVALIDITY, numbers its changes again from below the value
// recorded here: changes since that value leave out every change made after
// the server went back, and those would stay unread for good.
bool imap_t::changes_since_usable()
{
  std::uint64_t const known = imap_action() ? imap_action()->highest_modseq : 0;
  return condstore_usable() && result().highest_modseq != 0 && result().highest_modseq >= known;
}

bool imap_t::is_mailbox_selected() const
{
  return !_selected_mailbox.empty() && current_action && _selected_mailbox == current_action->get_key();
}

bool imap_t::is_mailbox_semi_selected() const
{
  return !_semi_selected_mailbox.empty() && current_action && _semi_selected_mailbox == current_action->get_key();
}

int imap_t::select_mailbox(select_options_t options)
{
  imap_action_t* const action = imap_action();
  if(!action)
    programming_error("imap_action()");
  std::uint32_t const last = action->last_seen_uid == 0xFFFFFFFF ? 0 : action->last_seen_uid;
  bool const synchronizing = synchronizing_kind(action->kind);

  if(is_mailbox_selected())
  {
    if(int const code = write_command_and_read_responses("NOOP"))
      return code;
    if(int const code = fetch_new_uids())
      return code;
    if(!synchronizing)
      return result_code::success;
    if(int const code = restore_lifted_marks())
      return code;
    return refresh_flags(last);
  }

  // Left by a quick synchronisation's fast path: the server has the mailbox
  // selected and nothing changed, only most UIDs of the table are unknown.
  // An action that does not synchronise (IDLE, fetching bodies) needs just
  // the table: one search answers it in a few bytes, where selecting again
  // would read a line per message and compare the whole mailbox once more.
  if(!synchronizing && is_mailbox_semi_selected())
  {
    bool completed = false;
    if(int const code = complete_table_by_search(completed))
      return code;
    if(completed)
      return fetch_new_uids();
  }

  log_line("Selecting mailbox: " + action->get_key());
  if(int const code = authorize())
    return code;
  bool condstore = condstore_usable();
  std::string server_name;
  if(int const code = resolve_mailbox_name(action->get_key(), server_name))
    return code;
  reset_mailbox_data();
  // The selection's answer replaces it.
  std::uint32_t const planned_uidnext = action->uidnext;

  for(bool created = false;;)
  {
    int const code =
      write_command_and_read_responses("SELECT %s%s", server_name.c_str(), condstore ? " (CONDSTORE)" : "");
    if(code == result_code::success)
      break;
    if(code == imap_code::bad && condstore)
    {
      // Offered and refused: failed for it, every synchronisation would be
      // refused again at each retry. The mailbox goes as on a server without.
      log_line("Warning: The server refused SELECT with CONDSTORE, though it offers it; going on without it.");
      _capabilities.erase("CONDSTORE");
      set_error_string(std::string());
      condstore = false;
      continue;
    }
    if(code == imap_code::no || code == imap_code::alert)
    {
      set_error_string(text::format("Failed to select mailbox '%s'", server_name.c_str()));
      return imap_code::select_refused;
    }
    if(code != imap_code::nonexistent)
      return code;
    // Nothing to synchronise in a mailbox that is not there.
    if(!(options & select_option::create))
      return synchronizing ? result_code::success : code;
    if(created)
      return code;
    log_line(text::format("Warning: Mailbox does not exist (%s). Attempting to create it.", server_name.c_str()));
    if(int const create = write_command_and_read_responses("CREATE %s", server_name.c_str());
       create != result_code::success && create != imap_code::no && create != imap_code::already_exists)
      return create;
    if(int const subscribe = write_command_and_read_responses("SUBSCRIBE %s", server_name.c_str()))
      return subscribe;
    created = true;
  }
  _selected_mailbox_server_name = server_name;
  if(synchronizing)
  {
    if(int const code = restore_lifted_marks())
      return code;
  }

  bool fast = (options & select_option::fast) != 0;
  std::uint64_t const server_modseq = result().highest_modseq;
  if(condstore && server_modseq != 0 && server_modseq < action->highest_modseq)
  {
    log_line(text::format("Warning: The mailbox's HIGHESTMODSEQ (%llu) is below the one recorded (%llu), as on a "
                          "server restored from a backup; reading every message and its flags again.",
      static_cast<unsigned long long>(server_modseq), static_cast<unsigned long long>(action->highest_modseq)));
    fast = false;
  }
  else if((options & select_option::by_modseq) && condstore && server_modseq != 0)
  {
    fast = server_modseq <= action->highest_modseq;
    log_line(text::format("Condstore-based check (%llu > %llu) means fast synchronization is %s",
      static_cast<unsigned long long>(server_modseq), static_cast<unsigned long long>(action->highest_modseq),
      fast ? "enabled" : "disabled"));
  }
  // Past the last known UID the fast path sees nothing of a server gone
  // back below it: the full listing tells (see refuse_uids_given_again).
  if(fast && _selection_uidnext != 0 && planned_uidnext != 0xFFFFFFFF && _selection_uidnext < planned_uidnext
    && _selection_uidnext <= last)
  {
    log_line(text::format("UIDNEXT went back from %u to %u: listing the mailbox in full.", planned_uidnext,
      _selection_uidnext));
    fast = false;
  }
  if(fast && action->last_seen_uid != 0)
  {
    bool done = false;
    if(int const code = fast_synchronization(last, done))
      return code;
    if(done)
      return check_recent_messages(last);
  }
  if(int const code = full_synchronization(last))
    return code;
  if(int const code = refuse_uids_given_again(last, planned_uidnext))
    return code;
  // Without a last seen UID the messages stored here still have flags to
  // read (see imap_action_t::last_known_uid).
  return refresh_flags(last != 0 ? last : action->last_known_uid);
}

// Before the flags are read: the marks of other clients that a deletion cut
// short (killed, or its connection lost) left off would be read as the
// messages' own state.
int imap_t::restore_lifted_marks()
{
  imap_action_t* const action = imap_action();
  if(action->marks_to_restore.empty())
    return result_code::success;
  std::vector<std::uint32_t> const uids = std::move(action->marks_to_restore);
  action->marks_to_restore.clear();
  // Under another UIDVALIDITY the UIDs name other messages, or none.
  if(action->uidvalidity == action->marks_uidvalidity)
  {
    log_line(text::format("Note: Marking %zu message%s as deleted again, as other clients had them before an "
                          "interrupted deletion.", uids.size(), uids.size() == 1 ? "" : "s"));
    std::string text;
    for(std::uint32_t const uid : uids)
      text += (text.empty() ? "" : ",") + std::to_string(uid);
    int const code = write_command_and_read_responses("UID STORE %s +FLAGS.SILENT (\\Deleted)", text.c_str());
    if(code == imap_code::no || code == imap_code::bad)
    {
      // Refused (a mailbox that became read-only): asked again, it would
      // fail every synchronisation of the mailbox.
      log_line("Warning: The server refused to mark them again; they stay as they are.");
      set_error_string(std::string());
    }
    else if(code != result_code::success)
      return code; // put back at the next synchronisation
  }
  if(action->after_remarking)
    action->after_remarking(action->marks_uidvalidity, uids);
  return result_code::success;
}

int imap_t::fast_synchronization(std::uint32_t last, bool& done)
{
  imap_action_t* const action = imap_action();
  log_line("Attempting fast synchronization.");
  if(int const code = write_command_and_read_responses("UID FETCH %u:* (UID)", last + 1))
    return code;
  auto& updates = result().message_updates;
  // "n:*" names the last message even when n is beyond its UID.
  if(updates.size() == 1 && action->last_seen_uid == last)
    updates.clear();
  if(updates.empty() && _sequence_number_to_uid.size() == action->mailbox_size)
  {
    // Nothing arrived and nothing went: the table is not complete, though.
    _semi_selected_mailbox = action->get_key();
    done = true;
  }
  return result_code::success;
}

int imap_t::complete_table_by_search(bool& completed)
{
  completed = false;
  if(!has_capability("ESEARCH"))
    return result_code::success;
  _table_search_pending = true;
  _table_search_adopted = false;
  int const code = write_command_and_read_responses("UID SEARCH RETURN (ALL) ALL");
  _table_search_pending = false;
  if(code == imap_code::bad || code == imap_code::no)
    return result_code::success; // selected again the usual way
  if(code != result_code::success)
    return code;
  if(!_table_search_adopted)
  {
    log_line("Warning: The UIDs found do not fit the mailbox's messages; selecting it again.");
    return result_code::success;
  }
  _selected_mailbox = imap_action()->get_key();
  completed = true;
  return result_code::success;
}

// Taken at the moment the answer is read: an EXPUNGE or EXISTS the server
// sends after it changes the table as usual. UIDs the table knows already
// (the newest ones, from the fast path) must be where the answer puts them.
void imap_t::adopt_searched_table(std::vector<std::uint32_t> uids)
{
  std::vector<std::uint32_t> const& table = _sequence_number_to_uid.values();
  if(uids.size() != table.size() || std::adjacent_find(uids.begin(), uids.end(), std::greater_equal<>()) != uids.end())
    return;
  for(std::size_t i = 0; i < table.size(); ++i)
  {
    if(table[i] != 0 && table[i] != uids[i])
      return;
  }
  _sequence_number_to_uid.assign(std::move(uids));
  _table_search_adopted = true;
}

int imap_t::full_synchronization(std::uint32_t last)
{
  imap_action_t* const action = imap_action();
  if(int const code = write_command_and_read_responses("NOOP"))
    return code;
  log_line("Performing full synchronization.");
  action->last_seen_uid = 0;
  if(!_sequence_number_to_uid.empty())
  {
    if(last != 0)
    {
      if(int const code = truncated_write_command_and_read_responses("UID FETCH 1:* (UID)"))
        return code;
    }
    // The dates of the new messages; without a known UID, of every message.
    _dates_to_result_only = true;
    int const code = last == 0 ? truncated_write_command_and_read_responses("UID FETCH 1:* (INTERNALDATE)")
                               : write_command_and_read_responses("UID FETCH %u:* (INTERNALDATE)", last + 1);
    _dates_to_result_only = false;
    if(code != result_code::success)
      return code;
  }
  // Messages announced while the listing ran are asked for like any others.
  if(int const code = fetch_new_uids())
    return code;
  // The account takes every stored message missing from a complete listing
  // as removed from the server: one the server announced and never named
  // would lose its stored copy.
  auto const& table = _sequence_number_to_uid.values();
  if(auto const unknown = std::find(table.begin(), table.end(), 0u); unknown != table.end())
  {
    set_error_string(text::format("The server did not report the UID of message %zu of “%s”; its stored messages are kept "
                                  "until a listing names every message.",
      static_cast<std::size_t>(unknown - table.begin()) + 1, action->get_key().c_str()));
    return result_code::internal;
  }
  // Every UID of the mailbox is in the result now: the account takes the
  // missing ones as removed.
  result().complete = true;
  result().listing_uidnext = _selection_uidnext;
  _selected_mailbox = action->get_key();
  _semi_selected_mailbox = action->get_key();
  return result_code::success;
}

// A server put back from a backup under the same UIDVALIDITY has lost the
// messages it was delivered since, and gives their UIDs to the next ones it
// is delivered: the stored copies would stand for those, their bodies shown
// in their place and the user's changes sent to them. UIDNEXT never goes
// back on a sound server; gone back below the UIDs known here while every
// listed UID is below it, the UIDs here name nothing sure any more, as
// under a new UIDVALIDITY. One below UIDs the server lists itself is what
// is wrong, and is left alone.
int imap_t::refuse_uids_given_again(std::uint32_t last, std::uint32_t planned_uidnext)
{
  std::uint32_t const uidnext = _selection_uidnext;
  if(uidnext == 0 || planned_uidnext == 0xFFFFFFFF || planned_uidnext <= uidnext || last < uidnext)
    return result_code::success;
  auto const& table = _sequence_number_to_uid.values();
  if(!table.empty() && *std::max_element(table.begin(), table.end()) >= uidnext)
    return result_code::success;
  log_line(text::format("Warning: UIDNEXT went back from %u to %u, below UIDs known here (up to %u), as on a server "
                        "restored from a backup; the mailbox is read again.", planned_uidnext, uidnext, last));
  set_error_string(text::format("UIDNEXT (%u) went below the known UIDs (up to %u) of “%s”: the server gives them to "
                                "other messages.", uidnext, last, imap_action()->get_key().c_str()));
  result().complete = false;
  return imap_code::uids_given_again;
}

int imap_t::refresh_flags(std::uint32_t last)
{
  if(last == 0)
    return result_code::success;
  bool changed_since = changes_since_usable();
  if(int const code = fetch_flags(1, last, changed_since))
    return code;
  if(changed_since)
    take_covering_modseq();
  return check_recent_messages(last);
}

int imap_t::fetch_flags(std::uint32_t low, std::uint32_t high, bool& changed_since)
{
  std::string const since = changed_since
    ? text::format(" (CHANGEDSINCE %llu)", static_cast<unsigned long long>(imap_action()->highest_modseq))
    : std::string();
  int const code = write_command_and_read_responses("UID FETCH %u:%u (UID %s)%s", low, high, flags_item(), since.c_str());
  if(code != imap_code::bad || !changed_since)
    return code;
  // Offered and refused: failed for it, every synchronisation would be
  // refused again at each retry. The flags go as on a server without it.
  log_line("Warning: The server refused CHANGEDSINCE, though it offers CONDSTORE; going on without it.");
  _capabilities.erase("CONDSTORE");
  set_error_string(std::string());
  changed_since = false;
  return write_command_and_read_responses("UID FETCH %u:%u (UID %s)", low, high, flags_item());
}

// Called after a CHANGEDSINCE fetch of every known message has been
// answered: its answer holds every change above the value asked with, up to
// the server's state when it answered, so the highest MODSEQ seen so far in
// this action is covered and may stand for the mailbox's.
void imap_t::take_covering_modseq()
{
  result().highest_modseq = std::max(result().highest_modseq, result().highest_fetched_modseq);
}

// IDLE's changes come as FETCH and EXPUNGE responses, whose MODSEQ names one
// message each: they do not tell which of the mailbox's changes were
// reported. So the mailbox's modification sequence is asked first, then a
// NOOP: the server answers the NOOP with every change it had made by then,
// which includes every change the STATUS counted. Once both are read and
// those changes are in this result, the value covers the mailbox, and the
// next synchronisation does not fetch the same changes a second time.
int imap_t::cover_idle_changes()
{
  imap_action_t* const action = imap_action();
  std::string const& quoted = _selected_mailbox_server_name;
  auto& mailboxes = result().mailboxes;
  // An IDLE the account ended hands the connection to other work, mostly the
  // mailbox's synchronisation: covered, its refresh need not read the same
  // changes again. The framer's other thread has ended IDLE itself, though,
  // and owns the connection's state until the action ends.
  if((is_terminating() && uses_nw_connection()) || !condstore_usable() || !is_mailbox_selected() || quoted.empty()
    || action->highest_modseq == 0 || result().highest_modseq == 0 || !mailboxes.empty())
    return result_code::success;
  // The name as the STATUS response spells it.
  std::string name = quoted;
  if(name.size() >= 2 && name.front() == '"' && name.back() == '"')
  {
    name.clear();
    for(std::size_t i = 1; i + 1 < quoted.size(); ++i)
      name += quoted[i] == '\\' && i + 2 < quoted.size() ? quoted[++i] : quoted[i];
  }
  std::string const key = action->get_key();
  mailboxes[key];
  _listed_names.emplace(name, key);
  int const code =
    write_command_and_read_responses("STATUS %s (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)", quoted.c_str());
  _listed_names.clear();
  std::optional<mailbox_status_t> const status = mailboxes[key].status;
  mailboxes.clear();
  if(code == imap_code::no || code == imap_code::bad)
    return result_code::success;
  if(code != result_code::success)
    return code;
  if(!status || status->uidvalidity != action->uidvalidity || status->highest_modseq == 0)
    return result_code::success;
  if(int const noop = write_command_and_read_responses("NOOP"))
    return noop;
  result().highest_modseq = std::max(result().highest_modseq, status->highest_modseq);
  log_line(text::format("Changes reported up to modification sequence %llu",
    static_cast<unsigned long long>(result().highest_modseq)));
  return result_code::success;
}

int imap_t::check_recent_messages(std::uint32_t last)
{
  imap_action_t* const action = imap_action();
  std::uint32_t const recent = action ? action->first_known_uid : 0;
  // A range from above the last UID would reach messages not known yet.
  if(!condstore_usable() || recent == 0 || last == 0 || recent > last)
    return result_code::success;
  return write_command_and_read_responses("UID FETCH %u:%u (UID %s)", recent, last, flags_item());
}

// --- names ---------------------------------------------------------------------------------

int imap_t::resolve_mailbox_name(std::string const& key, std::string& server_name, bool new_name)
{
  std::vector<std::string> components = text::split(key, "/");
  if(components.empty())
    components.emplace_back();
  if(new_name)
  {
    if(int const code = refuse_level_kept_as_sent(key, components))
      return code;
  }
  // Each level goes back in the bytes the server listed it in.
  for(std::string& component : components)
    component = level_for_server(component);
  // A name to be made needs the delimiter also when it has one part: the
  // server answers for the hierarchy of a name that does not exist too.
  char delimiter = '\0';
  if(components.size() > 1 || new_name)
  {
    if(int const code = find_delimiter(quoted_name(components.front()), key, delimiter))
      return code;
  }
  if(new_name)
  {
    if(int const code = refuse_part_holding_delimiter(key, components, delimiter))
      return code;
  }
  if(components.size() > 1 && delimiter == '\0')
  {
    log_line("Warning: Unexpectedly unable to determine hierarchy delimiter. Trying to continue anyways using / as "
             "delimiter.");
    delimiter = '/';
  }
  server_name = quoted_name(text::join(components, std::string(1, delimiter)));
  return result_code::success;
}

int imap_t::find_delimiter(std::string const& first, std::string const& key, char& delimiter)
{
  // The probes' answers are not the account's business: whatever the result
  // listed before comes back afterwards.
  auto& mailboxes = result().mailboxes;
  std::map<std::string, mailbox_info_t> listed_before;
  listed_before.swap(mailboxes);

  delimiter = '\0';
  int code = write_command_and_read_responses("LIST %s \"\"", first.c_str());
  if(code == result_code::success && !mailboxes.empty())
    delimiter = mailboxes.begin()->second.delimiter;
  else if(code == result_code::success)
  {
    if(_personal_namespaces.empty())
      code = read_namespaces();
    if(code == result_code::success && !_personal_namespaces.empty())
      delimiter = _personal_namespaces.front().second;
    if(code == result_code::success && delimiter == '\0' && _other_users_namespaces.empty()
      && _shared_namespaces.empty())
    {
      code = write_command_and_read_responses("LIST \"\" %s", first.c_str());
      if(code == result_code::success && !mailboxes.empty())
        delimiter = mailboxes.begin()->second.delimiter;
    }
  }
  mailboxes.swap(listed_before);

  if(code == imap_code::bad)
  {
    delimiter = '\0';
    return result_code::success;
  }
  if(code != result_code::success)
    set_error_string("Failed to obtain the hierarchy delimiter of non-existing mailbox “" + first + "” (" + key + ").");
  return code;
}

int imap_t::refuse_part_holding_delimiter(std::string const& key, std::vector<std::string> const& parts, char delimiter)
{
  if(delimiter == '\0' || delimiter == '/')
    return result_code::success;
  for(std::string const& part : parts)
  {
    if(part.find(delimiter) == std::string::npos)
      continue;
    set_error_string(text::format("The mailbox name “%s” holds “%c”, which the server puts between the levels of its "
                                  "mailboxes: it would make a mailbox inside another. Choose a name without “%c”.",
      key.c_str(), delimiter, delimiter));
    return imap_code::no;
  }
  return result_code::success;
}

int imap_t::refuse_level_kept_as_sent(std::string const& key, std::vector<std::string> const& levels)
{
  // Such a level goes to the server as the bytes before the mark, which it
  // lists back as another name (maybe one of a mailbox it has). A level
  // below a mailbox listed in its own bytes comes back as it went.
  for(std::string const& level : levels)
  {
    if(!is_level_kept_as_sent(level) || level_from_server(level_for_server(level)) == level)
      continue;
    set_error_string(text::format("The mailbox name “%s” ends a level in “%s”, which names a mailbox that the server "
                                  "lists in bytes that are no modified UTF-7. Choose a name without it.",
      key.c_str(), level_kept_as_sent + 1));
    return imap_code::no;
  }
  return result_code::success;
}

int imap_t::create_mailbox_name(std::string const& key, std::string const& server_name)
{
  int const created = write_command_and_read_responses("CREATE %s", server_name.c_str());
  // NO: perhaps it exists already; SUBSCRIBE and LIST tell.
  if(created != result_code::success && created != imap_code::no && created != imap_code::already_exists)
    return created;
  int const subscribed = write_command_and_read_responses("SUBSCRIBE %s", server_name.c_str());
  if(subscribed == imap_code::no)
  {
    if(int const code = write_command_and_read_responses("LIST \"\" %s", server_name.c_str()))
      return code;
    if(result().mailboxes.count(key) == 0)
      return imap_code::no;
  }
  else if(subscribed != result_code::success)
    return subscribed;
  return write_command_and_read_responses("LSUB \"\" %s", server_name.c_str());
}

int imap_t::read_namespaces()
{
  _personal_namespaces.clear();
  _other_users_namespaces.clear();
  _shared_namespaces.clear();
  if(has_capability("NAMESPACE"))
  {
    int const code = write_command_and_read_responses("NAMESPACE");
    if(code == imap_code::bad || code == imap_code::no)
    {
      // Offered and refused: failed for it, every list would be refused
      // again at each retry. The names are those of a server without it.
      log_line("Warning: The server refused NAMESPACE, though it offers it; going on without namespaces.");
      _capabilities.erase("NAMESPACE");
      set_error_string(std::string());
      _personal_namespaces.clear();
      _other_users_namespaces.clear();
      _shared_namespaces.clear();
    }
    else if(code != result_code::success)
      return code;
  }
  imap_action_t* const action = imap_action();
  if(action && has_header_value(action->namespace_response))
  {
    std::string const& custom = action->namespace_response;
    _personal_namespaces.clear();
    _other_users_namespaces.clear();
    _shared_namespaces.clear();
    set_response(custom);
    if(parse_namespace_response())
      log_line("Using custom namespace response: '" + custom + "'.");
    else
    {
      log_line("Warning: Failed to parse custom namespace response: '" + custom + "'.");
      // Half a parse is no answer.
      _personal_namespaces.clear();
      _other_users_namespaces.clear();
      _shared_namespaces.clear();
    }
  }
  if(_personal_namespaces.empty())
    _personal_namespaces.emplace_back(std::string(), '\0');
  auto& prefixes = result().private_namespaces;
  prefixes.clear();
  for(auto const& name_space : _personal_namespaces)
    prefixes.push_back(name_space.first);
  return result_code::success;
}

} // namespace ks
