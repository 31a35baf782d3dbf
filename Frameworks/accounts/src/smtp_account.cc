/*
 * Carries a message from its stored text to a recorded outcome on one SMTP server. send_message
 * loads and checks the text and queues an action; run_action checks once more that the message is
 * still wanted before the connection starts. The connection then reports through handle_data or
 * did_fail, and both end in did_finish, unless the action is run again. Headers on the message
 * decide whether it is offered again, so an error is written before the manager hears that the
 * message is finished. The retry delay, the retry timer and the network state tie failures to the
 * next offer through synchronize_account.
 */
#include "smtp_account.h"
#include "send_debug.h"

#include <platform/main_thread.h>

#include <accounts/account_callbacks.h>
#include <network/action.h>
#include <accounts/arbiter.h>
#include <accounts/outgoing_protection.h>
#include <accounts/sent_archive.h>
#include <network/connection.h>
#include <network/smtp.h>
#include <query/progress_header_oracle.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <VezMIME/body_part.h>
#include <foundation/atomic_saving.h>
#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/plist.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace ks {

namespace {

// Gives -1 when the connection carries no action; set_progress and report_permanent_error treat
// ids of 0 and below as no message.
std::int32_t message_id_of(connection_t const& connection)
{
  return connection.get_action() ? connection.get_action()->get_current_msg_id() : -1;
}

std::int32_t kind_of(connection_t const& connection)
{
  return connection.get_action() ? connection.get_action()->kind : -1;
}

// How the account answers a failure code.
enum class failure_class_t { permanent, disconnect_and_retry, connection_failed };

// Decides between sending again and giving up. A code belongs in the retry group only if the
// message cannot have been accepted, since a retry repeats the whole transaction.
failure_class_t classify(int code)
{
  switch(code)
  {
    case result_code::oauth2_temporary: // a passing failure of the token service
    case smtp_code::starttls_unavailable:
    case smtp_code::no_authentication:
    case result_code::password_timeout:
    case 11: // reserved by the connection layer; counted as passing
    case result_code::timeout:
    case result_code::terminated:
    case result_code::oauth2_failed:
    case smtp_code::temporary:
      // These retries are bounded: once the count is used up, retry() reports the failure as
      // permanent, so a lasting cause in this group does not loop.
      return failure_class_t::disconnect_and_retry;
    case result_code::connection_failed:
      return failure_class_t::connection_failed;
    default:
      // 2, 7, 8, 9, 14, 2000, 2002, 2003, and every code nobody expects: a
      // code without a meaning here must not send the message again.
      return failure_class_t::permanent;
  }
}

} // namespace

// Shared by all SMTP accounts, so a message sent through one cannot go out again through another.
// It lives as long as the process; across a restart the sent markers do this work.
std::set<std::int32_t>& sent_messages()
{
  static std::set<std::int32_t> ids;
  return ids;
}

std::string error_text_for_message(std::string text)
{
  if(text.empty())
  {
    std::fputs("Warning: An unspecified error was reported by the SMTP code. This should never happen.\n", stderr);
    return "Unspecified error.";
  }
  // A text of 1500 bytes keeps its first 1024 and gains " [476 bytes cut]"; the note comes on top
  // of the limit. A text of exactly 1024 bytes is left as it is.
  if(text.size() > smtp_account_t::longest_error_text)
  {
    std::size_t const cut = text.size() - smtp_account_t::longest_error_text;
    text.resize(smtp_account_t::longest_error_text);
    text += text::format(" [%zu bytes cut]", cut);
  }
  return text;
}

smtp_account_t::smtp_account_t(std::shared_ptr<connection::arbiter_t> arbiter, std::shared_ptr<database_t> database,
  plist::dictionary_t const& settings)
  : account_t(std::move(arbiter), std::move(database), settings)
{
  load();
  // The watch set up here feeds is_reachable(). With the other transport no watch is started, so
  // the code below tests use_nw_connection() before it relies on the watch state.
  if(!use_nw_connection())
    setup_watch_callback();
}

smtp_account_t::~smtp_account_t() = default;

// --- sending -------------------------------------------------------------------------

