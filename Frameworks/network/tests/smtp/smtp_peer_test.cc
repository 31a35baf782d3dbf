// The SMTP client against a real submission server on the loopback: STARTTLS
// and direct TLS, each way of signing in, SIZE and DSN parameters, and the
// message as the server received it, byte for byte.
#include <test_support/smtp_peer.h>

#include "../connection_test_support.h"

#include <network/credentials.h>
#include <network/net_link.h>
#include <network/smtp.h>
#include <test_support/dovecot.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/user_defaults.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace ks {
namespace {

using test::received_message_t;
using test::smtp_peer_t;

// Installs a password requester for its own lifetime and puts the former one back at the end. The
// password is handed out until a request names it as the previous one, which means the server
// refused it; from then on the answer is an error, so a refused password ends the sign-in instead
// of being offered again and again. The tests declare it before the connection, which is therefore
// gone before the requester changes back.
class scoped_password_t {
public:
  explicit scoped_password_t(std::string password)
    : _old(set_password_requester([password](password_request_t const& request, password_reply_t reply) {
        if(request.previous_password == password)
          reply("", "The password was refused.");
        else
          reply(password, no_header_value);
      }))
  {
  }
  ~scoped_password_t() { set_password_requester(std::move(_old)); }

private:
  password_requester_t _old;
};

// The peer outlives a single test, and so do its messages and its sign-in log. Tests stay apart by
// using sender addresses of their own and by reading the sign-in log from an offset noted
// beforehand.
class smtp_peer_test : public testing::Test {
protected:
  void SetUp() override
  {
    peer = smtp_peer_t::shared();
    if(!peer)
    {
      // Without a peer the test fails under CI and is skipped elsewhere. Both macros return from
      // SetUp, so the null pointer is not used below, and GoogleTest then leaves out the test
      // body.
      if(test::running_under_ci())
        FAIL() << "The SMTP peer could not be started: " << smtp_peer_t::start_failure();
      GTEST_SKIP() << "The SMTP peer could not be started: " << smtp_peer_t::start_failure();
    }
    net::set_extra_ca_file_for_testing(peer->ca_file());
  }
  // Runs after a skipped or failed SetUp too, when no CA file was set, so it must not touch the
  // peer.
  void TearDown() override { net::set_extra_ca_file_for_testing(std::nullopt); }

  // The port is text because a trailing "s", as in "465s", asks for TLS from the first byte; a
  // bare number starts with a plain greeting. Logging is switched on since many tests search the
  // log. Tests that pass "-" as the user install no password requester, and their sends succeed
  // without one.
  std::shared_ptr<smtp_t> connection(std::string const& port, std::string const& user, bool tls = true)
  {
    auto smtp = smtp_t::create();
    smtp->set_hostname("localhost");
    smtp->set_port(port);
    smtp->username = user;
    smtp->tls_required = tls;
    smtp->logging_enabled = true;
    return smtp;
  }

  // Takes the bytes as they are, lone carriage returns included. Line ends are not converted here,
  // so a test can hand in bare line feeds and see that the server receives CR LF.
  static std::shared_ptr<body_part_t> message(std::string const& text)
  {
    byte_vector_t bytes(text.begin(), text.end());
    return create_body_part(bytes, false);
  }

  // Takes one message through a whole run and returns the code of run(), 0 for success.
  // finish_run() is called after a failure as well, and several tests send again over the same
  // object. With the default arguments no NOTIFY or RET parameter reaches the server.
  static int send(smtp_t& smtp, std::shared_ptr<body_part_t> const& message, std::string const& notify = no_header_value,
    std::string const& ret = no_header_value)
  {
    auto action = std::make_shared<smtp_action_t>(7, message);
    action->request_dsn = notify;
    action->report_dsn = ret;
    smtp.set_action(action);
    smtp.start_run();
    int const code = smtp.run();
    smtp.finish_run();
    return code;
  }

  // One string for the whole session lets a single find show that a text is there or, for secrets,
  // that it is nowhere.
  static std::string log_of(smtp_t const& smtp)
  {
    std::string text;
    for(std::string const& line : smtp.get_log())
      text += line + "\n";
    return text;
  }

