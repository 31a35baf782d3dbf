// The headless core against a real IMAP server that it cannot use as it
// stands: a server certificate nobody trusts, no keyring to read the
// password from. Each synchronisation ends at once with the reason (the
// host and the certificate problem; no keyring) instead of waiting out its
// limit, and the account stays offline until it is taken online.
#include "../core_process.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace ks::test {
namespace {

using testing::HasSubstr;

class ks_core_refusals_t : public testing::Test {
protected:
  ks_core_refusals_t() : support(make_memory_temp_dir("ks-core-refusals") + "/") { }
  ~ks_core_refusals_t() override
  {
    ::unsetenv("KS_CORE_PASSWORD");
    remove_tree(support);
  }

  void write_account(std::string const& user)
  {
    plist::dictionary_t const account{ { "serverURL", "imap://" + user + "@127.0.0.1" }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
      plist::plist_format_xml));
  }

  using result_t = core_result_t;
  // `trusted`: the run trusts the server's CA (--ca).
  result_t run(std::vector<std::string> arguments, bool trusted, std::vector<std::string> const& unset = {})
  {
    arguments.insert(arguments.begin(), { "--support", support });
    if(trusted)
      arguments.insert(arguments.begin(), { "--ca", server->ca_file() });
    return run_core(arguments, support + "stderr.txt", unset);
  }

  temp_home_t home;
  std::string support;
  dovecot_t* server = nullptr;
};

// "Promptly": far below the 60 s the runs are given.
constexpr std::chrono::seconds prompt{20};

TEST_F(ks_core_refusals_t, an_unverified_certificate_ends_the_sync_at_once_naming_host_and_problem)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-untrusted";
  std::string const url = "imap://" + user + "@127.0.0.1";
  server->add_user(user, "correct horse");
  server->add_message(user, "INBOX", "From: bob@example.org\r\nSubject: Hi\r\n\r\nHello.\r\n");
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);

  // The server's CA is not among the system's: nobody vouches for it.
  result_t const refused = run({ "sync", "60" }, false);
  EXPECT_EQ(refused.status, 1) << refused.output << refused.errors;
  EXPECT_LT(refused.took, prompt);
  EXPECT_THAT(refused.output, HasSubstr("not synchronized " + url + ": The certificate of 127.0.0.1 could not be verified: "));
  EXPECT_THAT(refused.output, HasSubstr("messages: 0\ndisconnected\n"));
  EXPECT_THAT(refused.errors, HasSubstr("Error: The certificate of 127.0.0.1 could not be verified: "));
  EXPECT_THAT(refused.errors, HasSubstr("(account “" + user + "@127.0.0.1”, " + url + ")"));
  EXPECT_THAT(refused.errors, testing::Not(HasSubstr("terminated during action")));

  // Trusted now, the account is still offline until the user says so, and
  // the run says that at once too; taken online it synchronises.
  result_t const offline = run({ "sync", "60" }, true);
  EXPECT_EQ(offline.status, 1);
  EXPECT_LT(offline.took, prompt);
  EXPECT_THAT(offline.output, HasSubstr("not synchronized " + url + ": The account “" + user + "@127.0.0.1” (" + url + ") is offline"));
  ASSERT_EQ(run({ "online", url }, true).status, 0);
  result_t const synchronized = run({ "sync", "60" }, true);
  EXPECT_EQ(synchronized.status, 0) << synchronized.output << synchronized.errors;
  EXPECT_THAT(synchronized.output, HasSubstr("messages: 1\n"));
}

// No Secret Service on a session bus: the password cannot come, and the
// run says so at once instead of ending in a silent time-out.
TEST_F(ks_core_refusals_t, no_keyring_ends_the_sync_at_once_saying_so)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-no-keyring";
  std::string const url = "imap://" + user + "@127.0.0.1";
  server->add_user(user, "correct horse");
  write_account(user);

  result_t const refused = run({ "sync", "60" }, true, { "DBUS_SESSION_BUS_ADDRESS", "KS_CORE_PASSWORD", "DISPLAY" });
  EXPECT_EQ(refused.status, 1) << refused.output << refused.errors;
  EXPECT_LT(refused.took, prompt);
  EXPECT_THAT(refused.output, HasSubstr("not synchronized " + url + ": No keyring: the password of " + user + " on 127.0.0.1 cannot be read"));
  EXPECT_THAT(refused.errors, HasSubstr("Error: No keyring: "));
  EXPECT_THAT(refused.errors, HasSubstr("(account “" + user + "@127.0.0.1”, " + url + ")"));
}

// A message without a subject lists with an empty subject, never with the
// store's marker for a missing value.
TEST_F(ks_core_refusals_t, a_missing_value_is_printed_as_nothing)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-no-subject";
  server->add_user(user, "correct horse");
  server->add_message(user, "INBOX", "From: bob@example.org\r\nMessage-ID: <plain@example.org>\r\n\r\nNo subject.\r\n");
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  ASSERT_EQ(run({ "sync", "60" }, true).status, 0);

  result_t const listed = run({ "list" }, true);
  EXPECT_EQ(listed.status, 0);
  // Mailbox, subject (none) and the server's flags.
  EXPECT_THAT(listed.output, testing::StartsWith("INBOX\t\t"));
  EXPECT_THAT(listed.output, testing::Not(HasSubstr(no_header_value)));
}

} // namespace
} // namespace ks::test
