// The headless core as the shell runs it, against a real IMAP server: it
// starts, synchronises the accounts of "Sources.plist", and stops with every
// connection closed and everything on the disk.
#include "../core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ks::test {
namespace {

class ks_core_dovecot_t : public testing::Test {
protected:
  ks_core_dovecot_t() : support(make_memory_temp_dir("ks-core-sync") + "/") { }
  ~ks_core_dovecot_t() override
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
  static std::string message(int n)
  {
    return "From: Bob <bob@example.org>\r\nTo: anna@example.com\r\nSubject: Note " + std::to_string(n) + "\r\nMessage-ID: <note" +
      std::to_string(n) + "@example.org>\r\n\r\nHello " + std::to_string(n) + ".\r\n";
  }

  struct result_t {
    int status = -1;
    std::string output;
  };
  result_t run(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), { "--support", support, "--ca", server->ca_file() });
    core_process_t process(arguments);
    result_t result;
    for(std::string line = process.line(); !line.empty(); line = process.line())
      result.output += line + "\n";
    int const status = process.wait();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  temp_home_t home;
  std::string support;
  dovecot_t* server = nullptr;
};

TEST_F(ks_core_dovecot_t, starts_synchronises_and_stops_cleanly)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-sync";
  server->add_user(user, "correct horse");
  for(int n = 1; n <= 3; ++n)
    server->add_message(user, "INBOX", message(n), n == 1 ? "S" : "");
  server->add_message(user, "Sent", message(4), "S");
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);

  result_t const first = run({ "sync", "60" });
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("synchronized imap://" + user + "@127.0.0.1\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("messages: 4\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("disconnected\n"), std::string::npos) << first.output;

  // What the run stored is on the disk: a start without the server sees it.
  result_t const offline = run({ "init" });
  EXPECT_EQ(offline.status, 0);
  EXPECT_EQ(offline.output, "messages: 4\n");

  // The next run brings only what is new.
  server->add_message(user, "INBOX", message(5));
  result_t const second = run({ "sync", "60" });
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("messages: 5\n"), std::string::npos) << second.output;
  EXPECT_FALSE(path::exists(support + "Identities.plist.tmp"));
}

// A server that refuses the login: the run ends when its time is up, with
// every connection closed, and says so by its exit status.
TEST_F(ks_core_dovecot_t, a_refused_login_ends_in_time_with_everything_closed)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-refused";
  server->add_user(user, "correct horse");
  server->add_message(user, "INBOX", message(1));
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "wrong", 1);

  result_t const refused = run({ "sync", "5" });
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("messages: 0\n"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("disconnected\n"), std::string::npos) << refused.output;
}

} // namespace
} // namespace ks::test