  // Borrowed from smtp_peer_t::shared() and not deleted here; a test body can rely on it being
  // set, as SetUp ends the test otherwise.
  smtp_peer_t* peer = nullptr;
};

// Puts a carriage return before every line feed without looking at what stands there: "a\n"
// becomes "a\r\n", but "a\r\n" would become "a\r\r\n". Callers must pass text with bare line
// feeds.
std::string crlf(std::string const& text)
{
  std::string out;
  for(char c : text)
  {
    if(c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

TEST_F(smtp_peer_test, starttls_plain_login_size_dsn_and_the_data_byte_for_byte)
{
  scoped_password_t password("secret");
  std::string const text =
    "From: Alice <starttls@example.org>\n"
    "To: Dora <dora@example.net>, \"Eve, E.\" <eve@example.net>\n"
    "Cc: undisclosed:;\n"
    "BCC: hidden-one@example.net,\n"
    "  hidden-two@example.net\n"
    "Subject: The Bcc: line must not travel\n"
    "bcc: hidden-three@example.net\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "Grüße aus Köln.\n"
    ".\n"
    "..two dots\n"
    "Bcc: in the body stays\n"
    "last line without end";
  // Three things differ from the text above: both blind copy fields are gone, whatever the case of
  // their names and with the continuation line of the first; line ends are CR LF; the last line
  // has got one. "Bcc:" inside the subject and the body is no field and stays, and the lines
  // beginning with dots arrive unchanged.
  std::string const expected = crlf(
    "From: Alice <starttls@example.org>\n"
    "To: Dora <dora@example.net>, \"Eve, E.\" <eve@example.net>\n"
    "Cc: undisclosed:;\n"
    "Subject: The Bcc: line must not travel\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "Grüße aus Köln.\n"
    ".\n"
    "..two dots\n"
    "Bcc: in the body stays\n"
    "last line without end\n");

  auto smtp = connection(std::to_string(peer->submission_port()), "alice");
  ASSERT_EQ(send(*smtp, message(text), "SUCCESS,FAILURE", "HDRS"), 0) << smtp->get_error_string() << log_of(*smtp);
  EXPECT_TRUE(smtp->is_tls_active());
  EXPECT_FALSE(smtp->is_transaction_open());

  std::vector<received_message_t> const got = peer->messages_from("starttls@example.org");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, expected);
  EXPECT_TRUE(got[0].tls);
  EXPECT_EQ(got[0].auth, "CRAM-MD5 alice");
  // The size counts CR LF line ends, without dot-stuffing.
  std::size_t const size = text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // The expected value is worked out from the message as handed in: the blind copy fields count
  // although they are cut out, and the line end added at the very end does not.
  EXPECT_EQ(got[0].mail_options, "SIZE=" + std::to_string(size) + " RET=HDRS");
  // Recipients come in the order of the fields, blind copies included. The comma inside the quoted
  // "Eve, E." does not split that address, and the empty group in Cc adds nobody. NOTIFY is
  // repeated for each recipient, whereas RET stands once, with the sender.
  EXPECT_EQ(got[0].recipients,
    (std::vector<std::string>{ "dora@example.net NOTIFY=SUCCESS,FAILURE", "eve@example.net NOTIFY=SUCCESS,FAILURE",
      "hidden-one@example.net NOTIFY=SUCCESS,FAILURE", "hidden-two@example.net NOTIFY=SUCCESS,FAILURE",
      "hidden-three@example.net NOTIFY=SUCCESS,FAILURE" }));
  // The password never reaches the log.
  EXPECT_EQ(log_of(*smtp).find(connection_t::construct_plain_login_string("alice", "secret")), std::string::npos);

  // The next message on the same connection signs in no more.
  std::size_t const auth_lines = peer->auth_log().size();
  ASSERT_EQ(send(*smtp, message("From: starttls@example.org\nTo: dora@example.net\n\nagain\n")), 0) << smtp->get_error_string();
  EXPECT_EQ(peer->auth_log().size(), auth_lines);
  EXPECT_EQ(peer->messages_from("starttls@example.org").size(), 2u);
}

TEST_F(smtp_peer_test, the_framer_transport_upgrades_in_place)
{
  scoped_password_t password("secret");
  // The transport is chosen before the connection is made, and the assertion on
  // uses_nw_connection() shows that the choice took hold; without it the test could pass over the
  // other transport.
  test::transport_choice_t framer(true);
  auto smtp = connection(std::to_string(peer->submission_port()), "alice");
  ASSERT_TRUE(smtp->uses_nw_connection());
  ASSERT_EQ(send(*smtp, message("From: framer@example.org\nTo: dora@example.net\n\nvia the framer\n")), 0)
    << smtp->get_error_string() << log_of(*smtp);
  std::vector<received_message_t> const got = peer->messages_from("framer@example.org");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);
  EXPECT_EQ(got[0].data, "From: framer@example.org\r\nTo: dora@example.net\r\n\r\nvia the framer\r\n");
}

TEST_F(smtp_peer_test, a_port_silent_for_a_plain_greeting_is_tried_with_direct_tls_next)
{
  scoped_password_t password("secret");
  test::transport_choice_t framer(true);
  // The port is given without the "s", so the client waits for a greeting while the server waits
  // for the client to open TLS. Neither speaks first, and only a time-out ends the attempt.
  auto smtp = connection(std::to_string(peer->smtps_port()), "alice");
  auto const start = std::chrono::steady_clock::now();
  // A first STARTTLS attempt waits briefly for the greeting; its failure is
  // remembered, so the next attempt speaks TLS at once.
  EXPECT_NE(send(*smtp, message("From: silent-port@example.org\nTo: dora@example.net\n\nx\n")), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(send(*smtp, message("From: silent-port@example.org\nTo: dora@example.net\n\nx\n")), 0) << smtp->get_error_string();
  // Exactly one message, though two were offered: the first attempt delivered nothing.
  ASSERT_EQ(peer->messages_from("silent-port@example.org").size(), 1u);
  EXPECT_TRUE(peer->messages_from("silent-port@example.org")[0].tls);
}

TEST_F(smtp_peer_test, direct_tls_port_with_login_mechanisms_in_retry_order)
{
  scoped_password_t password("pass word");
  auto smtp = connection(std::to_string(peer->smtps_port()) + "s", "bob");
  auto const msg = message("From: direct@example.org\nTo: dora@example.net\n\nhello\n");
  // Built by hand because send() makes an action without setting a retry count, and this test
  // needs one to move the starting point in the list of mechanisms.
  auto action = std::make_shared<smtp_action_t>(7, msg);
  action->retry_count = 2; // PLAIN_SINGLELINE, PLAIN, LOGIN, XOAUTH2, CRAM-MD5
  smtp->set_action(action);
  smtp->start_run();
  // The retry count also delays the run by that many seconds.
  ASSERT_EQ(smtp->run(), 0) << smtp->get_error_string();
  smtp->finish_run();
  std::vector<received_message_t> const got = peer->messages_from("direct@example.org");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);
  // A count of 2 starts the list at PLAIN with the response on the AUTH line. In the STARTTLS
  // test, which sets no count, the same client signs in with CRAM-MD5.
  EXPECT_EQ(got[0].auth, "PLAIN bob");
  EXPECT_EQ(got[0].data, "From: direct@example.org\r\nTo: dora@example.net\r\n\r\nhello\r\n");
}

TEST_F(smtp_peer_test, an_unencrypted_link_gets_no_password_in_the_clear)
{
  scoped_password_t password("secret");
  std::size_t const before = peer->auth_log().size();
  auto smtp = connection(std::to_string(peer->plain_port()), "alice", false);
  smtp->auth_mechanism = "PLAIN"; // even when the account asks for it
  ASSERT_EQ(send(*smtp, message("From: plain@example.org\nTo: dora@example.net\n\nclear\n")), 0) << smtp->get_error_string();
  EXPECT_FALSE(smtp->is_tls_active());
  // This loop would hold for an empty log too. The sign-in recorded with the message, checked
  // below, shows that one really took place.
  for(std::string const& line : peer->auth_log(before))
    EXPECT_NE(line.find("CRAM-MD5"), std::string::npos) << line;
  ASSERT_EQ(peer->messages_from("plain@example.org").size(), 1u);
  EXPECT_EQ(peer->messages_from("plain@example.org")[0].auth, "CRAM-MD5 alice");
}

TEST_F(smtp_peer_test, oauth2_token_goes_through_xoauth2_and_a_refused_one_is_replaced)
{
  std::vector<std::string> previous_tokens;
  // The first request carries no previous token and gets a stale one. Once the server has refused
  // that, the connection asks again and names it, and gets the token the peer accepts. The
  // recorded names, "" and then "stale-token", show that it asked exactly twice.
  auto const old = set_access_token_source([&](access_token_request_t const& request, access_token_reply_t reply) {
    previous_tokens.push_back(request.previous_token);
    reply(request.previous_token.empty() ? "stale-token" : smtp_peer_t::tokens().at("carol@example.org"), no_header_value, "");
  });
  auto const settings = std::make_shared<oauth2_settings_t const>(oauth2_settings_t{ { "serviceName", "Test" } });

  std::size_t const before = peer->auth_log().size();
  auto smtp = connection(std::to_string(peer->submission_port()), "carol@example.org");
  smtp->oauth2_settings = settings;
  int const code = send(*smtp, message("From: carol@example.org\nTo: dora@example.net\n\ntoken\n"));
  EXPECT_EQ(code, 0) << smtp->get_error_string() << log_of(*smtp);
  EXPECT_EQ(previous_tokens, (std::vector<std::string>{ "", "stale-token" }));
  std::vector<std::string> const attempts = peer->auth_log(before);
  // One command for the stale token and one for its replacement. The next check makes sure that
  // the refusal did not lead to a try with another mechanism.
  EXPECT_EQ(std::count(attempts.begin(), attempts.end(), "1 XOAUTH2 (command)"), 2) << testing::PrintToString(attempts);
  EXPECT_EQ(std::count_if(attempts.begin(), attempts.end(), [](std::string const& line) { return line.find("XOAUTH2") == std::string::npos; }), 0);
  ASSERT_EQ(peer->messages_from("carol@example.org").size(), 1u);
  EXPECT_EQ(peer->messages_from("carol@example.org")[0].auth, "XOAUTH2 carol@example.org");
  EXPECT_EQ(log_of(*smtp).find(smtp_peer_t::tokens().at("carol@example.org")), std::string::npos);

  // Without encryption the token is never sent, by any mechanism.
  std::size_t const plain_before = peer->auth_log().size();
  // The token source is still installed and writes to this vector by reference, so after clearing
  // it any entry would mean that the unencrypted connection had asked for a token.
  previous_tokens.clear();
  auto plain = connection(std::to_string(peer->plain_port()), "carol@example.org", false);
  plain->oauth2_settings = settings;
  EXPECT_EQ(send(*plain, message("From: carol-plain@example.org\nTo: dora@example.net\n\ntoken\n")), 2);
  EXPECT_TRUE(previous_tokens.empty());
  EXPECT_TRUE(peer->auth_log(plain_before).empty());
  EXPECT_TRUE(peer->messages_from("carol-plain@example.org").empty());
  set_access_token_source(old);
}

TEST_F(smtp_peer_test, refused_recipients_are_collected_and_no_data_is_sent)
{
  scoped_password_t password("secret");
  auto smtp = connection(std::to_string(peer->submission_port()), "alice");
  std::string to = "To: good@example.net";
  // Twelve refused recipients and the one in Cc make 13. The error text lists the first ten,
  // reject0 to reject9, and sums up the rest as "And 3 more…".
  for(int i = 0; i < 12; ++i)
    to += ", reject" + std::to_string(i) + "@example.net";
  EXPECT_EQ(send(*smtp, message("From: refused@example.org\n" + to + "\nCc: tempfail@example.net\n\nx\n")), 2);
  std::string const error = smtp->get_error_string();
  // rfind with position 0 can match only at the start, so this tests that the text begins with the
  // sentence and the first refused address.
  EXPECT_EQ(error.rfind("The following recipients were rejected by the SMTP server:\n\treject0@example.net\n", 0), 0u) << error;
  EXPECT_NE(error.find("\treject9@example.net\n\tAnd 3 more…\n\n"), std::string::npos) << error;
  EXPECT_NE(error.find("451"), std::string::npos) << error;
  // The sender and one recipient were given but no data followed, so the server still holds a
  // half-finished transaction. The next send has to clear it with RSET, which the log check below
  // confirms.
  EXPECT_TRUE(smtp->is_transaction_open());
  EXPECT_TRUE(peer->messages_from("refused@example.org").empty());

  // The next message starts with RSET and goes out.
  ASSERT_EQ(send(*smtp, message("From: refused@example.org\nTo: good@example.net\n\nfine\n")), 0) << smtp->get_error_string();
  EXPECT_NE(log_of(*smtp).find("C: RSET"), std::string::npos);
  EXPECT_EQ(peer->messages_from("refused@example.org").size(), 1u);
}

TEST_F(smtp_peer_test, a_resent_message_goes_to_the_resent_recipients_without_any_blind_copy_field)
{
  scoped_password_t password("secret");
  auto smtp = connection(std::to_string(peer->submission_port()), "alice");
  std::string const text =
    "Resent-From: resender@example.org\n"
    "Resent-To: new@example.net\n"
    "Resent-Bcc: secret-new@example.net\n"
    "Resent-Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
    "From: original@example.org\n"
    "To: old@example.net\n"
    "Bcc: secret-old@example.net\n"
    "Subject: forwarded as it was\n"
    "\n"
    "body\n";
  ASSERT_EQ(send(*smtp, message(text)), 0) << smtp->get_error_string();
  // The envelope sender is taken from Resent-From, not From. In the same way the recipients come
  // from Resent-To and Resent-Bcc alone: the old To and Bcc addresses had their copy the first
  // time.
  std::vector<received_message_t> const got = peer->messages_from("resender@example.org");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].recipients, (std::vector<std::string>{ "new@example.net", "secret-new@example.net" }));
  // Both Bcc and Resent-Bcc are taken out, since either would show the new readers a hidden
  // address. The other fields keep their order.
  EXPECT_EQ(got[0].data, crlf("Resent-From: resender@example.org\n"
                              "Resent-To: new@example.net\n"
                              "Resent-Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
                              "From: original@example.org\n"
                              "To: old@example.net\n"
                              "Subject: forwarded as it was\n"
                              "\n"
                              "body\n"));
}

