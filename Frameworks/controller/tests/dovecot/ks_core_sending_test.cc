// Sending through the headless core, against a real IMAP server and the
// submission server: send-later on a shifted clock, and a process killed
// before and after the server accepted a message. A message goes out exactly
// once and is filed in the Sent mailbox on the server.
#include "../core_process.h"

#include <test_support/smtp_peer.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace ks::test {
namespace {

// A submission server that takes connections and never says a word: a
// client that reached it is in the middle of sending.
class silent_server_t {
public:
  silent_server_t()
  {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if(_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 4) != 0 ||
      ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    _port = ntohs(address.sin_port);
  }
  ~silent_server_t()
  {
    for(int const client : _clients)
      ::close(client);
    if(_fd >= 0)
      ::close(_fd);
  }
  std::uint16_t port() const { return _port; }
  // Whether a client connected within the time.
  bool wait_for_client(std::chrono::seconds limit)
  {
    pollfd poll_fd{ _fd, POLLIN, 0 };
    if(::poll(&poll_fd, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0)
      return false;
    int const client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if(client >= 0)
      _clients.push_back(client);
    return client >= 0;
  }

private:
  int _fd = -1;
  std::uint16_t _port = 0;
  std::vector<int> _clients;
};

class ks_core_sending_t : public testing::Test {
protected:
  ks_core_sending_t() : support(make_memory_temp_dir("ks-core-send") + "/") { }
  ~ks_core_sending_t() override
  {
    ::unsetenv("KS_CORE_PASSWORD");
    remove_tree(support);
  }

  // A user of its own on the IMAP server with the submission user's
  // password (ks-core gives every account the same one) and one draft from
  // `sender`, the only stored message after the first synchronisation:
  // message 1.
  bool set_up(std::string const& user, std::string const& sender)
  {
    std::string const password = smtp_peer_t::users().at("alice");
    server->add_user(user, password);
    server->add_message(user, "Drafts",
      "From: <" + sender + ">\r\nTo: bob@example.org\r\nSubject: Report\r\nMessage-ID: <report-" + user +
        "@example.org>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\nThe report.\r\n",
      "DS");
    EXPECT_TRUE(path::set_content(support + "ca.pem", path::content(server->ca_file()) + path::content(submission->ca_file())));
    imap_url = "imap://" + user + "@127.0.0.1";
    plist::dictionary_t const account{ { "serverURL", imap_url }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) }, { "smtp", smtp_url } };
    EXPECT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
      plist::plist_format_xml));
    use_submission_port(submission->submission_port());
    ::setenv("KS_CORE_PASSWORD", password.c_str(), 1);
    result_t const synchronized = run({ "sync", "60" });
    EXPECT_EQ(synchronized.status, 0) << synchronized.output;
    return synchronized.status == 0;
  }
  void use_submission_port(std::uint16_t port)
  {
    plist::dictionary_t const sender{ { "serverURL", smtp_url }, { "portSelection", "manual" }, { "port", std::to_string(port) } };
    ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", plist::array_t{ sender } } },
      plist::plist_format_xml));
  }

  std::vector<std::string> with_options(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), { "--support", support, "--ca", support + "ca.pem" });
    return arguments;
  }
  struct result_t {
    int status = -1;
    std::string output;
  };
  result_t run(std::vector<std::string> const& arguments)
  {
    core_process_t process(with_options(arguments));
    result_t result;
    for(std::string line = process.line(); !line.empty(); line = process.line())
      result.output += line + "\n";
    int const status = process.wait();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // The copies of the report on the IMAP server's mailbox.
  size_t copies_in(std::string const& user, std::string const& mailbox)
  {
    std::optional<std::string> const found = server->doveadm({ "search", "-u", user, "mailbox", mailbox, "subject", "Report", "undeleted" });
    EXPECT_TRUE(found);
    size_t lines = 0;
    for(char const c : found.value_or(std::string()))
      lines += c == '\n';
    return lines;
  }
  // The sent markers left in the spool.
  size_t sent_markers()
  {
    size_t count = 0;
    std::error_code error;
    for(auto it = std::filesystem::recursive_directory_iterator(support + "Database.noindex/SMTP", error);
        !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      count += it->is_regular_file();
    return count;
  }

  temp_home_t home;
  std::string support;
  std::string const smtp_url = "smtp://alice@localhost";
  std::string imap_url;
  dovecot_t* server = nullptr;
  smtp_peer_t* submission = nullptr;
};

// "YYYY-MM-DD HH:MM:SS +0000" of now plus the seconds.
std::string utc_date_in(long seconds)
{
  std::time_t const when = std::time(nullptr) + seconds;
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

TEST_F(ks_core_sending_t, a_send_later_message_waits_for_its_date_on_the_process_clock)
{
  std::string const user = "ks-core-send-later";
  std::string const sender = "later@example.org";
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  KS_REQUIRE_SMTP_PEER(smtp);
  submission = smtp;
  ASSERT_TRUE(set_up(user, sender));

  result_t const queued = run({ "send", "1", "--later", utc_date_in(3600) });
  ASSERT_EQ(queued.status, 0) << queued.output;
  EXPECT_EQ(queued.output, "queued " + smtp_url + "\n");

  result_t const early = run({ "wait-sent", "1", "3" });
  EXPECT_EQ(early.status, 2) << early.output;
  EXPECT_TRUE(submission->messages_from(sender).empty()) << "not before its date";

  result_t const due = run({ "--clock-offset", "7200", "wait-sent", "1", "60" });
  EXPECT_EQ(due.status, 0) << due.output;
  EXPECT_NE(due.output.find("sent " + imap_url + "/Sent\n"), std::string::npos) << due.output;
  std::vector<received_message_t> const received = submission->messages_from(sender);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].data.find("Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n"), std::string::npos) << "the draft's own date";
  EXPECT_EQ(copies_in(user, "Sent"), 1u);
  EXPECT_EQ(copies_in(user, "Drafts"), 0u);

  // Sent already: refused, nothing goes out again.
  result_t const again = run({ "send", "1" });
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_EQ(submission->messages_from(sender).size(), 1u);
}

