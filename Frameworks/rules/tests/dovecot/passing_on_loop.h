#pragma once
// Two accounts of one user whose event scripts pass what arrives on to the
// other account, through the real submission server and Dovecot (the test
// carries what the submission server took to the recipient's INBOX, as a
// mail server would), until the exchange ends or eight rounds have passed;
// the cases (redirecting, forwarding) say how far the mail went.
#include "scripts_controller.h"

#include <controller/controller.h>

#include <accounts/imap_account_manager.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>
#include <test_support/smtp_peer.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace rules_test {

inline std::string loop_account_url(std::string const& user)
{
  return "imap://" + user + "@127.0.0.1";
}

// A script that passes what reaches the account's INBOX on to `recipient`
// with the action (redirectMessage or forwardMessage).
inline plist::dictionary_t passing_on(std::string const& action, std::string const& user, std::string const& recipient)
{
  return { { "events", plist::array_t{ "account.synchronized" } }, { "select", "#source = '" + loop_account_url(user) + "/INBOX'" },
    { "actions", plist::array_t{ plist::dictionary_t{ { "type", action }, { "recipient", recipient } } } } };
}

struct passing_on_t {
  char const* action;
  char const* name; // of the case, and in the names of its users and addresses
  size_t to_second; // messages the submission server took for the second account
  size_t to_first;  // and those for the first, sent back
  char const* note; // what the log says of the one left out
};

