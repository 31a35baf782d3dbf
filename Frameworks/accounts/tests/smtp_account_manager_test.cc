// The SMTP account manager on scripted accounts and a real store: which
// queued messages go, when (reachability, offline IMAP accounts, send-later
// dates on the injectable clock) and to which account; unknown relay
// servers; the account file.
#include "imap_account_test_support.h"
#include "smtp_test_support.h"

#include <accounts/imap_account.h>
#include <accounts/smtp_account_manager.h>

#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <ctime>

namespace ks::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class scripted_smtp_manager_t : public smtp_account_manager_t {
public:
  scripted_smtp_account_t& account(std::string const& key)
  {
    return dynamic_cast<scripted_smtp_account_t&>(*accounts.at(key));
  }

protected:
  std::shared_ptr<account_t> make_account(std::string const& scheme, plist::dictionary_t& settings, bool) override
  {
    if(scheme != "smtp")
      return nullptr;
    return std::make_shared<scripted_smtp_account_t>(arbiter, database, settings);
  }
};

// "YYYY-MM-DD HH:MM:SS +0000" of Unix seconds.
std::string stored_date(std::int64_t seconds)
{
  std::time_t const time = static_cast<std::time_t>(seconds);
  std::tm parts {};
  ::gmtime_r(&time, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

class smtp_manager_test : public testing::Test, protected store_home_t {
protected:
  smtp_manager_test() : store_home_t("ks-smtp-manager") {}
  void SetUp() override
  {
    set_use_nw_connection_for_testing(false);
    net::set_reachability_source(network);
    smtp_account_manager_t::forget_process_switches_for_testing();
    sent_messages().clear();
    plist::dictionary_t const file = { { "smtpServers",
      plist::array_t { plist::dictionary_t { { "serverURL", "smtp://" + alice } },
        plist::dictionary_t { { "serverURL", "smtp://" + bob } },
        plist::dictionary_t { { "serverURL", "imap://carol@imap.example.org" } } } } };
    ASSERT_TRUE(path::set_content(support + "Submission.plist", plist::to_s(file)));
    open_store();
    store->query_manager.implementation().set_alias("AllMessages", "$Msgs");
    archiver = std::make_unique<sent_archiver_t>(store, nullptr);
  }
  void TearDown() override
  {
    vez::dispatch::main_loop::pump_until([] { return connection::pending_callbacks().empty(); }, std::chrono::seconds(30));
    vez::dispatch::main_loop::run_ready();
    save(); // the manager may have changes to save
    manager.reset();
    vez::dispatch::main_loop::run_ready();
    close_store();
    for(char const* key : { "KsDoNotTrustUnreachable", "KsDoNotSendFromOfflineAccounts", "KsDebugSend" })
      vez::defaults::remove(key);
    smtp_account_manager_t::forget_process_switches_for_testing();
    net::set_reachability_source(nullptr);
    set_use_nw_connection_for_testing(std::nullopt);
  }

  void start()
  {
    manager = std::make_shared<scripted_smtp_manager_t>();
    manager->set_changes_callback_info(store->callback_info);
    manager->controller = archiver.get();
    manager->init(store);
    wait_for_reachability();
  }
  // The servers' hosts are found reachable a moment after the accounts are
  // made; they then offer their messages again.
  void wait_for_reachability()
  {
    if(!network->up)
      return;
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] {
      for(auto const& [key, account] : manager->accounts)
        if(account->watch.state() != connection::reachable)
          return false;
      return true;
    }, std::chrono::seconds(10)));
    vez::dispatch::main_loop::run_ready();
  }
  std::int32_t queue(std::string const& server, std::vector<std::pair<std::string, std::string>> const& headers = {})
  {
    return store_queued_message(*store, ++queued, "ada@example.org", server, "imap://ada@imap.example.org/Outbox", headers);
  }
  bool is_queued(std::int32_t id) { return store->get_header_string(id, "#relay") != no_header_value; }
  // Turns the main loop until nothing is being sent any more.
  void settle()
  {
    vez::dispatch::main_loop::run_ready();
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
      [&] { return manager->sending.empty() && connection::pending_callbacks().empty(); }, std::chrono::seconds(30)));
    vez::dispatch::main_loop::run_ready();
  }
  std::vector<std::string> accounts_in_file() { return account_urls_in_file(support + "Submission.plist", "smtpServers"); }

  std::string const alice = "alice@smtp.example.org";
  std::string const bob = "bob@smtp.example.net";
  std::shared_ptr<network_switch_t> network = std::make_shared<network_switch_t>();
  std::unique_ptr<sent_archiver_t> archiver;
  std::shared_ptr<scripted_smtp_manager_t> manager;
  int queued = 0;
};