// Killed while the server had not answered yet: nothing is filed as sent,
// and the next start sends the message.
TEST_F(ks_core_sending_t, a_process_killed_before_the_server_accepted_sends_again_after_the_restart)
{
  std::string const user = "ks-core-send-killed-early";
  std::string const sender = "early@example.org";
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  KS_REQUIRE_SMTP_PEER(smtp);
  submission = smtp;
  ASSERT_TRUE(set_up(user, sender));
  silent_server_t silent;
  ASSERT_NE(silent.port(), 0);
  use_submission_port(silent.port());

  {
    core_process_t sending(with_options({ "send", "1", "--wait", "60" }));
    EXPECT_EQ(sending.line(), "queued " + smtp_url);
    ASSERT_TRUE(silent.wait_for_client(std::chrono::seconds(30))) << "the core never tried to send";
    sending.kill();
    int const status = sending.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(sent_markers(), 0u) << "not filed as sent";
  EXPECT_TRUE(submission->messages_from(sender).empty());

  use_submission_port(submission->submission_port());
  result_t const resent = run({ "wait-sent", "1", "60" });
  EXPECT_EQ(resent.status, 0) << resent.output;
  EXPECT_NE(resent.output.find("sent " + imap_url + "/Sent\n"), std::string::npos) << resent.output;
  EXPECT_EQ(submission->messages_from(sender).size(), 1u);
  EXPECT_EQ(copies_in(user, "Sent"), 1u);
}

// Killed right after the server accepted: the next start files the message
// from its sent marker and does not send it again.
TEST_F(ks_core_sending_t, a_process_killed_after_the_server_accepted_files_the_message_without_sending_it_twice)
{
  std::string const user = "ks-core-send-killed-late";
  std::string const sender = "late@example.org";
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  KS_REQUIRE_SMTP_PEER(smtp);
  submission = smtp;
  ASSERT_TRUE(set_up(user, sender));

  {
    core_process_t sending(with_options({ "--kill-when-sent", "send", "1", "--wait", "60" }));
    EXPECT_EQ(sending.line(), "queued " + smtp_url);
    int const status = sending.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(submission->messages_from(sender).size(), 1u);
  EXPECT_EQ(sent_markers(), 1u);

  result_t const filed = run({ "wait-sent", "1", "60" });
  EXPECT_EQ(filed.status, 0) << filed.output;
  EXPECT_NE(filed.output.find("sent " + imap_url + "/Sent\n"), std::string::npos) << filed.output;
  EXPECT_EQ(submission->messages_from(sender).size(), 1u) << "sent once";
  EXPECT_EQ(sent_markers(), 0u);
  EXPECT_EQ(copies_in(user, "Sent"), 1u);
}

} // namespace
} // namespace ks::test
