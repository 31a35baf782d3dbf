// Uploads against a real Dovecot, seen from outside the client through
// doveadm: the messages, their flags and the UIDs the client reports, with
// UIDPLUS and without.
#include "dovecot_account.h"

#include <VezMIME/body_part.h>
#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ks {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

struct stored_t {
  std::string flags;
  std::string message_id;
};

class UploadDovecot : public test::dovecot_account_t {
protected:
  UploadDovecot() { _user_prefix = "upload-"; }

  static std::shared_ptr<body_part_t> message(std::string const& id, std::string const& keywords,
    std::string const& body = "Hello\n")
  {
    std::string const text = "From: a@example.org\nSubject: " + id + "\nMessage-ID: <" + id + "@example.org>\n\n" + body;
    byte_vector_t bytes(text.begin(), text.end());
    auto part = create_body_part(bytes, false);
    part->set_header("#imap-keywords", keywords);
    return part;
  }

  // One line from the server (without CR LF), empty when none came in
  // time.
  static std::string line_from(int fd)
  {
    std::string line;
    char c = 0;
    while(line.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n')
      line += c;
    if(!line.empty() && line.back() == '\r')
      line.pop_back();
    return line;
  }

  static bool send_all(int fd, std::string_view bytes)
  {
    for(std::size_t sent = 0; sent < bytes.size();)
    {
      ssize_t const n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if(n <= 0)
        return false;
      sent += std::size_t(n);
    }
    return true;
  }

  static constexpr std::size_t tail_size = 64 * 1024;
  static constexpr std::size_t steps = 16;

  // As a process killed in an upload leaves it: the whole text of an APPEND
  // written to a connection of its own, which the kernel goes on delivering
  // after the process is gone. All but its last 64 KB are sent here; those
  // follow on a thread over `tail`, then the connection is closed. The
  // result: whether the server took the command and every byte.
  std::future<bool> append_and_vanish(std::string const& text, std::chrono::milliseconds tail) const
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval const limit{ 10, 0 };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_server->imap_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string crlf;
    for(char const c : text)
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf += "\r\n";
    bool taken = fd >= 0 && crlf.size() > tail_size && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0
      && ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0
      && line_from(fd).starts_with("* OK") && send_all(fd, "a LOGIN " + _user + " \"correct horse\"\r\n");
    for(std::string line; taken && !(line = line_from(fd)).starts_with("a ");)
      taken = !line.empty();
    taken = taken && send_all(fd, "b APPEND INBOX {" + std::to_string(crlf.size() - 2) + "}\r\n")
      && line_from(fd).starts_with("+") && send_all(fd, std::string_view(crlf).substr(0, crlf.size() - tail_size));
    return std::async(std::launch::async, [fd, taken, tail, rest = crlf.substr(crlf.size() - tail_size)]() mutable {
      for(std::size_t step = 0; taken && step != steps; ++step)
      {
        std::this_thread::sleep_for(tail / steps);
        taken = send_all(fd, std::string_view(rest).substr(step * (tail_size / steps), tail_size / steps));
      }
      if(fd >= 0)
        ::close(fd);
      return taken;
    });
  }

  // UID → what Dovecot holds.
  std::map<std::uint32_t, stored_t> stored(std::string const& mailbox) const
  {
    std::map<std::uint32_t, stored_t> out;
    for(auto const& row : fetched("uid flags hdr.message-id", mailbox))
    {
      if(row.size() >= 3)
        out[std::uint32_t(std::stoul(row[0]))] = { sorted_flags(row[1]), row[2] };
    }
    return out;
  }
};

TEST_F(UploadDovecot, UploadedMessagesAreOnTheServerWithTheirFlags)
{
  auto c = client();
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, "Archive");
  // The second is too large for a literal that goes without the go-ahead.
  action->messages_to_append = { message("u1", "\\Seen $Work"), message("u2", "\\Flagged", std::string(5000, 'b') + "\n"),
    message("u3", "\\Seen not-an-atom(") };
  c->set_action(action);
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  auto const result = c->retrieve_and_reset_data();
  auto const& uids = static_cast<imap_result_t&>(*result).destination_uids;
  ASSERT_EQ(uids.size(), 3u);
  // The mailbox did not exist: created and listed for the account.
  EXPECT_EQ(static_cast<imap_result_t&>(*result).mailboxes.count("Archive"), 1u);
  // It waited for the go-ahead; the sizes the server reports are handed over.
  EXPECT_THAT(test::log_text(*c), HasSubstr("{5068}\n"));
  auto const& sizes = static_cast<imap_result_t&>(*result).message_updates.at(uids[1]);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back()->get_size(), 5068u);

  auto const messages = stored("Archive");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.at(uids[0]).message_id, "<u1@example.org>");
  EXPECT_EQ(messages.at(uids[0]).flags, "$Work \\Seen");
  EXPECT_EQ(messages.at(uids[1]).message_id, "<u2@example.org>");
  EXPECT_EQ(messages.at(uids[1]).flags, "\\Flagged");
  EXPECT_EQ(messages.at(uids[2]).message_id, "<u3@example.org>");
  EXPECT_EQ(messages.at(uids[2]).flags, "\\Seen");
}

