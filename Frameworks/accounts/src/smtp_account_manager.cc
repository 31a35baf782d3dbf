/*
 * Decides on the main thread, message by message, whether a queued message may go to its SMTP
 * account now. Passes start in init, on a report of new candidates, when the send-later timer
 * fires, after sleep or when an account comes online, and they all end in send_message. Two id
 * sets carry the state between passes: `sending` from handover until did_finish, `scheduled` while
 * a date is awaited. An id in either set is skipped, so passes may overlap and repeat. init must
 * run first, since it provides the arbiter, the database and the query the rest depends on.
 */
#include "smtp_account_manager.h"
#include "send_debug.h"

#include <platform/main_thread.h>

#include <accounts/imap_account.h>
#include <accounts/limited_arbiter.h>
#include <accounts/sent_archive.h>
#include <accounts/smtp_account.h>
#include <network/connection.h>
#include <query/query.h>
#include <store/coalesce.h>
#include <store/database.h>

#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/time_units.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <platform/clock.h>
#include <platform/dispatch_queue.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace ks {

char const* const smtp_candidates_query_text =
  "$AllMessages.filter(#relay exists and #smtp-protocol-error !exists and security-generation-detail !exists and "
  "html-generation-details !exists)";

namespace {

// The same name adds the report in init and withdraws it in the destructor.
constexpr char const* candidates_report = "SMTPCandidates";

// Read once per process, at the first decision that needs them (main
// thread only).
std::optional<bool> do_not_trust;
std::optional<bool> do_not_send_from_offline;

bool do_not_trust_unreachable()
{
  // An empty optional means "not read yet", so a stored false is not looked up again.
  if(!do_not_trust)
    do_not_trust = vez::defaults::get_bool("KsDoNotTrustUnreachable");
  return *do_not_trust;
}

bool do_not_send_from_offline_accounts()
{
  if(!do_not_send_from_offline)
    do_not_send_from_offline = vez::defaults::get_bool("KsDoNotSendFromOfflineAccounts");
  return *do_not_send_from_offline;
}

} // namespace

void smtp_account_manager_t::forget_process_switches_for_testing()
{
  do_not_trust.reset();
  do_not_send_from_offline.reset();
}

smtp_account_manager_t::smtp_account_manager_t() = default;

smtp_account_manager_t::~smtp_account_manager_t()
{
  // Null when init did not run or could not make the query; then there is no report to withdraw.
  if(candidates_query)
    candidates_query->remove_report_change_callback(candidates_report, query::query_t::deferred_callback);
}

std::shared_ptr<account_t> smtp_account_manager_t::make_account(std::string const& scheme, plist::dictionary_t& settings,
  bool)
{
  if(scheme != "smtp")
    return nullptr;
  // Passes on the arbiter and the database, so both must be set before an account is made.
  return std::make_shared<smtp_account_t>(arbiter, database, settings);
}

void smtp_account_manager_t::init(std::shared_ptr<database_t> store)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timing("SMTP manager initialization");
  protocol = "smtp";
  // Outside shared ownership this fails as the standard library does: a
  // programming error.
  std::shared_ptr<account_manager_t> const self = shared_from_this();
  // Made before the accounts are loaded, because make_account hands it to them. It gets the
  // manager weakly, so that the two do not keep each other alive.
  arbiter = std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>(self));
  account_manager_t::init(std::move(store));
  load("Submission.plist", "smtpServers");

  candidates_query = database->query_manager.query_for_query_format_string(smtp_candidates_query_text, {}, nullptr);
  if(!candidates_query)
  {
    // The accounts stay loaded, but with a null query both send_messages and did_go_online return
    // at once.
    std::fputs("Error: The query of messages to send cannot be made; nothing will be sent.\n", stderr);
    return;
  }
  // Weak, because a strong pointer stored in the query's callback would keep the manager alive,
  // and the destructor that withdraws the callback would not run.
  std::weak_ptr<smtp_account_manager_t> const weak = std::static_pointer_cast<smtp_account_manager_t>(self);
  candidates_query->add_report_change_callback(candidates_report,
    [weak](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
      if(!added || added->empty())
        return;
      // Deferred to the main queue so that the pass runs after the report has returned: a decision
      // can clear a header and so change the very query that is reporting.
      vez::dispatch::main_queue().async([weak] {
        if(std::shared_ptr<smtp_account_manager_t> const manager = weak.lock())
          manager->send_messages(false);
      });
    },
    query::query_t::deferred_callback);
  send_messages(false);
}

