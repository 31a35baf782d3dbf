#pragma once
// The account of one outgoing (SMTP submission) server. The SMTP account
// manager hands it the id of a message that may go now; the account queues
// one send action for it on its connection pool, lets an SMTP connection
// carry out the transaction and turns the outcome into one of:
//  - sent: the connection wrote the message's sent marker (sent_archive.h)
//    before it reported success; the manager hears `did_send_message`;
//  - retried: a transient failure runs the same action again, at most
//    "maxNumberOfRetries" times (default 3);
//  - failed permanently: the connection's error text goes into the
//    message's "#smtp-protocol-error" (at most 1024 bytes), which takes it
//    out of the send queue until the user removes it;
//  - given back: a failure caused by the network going away records no
//    error; the message waits, and the retry timer (10 s, doubling to an
//    hour) or the server becoming reachable offers it again.
// Whatever the code, the connection goes back to the pool and the manager
// hears `did_finish` for the message.
//
// Before any of that, the text about to be sent is checked against what its
// draft asked for (outgoing_protection.h): a message whose "#security" asks
// for signing or encryption goes only with that structure complete. One
// without it is not sent: the reason goes into "#smtp-protocol-error" (out
// of the send queue) and the manager hears `did_refuse_message`, then
// `did_finish`. This is the last point before the wire, so it holds for every
// path that queues a message.
//
// A connection lost after the message data without a final reply is a
// permanent failure (the connection says the message may have gone out):
// sent again on its own, it could reach every recipient twice. The error
// and the deletion of the message's unconfirmed marker (sent_archive.h) go
// into one save.
//
// Account settings of its own: "requestDSN" (NOTIFY= of each RCPT TO) and
// "reportDSN" (RET= of MAIL FROM), both strings without default.
//
// Main thread only.
#include <accounts/account.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class body_part_t;

namespace ks {

class smtp_account_t : public account_t {
public:
  // Loads the account state and, without the framer transport, starts
  // watching the server host.
  smtp_account_t(std::shared_ptr<connection::arbiter_t> arbiter, std::shared_ptr<database_t> database,
    plist::dictionary_t const& settings);
  ~smtp_account_t() override;

  // Queues the send action of a stored message. Asking twice for a message
  // already sent, or for an id that is no stored message, is a programming
  // error that stops the program.
  void send_message(std::int32_t message_id);

  // --- account_t -----------------------------------------------------------------
  void handle_data(std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result) override;
  void did_fail(int code, std::shared_ptr<connection_t> connection, std::shared_ptr<connection_result_t> result) override;
  void did_finish(std::shared_ptr<connection_t> connection) override;
  void synchronize_account(std::string const& reason, bool force_all, bool reset_condstore) override;
  void get_hierarchy(plist::dictionary_t& hierarchy) override;
  bool delete_account(std::vector<std::string>& paths, bool force) override;
  void did_change_state(connection::state_t state) override;
  void hack_synchronize() override;
  std::shared_ptr<connection_t> create_connection_object() override;
  void run_action(std::shared_ptr<action_t> action, std::shared_ptr<connection_t> connection) override;
  void run_disconnect_action(std::shared_ptr<connection_t> connection) override;
  keychain::protocol_t get_protocol_type() const override;

  // Arms the one-shot retry timer after `retry_delay` and doubles the delay
  // for the next arming (at most an hour).
  void setup_retry_timer();
  // Marks the connection for disconnection and records the connection's
  // error text in the message, unless the network went away (then only the
  // retry timer is armed).
  void report_permanent_error(int code, std::shared_ptr<connection_t> const& connection, std::int32_t message_id);

  static constexpr double first_retry_delay = 10;
  static constexpr double longest_retry_delay = 3600;
  static constexpr std::size_t longest_error_text = 1024;

private:
  bool is_reachable() const;
  // A private copy of the message's stored text; false when there is none.
  bool stored_text(std::int32_t message_id, std::vector<char>& out) const;
  // True when the text lacks the protection the message asked for: then it
  // was refused as the header comment says.
  bool refuse_unprotected(std::int32_t message_id, body_part_t& text);
  void retry(std::shared_ptr<connection_t> const& connection, int code, std::int32_t message_id);
  void set_progress(std::int32_t message_id, bool sending);
};

// The ids of the messages whose transaction succeeded in this process, over
// all SMTP accounts.
std::set<std::int32_t>& sent_messages();

// The error text as "#smtp-protocol-error" keeps it: "Unspecified error."
// for none; beyond `longest_error_text` bytes cut, with " [n bytes cut]".
std::string error_text_for_message(std::string text);

} // namespace ks
