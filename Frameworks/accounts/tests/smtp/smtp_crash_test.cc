// Exactly once across a crash: a child process sends a queued message
// through the real submission server and is killed with SIGKILL after the
// server's 250 and before the archival. At the next start the archival
// completes from the sent marker, nothing is sent again, and both account
// files, which the killed process had loaded and saved, keep every account.
// Killed while it waits for the server's answer to the data, it leaves a
// message the server may have: the next start does not send it again on its
// own but puts the question to the user. Killed before the data, or inside
// it before the final dot, it leaves nothing in doubt, and the next start
// sends the message once.
#include "../smtp_test_support.h"

#include <test_support/smtp_peer.h>

#include <accounts/sent_archive.h>

#include <VezMIME/body_part.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <foundation/process_spawn.h>
#include <store/coalesce.h>
#include <test_support/store_home.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

struct child_run_t {
  std::string out;
  std::string errors;
  int status = -1;
};

// Runs the child until it ends or `kill_when` holds, then kills it with
// SIGKILL; never longer than `limit`.
child_run_t run_child(std::vector<std::string> const& argv, std::function<bool(child_run_t const&)> const& kill_when,
  std::chrono::seconds limit)
{
  process::environment_t environment;
  for(char const* name : { "HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
        "ASAN_OPTIONS", "UBSAN_OPTIONS" })
  {
    if(char const* value = std::getenv(name))
      environment[name] = value;
  }
  process::child_t child = process::spawn(argv, environment);
  child_run_t run;
  if(!child.started())
  {
    ADD_FAILURE() << "the child did not start";
    return run;
  }
  ::close(child.in);
  auto const give_up = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  bool out_open = true, err_open = true;
  auto read_some = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if(n > 0)
      into.append(buffer, static_cast<std::size_t>(n));
    return n;
  };
  while(out_open || err_open)
  {
    bool const due = kill_when && kill_when(run);
    if(!killed && (due || std::chrono::steady_clock::now() >= give_up))
    {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2] = { { out_open ? child.out : -1, POLLIN, 0 }, { err_open ? child.err : -1, POLLIN, 0 } };
    ::poll(fds, 2, 20);
    if(fds[0].revents && read_some(child.out, run.out) <= 0)
      out_open = false;
    if(fds[1].revents && read_some(child.err, run.errors) <= 0)
      err_open = false;
  }
  ::close(child.out);
  ::close(child.err);
  ::waitpid(child.pid, &run.status, 0);
  return run;
}

// Until it ends, or killed once it prints `kill_after`.
child_run_t run_child(std::vector<std::string> const& argv, std::optional<std::string> const& kill_after,
  std::chrono::seconds limit)
{
  std::function<bool(child_run_t const&)> kill_when;
  if(kill_after)
    kill_when = [text = *kill_after](child_run_t const& run) { return run.out.find(text) != std::string::npos; };
  return run_child(argv, kill_when, limit);
}

class smtp_crash : public testing::Test, protected store_home_t {
protected:
  smtp_crash() : store_home_t("ks-smtp-crash") {}

  // The account file as the user left it: the account used, and one more.
  void write_account_file(std::uint16_t port)
  {
    plist::dictionary_t used = { { "serverURL", "smtp://alice@localhost" }, { "portSelection", "manual" },
      { "port", std::to_string(port) } };
    plist::dictionary_t other = { { "serverURL", "smtp://bob@smtp.example.net" } };
    plist::dictionary_t file = { { "smtpServers", plist::array_t { used, other } } };
    ASSERT_TRUE(path::set_content(support + "Submission.plist", plist::to_s(file)));
    // Not in key order: a save by the IMAP manager writes it in key order.
    plist::dictionary_t const incoming = { { "sources",
      plist::array_t { plist::dictionary_t { { "serverURL", "imap://carol@imap.example.net" } },
        plist::dictionary_t { { "serverURL", "imap://alice@imap.example.org" } } } } };
    ASSERT_TRUE(path::set_content(support + "Sources.plist", plist::to_s(incoming)));
  }
  std::vector<std::string> accounts_in_file() { return account_urls_in_file(support + "Submission.plist", "smtpServers"); }
  std::vector<std::string> incoming_accounts_in_file() { return account_urls_in_file(support + "Sources.plist", "sources"); }
  // The children open the store themselves: this process lets go of it.
  void close_and_unlock()
  {
    close_store();
    if(atomic_saving::lock_fd != -1)
      ::close(atomic_saving::lock_fd);
    atomic_saving::lock_fd = -1;
  }
  std::vector<std::string> child(std::string const& phase, smtp_peer_t const& peer)
  {
    return { build_path("Frameworks/accounts/accounts_send_child"), support, peer.ca_file(), phase };
  }
};