void smtp_account_t::send_message(std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  if(debug_send())
    std::fprintf(stderr, "Send message %d\n", message_id);
  // Checked before anything is queued. The set is filled only on success, so a message that failed
  // or was given back may be asked for again.
  if(sent_messages().count(message_id))
  {
    std::fprintf(stderr, "Fatal: Trying to send the same message (%d) twice. This should never happen.\n", message_id);
    std::abort();
  }
  if(!database->is_root_body_part(message_id))
  {
    std::fprintf(stderr, "Fatal: Trying to send unknown message: %d (is it not a root body part?)\n", message_id);
    std::abort();
  }

  byte_vector_t copy;
  if(!stored_text(message_id, copy))
  {
    // The file has gone: nothing can be sent, and trying again will not
    // bring it back.
    {
      database::coalesce_t const scope(*database, "smtp error");
      database->set_header(message_id, "#smtp-protocol-error", "The text of the message could not be read.");
    }
    if(callbacks)
      callbacks->did_finish(this, message_id);
    return;
  }
  std::shared_ptr<body_part_t> const text = create_body_part(copy, false);
  // The check sees the same parsed object that the action will carry, so what was checked is what
  // is handed to the connection. A refused message is already recorded and reported here, and
  // nothing is queued.
  if(refuse_unprotected(message_id, *text))
    return;
  auto action = std::make_shared<smtp_action_t>(message_id, text);
  // The connection gets both marker paths ready made. They must come from the functions in
  // sent_archive.h, because the archival and the scans at start-up look for the files under those
  // names.
  action->sent_marker_path = sent_marker_path(database->root_path, get_server_name(), message_id);
  action->unconfirmed_marker_path = unconfirmed_marker_path(database->root_path, get_server_name(), message_id);
  plist::get_key_path(settings, "requestDSN", action->request_dsn);
  plist::get_key_path(settings, "reportDSN", action->report_dsn);
  // The key is taken in a statement of its own: `action` is moved from in the next call, and the
  // order in which arguments are evaluated is not fixed.
  std::string const key = action->get_key();
  set_action(key, std::move(action));
}

// Returns true when the message must not go on. `missing` holds a sentence that says what is
// lacking; the header gets it with " It was not sent." added, while the log line prints it alone.
bool smtp_account_t::refuse_unprotected(std::int32_t message_id, body_part_t& text)
{
  std::optional<std::string> const missing = outgoing::missing_protection(*database, message_id, text);
  if(!missing)
    return false;
  std::string const reason = *missing + " It was not sent.";
  std::fprintf(stderr, "Error: Message %d was not sent: %s\n", message_id, missing->c_str());
  {
    // The inner block closes the coalescing scope before the callbacks run, so the manager is told
    // only after the header has been set.
    database::coalesce_t const scope(*database, "smtp refused");
    database->set_header(message_id, "#smtp-protocol-error", reason);
  }
  if(callbacks)
  {
    callbacks->did_refuse_message(this, message_id, reason);
    callbacks->did_finish(this, message_id);
  }
  return true;
}

bool smtp_account_t::stored_text(std::int32_t message_id, std::vector<char>& out) const
{
  // A message stored moments ago is still in the pending save.
  auto const pending = database->pending_message_data.find(message_id);
  if(pending != database->pending_message_data.end())
  {
    // The pending entry does not own the bytes. Locking keeps them alive for the copy; if they are
    // already gone, the code falls through to the stored body.
    if(std::shared_ptr<std::vector<char>> const bytes = pending->second.lock())
    {
      out = *bytes;
      return true;
    }
  }
  std::size_t size = 0;
  char const* const raw = database->raw_body_for_msg(message_id, size, false);
  if(!raw)
    return false;
  // The caller gets a copy of its own, independent of the database's buffer. A body of zero bytes
  // still counts as found, since only a null pointer means there is none.
  out.assign(raw, raw + size);
  return true;
}

void smtp_account_t::set_progress(std::int32_t message_id, bool sending)
{
  // The column exists only when the controller added it.
  auto* const progress =
    dynamic_cast<progress_header_oracle_t*>(database->get_oracle_manager().oracle_for_field_string("##progress"));
  if(!progress || message_id <= 0)
    return;
  // Clearing first makes the call repeatable: a message marked as sending twice still has one
  // entry, and with `sending` false only the clearing remains.
  progress->clear_header(message_id, header::with_callbacks);
  if(sending)
    progress->add_header(message_id, std::string());
}

void smtp_account_t::run_action(std::shared_ptr<action_t> action, std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  if(action->kind == action_kind::send_message)
  {
    // A send may have waited for a connection since the message was queued;
    // a message deleted meanwhile is no longer the user's to send.
    std::int32_t const message_id = action->get_current_msg_id();
    // Both tests are needed: a message may still exist and yet have lost "#relay", which means it
    // is no longer queued. The action is only flagged, not dropped, so it still passes through
    // account_t::run_action; did_fail knows the flag and ends it without an error.
    if(!database->is_part_of_msgs(message_id) || !database->exists_header(message_id, "#relay"))
    {
      if(auto* const send = dynamic_cast<smtp_action_t*>(action.get()))
        send->withdrawn = true;
    }
    else
      set_progress(message_id, true);
  }
  if(debug_send())
    std::fprintf(stderr, "Run send command (%s, type: %d): '%s'\n", get_server_hostname().c_str(), action->kind,
      connection->get_key().c_str());
  account_t::run_action(std::move(action), std::move(connection));
}

