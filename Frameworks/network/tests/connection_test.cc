/*
 * Exercises the connection base class without a server, through a probe whose action is scripted
 * and whose private state is reached by a test access class. The tests cover the choice of ports
 * and of TLS or STARTTLS, the log and its files, the encoding of outgoing data, timeouts, and a
 * stop requested before a job runs. Many of them read the log as evidence, which works because
 * make_probe turns logging on. The transport is fixed when a connection is made, so a transport
 * choice must be alive before the probe is created.
 */
#include "connection_test_support.h"

#include <network/tls_method_guess.h>

#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace ks {
namespace {

using test::make_probe;
using test::transport_choice_t;
using strings_t = std::vector<std::string>;

TEST(Connection, PortSuffixes)
{
  // One trailing "s" or "p" is cut off, and anything else, including an empty port, comes back as
  // it was. In the STARTTLS table below, "s" forces direct TLS and "p" forces STARTTLS.
  struct { char const* port; char const* number; } const cases[] = {
    { "465s", "465" }, { "587p", "587" }, { "25", "25" }, { "", "" }, { "993", "993" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(port_number_without_suffix(c.port), c.number) << c.port;
}

TEST(Connection, DefaultPortsFollowHostAndMostRecentPortOnStreamsOnly)
{
  {
    // The inner block ends this choice before the framer is chosen below. Were it still alive, its
    // destructor would run last and the two choices would overlap.
    transport_choice_t streams(false);
    auto c = make_probe({ "993", "143" });
    c->set_hostname("imap.gmail.com");
    EXPECT_EQ(c->get_default_ports(), strings_t{ "993" });
    c->set_hostname("mail.example.org");
    EXPECT_EQ(c->get_default_ports(), (strings_t{ "993", "143" }));
    // The port used last moves to the front and is not listed twice: 993, 143 becomes 143, 993.
    c->set_mru_port("143");
    EXPECT_EQ(c->get_default_ports(), (strings_t{ "143", "993" }));
    EXPECT_EQ(c->get_mru_port(), "143");
    c->set_port("4993");
    EXPECT_EQ(c->get_mru_port(), "4993") << "the port setting wins even outside the list";
  }
  transport_choice_t framer(true);
  auto c = make_probe({ "993", "143" });
  c->set_hostname("imap.gmail.com");
  c->set_mru_port("143");
  // With the framer neither the host name nor the last port changes the list.
  EXPECT_EQ(c->get_default_ports(), (strings_t{ "993", "143" }));
}

TEST(Connection, ErrorsBeyondTheFourthAreStoredButNotLogged)
{
  auto c = make_probe();
  // Errors 1 to 4 are logged in full, and after them a note stands in for the rest. The count and
  // the latest text still follow all six.
  for(int i = 1; i <= 6; ++i)
    c->set_error_string("failure " + std::to_string(i));
  EXPECT_EQ(c->get_error_string(), "failure 6");
  EXPECT_EQ(c->get_error_count(), 6u);
  std::string const log = c->log_text();
  EXPECT_NE(log.find("Error: failure 4"), std::string::npos);
  EXPECT_EQ(log.find("Error: failure 5"), std::string::npos);
  EXPECT_NE(log.find("Error: Additional errors suppressed."), std::string::npos);
  c->set_error_string("");
  EXPECT_EQ(c->get_error_count(), 6u) << "clearing is not an error";
}

TEST(Connection, LogIsBoundedAndOnlyKeptWhenLogging)
{
  auto c = make_probe();
  c->logging_enabled = false;
  c->log_line("dropped");
  EXPECT_TRUE(c->get_log().empty());
  c->logging_enabled = true;
  for(int i = 0; i < 10002; ++i)
    c->log_line("line " + std::to_string(i));
  std::vector<std::string> const log = c->get_log();
  ASSERT_EQ(log.size(), 10001u) << "the default limit of 10,000 plus the newest";
  EXPECT_NE(log.back().find("line 10001"), std::string::npos);
  EXPECT_NE(log.front().find("line 1"), std::string::npos);
  // With a count the log comes back as one text of the newest lines. The last two are 10000 and
  // 10001, so the older one starts after eight characters of time and a space.
  EXPECT_EQ(c->get_log(2).find("line 10000"), 9u) << "\"HH:MM:SS \" before each line";
  c->clear_log();
  EXPECT_TRUE(c->get_log().empty());
}

TEST(Connection, ShortenedDataShowsBothEndsAndTheLength)
{
  std::string data(300, 'x');
  data.replace(0, 3, "abc");
  data.replace(297, 3, "xyz");
  connection_log_t log;
  // 300 bytes exceed the limit of 256, so only the ends are shown: a third of the limit, 85 bytes,
  // at the front, and the bytes from offset 214 on, 86 of them, at the back. The middle entry
  // gives the full length.
  shorten_string_to_lines(data.data(), data.data() + data.size(), log, "S: ", 256);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].second, "S: " + data.substr(0, 85) + " ...");
  EXPECT_EQ(log[1].second, "   <300 bytes> ");
  EXPECT_EQ(log[2].second, "S: ... " + data.substr(214));
  EXPECT_EQ(log[0].first, log[2].first);

  log.clear();
  // Lines are split at the line feed alone, so a carriage return stays in the text. The final line
  // feed does not open an empty third line.
  std::string const lines = "one\ntwo\r\n";
  shorten_string_to_lines(lines.data(), lines.data() + lines.size(), log, "C: ", 256);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].second, "C: two\r");
  log.clear();
  // An empty range still yields one entry that holds just the prefix.
  shorten_string_to_lines(lines.data(), lines.data(), log, "C: ", 256);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].second, "C: ");
}