TEST_F(smtp_crash, killed_between_the_servers_250_and_the_archival_the_next_start_archives_and_sends_nothing)
{
  KS_REQUIRE_SMTP_PEER(peer);
  std::string const sender = "crash-once@example.org";
  write_account_file(peer->submission_port());
  open_store();
  std::int32_t const id = store_queued_message(*store, 1, sender, "alice@localhost", "imap://alice@imap.example.org/Outbox");
  close_and_unlock();

  child_run_t const killed = run_child(child("send", *peer), "sent " + std::to_string(id), 60s);
  ASSERT_THAT(killed.out, HasSubstr("sent " + std::to_string(id))) << killed.errors;
  ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
  std::string const marker = sent_marker_path(support, "alice@localhost", id);
  EXPECT_TRUE(path::exists(marker)) << "on the disk before the success was reported";
  EXPECT_EQ(peer->messages_from(sender).size(), 1u);
  EXPECT_THAT(accounts_in_file(), testing::ElementsAre("smtp://alice@localhost", "smtp://bob@smtp.example.net"));
  EXPECT_THAT(incoming_accounts_in_file(), testing::ElementsAre("imap://alice@imap.example.org", "imap://carol@imap.example.net"))
    << "saved in key order by the killed process";

  child_run_t const restarted = run_child(child("restart", *peer), std::nullopt, 60s);
  ASSERT_TRUE(WIFEXITED(restarted.status) && WEXITSTATUS(restarted.status) == 0) << restarted.errors;
  EXPECT_THAT(restarted.out, HasSubstr("archived " + std::to_string(id) + "\n"));
  EXPECT_THAT(restarted.out, HasSubstr("done\n"));
  EXPECT_THAT(restarted.errors, HasSubstr("Warning: Completing archival of previously sent message (" + std::to_string(id) + ")"));

  EXPECT_EQ(peer->messages_from(sender).size(), 1u) << "one copy at the server";
  EXPECT_FALSE(path::exists(marker));
  EXPECT_THAT(accounts_in_file(), testing::ElementsAre("smtp://alice@localhost", "smtp://bob@smtp.example.net"));
  EXPECT_THAT(incoming_accounts_in_file(), testing::ElementsAre("imap://alice@imap.example.org", "imap://carol@imap.example.net"));
  open_store();
  EXPECT_EQ(store->get_header_string(id, "#relay"), no_header_value);
  EXPECT_EQ(store->get_header_string(id, "#relayed"), "smtp://alice@localhost");
  EXPECT_EQ(store->get_header_string(id, "#smtp-protocol-error"), no_header_value);
}

