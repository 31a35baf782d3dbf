// The SMTP client against scripted servers: reply parsing, EHLO and HELO,
// the choice and order of sign-in mechanisms, and the failures a real server
// cannot be made to show on demand.
#include "connection_test_support.h"
#include <test_support/fake_server.h>

#include <network/credentials.h>
#include <network/net_link.h>
#include <network/smtp.h>

#include <VezMIME/body_part.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <test_support/certificates.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace ks {
namespace {

// A submission server that answers each command through `reply` and records
// what it received. A 354 reply to "DATA" takes the data, whose end is
// answered as the key "<data>"; "STARTTLS" switches to TLS after its reply.
// A reply "<close>" ends the connection as `cut` says; with `implicit_tls`
// TLS starts before the greeting.
struct scripted_smtp_t {
  // The callback is handed each command as it was read, plus the key "<data>" once the data loop
  // has finished. It runs with the mutex released, so a script may call got() from inside it.
  std::function<std::string(std::string const& command)> reply;
  std::string greeting = "220 fake.test ESMTP\r\n";
  test::cut_t cut = test::cut_t::drop;
  bool implicit_tls = false;
  std::vector<std::string> received;
  std::string data;
  // Set only when a line with a single dot was read, not when the data loop runs out of its count.
  // A test can therefore tell a finished message from one whose connection ended in the middle of
  // the data.
  std::atomic<bool> data_ended{ false }; // the final dot came
  // Guards received and data. It is not recursive, so no code may call reply, lines() or got()
  // while holding it.
  std::mutex mutex;

