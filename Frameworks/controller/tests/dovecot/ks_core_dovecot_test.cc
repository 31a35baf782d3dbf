// The headless core as the shell runs it, against a real IMAP server (and a
// submission server): it starts, synchronises the accounts of
// "Sources.plist", sends, and stops with every connection closed and
// everything on the disk.
#include "../core_process.h"

#include "smtp_peer.h"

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
    arguments.insert(arguments.begin(), { "--support", support, "--ca", ca_file.empty() ? server->ca_file() : ca_file });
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
  std::string ca_file;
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

namespace ks::test {
namespace {

// A draft goes out through the account's submission server; the core files
// it in the account's Sent mailbox, whose copy reaches the IMAP server, and
// the draft's copy there goes.
TEST_F(ks_core_dovecot_t, a_sent_draft_is_filed_on_the_imap_server)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  KS_REQUIRE_SMTP_PEER(submission);
  // The submission server's only users have fixed passwords.
  std::string const user = "alice";
  std::string const password = smtp_peer_t::users().at(user);
  server->add_user(user, password);
  std::string const draft = "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Minutes\r\n"
                            "Message-ID: <minutes@example.org>\r\n\r\nThe minutes.\r\n";
  server->add_message(user, "Drafts", draft, "DS");
  ASSERT_TRUE(path::set_content(support + "ca.pem", path::content(server->ca_file()) + path::content(submission->ca_file())));
  ca_file = support + "ca.pem";
  std::string const smtp = "smtp://alice@localhost";
  plist::dictionary_t const account{ { "serverURL", "imap://alice@127.0.0.1" }, { "portSelection", "manual" },
    { "port", std::to_string(server->imap_port()) }, { "smtp", smtp } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
    plist::plist_format_xml));
  plist::dictionary_t const sender{ { "serverURL", smtp }, { "portSelection", "manual" },
    { "port", std::to_string(submission->submission_port()) } };
  ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", plist::array_t{ sender } } },
    plist::plist_format_xml));
  ::setenv("KS_CORE_PASSWORD", password.c_str(), 1);

  result_t const synchronized = run({ "sync", "60" });
  ASSERT_EQ(synchronized.status, 0) << synchronized.output;
  result_t const sent = run({ "send-draft", "Minutes", "60" });
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_NE(sent.output.find("sent imap://alice@127.0.0.1/Sent\n"), std::string::npos) << sent.output;

  std::vector<received_message_t> const copies = submission->messages_from("alice@example.org");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].data.find("Subject: Minutes\r\n"), std::string::npos);
  std::optional<std::string> const in_sent = server->doveadm({ "search", "-u", user, "mailbox", "Sent", "subject", "Minutes" });
  ASSERT_TRUE(in_sent);
  EXPECT_FALSE(in_sent->empty()) << "the Sent mailbox on the server has it";
  std::optional<std::string> const in_drafts =
    server->doveadm({ "search", "-u", user, "mailbox", "Drafts", "subject", "Minutes", "undeleted" });
  ASSERT_TRUE(in_drafts);
  EXPECT_TRUE(in_drafts->empty()) << *in_drafts;
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// A mailto link becomes a draft of the account's identity, and the next
// synchronisation puts it into the Drafts mailbox on the server, flagged as
// a draft that was seen.
TEST_F(ks_core_dovecot_t, a_draft_from_a_mailto_link_reaches_the_drafts_mailbox)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-mailto";
  server->add_user(user, "correct horse");
  server->add_message(user, "Drafts", message(1), "DS");
  write_account(user);
  plist::dictionary_t const identity{ { "serverURL", "imap://" + user + "@127.0.0.1" }, { "name", "Anna Berg" },
    { "emailAddresses", "anna@example.com" } };
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", plist::array_t{ identity } } },
    plist::plist_format_xml));
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);

  ASSERT_EQ(run({ "sync", "60" }).status, 0);
  result_t const made = run({ "new-draft", "mailto:bob@example.org?subject=Lunch%20on%20Friday&body=Noon%3F" });
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_NE(made.output.find(" imap://" + user + "@127.0.0.1/Drafts\n"), std::string::npos) << made.output;
  result_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.output;

  std::optional<std::string> const on_server =
    server->doveadm({ "fetch", "-u", user, "flags hdr.from", "mailbox", "Drafts", "subject", "Lunch on Friday" });
  ASSERT_TRUE(on_server);
  EXPECT_NE(on_server->find("\\Draft"), std::string::npos) << *on_server;
  EXPECT_NE(on_server->find("\\Seen"), std::string::npos) << *on_server;
  EXPECT_NE(on_server->find("Anna Berg <anna@example.com>"), std::string::npos) << *on_server;
}

// Messages chosen by a query and by id move in one run; the run waits until
// the server holds them in their new places, and a later run still sees them
// there.
TEST_F(ks_core_dovecot_t, moved_messages_reach_their_mailboxes_on_the_server)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-move";
  server->add_user(user, "correct horse");
  for(int n = 1; n <= 4; ++n)
    server->add_message(user, "INBOX", message(n));
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  result_t const to_trash = run({ "move", "trash", "--wait", "60", "--query", "$Msgs.filter(subject = 'Note 1' or subject = 'Note 2')" });
  EXPECT_EQ(to_trash.status, 0) << to_trash.output;
  EXPECT_NE(to_trash.output.find("moved 2\ncarried out\n"), std::string::npos) << to_trash.output;
  std::string const archive = "imap://" + user + "@127.0.0.1/Archive";
  result_t const to_archive = run({ "move", archive, "--wait", "60", "--query", "$Msgs.filter(subject = 'Note 3')" });
  EXPECT_EQ(to_archive.status, 0) << to_archive.output;

  auto const subjects = [&](char const* mailbox) {
    std::optional<std::string> const output =
      server->doveadm({ "-f", "flow", "fetch", "-u", user, "hdr.subject", "mailbox", mailbox, "undeleted" });
    return output.value_or("(none)");
  };
  // The server names no trash mailbox: the account's default one is made.
  std::string const trash = subjects("Deleted Messages");
  EXPECT_NE(trash.find("Note 1"), std::string::npos) << trash;
  EXPECT_NE(trash.find("Note 2"), std::string::npos) << trash;
  EXPECT_NE(subjects("Archive").find("Note 3"), std::string::npos) << "a mailbox named as target is made";
  std::string const inbox = subjects("INBOX");
  EXPECT_EQ(inbox.find("Note 1"), std::string::npos) << inbox;
  EXPECT_EQ(inbox.find("Note 3"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find("Note 4"), std::string::npos) << inbox;

  result_t const bad = run({ "move", "trash", "not-an-id" });
  EXPECT_EQ(bad.status, 2);
}

} // namespace
} // namespace ks::test