TEST(Connection, EncodingForTransmission)
{
  // Each line feed becomes CR LF, and a CR already before it is kept, so "a\r\nb\n" comes out with
  // two. With dots, a dot at the start of a line is doubled, because a lone dot marks the end of
  // an SMTP message. With final, an unfinished last line is closed and, if dots are on, the
  // ".\r\n" terminator follows. Empty input with dots gives the terminator alone.
  struct { char const* input; bool dots; bool final; char const* output; } const cases[] = {
    { ".one\ntwo\n", true, true, "..one\r\ntwo\r\n.\r\n" },
    { "x", false, true, "x\r\n" },
    { "x", true, true, "x\r\n.\r\n" },
    { "", true, true, ".\r\n" },
    { "", false, true, "\r\n" },
    { "a\r\nb\n", false, false, "a\r\r\nb\r\n" },
    { ".\n", false, false, ".\r\n" },
  };
  for(auto const& c : cases)
  {
    std::vector<char> out;
    std::string const in = c.input;
    encode_for_transmission(in.data(), in.data() + in.size(), c.dots, c.final, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.output) << c.input;
  }
}

TEST(Connection, WritesGoOutInChunksOfOnePercentForLargeData)
{
  EXPECT_EQ(connection_t::write_chunk_size(500000), 5000u);
  // One percent is rounded down and never goes below 4096 bytes: 409699 / 100 gives 4096, and
  // 409700 is the first size above the minimum.
  EXPECT_EQ(connection_t::write_chunk_size(409699), 4096u);
  EXPECT_EQ(connection_t::write_chunk_size(409700), 4097u);
  EXPECT_EQ(connection_t::write_chunk_size(10), 4096u);
}