TEST_F(smtp_manager_test, the_account_file_gives_the_accounts_and_what_an_earlier_run_left_queued_goes_out)
{
  std::int32_t const first = queue(alice);
  std::int32_t const second = queue(bob);
  // Not candidates: a recorded permanent error, unresolved problems of the
  // composed message.
  std::int32_t const failed = queue(alice, { { "#smtp-protocol-error", "550 No." } });
  std::int32_t const insecure = queue(alice, { { "security-generation-detail", "no key" } });
  std::int32_t const broken_html = queue(alice, { { "html-generation-details", "bad" } });
  save();

  stderr_capture_t errors;
  start();
  EXPECT_THAT(errors.text(), HasSubstr("Warning: Ignoring wrongly configured SMTP account.\n"));
  EXPECT_THAT(manager->accounts, testing::SizeIs(2));
  EXPECT_EQ(manager->protocol, "smtp");
  // The servers' hosts are found reachable a moment later.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !is_queued(first) && !is_queued(second); },
    std::chrono::seconds(30)));
  settle();

  EXPECT_FALSE(is_queued(first));
  EXPECT_FALSE(is_queued(second));
  for(std::int32_t id : { failed, insecure, broken_html })
    EXPECT_TRUE(is_queued(id)) << id;
  EXPECT_EQ(manager->account(alice).runs, 1u);
  EXPECT_EQ(manager->account(bob).runs, 1u);
  EXPECT_THAT(manager->scheduled, IsEmpty());
}

TEST_F(smtp_manager_test, a_message_queued_later_goes_out_through_the_query_report)
{
  start();
  std::int32_t const id = queue(alice);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !is_queued(id); }, std::chrono::seconds(30)));
  settle();
  EXPECT_EQ(sent_messages().count(id), 1u);
  EXPECT_EQ(manager->account(alice).runs, 1u);
  // Taken out of the query by the archival: never offered again.
  manager->send_messages(true);
  settle();
  EXPECT_EQ(manager->account(alice).runs, 1u);
}

TEST_F(smtp_manager_test, a_relay_server_no_account_knows_is_shown_and_the_message_stays_queued)
{
  std::vector<std::string> alerts;
  std::vector<bool> waited;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    alerts.push_back(request.message);
    waited.push_back(request.waits_for_answer);
    return vez::alert::first_button;
  });
  std::int32_t const id = queue("nobody@smtp.example.com");
  stderr_capture_t errors;
  start();
  manager->send_messages(false);
  manager->send_messages(true);
  settle();
  std::string const said = errors.text();
  std::size_t lines = 0;
  for(std::size_t at = said.find("Error: Unknown server 'nobody@smtp.example.com'\n"); at != std::string::npos;
      at = said.find("Error: Unknown server", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << "on every pass";
  ASSERT_EQ(alerts.size(), 1u) << "told once";
  EXPECT_THAT(alerts[0], HasSubstr("nobody@smtp.example.com"));
  // A note left up while mail goes on being sent and fetched: a program held
  // until it was answered sent and fetched nothing on any account meanwhile.
  EXPECT_EQ(waited, (std::vector<bool>{ false }));
  EXPECT_TRUE(is_queued(id));
  EXPECT_EQ(store->get_header_string(id, "#smtp-protocol-error"), no_header_value) << "never marked failed";
  vez::alert::set_service(previous);
}

TEST_F(smtp_manager_test, messages_wait_while_their_server_is_unreachable_and_go_when_it_is_back)
{
  network->up = false;
  std::int32_t const id = queue(alice);
  start();
  settle();
  EXPECT_TRUE(is_queued(id));
  EXPECT_EQ(manager->account(alice).runs, 0u);
  EXPECT_EQ(store->get_header_string(id, "#smtp-protocol-error"), no_header_value);

  network->flip(true);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !is_queued(id); }, std::chrono::seconds(30)));
  settle();
  EXPECT_EQ(manager->account(alice).runs, 1u);
  save();
  EXPECT_THAT(accounts_in_file(), testing::IsSupersetOf({ "smtp://" + alice, "smtp://" + bob }))
    << "the account file keeps every account";
}

TEST_F(smtp_manager_test, an_unreachable_server_is_tried_anyway_when_unreachability_is_not_trusted)
{
  vez::defaults::set("KsDoNotTrustUnreachable", true);
  network->up = false;
  std::int32_t const id = queue(alice);
  start();
  settle();
  EXPECT_FALSE(is_queued(id));
  EXPECT_EQ(manager->account(alice).runs, 1u);
}

TEST_F(smtp_manager_test, coming_online_offers_only_that_accounts_messages)
{
  network->up = false;
  std::int32_t const for_alice = queue(alice);
  std::int32_t const for_bob = queue(bob);
  start();
  settle();
  vez::defaults::set("KsDebugSend", true);
  ASSERT_TRUE(vez::defaults::get_bool("KsDebugSend"));
  ASSERT_EQ(manager->candidates_query->current_set().size(), 2u);
  ASSERT_EQ(store->get_header_string(for_alice, "#relay.server"), alice);
  stderr_capture_t errors;
  manager->did_go_online(manager->accounts.at(alice).get());
  std::string const said = errors.text();
  EXPECT_THAT(said, HasSubstr("Attempt to send message " + std::to_string(for_alice) + "\n"));
  EXPECT_THAT(said, testing::Not(HasSubstr("Attempt to send message " + std::to_string(for_bob) + "\n")));
  EXPECT_THAT(said, HasSubstr(" Server is unreachable: " + alice + "\n")) << "still decided as always";
}