void smtp_account_t::run_disconnect_action(std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  // Goes through run_action like a send. As its kind is not a send, it skips the queue check and
  // the progress column, and did_finish releases the connection without telling the manager.
  auto action = std::make_shared<smtp_action_t>(smtp_action_t::disconnect_tag_t {}, connection->get_key());
  action->message_id = 0;
  run_action(std::move(action), std::move(connection));
}

// --- outcomes --------------------------------------------------------------------------

void smtp_account_t::handle_data(std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t>)
{
  KS_MAIN_THREAD_ONLY();
  // Any success, a disconnection included, shows that the server answers, so the next wait starts
  // again from the shortest delay.
  retry_delay = first_retry_delay;
  std::int32_t const kind = kind_of(*connection);
  log_line(text::format("Handle data for action (%d)", kind));
  if(kind != action_kind::disconnect)
  {
    std::int32_t const message_id = message_id_of(*connection);
    // insert() reports false when the id was already there, so this one call both records the send
    // and detects a second one. The manager hears of the success before did_finish tells it that
    // the message is done.
    if(!sent_messages().insert(message_id).second)
    {
      std::fprintf(stderr, "Fatal error: The same message (%d) was sent twice. This should never happen.\n", message_id);
      std::abort();
    }
    if(callbacks)
      callbacks->did_send_message(this, message_id);
  }
  did_finish(std::move(connection));
}

void smtp_account_t::did_finish(std::shared_ptr<connection_t> connection)
{
  KS_MAIN_THREAD_ONLY();
  // Id and kind are read before the connection is released, so the callback at the end does not
  // depend on what the connection still carries by then.
  std::int32_t const message_id = message_id_of(*connection);
  bool const send = kind_of(*connection) == action_kind::send_message;
  if(send)
    set_progress(message_id, false);
  release_connection_object(connection, connection->get_key(), std::string(), false);
  if(send && callbacks)
    callbacks->did_finish(this, message_id);
}

// Handles a failed action in order: what is no send, then a withdrawn send, then the failure
// classes. The first two must come before classify(), or a message the user took back would be
// retried or given an error.
void smtp_account_t::did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t>)
{
  KS_MAIN_THREAD_ONLY();
  action_t* const action = connection->get_action().get();
  std::int32_t const message_id = message_id_of(*connection);
  log_line(text::format("Action failed: %d (%d), action type: %d, connection: %p, retry_count: %zu\n", code, message_id,
    kind_of(*connection), static_cast<void*>(connection.get()), std::size_t(action ? action->retry_count : 0)));
  if(!action || action->kind != action_kind::send_message)
  {
    // A disconnection that failed has nothing to retry or to record.
    did_finish(std::move(connection));
    return;
  }
  if(auto const* send = dynamic_cast<smtp_action_t const*>(action); send && send->withdrawn)
  {
    // Nothing went out and nothing failed: the message is simply not queued.
    did_finish(std::move(connection));
    return;
  }

  switch(classify(code))
  {
    case failure_class_t::permanent:
      report_permanent_error(code, connection, message_id);
      did_finish(std::move(connection));
      return;
    case failure_class_t::disconnect_and_retry:
      // Set before the retry, so that the repeated action does not go on in a session left in an
      // unknown state by the failure.
      connection->disconnect_before_run = true;
      retry(connection, code, message_id);
      return;
    case failure_class_t::connection_failed:
    {
      connection->disconnect_before_run = true;
      // The two transports know the network state from different sources. With the host watch only
      // a definite "unreachable" counts as down; with the other transport only "satisfied" counts
      // as up.
      bool const network_up = use_nw_connection() ? network_status == "satisfied" : watch.state() != connection::unreachable;
      if(network_up)
        retry(connection, code, message_id);
      else
      {
        // Waits for the network; no error recorded. The host watch brings it
        // back by itself; the path monitor only ends a pending retry, so one
        // is armed for it.
        if(use_nw_connection())
          setup_retry_timer();
        // No retry is counted and no header is written, so the message keeps "#relay" and can be
        // offered again.
        did_finish(std::move(connection));
      }
      return;
    }
  }
}

