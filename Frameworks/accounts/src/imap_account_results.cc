// Applying what an IMAP action brought back: one fixed pipeline of stages
// over the account state, the mailbox objects, the UID map and the store,
// ending by handing the connection back. Also the first, narrow handling of
// failed actions.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/connection_result.h>
#include <network/imap.h>

#include <foundation/application.h>
#include <foundation/date.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ks {

namespace {

constexpr double result_retry_delay = 10.0;
// The connection reports no last seen UID with every bit set; it is never
// a UID a mailbox can have seen.
constexpr std::uint32_t unexpected_last_seen_uid = 0xFFFFFFFF;
// An action's UIDNEXT starts with every bit set: "not known".
constexpr std::uint32_t unknown_uidnext = 0xFFFFFFFF;

plist::dictionary_t quotas_dictionary(imap_result_t const& result)
{
  plist::dictionary_t quotas;
  for(auto const& [root_and_resource, usage_and_limit] : result.quotas)
  {
    plist::dictionary_t* root = plist::get_dictionary(quotas, root_and_resource.first, true);
    plist::dictionary_t values;
    values["usage"] = std::uint64_t(usage_and_limit.first);
    values["limit"] = std::uint64_t(usage_and_limit.second);
    (*root)[root_and_resource.second] = std::move(values);
  }
  return quotas;
}

std::uint64_t stored_modseq(plist::dictionary_t const& entry)
{
  std::uint64_t value = 0;
  if(auto const found = entry.find("highest_modseq"); found != entry.end())
    plist::convert_to(found->second, value);
  return value;
}

// Within one UID the body is applied first, the other records keep their
// order: a message not stored yet drops every record that comes before its
// body. A server may answer a body fetch with the size before the body, and
// sends the flags another client changed meanwhile as soon as it can, ahead
// of the body; the flags fetched after the body replace that record in
// place, so they too would stand before it. Either way the new message was
// stored without its "#imap-size" or without its flags.
void bodies_first(imap_result_t& result)
{
  for(auto& [uid, updates] : result.message_updates)
  {
    auto const body = std::find_if(updates.begin(), updates.end(), [](auto const& u) { return u->has_body_part(); });
    if(body != updates.end() && body != updates.begin())
      std::stable_partition(updates.begin(), updates.end(), [](auto const& u) { return u->has_body_part(); });
  }
}

// Flags reported for a message whose download was scheduled before this
// result and that the result does not store: the account drops them (the
// message is not stored yet), and the download in flight may carry flags
// older than these. Recording the result's modification sequence would then
// tell the next synchronisation that the change is known, and the stored
// flags would stay stale for good.
bool drops_flags_of_downloads(imap_result_t const& result, imap_mailbox_t const* mailbox)
{
  if(!mailbox || mailbox->uids_to_fetch.empty())
    return false;
  for(auto const& [uid, updates] : result.message_updates)
  {
    if(!mailbox->uids_to_fetch.contains(uid))
      continue;
    bool const flags = std::any_of(updates.begin(), updates.end(), [](auto const& u) { return u->has_flags(); });
    bool const body = std::any_of(updates.begin(), updates.end(), [](auto const& u) { return u->has_body_part(); });
    if(flags && !body)
      return true;
  }
  return false;
}

// The action was planned without the mailbox's modification sequence, which
// the mailbox has now: planned for a name the list found new, before the
// same list found it was a mailbox renamed (here, before a restart, or
// elsewhere), whose state and messages then came to that name. Such an
// action read the flags of none of those messages, and its modification
// sequence taken for theirs would leave every change made to them since the
// one recorded unread for good. Left unrecorded, the next synchronisation
// reads those changes.
bool planned_without_its_messages(imap_action_t const& action, plist::dictionary_t const& entry)
{
  return action.highest_modseq == 0 && stored_modseq(entry) != 0;
}

bool is_synchronization(std::int32_t kind)
{
  return kind == action_kind::synchronize_mailbox || kind == action_kind::quick_synchronize_mailbox;
}

} // namespace

