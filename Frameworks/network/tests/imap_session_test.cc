// The IMAP session frame: tags, the greeting and STARTTLS, the choice and
// order of authentication mechanisms, ID, and LOGOUT. Recorded transcripts
// where the server's answers are fixed; a scripted server where TLS matters.
#include "connection_test_support.h"
#include <test_support/fake_server.h>
#include "imap_test_support.h"

#include <network/credentials.h>
#include <network/net_link.h>

#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/certificates.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ks {
namespace {

using test::fake_peer_t;
using test::fake_server_t;
using test::log_has;
using test::log_text;
using test::replaying_client;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Answers password requests from a list and remembers what was asked.
class password_script_t {
public:
  explicit password_script_t(std::vector<std::string> answers) : _answers(std::move(answers))
  {
    _old = set_password_requester([this](password_request_t const& request, password_reply_t reply) {
      std::lock_guard<std::mutex> lock(_mutex);
      _previous.push_back(request.previous_password);
      std::size_t const index = std::min(_previous.size(), _answers.size()) - 1;
      reply(_answers[index], no_header_value);
    });
  }
  ~password_script_t() { set_password_requester(std::move(_old)); }

  std::vector<std::string> previous_passwords()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _previous;
  }

private:
  std::vector<std::string> _answers;
  std::vector<std::string> _previous;
  std::mutex _mutex;
  password_requester_t _old;
};

void offer(imap_t& c, std::string const& capabilities)
{
  c.set_response(capabilities);
  c.parse_capabilities();
}

// A client of "ada" that replays the transcript, over TLS or not, after the
// server offered these capabilities: ready to log in.
std::shared_ptr<imap_t> client_logging_in(std::string const& transcript, bool tls, std::string const& capabilities)
{
  auto c = replaying_client(transcript);
  c->username = "ada";
  if(tls)
    connection_test_access::set_tls_active(*c);
  offer(*c, capabilities);
  return c;
}

TEST(ImapSession, TagsTakeTheirLetterFromTheAction)
{
  struct case_t {
    std::int32_t kind;
    char const* tag;
  } const cases[] = {
    { -1, "O0" }, { action_kind::disconnect, "R0" }, { action_kind::idle, "S0" },
    { action_kind::list_mailboxes, "A0" }, { action_kind::synchronize_mailbox, "C0" }, { action_kind::rename_mailbox, "M0" },
  };
  for(case_t const& each : cases)
  {
    auto c = imap_t::create();
    c->tls_required = false;
    c->replay_for_testing("");
    if(each.kind >= 0)
      c->set_action(std::make_shared<imap_action_t>(each.kind, "INBOX"));
    std::string tag;
    ASSERT_EQ(c->write_command(tag, "NOOP"), 0);
    EXPECT_EQ(tag, each.tag);
    EXPECT_EQ(c->get_latest_command(), std::string(each.tag) + " NOOP");
    c->write_command(tag, "NOOP");
    EXPECT_EQ(tag.substr(1), "1");
  }
}

TEST(ImapSession, AfterLoginCapabilitiesAreReadAgainAndIdIsSent)
{
  password_script_t passwords({ "secret" });
  for(char const* host : { "imap.example.org", "imap.mail.yahoo.com" })
  {
    auto c = replaying_client("C0 OK Logged in\r\n"
                              "* CAPABILITY IMAP4rev1 ID IDLE\r\nC1 OK\r\n"
                              "* ID (\"name\" \"Dovecot\")\r\nC2 OK\r\n");
    c->set_hostname(host);
    c->username = "ada";
    offer(*c, "IMAP4rev1 AUTH=PLAIN SASL-IR ID");
    ASSERT_EQ(c->authorize(), 0) << c->get_error_string();
    EXPECT_TRUE(c->is_authenticated());
    EXPECT_THAT(c->get_capabilities(), ElementsAre("ID", "IDLE", "IMAP4REV1"));
    std::string const id = c->get_latest_command();
    EXPECT_THAT(id, HasSubstr("C2 ID (\"name\" \"Kestrion\" \"version\" \"r"));
    EXPECT_THAT(id, HasSubstr("\"vendor\" \"Zorvath Software\" \"contact\" \""));
    if(std::string(host) == "imap.mail.yahoo.com")
      EXPECT_THAT(id, HasSubstr("\"oauth\" \"hqfnbru_q3\""));
    else
      EXPECT_THAT(id, Not(HasSubstr("\"oauth\"")));

    std::string const log = log_text(*c);
    EXPECT_THAT(log, HasSubstr("C: C0 AUTHENTICATE PLAIN ••••••••••\n"));
    EXPECT_THAT(log, Not(HasSubstr(connection_t::construct_plain_login_string("ada", "secret"))));
  }
}

// A server that offers ID and refuses it: the ID is only information for
// the server, and the login stands. Failed for it, every connection of the
// account logged in and was refused again, and nothing ever synchronised.
// A throttled refusal still says the account must wait.
TEST(ImapSession, AnIdTheServerRefusesLeavesTheLoginStanding)
{
  password_script_t passwords({ "secret", "secret", "secret" });
  struct case_t {
    char const* answer;
    int code;
  };
  for(case_t const& each : { case_t{ "C2 BAD Error in IMAP command: Unknown command.\r\n", 0 },
         case_t{ "C2 NO not now\r\n", 0 }, case_t{ "C2 NO Request is throttled\r\n", imap_code::temporary } })
  {
    SCOPED_TRACE(each.answer);
    auto c = replaying_client(std::string("C0 OK Logged in\r\n* CAPABILITY IMAP4rev1 ID IDLE\r\nC1 OK\r\n") + each.answer
      + "C3 OK\r\n");
    c->username = "ada";
    offer(*c, "IMAP4rev1 AUTH=PLAIN SASL-IR ID");
    ASSERT_EQ(c->authorize(), each.code) << c->get_error_string();
    EXPECT_THAT(c->get_latest_command(), HasSubstr("C2 ID ("));
    if(each.code != 0)
      continue;
    EXPECT_TRUE(c->is_authenticated());
    EXPECT_THAT(c->get_capabilities(), ElementsAre("IDLE", "IMAP4REV1"));
    EXPECT_THAT(log_text(*c), HasSubstr("Warning: The server refused ID"));
    // The connection is in step: the next command is answered.
    EXPECT_EQ(c->write_command_and_read_responses("NOOP"), 0) << c->get_error_string();
  }
}

TEST(ImapSession, LoginHidesTheUserNameToo)
{
  password_script_t passwords({ "p\"w" });
  auto c = replaying_client("C0 OK\r\n* CAPABILITY IMAP4rev1\r\nC1 OK\r\n");
  c->username = "ada.lovelace";
  offer(*c, "IMAP4rev1");
  ASSERT_EQ(c->authorize(), 0) << c->get_error_string();
  EXPECT_THAT(log_text(*c), HasSubstr("C: C0 LOGIN ••••••••••\n"));
  EXPECT_THAT(log_text(*c), Not(HasSubstr("ada.lovelace")));
  EXPECT_EQ(c->get_latest_command(), "C1 CAPABILITY");
}

