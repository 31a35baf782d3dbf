// The end of an IMAP action and what the account does next on its own: the
// follow-up work of a synchronised mailbox (pending expunges, missing
// bodies, the deletion of an emptied mailbox, IDLE or the next poll), and
// the account-wide completion with its retry timer and pending renames.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <accounts/account_manager.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/imap_mailbox.h>
#include <network/connection.h>

#include <foundation/application.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ks {

namespace {

bool reports_message_ids(imap_action_t const& action)
{
  switch(action.kind)
  {
    case action_kind::store_flags:
    case action_kind::append_messages:
    case action_kind::copy_messages:
    case action_kind::delete_messages: return true;
    case action_kind::fetch_bodies: return !action.message_ids.empty();
    default: return false;
  }
}

} // namespace

void imap_account_t::did_finish(std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<action_t> const action = connection->get_action();
  auto const* imap_action = dynamic_cast<imap_action_t const*>(action.get());
  std::string const name = imap_action ? imap_action->mailbox_name : std::string();
  std::string const server = get_server_url();
  log_line(text::format("did_finish (%zu): %s", std::size_t(arbiter->get_number_of_active_connections(server, true)),
    name.c_str()));
  std::string const key = connection->get_key();
  std::string const second_key = action ? action->get_secondary_key() : std::string();

  // Their in-flight state ends here, whether the action succeeded or not.
  if(imap_action && callbacks && reports_message_ids(*imap_action))
    callbacks->did_finish(this, std::set<std::int32_t>(imap_action->message_ids.begin(), imap_action->message_ids.end()));
  update_idle_minutes(*connection);
  std::int32_t const kind = action ? action->kind : action_kind::disconnect;
  release_connection_object(connection, key, second_key, kind == action_kind::idle);
  if(!is_online_by_choice())
    disconnect_old_inactive_connections(true); // kept for nothing until the account is online
  // The list's connection is back in the pool, the mailboxes it holds
  // selected with it.
  if(kind == action_kind::list_mailboxes || kind == action_kind::list_subscriptions)
  {
    for(auto const& [mailbox, quick] : std::exchange(sync_after_list, {}))
      synchronize_mailbox(mailbox, quick, false);
  }
  // Work held for the list goes now, renames followed: the mailboxes it
  // lies in may not be synchronised again after the list (INBOX beside it
  // at start, one unchanged since), so nothing else would plan it.
  if(listed_since_connecting && std::exchange(work_held_for_list, false) && callbacks)
    callbacks->did_list_mailboxes(this);

  if(kind != action_kind::delete_mailbox && kind != action_kind::rename_mailbox && kind != action_kind::disconnect)
  {
    clear_cached_state(name);
    if(callbacks)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(name, {}, true));
  }
}

void imap_account_t::did_drop_waiting_action(std::shared_ptr<action_t> const& action)
{
  KS_MAIN_THREAD_ONLY();
  auto const* imap_action = dynamic_cast<imap_action_t const*>(action.get());
  auto* const manager = dynamic_cast<account_manager_t*>(callbacks);
  if(!imap_action || !manager || !reports_message_ids(*imap_action) || imap_action->message_ids.empty())
    return;
  // Not at once: the caller is taking work down, and planning now could
  // queue new work into what it is about to break.
  std::weak_ptr<account_manager_t> const weak = manager->weak_from_this();
  std::set<std::int32_t> ids(imap_action->message_ids.begin(), imap_action->message_ids.end());
  vez::dispatch::main_queue().async([weak, key = get_server_name(), ids = std::move(ids)] {
    if(std::shared_ptr<account_manager_t> const owner = weak.lock())
      owner->did_finish(owner->account_for_key(key), ids);
  });
}

void imap_account_t::hold_for_list()
{
  KS_MAIN_THREAD_ONLY();
  work_held_for_list = true;
  auto* const manager = dynamic_cast<account_manager_t*>(callbacks);
  if(!manager || std::exchange(list_asked_for_held_work, true))
    return;
  // Not at once: the planner is in the middle of a pass, and a list queued
  // now would take the UID map and the idle connections from under it.
  std::weak_ptr<account_manager_t> const weak = manager->weak_from_this();
  vez::dispatch::main_queue().async([weak, key = get_server_name()] {
    std::shared_ptr<account_manager_t> const owner = weak.lock();
    auto* const account = owner ? dynamic_cast<imap_account_t*>(owner->account_for_key(key)) : nullptr;
    if(!account)
      return;
    account->list_asked_for_held_work = false;
    // A list queued or running serves, and so does the one a retry timer,
    // going online or becoming reachable again starts: asked for now, it
    // would undo the retry's wait.
    if(account->listed_since_connecting || !account->is_online() || account->retry_timer
      || account->has_queued_action(std::string()) || account->is_active(std::string()))
      return;
    account->synchronize_account("work waits for the list", false, false);
  });
}

void imap_account_t::update_idle_minutes(connection_t const& connection)
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<action_t> const& action = connection.get_action();
  if(!action || action->kind != action_kind::idle)
    return;
  if(plist::insert_integer(settings, "idle_minutes", std::uint32_t(connection.idle_check_minutes)))
    mark_changed();
}

