// The SMTP account on scripted connections: how each result code ends a send
// (sent, retried, failed for good, given back to the network), that every
// one of them gives the connection back, the retry timer on the injectable
// clock, and the archival of a sent message through its marker.
#include "smtp_test_support.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <network/smtp.h>
#include <store/header_file_name.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <atomic>
#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class smtp_account_test : public sending_fixture_t {
protected:
  std::shared_ptr<scripted_smtp_account_t> make_account(std::string const& server, plist::dictionary_t extra = {})
  {
    extra["serverURL"] = "smtp://" + server;
    auto account = std::make_shared<scripted_smtp_account_t>(counting, store, extra);
    account->callbacks = manager.get();
    manager->accounts[server] = account;
    return account;
  }
  // Sends the message and waits until the account has finished with it.
  void send_and_wait(scripted_smtp_account_t& account, std::int32_t id)
  {
    account.send_message(id);
    std::string const finished = "finished " + std::to_string(id);
    ASSERT_TRUE(pump_until([&] {
      return std::find(manager->events.begin(), manager->events.end(), finished) != manager->events.end();
    }));
    // The release runs inside the finishing report; nothing may be left.
    EXPECT_TRUE(account.active_connections.empty());
    EXPECT_TRUE(account.waiting_actions.empty());
    EXPECT_THAT(counting->problems, testing::IsEmpty());
  }
  bool is_reachable_now(account_t& account)
  {
    return pump_until([&] { return account.watch.state() == connection::reachable; }, std::chrono::seconds(5));
  }

  std::string const server = "ada@smtp.example.org";
};

struct outcome_case_t {
  char const* name;
  std::vector<attempt_t> attempts;
  int max_retries; // 0: the default
  std::size_t runs;
  bool sent;
  char const* error; // "#smtp-protocol-error"; null: none
};

TEST_F(smtp_account_test, every_result_code_ends_in_one_outcome_and_gives_the_connection_back)
{
  std::string const refused = "554 5.7.1 Relaying denied";
  std::string const later = "451 4.3.0 Try again later";
  std::vector<outcome_case_t> const cases = {
    { "accepted", { { 0, "" } }, 0, 1, true, nullptr },
    { "a 4xx, then accepted", { { smtp_code::temporary, later }, { 0, "" } }, 0, 2, true, nullptr },
    { "a 4xx every time: three reruns by default", { { smtp_code::temporary, later } }, 0, 4, false, later.c_str() },
    { "a time-out, within the account's limit", { { result_code::timeout, "Timed out." } }, 1, 2, false, "Timed out." },
    { "stopped while running", { { result_code::terminated, "Stopped." } }, 1, 2, false, "Stopped." },
    { "no STARTTLS", { { smtp_code::starttls_unavailable, "No TLS." } }, 1, 2, false, "No TLS." },
    { "token service passing failure", { { result_code::oauth2_temporary, "Token later." } }, 1, 2, false, "Token later." },
    { "the server refused the message", { { smtp_code::permanent, refused } }, 0, 1, false, refused.c_str() },
    { "no reply after the data", { { smtp_code::permanent, "It is unknown whether or not the message was sent." } }, 0, 1,
      false, "It is unknown whether or not the message was sent." },
    { "address needs SMTPUTF8", { { smtp_code::address_needs_smtputf8, "Cannot encode." } }, 0, 1, false, "Cannot encode." },
    { "unresolved signing problems", { { smtp_code::unresolved_security, "Unresolved." } }, 0, 1, false, "Unresolved." },
    { "internal failure", { { result_code::internal, "Recipients rejected." } }, 0, 1, false, "Recipients rejected." },
    { "password request cancelled", { { result_code::password_cancelled, "Cancelled." } }, 0, 1, false, "Cancelled." },
    { "no password", { { result_code::no_password, "" } }, 0, 1, false, "Unspecified error." },
    { "certificate refused", { { result_code::certificate_rejected, "Untrusted." } }, 0, 1, false, "Untrusted." },
    { "a code nobody expects", { { 4242, "Odd." } }, 0, 1, false, "Odd." },
    { "server down, network up", { { result_code::connection_failed, "Refused." } }, 1, 2, false, "Refused." },
  };
  for(outcome_case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    plist::dictionary_t extra;
    if(c.max_retries)
      extra["maxNumberOfRetries"] = c.max_retries;
    auto account = make_account(server, extra);
    account->attempts = c.attempts;
    ASSERT_TRUE(is_reachable_now(*account));
    std::int32_t const id = queue_message("ada@example.org", server);
    manager->events.clear();
    send_and_wait(*account, id);

    EXPECT_EQ(account->runs, c.runs);
    EXPECT_EQ(sent_messages().count(id), c.sent ? 1u : 0u);
    std::vector<std::string> expected;
    if(c.sent)
      expected.push_back("sent " + std::to_string(id));
    expected.push_back("finished " + std::to_string(id));
    EXPECT_EQ(manager->events, expected);
    EXPECT_EQ(value(id, "#smtp-protocol-error"), c.error ? std::string(c.error) : std::string(no_header_value));
    if(c.sent)
    {
      EXPECT_EQ(value(id, "#relay"), no_header_value) << "archived: out of the queue";
      EXPECT_EQ(value(id, "#relayed"), "smtp://" + server);
    }
    else
    {
      EXPECT_EQ(value(id, "#relay"), "smtp://" + server) << "still queued";
      EXPECT_FALSE(path::exists(marker_of(server, id)));
    }
    // Released to the pool: the next send may use the connection at once.
    EXPECT_EQ(account->inactive_connections.size(), 1u);
    manager->accounts.erase(server);
  }
}