// A server that repeats what it was sent in its refusal must not put the
// password back into the protocol log or the error text the user is shown:
// neither as typed, nor quoted as LOGIN sent it, nor in the Base64 of PLAIN.
TEST(ImapSession, ASecretTheServerEchoesStaysHidden)
{
  std::string const password = "hunter2!x";
  std::string const quoted_password = "\"pa ss\\\"wd\"";
  std::string const plain = connection_t::construct_plain_login_string("ada", password);
  struct case_t {
    char const* name;
    std::string password;
    char const* capabilities;
    std::string transcript;
    std::string hidden;
  } const cases[] = {
    { "LOGIN, the password as typed", password, "IMAP4rev1",
      "C0 NO [AUTHENTICATIONFAILED] Wrong password " + password + " for ada\r\n", password },
    { "LOGIN, the password quoted", "pa ss\"wd", "IMAP4rev1",
      "C0 BAD Invalid arguments: ada " + quoted_password + "\r\n", quoted_password },
    { "LOGIN, in an untagged line", password, "IMAP4rev1",
      "* NO Login with [" + password + "] refused\r\nC0 NO [AUTHENTICATIONFAILED] Failed.\r\n", password },
    { "PLAIN, its Base64", password, "IMAP4rev1 AUTH=PLAIN SASL-IR",
      "C0 BAD Invalid base64 " + plain + "\r\n", plain },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    password_script_t passwords({ each.password });
    auto c = replaying_client(each.transcript);
    c->username = "ada";
    c->get_action()->suppress_password_requester = true;
    offer(*c, each.capabilities);
    EXPECT_NE(c->authorize(), 0);
    std::string const log = log_text(*c);
    EXPECT_THAT(log, Not(HasSubstr(each.hidden)));
    EXPECT_THAT(c->get_error_string(), Not(HasSubstr(each.hidden)));
    EXPECT_FALSE(c->get_error_string().empty());
    // The rest of the server's words stay readable.
    EXPECT_THAT(log, HasSubstr("S: C0 "));
    EXPECT_THAT(log, HasSubstr("••••••••••"));
  }
}

// Nothing to sign in with: no retry can change that, so the account stops
// at once with the reason (code 8). A code for a passing failure had every
// action of the account log in again and again and ask about it, each.
TEST(ImapSession, LoginDisabledWithoutAMechanism)
{
  vez::defaults::set("KsIMAPForcePlainLogin", true);
  password_script_t passwords({ "tanstaaf" });
  auto c = replaying_client("");
  offer(*c, "IMAP4rev1 LOGINDISABLED");
  EXPECT_EQ(c->authorize(), result_code::no_password);
  EXPECT_EQ(c->get_error_string(),
    "Cannot log in since LOGINDISABLED (no plain text login allowed) is reported by the server, and it offers no other "
    "way to sign in that keeps the password secret on this unencrypted connection. Turn on SSL for this account.");
  auto encrypted = replaying_client("");
  connection_test_access::set_tls_active(*encrypted);
  offer(*encrypted, "IMAP4rev1 LOGINDISABLED AUTH=GSSAPI");
  EXPECT_EQ(encrypted->authorize(), result_code::no_password);
  EXPECT_EQ(encrypted->get_error_string(),
    "Cannot log in since LOGINDISABLED (no plain text login allowed) is reported by the server, and it offers no other "
    "way to sign in that Kestrion can use.");
  EXPECT_TRUE(test::commands_of(*encrypted).empty());

  // Forced LOGIN is never used where the server disables it.
  auto plain = replaying_client("C0 OK\r\n* CAPABILITY IMAP4rev1\r\nC1 OK\r\n");
  offer(*plain, "IMAP4rev1 LOGINDISABLED AUTH=PLAIN SASL-IR");
  EXPECT_EQ(plain->authorize(), 0);
  EXPECT_THAT(log_text(*plain), HasSubstr("C: C0 AUTHENTICATE PLAIN ••••"));

  auto forced = replaying_client("C0 OK\r\n* CAPABILITY IMAP4rev1\r\nC1 OK\r\n");
  offer(*forced, "IMAP4rev1 AUTH=PLAIN SASL-IR");
  EXPECT_EQ(forced->authorize(), 0);
  EXPECT_THAT(log_text(*forced), HasSubstr("C: C0 LOGIN ••••"));
  vez::defaults::remove("KsIMAPForcePlainLogin");
}

TEST(ImapSession, RejectedPasswordIsAskedForAgain)
{
  password_script_t passwords({ "wrong", "right" });
  auto c = replaying_client("C0 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
                            "C1 OK\r\n* CAPABILITY IMAP4rev1\r\nC2 OK\r\n");
  offer(*c, "IMAP4rev1 AUTH=PLAIN SASL-IR");
  ASSERT_EQ(c->authorize(), 0) << c->get_error_string();
  EXPECT_THAT(passwords.previous_passwords(), ElementsAre("", "wrong"));
}

