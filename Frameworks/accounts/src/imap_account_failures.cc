// What happens after an IMAP action failed: by result code, run it again,
// give up (retry timer, fewer connections or offline), ask the user, cancel
// a local change the user chose to cancel, or hand over to a repair.
#include "imap_account.h"
#include <platform/main_thread.h>
#include "imap_failure.h"

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/deletion_marks.h>
#include <accounts/uid_values.h>
#include <network/connection.h>
#include <network/connection_result.h>
#include <network/imap.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/input_event.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace ks {

namespace {

constexpr std::uint32_t default_process_retry_limit = 100;
std::optional<std::uint32_t> kept_process_retry_limit;

std::uint32_t process_retry_limit()
{
  if(!kept_process_retry_limit)
  {
    std::int32_t value = std::int32_t(default_process_retry_limit);
    if(auto const stored = vez::defaults::get("KsIMAPMaxNumberOfRetries"))
      plist::convert_to(*stored, value);
    // Compared unsigned, as the account's own limit is.
    kept_process_retry_limit = std::uint32_t(value);
  }
  return *kept_process_retry_limit;
}

// Codes whose give-up waits for the retry timer instead of taking the
// account offline: the server or the link may simply be away for a while.
bool gives_up_to_retry_timer(int code)
{
  switch(code)
  {
    case result_code::connection_failed:
    case result_code::oauth2_temporary:
    case result_code::password_timeout:
    case 11: // an [ALERT] at login, answered fewer times than allowed
    case result_code::timeout:
    case imap_code::temporary:
      return true;
    default:
      return false;
  }
}

// An error text without its final full stop, to go on in a longer sentence.
std::string without_final_stop(std::string text)
{
  if(!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

std::string format_cancelled_deletions(imap_action_t const& action)
{
  std::string text = "Cancelling deletion of the following messages:\n";
  for(std::size_t i = 0; i < action.message_ids.size(); ++i)
  {
    if(i < action.uid_sizes.size())
      text += text::format(" %d: %u\n", int(action.message_ids[i]), unsigned(action.uid_sizes[i].first));
    else
      text += text::format(" %d: (no UID)\n", int(action.message_ids[i]));
  }
  return text;
}

} // namespace

std::string imap_failure_t::error_text() const
{
  std::string const& text = connection->get_error_string();
  return text.empty() ? std::string("Unspecified error.") : text;
}

std::string const& imap_failure_t::path() const
{
  static std::string const none;
  return action ? action->mailbox_name : none;
}

void imap_account_t::ask_about_failure(imap_failure_t failure, failure_question_t question,
  std::function<void(imap_failure_t&, int)> then)
{
  KS_MAIN_THREAD_ONLY();
  asking_about_failure = true;
  vez::alert::request_t request;
  request.level = question.level;
  request.header = std::move(question.header);
  request.message = std::move(question.message);
  request.buttons = std::move(question.buttons);
  request.headless_response = question.unattended;
  request.timeout = alert_timeout;
  auto const held = std::make_shared<imap_failure_t>(std::move(failure));
  std::weak_ptr<int> const alive = answer_guard;
  vez::alert::ask_later(std::move(request), [this, alive, held, then = std::move(then)](vez::alert::answer_t answer) {
    if(alive.expired())
      return; // the account went while its question was up
    held->retry_log = (answer.modifier_flags & vez::shift_key_mask) != 0;
    then(*held, answer.response);
    asking_about_failure = false;
    // The failures that came meanwhile, in order, until one asks again.
    while(!asking_about_failure && !failures_after_question.empty())
    {
      std::function<void()> const next = std::move(failures_after_question.front());
      failures_after_question.pop_front();
      next();
    }
  });
}

std::uint32_t imap_account_t::retry_limit() const
{
  KS_MAIN_THREAD_ONLY();
  return std::min(max_number_of_retries(), process_retry_limit());
}

void imap_account_t::forget_retry_limit_for_testing() { kept_process_retry_limit.reset(); }

bool imap_account_t::server_unreachable() const
{
  KS_MAIN_THREAD_ONLY();
  if(use_nw_connection())
    return network_status != "satisfied";
  return watch.state() != connection::reachable;
}

std::string const& imap_account_t::written_mailbox(imap_action_t const& action)
{
  return action.kind == action_kind::append_messages ? action.mailbox_name : action.destination_mailbox;
}

void imap_account_t::did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result)
{
  KS_MAIN_THREAD_ONLY();
  if(asking_about_failure)
  {
    // Handled once the question up is answered, as one failure after the
    // other: the answer may settle it (an "Always" choice, the account
    // taken offline).
    failures_after_question.push_back(
      [this, code, connection = std::move(connection), result = std::move(result)] { did_fail(code, connection, result); });
    return;
  }
  update_idle_minutes(*connection);
  last_action_failed = false;
  std::shared_ptr<action_t> const action = connection->get_action();
  if(!action)
  {
    did_finish(std::move(connection));
    return;
  }
  if(action->kind == action_kind::disconnect)
  {
    // Nothing to retry or report, but the connection goes back: kept, it
    // would count as active for good and a disconnection of the server
    // would never complete.
    did_finish(std::move(connection));
    return;
  }
  auto const imap_result = std::dynamic_pointer_cast<imap_result_t>(result);
  if(imap_result)
    update_throttled_state(*imap_result);
  log_line(text::format("Action failed: %d, action type: %d, connection: %p, retry_count: %zu\n", code,
    int(action->kind), static_cast<void const*>(connection.get()), std::size_t(action->retry_count)));
  // Whatever follows runs on a fresh server connection.
  connection->disconnect_before_run = true;

  imap_failure_t failure;
  failure.code = code;
  failure.connection = std::move(connection);
  failure.action = std::dynamic_pointer_cast<imap_action_t>(action);
  failure.result = imap_result;
  failure.max_retries = retry_limit();
  if(!failure.action)
  {
    did_finish(std::move(failure.connection));
    return;
  }
  if(imap_result)
  {
    learn_refused_keywords(*failure.action, *imap_result);
    if(imap_result->deletion_marked)
      note_deletion_marks(*failure.action);
  }
  if(failure.action->kind == action_kind::append_messages)
  {
    // What was uploaded before the failure is applied whatever the code, so
    // that it is never sent again; only the rest can run again.
    if(imap_result && !imap_result->destination_uids.empty())
    {
      apply_client_to_server_result(*failure.action, *imap_result);
      if(uid_values)
        uid_values->set_primary_value(std::string());
    }
    if(!drop_settled_uploads(*failure.action, imap_result.get()))
    {
      did_finish(std::move(failure.connection));
      resynchronize_destinations();
      return;
    }
  }
  handle_failure(failure);
  resynchronize_destinations();
}

void imap_account_t::handle_failure(imap_failure_t& failure)
{
  switch(failure.code)
  {
    case result_code::internal:
    case imap_code::read_only:
    case imap_code::nonexistent:
    case imap_code::try_create:
    case imap_code::beyond_exists:
    case imap_code::unparsable:
    case imap_code::flags_unverified:
    case imap_code::unexpected_tag:
    case 1022: // no namespace is known for the name
    case imap_code::delete_refused:
    case imap_code::store_refused:
    case imap_code::over_quota:
      handle_generic_failure(failure);
      return;
    case 5: // a secure connection was required and is not offered
    {
      failure_question_t question{ vez::alert::level_t::caution,
        text::format("Connection problem for “%s” account", get_name().c_str()), failure.error_text(), { "OK" },
        vez::alert::first_button };
      // Run again once the user has read why.
      ask_about_failure(std::move(failure), std::move(question), [this](imap_failure_t& asked, int) {
        asked.retry_log = false;
        server_not_answering = true;
        retry_failed_action(asked, server_unreachable());
      });
      return;
    }
    case result_code::connection_failed:
    case result_code::timeout:
      server_not_answering = true;
      retry_failed_action(failure, server_unreachable());
      return;
    case result_code::password_cancelled:
    case result_code::certificate_cancelled:
      stop_until_taken_online(failure, "Note: ");
      return;
    case result_code::no_password:
    case result_code::certificate_rejected:
      // Running again would only meet the same refusal until the user acts:
      // the action ends at once, with the reason.
      stop_until_taken_online(failure, "Error: ");
      return;
    case result_code::oauth2_temporary: // a passing failure: runs again like a time-out
    case result_code::password_timeout:
    case 11:
    case result_code::oauth2_failed:
    case imap_code::temporary:
    case imap_code::uids_vanished:
    case imap_code::retry_fetch:
      retry_failed_action(failure, false);
      return;
    case result_code::terminated:
      // Stopped because the account went offline: its reason was given then.
      if(failure.action->kind != action_kind::idle && is_online())
        std::fprintf(stderr, "Warning: IMAP connection terminated during action (%d, %s).\n", int(failure.action->kind),
          get_server_hostname().c_str());
      did_finish(std::move(failure.connection));
      return;
    case imap_code::bad:
    case imap_code::no:
    case imap_code::alert:
    case imap_code::already_exists:
    case imap_code::uid_mismatch:
    case imap_code::nothing_fetched:
      handle_reply_failure(failure);
      return;
    case imap_code::uidvalidity_changed:
    case imap_code::uids_given_again:
    case imap_code::destination_uidvalidity_changed:
      resynchronize_after_failure(failure, false);
      return;
    case imap_code::size_mismatch:
      resynchronize_after_failure(failure, true);
      return;
    case imap_code::select_refused:
      repair_refused_select(failure);
      return;
    case imap_code::outside_namespaces:
      adopt_private_namespace(failure);
      return;
    case imap_code::refused:
      mark_protocol_error(failure);
      return;
    case imap_code::mailbox_not_empty:
      repair_mailbox_not_empty(failure);
      return;
    case imap_code::too_big:
      repair_too_big(failure);
      return;
    case imap_code::left_marked:
      // Marked, not expunged, so that another client's marks survive: the
      // messages go with the next deletion of the mailbox.
      std::fprintf(stderr, "Note: %s\n", failure.error_text().c_str());
      did_finish(std::move(failure.connection));
      return;
    default:
      break;
  }
  // A code no part of the connection layer produces: recorded, never retried.
  std::fprintf(stderr, "Error: Unknown protocol error (%d)\n", failure.code);
  std::string const log_path = failure.connection->failure_log_path();
  if(has_header_value(log_path))
    failure.connection->dump_log_to_file(log_path, false);
  last_action_failed = true;
  did_finish(std::move(failure.connection));
}

std::string imap_account_t::stop_text(std::string const& reason) const
{
  return text::format("%s (account “%s”, %s). It stays offline until it is taken online again.", reason.c_str(),
    get_name().c_str(), get_server_url().c_str());
}

void imap_account_t::stop_until_taken_online(imap_failure_t& failure, char const* prefix)
{
  if(!is_online() && !stop_reason().empty())
  {
    // Another connection of the account met the same refusal first: said once.
    did_finish(std::move(failure.connection));
    return;
  }
  std::string const reason = failure.error_text();
  set_state(std::string(), "offline");
  did_finish(std::move(failure.connection));
  did_stop(stop_text(without_final_stop(reason)), prefix);
}

void imap_account_t::handle_reply_failure(imap_failure_t& failure)
{
  if(failure.action->kind == action_kind::rename_mailbox)
    handle_rename_failure(failure);
  else if(failure.action->kind == action_kind::fetch_bodies && failure.action->retry_count > 0)
    ignore_unfetchable_messages(failure);
  else
    handle_generic_failure(failure);
}

void imap_account_t::handle_rename_failure(imap_failure_t& failure)
{
  imap_action_t const& action = *failure.action;
  failure_question_t question{ vez::alert::level_t::caution, "Unexpected reply from IMAP server",
    text::format("Kestrion encountered the following error: “%s”.\nMailbox: “%s”.\nDo you want to cancel renaming the "
                 "mailbox?.\n",
      failure.error_text().c_str(), action.mailbox_name.c_str()),
    { "Take Account Offline", "Retry", "Cancel Rename" }, vez::alert::cancelled };
  ask_about_failure(std::move(failure), std::move(question), [this](imap_failure_t& asked, int answer) {
    answer_rename_failure(asked, answer);
  });
}

void imap_account_t::answer_rename_failure(imap_failure_t& failure, int answer)
{
  imap_action_t const& action = *failure.action;
  switch(answer)
  {
    case vez::alert::third_button:
      cancel_rename_mailbox(action.mailbox_name);
      did_finish(std::move(failure.connection));
      return;
    case vez::alert::first_button:
      set_state(std::string(), "offline");
      did_finish(std::move(failure.connection));
      return;
    case vez::alert::second_button:
      --failure.action->retry_count;
      retry_failed_action(failure, false);
      return;
    default:
      // Sent again as soon as the account is idle, the same refusal would
      // come back at once, again and again.
      unanswered_renames.insert(action.mailbox_name);
      try_failed_action_later(failure);
      return;
  }
}

void imap_account_t::handle_generic_failure(imap_failure_t& failure)
{
  std::string const error = failure.error_text();
  std::fprintf(stderr, "IMAP-related error (%d): %s\n", failure.code, error.c_str());
  imap_action_t const& action = *failure.action;
  if(action.retry_count < failure.max_retries)
  {
    retry_failed_action(failure, false);
    return;
  }

  std::string const& path = failure.path();
  std::string message = text::format("Kestrion encountered the following error: “%s”.\n", error.c_str());
  std::vector<std::string> buttons;
  if(path.empty())
    buttons = { "Take Account Offline", "Retry" };
  else
  {
    message += text::format("Mailbox: “%s”.\n", path.c_str());
    char const* first = "Try Later";
    if(failure.code == imap_code::delete_refused)
      first = "Cancel Mailbox Deletion";
    else if(failure.code == imap_code::store_refused
      || (failure.code == imap_code::read_only && action.kind == action_kind::store_flags))
      first = "Cancel Flag Changes";
    else if(action.kind == action_kind::delete_messages)
      first = "Cancel Message Deletion";
    buttons = { first, "Retry", "Take Account Offline" };
  }
  std::string first_button = buttons.front();
  failure_question_t question{ vez::alert::level_t::caution,
    text::format("IMAP problem for “%s” account", get_name().c_str()), std::move(message), std::move(buttons),
    vez::alert::cancelled };
  ask_about_failure(std::move(failure), std::move(question),
    [this, first_button = std::move(first_button)](imap_failure_t& asked, int answer) {
      answer_generic_failure(asked, first_button, answer);
    });
}

void imap_account_t::answer_generic_failure(imap_failure_t& failure, std::string const& first_button, int answer)
{
  imap_action_t const& action = *failure.action;
  std::string const& path = failure.path();
  failure.connection->disconnect_before_run = true;

  if(answer == vez::alert::second_button)
  {
    // Each "Retry" buys exactly one more attempt.
    --failure.action->retry_count;
    retry_failed_action(failure, false);
    return;
  }
  if(answer == vez::alert::third_button || (answer == vez::alert::first_button && path.empty()))
  {
    set_state(std::string(), "offline");
    did_finish(std::move(failure.connection));
    return;
  }
  if(answer != vez::alert::first_button)
  {
    try_failed_action_later(failure);
    return;
  }
  if(first_button == "Cancel Mailbox Deletion")
    cancel_delete_mailbox(path);
  else if(first_button == "Cancel Flag Changes")
    cancel_flag_changes(action);
  else if(first_button == "Cancel Message Deletion")
    cancel_message_deletion(action);
  else if(!is_offline(path))
    set_state(path, "failed");
  did_finish(std::move(failure.connection));
}

void imap_account_t::try_failed_action_later(imap_failure_t& failure)
{
  std::string const& path = failure.path();
  log_line(text::format("No answer for the failed action (%d); trying later.", failure.code));
  last_action_failed = true;
  if(!path.empty() && mailbox_object(path))
  {
    if(!is_offline(path))
      set_state(path, "failed");
  }
  else
  {
    clear_connections();
    setup_retry_timer(false);
  }
  did_finish(std::move(failure.connection));
}

void imap_account_t::cancel_flag_changes(imap_action_t const& action)
{
  database::coalesce_t const scope(*database, "did_fail");
  for(std::int32_t const id : action.message_ids)
  {
    if(!database->exists_header(id, "#server-flags") || !database->exists_header(id, "#flags"))
      continue;
    database->set_flags_header(id, database->get_header_string(id, "#server-flags"));
    database->clear_header(id, "#server-flags");
  }
}

void imap_account_t::cancel_message_deletion(imap_action_t const& action)
{
  if(vez::defaults::get_bool("KsDebugCancelDeletion"))
    std::fputs(format_cancelled_deletions(action).c_str(), stderr);
  database::coalesce_t const scope(*database, "did_fail");
  for(std::int32_t const id : action.message_ids)
  {
    if(database->exists_header(id, "#imap-expunge"))
      database->clear_header(id, "#imap-expunge");
  }
}

// The deletion failed after its STORE may have marked the server copies
// \Deleted: those the messages keep (the deletion taken back, or a move
// taken back to its old copy) must lose the mark, never take it over.
void imap_account_t::note_deletion_marks(imap_action_t const& action)
{
  if(action.kind != action_kind::delete_messages || !database)
    return;
  database::coalesce_t const scope(*database, "did_fail");
  std::string const url = mailbox_url(action.mailbox_name);
  std::size_t i = 0;
  for(std::int32_t const id : action.message_ids)
  {
    std::uint32_t const uid = i < action.uid_sizes.size() ? action.uid_sizes[i].first : 0;
    ++i;
    if(uid == 0 || !database->msgs->contains(id))
      continue;
    char const* const source = action.current_location ? "#source" : "#old-source";
    char const* const uid_field = action.current_location ? "#uid" : "#old-uid";
    if(database->get_header_string(id, source) != url
      || database->get_header_string(id, uid_field) != std::to_string(uid))
      continue;
    if(action.current_location)
      deletion_marks::marked_copy(*database, id);
    else
      deletion_marks::marked_old_copy(*database, id);
  }
}

void imap_account_t::retry_failed_action(imap_failure_t& failure, bool give_up_now)
{
  if(failure.connection->is_terminating())
  {
    did_finish(std::move(failure.connection));
    return;
  }
  action_t& action = *failure.action;
  ++action.retry_count;
  if(give_up_now || action.retry_count > failure.max_retries)
  {
    give_up_failed_action(failure);
    return;
  }
  if(failure.retry_log)
  {
    failure.connection->clear_log();
    failure.connection->log_this_action = true;
    failure.connection->dump_log_to_desktop = true;
  }
  log_line(text::format("Retrying action (attempt %zu). Retry log %s.\n", std::size_t(action.retry_count),
    failure.retry_log ? "enabled" : "disabled"));
  rerun_action(std::move(failure.connection));
}

void imap_account_t::give_up_failed_action(imap_failure_t& failure)
{
  std::size_t const retries = std::size_t(failure.action->retry_count);
  unsigned const code = unsigned(failure.code);
  log_line(text::format("Error: Failed multiple retries (%zu). Final error code was %u. Connection: %p", retries, code,
    static_cast<void const*>(failure.connection.get())));
  failure.connection->log_line(text::format("Error: Failed multiple retries (%zu). Final error code was %u.", retries, code));
  last_action_failed = true;
  std::string const& path = failure.path();
  if(!path.empty() && !mailbox_object(path))
    std::fprintf(stderr, "Warning: Failed action for non-existing mailbox: %s\n", path.c_str());

  std::string const server = get_server_url();
  // Unset, reachability is not trusted, as everywhere else the account asks
  // (the completion and the planner go on regardless): clearing the
  // connections without the retry timer would let the next planned action
  // run at once, fail at once, and so on without end.
  if(!vez::defaults::get_bool("KsDoNotTrustUnreachable", true) && !use_nw_connection()
    && watch.state() != connection::reachable)
  {
    clear_connections();
    if(callbacks)
      callbacks->did_update_mailbox(this, dict_for_mailbox_name(std::string(), { "recurse", "update_only" }, true));
  }
  else if(vez::defaults::get_bool("KsNeverTakeOffline") || gives_up_to_retry_timer(failure.code))
  {
    std::uint64_t const active = arbiter->get_number_of_active_connections(server, true);
    if(active == 1 || failure.action->kind == action_kind::list_mailboxes || retries <= 2)
    {
      clear_connections();
      setup_retry_timer(false);
    }
    else if(active >= 2)
      arbiter->decrease_number_of_connections(server);
  }
  else
  {
    log_line(text::format("Error: Failed multiple retries (%zu). Final error code was %u. Mailbox: %s", retries, code,
      path.c_str()));
    std::string const reason = failure.error_text();
    set_state(std::string(), "offline");
    did_finish(std::move(failure.connection));
    did_stop(stop_text(text::format("%s (given up after %zu attempts)", without_final_stop(reason).c_str(), retries)), "Error: ");
    return;
  }
  did_finish(std::move(failure.connection));
}

} // namespace ks