// The whole exchange, with the case's expectations; one case per binary: the
// accounts' sending is told apart by message ids process-wide, which a
// second controller's store gives again.
inline void run_passing_on_loop(passing_on_t const& kind)
{
  std::string const first_user = std::string("rules-loop-first-") + kind.name;
  std::string const second_user = std::string("rules-loop-second-") + kind.name;
  std::string const first_address = std::string("loop-first-") + kind.name + "@example.org";
  std::string const second_address = std::string("loop-second-") + kind.name + "@example.org";
  KS_REQUIRE_DOVECOT(server);
  KS_REQUIRE_SMTP_PEER(submission);
  ks::test::temp_home_t const home;
  std::string const support = ks::test::make_memory_temp_dir("ks-rules-loop") + "/";
  vez::application_t::set_support_path(support);
  std::string const password = ks::test::smtp_peer_t::users().at("alice");
  std::string const smtp_url = "smtp://alice@localhost";
  std::map<std::string, std::string> const user_of{ { first_address, first_user }, { second_address, second_user } };
  for(auto const& [address, user] : user_of)
    server->add_user(user, password);

  plist::array_t sources;
  plist::array_t identities;
  for(auto const& [address, user] : user_of)
  {
    sources.push_back(plist::dictionary_t{ { "serverURL", loop_account_url(user) }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) }, { "smtp", smtp_url } });
    identities.push_back(plist::dictionary_t{ { "serverURL", loop_account_url(user) }, { "emailAddresses", address }, { "name", "Loop" } });
  }
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", plist::array_t{ plist::dictionary_t{
    { "serverURL", smtp_url }, { "portSelection", "manual" }, { "port", std::to_string(submission->submission_port()) } } } } },
    plist::plist_format_xml));
  ASSERT_TRUE(path::set_content(support + "ca.pem", path::content(server->ca_file()) + path::content(submission->ca_file())));

  auto controller = rules_test::start_scripts_controller(support, support + "ca.pem", password);
  auto* const scripts = dynamic_cast<scripts::manager_t*>(controller->scripts_manager.get());
  ASSERT_NE(scripts, nullptr);
  EXPECT_FALSE(scripts->add_script(passing_on(kind.action, first_user, second_address)).is_null());
  EXPECT_FALSE(scripts->add_script(passing_on(kind.action, second_user, first_address)).is_null());

  ks::imap_account_manager_t* const manager = controller->imap_manager();
  ASSERT_NE(manager, nullptr);
  auto const listener = std::make_shared<rules_test::synchronisations_t>();
  manager->source_callbacks.insert(listener);
  auto synchronise = [&] {
    listener->urls.clear();
    manager->synchronize("", false, false);
    return vez::dispatch::main_loop::pump_until([&] { return listener->urls.size() >= 2; }, std::chrono::seconds(60));
  };
  // The first pass brings what was there before: no news.
  ASSERT_TRUE(synchronise());
  server->add_message(first_user, "INBOX",
    "From: Bob <bob@example.org>\r\nTo: " + first_address + "\r\nSubject: Passed on\r\nMessage-ID: <passed-on@example.org>\r\n"
    "Date: Fri, 1 Jan 2027 04:00:00 +0000\r\n\r\nFor whoever reads this.\r\n", "");
  ASSERT_TRUE(server->doveadm({ "force-resync", "-u", first_user, "INBOX" }));

  // Each round: the accounts synchronise, the scripts redirect what came,
  // and what the submission server took goes to its recipients' INBOX.
  ks::test::stderr_capture_t capture;
  std::map<std::string, size_t> delivered{ { first_address, 0 }, { second_address, 0 } };
  auto undelivered = [&] {
    std::vector<ks::test::received_message_t> waiting;
    for(auto const& [sender, count] : delivered)
    {
      std::vector<ks::test::received_message_t> const taken = submission->messages_from(sender);
      waiting.insert(waiting.end(), taken.begin() + static_cast<std::ptrdiff_t>(std::min(count, taken.size())), taken.end());
    }
    return waiting;
  };
  int rounds = 0;
  for(; rounds < 8; ++rounds)
  {
    ASSERT_TRUE(synchronise()) << "round " << rounds;
    vez::dispatch::main_loop::pump_until([&] { return !undelivered().empty(); }, std::chrono::seconds(10));
    std::vector<ks::test::received_message_t> const waiting = undelivered();
    if(waiting.empty())
      break;
    for(ks::test::received_message_t const& message : waiting)
    {
      ++delivered[message.mail_from];
      for(std::string const& recipient : message.recipients)
      {
        auto const user = user_of.find(recipient.substr(0, recipient.find(' ')));
        ASSERT_NE(user, user_of.end()) << recipient;
        server->add_message(user->second, "INBOX", message.data, "");
        ASSERT_TRUE(server->doveadm({ "force-resync", "-u", user->second, "INBOX" }));
      }
    }
  }
  manager->source_callbacks.erase(listener);
  std::string const log = capture.text();

  // The redirection to the second account goes out as sent by it (the
  // identity follows the recipient), so its block names only the second
  // address: the second account sends it back to the first once; then the
  // first sees its copy went to the second already, and the exchange ends.
  // The forward goes out as sent by the second account too, and says it was
  // sent automatically: the second account meets the user's own automatic
  // mail and leaves it where it is.
  std::vector<ks::test::received_message_t> to_second;
  std::vector<ks::test::received_message_t> to_first;
  for(ks::test::received_message_t const& message : submission->messages_from(first_address))
    (message.recipients == std::vector<std::string>{ second_address } ? to_second : to_first).push_back(message);
  for(ks::test::received_message_t const& message : submission->messages_from(second_address))
    (message.recipients == std::vector<std::string>{ second_address } ? to_second : to_first).push_back(message);
  EXPECT_EQ(to_second.size(), kind.to_second) << log;
  EXPECT_EQ(to_first.size(), kind.to_first) << log;
  for(ks::test::received_message_t const& message : to_second)
    EXPECT_EQ(message.mail_from, second_address);
  for(ks::test::received_message_t const& message : to_first) {
    EXPECT_EQ(message.recipients, (std::vector<std::string>{ first_address }));
    EXPECT_EQ(message.mail_from, first_address);
  }
  EXPECT_LT(rounds, 8);
  EXPECT_NE(log.find(kind.note), std::string::npos) << log;
  EXPECT_EQ(log.find("Redirection loop detected"), std::string::npos) << log;

  rules_test::stop_scripts_controller(controller, support);
}

} // namespace rules_test