TEST(ImapSession, SuppressedRequesterEndsWithCode11)
{
  password_script_t passwords({ "wrong" });
  auto c = replaying_client("C0 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  c->get_action()->suppress_password_requester = true;
  offer(*c, "IMAP4rev1 AUTH=PLAIN SASL-IR");
  EXPECT_EQ(c->authorize(), 11);
  EXPECT_THAT(passwords.previous_passwords(), ElementsAre(""));
  EXPECT_FALSE(c->get_error_string().empty());

  // An ALERT to a login is shown to the user instead of asking again.
  auto alert = replaying_client("C0 NO [ALERT] Your account is locked.\r\n");
  offer(*alert, "IMAP4rev1 AUTH=PLAIN SASL-IR");
  EXPECT_EQ(alert->authorize(), 11);
  EXPECT_THAT(alert->get_error_string(), HasSubstr("Your account is locked."));
}

TEST(ImapSession, EndlessRejectionsEnd)
{
  password_script_t passwords({ "a", "b" });
  std::string transcript;
  for(int i = 0; i < 30; ++i)
    transcript += "C" + std::to_string(i) + " NO [AUTHENTICATIONFAILED] no\r\n";
  auto c = replaying_client(transcript);
  offer(*c, "IMAP4rev1 AUTH=PLAIN SASL-IR");
  EXPECT_EQ(c->authorize(), imap_code::no);
  EXPECT_EQ(c->get_error_string(), "Authentication did not succeed after 20 attempts.");
}

TEST(ImapSession, XOAuth2ErrorReportIsRead)
{
  std::vector<std::string> previous;
  access_token_source_t old = set_access_token_source([&](access_token_request_t const& request, access_token_reply_t reply) {
    previous.push_back(request.previous_token);
    if(request.previous_token.empty())
      reply("token-1", no_header_value, "");
    else
      reply("", "denied", "access_denied");
  });
  auto c = replaying_client("+ eyJzdGF0dXMiOiI0MDEifQ==\r\nC0 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
  c->oauth2_settings = std::make_shared<oauth2_settings_t const>();
  offer(*c, "IMAP4rev1 AUTH=XOAUTH2 AUTH=PLAIN SASL-IR");
  EXPECT_EQ(c->authorize(), result_code::password_cancelled);
  EXPECT_THAT(previous, ElementsAre("", "token-1"));
  EXPECT_EQ(c->get_error_string(), "OAUTH2 error is {\"status\":\"401\"} (1001)");
  EXPECT_THAT(log_text(*c), HasSubstr("C: C0 AUTHENTICATE XOAUTH2 ••••••••••\n"));
  set_access_token_source(std::move(old));

  // Without OAuth2 settings of the account the offer is not taken up.
  password_script_t passwords({ "secret" });
  auto plain = replaying_client("C0 OK\r\n* CAPABILITY IMAP4rev1\r\nC1 OK\r\n");
  offer(*plain, "IMAP4rev1 AUTH=XOAUTH2 AUTH=PLAIN SASL-IR");
  EXPECT_EQ(plain->authorize(), 0);
  EXPECT_THAT(log_text(*plain), HasSubstr("C: C0 AUTHENTICATE PLAIN ••••"));
}

// A server that offers XOAUTH2 and refuses it as a mechanism (BAD, or NO
// before the token was sent): an OAuth2 account has nothing else to sign in
// with (its token is never sent as a password), so it stops at once with
// the reason instead of a login refused the same way at every retry.
TEST(ImapSession, AnXOAuth2TheServerRefusesStopsTheAccount)
{
  std::vector<std::string> previous;
  access_token_source_t old = set_access_token_source([&](access_token_request_t const& request, access_token_reply_t reply) {
    previous.push_back(request.previous_token);
    reply("token-1", no_header_value, "");
  });
  struct case_t {
    char const* capabilities;
    char const* transcript;
    std::vector<std::string> commands;
  } const cases[] = {
    { "IMAP4rev1 AUTH=XOAUTH2 AUTH=PLAIN SASL-IR", "C0 BAD Unsupported authentication mechanism.\r\n",
      { "AUTHENTICATE XOAUTH2 ••••••••••" } },
    { "IMAP4rev1 AUTH=XOAUTH2 AUTH=PLAIN", "C0 NO [CANNOT] XOAUTH2 is turned off\r\n", { "AUTHENTICATE XOAUTH2" } },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.capabilities);
    previous.clear();
    auto c = replaying_client(each.transcript);
    connection_test_access::set_tls_active(*c);
    c->oauth2_settings = std::make_shared<oauth2_settings_t const>();
    offer(*c, each.capabilities);
    EXPECT_EQ(c->authorize(), result_code::no_password) << c->get_error_string();
    EXPECT_EQ(test::commands_of(*c), each.commands);
    EXPECT_THAT(previous, ElementsAre(""));
    EXPECT_THAT(c->get_error_string(), HasSubstr("XOAUTH2"));
  }
  set_access_token_source(std::move(old));
}

TEST(ImapSession, TwoStepMechanismsNeedTheirContinuation)
{
  password_script_t passwords({ "tanstaaftanstaaf" });
  // The challenge and answer of RFC 2195.
  auto cram = replaying_client("+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"
                               "C0 OK CRAM-MD5 authentication successful\r\n"
                               "* CAPABILITY IMAP4rev1\r\nC1 OK\r\n");
  cram->username = "tim";
  offer(*cram, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN");
  ASSERT_EQ(cram->authorize(), 0) << cram->get_error_string();
  EXPECT_THAT(log_text(*cram), HasSubstr("C: C0 AUTHENTICATE CRAM-MD5\n"));
  EXPECT_THAT(log_text(*cram), HasSubstr("C: ••••••••••\n"));
  EXPECT_THAT(log_text(*cram), Not(HasSubstr("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw")));

  auto plain = replaying_client("+ \r\nC0 OK\r\n* CAPABILITY IMAP4rev1\r\nC1 OK\r\n");
  offer(*plain, "IMAP4rev1 AUTH=PLAIN");
  ASSERT_EQ(plain->authorize(), 0) << plain->get_error_string();

  auto missing = replaying_client("C0 OK no challenge\r\n");
  offer(*missing, "IMAP4rev1 AUTH=CRAM-MD5");
  EXPECT_EQ(missing->authorize(), result_code::internal);
  EXPECT_EQ(missing->get_error_string(), "Missing continuation request for authentication (CRAM-MD5).");
}

// A server that offers a mechanism and refuses it (turned off by its
// administrator, a proxy in front that does not know it) before it saw any
// secret, or refuses the way the secret came (BAD): the login goes on with
// the next mechanism that keeps the password as safe as the link does,
// without asking for the password, which nobody found wrong. Over a link
// that is not encrypted no mechanism that sends the password as it is takes
// over; with nothing left the account is told why at once (code 8, which
// stops it with the reason) instead of a login refused the same way at
// every retry. A password refused after it was sent is asked for again.
TEST(ImapSession, ARefusedMechanismGivesWayToTheNextSafeOne)
{
  std::string const challenge = "+ PDEyMzQ1QGV4YW1wbGUub3JnPg==\r\n";
  std::string const logged_in = "* CAPABILITY IMAP4rev1\r\n";
  struct case_t {
    char const* name;
    bool tls;
    char const* capabilities;
    std::string transcript;
    int code;
    std::vector<std::string> commands;
    std::vector<std::string> previous_passwords; // each pass's; "" where none was found wrong
    char const* error; // part of the error text of a failure
  } const cases[] = {
    { "CRAM-MD5 answered BAD, over TLS", true, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR",
      "C0 BAD Unsupported authentication mechanism.\r\nC1 OK\r\n" + logged_in + "C2 OK\r\n", 0,
      { "AUTHENTICATE CRAM-MD5", "AUTHENTICATE PLAIN ••••••••••", "CAPABILITY" }, { "", "" }, "" },
    { "CRAM-MD5 answered NO before its challenge, over TLS", true, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR",
      "C0 NO [CANNOT] CRAM-MD5 is turned off\r\nC1 OK\r\n" + logged_in + "C2 OK\r\n", 0,
      { "AUTHENTICATE CRAM-MD5", "AUTHENTICATE PLAIN ••••••••••", "CAPABILITY" }, { "", "" }, "" },
    { "CRAM-MD5 and PLAIN answered BAD, LOGIN disabled, over TLS", true,
      "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN LOGINDISABLED", "C0 BAD no\r\nC1 BAD no\r\n", 8,
      { "AUTHENTICATE CRAM-MD5", "AUTHENTICATE PLAIN" }, { "", "" }, "refused" },
    { "CRAM-MD5 answered BAD, unencrypted", false, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN",
      "C0 BAD Unsupported authentication mechanism.\r\n", 8, { "AUTHENTICATE CRAM-MD5" }, { "" }, "SSL" },
    { "CRAM-MD5 answered NO before its challenge, unencrypted", false, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN",
      "C0 NO [CANNOT] CRAM-MD5 is turned off\r\n", 8, { "AUTHENTICATE CRAM-MD5" }, { "" }, "SSL" },
    { "CRAM-MD5's answer refused as BAD, unencrypted", false, "IMAP4rev1 AUTH=CRAM-MD5",
      challenge + "C0 BAD Invalid base64 data\r\n", 8, { "AUTHENTICATE CRAM-MD5", "••••••••••" }, { "" }, "SSL" },
    { "CRAM-MD5's answer refused as NO, unencrypted: the password", false, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN",
      challenge + "C0 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n" + challenge + "C1 OK\r\n" + logged_in
        + "C2 OK\r\n",
      0, { "AUTHENTICATE CRAM-MD5", "••••••••••", "AUTHENTICATE CRAM-MD5", "••••••••••", "CAPABILITY" },
      { "", "secret" }, "" },
    // Over TLS a refused password makes way for the next mechanism (a server
    // may keep no CRAM-MD5 secret); where none is left it was the password.
    { "the password refused by CRAM-MD5 and PLAIN, LOGIN disabled, over TLS", true,
      "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR LOGINDISABLED",
      challenge + "C0 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
        + "C1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
        + "* CAPABILITY IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR LOGINDISABLED\r\nC2 OK\r\n" + challenge
        + "C3 OK\r\n" + logged_in + "C4 OK\r\n",
      0,
      { "AUTHENTICATE CRAM-MD5", "••••••••••", "AUTHENTICATE PLAIN ••••••••••", "CAPABILITY", "AUTHENTICATE CRAM-MD5",
        "••••••••••", "CAPABILITY" },
      { "", "", "", "secret" }, "" },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    password_script_t passwords({ "secret" });
    auto c = client_logging_in(each.transcript, each.tls, each.capabilities);
    EXPECT_EQ(c->authorize(), each.code) << c->get_error_string();
    EXPECT_EQ(test::commands_of(*c), each.commands);
    EXPECT_EQ(passwords.previous_passwords(), each.previous_passwords);
    if(each.code != 0)
      EXPECT_THAT(c->get_error_string(), HasSubstr(each.error));
  }
}

// A server whose sign-in service is away for a moment (NO [UNAVAILABLE], a
// refusal that says "temporarily", or BYE [UNAVAILABLE] as it shuts down)
// has found neither the password nor the mechanism wrong: over TLS too the
// login ends as a passing failure, for the account to retry later, with
// the password asked for once and no other mechanism tried. CRAM-MD5 took
// such an answer for a refusal of itself, like PLAIN's BAD: the next
// mechanism took over, and with LOGIN disabled the password was asked for
// again as if it were wrong.
TEST(ImapSession, ATemporaryFailureOfALoginOverTlsIsForLater)
{
  std::string const challenge = "+ PDEyMzQ1QGV4YW1wbGUub3JnPg==\r\n";
  struct case_t {
    char const* name;
    char const* capabilities;
    std::string transcript;
    std::vector<std::string> commands;
    char const* reason; // part of the error text
  } const cases[] = {
    { "CRAM-MD5, NO [UNAVAILABLE]", "IMAP4rev1 AUTH=CRAM-MD5 LOGINDISABLED",
      challenge + "C0 NO [UNAVAILABLE] Temporary authentication failure.\r\n", { "AUTHENTICATE CRAM-MD5", "••••••••••" },
      "Temporary authentication failure." },
    { "CRAM-MD5, NO temporarily", "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR",
      challenge + "C0 NO Authentication temporarily unavailable\r\n", { "AUTHENTICATE CRAM-MD5", "••••••••••" },
      "temporarily unavailable" },
    { "CRAM-MD5, BYE [UNAVAILABLE]", "IMAP4rev1 AUTH=CRAM-MD5 LOGINDISABLED",
      challenge + "* BYE [UNAVAILABLE] Server shutting down.\r\n", { "AUTHENTICATE CRAM-MD5", "••••••••••" },
      "Server shutting down." },
    { "PLAIN, NO [UNAVAILABLE]", "IMAP4rev1 AUTH=PLAIN SASL-IR LOGINDISABLED",
      "C0 NO [UNAVAILABLE] Temporary authentication failure.\r\n", { "AUTHENTICATE PLAIN ••••••••••" },
      "Temporary authentication failure." },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    password_script_t passwords({ "secret" });
    auto c = client_logging_in(each.transcript, true, each.capabilities);
    EXPECT_EQ(c->authorize(), imap_code::temporary) << c->get_error_string();
    EXPECT_EQ(test::commands_of(*c), each.commands);
    EXPECT_THAT(passwords.previous_passwords(), ElementsAre(""));
    EXPECT_THAT(c->get_error_string(), HasSubstr(each.reason));
  }
}

// A server that offers SASL-IR and refuses PLAIN with its initial response
// (BAD: it takes none, or none for PLAIN) is sent PLAIN again without one
// on that connection, over TLS and without it (the same secret the link
// has already carried). Refused, PLAIN failed every login without TLS and
// gave way to LOGIN with it. A password refused afterwards is asked for
// again at once.
TEST(ImapSession, AnInitialResponseTheServerRefusesIsSentAsAContinuation)
{
  std::string const logged_in = "* CAPABILITY IMAP4rev1\r\n";
  struct case_t {
    char const* name;
    bool tls;
    std::string transcript;
    std::vector<std::string> commands;
    std::vector<std::string> previous_passwords;
  } const cases[] = {
    { "over TLS", true, "C0 BAD Initial response not allowed\r\n+ \r\nC1 OK\r\n" + logged_in + "C2 OK\r\n",
      { "AUTHENTICATE PLAIN ••••••••••", "AUTHENTICATE PLAIN", "••••••••••", "CAPABILITY" }, { "" } },
    { "unencrypted", false, "C0 BAD Initial response not allowed\r\n+ \r\nC1 OK\r\n" + logged_in + "C2 OK\r\n",
      { "AUTHENTICATE PLAIN ••••••••••", "AUTHENTICATE PLAIN", "••••••••••", "CAPABILITY" }, { "" } },
    { "unencrypted, then the password refused", false,
      "C0 BAD Initial response not allowed\r\n+ \r\nC1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
      "+ \r\nC2 OK\r\n" + logged_in + "C3 OK\r\n",
      { "AUTHENTICATE PLAIN ••••••••••", "AUTHENTICATE PLAIN", "••••••••••", "AUTHENTICATE PLAIN", "••••••••••",
        "CAPABILITY" },
      { "", "secret" } },
  };
  for(case_t const& each : cases)
  {
    SCOPED_TRACE(each.name);
    password_script_t passwords({ "secret" });
    auto c = client_logging_in(each.transcript, each.tls, "IMAP4rev1 AUTH=PLAIN SASL-IR");
    EXPECT_EQ(c->authorize(), 0) << c->get_error_string();
    EXPECT_EQ(test::commands_of(*c), each.commands);
    EXPECT_EQ(passwords.previous_passwords(), each.previous_passwords);
    EXPECT_TRUE(log_has(*c, "Warning: The server refused PLAIN with its initial response")) << log_text(*c);
  }
}

TEST(ImapSession, LogoutWaitsAsLongAsTheWritesMay)
{
  struct case_t {
    std::int32_t kind;
    std::uint64_t write_timeout;
    char const* logged;
  } const cases[] = {
    { action_kind::synchronize_mailbox, 120, "Trying to disconnect nicely (30)..." },
    { action_kind::synchronize_mailbox, 6, "Trying to disconnect nicely (4)..." },
    { action_kind::synchronize_mailbox, 40, "Trying to disconnect nicely (20)..." },
    { action_kind::disconnect, 6, "Trying to disconnect nicely (30)..." },
  };
  for(case_t const& each : cases)
  {
    auto c = replaying_client(std::string("* BYE Logging out\r\n") + (each.kind == action_kind::disconnect ? "R0" : "C0")
      + " OK Logout completed.\r\n", each.kind);
    c->write_timeout = each.write_timeout;
    c->disconnect();
    EXPECT_TRUE(log_has(*c, each.logged)) << log_text(*c);
    EXPECT_EQ(c->write_timeout, each.write_timeout) << "restored afterwards";
    EXPECT_FALSE(c->is_connected());
    EXPECT_FALSE(log_has(*c, "Logout error should not happen"));
  }
}

TEST(ImapSession, PreauthNeedsEncryptionAndConsent)
{
  auto c = replaying_client("* PREAUTH [CAPABILITY IMAP4rev1] Logged in as ada\r\n");
  c->tls_required = true;
  ASSERT_EQ(c->read_and_parse_responses("*", false), 0);
  EXPECT_FALSE(c->is_authenticated());
  EXPECT_TRUE(log_has(*c, "Warning: PREAUTH attempted on an unencrypted connection."));

  // Without KsAllowPREAUTH a login follows even on a PREAUTH greeting.
  auto plain = replaying_client("* PREAUTH Logged in as ada\r\n");
  ASSERT_EQ(plain->read_and_parse_responses("*", false), 0);
  EXPECT_FALSE(plain->is_authenticated());
}

// --- against a scripted server --------------------------------------------------------------------

class ImapServer : public testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    std::string failure;
    _certificates = test::test_certificates(&failure);
    if(!_certificates)
      GTEST_SKIP() << failure;
    net::set_extra_ca_file_for_testing(_certificates->ca_file);
  }
  void TearDown() override { net::set_extra_ca_file_for_testing(std::nullopt); }

  std::shared_ptr<imap_t> client(fake_server_t const& server, std::string const& suffix)
  {
    auto c = imap_t::create();
    c->set_hostname("127.0.0.1");
    c->logging_enabled = true;
    c->username = "ada";
    c->set_port(server.port_text() + suffix);
    c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
    return c;
  }

  // A plain connection, logged in, whose opening (up to "T OK") is read,
  // with INBOX selected and the IDLE action set; null after a failure.
  std::shared_ptr<imap_t> idle_client(fake_server_t const& server)
  {
    auto c = client(server, "");
    c->tls_required = false;
    if(int const code = c->connect())
    {
      ADD_FAILURE() << "connect: " << code << " " << c->get_error_string();
      return nullptr;
    }
    connection_test_access::set_authenticated(*c);
    if(int const code = c->read_and_parse_responses("T", false))
    {
      ADD_FAILURE() << "opening: " << code << " " << c->get_error_string();
      return nullptr;
    }
    c->retrieve_and_reset_data();
    c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
    c->set_action(std::make_shared<imap_action_t>(action_kind::idle, "INBOX"));
    return c;
  }

  // Runs the connection's action on a thread and takes the connection back
  // as the account does, `settle` after the server has sent IDLE's
  // continuation (`idling`); the run's result. `taken`, when given, is set
  // once the stop has been asked for.
  static int run_and_take_back(imap_t& c, std::atomic<bool> const& idling, std::chrono::milliseconds settle,
    std::atomic<bool>* taken = nullptr)
  {
    int code = -1;
    c.start_run();
    std::thread runner([&] { code = c.run(); });
    for(int i = 0; i != 1000 && !idling; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(settle);
    c.set_terminating(true);
    if(taken)
      *taken = true;
    runner.join();
    return code;
  }

  // What the server read, line by line.
  struct heard_t {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string read(fake_peer_t& peer)
    {
      std::string line = peer.read_line();
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
      return line;
    }
    // The server's side of `idle_client`: the opening, the NOOP before IDLE
    // answered, then IDLE's line read; its tag, or empty for another line.
    std::string idle_started(fake_peer_t& peer, std::string const& opening)
    {
      peer.send(opening);
      std::string const noop = read(peer);
      peer.send(noop.substr(0, noop.find(' ')) + " OK NOOP completed\r\n");
      std::string const idle = read(peer);
      return idle.find(" IDLE") == std::string::npos ? std::string() : idle.substr(0, idle.find(' '));
    }
  };

  test::transport_choice_t _choice{ GetParam() };
  test::test_certificates_t const* _certificates = nullptr;
};

TEST_P(ImapServer, StartTlsReplacesTheCapabilities)
{
  auto const certificates = _certificates;
  auto heard = std::make_shared<heard_t>();
  {
    fake_server_t server([certificates, heard](fake_peer_t& peer) {
      peer.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n");
      if(heard->read(peer) != "C0 STARTTLS")
        return;
      peer.send("C0 OK Begin TLS negotiation now\r\n");
      if(!peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
        return;
      heard->read(peer);
      peer.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC1 OK\r\n");
      heard->read(peer);
      peer.send("* BYE Logging out\r\nC2 OK Logout completed.\r\n");
    });
    auto c = client(server, "p");
    ASSERT_EQ(c->connect(), 0) << c->get_error_string() << log_text(*c);
    EXPECT_TRUE(c->is_tls_active());
    EXPECT_THAT(c->get_capabilities(), ElementsAre("AUTH=PLAIN", "IMAP4REV1"));
    c->disconnect();
  }
  EXPECT_THAT(heard->lines, ElementsAre("C0 STARTTLS", "C1 CAPABILITY", "C2 LOGOUT"));
}

// Before the encryption anyone on the path may add responses to what the
// server says: of the greeting and the answers that lead to STARTTLS only
// the capabilities count (and they are asked for again), nothing else may
// reach the mailboxes, the namespaces, the quotas or the action's mailbox.
TEST_P(ImapServer, UnencryptedResponsesBeforeStartTlsChangeNothing)
{
  auto const certificates = _certificates;
  auto heard = std::make_shared<heard_t>();
  {
    fake_server_t server([certificates, heard](fake_peer_t& peer) {
      peer.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n");
      if(heard->read(peer) != "C0 STARTTLS")
        return;
      peer.send("* LIST () \"/\" Injected\r\n"
                "* NAMESPACE ((\"Evil.\" \".\")) NIL NIL\r\n"
                "* OK [UIDVALIDITY 1] new\r\n"
                "* OK [UIDNEXT 2] next\r\n"
                "* 3 EXISTS\r\n"
                "* QUOTA \"\" (STORAGE 1 2)\r\n"
                "* FLAGS (\\Seen Evil)\r\n"
                "C0 OK [THROTTLED] Begin TLS negotiation now\r\n");
      if(!peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
        return;
      heard->read(peer);
      peer.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC1 OK\r\n");
      heard->read(peer);
      peer.send("* BYE Logging out\r\nC2 OK Logout completed.\r\n");
    });
    auto c = client(server, "p");
    auto& action = static_cast<imap_action_t&>(*c->get_action());
    action.uidvalidity = 7;
    action.uidnext = 101;
    action.last_seen_uid = 100;
    action.mailbox_size = 3;
    ASSERT_EQ(c->connect(), 0) << c->get_error_string() << log_text(*c);
    EXPECT_TRUE(c->is_tls_active());
    EXPECT_THAT(c->get_capabilities(), ElementsAre("AUTH=PLAIN", "IMAP4REV1"));
    EXPECT_TRUE(c->result().mailboxes.empty());
    EXPECT_TRUE(c->get_personal_namespaces().empty());
    EXPECT_TRUE(c->result().quotas.empty());
    EXPECT_FALSE(c->result().throttled);
    EXPECT_TRUE(c->get_sequence_numbers().empty());
    EXPECT_TRUE(c->get_flags().empty());
    EXPECT_EQ(action.uidvalidity, 7u);
    EXPECT_EQ(action.uidnext, 101u);
    EXPECT_TRUE(log_has(*c, "Warning: Ignoring a response sent before TLS: '* LIST () \"/\" Injected'."));
    c->disconnect();
  }
  EXPECT_THAT(heard->lines, ElementsAre("C0 STARTTLS", "C1 CAPABILITY", "C2 LOGOUT"));
}

TEST_P(ImapServer, WordsAfterStartTlsAgreementAreRefused)
{
  fake_server_t server([](fake_peer_t& peer) {
    peer.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
    peer.read_line();
    // Anyone on the path could have added the second line.
    peer.send("C0 OK Begin TLS negotiation now\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
    peer.read_line();
  });
  auto c = client(server, "p");
  EXPECT_EQ(c->connect(), result_code::internal);
  EXPECT_EQ(c->get_error_string(), "Refused to start TLS: the server sent unencrypted data after agreeing to it.");
  EXPECT_FALSE(c->is_connected());
}

TEST_P(ImapServer, StartTlsMissing)
{
  fake_server_t server([](fake_peer_t& peer) {
    peer.send("* OK ready\r\n");
    if(peer.read_line() == "C0 CAPABILITY")
      peer.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC0 OK\r\n");
    peer.read_line();
  });
  auto c = client(server, "p");
  EXPECT_EQ(c->connect(), 5);
  EXPECT_THAT(c->get_error_string(), HasSubstr("The server does not support it on port “" + server.port_text() + "p”."));
}

TEST_P(ImapServer, FailedMechanismsFallBackOverTlsWithoutAskingAgain)
{
  auto const certificates = _certificates;
  auto heard = std::make_shared<heard_t>();
  password_script_t passwords({ "secret" });
  {
    fake_server_t server(
      [certificates, heard](fake_peer_t& peer) {
        if(!peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
          return;
        peer.send("* OK [CAPABILITY IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR] ready\r\n");
        for(int i = 0; i < 8; ++i)
        {
          std::string const line = heard->read(peer);
          std::string const tag = line.substr(0, line.find(' '));
          if(line.find("AUTHENTICATE CRAM-MD5") != std::string::npos)
          {
            peer.send("+ PDEyMzQ1QGV4YW1wbGUub3JnPg==\r\n");
            heard->read(peer);
            peer.send(tag + " NO [ALERT] CRAM-MD5 is broken here\r\n");
          }
          else if(line.find("AUTHENTICATE PLAIN") != std::string::npos)
            peer.send(tag + " BAD Not today\r\n");
          else if(line.find("LOGIN") != std::string::npos)
            peer.send(tag + " OK Logged in\r\n");
          else if(line.find("CAPABILITY") != std::string::npos)
            peer.send("* CAPABILITY IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN\r\n" + tag + " OK\r\n");
          else if(line.find("LOGOUT") != std::string::npos)
          {
            peer.send(tag + " OK bye\r\n");
            return;
          }
          else
            return;
        }
      },
      2);
    auto c = client(server, "s");
    ASSERT_EQ(c->authorize(), 0) << c->get_error_string() << log_text(*c);
    EXPECT_THAT(passwords.previous_passwords(), ElementsAre("", "", "")) << "no failed password was ever handed on";
    EXPECT_THAT(c->get_failed_mechanisms(), ElementsAre("AUTH=CRAM-MD5", "AUTH=PLAIN"));

    // The next login of the same client goes straight to LOGIN.
    c->disconnect();
    ASSERT_EQ(c->authorize(), 0) << c->get_error_string();
    c->disconnect();
  }
  std::vector<std::string> commands; // the word after each tag; none for a continuation line
  for(std::string const& line : heard->lines)
  {
    std::size_t const space = line.find(' ');
    std::string const rest = space == std::string::npos ? "" : line.substr(space + 1);
    commands.push_back(rest.substr(0, rest.find(' ')));
  }
  // PLAIN is refused with its initial response and then without it.
  EXPECT_THAT(commands, ElementsAre("AUTHENTICATE", "", "AUTHENTICATE", "AUTHENTICATE", "LOGIN", "CAPABILITY", "LOGOUT",
                          "LOGIN", "CAPABILITY", "LOGOUT"));
}

// A connection lost (closed, reset, or broken inside TLS) while a login over
// TLS waits for its answer says nothing about the password or the
// mechanism: the login ends as any lost connection does, for the account to
// retry later, with the password asked for once (as for any login) and no
// mechanism tried in its place. Such a loss after the secret went out was
// read as the server's NO, the mechanism was dropped for the next, and where
// none was left the password was asked for again.
TEST_P(ImapServer, AConnectionLostDuringALoginOverTlsIsANetworkFailure)
{
  auto const certificates = _certificates;
  struct point_t {
    char const* name;
    char const* capabilities; // besides IMAP4rev1
    char const* cut_after;    // the line read last, without its tag
  } const points[] = {
    { "LOGIN", "", "LOGIN" },
    { "PLAIN's initial response", "AUTH=PLAIN SASL-IR LOGINDISABLED", "AUTHENTICATE PLAIN" },
    { "PLAIN's continuation", "AUTH=PLAIN LOGINDISABLED", "" },
    { "CRAM-MD5's answer, PLAIN left", "AUTH=CRAM-MD5 AUTH=PLAIN SASL-IR", "" },
    { "CRAM-MD5's answer, nothing else offered", "AUTH=CRAM-MD5 LOGINDISABLED", "" },
  };
  for(point_t const& point : points)
    for(test::cut_kind_t const& cut : test::every_cut)
      for(bool const starttls : { false, true })
      {
        SCOPED_TRACE(std::string(point.name) + ", " + cut.name + (starttls ? ", STARTTLS" : ", implicit TLS"));
        auto heard = std::make_shared<heard_t>();
        password_script_t passwords({ "secret" });
        std::string const offered = std::string("IMAP4rev1 ") + point.capabilities;
        int code = -1;
        {
          // More connections than one are taken only to see a client that
          // goes on after the cut fail in bounded time.
          fake_server_t server(
            [&, heard](fake_peer_t& peer) {
              if(starttls)
              {
                peer.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n");
                if(heard->read(peer) != "C0 STARTTLS")
                  return;
                peer.send("C0 OK Begin TLS negotiation now\r\n");
                if(!peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
                  return;
              }
              else
              {
                if(!peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
                  return;
                peer.send("* OK [CAPABILITY " + offered + "] ready\r\n");
              }
              for(int i = 0; i < 4; ++i)
              {
                std::string const line = heard->read(peer);
                std::size_t const space = line.find(' ');
                if(space == std::string::npos)
                  return;
                std::string const tag = line.substr(0, space);
                std::string const command = line.substr(space + 1);
                if(command == "CAPABILITY")
                  peer.send("* CAPABILITY " + offered + "\r\n" + tag + " OK\r\n");
                else if(command == "AUTHENTICATE CRAM-MD5" || command == "AUTHENTICATE PLAIN")
                {
                  peer.send(command == "AUTHENTICATE PLAIN" ? "+ \r\n" : "+ PDEyMzQ1QGV4YW1wbGUub3JnPg==\r\n");
                  heard->read(peer);
                  peer.cut(cut.how);
                  return;
                }
                else if(command.rfind(point.cut_after, 0) == 0 && *point.cut_after)
                {
                  peer.cut(cut.how);
                  return;
                }
                else
                  return;
              }
            },
            4);
          auto c = client(server, starttls ? "p" : "s");
          c->read_timeout = c->write_timeout = 5;
          code = c->authorize();
          EXPECT_FALSE(c->is_authenticated());
          EXPECT_EQ(code, result_code::connection_failed) << c->get_error_string() << log_text(*c);
          EXPECT_THAT(c->get_error_string(), Not(HasSubstr("refused")));
          c->disconnect();
          EXPECT_EQ(server.accepted(), 1) << "no login on a second connection with another mechanism";
        }
        EXPECT_THAT(passwords.previous_passwords(), ElementsAre("")) << "asked again as if the password were wrong";
        std::size_t logins = 0;
        for(std::string const& line : heard->lines)
          logins += line.find(" AUTHENTICATE ") != std::string::npos || line.find(" LOGIN ") != std::string::npos;
        EXPECT_EQ(logins, 1u);
      }
}

TEST_P(ImapServer, NoLogoutAfterBye)
{
  auto heard = std::make_shared<heard_t>();
  {
    fake_server_t server([heard](fake_peer_t& peer) {
      peer.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      heard->read(peer);
      peer.send("* BYE Shutting down\r\nC0 OK\r\n");
      heard->read(peer);
    });
    auto c = client(server, "");
    c->tls_required = false;
    ASSERT_EQ(c->connect(), 0) << c->get_error_string();
    EXPECT_EQ(c->write_command_and_read_responses("NOOP"), 0);
    EXPECT_TRUE(c->saw_bye());
    c->disconnect();
  }
  EXPECT_THAT(heard->lines, ElementsAre("C0 NOOP", ""));
}

// A hostile server floods one command: FETCH data for messages it never
// announced is dropped, and literals beyond the command's budget end the
// command with an error before they are read, with the connection closed.
TEST_P(ImapServer, FloodsOfOneCommandHoldABoundedAmount)
{
  std::size_t const literal = imap_limit::max_command_literal_bytes / 3 + 1; // the third is one too many
  auto heard = std::make_shared<heard_t>();
  {
    fake_server_t server([heard, literal](fake_peer_t& peer) {
      peer.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      heard->read(peer);
      std::string flood = "* 5 EXISTS\r\n";
      for(std::uint32_t n = 6; n < 50'006; ++n)
        flood += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " FLAGS (\\Seen))\r\n";
      peer.send(flood);
      std::string body = "Subject: big\r\n\r\n";
      body.append(literal - body.size(), 'x');
      for(int i = 1; i <= 5; ++i)
        peer.send("* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " BODY[] {" + std::to_string(literal) + "}\r\n"
          + body + ")\r\n");
      peer.send("C0 OK done\r\n");
      heard->read(peer);
    });
    auto c = client(server, "");
    c->tls_required = false;
    ASSERT_EQ(c->connect(), 0) << c->get_error_string();
    c->logging_enabled = false; // a protocol log of the flood would hold it all
    EXPECT_EQ(c->write_command_and_read_responses("UID FETCH 1:* (UID BODY.PEEK[])"), result_code::internal);
    EXPECT_THAT(c->get_error_string(), HasSubstr("the responses to one command may hold at most "
      + std::to_string(imap_limit::max_command_literal_bytes) + " bytes"));
    EXPECT_FALSE(c->is_connected());
    auto const& updates = c->result().message_updates;
    EXPECT_EQ(updates.size(), 2u) << "the bodies within the budget, nothing for the unannounced messages";
  }
  EXPECT_EQ(heard->lines.front(), "C0 UID FETCH 1:* (UID BODY.PEEK[])");
}

// The connection's opening for the IDLE tests: `count` messages with UIDs
// 1 to `count`, then the NOOP that precedes IDLE answered.
std::string opening_with_messages(std::size_t count)
{
  std::string text = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n* " + std::to_string(count) + " EXISTS\r\n";
  for(std::size_t i = 1; i <= count; ++i)
    text += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + ")\r\n";
  return text + "T OK\r\n";
}

// The same for two messages with UIDs 3 and 7.
constexpr char two_messages[] =
  "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n* 2 EXISTS\r\n* 1 FETCH (UID 3)\r\n* 2 FETCH (UID 7)\r\nT OK\r\n";

// A server busy writing changes when DONE arrives may not read it until more
// input comes; a connection that falls quiet after DONE sends NOOP, and IDLE
// ends with both completions instead of a read timeout.
TEST_P(ImapServer, IdleEndsWhenTheServerReadsDoneOnlyAfterMoreInput)
{
  auto heard = std::make_shared<heard_t>();
  auto tag_of = [](std::string const& line) { return line.substr(0, line.find(' ')); };
  std::shared_ptr<imap_t> c;
  {
    fake_server_t server([heard, tag_of](fake_peer_t& peer) {
      std::string const idle = heard->idle_started(peer, two_messages);
      if(idle.empty())
        return;
      peer.send("+ idling\r\n* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n");
      if(heard->read(peer) != "DONE")
        return;
      // DONE stays unread until something else arrives (at most 5 s).
      std::string const next = heard->read(peer);
      if(next.empty())
        return;
      peer.send(idle + " OK Idle completed\r\n" + tag_of(next) + " OK NOOP completed\r\n");
      std::string const logout = heard->read(peer);
      peer.send("* BYE\r\n" + tag_of(logout) + " OK\r\n");
    });
    c = idle_client(server);
    ASSERT_TRUE(c);

    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->run_action(), 0) << c->get_error_string() << log_text(*c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(c->is_connected());
    EXPECT_FALSE(c->is_idle_running());
    EXPECT_THAT(test::commands_of(*c), ElementsAre("NOOP", "IDLE", "DONE", "NOOP"));
    EXPECT_EQ(c->result().message_updates.count(3), 1u);
    c->disconnect();
  }
  ASSERT_GE(heard->lines.size(), 4u);
  EXPECT_EQ(heard->lines[2], "DONE");
  EXPECT_THAT(heard->lines[3], HasSubstr(" NOOP"));
}

// The account taking the connection back from IDLE sends DONE while the
// server may still be writing changes; a server that then reads DONE only
// with more input gets a NOOP, not a read timeout and a dropped connection.
TEST_P(ImapServer, IdleTakenBackEndsWhenTheServerReadsDoneOnlyAfterMoreInput)
{
  if(GetParam())
    GTEST_SKIP() << "the framer transport ends IDLE on request from the other thread";
  auto heard = std::make_shared<heard_t>();
  auto idling = std::make_shared<std::atomic<bool>>(false);
  auto tag_of = [](std::string const& line) { return line.substr(0, line.find(' ')); };
  std::shared_ptr<imap_t> c;
  {
    fake_server_t server([heard, idling, tag_of](fake_peer_t& peer) {
      std::string const idle = heard->idle_started(peer, two_messages);
      if(idle.empty())
        return;
      peer.send("+ idling\r\n");
      *idling = true;
      if(heard->read(peer) != "DONE")
        return;
      // DONE stays unread until something else arrives (at most 5 s).
      std::string const next = heard->read(peer);
      if(next.empty())
        return;
      peer.send("* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n" + idle + " OK Idle completed\r\n" + tag_of(next) +
        " OK NOOP completed\r\n");
      std::string const logout = heard->read(peer);
      peer.send("* BYE\r\n" + tag_of(logout) + " OK\r\n");
    });
    c = idle_client(server);
    ASSERT_TRUE(c);

    auto const start = std::chrono::steady_clock::now();
    int const code = run_and_take_back(*c, *idling, std::chrono::milliseconds(100));
    EXPECT_EQ(code, 0) << c->get_error_string() << log_text(*c);
    // The DONE reply's own limit is 10 s; the NOOP comes after 2 s of silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(c->is_connected());
    EXPECT_FALSE(c->is_idle_running());
    EXPECT_THAT(test::commands_of(*c), ElementsAre("NOOP", "IDLE", "DONE", "NOOP"));
    EXPECT_EQ(c->result().message_updates.count(3), 1u);
    c->set_terminating(false);
    c->disconnect();
  }
  ASSERT_GE(heard->lines.size(), 4u);
  EXPECT_EQ(heard->lines[2], "DONE");
  EXPECT_THAT(heard->lines[3], HasSubstr(" NOOP"));
}

// The account takes the connection back while the server has not yet
// answered the NOOP before IDLE, or IDLE itself: the stop waits for that
// answer, and IDLE, once begun, ends with DONE. The connection comes back in
// step: still open, with the server's next line the client's next command.
TEST_P(ImapServer, IdleTakenBackBeforeItBeginsEndsInStepWithTheServer)
{
  if(GetParam())
    GTEST_SKIP() << "the framer transport cancels a connection whose IDLE has not begun";
  struct case_t {
    char const* held;
    std::vector<std::string> commands;
  };
  for(case_t const& each : { case_t{ "NOOP", { "NOOP" } }, case_t{ "IDLE", { "NOOP", "IDLE", "DONE" } } })
  {
    SCOPED_TRACE(std::string("answer held: ") + each.held);
    auto heard = std::make_shared<heard_t>();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::string const held = each.held;
    auto tag_of = [](std::string const& line) { return line.substr(0, line.find(' ')); };
    // The answer to `line` once the stop has been asked for, when it is the held one.
    auto answer_after_stop = [holding, taken, held](std::string const& line) {
      if(line.find(" " + held) == std::string::npos)
        return;
      *holding = true;
      for(int i = 0; i != 1000 && !*taken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Long enough for a stop the client does not wait for to break its read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    std::shared_ptr<imap_t> c;
    {
      fake_server_t server([heard, tag_of, answer_after_stop](fake_peer_t& peer) {
        peer.send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n* 1 EXISTS\r\n* 1 FETCH (UID 3)\r\nT OK\r\n");
        std::string line = heard->read(peer);
        answer_after_stop(line);
        peer.send(tag_of(line) + " OK NOOP completed\r\n");
        line = heard->read(peer);
        if(line.find(" IDLE") != std::string::npos)
        {
          std::string const idle = tag_of(line);
          answer_after_stop(line);
          peer.send("+ idling\r\n");
          if(heard->read(peer) != "DONE")
            return;
          peer.send(idle + " OK Idle completed\r\n");
          line = heard->read(peer);
        }
        peer.send("* BYE\r\n" + tag_of(line) + " OK\r\n");
      });
      c = idle_client(server);
      ASSERT_TRUE(c);
      int const code = run_and_take_back(*c, *holding, std::chrono::milliseconds(0), taken.get());
      EXPECT_EQ(code, 0) << c->get_error_string() << log_text(*c);
      EXPECT_TRUE(c->is_connected());
      EXPECT_FALSE(c->is_idle_running());
      EXPECT_EQ(test::commands_of(*c), each.commands);
      c->set_terminating(false);
      c->disconnect();
    }
    ASSERT_EQ(heard->lines.size(), each.commands.size() + 1);
    EXPECT_THAT(heard->lines.back(), HasSubstr(" LOGOUT"));
  }
}

// The account takes the connection back (a resynchronisation) just as the
// server reports another client's changes, in its answer to DONE. They are
// covered by the mailbox's modification sequence (STATUS, then the NOOP that
// holds every change it counted) before the connection goes: the
// synchronisation that follows on it need not read the same changes again.
TEST_P(ImapServer, IdleTakenBackWithChangesCoversThemBeforeTheConnectionGoes)
{
  if(GetParam())
    GTEST_SKIP() << "the framer transport ends IDLE on request from the other thread";
  auto heard = std::make_shared<heard_t>();
  auto idling = std::make_shared<std::atomic<bool>>(false);
  auto tag_of = [](std::string const& line) { return line.substr(0, line.find(' ')); };
  std::shared_ptr<imap_t> c;
  {
    fake_server_t server([heard, idling, tag_of](fake_peer_t& peer) {
      std::string const idle = heard->idle_started(peer,
        "* OK [CAPABILITY IMAP4rev1 IDLE CONDSTORE] ready\r\n* 2 EXISTS\r\n* 1 FETCH (UID 3)\r\n"
        "* 2 FETCH (UID 7)\r\nT OK\r\n");
      if(idle.empty())
        return;
      peer.send("+ idling\r\n");
      *idling = true;
      if(heard->read(peer) != "DONE")
        return;
      peer.send("* 1 EXPUNGE\r\n* 1 FETCH (UID 7 FLAGS (\\Seen) MODSEQ (30))\r\n" + idle + " OK Idle completed\r\n");
      std::string const status = heard->read(peer);
      if(status.find(" STATUS INBOX ") == std::string::npos)
        return;
      peer.send("* STATUS INBOX (MESSAGES 1 UIDNEXT 8 UIDVALIDITY 5 HIGHESTMODSEQ 31)\r\n" + tag_of(status) + " OK\r\n");
      std::string const noop = heard->read(peer);
      peer.send(tag_of(noop) + " OK NOOP completed\r\n");
      std::string const logout = heard->read(peer);
      peer.send("* BYE\r\n" + tag_of(logout) + " OK\r\n");
    });
    c = idle_client(server);
    ASSERT_TRUE(c);
    auto action = std::make_shared<imap_action_t>(action_kind::idle, "INBOX");
    action->uidvalidity = 5;
    action->highest_modseq = 20;
    c->set_action(action);
    int const code = run_and_take_back(*c, *idling, std::chrono::milliseconds(0));
    EXPECT_EQ(code, 0) << c->get_error_string() << log_text(*c);
    EXPECT_THAT(test::commands_of(*c),
      ElementsAre("NOOP", "IDLE", "DONE", "STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)", "NOOP"));
    EXPECT_EQ(c->result().message_updates.count(3), 1u);
    EXPECT_EQ(c->result().message_updates.count(7), 1u);
    EXPECT_EQ(c->result().highest_modseq, 31u);
    c->set_terminating(false);
    c->disconnect();
  }
}

// Changes heard in IDLE come as a burst; DONE goes out once the server has
// gone quiet, never in the middle, where this server (as Dovecot does)
// leaves it unread until more input arrives.
TEST_P(ImapServer, IdleEndsAfterTheServersBurstOfChanges)
{
  if(GetParam())
    GTEST_SKIP() << "the framer transport cannot look ahead and ends IDLE at the first change";
  constexpr std::size_t burst = 10;
  auto heard = std::make_shared<heard_t>();
  auto done_during_burst = std::make_shared<std::atomic<bool>>(false);
  auto tag_of = [](std::string const& line) { return line.substr(0, line.find(' ')); };
  std::shared_ptr<imap_t> c;
  {
    fake_server_t server([heard, done_during_burst, tag_of](fake_peer_t& peer) {
      std::string const idle = heard->idle_started(peer, opening_with_messages(burst));
      if(idle.empty())
        return;
      peer.send("+ idling\r\n");
      for(std::size_t i = 1; i <= burst; ++i)
      {
        peer.send("* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS (\\Seen))\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if(peer.input_waiting())
          *done_during_burst = true;
      }
      if(heard->read(peer) != "DONE")
        return;
      std::string reply = idle + " OK Idle completed\r\n";
      if(*done_during_burst)
      {
        std::string const next = heard->read(peer);
        if(next.empty())
          return;
        reply += tag_of(next) + " OK NOOP completed\r\n";
      }
      peer.send(reply);
      std::string const logout = heard->read(peer);
      peer.send("* BYE\r\n" + tag_of(logout) + " OK\r\n");
    });
    c = idle_client(server);
    ASSERT_TRUE(c);
    // Far above the server's pauses between changes, even on a loaded machine.
    c->idle_burst_quiet = std::chrono::seconds(2);

    EXPECT_EQ(c->run_action(), 0) << c->get_error_string() << log_text(*c);
    EXPECT_TRUE(c->is_connected());
    EXPECT_FALSE(c->is_idle_running());
    EXPECT_THAT(test::commands_of(*c), ElementsAre("NOOP", "IDLE", "DONE"));
    for(std::uint32_t uid = 1; uid <= burst; ++uid)
      EXPECT_EQ(c->result().message_updates.count(uid), 1u) << uid;
    c->disconnect();
  }
  EXPECT_FALSE(*done_during_burst);
}

// A server that never falls quiet still gets DONE: the burst is read for a
// few seconds at most.
TEST_P(ImapServer, IdleEndsWhenTheServersBurstNeverEnds)
{
  if(GetParam())
    GTEST_SKIP() << "the framer transport cannot look ahead and ends IDLE at the first change";
  auto heard = std::make_shared<heard_t>();
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  auto tag_of = [](std::string const& line) { return line.substr(0, line.find(' ')); };
  constexpr std::size_t most = 1000; // 20 s of changes at one per 20 ms
  std::shared_ptr<imap_t> c;
  {
    fake_server_t server([heard, sent, tag_of](fake_peer_t& peer) {
      std::string const idle = heard->idle_started(peer, opening_with_messages(1));
      if(idle.empty())
        return;
      peer.send("+ idling\r\n");
      while(*sent != most && !peer.input_waiting())
      {
        peer.send(std::string("* 1 FETCH (UID 1 FLAGS (") + (*sent % 2 ? "\\Seen" : "") + "))\r\n");
        ++*sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if(heard->read(peer) != "DONE")
        return;
      peer.send(idle + " OK Idle completed\r\n");
      std::string const logout = heard->read(peer);
      peer.send("* BYE\r\n" + tag_of(logout) + " OK\r\n");
    });
    c = idle_client(server);
    ASSERT_TRUE(c);

    EXPECT_EQ(c->run_action(), 0) << c->get_error_string() << log_text(*c);
    EXPECT_TRUE(c->is_connected());
    EXPECT_THAT(test::commands_of(*c), ElementsAre("NOOP", "IDLE", "DONE"));
    EXPECT_EQ(c->result().message_updates.count(1), 1u);
    c->disconnect();
  }
  // Read on for seconds (a DONE at the first change would stop it at one or
  // two), but not to the server's end.
  EXPECT_GT(*sent, 20u);
  EXPECT_LT(*sent, most);
}

// A server that keeps talking after IDLE but never accepts it: every
// keep-alive ends the silence the read timeout waits for, so without a
// bound of its own the connection would wait for as long as the server goes
// on, and no stop could reach it before IDLE began.
TEST_P(ImapServer, IdleThatIsNeverAcceptedTimesOut)
{
  auto heard = std::make_shared<heard_t>();
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  constexpr std::size_t most = 500; // 10 s of keep-alives at one per 20 ms
  std::shared_ptr<imap_t> c;
  {
    fake_server_t server([heard, sent](fake_peer_t& peer) {
      if(heard->idle_started(peer, opening_with_messages(1)).empty())
        return;
      while(*sent != most && !peer.input_waiting())
      {
        peer.send("* OK Still here\r\n");
        ++*sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    c = idle_client(server);
    ASSERT_TRUE(c);
    c->read_timeout = 1;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->run_action(), result_code::timeout) << c->get_error_string() << log_text(*c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_THAT(c->get_error_string(), HasSubstr("did not accept IDLE"));
    EXPECT_FALSE(c->is_connected()) << "IDLE may still begin: nothing after it could be told apart";
    c->disconnect();
  }
  EXPECT_LT(*sent, most);
}

INSTANTIATE_TEST_SUITE_P(Transports, ImapServer, testing::Bool(),
  [](testing::TestParamInfo<bool> const& info) { return info.param ? "Framer" : "Streams"; });

} // namespace
} // namespace ks
