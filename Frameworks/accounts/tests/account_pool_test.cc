// The connection pool: queueing by key, the order in which waiting work
// starts, which idle connection serves, how connections are configured, and
// what a release completes.
#include <test_support/cpu_time.h>
#include "account_test_support.h"

#include <foundation/dispatch_timer.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <ctime>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class account_pool : public account_fixture_t {
protected:
  std::shared_ptr<scripted_account_t> limited_account(std::int32_t connections)
  {
    return make_account("imap://ada@mail.example.org", { { "maxNumberOfConnections", connections } });
  }
  // Starts (or queues) a synchronisation of each key.
  static void queue(scripted_account_t& account, std::vector<std::string> const& keys)
  {
    for(std::string const& key : keys)
      account.set_action(key, action(action_kind::synchronize_mailbox, key));
  }
  // Completes the first started job until none is left; the keys in the order they ran.
  static std::vector<std::string> drain(scripted_account_t& account)
  {
    std::vector<std::string> order;
    for(int i = 0; i < 100 && !account.started.empty(); ++i)
    {
      order.push_back(account.started.front()->get_key());
      account.complete(account.started.front());
    }
    return order;
  }
};

TEST_F(account_pool, account_wide_work_goes_before_all_mailbox_work)
{
  auto account = limited_account(2);
  account->priority_keys = { "", "INBOX", "Inbox" };
  queue(*account, { "Busy1", "Busy2", "", "Archive", "INBOX" });
  EXPECT_THAT(account->started_keys(), ElementsAre("Busy1", "Busy2"));
  EXPECT_EQ(account->waiting_actions.size(), 3u);

  // A slot is free, but the account-wide action may not start while Busy2
  // runs: nothing else starts either.
  account->complete_key("Busy1");
  EXPECT_THAT(account->started_keys(), ElementsAre("Busy2"));

  // It starts alone on the server; mailbox work may join it.
  account->complete_key("Busy2");
  EXPECT_THAT(account->started_keys(), ElementsAre("", "INBOX"));
  EXPECT_THAT(drain(*account), ElementsAre("", "INBOX", "Archive"));
  EXPECT_TRUE(counting->problems.empty());
}

// Account-wide work (the mailbox list) waits for the server to be free of
// mailbox work. Mailbox work asked for after it (the polls of the
// mailboxes) took each slot freed meanwhile, so with polls overlapping the
// list never started: a rename by another client was never followed. Work
// asked for later waits behind it.
TEST_F(account_pool, mailbox_work_asked_for_later_waits_behind_waiting_account_wide_work)
{
  auto account = limited_account(2);
  account->priority_keys = { "", "INBOX", "Inbox" };
  queue(*account, { "Poll0", "Poll1", "" });
  for(int poll = 2; poll < 6 && account->waiting_actions.count("") != 0; ++poll)
  {
    // One poll ends, and the next one's timer fires.
    account->complete_key("Poll" + std::to_string(poll - 2));
    queue(*account, { "Poll" + std::to_string(poll) });
  }
  EXPECT_EQ(account->waiting_actions.count(""), 0u) << "the list waited behind every later poll";
  EXPECT_THAT(drain(*account), ElementsAre("", "Poll2", "Poll3"));
  EXPECT_TRUE(account->waiting_actions.empty());
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_pool, waiting_keys_start_by_priority_then_in_byte_order)
{
  for(bool const with_priority : { false, true })
  {
    SCOPED_TRACE(with_priority);
    auto account = limited_account(1);
    if(with_priority)
      account->priority_keys = { "", "INBOX" };
    queue(*account, { "Busy", "archive", "Zeta", "INBOX", "Archive" });
    std::vector<std::string> const order = drain(*account);
    if(with_priority)
      EXPECT_THAT(order, ElementsAre("Busy", "INBOX", "Archive", "Zeta", "archive"));
    else
      EXPECT_THAT(order, ElementsAre("Busy", "Archive", "INBOX", "Zeta", "archive"));
    EXPECT_EQ(account->created.size(), 1u) << "one connection served them all";
    manager->accounts.clear();
  }
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_pool, an_idle_connection_on_the_key_serves_first)
{
  auto account = limited_account(3);
  queue(*account, { "Old", "Sent", "INBOX" });
  account->complete_key("Old", 0, false); // its server closed it
  account->complete_key("Sent");
  account->complete_key("INBOX");
  ASSERT_EQ(account->inactive_connections.size(), 3u);
  EXPECT_EQ(counting->opens, 3);
  EXPECT_EQ(counting->closes, 1);

  queue(*account, { "INBOX" });
  EXPECT_EQ(account->started.back(), account->created[2]);
  queue(*account, { "Junk" });
  EXPECT_EQ(account->started.back(), account->created[1]) << "connected before not connected";
  queue(*account, { "Drafts" });
  EXPECT_EQ(account->started.back(), account->created[0]);
  EXPECT_EQ(counting->opens, 4) << "only the closed one opens again";
  EXPECT_EQ(account->created.size(), 3u);
  EXPECT_THAT(account->created[2]->journal(),
    ElementsAre("set_action 1002 INBOX", "set_action 1002 INBOX"));
  drain(*account);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_pool, connections_get_the_account_settings)
{
  struct case_t {
    char const* selection;
    char const* port;
    char const* mru;
    bool framer;
    char const* expected_port;
    char const* expected_first_default;
  };
  case_t const cases[] = {
    { "automatic", "", "143", false, "", "143" },
    { "automatic", "", "143", true, "", "993" },
    { "manual", "465", "465s", false, "465s", "993" },
    { "manual", "465", "465p", false, "465p", "993" },
    { "manual", "465", "465s", true, "465", "993" },
    { "manual", "993", "465s", false, "993", "993" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.selection) + " " + c.port + " " + c.mru + (c.framer ? " framer" : ""));
    set_use_nw_connection_for_testing(c.framer);
    auto account = make_account("imap://ada%40example.org@mail.example.org",
      { { "portSelection", c.selection }, { "port", c.port }, { "MRUPort", c.mru }, { "authMechanism", "cram-md5" },
        { "requireSSL", true } });
    queue(*account, { "INBOX" });
    ASSERT_EQ(account->started.size(), 1u);
    connection_t const& connection = *account->started[0];
    EXPECT_EQ(connection.get_hostname(), "mail.example.org");
    EXPECT_EQ(connection.username, "ada@example.org");
    EXPECT_TRUE(connection.tls_required);
    EXPECT_EQ(connection.auth_mechanism, "CRAM-MD5");
    EXPECT_EQ(connection.oauth2_settings, nullptr) << "no provider serves the host";
    EXPECT_EQ(connection.get_port(), c.expected_port);
    EXPECT_EQ(connection.get_default_ports().front(), c.expected_first_default);
    drain(*account);
    manager->accounts.clear();
  }
  set_use_nw_connection_for_testing(std::nullopt);
}