void imap_account_t::did_complete_all_actions_for_key(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  bool const reachable = watch.state() == connection::reachable;
  log_line(text::format("Completed all actions for '%s'", key.c_str()));
  if(use_nw_connection())
    log_line(text::format(" is_online: %d", is_online() ? 1 : 0));
  else
    log_line(text::format(" is_online: %d, unreachable: %d", is_online() ? 1 : 0, reachable ? 0 : 1));
  vez::timer_t const timing(text::format("did_complete_all_actions_for_key (%s)", key.c_str()));
  note_mailbox_read(key);

  // The list's connection is back in the pool with their mailboxes selected.
  if(key.empty())
  {
    for(std::string const& name : std::exchange(idle_after_list, {}))
    {
      if(!has_queued_action(name) && !is_active(name))
        did_complete_all_actions_for_key(name);
    }
  }
  if(!is_online())
    return;
  if(!vez::defaults::get_bool("KsDoNotTrustUnreachable", true) && !use_nw_connection() && !reachable)
    return;
  imap_mailbox_t* mailbox = key.empty() ? nullptr : mailbox_object(key);
  if(!mailbox)
    return;
  if(throttled_recently() && key != "INBOX")
  {
    mailbox->setup_timer(true);
    return;
  }

  // Each test sees what the step before queued: one action per call, and
  // the rest follows when that action's key completes again.
  if(is_synchronized(key))
  {
    log_line(" Mailbox is ready for new actions");
    if(std::set<std::uint32_t> const expunging = uids_to_expunge(key); !expunging.empty())
      set_action(key, std::make_shared<imap_action_t>(action_kind::expunge_uids, key, expunging));
    else if(!mailbox->uids_to_fetch.empty())
      set_action(key, std::make_shared<imap_action_t>(action_kind::fetch_bodies, key, mailbox->uids_to_fetch));
    else
      log_line(" Fully server->client synchronized.");
  }
  if(is_synchronized(key))
  {
    plist::dictionary_t* entry = get_mailbox_dict(key, true);
    if(entry->erase("new") != 0)
      mark_changed();
    if(callbacks)
      callbacks->did_finish(this, key);
  }
  // The manager may have dropped the mailbox in its callback.
  mailbox = mailbox_object(key);
  if(mailbox && is_synchronized(key) && mailbox->do_delete() && may_delete_on_server(key))
  {
    log_line(text::format(" Setting up deletion of %s.", key.c_str()));
    set_action(key, std::make_shared<imap_action_t>(action_kind::delete_mailbox, key));
  }
  if(mailbox && is_synchronized(key))
  {
    if(persistent_identifier(key) && arbiter->allow_persistent_key(get_server_url(), key))
    {
      log_line(" Take mailbox to the IDLE state.");
      set_action(key, std::make_shared<imap_action_t>(action_kind::idle, key));
    }
    else
      mailbox->setup_timer(false);
  }
}

void imap_account_t::check_for_persistent_connection(std::string const& key)
{
  KS_MAIN_THREAD_ONLY();
  if(is_synchronized(key) && !arbiter->is_persistent(get_server_url(), key))
    did_complete_all_actions_for_key(key);
}

void imap_account_t::check_did_complete_all_actions()
{
  KS_MAIN_THREAD_ONLY();
  std::string const server = get_server_url();
  if(arbiter->get_number_of_active_connections(server, false) != 0 || arbiter->is_disconnecting(server))
    return;
  if(!is_online())
  {
    if(vez::invariant_mode_enabled())
      std::fprintf(stderr, "Fatal: Unexpected call while account is not online\n");
    return;
  }
  if(vez::invariant_mode_enabled() && retry_timer)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly found retry timer after completing all actions\n");
    std::abort();
  }
  if(arbiter->get_number_of_active_connections(server, true) == 0 && arbiter->has_available_connection(server)
    && last_action_failed)
  {
    log_line("No active connections while online: Setting up retry timer.");
    setup_retry_timer(false);
  }
  if(retry_timer || !waiting_actions.empty())
    return;
  std::size_t const running = active_connections.size();
  if(callbacks)
    callbacks->did_synchronize_server_to_client(this);
  if(!waiting_actions.empty() || active_connections.size() != running)
    return;

  plist::dictionary_t* all = plist::get_dictionary(state, "mailboxes", true);
  for(auto const& [name, entry] : *all)
  {
    imap_mailbox_t const* mailbox = mailbox_object(name);
    if(!mailbox || mailbox->do_create())
      continue;
    std::string const new_name = mailbox->rename_mailbox_name();
    if(is_no_header_value(new_name) || unanswered_renames.count(name) != 0)
      continue;
    log_line(text::format(" Setting up renaming %s.", name.c_str()));
    // A copy: queuing may start the rename, which changes the dictionary.
    std::string const old_name = name;
    set_action(old_name, std::make_shared<imap_action_t>(old_name, new_name));
    return;
  }
}

} // namespace ks