// The steps build on each other: each call starts from the values that the previous one left,
// unless the test sets them again.
TEST(Connection, TimeoutBalancer)
{
  auto c = make_probe();
  std::uint64_t const base = connection_t::get_default_observed_timeout();
  EXPECT_EQ(c->read_timeout, 2 * base);

  c->observed_read_timeout = 40;
  c->observed_write_timeout = 20;
  // After a success the timeouts become twice the observed waits, 2 * 40 and 2 * 20. The observed
  // values then shrink by a quarter, 40 to 30, but the write value cannot fall below the default.
  c->balance_timeouts(0, action_kind::synchronize_mailbox);
  EXPECT_EQ(c->read_timeout, 80u);
  EXPECT_EQ(c->write_timeout, 40u);
  EXPECT_EQ(c->observed_read_timeout, 30u);
  EXPECT_EQ(c->observed_write_timeout, std::max<std::uint64_t>(base, 15u));

  // Code 12 raises both timeouts by half, 80 to 120 and 40 to 60.
  c->balance_timeouts(12, action_kind::synchronize_mailbox);
  EXPECT_EQ(c->read_timeout, 120u);
  EXPECT_EQ(c->write_timeout, 60u);
  EXPECT_EQ(c->observed_read_timeout, 30u) << "min(30, 120 / 2)";
  EXPECT_NE(c->log_text().find("New timeout values (30/"), std::string::npos);

  c->read_timeout = 600;
  c->write_timeout = 600;
  // At 600 the same code no longer raises the timeout and leaves a warning in the log instead.
  c->balance_timeouts(12, action_kind::fetch_bodies);
  EXPECT_EQ(c->read_timeout, 600u);
  EXPECT_NE(c->log_text().find("Warning: Unusually large timeout value (600)"), std::string::npos);

  c->read_timeout = 100;
  c->write_timeout = 100;
  c->observed_read_timeout = 90;
  // A successful IDLE leaves the timeout alone, but the observed wait is still held to half of it:
  // min(90, 100 / 2) is 50.
  c->balance_timeouts(0, action_kind::idle);
  EXPECT_EQ(c->read_timeout, 100u) << "IDLE teaches nothing about waits";
  EXPECT_EQ(c->observed_read_timeout, 50u);
  EXPECT_NE(c->log_text().find("Completed IDLE (4)"), std::string::npos);
  // The log covers the whole test, so this line comes from the earlier calls with code 12.
  EXPECT_NE(c->log_text().find("Error code: 12"), std::string::npos);
}

TEST(Connection, RequiredTlsThatIsMissingLeavesNothingConnected)
{
  auto c = make_probe();
  c->tls_required = true;
  // The refusal must leave both the public and the internal state disconnected, or later code
  // would go on over an unencrypted link.
  EXPECT_EQ(c->set_connected(true), 2);
  EXPECT_EQ(c->get_error_string(), "Warning: Unexpectedly not in encrypted mode");
  EXPECT_FALSE(c->is_connected());
  EXPECT_FALSE(c->internal_is_connected());

  c->tls_required = false;
  EXPECT_EQ(c->set_connected(true), 0);
  EXPECT_TRUE(c->is_connected());
  // A login belongs to one link. Dropping the connection has to drop it too, so that the next link
  // logs in again.
  c->set_authenticated();
  c->set_connected(false);
  EXPECT_FALSE(c->is_authenticated());
}

TEST(Connection, ProgressOfTheMessageBeingSent)
{
  auto c = make_probe();
  c->set_action(std::make_shared<smtp_action_t>(7, nullptr));
  // Progress is given only for the message that the current action sends. Another id, or an action
  // that is not SMTP, yields the marker for no value.
  EXPECT_TRUE(is_no_header_value(c->progress_for_message(8)));
  EXPECT_EQ(c->progress_for_message(7), "1/10");
  c->set_action(std::make_shared<imap_action_t>(action_kind::fetch_bodies, "INBOX"));
  EXPECT_TRUE(is_no_header_value(c->progress_for_message(7)));
}

