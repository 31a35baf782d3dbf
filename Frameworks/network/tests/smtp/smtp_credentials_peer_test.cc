// The credentials a person types, as the submission server receives them:
// for each mechanism (CRAM-MD5, PLAIN on the AUTH line and after it, LOGIN)
// user names and passwords with quotes, backslashes, blanks, literal-looking
// and format text, 8-bit UTF-8 and great length sign in when the server
// holds exactly them, and never appear in the protocol log or on standard
// error.
#include <test_support/smtp_peer.h>

#include <network/credentials.h>
#include <network/net_link.h>
#include <network/smtp.h>
#include <test_support/dovecot.h>
#include <test_support/stderr_capture.h>

#include <network/action.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ks {
namespace {

using test::smtp_peer_t;

struct mechanism_case_t {
  char const* name;      // as the server's log names it
  std::uint64_t retries; // the retry count that puts the mechanism first
};

std::vector<mechanism_case_t> const mechanisms = {
  { "CRAM-MD5", 0 },
  { "PLAIN", 2 }, // with the initial response on the AUTH line
  { "PLAIN", 3 }, // after the server's go-ahead
  { "LOGIN", 4 },
};

class SmtpCredentialsPeer : public testing::Test {
protected:
  void SetUp() override
  {
    peer = smtp_peer_t::shared();
    if(!peer)
    {
      if(test::running_under_ci())
        FAIL() << "The SMTP peer could not be started: " << smtp_peer_t::start_failure();
      GTEST_SKIP() << "The SMTP peer could not be started: " << smtp_peer_t::start_failure();
    }
    net::set_extra_ca_file_for_testing(peer->ca_file());
  }
  void TearDown() override
  {
    set_password_requester(std::move(old_requester));
    net::set_extra_ca_file_for_testing(std::nullopt);
  }

  static std::string log_of(smtp_t const& smtp)
  {
    std::string text;
    for(std::string const& line : smtp.get_log())
      text += line + "\n";
    return text;
  }

  smtp_peer_t* peer = nullptr;
  password_requester_t old_requester;
};

TEST_F(SmtpCredentialsPeer, EveryMechanismSendsExactlyWhatWasTyped)
{
  for(auto const& [user, password] : smtp_peer_t::users())
  {
    for(mechanism_case_t const& mechanism : mechanisms)
    {
      // The peer reads lines of a few hundred bytes at most: longer secrets
      // reach it only through CRAM-MD5, whose answer is short.
      if(password.size() > 300 && mechanism.retries != 0)
        continue;
      SCOPED_TRACE(user + " over " + mechanism.name + " (retry " + std::to_string(mechanism.retries) + ")");
      int requests = 0;
      std::string const typed = password;
      std::function<void(password_request_t const&, password_reply_t)> requester =
        [&requests, typed](password_request_t const&, password_reply_t reply) {
          ++requests;
          reply(typed, no_header_value);
        };
      password_requester_t previous = set_password_requester(requester);
      if(!old_requester)
        old_requester = std::move(previous);

      auto smtp = smtp_t::create();
      smtp->set_hostname("localhost");
      smtp->set_port(std::to_string(peer->smtps_port()) + "s");
      smtp->username = user;
      smtp->tls_required = true;
      smtp->logging_enabled = true;
      auto action = std::make_shared<smtp_action_t>(7, nullptr);
      action->retry_count = mechanism.retries;
      smtp->set_action(action);

      std::size_t const before = peer->auth_log().size();
      int code = -1;
      std::string err;
      {
        test::stderr_capture_t capture;
        code = smtp->authorize();
        err = capture.text();
      }
      EXPECT_EQ(code, 0) << smtp->get_error_string() << "\n" << log_of(*smtp);
      EXPECT_EQ(requests, 1);
      // The server's verdict, after its "(command)" line.
      std::vector<std::string> const lines = peer->auth_log(before);
      std::vector<std::string> verdicts;
      for(std::string const& line : lines)
      {
        if(line.find("(command)") == std::string::npos)
          verdicts.push_back(line);
      }
      EXPECT_EQ(verdicts, std::vector<std::string>{ std::string("1 ") + mechanism.name + " " + user });
      EXPECT_EQ(err.find(password), std::string::npos) << err;
      std::string const log = log_of(*smtp);
      EXPECT_EQ(log.find(password), std::string::npos) << log;
      smtp->disconnect();
    }
  }
}

// A wrong password is refused by every mechanism, and the user is asked
// again with the server's reason: never a silent loop, never a hang. The
// requester stands for the application's: it gives the password typed
// before until the connection names it as the one refused, and then the
// user, who cancels.
TEST_F(SmtpCredentialsPeer, WrongPasswordAsksAgainWithTheServersReason)
{
  for(char const* wrong : { "wrong \"one\"", "pässwörd", "secret " })
  {
    SCOPED_TRACE(wrong);
    std::vector<password_request_t> asked;
    password_requester_t previous = set_password_requester([&](password_request_t const& request, password_reply_t reply) {
      if(request.previous_password != wrong)
        return reply(wrong, no_header_value);
      asked.push_back(request);
      reply("", "cancelled");
    });
    if(!old_requester)
      old_requester = std::move(previous);
    auto smtp = smtp_t::create();
    smtp->set_hostname("localhost");
    smtp->set_port(std::to_string(peer->smtps_port()) + "s");
    smtp->username = "alice";
    smtp->tls_required = true;
    smtp->logging_enabled = true;
    smtp->set_action(std::make_shared<smtp_action_t>(7, nullptr));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(smtp->authorize(), result_code::password_cancelled) << smtp->get_error_string() << "\n" << log_of(*smtp);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].error.find("535"), std::string::npos) << asked[0].error;
    EXPECT_EQ(asked[0].error.find(wrong), std::string::npos) << asked[0].error;
    EXPECT_EQ(log_of(*smtp).find(wrong), std::string::npos) << log_of(*smtp);
    smtp->disconnect();
  }
}

