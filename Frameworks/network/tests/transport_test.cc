// Byte-level behaviour of both transports against a scripted loopback server.
#include "connection_test_support.h"
#include <test_support/fake_server.h>

#include <network/certificate_verification.h>
#include <network/net_link.h>

#include <test_support/certificates.h>

#include <foundation/user_defaults.h>
#include <foundation/text.h>

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ks {
namespace {

using test::fake_peer_t;
using test::fake_server_t;
using test::make_probe;
using test::probe_connection_t;

// Connections without TLS unless the test says otherwise.
std::shared_ptr<probe_connection_t> plain_probe(fake_server_t const& server)
{
  // The probe comes back unconnected, so a test can still set its action, timeout or hooks before
  // it calls connect(). The server has to exist first, because the port is read from it here.
  auto c = make_probe();
  c->tls_required = false;
  c->set_port(server.port_text());
  return c;
}

// Installs a certificate handler for the length of a scope. set_certificate_handler hands back the
// handler it replaces, which is kept in _old and put back on destruction. Handlers that capture
// locals by reference need those locals declared before the scope object, so that the handler is
// removed before they die.
class certificate_handler_scope_t {
public:
  explicit certificate_handler_scope_t(certificate_handler_t handler) : _old(set_certificate_handler(std::move(handler))) {}
  ~certificate_handler_scope_t() { set_certificate_handler(std::move(_old)); }

private:
  certificate_handler_t _old;
};

// Makes one extra CA file count for the length of a scope. Unlike the handler scope it keeps no
// previous value: destruction resets the setting to nullopt, so an inner scope would also end the
// effect of an outer one.
class trusted_ca_scope_t {
public:
  explicit trusted_ca_scope_t(std::string const& ca) { net::set_extra_ca_file_for_testing(ca); }
  ~trusted_ca_scope_t() { net::set_extra_ca_file_for_testing(std::nullopt); }
};

// Runs each test once per transport: the parameter true means the framer, false the streams.
// _choice is a member, so the selection is in place before the test body creates its first probe.
// Tests ask framer() only where the two transports are expected to differ.
class Transport : public testing::TestWithParam<bool> {
protected:
  test::transport_choice_t _choice{ GetParam() };
  bool framer() const { return GetParam(); }
};

// Asking every connection to stop while an account hands a connection its
// disconnect job (queued, not yet running) used to skip the job: the
// connection stayed open and its disconnect was never reported done.
TEST_P(Transport, AStopBeforeADisconnectRunsClosesTheConnectionAtOnce)
{
  // The server's script writes to this promise by reference, so it is declared before the server
  // and destroyed after it.
  std::promise<std::string> received;
  fake_server_t server([&](fake_peer_t& peer) {
    peer.send("* OK ready\r\n");
    received.set_value(peer.read_bytes(1 << 16)); // until the client closes, 5 s at most
  });
  auto c = plain_probe(server);
  bool goodbye_ran = false;
  // Stands in for the goodbye of the disconnect job. It only records that it ran, so the close
  // seen later cannot come from the action itself.
  c->action = [&](probe_connection_t&) {
    goodbye_ran = true;
    return 0;
  };
  ASSERT_EQ(c->connect(), 0) << c->get_error_string();
  ASSERT_TRUE(c->is_connected());
  // The order matters: set_action and start_run queue the job, and only then does the stop arrive.
  // A stop after run() had begun would test a different path.
  c->set_action(std::make_shared<imap_action_t>(action_kind::disconnect, ""));
  c->start_run();
  c->set_terminating(true); // the job is queued, not running yet
  auto const start = std::chrono::steady_clock::now();
  // The stopped job still reports success: run() returns 0 although the action was skipped,
  // because closing the connection is all that a disconnect has to achieve.
  EXPECT_EQ(c->run(), 0);
  c->finish_run();
  EXPECT_FALSE(goodbye_ran) << "a stop cuts the goodbye";
  EXPECT_FALSE(c->is_connected());
  EXPECT_FALSE(c->internal_is_connected());
  auto closed = received.get_future();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the server never saw the close";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // An empty string means that the client closed without sending a single byte.
  EXPECT_EQ(closed.get(), "");
  EXPECT_EQ(c->log_text().find("Note: Terminated before running."), std::string::npos);

  // The stop was used up: the next disconnect runs in full.
  c->set_terminating(false);
  c->start_run();
  EXPECT_EQ(c->run(), 0);
  c->finish_run();
  // goodbye_ran was still false after the first run, so only the second run can have set it.
  EXPECT_TRUE(goodbye_ran);
}

TEST_P(Transport, CarriageReturnWithoutLineFeedEndsTheLineAndKeepsTheNextByte)
{
  // The first carriage return is followed by X instead of a line feed. The reader has to look at
  // that byte to find out, then keep it as the start of the next line: losing it would give " two"
  // instead of "X two".
  fake_server_t server([](fake_peer_t& peer) {
    peer.send("* OK one\rX two\r\n* OK three\r\n");
    // Keeps the script, and with it the connection, waiting until the client sends its last
    // command. Other scripts here end the same way, so that a close by the server does not
    // interfere with the client's reads.
    peer.read_line();
  });
  auto c = plain_probe(server);
  ASSERT_EQ(c->connect(), 0) << c->get_error_string();
  std::string line;
  EXPECT_EQ(c->read_line(line), 0);
  EXPECT_EQ(line, "* OK one");
  line.clear();
  EXPECT_EQ(c->read_line(line), 0);
  EXPECT_EQ(line, "X two");
  line.clear();
  EXPECT_EQ(c->read_line(line), 0);
  EXPECT_EQ(line, "* OK three");
  EXPECT_NE(c->log_text().find("Warning: Unexpected missing newline ('\\r' not followed by '\\n')."), std::string::npos);
  EXPECT_NE(c->log_text().find("S: * OK three"), std::string::npos);
  // Gives the server's read_line the line it waits for, so its script can finish.
  c->write_command("a1 LOGOUT");
}

TEST_P(Transport, LiteralsAcrossBufferFillsLoseTheirCarriageReturns)
{
  std::string literal;
  for(int i = 0; literal.size() < 150000; ++i)
    literal += "line " + std::to_string(i) + "\r\n";
  std::string expected;
  // Each carriage return in the literal belongs to a CR LF pair, so dropping them all gives
  // exactly the text that the reader should deliver.
  for(char const ch : literal)
  {
    if(ch != '\r')
      expected += ch;
  }
  fake_server_t server([&](fake_peer_t& peer) {
    // The announced size counts the bytes on the wire, carriage returns included, so it is larger
    // than the body that the client ends up with.
    peer.send("* 1 FETCH (BODY[] {" + std::to_string(literal.size()) + "}\r\n");
    // In pieces, so the reader meets the literal across several fills.
    for(std::size_t i = 0; i < literal.size(); i += 40000)
    {
      peer.send(literal.substr(i, 40000));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peer.send(")\r\n");
    peer.read_line();
  });
  auto c = plain_probe(server);
  ASSERT_EQ(c->connect(), 0);
  std::string line;
  ASSERT_EQ(c->read_line(line), 0);
  std::string body;
  // The length passed is the wire count, not expected.size(). If the reader counted the bytes left
  // after conversion instead, it would read on past the literal and swallow the closing
  // parenthesis that is checked next.
  ASSERT_EQ(c->log_read(body, false, literal.size()), 0);
  EXPECT_EQ(body, expected);
  std::string rest;
  EXPECT_EQ(c->read_line(rest), 0);
  EXPECT_EQ(rest, ")");
  std::string const log = c->log_text();
  // The log gives the size after the carriage returns are gone, which is smaller than the length
  // asked for.
  EXPECT_NE(log.find(text::format("   <%zu bytes> ", expected.size())), std::string::npos) << "shortened in the log";

  // A literal of 10 bytes with two CR LF pairs gives 8 bytes.
  fake_server_t small([](fake_peer_t& peer) {
    peer.send("ab\r\ncd\r\nef");
    peer.read_line();
  });
  auto d = plain_probe(small);
  ASSERT_EQ(d->connect(), 0);
  std::string ten;
  EXPECT_EQ(d->read(ten, false, 10), 0);
  EXPECT_EQ(ten, "ab\ncd\nef");
}

TEST_P(Transport, LargeWritesArriveWholeAndCountProgress)
{
  std::promise<std::string> received;
  std::string data;
  for(int i = 0; data.size() < 499998; ++i)
    data += static_cast<char>('a' + i % 26);
  // 499998 bytes of letters plus CR LF make 500000 bytes on the wire.
  data.resize(499998);
  data += "\r\n";
  fake_server_t server([&](fake_peer_t& peer) { received.set_value(peer.read_bytes(data.size())); });
  auto c = plain_probe(server);
  ASSERT_EQ(c->connect(), 0);
  // The 3 given to the action is the message number under which progress_for_message is asked
  // below. The action and the progress switch both have to be set before the write that they are
  // meant to count.
  c->set_action(std::make_shared<smtp_action_t>(3, nullptr));
  c->set_progress_enabled(true);
  EXPECT_EQ(c->write(data.data(), data.data() + data.size()), 0);
  EXPECT_EQ(c->progress_for_message(3), "1/1");
  auto result = received.get_future();
  // Waiting with a limit before get() turns missing bytes into a test failure instead of a hang.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both half-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(result.get() == data);
  // The size in the log leaves out the final CR LF: 500000 bytes sent are noted as 499998.
  EXPECT_NE(c->log_text().find("   <499998 bytes> "), std::string::npos);
}

// Runs in the child process of the test below and reports through its return value, which becomes
// the exit status: 0 for success, 1 if connecting or writing failed, 2 if the logged total jumped
// by more than 5000, 3 if the final total or the number of pieces is wrong.
int write_in_pieces_with_detailed_log()
{
  // Has to come before the first connection is made, since a value already read in this process
  // would no longer change.
  vez::defaults::register_defaults({ { "KsDetailedConnectionLogsEnabled", true } });
  std::string const data = std::string(499998, 'p') + "\r\n";
  fake_server_t server([&](fake_peer_t& peer) { peer.read_bytes(data.size()); });
  auto c = plain_probe(server);
  if(c->connect() != 0 || c->write(data.data(), data.data() + data.size()) != 0)
    return 1;
  // Every piece is logged with the total sent so far.
  std::size_t previous = 0;
  int pieces = 0;
  for(std::string const& line : c->get_log())
  {
    std::size_t const at = line.find(" Sent ");
    if(at == std::string::npos)
      continue;
    // " Sent " is six characters long, so at + 6 is where the number starts, and stoul stops at
    // the first character that is not a digit.
    std::size_t const total = std::stoul(line.substr(at + 6));
    // Both totals are unsigned, so a total that went backwards would wrap to a huge difference and
    // be caught here as well.
    if(total - previous > 5000)
      return 2;
    previous = total;
    ++pieces;
  }
  // 500000 bytes in steps of at most 5000 need at least 100 pieces. More are accepted, because a
  // socket may take less than it is offered.
  return previous == data.size() && pieces >= 100 ? 0 : 3;
}

TEST_P(Transport, WriteOf500000BytesGoesOutInPiecesOf5000)
{
  // In a fresh process: detailed logging is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program again for this one test, so the fixture is built
  // there too and the child uses the same transport as the parent. The last argument accepts
  // whatever the child prints.
  EXPECT_EXIT(std::exit(write_in_pieces_with_detailed_log()), testing::ExitedWithCode(0), testing::_);
}

TEST_P(Transport, SecretsNeverReachTheLog)
{
  std::promise<std::string> received;
  fake_server_t server([&](fake_peer_t& peer) { received.set_value(peer.read_line()); });
  auto c = plain_probe(server);
  ASSERT_EQ(c->connect(), 0);
  std::string const secret = connection_t::construct_plain_login_string("tester", "hunter2");
  // Has to be set before the command is written. It gives the length of the secret, which forms
  // the end of the command line; the part before it stays readable in the log.
  c->set_private_length(secret.size());
  ASSERT_EQ(c->write_command("a1 AUTHENTICATE PLAIN %s", secret.c_str()), 0);
  // Masking touches only what is recorded: the server still receives the secret unchanged.
  EXPECT_EQ(received.get_future().get(), "a1 AUTHENTICATE PLAIN " + secret);
  std::string const log = c->log_text();
  EXPECT_NE(log.find("C: a1 AUTHENTICATE PLAIN ••••••••••"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(c->get_latest_command(), "a1 AUTHENTICATE PLAIN ••••••••••");
}

TEST_P(Transport, SilentServerTimesOut)
{
  // Waiting for a line without sending one keeps the connection open but silent, so the client
  // meets a timeout and not a closed connection.
  fake_server_t server([](fake_peer_t& peer) { peer.read_line(); });
  auto c = plain_probe(server);
  ASSERT_EQ(c->connect(), 0);
  c->read_timeout = 1;
  auto const start = std::chrono::steady_clock::now();
  std::string line;
  // 12 is the code for a read that timed out. The upper limit of four seconds leaves room for a
  // slow machine around the timeout of one second.
  EXPECT_EQ(c->read_line(line), 12);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Both transports have to return the same code, but the wording is checked for the framer only.
  if(framer())
  {
    EXPECT_EQ(c->get_error_string(), "Timeout (1.0) while reading");
  }
  c->write_command("bye");
}

// The read timeout is the server's silence, not the length of its answer: a
// literal that keeps arriving for several read timeouts is read whole (it
// used to fail with 12 once the first timeout had passed), and a server
// that stops in the middle still times out one read timeout later.
TEST_P(Transport, SlowButAliveServerIsReadAndASilentOneStillTimesOut)
{
  using namespace std::chrono_literals;
  std::string const literal(4000, 'x');
  struct case_t {
    char const* name;
    bool falls_silent;
  };
  for(case_t const& test : { case_t{ "trickles to the end", false }, case_t{ "falls silent half-way", true } })
  {
    SCOPED_TRACE(test.name);
    fake_server_t server([&](fake_peer_t& peer) {
      peer.send("* 1 FETCH (BODY[] {" + std::to_string(literal.size()) + "}\r\n");
      // Ten pieces 300 ms apart: three seconds in all, never a second of silence.
      std::size_t const piece = literal.size() / 10;
      for(std::size_t i = 0; i < literal.size(); i += piece)
      {
        // A piece is 400 bytes, so i runs 0, 400, 800, 1200, 1600 and then reaches 2000, where the
        // script stops after five pieces. The equality test relies on half the size being a
        // multiple of the piece size.
        if(test.falls_silent && i == literal.size() / 2)
          break;
        peer.send(literal.substr(i, piece));
        std::this_thread::sleep_for(300ms);
      }
      if(!test.falls_silent)
        peer.send(")\r\n* OK slow\r\n");
      peer.read_line();
    });
    auto c = plain_probe(server);
    ASSERT_EQ(c->connect(), 0);
    c->read_timeout = 1;
    std::string line;
    ASSERT_EQ(c->read_line(line), 0);
    auto const start = std::chrono::steady_clock::now();
    std::string body;
    int const code = c->read(body, false, literal.size());
    auto const took = std::chrono::steady_clock::now() - start;
    if(test.falls_silent)
    {
      // The fifth piece leaves at about 1200 ms and the timeout follows one second later, so the
      // read should fail at about 2200 ms, well inside both limits.
      EXPECT_EQ(code, 12);
      // Half the pieces (1.5 s), then at most the timeout and a poll's slack.
      EXPECT_GT(took, 1500ms);
      EXPECT_LT(took, 4s);
    }
    else
    {
      ASSERT_EQ(code, 0) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_EQ(body, literal);
      // The tenth piece leaves at about 2700 ms, far beyond the timeout of one second. Finishing
      // sooner than two seconds would mean that the slow case had not been exercised.
      EXPECT_GT(took, 2s) << "the pieces did come slowly";
      std::string rest;
      EXPECT_EQ(c->read_line(rest), 0);
      EXPECT_EQ(rest, ")");
      rest.clear();
      EXPECT_EQ(c->read_line(rest), 0);
      EXPECT_EQ(rest, "* OK slow");
    }
    c->write_command("bye");
  }
}

TEST_P(Transport, ClosedConnectionIsLostForTheNextJob)
{
  fake_server_t server([](fake_peer_t& peer) {
    peer.send("* BYE\r\n");
    peer.close();
  });
  auto c = plain_probe(server);
  ASSERT_EQ(c->connect(), 0);
  // Marks the connection as connected by hand, so that the check at the end shows the failed read
  // clearing that state.
  ASSERT_EQ(c->set_connected(true), 0);
  std::string line;
  // The line sent before the close is still delivered with code 0. Only the next read, which finds
  // nothing left, reports the loss with 3.
  EXPECT_EQ(c->read_line(line), 0);
  line.clear();
  EXPECT_EQ(c->read_line(line), 3);
  EXPECT_EQ(c->get_error_string(), framer() ? "Connection broke while reading" : "Connection lost.");
  EXPECT_FALSE(c->internal_is_connected());
}

TEST_P(Transport, StopRequestBreaksAWaitingRead)
{
  fake_server_t server([](fake_peer_t& peer) {
    peer.send("* OK ready\r\n");
    peer.read_line();
  });
  auto c = plain_probe(server);
  // Far longer than the limits checked below, so a prompt return can only come from the stop and
  // not from a timeout.
  c->read_timeout = 30;
  std::promise<void> waiting;
  std::string read_text;
  // Everything up to the waiting read happens inside the job, on the thread that calls run(). The
  // greeting is read first, so the second read has nothing to return and blocks.
  c->action = [&](probe_connection_t& self) {
    if(int const code = self.connect())
      return code;
    std::string greeting;
    self.read_line(greeting);
    waiting.set_value();
    return self.read_line(read_text);
  };
  c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
  c->start_run();
  auto job = std::async(std::launch::async, [&] { return c->run(); });
  waiting.get_future().wait();
  // The promise is fulfilled just before the second read is called, so this pause gives the job
  // time to get into the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto const start = std::chrono::steady_clock::now();
  c->set_terminating(true);
  ASSERT_EQ(job.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The 13 comes from the interrupted read_line: the action returns it and run() passes it on.
  EXPECT_EQ(job.get(), 13);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // An interrupted read leaves this marker in the caller's string, so the text alone does not show
  // that a line arrived; the return code does.
  EXPECT_EQ(read_text, "<<< terminated reading >>>");
  EXPECT_NE(c->log_text().find("Trying to terminate connection..."), std::string::npos);
  c->finish_run();
}

TEST_P(Transport, DefaultPortsAreTriedInOrder)
{
  std::uint16_t const refused = test::closed_port();
  fake_server_t server([](fake_peer_t& peer) { peer.read_line(); });
  // No port is set on the probe, so connect() has to use the defaults: first one that refuses
  // connections, then the server's.
  auto c = make_probe({ std::to_string(refused), server.port_text() });
  c->tls_required = false;
  int const result = c->connect();
  if(framer())
  {
    EXPECT_EQ(result, 3) << "the framer tries the first port only";
    EXPECT_EQ(server.accepted(), 0);
  }
  else
  {
    EXPECT_EQ(result, 0) << c->get_error_string();
    // The port that worked has moved to the front, so a later connect() would try it first.
    EXPECT_EQ(c->get_default_ports(), (std::vector<std::string>{ server.port_text(), std::to_string(refused) }));
  }
  // The explicit port stays empty with both transports: a default that worked is remembered in the
  // order of the list, not as a chosen port.
  EXPECT_EQ(c->get_port(), "");
  if(result == 0)
  {
    EXPECT_EQ(c->connect(), 0) << "connected already: nothing to do";
    c->write_command("bye");
  }
}

TEST_P(Transport, UnresolvableHostFailsWithItsName)
{
  auto c = make_probe();
  // The top-level domain .invalid is reserved and never resolves, so the lookup fails on any
  // correctly set up network.
  c->set_hostname("no-such-host.invalid");
  c->set_port("993");
  c->read_timeout = 5;
  EXPECT_EQ(c->connect(), 3);
  EXPECT_NE(c->get_error_string().find("no-such-host.invalid"), std::string::npos) << c->get_error_string();
}

// --- TLS ------------------------------------------------------------------------------

class TransportTls : public Transport {
protected:
  // Skips the test with the reason when no certificates are available. A skip in SetUp also
  // prevents the test body from running, so the bodies can use _certificates without a null check.
  void SetUp() override
  {
    std::string failure;
    _certificates = test::test_certificates(&failure);
    if(!_certificates)
      GTEST_SKIP() << failure;
  }
  test::test_certificates_t const* _certificates = nullptr;
};

TEST_P(TransportTls, VerifiedCertificateNeedsNoHandler)
{
  trusted_ca_scope_t trusted(_certificates->ca_file);
  int asked = 0;
  // Refuses whatever it is asked, so a needless question would show twice: in the counter and as a
  // failed connect().
  certificate_handler_scope_t handler([&](auto const&, verification_completion_t done) {
    ++asked;
    done(false, "refused");
  });
  // Copied to a local so that the server's script captures the pointer by value and does not
  // depend on the fixture object.
  auto const certificates = _certificates;
  fake_server_t server([certificates](fake_peer_t& peer) {
    if(peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
    {
      peer.send("* OK secure\r\n");
      peer.read_line();
    }
  });
  auto c = make_probe();
  // The suffix s on the port asks for TLS from the first byte; port 50123 would be written as
  // "50123s". The STARTTLS test uses p instead.
  c->set_port(server.port_text() + "s");
  ASSERT_EQ(c->connect(), 0) << c->get_error_string();
  EXPECT_TRUE(c->is_tls_active());
  EXPECT_EQ(asked, 0);
  std::string line;
  EXPECT_EQ(c->read_line(line), 0);
  EXPECT_EQ(line, "* OK secure");
  EXPECT_NE(c->log_text().find("Certificate verified for 127.0.0.1"), std::string::npos);
  c->write_command("bye");
}

TEST_P(TransportTls, UnverifiedCertificateGoesToTheHandler)
{
  auto const certificates = _certificates;
  auto serve = [certificates](fake_peer_t& peer) {
    if(peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
      peer.read_line();
  };

  // No extra CA is set in this test, so the certificate cannot be verified and the outcome depends
  // on the handler. An answer of -1 installs an empty handler. An answer of 2 refuses just as 0
  // does, but also sets user_cancelled, which changes the result from 14 to 9.
  struct { char const* name; int answer; int result; } const cases[] = {
    { "no handler", -1, 14 }, { "refused", 0, 14 }, { "accepted", 1, 0 }, { "cancelled", 2, 9 },
  };
  for(auto const& each : cases)
  {
    fake_server_t server(serve);
    std::shared_ptr<verification_data_t> seen;
    certificate_handler_t handler;
    if(each.answer >= 0)
    {
      handler = [&, answer = each.answer](std::shared_ptr<verification_data_t> const& data, verification_completion_t done) {
        seen = data;
        data->log->push_back("handler was here");
        if(answer == 2)
          data->user_cancelled = 1;
        // Answered from another thread, as a prompt on the main thread would.
        std::thread([done, answer] { done(answer == 1, "The user refused the certificate."); }).join();
      };
    }
    certificate_handler_scope_t scope(handler);
    auto c = make_probe();
    c->set_port(server.port_text() + "s");
    int const result = c->connect();
    EXPECT_EQ(result, each.result) << each.name;
    EXPECT_EQ(c->is_tls_active(), result == 0) << each.name;
    if(each.answer == -1)
    {
      // Nobody saw the certificate: the text names the host and the problem.
      std::string const prefix = "The certificate of 127.0.0.1 could not be verified: ";
      std::string const suffix = " (no certificate handler found)";
      std::string const text = c->get_error_string();
      EXPECT_THAT(text, testing::StartsWith(prefix));
      EXPECT_THAT(text, testing::EndsWith(suffix));
      EXPECT_GT(text.size(), prefix.size() + suffix.size()) << "the problem itself is named: " << text;
    }
    if(each.answer == 0)
    {
      EXPECT_EQ(c->get_error_string(), "The user refused the certificate.");
    }
    if(each.answer == 2)
    {
      EXPECT_EQ(c->get_error_string(), "Cancelled SSL certificate verification.");
    }
    // seen is set only when the handler ran, so the case without a handler skips these checks. The
    // shared pointer keeps the data readable after connect() has returned.
    if(seen)
    {
      EXPECT_EQ(seen->hostname, "127.0.0.1");
      ASSERT_TRUE(seen->trust);
      EXPECT_FALSE(seen->trust->verified());
      EXPECT_EQ(seen->trust->sha256_fingerprint, certificates->localhost_fingerprint);
      EXPECT_NE(c->log_text().find("handler was here"), std::string::npos);
    }
    if(result != 0)
    {
      EXPECT_FALSE(c->internal_is_connected()) << each.name;
    }
    else
      c->write_command("bye");
  }
}

TEST_P(TransportTls, CertificateForAnotherHostIsNotVerified)
{
  // With the CA accepted, the host name is the remaining reason to reject the certificate, and the
  // failure text has to say so.
  trusted_ca_scope_t trusted(_certificates->ca_file);
  std::string failure;
  certificate_handler_scope_t handler([&](std::shared_ptr<verification_data_t> const& data, verification_completion_t done) {
    failure = data->trust->failure;
    done(false, "wrong host");
  });
  auto const certificates = _certificates;
  fake_server_t server([certificates](fake_peer_t& peer) {
    if(peer.start_tls(certificates->other_certificate, certificates->other_key))
      peer.read_line();
  });
  auto c = make_probe();
  c->set_port(server.port_text() + "s");
  EXPECT_EQ(c->connect(), 14);
  EXPECT_NE(failure.find("mismatch"), std::string::npos) << failure;
}

TEST_P(TransportTls, StarttlsUpgradesInPlace)
{
  trusted_ca_scope_t trusted(_certificates->ca_file);
  auto const certificates = _certificates;
  std::promise<std::string> after;
  fake_server_t server([&, certificates](fake_peer_t& peer) {
    peer.send("* OK plain\r\n");
    if(peer.read_line() != "a1 STARTTLS")
      return;
    peer.send("a1 OK go ahead\r\n");
    if(peer.start_tls(certificates->localhost_certificate, certificates->localhost_key))
      after.set_value(peer.read_line());
  });
  auto c = make_probe();
  c->set_port(server.port_text() + "p");
  // Runs inside connect(), which therefore returns only when the upgrade is complete. The server's
  // reply has to be read before start_tls(), or its plain bytes would be taken for part of the
  // handshake. A nonzero code from any step ends the sequence and becomes the hook's result.
  c->after_open = [](probe_connection_t& self) {
    EXPECT_TRUE(self.starttls_chosen());
    std::string line;
    if(int const code = self.read_line(line))
      return code;
    if(int const code = self.write_command("a1 STARTTLS"))
      return code;
    line.clear();
    if(int const code = self.read_line(line))
      return code;
    if(int const code = self.start_tls())
      return code;
    // Reached only after the handshake has succeeded, so a failed upgrade is never remembered.
    self.remember_starttls();
    return 0;
  };
  ASSERT_EQ(c->connect(), 0) << c->get_error_string();
  EXPECT_TRUE(c->is_tls_active());
  EXPECT_TRUE(c->is_connected());
  EXPECT_EQ(c->write_command("a2 NOOP"), 0);
  // The server reads this line after its own start_tls, so its arrival shows that commands pass
  // through the encrypted connection.
  EXPECT_EQ(after.get_future().get(), "a2 NOOP");
}

TEST_P(TransportTls, VersionsBelowTls12AreRefused)
{
  // The CA is accepted here so that the certificate cannot be the cause of the failure. The result
  // is accordingly 3 with a handshake message, not the 14 of a rejected certificate.
  trusted_ca_scope_t trusted(_certificates->ca_file);
  auto const certificates = _certificates;
  fake_server_t server([certificates](fake_peer_t& peer) {
    if(peer.start_tls(certificates->localhost_certificate, certificates->localhost_key, TLS1_1_VERSION))
      peer.read_line();
  });
  auto c = make_probe();
  c->set_port(server.port_text() + "s");
  EXPECT_EQ(c->connect(), 3);
  EXPECT_NE(c->get_error_string().find("TLS handshake failed"), std::string::npos) << c->get_error_string();
  EXPECT_FALSE(c->is_tls_active());
  EXPECT_FALSE(c->internal_is_connected());
}

TEST_P(TransportTls, ServerThatNeverShakesHandsTimesOut)
{
  // Accepts the connection and reads without answering. The client's opening handshake message is
  // far smaller than 1048576 bytes, so the server goes on waiting and sends nothing.
  fake_server_t server([](fake_peer_t& peer) { peer.read_bytes(1 << 20); });
  auto c = make_probe();
  c->set_port(server.port_text() + "s");
  // Set before connect(), because here it has to limit the handshake and not a later read.
  c->read_timeout = 1;
  auto const start = std::chrono::steady_clock::now();
  int const result = c->connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The framer reports a setup that found no answer as a failed connection.
  EXPECT_EQ(result, framer() ? 3 : 12) << c->get_error_string();
  EXPECT_FALSE(c->internal_is_connected());
}

// Supplies the last part of each test's name. GoogleTest allows only letters, digits and
// underscores there, and the names have to differ between parameters.
std::string transport_name(testing::TestParamInfo<bool> const& info)
{
  return info.param ? "framer" : "streams";
}

// The empty first argument leaves out the prefix, so names read like
// Transport.SilentServerTimesOut/framer.
INSTANTIATE_TEST_SUITE_P(, Transport, testing::Bool(), transport_name);
// The derived fixture is a suite of its own, and instantiating Transport does not cover it.
INSTANTIATE_TEST_SUITE_P(, TransportTls, testing::Bool(), transport_name);

} // namespace
} // namespace ks
