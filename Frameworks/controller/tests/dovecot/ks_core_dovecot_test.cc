// The headless core as the shell runs it, against a real IMAP server (and a
// submission server): it starts, synchronises the accounts of
// "Sources.plist", sends, and stops with every connection closed and
// everything on the disk.
#include "../core_process.h"

#include <test_support/smtp_peer.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <test_support/dovecot.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <algorithm>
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

  void write_account(std::string const& user) { write_accounts({ user }); }
  void write_accounts(std::vector<std::string> const& users)
  {
    plist::array_t accounts;
    for(std::string const& user : users)
      accounts.push_back(plist::dictionary_t{ { "serverURL", "imap://" + user + "@127.0.0.1" }, { "portSelection", "manual" },
        { "port", std::to_string(server->imap_port()) } });
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", accounts } }, plist::plist_format_xml));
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
  // The server's own trash (special-use, never subscribed) takes them.
  std::string const trash = subjects("Trash");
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

// Yearly archives ("Archive.2025") make "Archive" a level that exists only
// through its children, which the server cannot select: archived messages
// make it a mailbox on the server and reach it, rather than staying here.
TEST_F(ks_core_dovecot_t, archived_messages_reach_an_archive_that_was_only_the_parent_of_others)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-archive-parent";
  server->add_user(user, "correct horse");
  for(int n = 1; n <= 2; ++n)
    server->add_message(user, "INBOX", message(n));
  server->add_message(user, "Archive.2025", message(3));
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  result_t const archived = run({ "move", "archive", "--wait", "60", "--query", "$Msgs.filter(subject = 'Note 1')" });
  EXPECT_EQ(archived.status, 0) << archived.output;
  EXPECT_NE(archived.output.find("moved 1\ncarried out\n"), std::string::npos) << archived.output;
  auto const subjects = [&](char const* mailbox) {
    std::optional<std::string> const output =
      server->doveadm({ "-f", "flow", "fetch", "-u", user, "hdr.subject", "mailbox", mailbox, "undeleted" });
    return output.value_or("(none)");
  };
  EXPECT_NE(subjects("Archive").find("Note 1"), std::string::npos) << subjects("Archive");
  EXPECT_EQ(subjects("INBOX").find("Note 1"), std::string::npos) << subjects("INBOX");
  EXPECT_NE(subjects("Archive.2025").find("Note 3"), std::string::npos) << "the child keeps its own";
}

// Flags set and cleared by the core reach the server, junk rules included:
// the run waits until the server holds them, and the server's own record
// (read by doveadm) agrees.
TEST_F(ks_core_dovecot_t, changed_flags_reach_the_server)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-flags";
  server->add_user(user, "correct horse");
  for(int n = 1; n <= 3; ++n)
    server->add_message(user, "INBOX", message(n));
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  auto const flag = [&](std::vector<std::string> words) {
    words.insert(words.begin() + 3, { "--wait", "60" });
    result_t const result = run(words);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("carried out\n"), std::string::npos) << result.output;
  };
  flag({ "flag", "set", "$NotJunk", "--query", "$Msgs.filter(subject = 'Note 1' or subject = 'Note 2')" });
  flag({ "flag", "set", "$Phishing", "--query", "$Msgs.filter(subject = 'Note 1')" });
  flag({ "flag", "set", "\\Flagged", "--query", "$Msgs.filter(subject = 'Note 3')" });
  flag({ "flag", "clear", "\\Flagged", "--query", "$Msgs.filter(subject = 'Note 3')" });
  flag({ "flag", "set", "\\Seen", "--query", "$Msgs.filter(subject = 'Note 3')" });

  auto const flags_of = [&](int n) {
    std::optional<std::string> const output = server->doveadm(
      { "-f", "flow", "fetch", "-u", user, "flags", "mailbox", "INBOX", "header", "Subject", "Note " + std::to_string(n) });
    return output.value_or("(none)");
  };
  std::string const first = flags_of(1);
  EXPECT_NE(first.find("$Junk"), std::string::npos) << first;
  EXPECT_NE(first.find("$Phishing"), std::string::npos) << first;
  EXPECT_EQ(first.find("$NotJunk"), std::string::npos) << first;
  EXPECT_NE(flags_of(2).find("$NotJunk"), std::string::npos) << flags_of(2);
  std::string const third = flags_of(3);
  EXPECT_NE(third.find("\\Seen"), std::string::npos) << third;
  EXPECT_EQ(third.find("\\Flagged"), std::string::npos) << third;

  result_t const refused = run({ "flag", "set", "two words", "--query", "$Msgs" });
  EXPECT_EQ(refused.status, 1) << refused.output;
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// A mailbox moves to another account (two users of one server): every
// stored message is copied there, and the old mailbox is deleted on its
// server only once the copies are confirmed. A message the store never
// fetched keeps the old mailbox on the server: nothing is lost.
TEST_F(ks_core_dovecot_t, a_mailbox_moved_to_another_account_goes_only_after_its_copies)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const ann = "ks-core-mbox-ann";
  std::string const bob = "ks-core-mbox-bob";
  for(std::string const& user : { ann, bob })
    server->add_user(user, "correct horse");
  for(int n = 1; n <= 3; ++n)
    server->add_message(ann, "Projects", message(n), n == 1 ? "S" : "");
  for(int n = 4; n <= 5; ++n)
    server->add_message(ann, "Plans", message(n));
  for(char const* mailbox : { "Projects", "Plans" })
    ASSERT_TRUE(server->doveadm({ "mailbox", "subscribe", "-u", ann, mailbox }).has_value());
  write_accounts({ ann, bob });
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  auto const subjects = [&](std::string const& user, char const* mailbox) {
    std::optional<std::string> const output =
      server->doveadm({ "-f", "flow", "fetch", "-u", user, "flags hdr.subject", "mailbox", mailbox, "undeleted" });
    return output.value_or("(none)");
  };
  auto const exists = [&](std::string const& user, char const* mailbox) {
    return server->doveadm({ "mailbox", "status", "-u", user, "messages", mailbox }).has_value();
  };
  std::string const from = "imap://" + ann + "@127.0.0.1/Projects";
  result_t const moved = run({ "move-mailbox", from, "imap://" + bob + "@127.0.0.1/Projects", "--wait", "90" });
  EXPECT_EQ(moved.status, 0) << moved.output;
  EXPECT_NE(moved.output.find("moved\nsource deleted\n"), std::string::npos) << moved.output;
  EXPECT_FALSE(exists(ann, "Projects"));
  std::string const copied = subjects(bob, "Projects");
  for(int n = 1; n <= 3; ++n)
    EXPECT_NE(copied.find("Note " + std::to_string(n)), std::string::npos) << copied;
  EXPECT_NE(copied.find("\\Seen"), std::string::npos) << "flags travel: " << copied;

  // A message arrives after the store last looked: the store moves what it
  // has; the server keeps the old mailbox with the message nobody fetched.
  server->add_message(ann, "Plans", message(6));
  std::string const plans = "imap://" + ann + "@127.0.0.1/Plans";
  result_t const kept = run({ "move-mailbox", plans, "imap://" + bob + "@127.0.0.1/Plans", "--wait", "50" });
  EXPECT_EQ(kept.status, 0) << kept.output;
  // The message came in meanwhile and stays in the old mailbox, here too.
  EXPECT_NE(kept.output.find("moved\nsource kept\nmessages: 6\n"), std::string::npos) << kept.output;
  ASSERT_TRUE(exists(ann, "Plans"));
  std::string const left = subjects(ann, "Plans");
  EXPECT_NE(left.find("Note 6"), std::string::npos) << left;
  std::string const arrived = subjects(bob, "Plans");
  EXPECT_NE(arrived.find("Note 4"), std::string::npos) << arrived;
  EXPECT_NE(arrived.find("Note 5"), std::string::npos) << arrived;
  EXPECT_EQ(arrived.find("Note 6"), std::string::npos) << arrived;
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// doveadm's tab-separated "mailbox hdr.subject flags" listing as ks-core list
// prints the store: one sorted line per message, flags sorted, without the
// session flag \Recent.
std::string server_lines(std::string const& listing)
{
  std::vector<std::string> lines;
  std::vector<std::string> rows = text::split(listing, "\n");
  for(size_t i = 1; i < rows.size(); ++i)
  {
    std::vector<std::string> const columns = text::split(rows[i], "\t");
    if(columns.size() != 3)
      continue;
    std::vector<std::string> flags = text::split(columns[2], " ");
    std::erase_if(flags, [](std::string const& flag) { return flag.empty() || flag == "\\Recent"; });
    std::sort(flags.begin(), flags.end());
    lines.push_back(columns[0] + "\t" + columns[1] + "\t" + text::join(flags, " "));
  }
  std::sort(lines.begin(), lines.end());
  std::string result;
  for(std::string const& line : lines)
    result += line + "\n";
  return result;
}