void smtp_account_manager_t::send_messages(bool reset)
{
  KS_MAIN_THREAD_ONLY();
  if(reset)
  {
    // These three belong together. A date left without its timer would make waits_for_send_later
    // believe an earlier timer stands and arm none; ids left in `scheduled` would be skipped.
    // `sending` is kept, since those messages are still with their accounts.
    scheduled.clear();
    send_later_timer.reset();
    send_later_date = 0;
  }
  if(!candidates_query)
    return;
  // A copy: a decision may change the query's result.
  std::vector<std::int32_t> const ids(candidates_query->current_set().begin(), candidates_query->current_set().end());
  for(std::int32_t id : ids)
    send_message(id);
}

smtp_account_t* smtp_account_manager_t::account_for_server(std::string const& server) const
{
  // Null both for a key without an account and for an account of another type; send_message treats
  // the two alike.
  return dynamic_cast<smtp_account_t*>(account_for_key(server));
}

// The checks run from those that only look to the one that acts: waits_for_send_later may clear
// the date or arm the timer, so it comes last and is not reached for a message that is held back
// for another reason.
void smtp_account_manager_t::send_message(std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  bool const debug = debug_send();
  if(debug)
    std::fprintf(stderr, "Attempt to send message %d\n", message_id);
  if(sending.count(message_id) || scheduled.count(message_id))
  {
    if(debug)
      std::fputs(sending.count(message_id) ? " Already working on sending it.\n" : " Sending it later.\n", stderr);
    return;
  }

  std::string const server = database->get_header_string(message_id, "#relay.server");
  if(debug)
    std::fprintf(stderr, " Relay: %s\n", database->get_header_string(message_id, "#relay").c_str());
  smtp_account_t* const account = has_header_value(server) ? account_for_server(server) : nullptr;
  if(!account)
  {
    std::fprintf(stderr, "Error: Unknown server '%s'\n", server.c_str());
    tell_unknown_server(server);
    return;
  }

  // An account being removed (or every server being disconnected) takes no
  // new work: its jobs would be dropped without a report.
  if(arbiter->is_disconnecting(account->get_server_url()))
  {
    if(debug)
      std::fprintf(stderr, " Server is being disconnected: %s\n", server.c_str());
    return;
  }
  // The watch is consulted only without the network connection transport and without the switch;
  // then any state other than reachable holds the message back. Nothing is recorded, so
  // did_go_online can offer it again.
  if(!use_nw_connection() && !do_not_trust_unreachable() && account->watch.state() != connection::reachable)
  {
    if(debug)
      std::fprintf(stderr, " Server is unreachable: %s\n", server.c_str());
    return;
  }
  if(do_not_send_from_offline_accounts() && held_by_offline_account(message_id))
    return;
  if(waits_for_send_later(message_id))
    return;

  if(debug)
    std::fprintf(stderr, " Sending using server: %s\n", server.c_str());
  // Recorded before the handover: should the account report did_finish from within the call,
  // inserting afterwards would leave the id marked as being sent.
  sending.insert(message_id);
  account->send_message(message_id);
}

// Only a known account in the state "offline" holds a message. Without a lookup function, a
// "#source" or a matching account the message may go.
bool smtp_account_manager_t::held_by_offline_account(std::int32_t message_id)
{
  if(!imap_account_for_url)
    return false;
  std::string const source = database->get_header_string(message_id, "#source");
  if(!has_header_value(source))
    return false;
  imap_account_t* const holder = imap_account_for_url(source);
  return holder && holder->get_state(std::string()) == "offline";
}

bool smtp_account_manager_t::waits_for_send_later(std::int32_t message_id)
{
  std::string const date = database->get_header_string(message_id, "#relay-date");
  if(!has_header_value(date))
    return false;
  std::int64_t const when = floored_optimized_seconds_since_epoch(date, 0, epoch_floor_none);
  // Whole seconds on both sides: at 1000.9 `now` is 1000, so a date of 1000 is due and one of 1001
  // waits.
  std::int64_t const now = static_cast<std::int64_t>(std::floor(vez::clock::now_since_1970()));
  if(when <= now)
  {
    database::coalesce_t const scope(*database, "send later");
    // A due date is removed, so later passes no longer consider it. This changes the store during
    // a pass, one reason why send_messages walks a copy of the ids.
    database->clear_header(message_id, "#relay-date");
    return false;
  }
  // One timer serves all dates. At 100, dates 500, 300 and 400 met in this order arm it for 500,
  // replace it by 300, and leave it there for 400. When it fires, the reset pass sends the first
  // message and arms it again for 400.
  if(send_later_date == 0 || when < send_later_date)
  {
    std::weak_ptr<smtp_account_manager_t> const weak =
      std::static_pointer_cast<smtp_account_manager_t>(shared_from_this());
    // Runs on the wall clock because the date is a point in time, not a delay. The assignment
    // drops this manager's hold on the timer for a later date.
    send_later_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::wall_clock, double(when),
      vez::dispatch::qos_user_initiated, [weak] {
        if(std::shared_ptr<smtp_account_manager_t> const manager = weak.lock())
          manager->send_messages(true);
      });
    send_later_date = when;
    if(debug_send())
      std::fprintf(stderr, " Postponed sending by %zu seconds\n", static_cast<std::size_t>(when - now));
  }
  // Also reached when the standing timer is early enough; its pass will look at this message
  // again.
  scheduled.insert(message_id);
  return true;
}