// A quoted local part is part of the address: the envelope names the whole
// of it (it named "@example.net" alone, which the server refused).
TEST_F(smtp_peer_test, a_recipient_with_a_quoted_local_part_is_named_whole_in_the_envelope)
{
  auto smtp = connection(std::to_string(peer->plain_port()), "-", false);
  std::string const text = "From: \"quoted sender\"@example.org\n"
                           "To: \"john smith\"@example.net, Ann <\"a.b\"@example.net>\n"
                           "Subject: quoted\n\nbody\n";
  ASSERT_EQ(send(*smtp, message(text)), 0) << smtp->get_error_string() << log_of(*smtp);
  std::vector<received_message_t> const got = peer->messages_from("\"quoted sender\"@example.org");
  ASSERT_EQ(got.size(), 1u) << log_of(*smtp);
  EXPECT_EQ(got[0].recipients, (std::vector<std::string>{ "\"john smith\"@example.net", "a.b@example.net" })); // the server unquotes "a.b"
  // The server's record has lost the quotes, so only the client's log can show that the address
  // went out as the field wrote it.
  EXPECT_NE(log_of(*smtp).find("C: RCPT TO:<\"a.b\"@example.net>"), std::string::npos) << log_of(*smtp);
}

// A carriage return on its own is a line end that a server may honour: in a
// redirected message's body, "\r.\r\n" would end the data there for such a
// server, and what follows would be read as commands of our session. The
// server gets every line end as CR LF, and the line after it dot-stuffed;
// in the header section, where a line end would split the field, the lone
// carriage return goes as a blank.
TEST_F(smtp_peer_test, a_lone_carriage_return_goes_as_a_line_end_of_the_data)
{
  auto smtp = connection(std::to_string(peer->plain_port()), "-", false);
  std::string const text = "From: lone-cr@example.org\nTo: dora@example.net\nSubject: one\rtwo\n\n"
                           "text\r.\r\nMAIL FROM:<smuggled@example.org>\r\n"
                           "a\rb\r\r\nc\r\n\r\rend\r";
  // Each lone carriage return becomes CR LF, and an existing CR LF stays one line end: "b\r\r\nc"
  // holds one of each and gives "b\r\n\r\nc". The two before "end" give two empty lines' ends, and
  // the last one closes the data.
  std::string const body = "text\r\n.\r\nMAIL FROM:<smuggled@example.org>\r\na\r\nb\r\n\r\nc\r\n\r\n\r\nend\r\n";
  ASSERT_EQ(send(*smtp, message(text)), 0) << smtp->get_error_string() << log_of(*smtp);
  std::vector<received_message_t> const got = peer->messages_from("lone-cr@example.org");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "From: lone-cr@example.org\r\nTo: dora@example.net\r\nSubject: one two\r\n\r\n" + body);
  // The server takes the added dot off again, so the received data shows "." alone; the stuffing
  // can be seen only in the log.
  EXPECT_NE(log_of(*smtp).find("C: ..\r\n"), std::string::npos) << "the line after the lone CR is dot-stuffed";
  EXPECT_TRUE(peer->messages_from("smuggled@example.org").empty());
}