// What the user did in separate runs (a move, a deletion into the trash,
// expunges, flags) reaches the server with one synchronisation, and the
// server and a fresh look at the store agree message by message.
TEST_F(ks_core_dovecot_t, moves_deletions_and_flags_reach_the_server)
{
  KS_REQUIRE_DOVECOT(peer);
  server = peer;
  std::string const user = "ks-core-delete";
  server->add_user(user, "correct horse");
  for(int n = 1; n <= 6; ++n)
    server->add_message(user, "INBOX", message(n), n == 5 ? "S" : "");
  write_account(user);
  ::setenv("KS_CORE_PASSWORD", "correct horse", 1);
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  auto const subject = [](int n) { return "$Msgs.filter(subject = 'Note " + std::to_string(n) + "')"; };
  std::string const archive = "imap://" + user + "@127.0.0.1/Archive";
  EXPECT_EQ(run({ "move", archive, "--query", subject(1) }).output, "moved 1\n");
  EXPECT_EQ(run({ "delete", "--query", subject(2) }).output, "deleted 1\n");
  EXPECT_EQ(run({ "delete", "--expunge", "--query", "$Msgs.filter(subject = 'Note 3' or subject = 'Note 6')" }).output,
    "deleted 2\n");
  EXPECT_EQ(run({ "flag", "set", "\\Flagged", "--query", subject(4) }).output, "flagged 1\n");
  EXPECT_EQ(run({ "flag", "set", "$Important", "--query", subject(4) }).output, "flagged 1\n");
  EXPECT_EQ(run({ "flag", "clear", "\\Seen", "--query", subject(5) }).output, "flagged 1\n");
  result_t const synchronized = run({ "sync", "60" });
  ASSERT_EQ(synchronized.status, 0) << synchronized.output;

  std::optional<std::string> const fetched =
    server->doveadm({ "-f", "tab", "fetch", "-u", user, "mailbox hdr.subject flags", "all" });
  ASSERT_TRUE(fetched);
  std::string const on_server = server_lines(*fetched);
  EXPECT_EQ(on_server, "Archive\tNote 1\t\n"
                       "INBOX\tNote 4\t$Important \\Flagged\n"
                       "INBOX\tNote 5\t\n"
                       "Trash\tNote 2\t\n") << *fetched;
  EXPECT_EQ(run({ "list" }).output, on_server);

  EXPECT_EQ(run({ "delete", "not-an-id" }).status, 2);
}

} // namespace
} // namespace ks::test