void imap_account_t::handle_data(std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> base)
{
  KS_MAIN_THREAD_ONLY();
  auto const result = std::dynamic_pointer_cast<imap_result_t>(base);
  auto const action = std::dynamic_pointer_cast<imap_action_t>(connection->get_action());
  has_handled_data = true;
  if(!result || !action)
  {
    std::fprintf(stderr, "Warning: IMAP account '%s' got a result without an IMAP action or result\n",
      get_server_url().c_str());
    did_finish(std::move(connection));
    return;
  }
  std::int32_t const kind = action->kind;
  log_line(text::format("Handle data for action (%d)", kind));

  if(kind == action_kind::disconnect && !vez::invariant_mode_enabled())
  {
    did_finish(std::move(connection));
    return;
  }
  last_action_failed = false;
  if(kind != action_kind::disconnect)
  {
    server_not_answering = false;
    ++results_handled;
    retry_delay = result_retry_delay;
    update_throttled_state(*result);
  }
  if(result->is_gimap && state.find("is_gimap") == state.end())
  {
    state["is_gimap"] = true;
    mark_changed();
  }

  std::string path = action->mailbox_name;
  vez::timer_t const timing("handle_data (mailbox: " + path + ", type: " + std::to_string(kind) + ")");

  if(result->has_quotas)
    apply_quotas(*result);
  apply_mailbox_operation(*action, path);

  if(!result->mailboxes.empty() || result->complete_set_of_mailboxes)
  {
    handle_mailboxes(*result);
    if(result->complete_set_of_mailboxes)
      force_synchronize_all = false;
  }
  // A synchronisation that read the flags of none of the mailbox's messages
  // is followed by one that does, before the mailbox takes other work: a
  // message moved out of it meanwhile takes its known flags along, and the
  // change another client made to them would not be read anywhere.
  bool read_flags_again = false;
  if(!path.empty())
  {
    log_line(text::format(" Mailbox “%s” (%u)", path.c_str(), action->uidvalidity));
    if(result->highest_modseq != 0)
    {
      plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes");
      if(plist::dictionary_t* entry = all ? plist::get_dictionary(*all, path) : nullptr)
      {
        if(drops_flags_of_downloads(*result, mailbox_object(path)))
          log_line(text::format(" Modification sequence %llu not recorded: flags of messages still downloading",
            static_cast<unsigned long long>(result->highest_modseq)));
        else if(planned_without_its_messages(*action, *entry))
        {
          log_line(text::format(" Modification sequence %llu not recorded: planned before the mailbox's messages came "
                                "to it", static_cast<unsigned long long>(result->highest_modseq)));
          read_flags_again = is_synchronization(kind);
        }
        else if(stored_modseq(*entry) != result->highest_modseq)
        {
          (*entry)["highest_modseq"] = std::uint64_t(result->highest_modseq);
          mark_changed();
        }
      }
    }
  }
  if(result->complete_set_of_mailboxes && !result->private_namespaces.empty())
    set_private_namespace(result->private_namespaces.front());

  std::string const url = mailbox_url(path);
  // Results of uploads, copies and deletions of messages; an upload result
  // is applied whatever its code, so did_fail reaches this stage too.
  learn_refused_keywords(*action, *result);
  if(!apply_client_to_server_result(*action, *result))
  {
    if(uid_values)
      uid_values->set_primary_value(std::string());
    did_finish(std::move(connection));
    return;
  }

  bodies_first(*result);
  std::uint32_t const previous_last_seen_uid = apply_status_values(*action, path);
  if(apply_synchronization_bookkeeping(kind, *result, path))
    apply_message_updates(*action, *result, path, url, previous_last_seen_uid);

  if(!path.empty() && uid_values)
  {
    vez::timer_t const verifying("Verify UID values (" + path + ")");
    uid_values->verify_values(url);
  }
  if(uid_values)
    uid_values->set_primary_value(std::string());
  // Queued behind this action on its key, so that it runs as soon as the
  // connection is handed back, ahead of the mailbox's other work.
  if(read_flags_again && mailbox_object(path) && !has_queued_action(path))
    setup_synchronize_action(action_kind::quick_synchronize_mailbox, path);
  if(!retry_rest_of_upload(connection, result.get(), result->messages_not_uploaded != 0))
    did_finish(std::move(connection));
  resynchronize_destinations();
}

void imap_account_t::apply_quotas(imap_result_t const& result)
{
  plist::dictionary_t quotas = quotas_dictionary(result);
  plist::dictionary_t const* stored = plist::get_dictionary(state, "quotas");
  if(stored ? *stored == quotas : quotas.empty())
    return;
  state["quotas"] = std::move(quotas);
  mark_changed();
}