TEST_F(smtp_account_test, failures_caused_by_the_network_going_away_record_nothing_and_wait)
{
  network->up = false;
  auto account = make_account(server, { { "maxNumberOfRetries", 1 } });
  ASSERT_EQ(account->watch.state(), connection::unreachable);

  // Not connected at all: given back at once, not retried, no error.
  account->attempts = { { result_code::connection_failed, "No route." } };
  std::int32_t const first = queue_message("ada@example.org", server);
  send_and_wait(*account, first);
  EXPECT_EQ(account->runs, 1u);
  EXPECT_EQ(value(first, "#smtp-protocol-error"), no_header_value);
  EXPECT_EQ(value(first, "#relay"), "smtp://" + server);

  // A 4xx to the end while the server cannot be reached: no error either,
  // the retry timer offers the message again.
  account->runs = 0;
  account->attempts = { { smtp_code::temporary, "451 Later" } };
  std::int32_t const second = queue_message("ada@example.org", server);
  send_and_wait(*account, second);
  EXPECT_EQ(account->runs, 2u);
  EXPECT_EQ(value(second, "#smtp-protocol-error"), no_header_value);
  EXPECT_TRUE(account->retry_timer);
}

// The framer transport follows the network path instead of watching the
// host: a message given back while the path is down must be offered again
// when the path returns (or when the retry timer fires), not wait for the
// next start. Before, nothing was armed and the path's return found no retry
// to run, so the message sat in the outbox with no error.
TEST_F(smtp_account_test, a_message_given_back_while_the_network_path_is_down_goes_when_it_returns)
{
  set_use_nw_connection_for_testing(true);
  fixed_clock_t clock(1'800'000'000);
  auto account = make_account(server, { { "maxNumberOfRetries", 1 } });
  account->network_change_detected("unsatisfied");
  account->attempts = { { result_code::connection_failed, "No route." } };
  std::int32_t const id = queue_message("ada@example.org", server);
  send_and_wait(*account, id);
  EXPECT_EQ(account->runs, 1u) << "not retried while the path is down";
  EXPECT_EQ(value(id, "#smtp-protocol-error"), no_header_value);
  EXPECT_EQ(value(id, "#relay"), "smtp://" + server);

  struct case_t {
    char const* name;
    std::function<void()> bring_back;
  } const cases[] = {
    { "the path returns", [&] { account->network_change_detected("satisfied"); } },
    { "the retry timer fires", [&] { clock.advance(account->longest_retry_delay); vez::dispatch::main_loop::run_ready(); } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    account->network_change_detected("unsatisfied");
    manager->events.clear();
    account->send_message(id);
    ASSERT_TRUE(pump_until([&] { return !manager->events.empty(); }));
    manager->events.clear();
    c.bring_back();
    EXPECT_THAT(manager->events, ElementsAre("online " + server));
  }
}

TEST_F(smtp_account_test, the_retry_timer_doubles_to_an_hour_and_offers_the_messages_again)
{
  fixed_clock_t clock(1'800'000'000);
  network->up = false;
  auto account = make_account(server);
  std::vector<double> waits;
  for(int i = 0; i < 11; ++i)
  {
    waits.push_back(account->retry_delay);
    account->setup_retry_timer();
  }
  EXPECT_EQ(waits, (std::vector<double> { 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600 }));

  // Every reachability change starts again at 10 s.
  account->did_change_state(connection::reachable);
  EXPECT_FALSE(account->retry_timer) << "a synchronisation drops the timer";
  account->did_change_state(connection::unreachable);
  EXPECT_TRUE(account->retry_timer);
  EXPECT_EQ(account->retry_delay, 20) << "armed with 10 s";

  // Firing while the host is still unreachable does nothing, and arms nothing.
  manager->events.clear();
  clock.advance(10);
  vez::dispatch::main_loop::run_ready();
  EXPECT_FALSE(account->retry_timer);
  EXPECT_THAT(manager->events, testing::IsEmpty());

  // Once the host is back, the account comes online for its manager.
  network->flip(true);
  ASSERT_TRUE(is_reachable_now(*account));
  EXPECT_THAT(manager->events, Contains("online " + server));
  manager->events.clear();
  account->setup_retry_timer();
  clock.advance(10);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(manager->events, ElementsAre("online " + server));

  // Unless unreachability is not to be trusted.
  vez::defaults::set("KsDoNotTrustUnreachable", true);
  network->flip(false);
  vez::dispatch::main_loop::run_ready();
  manager->events.clear();
  account->synchronize_account("retry timer", false, false);
  EXPECT_THAT(manager->events, ElementsAre("online " + server));
  vez::defaults::remove("KsDoNotTrustUnreachable");
}

TEST_F(smtp_account_test, the_send_action_carries_the_stored_text_the_marker_and_the_dsn_settings)
{
  std::string const odd = "ada/../../x@smtp.example.org";
  auto account = make_account(odd, { { "requestDSN", "SUCCESS,FAILURE" }, { "reportDSN", "HDRS" } });
  account->attempts = { { result_code::internal, "stop" } };
  std::int32_t const id = queue_message("ada@example.org", odd);
  send_and_wait(*account, id);

  ASSERT_EQ(account->created.size(), 1u);
  auto const* action = dynamic_cast<smtp_action_t const*>(account->created[0]->get_action().get());
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, action_kind::send_message);
  EXPECT_EQ(action->key, "smtp-send-msg-id-" + std::to_string(id));
  EXPECT_EQ(action->message_id, id);
  EXPECT_EQ(action->request_dsn, "SUCCESS,FAILURE");
  EXPECT_EQ(action->report_dsn, "HDRS");
  ASSERT_TRUE(action->message);
  EXPECT_EQ(action->message->get_header("subject", ""), "queued 1");
  // The server name cannot lead the marker out of its folder.
  std::string const folder = support + "Database.noindex/SMTP/";
  ASSERT_EQ(action->sent_marker_path.rfind(folder, 0), 0u) << action->sent_marker_path;
  EXPECT_EQ(action->sent_marker_path.find('/', folder.size()) + 1 + std::to_string(id).size(),
    action->sent_marker_path.size());
  EXPECT_EQ(action->sent_marker_path, marker_of(odd, id));

  // Without the DSN settings the parameters stay out.
  auto plain = make_account(server);
  plain->attempts = { { result_code::internal, "stop" } };
  std::int32_t const other = queue_message("ada@example.org", server);
  send_and_wait(*plain, other);
  auto const* bare = dynamic_cast<smtp_action_t const*>(plain->created[0]->get_action().get());
  EXPECT_EQ(bare->request_dsn, no_header_value);
  EXPECT_EQ(bare->report_dsn, no_header_value);
}

TEST_F(smtp_account_test, a_disconnection_only_gives_the_connection_back)
{
  auto account = make_account(server);
  std::int32_t const id = queue_message("ada@example.org", server);
  send_and_wait(*account, id);
  ASSERT_EQ(account->inactive_connections.size(), 1u);
  manager->events.clear();
  std::shared_ptr<connection_t> const connection = account->get_connection_object("");
  account->run_disconnect_action(connection);
  ASSERT_TRUE(pump_until([&] { return account->active_connections.empty(); }));
  EXPECT_THAT(manager->events, testing::IsEmpty()) << "nothing sent, no message finished";
  EXPECT_EQ(sent_messages().size(), 1u);
  EXPECT_THAT(counting->problems, testing::IsEmpty());
}

TEST(smtp_error_text, is_kept_whole_up_to_1024_bytes)
{
  struct case_t {
    std::string text;
    std::string expected;
  };
  std::string const long_text(1500, 'x');
  std::string const exact(1024, 'y');
  std::vector<case_t> const cases = {
    { "550 No such user", "550 No such user" },
    { "", "Unspecified error." },
    { exact, exact },
    { long_text, std::string(1024, 'x') + " [476 bytes cut]" },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(error_text_for_message(c.text), c.expected);
}

// --- archiving ----------------------------------------------------------------------

TEST_F(smtp_account_test, archiving_drops_the_relay_moves_the_message_and_deletes_its_marker_in_one_save)
{
  auto account = make_account(server);
  std::int32_t const id = queue_message("ada@example.org", server);
  send_and_wait(*account, id);
  std::string const marker = marker_of(server, id);
  EXPECT_TRUE(path::exists(marker)) << "gone only with the save that archives";
  EXPECT_EQ(value(id, "#source"), sent_mailbox);
  save();
  EXPECT_FALSE(path::exists(marker));
  EXPECT_EQ(value(id, "#relay"), no_header_value);
  EXPECT_EQ(value(id, "#relayed"), "smtp://" + server);
  EXPECT_TRUE(path::exists(support + store->get_filepath_for_source(id, false)));
  EXPECT_NE(store->get_filepath_for_source(id, false).find("Sent"), std::string::npos);
}

TEST_F(smtp_account_test, a_marker_left_by_a_crash_completes_the_archival_at_start)
{
  std::int32_t const queued_id = queue_message("ada@example.org", server);
  std::int32_t const gone = queued_id + 1000;
  save();
  ASSERT_TRUE(path::set_content(marker_of(server, queued_id), ""));
  ASSERT_TRUE(path::set_content(marker_of("bob@smtp.example.net", gone), ""));
  ASSERT_TRUE(path::set_content(support + "Database.noindex/SMTP/stray-file", ""));
  ASSERT_TRUE(path::set_content(support + "Database.noindex/SMTP/x/not-an-id", ""));

  stderr_capture_t errors;
  std::vector<std::int32_t> completed = archiver->complete_pending_archives();
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<std::int32_t> { queued_id, gone }));
  std::string const said = errors.text();
  EXPECT_THAT(said, HasSubstr("Warning: Completing archival of previously sent message (" + std::to_string(queued_id) + ").\n"));
  EXPECT_THAT(said, HasSubstr("Warning: Message " + std::to_string(gone) + " sent, but now it no longer exists"));
  EXPECT_FALSE(path::exists(marker_of("bob@smtp.example.net", gone)));
  save();
  EXPECT_FALSE(path::exists(marker_of(server, queued_id)));
  EXPECT_EQ(value(queued_id, "#relay"), no_header_value);
  EXPECT_EQ(value(queued_id, "#source"), sent_mailbox);
  EXPECT_TRUE(path::exists(support + "Database.noindex/SMTP/x/not-an-id")) << "only markers are taken";

  // Done once: a second start finds nothing left.
  EXPECT_TRUE(archiver->complete_pending_archives().empty());
}

TEST_F(smtp_account_test, a_send_cut_off_after_its_data_is_left_to_the_user_at_start)
{
  std::int32_t const waiting = queue_message("ada@example.org", server);
  std::int32_t const accepted = queue_message("ada@example.org", server);
  std::int32_t const taken_back = queue_message("ada@example.org", server);
  std::int32_t const gone = taken_back + 1000;
  {
    database::coalesce_t const scope(*store, "test");
    store->clear_header(taken_back, "#relay");
  }
  save();
  for(std::int32_t id : { waiting, accepted, taken_back, gone })
    ASSERT_TRUE(path::set_content(unconfirmed_marker_path(support, server, id), ""));
  ASSERT_TRUE(path::set_content(marker_of(server, accepted), ""));
  ASSERT_TRUE(path::set_content(support + "Database.noindex/SMTP/x/0.unconfirmed", ""));
  EXPECT_EQ(find_sent_markers(support).size(), 1u) << "an unconfirmed marker is no sent marker";

  stderr_capture_t errors;
  EXPECT_EQ(settle_unconfirmed_sends(*store), std::vector<std::int32_t> { waiting });
  EXPECT_THAT(errors.text(), HasSubstr("Warning: Message " + std::to_string(waiting) + " may have been sent"));
  EXPECT_EQ(value(waiting, "#smtp-protocol-error"), unconfirmed_send_error);
  EXPECT_EQ(value(waiting, "#relay"), "smtp://" + server) << "still the user's to retry or edit";
  for(std::int32_t id : { accepted, taken_back, gone })
  {
    EXPECT_FALSE(path::exists(unconfirmed_marker_path(support, server, id))) << id;
    EXPECT_EQ(value(id, "#smtp-protocol-error"), no_header_value) << id;
  }
  EXPECT_TRUE(path::exists(marker_of(server, accepted))) << "its archival is the sent marker's";
  EXPECT_TRUE(path::exists(unconfirmed_marker_path(support, server, waiting))) << "until the save with the error";
  save();
  EXPECT_FALSE(path::exists(unconfirmed_marker_path(support, server, waiting)));
  EXPECT_TRUE(path::exists(support + "Database.noindex/SMTP/x/0.unconfirmed")) << "only markers are taken";
  EXPECT_TRUE(settle_unconfirmed_sends(*store).empty());
}

} // namespace
} // namespace ks::test