TEST_F(smtp_manager_test, send_later_waits_for_its_date_with_one_timer_at_the_earliest)
{
  std::int64_t const now = 1'800'000'000;
  fixed_clock_t clock { double(now) };
  std::int32_t const past = queue(alice, { { "#relay-date", stored_date(now - 10) } });
  std::int32_t const later = queue(alice, { { "#relay-date", stored_date(now + 100) } });
  std::int32_t const sooner = queue(bob, { { "#relay-date", stored_date(now + 50) } });
  start();
  settle();
  EXPECT_FALSE(is_queued(past));
  EXPECT_EQ(store->get_header_string(past, "#relay-date"), no_header_value) << "cleared once due";
  EXPECT_EQ(manager->scheduled, (std::set<std::int32_t> { later, sooner }));
  EXPECT_EQ(manager->send_later_date, now + 50);

  clock.advance(49);
  vez::dispatch::main_loop::run_ready();
  EXPECT_TRUE(is_queued(sooner)) << "not a second early";
  clock.advance(1);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !is_queued(sooner); }, std::chrono::seconds(30)));
  settle();
  EXPECT_TRUE(is_queued(later));
  EXPECT_EQ(manager->send_later_date, now + 100) << "the timer moves on to the next date";

  clock.advance(50);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !is_queued(later); }, std::chrono::seconds(30)));
  settle();
  EXPECT_THAT(manager->scheduled, IsEmpty());
}

TEST_F(smtp_manager_test, cancelling_send_later_takes_the_message_off_the_schedule)
{
  fixed_clock_t clock(1'800'000'000);
  std::int32_t const id = queue(alice, { { "#relay-date", stored_date(1'800'000'000 + 3600) } });
  start();
  settle();
  ASSERT_EQ(manager->scheduled.count(id), 1u);
  manager->cancel_send_later(id);
  EXPECT_THAT(manager->scheduled, IsEmpty());
  EXPECT_TRUE(manager->send_later_timer) << "the timer stays; it evaluates again when it fires";

  {
    stderr_capture_t errors;
    manager->cancel_send_later(id);
    EXPECT_THAT(errors.text(), HasSubstr("Warning: Unexpectedly not scheduled to be sent later (" + std::to_string(id) + ")\n"));
  }
  EXPECT_THAT(manager->scheduled, IsEmpty()) << "nothing changed";

  // Waking from sleep looks at every candidate again (nothing else follows
  // the network without the framer transport): the date still lies ahead.
  manager->send_later_timer.reset();
  manager->send_later_date = 0;
  manager->leave_sleep_mode();
  EXPECT_EQ(manager->scheduled.count(id), 1u);
  EXPECT_EQ(manager->send_later_date, 1'800'000'000 + 3600);
  EXPECT_TRUE(manager->send_later_timer);
  EXPECT_TRUE(is_queued(id));
}

TEST_F(smtp_manager_test, messages_of_an_offline_imap_account_are_held_back_when_asked)
{
  vez::defaults::set("KsDoNotSendFromOfflineAccounts", true);
  auto holder = std::make_shared<scripted_imap_account_t>(
    std::make_shared<limited_arbiter_t>(std::weak_ptr<account_manager_t>()), store, nullptr,
    plist::dictionary_t { { "serverURL", "imap://ada@imap.example.org" } });
  holder->set_state(std::string(), "offline");
  std::int32_t const held = queue(alice);
  std::int32_t const elsewhere = queue(alice, { { "#source", "imap://eve@imap.example.com/Outbox" } });
  manager = std::make_shared<scripted_smtp_manager_t>();
  manager->controller = archiver.get();
  manager->imap_account_for_url = [&](std::string const& url) -> imap_account_t* {
    return url.rfind("imap://ada@imap.example.org/", 0) == 0 ? holder.get() : nullptr;
  };
  manager->init(store);
  wait_for_reachability();
  settle();
  EXPECT_TRUE(is_queued(held));
  EXPECT_FALSE(is_queued(elsewhere));

  holder->set_state(std::string(), "online");
  manager->send_messages(false);
  settle();
  EXPECT_FALSE(is_queued(held));
}

TEST_F(smtp_manager_test, accounts_nobody_uses_any_more_are_removed)
{
  start();
  // A message on its way through the account that goes: its job never
  // reports once the account is gone.
  std::int32_t const id = queue(bob);
  manager->account(bob).attempts = { { result_code::timeout, "slow" } };
  manager->sending.insert(id);
  manager->cleanup_accounts({ "smtp://" + alice });
  EXPECT_THAT(manager->sending, IsEmpty()) << "not left as being sent";
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return manager->accounts.size() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(manager->accounts.count(alice));
  save();
  EXPECT_THAT(accounts_in_file(), Contains("smtp://" + alice));
  EXPECT_THAT(accounts_in_file(), testing::Not(Contains("smtp://" + bob)));
  stderr_capture_t errors;
  manager->send_messages(false);
  EXPECT_THAT(errors.text(), HasSubstr("Error: Unknown server '" + bob + "'\n"));
  EXPECT_TRUE(is_queued(id));
}

} // namespace
} // namespace ks::test