void imap_account_t::apply_mailbox_operation(imap_action_t const& action, std::string& path)
{
  switch(action.kind)
  {
    case action_kind::delete_mailbox:
      if(mailbox_size(path) != 0)
      {
        // Local messages remain (moved or not yet uploaded): the mailbox
        // stays as an empty entry that no longer waits for anything.
        if(plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes"))
          all->erase(path);
        plist::dictionary_t* entry = get_mailbox_dict(path, true);
        for(char const* key : { "delete", "uidvalidity", "uidnext", "create" })
          entry->erase(key);
        mark_changed();
        clear_cached_state(path);
        if(callbacks)
          callbacks->did_update_mailbox(this, dict_for_mailbox_name(path, {}, true));
      }
      else
        did_delete_mailbox(path, false, false);
      break;
    case action_kind::create_mailbox:
      if(!mailbox_object(path))
      {
        // Deleted here while the server created it: take it away again. The
        // deletion refuses a mailbox that holds messages (another client may
        // have put some there), see did_fail.
        set_action(path, std::make_shared<imap_action_t>(action_kind::delete_mailbox, path));
      }
      else
      {
        get_mailbox_dict(path, true)->erase("create");
        mark_changed();
        clear_cached_state(path);
        if(callbacks)
          callbacks->did_update_mailbox(this, dict_for_mailbox_name(path, {}, true));
      }
      break;
    case action_kind::rename_mailbox:
      local_rename_of_mailbox(path, action.new_mailbox_name);
      path = action.new_mailbox_name;
      break;
    default: break;
  }
}

std::uint32_t imap_account_t::apply_status_values(imap_action_t const& action, std::string const& path)
{
  std::uint32_t previous_last_seen_uid = 0;
  // A mailbox the account gave up meanwhile gets no entry back from here.
  if(action.kind != action_kind::delete_mailbox && !path.empty() && mailbox_object(path))
  {
    plist::dictionary_t* entry = get_mailbox_dict(path, true);
    previous_last_seen_uid = plist::get_integer(*entry, "last_seen_uid", 0);
    bool changed = false;
    if(action.last_seen_uid == unexpected_last_seen_uid)
    {
      // Never stored: the next synchronisation would take every message
      // for known. There is no alert to show yet; the log says it instead.
      if(vez::defaults::get_bool("LoggingEnabled"))
        std::fprintf(stderr, "Warning: Unexpected value for last seen UID (mailbox '%s').\n", path.c_str());
    }
    else if(action.last_seen_uid != 0)
      changed |= plist::insert_integer(*entry, "last_seen_uid", action.last_seen_uid);
    if(action.uidvalidity != 0)
      changed |= plist::insert_integer(*entry, "uidvalidity", action.uidvalidity);
    if(action.uidnext != 0 && action.uidnext != unknown_uidnext)
      changed |= plist::insert_integer(*entry, "uidnext", action.uidnext);
    if(changed)
      mark_changed();
  }
  if(!action.destination_mailbox.empty() && action.destination_uidvalidity != 0)
  {
    plist::dictionary_t* destination = get_mailbox_dict(action.destination_mailbox, true);
    if(plist::insert_integer(*destination, "uidvalidity", action.destination_uidvalidity))
      mark_changed();
  }
  return previous_last_seen_uid;
}

bool imap_account_t::report_unknown_mailbox(imap_result_t const& result, std::string const& path)
{
  if(mailbox_object(path))
    return false;
  std::fprintf(stderr, "Fatal: Results reported for unknown mailbox (%s). Should never happen!\n", path.c_str());
  std::fprintf(stderr, " Message updates (%ld) reported for '%s'\n", long(result.message_updates.size()), path.c_str());
  return true;
}

bool imap_account_t::apply_synchronization_bookkeeping(std::int32_t kind, imap_result_t const& result,
  std::string const& path)
{
  bool const synchronization = kind == action_kind::synchronize_mailbox
    || kind == action_kind::quick_synchronize_mailbox || result.complete;
  if(!synchronization)
    return true;
  // A synchronisation that changed nothing leaves only new times behind:
  // they need no save of their own (see mark_timestamps_changed).
  bool changed = !path.empty() && !find_mailbox_dict(path);
  if(!path.empty())
    changed |= get_mailbox_dict(path, true)->erase("mailbox_state") != 0;
  if(changed)
    mark_changed();
  // Results come only for mailboxes the account knows: the rest of such a
  // result is dropped.
  if(report_unknown_mailbox(result, path))
    return false;
  mailbox_object(path)->did_fast_synchronize();
  note_mailbox_listed(path);
  if(kind != action_kind::quick_synchronize_mailbox)
  {
    plist::dictionary_t* entry = get_mailbox_dict(path, true);
    entry->erase("synchronization_time");
    (*entry)["synchronization_time"] = std::int32_t(std::trunc(vez::date_t::now().value()));
  }
  mark_timestamps_changed();
  return true;
}

void imap_account_t::apply_message_updates(imap_action_t const& action, imap_result_t const& result,
  std::string const& path, std::string const& url, std::uint32_t previous_last_seen_uid)
{
  if(result.message_updates.empty() && !result.complete)
    return;
  if(report_unknown_mailbox(result, path))
    return;
  handle_message_updates(action, result, path, url, action.kind == action_kind::delete_mailbox ? 0 : previous_last_seen_uid);
}

void imap_account_t::withdraw_refused_deletion(std::string const& name, std::string const& reason)
{
  // Never delete messages another client put there: the pending deletion
  // is withdrawn and the mailbox stays on both sides. A mailbox given up
  // here while the server created it comes back (announced), so that its
  // messages are brought in and shown.
  std::fprintf(stderr, "Warning: Mailbox '%s' was not deleted on the server: %s\n", name.c_str(), reason.c_str());
  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  create_mailbox(*all, name, true, true).erase("delete");
  if(!mailbox_object(name))
    add_mailbox_object(name);
  mark_changed();
  clear_cached_state(name);
  if(callbacks)
    callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
}

} // namespace ks