TEST_F(smtp_crash, killed_while_waiting_for_the_reply_to_the_data_the_next_start_asks_the_user_and_sends_nothing)
{
  KS_REQUIRE_SMTP_PEER(peer);
  std::string const sender = "holddata-crash@example.org";
  write_account_file(peer->submission_port());
  open_store();
  std::int32_t const id = store_queued_message(*store, 2, sender, "alice@localhost", "imap://alice@imap.example.org/Outbox");
  close_and_unlock();

  // The peer keeps the data and never answers it: the kill comes while the
  // child waits for that answer.
  child_run_t const killed = run_child(child("send", *peer),
    [&](child_run_t const&) { return !peer->messages_from(sender).empty(); }, 60s);
  ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.errors;
  ASSERT_EQ(peer->messages_from(sender).size(), 1u) << killed.errors;
  EXPECT_THAT(killed.out, testing::Not(HasSubstr("sent "))) << "no reply, so no success";
  EXPECT_FALSE(path::exists(sent_marker_path(support, "alice@localhost", id)));

  child_run_t const restarted = run_child(child("restart", *peer), std::nullopt, 60s);
  ASSERT_TRUE(WIFEXITED(restarted.status) && WEXITSTATUS(restarted.status) == 0) << restarted.errors;
  EXPECT_THAT(restarted.out, HasSubstr("unconfirmed " + std::to_string(id) + "\n"));
  EXPECT_THAT(restarted.out, HasSubstr("done\n"));
  EXPECT_EQ(peer->messages_from(sender).size(), 1u) << "not sent again on its own";

  open_store();
  EXPECT_THAT(store->get_header_string(id, "#smtp-protocol-error"),
    HasSubstr("It is unknown whether or not the message was sent."));
  EXPECT_EQ(store->get_header_string(id, "#relay"), "smtp://alice@localhost") << "still the user's to send or edit";
  EXPECT_TRUE(find_unconfirmed_markers(support).empty()) << "gone with the save that recorded the question";
}

// Until the final dot the server holds no message: a kill while it holds
// back its answer to a recipient or its 354 to the DATA command leaves no
// marker of either kind, and the next start sends the message once, without
// a question to the user. Before, the marker was written before the DATA
// command, and a kill after it took the message for one the server might
// have delivered and put the question to the user.
TEST_F(smtp_crash, killed_before_the_final_dot_the_next_start_sends_the_message_once)
{
  KS_REQUIRE_SMTP_PEER(peer);
  write_account_file(peer->submission_port());
  struct case_t { char const* sender; char const* held; int number; };
  for(case_t const& test : { case_t{ "holdrcpt-1-crash@example.org", "RCPT ", 3 },
                             case_t{ "stalldata-1-crash@example.org", "DATA ", 4 } }) {
    SCOPED_TRACE(test.sender);
    std::string const sender = test.sender;
    open_store();
    std::int32_t const id = store_queued_message(*store, test.number, sender, "alice@localhost", "imap://alice@imap.example.org/Outbox");
    close_and_unlock();

    std::string const held = test.held + sender;
    child_run_t const killed = run_child(child("send", *peer), [&](child_run_t const&) {
      std::vector<std::string> const lines = peer->held_commands();
      return std::find(lines.begin(), lines.end(), held) != lines.end();
    }, 60s);
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.errors;
    EXPECT_THAT(killed.out, testing::Not(HasSubstr("sent ")));
    EXPECT_TRUE(peer->messages_from(sender).empty());
    EXPECT_TRUE(find_unconfirmed_markers(support).empty()) << "the final dot never went";
    EXPECT_TRUE(find_sent_markers(support).empty());

    child_run_t const restarted = run_child(child("restart", *peer), std::nullopt, 60s);
    ASSERT_TRUE(WIFEXITED(restarted.status) && WEXITSTATUS(restarted.status) == 0) << restarted.errors;
    EXPECT_THAT(restarted.out, testing::Not(HasSubstr("unconfirmed ")));
    EXPECT_THAT(restarted.errors, testing::Not(HasSubstr("may have been sent")));
    EXPECT_THAT(restarted.out, HasSubstr("done\n"));
    EXPECT_EQ(peer->messages_from(sender).size(), 1u) << restarted.errors;

    open_store();
    EXPECT_EQ(store->get_header_string(id, "#relay"), no_header_value) << "sent and archived";
    EXPECT_EQ(store->get_header_string(id, "#relayed"), "smtp://alice@localhost");
    EXPECT_EQ(store->get_header_string(id, "#smtp-protocol-error"), no_header_value);
    close_and_unlock();
  }
}

} // namespace
} // namespace ks::test