// A message redirected as it came carries its sender's header, whose lines
// may be far longer than the 998 octets a server takes (the peer refuses
// such a line with 500, as real servers do). They go folded before their
// blanks, so that a reader unfolding them finds every field as it was, and
// the message goes to the same recipients.
TEST_F(smtp_peer_test, header_lines_longer_than_a_server_takes_go_folded_at_their_blanks)
{
  // 5000 identifiers make a field of more than 100,000 characters without a line end, so it needs
  // folding many times over.
  std::string references;
  for(int i = 0; i < 5000; ++i)
    references += " <id-" + std::to_string(i) + "@example.org>";
  // A tab follows each comma, so here tabs must serve as folding places as well as blanks.
  std::string cc;
  for(int i = 0; i < 300; ++i)
    cc += (i ? ",\t" : "") + std::string("Person ") + std::to_string(i) + " <p" + std::to_string(i) + "@example.net>";
  // Two blanks in a row: neither piece may be blanks alone.
  std::string const words = std::string(990, 'w') + " " + std::string(990, 'v') + "  " + std::string(990, 'u') + " end";
  // A field unfolded: every line end before a blank taken out.
  auto const unfold = [](std::string text, std::string const& line_end) {
    std::string out;
    for(std::size_t i = 0; i < text.size(); ++i)
    {
      // A line end counts as a fold only when a blank or tab follows. The length is checked first,
      // so the line end that closes the text is kept and nothing past the text is read.
      if(text.compare(i, line_end.size(), line_end) == 0 && i + line_end.size() < text.size() &&
        (text[i + line_end.size()] == ' ' || text[i + line_end.size()] == '\t'))
      {
        // One less than the length, because the loop adds one itself: for CR LF at 10 the index
        // goes to 11 and then to 12, the blank, which is copied.
        i += line_end.size() - 1;
        continue;
      }
      out += text[i];
    }
    return out;
  };
  struct row_t {
    char const* label;
    std::string field;
  };
  for(row_t const& row : { row_t{ "references on one line", "References:" + references },
         row_t{ "recipients on one line, tabs between them", "Cc: " + cc },
         row_t{ "words with two blanks between two of them", "Subject: " + words },
         row_t{ "a continuation line beginning with blanks", "Keywords: a,\n" + std::string(3, ' ') + references } })
  {
    SCOPED_TRACE(row.label);
    auto smtp = connection(std::to_string(peer->plain_port()), "-", false);
    std::string const header = "Resent-From: folded@example.org\nResent-To: dora@example.net\n"
                               "From: Sender <sender@example.org>\nTo: old@example.net\n" + row.field + "\n";
    // All rows use the same sender and the peer keeps its messages, so the new one is recognised
    // by the count going up by one.
    std::size_t const earlier = peer->messages_from("folded@example.org").size();
    ASSERT_EQ(send(*smtp, message(header + "\nbody\n")), 0) << smtp->get_error_string();
    std::vector<received_message_t> const got = peer->messages_from("folded@example.org");
    ASSERT_EQ(got.size(), earlier + 1);
    EXPECT_EQ(got.back().recipients, (std::vector<std::string>{ "dora@example.net" }));
    std::string const& data = got.back().data;
    std::size_t const end = data.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::size_t longest = 0;
    // Walks the header lines up to the empty line. "end" is where the last field's CR LF begins,
    // so the walk stops at end + 2 and each search finds a line end. Lengths leave out the CR LF,
    // as the limit of 998 does.
    for(std::size_t begin = 0; begin < end + 2;)
    {
      std::size_t const line_end = data.find("\r\n", begin);
      longest = std::max(longest, line_end - begin);
      // The first character that is no blank or tab is the carriage return itself when a line
      // holds nothing else. Such a line could be taken for the end of the header.
      EXPECT_NE(data.find_first_not_of(" \t", begin), line_end) << "a line of blanks alone at " << begin;
      begin = line_end + 2;
    }
    EXPECT_LE(longest, 998u);
    // Both sides are unfolded because the last row is handed in with a fold of its own; only the
    // fields' content has to agree, not where the lines break.
    EXPECT_EQ(unfold(data.substr(0, end + 2), "\r\n"), unfold(crlf(header), "\r\n")) << data.substr(0, 3000);
    EXPECT_EQ(data.substr(end), "\r\n\r\nbody\r\n");
  }
}

