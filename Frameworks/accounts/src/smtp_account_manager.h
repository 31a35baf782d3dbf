#pragma once
// The SMTP accounts of one store ("Submission.plist", root key
// "smtpServers") and the queue of messages waiting to be sent: the live query
// "SMTPCandidates" (queued, no permanent error, no unresolved security or
// HTML problem). Each candidate goes to the account its "#relay.server"
// names, once the manager sees no reason to hold it back:
//  - it is already being sent, or waits for its send-later date
//    ("#relay-date"; one timer stands at the earliest date and, when it
//    fires, every candidate is looked at again);
//  - its account is being removed, or every server is being disconnected;
//  - no account serves its relay server: said on standard error on every
//    pass and, once per server and process, to the user; the message stays
//    queued;
//  - its server is unreachable (unless "KsDoNotTrustUnreachable"): the
//    account offers it again when the server comes back;
//  - with "KsDoNotSendFromOfflineAccounts", the IMAP account that holds it
//    ("#source") is offline.
// A sent message is handed to the controller (sent_archive.h), which
// archives it. A message its account refused to send because it lacks the
// signing or encryption it asked for (smtp_account.h) is handed to the
// controller too.
//
// The controller makes the manager in shared ownership, sets `controller`
// and `imap_account_for_url`, then calls `init`. Main thread only.
#include <accounts/account_manager.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace query {
class query_t;
}
namespace vez::dispatch {
class timer_t;
}

namespace ks {

class imap_account_t;
class send_controller_t;
class smtp_account_t;

// The text of the "SMTPCandidates" query.
extern char const* const smtp_candidates_query_text;

class smtp_account_manager_t : public account_manager_t {
public:
  smtp_account_manager_t();
  // Withdraws the manager's report from the candidates query.
  ~smtp_account_manager_t() override;

  // Makes the arbiter, loads the account file, watches the candidates and
  // offers every candidate once (messages left by an earlier run).
  void init(std::shared_ptr<database_t> database) override;

  // Offers every candidate, in ascending id order; with `reset`, every
  // schedule and the send-later timer are forgotten first.
  void send_messages(bool reset);
  // Decides about one message and hands it to its account when it may go.
  void send_message(std::int32_t message_id);
  // The user sends a scheduled message now.
  void cancel_send_later(std::int32_t message_id);
  // Removes the accounts whose server URL is not in the set.
  void cleanup_accounts(std::set<std::string> const& server_urls);
  void leave_sleep_mode() override;
  // "KsDoNotTrustUnreachable" and "KsDoNotSendFromOfflineAccounts" are read
  // again at the next decision.
  static void forget_process_switches_for_testing();

  // --- account_callbacks_t ---------------------------------------------------------
  void did_send_message(account_t* account, std::int32_t message_id) override;
  // Tells the controller, which may make the message a draft again.
  void did_refuse_message(account_t* account, std::int32_t message_id, std::string const& reason) override;
  void did_finish(account_t* account, std::int32_t message_id) override;
  using account_manager_t::did_finish;
  void did_go_online(account_t* account) override;

  send_controller_t* controller = nullptr;
  // The IMAP account that holds a mailbox URL, or null (the IMAP account
  // manager's lookup by URL).
  std::function<imap_account_t*(std::string const& url)> imap_account_for_url;

  query::query_t* candidates_query = nullptr;
  std::shared_ptr<vez::dispatch::timer_t> send_later_timer;
  std::int64_t send_later_date = 0; // seconds since 1970; 0: no timer
  std::set<std::int32_t> sending;
  std::set<std::int32_t> scheduled;
  // Relay servers no account serves, told to the user once each.
  std::set<std::string> unknown_servers;

protected:
  std::shared_ptr<account_t> make_account(std::string const& scheme, plist::dictionary_t& settings,
    bool interactive) override;

private:
  smtp_account_t* account_for_server(std::string const& server) const;
  // Whether the message waits for its send-later date (arming the timer).
  bool waits_for_send_later(std::int32_t message_id);
  bool held_by_offline_account(std::int32_t message_id);
  void tell_unknown_server(std::string const& server);
};

} // namespace ks