// A line break or NUL pasted into a password or user name cannot travel in
// any of the mechanisms' forms: it is refused with a clear message before
// any AUTH command goes out.
TEST_F(SmtpCredentialsPeer, LineBreakOrNulIsRefusedBeforeAnythingGoesOut)
{
  struct case_t {
    char const* name;
    std::string user;
    std::string password;
  };
  std::vector<case_t> const cases = {
    { "CR LF and a command", "alice", "secret\r\nRSET" },
    { "a trailing line feed, as pasted", "alice", "secret\n" },
    { "a NUL", "alice", std::string("sec\0ret", 7) },
    { "a user name with CR LF", "alice\r\nRSET", "secret" },
    { "a user name with a NUL", std::string("alice\0bob", 9), "secret" },
  };
  for(case_t const& c : cases)
  {
    for(mechanism_case_t const& mechanism : mechanisms)
    {
      SCOPED_TRACE(std::string(c.name) + " over " + mechanism.name);
      int requests = 0;
      password_requester_t previous = set_password_requester([&](password_request_t const&, password_reply_t reply) {
        ++requests;
        reply(c.password, no_header_value);
      });
      if(!old_requester)
        old_requester = std::move(previous);
      auto smtp = smtp_t::create();
      smtp->set_hostname("localhost");
      smtp->set_port(std::to_string(peer->smtps_port()) + "s");
      smtp->username = c.user;
      smtp->tls_required = true;
      auto action = std::make_shared<smtp_action_t>(7, nullptr);
      action->retry_count = mechanism.retries;
      smtp->set_action(action);
      std::size_t const before = peer->auth_log().size();
      EXPECT_EQ(smtp->authorize(), result_code::no_password) << smtp->get_error_string();
      EXPECT_EQ(smtp->get_error_string(),
        "The user name or password holds a line break or NUL character and cannot be sent to the server.");
      EXPECT_EQ(requests, 1);
      smtp->disconnect();
      EXPECT_EQ(peer->auth_log(before), std::vector<std::string>{});
    }
  }
}

} // namespace
} // namespace ks