void smtp_account_manager_t::tell_unknown_server(std::string const& server)
{
  // `second` is false for a server that is already in the set.
  if(!unknown_servers.insert(server).second)
    return;
  // Asked after this pass, so that one server nobody knows does not hold
  // up the decisions about the other messages.
  vez::dispatch::main_queue().async([server] {
    // The block owns a copy of the name and does not refer to the manager, so it can run after the
    // manager is gone.
    vez::alert::request_t request;
    request.level = vez::alert::level_t::caution;
    request.header = "A message cannot be sent";
    request.message = "No outgoing account is set up for the server “" + server
      + "”. The message stays in the queue until one is.";
    request.buttons = { "OK" };
    // Mail goes on coming and going (other messages, other accounts) while it is up.
    request.waits_for_answer = false;
    vez::alert::show(request);
  });
}

// Only lifts the block on the id. The timer stays armed, no pass starts here, and the next
// send_message reads "#relay-date" again.
void smtp_account_manager_t::cancel_send_later(std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  if(scheduled.erase(message_id) == 0)
    std::fprintf(stderr, "Warning: Unexpectedly not scheduled to be sent later (%d)\n", message_id);
}

void smtp_account_manager_t::cleanup_accounts(std::set<std::string> const& server_urls)
{
  KS_MAIN_THREAD_ONLY();
  // Collected first: removing changes the map being walked.
  std::vector<std::string> unused;
  for(auto const& [key, account] : accounts)
  {
    std::string const url = account->get_server_url();
    if(!server_urls.count(url))
      unused.push_back(url);
  }
  for(std::string const& url : unused)
  {
    // A removed account's jobs no longer report: its messages would stay
    // "being sent" for ever. They are candidates again (for no account).
    std::string const key = account_key_for_url(url);
    // "#relay.server" holds an account key, not a URL, hence the comparison with the key. The ids
    // are only released; no pass starts here.
    std::erase_if(sending, [&](std::int32_t id) { return database->get_header_string(id, "#relay.server") == key; });
    remove_account(url);
  }
}

void smtp_account_manager_t::leave_sleep_mode()
{
  KS_MAIN_THREAD_ONLY();
  // Without the framer transport nothing else notices the network again.
  if(!use_nw_connection())
    send_messages(true);
}

// Only passes the news on; the id stays in `sending` until did_finish.
void smtp_account_manager_t::did_send_message(account_t* account, std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  if(controller)
    controller->did_send_message(message_id, account->get_server_name());
}

void smtp_account_manager_t::did_refuse_message(account_t*, std::int32_t message_id, std::string const& reason)
{
  if(controller)
    controller->did_refuse_message(message_id, reason);
}

// Frees the id whatever the outcome was. A message that is still a candidate is offered again by
// the next pass, not from here.
void smtp_account_manager_t::did_finish(account_t*, std::int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  scheduled.erase(message_id);
  sending.erase(message_id);
}

// The counterpart of the reachability check in send_message: offers just the candidates whose
// relay server leads to this account. Schedules are not reset, so messages awaiting their date go
// on waiting.
void smtp_account_manager_t::did_go_online(account_t* account)
{
  KS_MAIN_THREAD_ONLY();
  if(!candidates_query)
    return;
  std::vector<std::int32_t> const ids(candidates_query->current_set().begin(), candidates_query->current_set().end());
  for(std::int32_t id : ids)
  {
    std::string const server = database->get_header_string(id, "#relay.server");
    if(has_header_value(server) && account_for_key(server) == account)
      send_message(id);
  }
}

} // namespace ks