void smtp_account_t::retry(std::shared_ptr<connection_t> const& connection, int code, std::int32_t message_id)
{
  // A connection that is being shut down must not start the action anew. The message ends without
  // an error and so stays queued.
  if(connection->is_terminating())
  {
    did_finish(connection);
    return;
  }
  action_t& action = *connection->get_action();
  // Counted before the comparison: with a limit of 3 the action is rerun at counts 1, 2 and 3, and
  // the fourth failure is reported. That makes four attempts in all.
  ++action.retry_count;
  if(action.retry_count <= max_number_of_retries())
  {
    rerun_action(connection);
    return;
  }
  // The error has to be in the header before did_finish tells the manager; otherwise the message
  // would still look ready to send at that moment.
  report_permanent_error(code, connection, message_id);
  did_finish(connection);
}

void smtp_account_t::report_permanent_error(int code, std::shared_ptr<connection_t> const& connection,
  std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  connection->disconnect_before_run = true;
  // A send whose retries ran out because the server cannot be reached is not the message's fault:
  // nothing is recorded and the timer is armed. Other codes are recorded even while the server is
  // unreachable, since they describe the message or the account.
  if(!use_nw_connection() && (code == smtp_code::temporary || code == result_code::connection_failed) && !is_reachable())
  {
    setup_retry_timer();
    return;
  }
  std::string const text = error_text_for_message(connection->get_error_string());
  if(message_id <= 0)
    return;
  database::coalesce_t const scope(*database, "smtp error");
  database->set_header(message_id, "#smtp-protocol-error", text);
  // A send of unknown outcome left its marker: the error now says what it
  // said, and both reach the disk in one save (a crash before it leaves the
  // marker to the scan at start-up).
  std::string const unconfirmed = unconfirmed_marker_relative_path(get_server_name(), message_id);
  // The test needs the absolute path, the save the relative one. If the marker does not exist, no
  // deletion is added.
  if(database->saving && path::exists(database->root_path + unconfirmed))
    database->saving->add_file(unconfirmed, atomic_saving::data_t());
}

// --- reachability and the retry timer ------------------------------------------------------

bool smtp_account_t::is_reachable() const
{
  // Stricter than the test in did_fail: any state other than `reachable` counts as down here. Only
  // meaningful where the constructor set up the watch.
  return watch.state() == connection::reachable;
}

void smtp_account_t::did_change_state(connection::state_t state)
{
  KS_MAIN_THREAD_ONLY();
  bool const reachable = state == connection::reachable;
  if(vez::defaults::get_bool("KsMonitorReachability"))
    std::fprintf(stderr, "Reachability: SMTP server (%s) is now %s\n", get_server_hostname().c_str(),
      reachable ? "reachable" : "unreachable");
  // A change of state makes the old delay meaningless, so both branches start from 10 seconds
  // again.
  retry_delay = first_retry_delay;
  if(reachable)
    synchronize_account("did_change_state", false, false);
  else
    setup_retry_timer();
}

void smtp_account_t::setup_retry_timer()
{
  KS_MAIN_THREAD_ONLY();
  log_line(text::format("Setup timer: %.1f\n", retry_delay));
  // Replacing the member drops the account's earlier timer, so repeated calls do not pile up
  // retries. The delay is used first and doubled afterwards: the waits are 10, 20, 40 seconds and
  // so on up to 2560, then 3600 from the tenth on.
  retry_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, retry_delay, vez::dispatch::qos_default,
    [this] { synchronize_account("retry timer", false, false); });
  retry_delay = std::min(retry_delay * 2, longest_retry_delay);
}

void smtp_account_t::synchronize_account(std::string const&, bool, bool)
{
  KS_MAIN_THREAD_ONLY();
  // Whatever the reason for the call, it takes the place of the pending retry. If the server is
  // unreachable the function returns with no timer armed, and the next change of state calls it
  // again.
  retry_timer.reset();
  if(!use_nw_connection() && !vez::defaults::get_bool("KsDoNotTrustUnreachable") && !is_reachable())
    return;
  // The manager is asked for messages only while no connection to this server is active, so an
  // offer does not cut across a send under way.
  if(arbiter->get_number_of_active_connections(get_server_url(), true) == 0 && callbacks)
    callbacks->did_go_online(this);
}

// --- what an outgoing account does not have ---------------------------------------------------

void smtp_account_t::get_hierarchy(plist::dictionary_t&) {}

// Adds nothing to the paths and reports success, whatever `force` says.
bool smtp_account_t::delete_account(std::vector<std::string>&, bool)
{
  KS_MAIN_THREAD_ONLY();
  return true;
}

void smtp_account_t::hack_synchronize() {}

// The one place that ties this account to the SMTP protocol class.
std::shared_ptr<connection_t> smtp_account_t::create_connection_object()
{
  KS_MAIN_THREAD_ONLY();
  return smtp_t::create();
}

keychain::protocol_t smtp_account_t::get_protocol_type() const
{
  KS_MAIN_THREAD_ONLY();
  return keychain::protocol_smtp;
}

} // namespace ks