  void operator()(test::fake_peer_t& peer)
  {
    if(implicit_tls)
    {
      test::test_certificates_t const* certificates = test::test_certificates();
      if(!certificates || !peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
        return;
    }
    peer.send(greeting);
    // The count bounds a session whose client keeps sending commands. An empty line is taken as
    // the end of the connection and leaves the loop.
    for(int i = 0; i < 200; ++i)
    {
      std::string const line = peer.read_line();
      if(line.empty())
        return;
      // Recorded before the reply is worked out, so a script that calls got() already sees the
      // current command, and a command answered with "<close>" still shows up in lines().
      record(line);
      std::string const upper = uppercase(line);
      if(upper == "DATA")
      {
        std::string const go = reply(line);
        peer.send(go);
        // A reply to DATA that does not begin with 354 leaves the session in command mode: the
        // client will send no text, and waiting here for a dot would swallow its next command.
        if(go.rfind("354", 0) != 0)
          continue;
        std::string text;
        // An empty line is ordinary here, since the blank line between header section and body
        // reads as one, so this loop cannot stop on it as the command loop does. The dot or the
        // count ends it.
        for(int j = 0; j < 100000; ++j)
        {
          std::string const data_line = peer.read_line();
          if(data_line == ".")
          {
            data_ended = true;
            break;
          }
          // The line end is put back and dot-stuffing is left in place, so data holds what went
          // over the wire: a body line of one full stop is stored as "..". The final dot is not
          // part of it.
          text += data_line + "\r\n";
        }
        {
          // The inner block gives the lock back before reply("<data>") runs, since that callback
          // may take the same mutex through got().
          std::lock_guard<std::mutex> lock(mutex);
          data = text;
        }
        std::string const answer = reply("<data>");
        if(answer == "<close>")
          return peer.cut(cut);
        peer.send(answer);
        continue;
      }
      std::string const answer = reply(line);
      if(answer == "<close>")
        return peer.cut(cut);
      peer.send(answer);
      // TLS starts only after the 220 has gone out in the clear, because the client waits for that
      // reply before it begins its handshake. Any other answer to STARTTLS leaves the connection
      // unencrypted.
      if(upper == "STARTTLS" && answer.rfind("220", 0) == 0)
      {
        test::test_certificates_t const* certificates = test::test_certificates();
        if(!certificates || !peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
          return;
      }
      if(upper == "QUIT")
        return;
    }
  }

  void record(std::string const& line)
  {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(line);
  }
  std::vector<std::string> lines()
  {
    // Returns a copy made under the lock, so callers can walk the list without holding the mutex
    // while more lines arrive.
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  bool got(std::string const& prefix)
  {
    for(std::string const& line : lines())
    {
      if(line.rfind(prefix, 0) == 0)
        return true;
    }
    return false;
  }
  static std::string uppercase(std::string text)
  {
    // The cast matters for lines with UTF-8 addresses: toupper is undefined for a negative char
    // value other than EOF.
    for(char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
};

// The usual answers of a server; `ehlo` is the EHLO reply.
std::function<std::string(std::string const&)> standard_replies(std::string ehlo)
{
  // The EHLO text is captured by value, so the returned function stays usable after the argument
  // is gone. Commands without a case of their own, such as HELO, MAIL, RCPT and AUTH, fall through
  // to "250 ok"; tests that need more put their own cases first.
  return [ehlo](std::string const& line) -> std::string {
    std::string const upper = scripted_smtp_t::uppercase(line);
    if(upper.rfind("EHLO", 0) == 0)
      return ehlo;
    if(upper == "STARTTLS")
      return "220 ready\r\n";
    if(upper == "QUIT")
      return "221 bye\r\n";
    if(upper == "DATA")
      return "354 go ahead\r\n";
    // Compared in its original case, since the key is lower-case and would not match its
    // uppercased form.
    if(line == "<data>")
      return "250 queued\r\n";
    return "250 ok\r\n";
  };
}

// Answers password requests from a fixed list while it lives and puts the former requester back
// when destroyed. The installed callback holds a pointer to this object, so the scope has to
// outlive every send that may ask for a password.
class password_scope_t {
public:
  explicit password_scope_t(std::vector<std::string> passwords)
    : _old(set_password_requester([this, passwords](password_request_t const& request, password_reply_t reply) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Noted before the answer is chosen, so a request that gets cancelled counts too. With the
        // passwords "first" and "second", the third request makes the size 3, which is more than
        // 2, and is cancelled; the second one had size 2 and got index 1.
        asked.push_back(request.previous_password);
        if(asked.size() > passwords.size())
          reply("", "cancelled");
        else
          reply(passwords[asked.size() - 1], no_header_value);
      }))
  {
  }
  ~password_scope_t() { set_password_requester(std::move(_old)); }
  // Holds the previous password that came with each request: empty for the first, then the one
  // refused before. One entry that is empty means the password was asked for once and not found
  // wrong.
  std::vector<std::string> asked;

private:
  // Declared before _old on purpose of order: members are built in declaration order, and building
  // _old installs a callback that uses asked and this mutex, so both must exist by then.
  std::mutex _mutex;
  password_requester_t _old;
};

// Gives each test a certificate authority that the client accepts, and a send() that runs one
// message against a script. The authority and the user defaults are process-wide, so TearDown
// resets both to keep one test from changing the next.
class smtp_client_test : public testing::Test {
protected:
  void SetUp() override
  {
    // Without test certificates no TLS case could run, so the test is skipped with the reason and
    // not counted as failed. The extra authority is what lets the client accept the script's
    // certificate for localhost.
    std::string failure;
    if(!test::test_certificates(&failure))
      GTEST_SKIP() << failure;
    net::set_extra_ca_file_for_testing(test::test_certificates()->ca_file);
  }
  void TearDown() override
  {
    net::set_extra_ca_file_for_testing(std::nullopt);
    vez::defaults::reset();
  }

  // Runs one send of the message against the script.
  int send(scripted_smtp_t& script, std::string const& text, std::function<void(smtp_t&)> const& setup = {},
    std::uint64_t retry_count = 0, std::string const& sent_marker = std::string(),
    std::string const& unconfirmed_marker = std::string())
  {
    // The server calls the caller's script by reference, so what it received can be read from that
    // same object after the send.
    test::fake_server_t server([&script](test::fake_peer_t& peer) { script(peer); });
    smtp = smtp_t::create();
    smtp->set_hostname("localhost");
    smtp->set_port(server.port_text());
    smtp->username = "user";
    smtp->logging_enabled = true;
    // Runs after the defaults above, so a test can replace the host, port or user name, and before
    // the action is set and the run starts. The port is already the server's, so a test may add a
    // suffix to it.
    if(setup)
      setup(*smtp);
    byte_vector_t bytes(text.begin(), text.end());
    auto action = std::make_shared<smtp_action_t>(1, create_body_part(bytes, false));
    action->retry_count = retry_count;
    action->sent_marker_path = sent_marker;
    action->unconfirmed_marker_path = unconfirmed_marker;
    smtp->set_action(action);
    // The result is taken from run() before disconnect() is called, so whatever happens while the
    // session is closed cannot change the code a test compares.
    smtp->start_run();
    int const code = smtp->run();
    smtp->finish_run();
    smtp->disconnect();
    return code;
  }

  // Kept after send() returns so that tests can read the log and the error text. The next send()
  // replaces it, so these have to be read between two sends.
  std::shared_ptr<smtp_t> smtp;
};

std::string const simple_message = "From: me@example.org\nTo: you@example.net\n\nhi\n";
// The server names LOGIN before PLAIN, yet the tests expect PLAIN to be tried first: the order is
// the client's, not the server's.
std::string const tls_ehlo = "250-fake.test\r\n250-STARTTLS\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n";

TEST(smtp_reply, lines_become_code_and_text)
{
  // The three digits give the code, and one separator after them, blank or hyphen, is dropped.
  // With no separator, as in "250xyz", the text starts at the fourth character. A line that does
  // not begin with digits yields code 0 and still has its text.
  struct {
    char const* line;
    int code;
    char const* text;
  } const cases[] = {
    { "250", 250, "" },
    { "250 OK", 250, "OK" },
    { "250-SIZE 100", 250, "SIZE 100" },
    { "250xyz", 250, "xyz" },
    { "abc text", 0, "text" },
  };
  for(auto const& c : cases)
  {
    smtp_response_t const response = smtp_response_t::from_line(c.line);
    EXPECT_EQ(response.code, c.code) << c.line;
    EXPECT_EQ(response.text, c.text) << c.line;
  }
}

TEST(smtp_reply, truncate_text_cuts_bytes_then_lines)
{
  // 1200 bytes are cut to the limit of 1000, and the three dots come on top, so the result is 1003
  // bytes long.
  std::string long_text(1200, 'a');
  truncate_text(long_text, 1000, 15);
  EXPECT_EQ(long_text, std::string(1000, 'a') + "...");

  std::string lines;
  for(int i = 0; i < 20; ++i)
    lines += "line" + std::to_string(i) + "\n";
  truncate_text(lines, 1000, 15);
  EXPECT_EQ(lines.substr(lines.size() - 10), "\nline15...") << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 15);

  // Exactly 15 line ends are within the limit, so the text stays as it is and gets no dots.
  std::string fifteen(15, '\n');
  truncate_text(fifteen, 1000, 15);
  EXPECT_EQ(fifteen, std::string(15, '\n'));
}

TEST(smtp_reply, envelope_addresses_that_could_change_a_command_are_refused)
{
  // Blanks and escaped quotes are allowed only inside a quoted local part. Outside one, a blank, a
  // tab, an angle bracket or a line break could end the address in MAIL FROM:<...> or RCPT
  // TO:<...> and add a parameter or a whole command. A quote that is not closed is refused as
  // well.
  struct {
    char const* address;
    bool usable;
  } const cases[] = {
    { "a@example.org", true },
    { "first.last+tag%x@example.org", true },
    { "\"John Smith\"@example.org", true },
    { "\"a\\\" b\"@example.org", true },
    { "", false },
    { "a b@example.org", false },
    { "a\t@example.org", false },
    { "a@example.org> NOTIFY=NEVER", false },
    { "<a@example.org", false },
    { "a@example.org\r\nRCPT TO:<b@example.org", false },
    { "a@exam\nple.org", false },
    { "\"unclosed@example.org", false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(is_usable_envelope_address(c.address), c.usable) << c.address;
  // The length is given because a view made from the C string alone would end at the NUL and test
  // "a@b" instead of all five bytes.
  EXPECT_FALSE(is_usable_envelope_address(std::string_view("a@b\0c", 5)));
}

TEST_F(smtp_client_test, a_reply_is_read_to_its_last_line_and_classed_by_its_first_digit)
{
  // A 4xx reply gives 2001 and a 5xx reply 2000, with the text of all its lines joined by line
  // ends; a reply that cannot be read gives 2. The limits are met from both sides: 998 lines and a
  // last one make 999 and pass, 1000 and a last one make 1001 and fail. Two lines of 600,000 bytes
  // exceed 1,048,576 together, though neither does alone.
  struct {
    std::string reply_to_mail;
    int code;
    std::string error;
  } const cases[] = {
    { "250-one\r\n250-two\r\n250 three\r\n", 0, "" },
    { "250\r\n", 0, "" },
    { "451-Try\r\n451 later\r\n", 2001, "Unexpected return code 451 (expected 250):\n“Try\nlater”." },
    { "550 No\r\n", 2000, "Unexpected return code 550 (expected 250):\n“No”." },
    { "25\r\n", 2, "Unparsable response (25)." },
    // A reply that never ends (its lines, or its bytes) is no reply.
    { [] { std::string r; for(int i = 0; i < 1000; ++i) r += "250-x\r\n"; return r + "250 end\r\n"; }(), 2,
      "Unparsable response (longer than 1000 lines or 1048576 bytes)." },
    { "250-" + std::string(600'000, 'x') + "\r\n250-" + std::string(600'000, 'x') + "\r\n250 end\r\n", 2,
      "Unparsable response (longer than 1000 lines or 1048576 bytes)." },
    { [] { std::string r; for(int i = 0; i < 998; ++i) r += "250-x\r\n"; return r + "250 end\r\n"; }(), 0, "" },
  };
  for(auto const& c : cases)
  {
    scripted_smtp_t script;
    script.reply = [&](std::string const& line) {
      // Only the answer to MAIL FROM varies, so the code and the error text of each case come from
      // that one reply.
      if(line.rfind("MAIL FROM", 0) == 0)
        return c.reply_to_mail;
      return standard_replies("250-fake.test\r\n250 8BITMIME\r\n")(line);
    };
    int const code = send(script, simple_message, [](smtp_t& s) {
      s.tls_required = false;
      s.username = "-";
    });
    // Some replies are over a megabyte long, so only their first 40 characters go into a failure
    // message.
    EXPECT_EQ(code, c.code) << c.reply_to_mail.substr(0, 40);
    if(c.code != 0)
      EXPECT_EQ(smtp->get_error_string(), c.error);
    // DATA must follow an accepted sender and must not follow a refused or unreadable reply.
    EXPECT_EQ(script.got("DATA"), c.code == 0);
  }
}

// The resolver takes a C string: a host name from a settings file with a
// NUL in it ("localhost\0.mail.example.org") was looked up as the text
// before the NUL, and the message went to that host. Such a name, and one
// with any other control character, is refused before the lookup: nothing
// reaches the peer listening on the cut name, and the error says why.
TEST_F(smtp_client_test, a_host_name_with_a_control_character_is_never_looked_up)
{
  // Names with a NUL need their length spelled out: "localhost" is 9 bytes, the NUL 1 and
  // ".mail.example.org" 17, which makes 27. Without it the string would be cut at the NUL and the
  // case would test plain "localhost".
  std::string const hosts[] = {
    std::string("localhost\0.mail.example.org", 27), std::string("localhost\0", 10), "localhost\t", "local\x01host",
    "localhost\x7F", "localhost\n.mail.example.org",
  };
  for(std::string const& host : hosts)
  {
    SCOPED_TRACE(testing::PrintToString(host));
    scripted_smtp_t script;
    script.reply = standard_replies("250-fake.test\r\n250 8BITMIME\r\n");
    int const code = send(script, simple_message, [&](smtp_t& s) {
      // Only the name changes; the port is still that of the listening script. If the name were
      // cut at its control character, the client would reach this server and its lines would not
      // be empty.
      s.set_hostname(host);
      s.tls_required = false;
      s.username = "-";
      s.read_timeout = s.write_timeout = 5;
    });
    EXPECT_EQ(code, result_code::connection_failed) << smtp->get_error_string();
    EXPECT_THAT(smtp->get_error_string(), HasSubstr("control character")) << smtp->get_error_string();
    EXPECT_TRUE(script.lines().empty()) << testing::PrintToString(script.lines());
  }
}

TEST_F(smtp_client_test, a_refused_ehlo_falls_back_to_helo_without_extensions)
{
  scripted_smtp_t script;
  script.reply = [](std::string const& line) -> std::string {
    // HELO gets the general "250 ok", so the session goes on, but without a list of extensions: no
    // SIZE parameter on MAIL, no AUTH, and a warning in the log about 8BITMIME.
    if(line.rfind("EHLO", 0) == 0)
      return "502 no\r\n";
    return standard_replies("")(line);
  };
  scripted_smtp_t other;
  other.reply = script.reply;
  // Without AUTH on a port other than 25, 587 and 465 the message goes out
  // unsigned.
  int const code = send(other, simple_message, [](smtp_t& s) { s.tls_required = false; });
  EXPECT_EQ(code, 0) << smtp->get_error_string();
  EXPECT_TRUE(other.got("HELO ["));
  EXPECT_TRUE(other.got("MAIL FROM:<me@example.org>"));
  EXPECT_FALSE(other.got("MAIL FROM:<me@example.org> SIZE"));
  EXPECT_FALSE(other.got("AUTH"));
  std::string log;
  for(std::string const& line : smtp->get_log())
    log += line + "\n";
  EXPECT_NE(log.find("Warning: Server does not advertise 8BITMIME. Will try to send message anyway."), std::string::npos);
}

TEST_F(smtp_client_test, tls_required_without_starttls_stops_before_anything_is_sent)
{
  scripted_smtp_t script;
  script.reply = standard_replies("250-fake.test\r\n250 AUTH PLAIN\r\n");
  // No setup is passed, so tls_required keeps its initial value. The absence of AUTH and MAIL
  // shows that neither the password nor the addresses went out over the unencrypted connection.
  EXPECT_EQ(send(script, simple_message), smtp_code::starttls_unavailable);
  EXPECT_NE(smtp->get_error_string().find("The server does not support it on port"), std::string::npos);
  EXPECT_FALSE(script.got("AUTH"));
  EXPECT_FALSE(script.got("MAIL"));
}

TEST_F(smtp_client_test, mechanisms_are_tried_in_order_and_the_secret_asked_again)
{
  password_scope_t passwords({ "first", "second" });
  scripted_smtp_t script;
  script.reply = [](std::string const& line) -> std::string {
    std::string const upper = scripted_smtp_t::uppercase(line);
    // Matches only AUTH commands without an argument. PLAIN with its initial response on the same
    // line falls to the next case and is refused, which makes the client go on to PLAIN in two
    // steps.
    if(upper == "AUTH PLAIN" || upper == "AUTH LOGIN")
      return "334 \r\n";
    if(upper.rfind("AUTH", 0) == 0)
      return "535 no\r\n";
    // Base64 has no blanks, so a line without one is part of a sign-in exchange, apart from the
    // commands named here. The user name line of LOGIN is refused by this as well, before the
    // password line is due.
    if(line.find(' ') == std::string::npos && upper != "STARTTLS" && upper != "QUIT" && upper != "RSET")
      return "535 no\r\n"; // a secret line
    return standard_replies(tls_ehlo)(line);
  };
  EXPECT_EQ(send(script, simple_message), 7);
  // PLAIN on the AUTH line, PLAIN in two steps, LOGIN; then a new secret.
  std::vector<std::string> auth;
  for(std::string const& line : script.lines())
  {
    // The search for a blank starts at index 5, just after "AUTH ", so it finds the one behind the
    // mechanism and drops the secret: "AUTH PLAIN abc" becomes "AUTH PLAIN". Without an argument
    // nothing is found and the whole line is kept.
    if(line.rfind("AUTH", 0) == 0)
      auth.push_back(line.substr(0, line.find(' ', 5)));
  }
  // Two rounds of the same three attempts, one for each password. The third request is cancelled,
  // which ends the sign-in with code 7.
  EXPECT_EQ(auth, (std::vector<std::string>{ "AUTH PLAIN", "AUTH PLAIN", "AUTH LOGIN", "AUTH PLAIN", "AUTH PLAIN", "AUTH LOGIN" }));
  EXPECT_TRUE(script.got("AUTH PLAIN " + connection_t::construct_plain_login_string("user", "first")));
  EXPECT_EQ(passwords.asked, (std::vector<std::string>{ "", "first", "second" }));
  EXPECT_FALSE(script.got("MAIL"));
}

// A sign-in service that is away answers every mechanism with 454: that
// is no verdict on the password, so it is not asked for again, and the
// message is for later.
TEST_F(smtp_client_test, a_temporary_sign_in_failure_does_not_ask_for_the_password_again)
{
  // PLAIN appears twice in the expected commands because it is tried with its initial response and
  // then in two steps. A 454 to the first form does not stop the second.
  struct {
    std::string name, ehlo;
    std::vector<std::string> auth; // the AUTH commands, without their arguments
  } const cases[] = {
    { "PLAIN only", "250-fake.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n", { "AUTH PLAIN", "AUTH PLAIN" } },
    { "CRAM-MD5 and PLAIN", "250-fake.test\r\n250-STARTTLS\r\n250 AUTH CRAM-MD5 PLAIN\r\n",
      { "AUTH CRAM-MD5", "AUTH PLAIN", "AUTH PLAIN" } },
  };
  for(auto const& c : cases)
  {
    // A second password is at hand, so a client that wrongly asked again would get one, go through
    // the mechanisms once more and show up in both lists compared below.
    password_scope_t passwords({ "first", "second" });
    scripted_smtp_t script;
    script.reply = [&](std::string const& line) -> std::string {
      std::string const upper = scripted_smtp_t::uppercase(line);
      if(upper.rfind("AUTH", 0) == 0)
        return "454 4.7.0 Temporary authentication failure\r\n";
      return standard_replies(c.ehlo)(line);
    };
    EXPECT_EQ(send(script, simple_message), smtp_code::temporary) << c.name;
    std::vector<std::string> auth;
    for(std::string const& line : script.lines())
    {
      if(line.rfind("AUTH", 0) == 0)
        auth.push_back(line.substr(0, line.find(' ', 5)));
    }
    EXPECT_EQ(auth, c.auth) << c.name;
    EXPECT_EQ(passwords.asked, (std::vector<std::string>{ "" })) << c.name << ": asked once, as for any sign-in";
    EXPECT_FALSE(script.got("MAIL")) << c.name;
  }
}

// A server that quotes the refused line back must not put the password into
// the protocol log or the error texts: not as typed, not in the Base64 of
// LOGIN, not in the PLAIN string.
TEST_F(smtp_client_test, a_secret_the_server_echoes_stays_out_of_the_log)
{
  std::string const password = "s3cr3t-pw";
  auto base64 = [](std::string const& text) {
    std::string out;
    encode_base64(text.begin(), text.end(), out);
    return out;
  };
  // The script has to know this line to answer it with 334. If it were refused like other lines
  // without a blank, LOGIN would stop at the user name and the password line would not be sent or
  // echoed.
  std::string const user_line = base64("user");
  password_scope_t passwords({ password });
  scripted_smtp_t script;
  script.reply = [&](std::string const& line) -> std::string {
    std::string const upper = scripted_smtp_t::uppercase(line);
    if(upper == "AUTH PLAIN" || upper == "AUTH LOGIN")
      return "334 \r\n";
    if(line == user_line)
      return "334 UGFzc3dvcmQ6\r\n";
    // "AUTH PLAIN " is 11 characters long, so the echo holds just the encoded credentials.
    if(upper.rfind("AUTH PLAIN ", 0) == 0)
      return "535 5.7.8 Refused " + line.substr(11) + " for user\r\n";
    if(line.find(' ') == std::string::npos && upper != "STARTTLS" && upper != "QUIT" && upper != "RSET")
      return "535 5.7.8 Refused <" + line + "> (password " + password + ")\r\n";
    return standard_replies(tls_ehlo)(line);
  };
  EXPECT_EQ(send(script, simple_message), 7);
  // A precondition of the checks below: had this line not been sent, its absence from the log
  // would prove nothing.
  ASSERT_TRUE(script.got(base64(password))) << "LOGIN's password line was sent and echoed";

  std::string log;
  for(std::string const& line : smtp->get_log())
    log += line + "\n";
  // The three forms are the password as typed, as LOGIN sends it, and inside the PLAIN string.
  // Both the log and the error text are searched, since a server's reply ends up in each.
  for(std::string const& hidden :
    { password, base64(password), connection_t::construct_plain_login_string("user", password) })
  {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden << " in\n" << log;
    EXPECT_EQ(smtp->get_error_string().find(hidden), std::string::npos) << hidden;
  }
  // The reply itself must still be logged up to the echoed part, so the secret is taken out of the
  // line and the line is not dropped.
  EXPECT_NE(log.find("S: 535 5.7.8 Refused "), std::string::npos) << log;
}

// A server that offers a mechanism and refuses it (504 not implemented, 534
// too weak, 538 encryption needed, or any refusal of the AUTH command
// before the secret went out) has said nothing about the password: the
// next mechanism that keeps it as safe as the link does is tried, and the
// password is not asked for again. With none left the message is held with
// the reason. Before, such a refusal ended the sign-in and failed the
// message, and a refusal by every mechanism asked for the password anew.
TEST_F(smtp_client_test, a_mechanism_the_server_refuses_gives_way_to_the_next)
{
  std::string const user_line = [] {
    std::string out;
    std::string const user = "user";
    encode_base64(user.begin(), user.end(), out);
    return out;
  }();
  // A key that ends in a blank stands for the command with an argument, one without for the bare
  // command, so the two forms of PLAIN can be refused separately. In the last case PLAIN and LOGIN
  // are offered but not tried: without TLS they would send the password readable, which CRAM-MD5
  // does not.
  struct {
    std::string name;
    bool tls;
    std::map<std::string, std::string> refusals; // AUTH command (no arguments) -> reply
    int code;
    std::vector<std::string> auth; // the AUTH commands, without their arguments
    std::string error;             // part of the error text of a failure
  } const cases[] = {
    { "CRAM-MD5 not implemented", true, { { "AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n" } }, 0,
      { "AUTH CRAM-MD5", "AUTH PLAIN" }, "" },
    { "CRAM-MD5 too weak", true, { { "AUTH CRAM-MD5", "534 5.7.9 Authentication mechanism is too weak\r\n" } }, 0,
      { "AUTH CRAM-MD5", "AUTH PLAIN" }, "" },
    { "each refused its own way but LOGIN", true,
      { { "AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n" },
        { "AUTH PLAIN ", "504 5.5.4 Initial response not taken\r\n" },
        { "AUTH PLAIN", "538 5.7.11 Encryption required for requested authentication mechanism\r\n" } },
      0, { "AUTH CRAM-MD5", "AUTH PLAIN", "AUTH PLAIN", "AUTH LOGIN" }, "" },
    { "every mechanism refused", true,
      { { "AUTH CRAM-MD5", "504 no\r\n" }, { "AUTH PLAIN ", "504 no\r\n" }, { "AUTH PLAIN", "504 no\r\n" },
        { "AUTH LOGIN", "504 no\r\n" } },
      2, { "AUTH CRAM-MD5", "AUTH PLAIN", "AUTH PLAIN", "AUTH LOGIN" }, "no other way to sign in" },
    { "CRAM-MD5 refused without TLS", false, { { "AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n" } },
      2, { "AUTH CRAM-MD5" }, "Turn on SSL for this account." },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    password_scope_t passwords({ "pw", "pw" });
    scripted_smtp_t script;
    std::string const ehlo = c.tls ? "250-fake.test\r\n250-STARTTLS\r\n250 AUTH CRAM-MD5 PLAIN LOGIN\r\n"
                                   : "250-fake.test\r\n250 AUTH CRAM-MD5 PLAIN LOGIN\r\n";
    script.reply = [&](std::string const& line) -> std::string {
      std::string const upper = scripted_smtp_t::uppercase(line);
      // Refusals are looked at before the answers that let a sign-in succeed. The order of the map
      // does not matter, since a bare key needs an exact match and a key with a blank needs an
      // argument, so at most one fits a line.
      for(auto const& [command, reply] : c.refusals)
      {
        bool const with_argument = command.back() == ' ';
        if(with_argument ? upper.rfind(command, 0) == 0 : upper == command)
          return reply;
      }
      if(upper == "AUTH CRAM-MD5")
        return "334 PDEyMzQ1QGV4YW1wbGUub3JnPg==\r\n";
      if(upper == "AUTH PLAIN")
        return "334 \r\n";
      // The same 334 answers the command and the user name, so LOGIN moves on by its steps and not
      // by the text of the prompt.
      if(upper == "AUTH LOGIN" || line == user_line)
        return "334 VXNlcm5hbWU6\r\n";
      if(upper.rfind("AUTH PLAIN ", 0) == 0)
        return "235 2.7.0 Authentication successful\r\n";
      if(line.find(' ') == std::string::npos && upper != "STARTTLS" && upper != "QUIT" && upper != "RSET"
        && upper != "DATA")
        return "235 2.7.0 Authentication successful\r\n"; // a secret line
      return standard_replies(ehlo)(line);
    };
    // The client's demand for TLS follows the case; otherwise the case without STARTTLS would stop
    // at the missing extension before a sign-in was tried.
    int const code = send(script, simple_message, [&](smtp_t& s) { s.tls_required = c.tls; });
    EXPECT_EQ(code, c.code) << smtp->get_error_string();
    std::vector<std::string> auth;
    for(std::string const& line : script.lines())
    {
      if(line.rfind("AUTH", 0) == 0)
        auth.push_back(line.substr(0, line.find(' ', 5)));
    }
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(passwords.asked, (std::vector<std::string>{ "" })) << "asked again, as if the password were wrong";
    EXPECT_EQ(script.got("MAIL"), c.code == 0);
    if(c.code != 0)
      EXPECT_NE(smtp->get_error_string().find(c.error), std::string::npos) << smtp->get_error_string();
  }
}

// A connection lost (closed, reset, or broken inside TLS) while a sign-in
// over TLS waits for its answer says nothing about the password or the
// mechanism: the message is for later, as after any lost connection, with
// the password asked for once (as for any sign-in) and no other mechanism
// tried on the closed connection.
TEST_F(smtp_client_test, a_connection_lost_during_the_sign_in_is_a_network_failure)
{
  std::string const user_line = [] {
    std::string out;
    std::string const user = "user";
    encode_base64(user.begin(), user.end(), out);
    return out;
  }();
  // Each point picks the mechanisms offered and the line after which the server cuts the
  // connection. "<secret>" means the first line of the exchange that is neither a command nor the
  // user name, so LOGIN is cut at its password.
  struct point_t {
    char const* name;
    char const* mechanisms; // of the EHLO's AUTH line
    char const* cut_after;  // the line read last: its start, or "<secret>" for a line of the exchange
  } const points[] = {
    { "PLAIN's initial response", "PLAIN LOGIN", "AUTH PLAIN " },
    { "PLAIN's continuation after its initial response was refused", "PLAIN LOGIN", "<secret>" },
    { "CRAM-MD5's answer", "CRAM-MD5 PLAIN LOGIN", "<secret>" },
    { "LOGIN's password", "LOGIN", "<secret>" },
  };
  // Every combination of the two transports, the four points, each kind of cut and the two ways to
  // start TLS is run, each with a server, a script and a password scope of its own.
  for(bool const framer : { false, true })
    for(point_t const& point : points)
      for(test::cut_kind_t const& cut : test::every_cut)
        for(bool const implicit : { false, true })
        {
          SCOPED_TRACE(std::string(point.name) + ", " + cut.name + (implicit ? ", implicit TLS" : ", STARTTLS")
            + (framer ? ", framer" : ", streams"));
          test::transport_choice_t const transport(framer);
          password_scope_t passwords({ "pw", "pw" });
          scripted_smtp_t script;
          script.cut = cut.how;
          script.implicit_tls = implicit;
          // With implicit TLS the connection is encrypted before the greeting, so STARTTLS is not
          // offered, and a check below makes sure it was not sent.
          std::string const ehlo = std::string("250-fake.test\r\n") + (implicit ? "" : "250-STARTTLS\r\n") + "250 AUTH "
            + point.mechanisms + "\r\n";
          script.reply = [&](std::string const& line) -> std::string {
            std::string const upper = scripted_smtp_t::uppercase(line);
            bool const secret_line = line.find(' ') == std::string::npos && line != user_line && upper != "STARTTLS"
              && upper != "QUIT" && upper != "RSET" && upper != "DATA";
            // Tested before the other answers, so the cut wins. For the first point the line "AUTH
            // PLAIN ..." ends the connection here; for the second the same line gets the 504
            // below, the client sends a bare "AUTH PLAIN", gets 334, and the cut falls on the line
            // after it.
            if(std::string(point.cut_after) == "<secret>" ? secret_line : upper.rfind(point.cut_after, 0) == 0)
              return "<close>";
            if(upper.rfind("AUTH PLAIN ", 0) == 0)
              return "504 5.5.4 Initial response not taken\r\n";
            if(upper == "AUTH CRAM-MD5")
              return "334 PDEyMzQ1QGV4YW1wbGUub3JnPg==\r\n";
            if(upper == "AUTH PLAIN")
              return "334 \r\n";
            if(upper == "AUTH LOGIN" || line == user_line)
              return "334 VXNlcm5hbWU6\r\n";
            if(secret_line)
              return "235 2.7.0 Authentication successful\r\n";
            return standard_replies(ehlo)(line);
          };
          int const code = send(script, simple_message, [&](smtp_t& s) {
            // The suffix on the port picks how TLS starts: "s" for TLS from the first byte, "p"
            // for STARTTLS.
            s.set_port(s.get_port() + (implicit ? "s" : "p"));
            s.read_timeout = s.write_timeout = 5;
          });
          EXPECT_EQ(code, result_code::connection_failed) << smtp->get_error_string();
          EXPECT_EQ(passwords.asked, (std::vector<std::string>{ "" })) << "asked again, as if the password were wrong";
          std::vector<std::string> const lines = script.lines();
          // Guards the call to back() below, which is undefined on an empty list.
          ASSERT_FALSE(lines.empty());
          EXPECT_EQ(lines.back().rfind("AUTH", 0) == 0, std::string(point.cut_after) != "<secret>")
            << "the connection was cut where the case says: " << lines.back();
          EXPECT_EQ(script.got("STARTTLS"), !implicit);
          EXPECT_FALSE(script.got("MAIL"));
          // The client's log and the server's list are counted separately. A mechanism tried after
          // the cut would appear as a command in the log but could not reach the server, so the
          // two counts would differ.
          std::size_t heard = 0, written = 0;
          for(std::string const& line : lines)
            heard += line.rfind("AUTH", 0) == 0;
          for(std::string const& line : smtp->get_log())
            written += line.find(" C: AUTH") != std::string::npos;
          EXPECT_EQ(written, heard) << "a mechanism tried after the connection was lost";
        }
}

TEST_F(smtp_client_test, retry_count_rotates_the_order_of_mechanisms)
{
  password_scope_t passwords({ "pw" });
  scripted_smtp_t script;
  script.reply = [](std::string const& line) -> std::string {
    // The three kinds of refusal are mixed on purpose of order only: CRAM-MD5 gets a temporary one
    // and the rest a 535. No AUTH command gets a 334, so the client has no occasion to send a
    // secret on a line of its own.
    if(line == "AUTH CRAM-MD5")
      return "454 not now\r\n";
    if(line.rfind("AUTH", 0) == 0)
      return "535 no\r\n";
    return standard_replies("250-fake.test\r\n250-STARTTLS\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n250 8BITMIME\r\n")(line);
  };
  // A port with "p" is STARTTLS whatever the retry count.
  EXPECT_EQ(send(script, simple_message, [](smtp_t& s) { s.set_port(s.get_port() + "p"); }, 1), 7);
  std::vector<std::string> auth;
  for(std::string const& line : script.lines())
  {
    if(line.rfind("AUTH", 0) == 0)
      auth.push_back(line.substr(0, line.find(' ', 5)));
  }
  // Retry 1 starts with CRAM-MD5 and puts XOAUTH2 last; a refused AUTH
  // command is never followed by a secret.
  EXPECT_EQ(auth, (std::vector<std::string>{ "AUTH CRAM-MD5", "AUTH PLAIN", "AUTH PLAIN", "AUTH LOGIN" }));
  // A secret sent on its own line would be Base64 without a blank. Each line must therefore have a
  // blank or be one of the two commands that take no argument.
  for(std::string const& line : script.lines())
    EXPECT_TRUE(line.find(' ') != std::string::npos || line == "STARTTLS" || line == "QUIT") << line;
}

TEST_F(smtp_client_test, no_usable_mechanism)
{
  // In the first case the link is encrypted but the only mechanism offered is not supported. In
  // the other two there is no TLS, and asking for LOGIN by name does not get round the rule that
  // the password must stay secret.
  struct {
    std::string ehlo;
    bool tls;
    std::string forced;
    std::string error;
  } const cases[] = {
    { "250-fake.test\r\n250-STARTTLS\r\n250 AUTH GSSAPI\r\n", true, "",
      "None of the advertised authentication schemes are supported by Kestrion." },
    { "250-fake.test\r\n250 AUTH PLAIN LOGIN\r\n", false, "",
      "The server offers no way to sign in that keeps the password secret on this unencrypted connection, so none was "
      "tried. Turn on SSL for this account." },
    { "250-fake.test\r\n250 AUTH GSSAPI\r\n", false, "LOGIN",
      "The server offers no way to sign in that keeps the password secret on this unencrypted connection, so none was "
      "tried. Turn on SSL for this account." },
  };
  for(auto const& c : cases)
  {
    password_scope_t passwords({ "pw" });
    scripted_smtp_t script;
    script.reply = standard_replies(c.ehlo);
    EXPECT_EQ(send(script, simple_message, [&](smtp_t& s) {
      s.tls_required = c.tls;
      s.auth_mechanism = c.forced;
    }), 2);
    EXPECT_EQ(smtp->get_error_string(), c.error);
    EXPECT_FALSE(script.got("AUTH"));
    // The choice of a mechanism comes before the request for the password, so the user is not
    // asked for something that could not be used.
    EXPECT_TRUE(passwords.asked.empty());
  }
}

TEST_F(smtp_client_test, an_oauth2_account_never_sends_its_token_to_a_server_without_xoauth2)
{
  bool asked = false;
  // The source would hand out a token at once, so if the client asked for one, the flag would show
  // it.
  auto const old = set_access_token_source([&](access_token_request_t const&, access_token_reply_t reply) {
    asked = true;
    reply("token", no_header_value, "");
  });
  scripted_smtp_t script;
  script.reply = standard_replies(tls_ehlo);
  EXPECT_EQ(send(script, simple_message, [](smtp_t& s) {
    s.oauth2_settings = std::make_shared<oauth2_settings_t const>(oauth2_settings_t{ { "serviceName", "Test" } });
  }), 2);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(script.got("AUTH"));
  EXPECT_NE(smtp->get_error_string().find("XOAUTH2"), std::string::npos);
  // The installed callback refers to a local variable of this test, so the former source has to be
  // back before the test returns.
  set_access_token_source(old);
}

TEST_F(smtp_client_test, a_lost_connection_after_the_data_is_of_unknown_outcome)
{
  scripted_smtp_t script;
  script.reply = [](std::string const& line) -> std::string {
    // The server has read the whole message, final dot included, and closes without an answer. The
    // expected code is the permanent one, since sending again could deliver the message twice.
    if(line == "<data>")
      return "<close>";
    return standard_replies("250-fake.test\r\n250 8BITMIME\r\n")(line);
  };
  EXPECT_EQ(send(script, simple_message, [](smtp_t& s) {
    s.tls_required = false;
    s.username = "-";
  }), smtp_code::permanent);
  EXPECT_EQ(smtp->get_error_string(),
    "The connection ended before the server confirmed the message. It is unknown whether or not the message was sent.");
}

// A 421 is the server closing the session, whatever the command: a
// recipient it answers so is not refused, and the message is for later.
TEST_F(smtp_client_test, a_server_closing_during_the_recipients_is_a_failure_for_later)
{
  struct {
    std::string name, to;
  } const cases[] = {
    { "at the last recipient", "ok@example.net, busy@example.net" },
    { "at the first of two", "busy@example.net, ok@example.net" },
  };
  for(auto const& c : cases)
  {
    scripted_smtp_t script;
    // Once the 421 has gone out, the next command of whatever kind ends the connection, as a
    // server that is shutting down would.
    bool closing = false;
    script.reply = [&](std::string const& line) -> std::string {
      if(closing)
        return "<close>";
      if(line == "RCPT TO:<busy@example.net>")
      {
        closing = true;
        return "421 4.3.2 Service shutting down\r\n";
      }
      return standard_replies("250-fake.test\r\n250 8BITMIME\r\n")(line);
    };
    int const code = send(script, "From: a@example.org\nTo: " + c.to + "\n\nx\n", [](smtp_t& s) {
      s.tls_required = false;
      s.username = "-";
    });
    // The error as the send left it (the QUIT of the test's disconnection
    // replaces it): in the log.
    std::string log;
    for(std::string const& line : smtp->get_log())
      log += line + "\n";
    EXPECT_EQ(code, smtp_code::temporary) << c.name << ":\n" << log;
    EXPECT_NE(log.find("Error: Unexpected return code 421 (expected 250)"), std::string::npos) << c.name << ":\n" << log;
    // The log must not say that the recipient was rejected, since the 421 concerned the session
    // and not the address.
    EXPECT_EQ(log.find("rejected"), std::string::npos) << c.name << ":\n" << log;
    std::size_t commands_after = 0;
    bool after = false;
    for(std::string const& line : script.lines())
    {
      if(after && line != "QUIT")
        ++commands_after;
      after = after || line == "RCPT TO:<busy@example.net>";
    }
    EXPECT_EQ(commands_after, 0u) << c.name << ": nothing but QUIT follows the 421";
    EXPECT_FALSE(script.got("DATA")) << c.name;
  }
}

TEST_F(smtp_client_test, success_is_reported_only_once_the_sent_marker_is_on_the_disk)
{
  std::string const folder = test::make_temp_dir("ks-smtp-marker");
  auto const plain = [](smtp_t& s) {
    s.tls_required = false;
    s.username = "-";
  };
  scripted_smtp_t accepting;
  accepting.reply = standard_replies("250-fake.test\r\n250 8BITMIME\r\n");
  // None of these folders exists below the new temporary one, so the case also checks that they
  // are created along with the marker, which is an empty file.
  std::string const marker = folder + "/Database.noindex/SMTP/me@smtp.example.org/17";
  ASSERT_EQ(send(accepting, simple_message, plain, 0, marker), result_code::success);
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0) << "the marker and its folders are made";
  EXPECT_EQ(st.st_size, 0);

  // The server has the message, but nothing would stop it going out again:
  // that is never reported as a success, nor as something to retry.
  scripted_smtp_t also_accepting;
  also_accepting.reply = standard_replies("250-fake.test\r\n250 8BITMIME\r\n");
  // A regular file where the marker's folder should be makes it impossible to create "/17" below
  // it, whatever the permissions of the user who runs the test.
  std::string const blocked = folder + "/a-file";
  ASSERT_TRUE(path::set_content(blocked, "x"));
  EXPECT_EQ(send(also_accepting, simple_message, plain, 0, blocked + "/17"), smtp_code::permanent);
  EXPECT_TRUE(also_accepting.got("DATA"));
  EXPECT_NE(smtp->get_error_string().find("The server accepted the message"), std::string::npos)
    << smtp->get_error_string();
  test::remove_tree(folder);
}

TEST_F(smtp_client_test, the_unconfirmed_marker_stays_only_while_the_servers_answer_to_the_data_is_unknown)
{
  std::string const folder = test::make_temp_dir("ks-smtp-unconfirmed");
  std::string const sent = folder + "/SMTP/me@smtp.example.org/17";
  std::string const unconfirmed = sent + ".unconfirmed";
  // The marker is expected on the disk once the data has ended and gone again after any answer,
  // good or bad. Only "<close>" leaves it, because the outcome is then unknown. When DATA itself
  // is refused nothing was transferred, so it is not there at either time.
  struct {
    char const* name;
    char const* data_reply;  // to the end of the data; null: the DATA command is refused
    int code;
    bool on_disk_at_data;    // the marker exists when the server has the data
    bool stays;
  } const cases[] = {
    { "accepted", "250 queued\r\n", result_code::success, true, false },
    { "refused for now", "451 try later\r\n", smtp_code::temporary, true, false },
    { "refused", "554 no\r\n", smtp_code::permanent, true, false },
    { "no answer", "<close>", smtp_code::permanent, true, true },
    { "DATA refused", nullptr, smtp_code::permanent, false, false },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    bool seen = false;
    scripted_smtp_t script;
    script.reply = [&](std::string const& line) -> std::string {
      if(line == "DATA" && !c.data_reply)
        return "554 no data\r\n";
      if(line == "<data>")
      {
        // Looked up after the final dot was read and before the answer goes out, which is the
        // moment when the marker has to exist already.
        seen = path::exists(unconfirmed);
        // Not reached with a null reply: DATA is refused in that case, so the key "<data>" does
        // not come.
        return c.data_reply;
      }
      return standard_replies("250-fake.test\r\n250 8BITMIME\r\n")(line);
    };
    EXPECT_EQ(send(script, simple_message, [](smtp_t& s) {
      s.tls_required = false;
      s.username = "-";
    }, 0, sent, unconfirmed), c.code) << smtp->get_error_string();
    EXPECT_EQ(seen, c.on_disk_at_data);
    EXPECT_EQ(path::exists(unconfirmed), c.stays);
    EXPECT_EQ(path::exists(sent), c.code == result_code::success);
    // The cases share one folder, so a marker left by one would be taken for the work of the next.
    path::remove(sent);
    path::remove(unconfirmed);
  }

  // Without the marker on the disk the data is never ended: the connection
  // closes before the final dot, and the server holds no message.
  scripted_smtp_t script;
  script.reply = standard_replies("250-fake.test\r\n250 8BITMIME\r\n");
  std::string const blocked = folder + "/a-file";
  ASSERT_TRUE(path::set_content(blocked, "x"));
  EXPECT_EQ(send(script, simple_message, [](smtp_t& s) {
    s.tls_required = false;
    s.username = "-";
  }, 0, sent, blocked + "/17.unconfirmed"), 2);
  // DATA itself was accepted and part of the text may have arrived, so neither the command nor the
  // stored data would settle this; the missing dot does.
  EXPECT_FALSE(script.data_ended);
  EXPECT_NE(smtp->get_error_string().find("The message was not sent"), std::string::npos) << smtp->get_error_string();
  test::remove_tree(folder);
}

TEST_F(smtp_client_test, what_the_message_holds_decides_sender_recipients_and_fields)
{
  // A joiner between two letters (pasted along with an address, say) leaves
  // a domain without an ASCII form.
  std::string const unconvertible = "exa\xE2\x80\x8Dmple.net";
  // Each case is one message with the settings and server extensions it meets. A bad sender stops
  // the send before any command, while a bad recipient is found only after MAIL was accepted, so
  // those cases still expect the MAIL line. Code 2002 stands for an address that cannot be sent in
  // ASCII.
  struct {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> defaults;
    std::string ehlo_extra;
    int code;
    std::vector<std::string> commands; // MAIL and RCPT lines expected, in order
    // Compared byte by byte, with CRLF line ends. Bcc and Resent-Bcc fields are taken out whatever
    // their case and together with their folded lines, but "X-Bcc-Note" and a body line that
    // begins with "Bcc:" stay. The address in Resent-Bcc gets no RCPT, while those in Bcc do.
    std::string data;                  // expected data, or empty for none
  } const cases[] = {
    { "only an empty group: no RCPT, DATA decides", "From: a@example.org\nTo: undisclosed-recipients:;\n\nx\n", {}, "", 2000,
      { "MAIL FROM:<a@example.org>" }, "" },
    { "colons and semicolons in a display name or a comment are text",
      "From: a@example.org\nTo: c@example.net, \"Ops: ;team\" <d@example.net>, e@example.net (wink :;)\n\nx\n", {}, "",
      0, { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>", "RCPT TO:<d@example.net>", "RCPT TO:<e@example.net>" },
      "From: a@example.org\r\nTo: c@example.net, \"Ops: ;team\" <d@example.net>, e@example.net (wink :;)\r\n\r\nx\r\n" },
    { "an empty group with a comment names nobody",
      "From: a@example.org\nTo: c@example.net\nCc: undisclosed-recipients: (none) ;\n\nx\n", {}, "", 0,
      { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>" },
      "From: a@example.org\r\nTo: c@example.net\r\nCc: undisclosed-recipients: (none) ;\r\n\r\nx\r\n" },
    { "no sender", "To: b@example.net\n\nx\n", {}, "", 2, {}, "" },
    { "no recipients", "From: a@example.org\n\nx\n", {}, "", 2, { "MAIL FROM:<a@example.org>" }, "" },
    { "percent sign and IDN domain", "From: a%b@bücher.example\nTo: c@example.net\n\nx\n", {}, "", 0,
      { "MAIL FROM:<a%b@xn--bcher-kva.example>", "RCPT TO:<c@example.net>" }, "From: a%b@bücher.example\r\nTo: c@example.net\r\n\r\nx\r\n" },
    { "non-ASCII local part without SMTPUTF8", "From: jörg@example.org\nTo: c@example.net\n\nx\n", {}, "", 2002, {}, "" },
    { "non-ASCII recipient without SMTPUTF8", "From: a@example.org\nTo: jörg@example.net\n\nx\n",
      { { "KsSMTPUTF8Enabled", "1" } }, "", 2002, { "MAIL FROM:<a@example.org>" }, "" },
    { "SMTPUTF8 on both sides", "From: jörg@example.org\nTo: jörg@example.net\nSubject: Grüße\n\nx\n",
      { { "KsSMTPUTF8Enabled", "1" } }, "250-SMTPUTF8\r\n", 0,
      { "MAIL FROM:<jörg@example.org> SMTPUTF8", "RCPT TO:<jörg@example.net>" },
      "From: jörg@example.org\r\nTo: jörg@example.net\r\nSubject: Grüße\r\n\r\nx\r\n" },
    { "SMTPUTF8 on both sides, an ASCII message", "From: a@example.org\nTo: c@example.net\n\nx\n",
      { { "KsSMTPUTF8Enabled", "1" } }, "250-SMTPUTF8\r\n", 0, { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>" },
      "From: a@example.org\r\nTo: c@example.net\r\n\r\nx\r\n" },
    { "SMTPUTF8 on both sides, ASCII fields whose addresses read as international ones",
      "From: a@xn--bcher-kva.example\nTo: c@example.net\nBcc: d@xn--mnchen-3ya.example\n\nx\n",
      { { "KsSMTPUTF8Enabled", "1" } }, "250-SMTPUTF8\r\n", 0,
      { "MAIL FROM:<a@bücher.example> SMTPUTF8", "RCPT TO:<c@example.net>", "RCPT TO:<d@münchen.example>" },
      "From: a@xn--bcher-kva.example\r\nTo: c@example.net\r\n\r\nx\r\n" },
    { "SMTPUTF8 on both sides, only a recipient reads as international",
      "From: a@example.org\nTo: c@xn--mnchen-3ya.example\n\nx\n", { { "KsSMTPUTF8Enabled", "1" } }, "250-SMTPUTF8\r\n", 0,
      { "MAIL FROM:<a@example.org> SMTPUTF8", "RCPT TO:<c@münchen.example>" },
      "From: a@example.org\r\nTo: c@xn--mnchen-3ya.example\r\n\r\nx\r\n" },
    { "SMTPUTF8 on our side only: headers encoded, blind copies left out",
      "From: a@example.org\nTo: c@example.net\nbCC: d@example.net,\n e@example.net\nSubject: Grüße\n"
      "RESENT-BCC: f@example.net\nX-Bcc-Note: kept\n\nBcc: x\n",
      { { "KsSMTPUTF8Enabled", "1" } }, "", 0,
      { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>", "RCPT TO:<d@example.net>", "RCPT TO:<e@example.net>" },
      "From: a@example.org\r\nTo: c@example.net\r\nSubject: =?utf-8?b?R3LDvMOfZQ==?=\r\nX-Bcc-Note: kept\r\n\r\nBcc: x\r\n" },
    { "X-Mailer left out on request", "From: a@example.org\nX-Mailer: Kestrion\n  1.0\nTo: c@example.net\nBcc: d@example.net\n\nx\n",
      { { "KsStripXMailerBeforeSending", "1" } }, "", 0,
      { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>", "RCPT TO:<d@example.net>" },
      "From: a@example.org\r\nTo: c@example.net\r\n\r\nx\r\n" },
    { "X-Mailer kept by default", "From: a@example.org\nX-Mailer: Kestrion\nTo: c@example.net\n\nx\n", {}, "", 0,
      { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>" },
      "From: a@example.org\r\nX-Mailer: Kestrion\r\nTo: c@example.net\r\n\r\nx\r\n" },
    { "a recipient domain without an ASCII form, SMTPUTF8 off",
      "From: a@example.org\nTo: c@" + unconvertible + "\n\nx\n", {}, "", 2002, { "MAIL FROM:<a@example.org>" }, "" },
    { "a recipient domain without an ASCII form, on a server without SMTPUTF8",
      "From: a@example.org\nTo: c@example.net, d@" + unconvertible + "\n\nx\n", { { "KsSMTPUTF8Enabled", "1" } }, "", 2002,
      { "MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>" }, "" },
    { "a sender domain without an ASCII form", "From: a@" + unconvertible + "\nTo: c@example.net\n\nx\n", {}, "", 2002,
      {}, "" },
    { "a recipient with a blank in its address", "From: a@example.org\nTo: \"x y\" <x y@example.net>\n\nx\n", {}, "", 2,
      { "MAIL FROM:<a@example.org>" }, "" },
  };
  for(auto const& c : cases)
  {
    // Settings registered for one case would otherwise still hold in the next, and a case with an
    // empty list has to see the built-in ones.
    vez::defaults::reset();
    plist::dictionary_t registered;
    for(auto const& [key, value] : c.defaults)
      registered[key] = value;
    vez::defaults::register_defaults(registered);
    scripted_smtp_t script;
    std::string const ehlo = "250-fake.test\r\n" + c.ehlo_extra + "250 8BITMIME\r\n";
    script.reply = [&](std::string const& line) -> std::string {
      // Refuses DATA when no recipient was given, as a real server would. For the message with
      // only an empty group this 503 is what produces the expected code 2000. The current line is
      // already recorded, but only RCPT lines are looked for.
      if(line == "DATA" && !script.got("RCPT"))
        return "503 need RCPT\r\n";
      return standard_replies(ehlo)(line);
    };
    int const code = send(script, c.text, [](smtp_t& s) {
      s.tls_required = false;
      s.username = "-";
    });
    EXPECT_EQ(code, c.code) << c.name << ": " << smtp->get_error_string();
    std::vector<std::string> commands;
    for(std::string const& line : script.lines())
    {
      if(line.rfind("MAIL", 0) == 0 || line.rfind("RCPT", 0) == 0)
        commands.push_back(line);
    }
    // Whole lines are compared, so an SMTPUTF8 parameter that is missing or should not be there
    // fails the case, as does a changed order of recipients.
    EXPECT_EQ(commands, c.commands) << c.name;
    std::lock_guard<std::mutex> lock(script.mutex);
    EXPECT_EQ(script.data, c.data) << c.name;
  }
}

// A CR on its own is no line end to us but is one to some servers: sent as
// it is, "\r.\r" ends the data there and what follows is read as commands
// of the session, and in the header section it starts a field of its own.
// None reaches the wire: in the header section it is a blank, in the body a
// line end, which the dot-stuffing then sees.
TEST_F(smtp_client_test, a_lone_carriage_return_never_reaches_the_server)
{
  // In the first body "hi", the lone full stop, the RCPT text and the second full stop each become
  // a line, and both full stops are doubled to "..". In the last case "x" is followed by CR and
  // then CR LF, which makes two line ends and so an empty line before the stuffed full stop.
  struct {
    std::string name, text, data;
  } const cases[] = {
    { "a full stop between lone CRs in the body",
      "From: a@example.org\nTo: c@example.net\n\nhi\r.\rRCPT TO:<evil@example.com>\r.\nend\n",
      "From: a@example.org\r\nTo: c@example.net\r\n\r\nhi\r\n..\r\nRCPT TO:<evil@example.com>\r\n..\r\nend\r\n" },
    { "a lone CR in a display name and in the subject",
      "From: Ann\rBcc: x@example.com <a@example.org>\nTo: c@example.net\nSubject: hi\rX-Spam: no\n\nx\n",
      "From: Ann Bcc: x@example.com <a@example.org>\r\nTo: c@example.net\r\nSubject: hi X-Spam: no\r\n\r\nx\r\n" },
    { "a CR before a line end, in the header section and in the body",
      "From: a@example.org\r\r\nTo: c@example.net\n\nx\r\r\n.\n",
      "From: a@example.org \r\nTo: c@example.net\r\n\r\nx\r\n\r\n..\r\n" },
  };
  for(auto const& c : cases)
  {
    scripted_smtp_t script;
    script.reply = standard_replies("250-fake.test\r\n250 8BITMIME\r\n");
    EXPECT_EQ(send(script, c.text, [](smtp_t& s) {
      s.tls_required = false;
      s.username = "-";
    }), 0) << c.name << ": " << smtp->get_error_string();
    // got() looks only at lines read as commands. The RCPT text is expected in the data, and
    // finding it among the commands would mean that the data had ended early.
    EXPECT_FALSE(script.got("RCPT TO:<evil")) << c.name;
    std::lock_guard<std::mutex> lock(script.mutex);
    EXPECT_EQ(script.data, c.data) << c.name;
  }
}

TEST_F(smtp_client_test, unresolved_security_problems_stop_the_message_before_any_command)
{
  scripted_smtp_t script;
  script.reply = standard_replies("250-fake.test\r\n250 8BITMIME\r\n");
  // The field in the message's own header section is what triggers the refusal; the rest would be
  // sent without trouble. The user name is left as it is and no password is supplied, since the
  // send ends before EHLO and no sign-in is reached.
  std::string const text = "From: a@example.org\nTo: c@example.net\nSecurity-Generation-Detail: no key\n\nx\n";
  EXPECT_EQ(send(script, text, [](smtp_t& s) { s.tls_required = false; }), smtp_code::unresolved_security);
  EXPECT_EQ(smtp->get_error_string(), "Unexpected attempt to send message with unresolved OpenPGP or S/MIME issues.");
  EXPECT_FALSE(script.got("EHLO"));
}

} // namespace
} // namespace ks