// A port the file holds that is no port is never handed to the resolver,
// which takes "70000" for port 4464 and "4294967297" for port 1: the
// connection tries the account's candidate ports as with no port chosen,
// and a warning at the start names the account and the value.
TEST_F(account_pool, a_chosen_port_that_is_no_port_is_not_used)
{
  struct case_t {
    char const* name;
    plist::any_t port;
    char const* expected_port;
    bool warned;
  };
  std::vector<case_t> const cases = {
    { "past the last port", std::string("70000"), "", true },
    { "a number past the last port", std::int32_t(99999), "", true },
    { "past 32 bits", std::string("4294967297"), "", true },
    { "zero", std::string("0"), "", true },
    { "negative", std::int32_t(-1), "", true },
    { "a name", std::string("imap"), "", true },
    { "with spaces", std::string(" 993"), "", true },
    { "past the last port, on TLS", std::string("70000s"), "", true },
    { "a list", plist::array_t{ std::string("993") }, "", false },
    { "the last port", std::string("65535"), "65535", false },
    { "a number", std::int32_t(993), "993", false },
    { "on TLS", std::string("465s"), "465s", false },
    { "none", std::string(""), "", false },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const host = "port" + std::to_string(++n) + ".example.org";
    stderr_capture_t errors;
    auto account = make_account("imap://ada@" + host, { { "portSelection", "manual" }, { "port", c.port } });
    std::string const text = errors.text();
    if(c.warned)
      EXPECT_THAT(text, HasSubstr("Warning: Account ada@" + host + " has the port "));
    else
      EXPECT_THAT(text, Not(HasSubstr("port")));
    queue(*account, { "INBOX" });
    ASSERT_EQ(account->started.size(), 1u);
    EXPECT_EQ(account->started[0]->get_port(), c.expected_port);
    drain(*account);
    manager->accounts.clear();
  }
}

TEST_F(account_pool, a_release_completes_the_second_key_then_the_key)
{
  auto account = limited_account(3);
  auto copy = action(action_kind::copy_messages, "INBOX");
  copy->destination_mailbox = "Archive";
  account->set_action("INBOX", copy);
  EXPECT_TRUE(account->is_active("INBOX"));
  EXPECT_TRUE(account->is_active("Archive"));
  EXPECT_FALSE(account->is_active("Sent"));
  account->complete_key("INBOX");
  EXPECT_THAT(account->completed_keys, ElementsAre("Archive", "INBOX"));
  EXPECT_EQ(account->completion_checks, 1);

  // While work waits for a key, the key is not complete.
  account->completed_keys.clear();
  queue(*account, { "A", "B", "C" });
  auto waiting_copy = action(action_kind::copy_messages, "INBOX");
  waiting_copy->destination_mailbox = "Archive";
  account->set_action("INBOX", waiting_copy);
  EXPECT_TRUE(account->has_queued_action("Archive"));
  EXPECT_TRUE(account->has_queued_action("INBOX"));
  EXPECT_FALSE(account->has_queued_action("Sent"));
  account->complete_key("A");
  EXPECT_THAT(account->completed_keys, ElementsAre("A"));
  EXPECT_FALSE(account->has_queued_action("Archive")) << "it started";

  // IDLE keeps its key free for other work, and the account-wide key never
  // counts second keys.
  auto idle = action(action_kind::idle, "Sent");
  ASSERT_TRUE(counting->allow_persistent_key(account->get_server_url(), "Sent"));
  account->complete_key("B");
  account->set_action("Sent", idle);
  EXPECT_FALSE(account->is_active("Sent"));
  EXPECT_FALSE(account->has_queued_action(""));
  drain(*account);
  EXPECT_TRUE(counting->problems.empty());
}