TEST(Connection, LogFilesArePrivate)
{
  auto c = make_probe();
  // The mailbox name holds slashes and dots to show that none of it gets into the file name.
  c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Lists/../ks"));
  std::string const path = c->failure_log_path();
  ASSERT_TRUE(has_header_value(path));
  // XDG_STATE_HOME must be set in the test environment, because a string cannot be built from the
  // null that getenv returns otherwise.
  std::string const folder = std::string(std::getenv("XDG_STATE_HOME")) + "/Kestrion/Logs/";
  EXPECT_EQ(path, folder + "tester@127.0.0.1_.log") << "the base class files under an empty key";
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(c->dump_log_to_file(path, false)) << "an empty log";
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the file is made all the same";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  c->log_line("C: a1 LOGIN tester ••••••••••");
  // Set up before the dump, because passing true makes it announce the file and the number of
  // lines, here 1, on stderr.
  test::stderr_capture_t capture;
  EXPECT_TRUE(c->dump_log_to_file(path, true));
  EXPECT_NE(capture.text().find("Connection log appended to '" + path + "' (1)"), std::string::npos);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Connection log ("), std::string::npos);
  EXPECT_NE(text.str().find("a1 LOGIN tester"), std::string::npos);

  std::string const link = folder + "planted.log";
  // The link points to a file that does not exist. Opening it for writing through the link would
  // create that file, so the access check below proves that it was not followed.
  ASSERT_EQ(::symlink("/tmp/ks-should-not-exist", link.c_str()), 0);
  EXPECT_FALSE(c->dump_log_to_file(link, false)) << "a link at the name is not followed";
  EXPECT_NE(::access("/tmp/ks-should-not-exist", F_OK), 0);
}

TEST(Connection, DumpNamesCannotLeaveTheLogFolder)
{
  auto c = make_probe();
  c->set_hostname("../evil/host");
  std::string const path = c->desktop_dump_path();
  std::string const folder = std::string(std::getenv("XDG_STATE_HOME")) + "/Kestrion/Logs/";
  // Slashes become underscores. The dots may stay, since without a slash they are only part of a
  // name.
  EXPECT_EQ(path, folder + "Kestrion_.._evil_host_.txt");
}

TEST(Connection, CommandsHideTheirSecretAndStayOneLine)
{
  auto c = make_probe();
  // Without a transport the write fails, but the command text is decided first.
  c->set_private_length(6);
  c->write_command("a1 LOGIN %s %s", "tester", "secret");
  EXPECT_EQ(c->get_latest_command(), "a1 LOGIN tester ••••••••••");

  // Clears the failure of the first write, so that the text checked below can only come from the
  // refusal.
  c->set_error_string("");
  // The line break would end the command early, and the server would read the rest as a DELETE of
  // its own. The check has to come before the command is recorded or sent.
  EXPECT_EQ(c->write_command("a2 SELECT %s", "INBOX\r\na3 DELETE INBOX"), 2);
  EXPECT_EQ(c->get_error_string(), "Refused to send a command that holds a line break or NUL character.");
  EXPECT_EQ(c->get_latest_command(), "a1 LOGIN tester ••••••••••") << "nothing of it went out";
}

TEST(Connection, StarttlsDecisionOnStreams)
{
  // True means that the link starts in plain text and is upgraded later, false means TLS from the
  // first byte. A suffix decides at once, even against a remembered port. Otherwise a port that
  // worked before counts, then the port number together with the number of retries.
  struct {
    char const* port;
    std::uint64_t retries;
    char const* tls_port;
    char const* starttls_port;
    bool starttls;
  } const cases[] = {
    { "143", 0, "", "", true },
    { "25", 5, "", "", true },
    { "993", 0, "", "", false },
    { "993", 0, "", "993", true },
    { "465", 0, "", "", true },       // no history: try plain first
    { "465", 1, "", "", false },      // the first retry: direct TLS
    { "465", 0, "465", "", false },   // direct TLS worked there before
    { "465s", 0, "", "", false },
    { "465p", 3, "465p", "", true },
    { "587", 1, "", "", true },
    { "587", 2, "", "587", true },
    { "587", 2, "", "", false },
    { "4000", 1, "", "4000", true },
  };
  for(auto const& c : cases)
  {
    auto connection = make_probe();
    auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
    action->retry_count = c.retries;
    connection->set_action(action);
    connection->set_port(c.port);
    connection_test_access::remember_ports(*connection, c.tls_port, c.starttls_port);
    EXPECT_EQ(connection_test_access::decide_starttls(*connection), c.starttls)
      << c.port << " retries " << c.retries << " tls " << c.tls_port << " starttls " << c.starttls_port;
    // The row with 587 remembered still gets STARTTLS at two retries, so the decision reads the
    // remembered ports before it clears them.
    if(c.retries == 2)
    {
      EXPECT_EQ(connection->get_tls_port(), "");
      EXPECT_EQ(connection->get_starttls_port(), "") << "the third try forgets what worked";
    }
  }
}

TEST(Connection, TlsMethodGuessing)
{
  // Without history the port decides: 465 and 993 get direct TLS, 25 and 587 do not, and a suffix
  // overrules the number.
  tls_method_guess_t guess;
  EXPECT_TRUE(guess.choose_direct_tls("h", "465"));
  EXPECT_FALSE(guess.choose_direct_tls("h", "587"));
  EXPECT_FALSE(guess.choose_direct_tls("h", "25"));
  EXPECT_TRUE(guess.choose_direct_tls("h", "993"));
  EXPECT_TRUE(guess.choose_direct_tls("h", "587s"));
  EXPECT_FALSE(guess.choose_direct_tls("h", "993p"));

  // The last argument is a result code, and despite the method's name anything but 0 counts as a
  // failure of that method, with true standing for direct TLS.
  guess.did_succeed("h", "2525", true, 3);
  EXPECT_EQ(guess.num_failures("h", "2525", true), 1u);
  EXPECT_FALSE(guess.choose_direct_tls("h", "2525")) << "TLS failed once, STARTTLS never";
  guess.did_succeed("h", "2525", false, 12);
  // One failure each is a tie, and a tie goes to direct TLS.
  EXPECT_TRUE(guess.choose_direct_tls("h", "2525"));

  guess.did_succeed("h", "26", false, 0);
  for(int i = 0; i < 3; ++i)
    guess.did_succeed("h", "26", true, 3);
  EXPECT_FALSE(guess.choose_direct_tls("h", "26")) << "a method that worked stays chosen";
  // Once both methods have worked, direct TLS is chosen, in spite of its three failures.
  guess.did_succeed("h", "26", true, 0);
  EXPECT_TRUE(guess.choose_direct_tls("h", "26"));
  // Failures are counted per host, so another host on the same port starts at zero.
  EXPECT_EQ(guess.num_failures("other", "26", true), 0u);
}

TEST(Connection, FramerHandshakeWithoutCertificateIsNotEncrypted)
{
  transport_choice_t framer(true);
  auto c = make_probe();
  // Code 16 without handshake lines fails with 14 and must not mark the link as encrypted.
  EXPECT_EQ(connection_test_access::check_verification(*c, 16, {}), 14);
  EXPECT_FALSE(c->is_tls_active());
  EXPECT_NE(c->log_text().find("Note: No certificates were received for verification"), std::string::npos);

  // Each case needs a fresh probe, because an encrypted link refuses a second check with code 2.
  auto d = make_probe();
  EXPECT_EQ(connection_test_access::check_verification(*d, 0, { "Protocol: TLSv13" }), 0);
  EXPECT_TRUE(d->is_tls_active());
  EXPECT_NE(d->log_text().find("Protocol: TLSv13"), std::string::npos);
  EXPECT_EQ(connection_test_access::check_verification(*d, 0, { "again" }), 2) << "already encrypted";

  auto e = make_probe();
  EXPECT_EQ(connection_test_access::check_verification(*e, 9, {}), 14);
  EXPECT_NE(e->get_error_string().find("Unexpectedly did not find TLS handshake log (9, -)"), std::string::npos);
}

TEST(Connection, StopBeforeTheJobRunsEndsItAtOnce)
{
  // Both transports must behave alike here, and the choice has to come before the probe is made.
  for(bool const framer : { false, true })
  {
    transport_choice_t choice(framer);
    auto c = make_probe();
    bool ran = false;
    c->action = [&](test::probe_connection_t&) {
      ran = true;
      return 0;
    };
    c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"));
    // Set before start_run, so the test also shows that starting a run does not wipe out an
    // earlier request to stop.
    c->set_terminating(true);
    c->start_run();
    EXPECT_EQ(c->run(), 13) << (framer ? "framer" : "streams");
    EXPECT_FALSE(ran);
    std::string const log = c->log_text();
    EXPECT_NE(log.find("Terminating non-running connection..."), std::string::npos);
    EXPECT_NE(log.find("Note: Terminated before running."), std::string::npos);
    EXPECT_NE(log.find("Error code: 13"), std::string::npos);
    // Closes the run that start_run opened, which run() itself does not do.
    c->finish_run();
  }
}

} // namespace
} // namespace ks