// An upload into a mailbox other than the one the connection has selected
// (the mailbox of its last action) goes without selecting it. The server
// then tells, with the APPEND's answer, what another client changed in the
// selected mailbox meanwhile: that is news of the selected mailbox's
// messages, numbered by its own table. It was taken for news of the
// upload's mailbox, whose messages carry the same UIDs, and their flags in
// the store became those of the other mailbox's messages.
TEST_F(UploadDovecot, AnotherMailboxsChangesHeardDuringAnUploadAreNotTheUploadsMailboxs)
{
  for(char const* const name : { "i1", "i2" })
    _server->add_message(_user, "INBOX", "From: a@example.org\nSubject: " + std::string(name) + "\nMessage-ID: <" + name
      + "@example.org>\n\nHello\n");
  ASSERT_TRUE(_server->create_mailbox(_user, "Archive"));
  for(char const* const name : { "a1", "a2" })
    _server->add_message(_user, "Archive", "From: a@example.org\nSubject: " + std::string(name) + "\nMessage-ID: <" + name
      + "@example.org>\n\nHello\n", "S");
  ASSERT_EQ(stored("Archive").size(), 2u); // with their UIDs, 1 and 2
  auto c = client();
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  c->retrieve_and_reset_data();

  // Another client flags one message of INBOX, still selected, and
  // expunges the other.
  ASSERT_TRUE(_server->doveadm({ "flags", "add", "-u", _user, "\\Answered", "mailbox", "INBOX", "uid", "1" }));
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", _user, "mailbox", "INBOX", "uid", "2" }));
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, "Archive");
  action->messages_to_append = { message("u1", "\\Seen") };
  c->set_action(action);
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  auto const result = c->retrieve_and_reset_data();
  auto const& uploaded = static_cast<imap_result_t&>(*result);
  ASSERT_THAT(uploaded.destination_uids, ElementsAre(3u));
  // What the server said of INBOX during the upload.
  // (A line search, not a regular expression: the sanitizer build's
  // regexec stalls on a log this long.)
  std::string const log = test::log_text(*c);
  bool flag_heard = false;
  for(size_t at = log.find("S: * 1 FETCH ("); at != std::string::npos && !flag_heard; at = log.find("S: * 1 FETCH (", at + 1))
    flag_heard = log.substr(at, log.find('\n', at) - at).find("Answered") != std::string::npos;
  EXPECT_TRUE(flag_heard) << log;
  EXPECT_THAT(test::log_text(*c), HasSubstr("S: * 2 EXPUNGE"));
  for(auto const& [uid, records] : uploaded.message_updates)
  {
    EXPECT_EQ(uid, 3u) << "news of UID " << uid << " of INBOX reported for Archive";
    for(auto const& record : records)
      EXPECT_FALSE(record->has_flags() || record->is_expunged()) << "UID " << uid;
  }
}

// A system flag no server knows (a tag named with a leading backslash)
// made Dovecot answer the APPEND with BAD: the message could not be
// uploaded at all. It goes with the flags that exist.
TEST_F(UploadDovecot, AnUnknownSystemFlagDoesNotStopTheUpload)
{
  auto c = client();
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, "INBOX");
  action->messages_to_append = { message("w1", "\\Seen \\Work"), message("w2", "\\Todo $Work") };
  c->set_action(action);
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  auto const result = c->retrieve_and_reset_data();
  auto const& uids = static_cast<imap_result_t&>(*result).destination_uids;
  ASSERT_EQ(uids.size(), 2u);
  auto const messages = stored("INBOX");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.at(uids[0]).flags, "\\Seen");
  EXPECT_EQ(messages.at(uids[1]).flags, "$Work");
}

// Uploaded again at once on a new connection (a restart after the kill),
// while the cut-off connection's last bytes still arrive: the message is
// looked for once the server has had the time to store what that
// connection sent, and is found, not sent a second time.
TEST_F(UploadDovecot, AnAppendCutOffWithItsWholeTextIsFoundBeforeTheMessageGoesAgain)
{
  std::string body;
  std::string const line = "A line of the message whose upload was cut off.\n";
  while(body.size() < 1u << 20)
    body += line;
  auto const part = message("cut-off", "", body);
  std::string const text = "From: a@example.org\nSubject: cut-off\nMessage-ID: <cut-off@example.org>\n\n" + body;
  std::future<bool> vanished = append_and_vanish(text, std::chrono::milliseconds(300));

  auto c = client();
  auto action = std::make_shared<imap_action_t>(action_kind::append_messages, "INBOX");
  action->messages_to_append = { part };
  action->look_for_earlier_uploads = true;
  c->set_action(action);
  auto const start = std::chrono::steady_clock::now();
  ASSERT_EQ(c->run_action(), 0) << diagnostics(*c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(vanished.get()) << "the server did not take the first APPEND";
  auto const result = c->retrieve_and_reset_data();
  auto const& uids = static_cast<imap_result_t&>(*result).destination_uids;
  std::map<std::uint32_t, std::string> const ids = message_ids("INBOX");
  ASSERT_EQ(ids.size(), 1u) << "the message went a second time";
  EXPECT_EQ(ids.begin()->second, "<cut-off@example.org>");
  EXPECT_THAT(uids, ElementsAre(ids.begin()->first));
  EXPECT_THAT(test::log_text(*c), HasSubstr("is on the server already"));
}

} // namespace
} // namespace ks