// Processor time of this thread: the measure must not depend on what else
// the machine runs.
// A list of thousands of mailboxes queues an action for each and asks for
// each whether work waits for it: the question must not walk every waiting
// action.
TEST_F(account_pool, asking_for_queued_work_costs_the_same_however_much_waits)
{
  auto const ask = [&](int waiting) {
    auto account = limited_account(1);
    for(int i = 0; i < waiting; ++i)
    {
      auto copy = action(action_kind::copy_messages, "Box" + std::to_string(i));
      copy->destination_mailbox = "Target" + std::to_string(i);
      account->set_action("Box" + std::to_string(i), copy);
    }
    double const start = thread_seconds();
    int found = 0;
    for(int i = 0; i < 200; ++i)
    {
      found += account->has_queued_action("Target" + std::to_string(i * waiting / 200)) ? 1 : 0;
      found += account->has_queued_action("Other" + std::to_string(i)) ? 1 : 0;
    }
    double const spent = thread_seconds() - start;
    EXPECT_EQ(found, 199) << "every target but the running copy's";
    account->clear_waiting_actions();
    EXPECT_FALSE(account->has_queued_action("Target1"));
    drain(*account);
    manager->accounts.clear();
    return spent;
  };
  double const few = ask(200);
  double const many = ask(20'000);
  EXPECT_LT(many, 10 * few + 0.02) << few << " s with 200 waiting, " << many << " s with 20,000";
}

TEST_F(account_pool, activity_begins_with_the_first_connection_and_ends_with_the_last)
{
  auto account = limited_account(1);
  queue(*account, { "A", "B" });
  EXPECT_THAT(manager->activity, ElementsAre("begin ada@mail.example.org"));
  // B starts within A's release: a new begin, no end in between.
  account->complete_key("A");
  EXPECT_THAT(manager->activity, ElementsAre("begin ada@mail.example.org", "begin ada@mail.example.org"));
  account->complete_key("B");
  EXPECT_THAT(manager->activity,
    ElementsAre("begin ada@mail.example.org", "begin ada@mail.example.org", "end ada@mail.example.org"));
}

TEST_F(account_pool, a_pending_retry_holds_releases_back)
{
  auto account = limited_account(1);
  queue(*account, { "A", "B" });
  account->retry_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 3600, vez::dispatch::qos_default, [] {});
  account->complete_key("A");
  EXPECT_TRUE(account->completed_keys.empty());
  EXPECT_TRUE(account->started.empty()) << "B waits for the retry";
  EXPECT_EQ(account->waiting_actions.size(), 1u);

  // Real work ends the pending retry; a disconnect does not.
  account->run_disconnect_action(account->get_connection_object("A"));
  EXPECT_TRUE(account->retry_timer);
  account->complete(account->started.back(), 0, false);
  account->check_waiting_actions();
  EXPECT_FALSE(account->retry_timer);
  EXPECT_THAT(account->started_keys(), ElementsAre("B"));
  drain(*account);
  EXPECT_TRUE(counting->problems.empty());
}

TEST_F(account_pool, dropping_waiting_actions_tells_the_arbiter)
{
  auto account = limited_account(1);
  queue(*account, { "Busy", "A", "B", "C" });
  account->clear_waiting_action("B");
  account->clear_waiting_action("Nothing");
  EXPECT_FALSE(account->has_queued_action("B"));
  account->clear_waiting_actions();
  EXPECT_TRUE(account->waiting_actions.empty());
  EXPECT_EQ(drain(*account), std::vector<std::string> { "Busy" });
  for(auto const& [key, count] : counting->waiting)
    EXPECT_EQ(count, 0) << std::get<1>(key);
  EXPECT_TRUE(counting->problems.empty());
  EXPECT_EQ(account->find_waiting_action(no_header_value), no_header_value);
}

TEST_F(account_pool, a_second_action_for_a_waiting_key_stops_the_program)
{
  auto account = limited_account(1);
  queue(*account, { "Busy", "A" });
  EXPECT_DEATH(queue(*account, { "A" }), testing::HasSubstr("Fatal: Unexpectedly already found a key: A\n"));
  drain(*account);
}

TEST_F(account_pool, a_connection_released_twice_is_reported_once)
{
  auto account = limited_account(2);
  queue(*account, { "A" });
  auto connection = account->started[0];
  account->complete(connection, 0, false);
  account->did_finish(connection);
  EXPECT_EQ(counting->closes, 1);
  EXPECT_TRUE(counting->problems.empty());
  EXPECT_TRUE(counting->balanced());
}

} // namespace
} // namespace ks::test