// Without SMTPUTF8 an envelope address travels in ASCII: an international
// domain as its ASCII form, and an address whose domain has none (a joiner
// pasted between two letters) not at all.
TEST_F(smtp_peer_test, international_domains_reach_the_server_in_ascii_or_not_at_all)
{
  auto smtp = connection(std::to_string(peer->plain_port()), "-", false);
  // The literal is split after \xBC because the "c" of "cher" would be read as one more hex digit.
  ASSERT_EQ(send(*smtp, message("From: idn@b\xC3\xBC" "cher.example\nTo: c@m\xC3\xBCnchen.example\n\nx\n")), 0)
    << smtp->get_error_string() << log_of(*smtp);
  std::vector<received_message_t> const got = peer->messages_from("idn@xn--bcher-kva.example");
  ASSERT_EQ(got.size(), 1u) << log_of(*smtp);
  EXPECT_EQ(got[0].recipients, (std::vector<std::string>{ "c@xn--mnchen-3ya.example" }));

  std::string const joined = "exa\xE2\x80\x8Dmple.net";
  // The recipient case also names a good address. One address that cannot be sent still holds back
  // the whole message, as the final check for this sender shows.
  struct {
    std::string name, text;
  } const cases[] = {
    { "recipient", "From: idn-refused@example.org\nTo: ok@example.net, c@" + joined + "\n\nx\n" },
    { "sender", "From: idn-refused@" + joined + "\nTo: ok@example.net\n\nx\n" },
  };
  for(auto const& c : cases)
  {
    auto refused = connection(std::to_string(peer->plain_port()), "-", false);
    EXPECT_EQ(send(*refused, message(c.text)), smtp_code::address_needs_smtputf8) << c.name << ": " << refused->get_error_string();
    EXPECT_NE(refused->get_error_string().find(joined), std::string::npos) << c.name << ": the address is named";
    std::string commands;
    // Only the client's own lines are gathered. Finding EHLO among them shows that the log was
    // kept, so the absence of the joiner and of DATA means something.
    for(std::string const& line : refused->get_log())
    {
      if(line.find("C: ") != std::string::npos)
        commands += line + "\n";
    }
    EXPECT_NE(commands.find("C: EHLO"), std::string::npos) << c.name << ": " << commands;
    EXPECT_EQ(commands.find("\xE2\x80\x8D"), std::string::npos) << c.name << ": no 8-bit byte in a command";
    EXPECT_EQ(commands.find("C: DATA"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(peer->messages_from("idn-refused@example.org").empty());
}

// With SMTPUTF8 on both sides the addresses go out as the fields read,
// international domains in Unicode even where the message wrote them in
// ASCII; the transaction then says so, or the server refuses them.
TEST_F(smtp_peer_test, addresses_read_as_international_ones_go_in_an_smtputf8_transaction)
{
  vez::defaults::register_defaults(plist::dictionary_t { { "KsSMTPUTF8Enabled", "1" } });
  auto smtp = connection(std::to_string(peer->plain_port()), "-", false);
  int const code = send(*smtp, message("From: utf8@xn--bcher-kva.example\nTo: c@xn--mnchen-3ya.example\n\nx\n"));
  // Put back before the first assertion, since a failing ASSERT leaves the test at once and the
  // setting would then reach later tests.
  vez::defaults::reset();
  ASSERT_EQ(code, 0) << smtp->get_error_string() << log_of(*smtp);
  std::vector<received_message_t> const got = peer->messages_from("utf8@b\xC3\xBC" "cher.example");
  ASSERT_EQ(got.size(), 1u) << log_of(*smtp);
  EXPECT_NE(got[0].mail_options.find("SMTPUTF8"), std::string::npos) << got[0].mail_options;
  EXPECT_EQ(got[0].recipients, (std::vector<std::string>{ "c@m\xC3\xBCnchen.example" }));
  // Only the envelope changes to Unicode; the header fields arrive in the ASCII form in which the
  // message wrote them.
  EXPECT_EQ(got[0].data, "From: utf8@xn--bcher-kva.example\r\nTo: c@xn--mnchen-3ya.example\r\n\r\nx\r\n");
}

TEST_F(smtp_peer_test, a_message_above_the_size_limit_is_not_offered)
{
  scoped_password_t password("secret");
  auto smtp = connection(std::to_string(peer->submission_port()), "alice");
  // The body alone is one byte above the limit of 1000000, so the outcome does not depend on how
  // the header is counted.
  std::string const text = "From: big@example.org\nTo: dora@example.net\n\n" + std::string(1000001, 'x') + "\n";
  EXPECT_EQ(send(*smtp, message(text)), 2);
  EXPECT_NE(smtp->get_error_string().find("than the limit stated by the SMTP server (1000000 bytes)"), std::string::npos)
    << smtp->get_error_string();
  // The client refuses by itself, from the limit the server stated, before any transaction is
  // opened.
  EXPECT_EQ(log_of(*smtp).find("MAIL FROM"), std::string::npos);
}

TEST_F(smtp_peer_test, no_final_reply_is_a_permanent_failure_of_unknown_outcome)
{
  scoped_password_t password("secret");
  auto smtp = connection(std::to_string(peer->submission_port()), "alice");
  // Shortens the wait for the reply after the data to one second; the same number appears in the
  // error text below.
  smtp->final_reply_timeout = 1;
  int const code = send(*smtp, message("X-Peer-Silent: yes\nFrom: silent@example.org\nTo: dora@example.net\n\nwait\n"));
  // Not the time-out code that the account would retry: the user decides.
  EXPECT_EQ(code, smtp_code::permanent);
  EXPECT_EQ(smtp->get_error_string(),
    "Waited 1 seconds for a reply from the server. It is unknown whether or not the message was sent.");
  // The link is given up, as a reply coming late could otherwise be taken for the answer to a
  // later command.
  EXPECT_FALSE(smtp->is_connected());
}

} // namespace
} // namespace ks
