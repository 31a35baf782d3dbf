// A user's whole day with the headless core against a real IMAP server and
// a submission server: an mbox from elsewhere is imported into the INBOX,
// goes up to the server, is read, moved, deleted, flagged and answered,
// exported, and the store is rebuilt from its own message files. Every
// message keeps its place, its UID and its flags through the rebuild, and the
// server agrees with the store.
#include "scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ks::test {
namespace {

using scenario::lines;
using scenario::server_locations;
using scenario::tab_rows;
using scenario::without_recent;

// Four messages as other programs write mbox files: a plain one that also
// carries header lines named like the store's own pseudo-headers, a
// multipart with a quoted-printable text and an attachment, one whose body
// lines begin with "From " (quoted as ">From " in the file), and one with
// CR LF line ends throughout.
std::string mbox_file()
{
  std::string const crlf_message = "From dave@example.net Tue Dec 15 09:00:00 2026\r\n"
                                   "From: Dave <dave@example.net>\r\n"
                                   "To: scenario@example.org\r\n"
                                   "Subject: Windows lines\r\n"
                                   "Message-ID: <crlf@example.net>\r\n"
                                   "Date: Tue, 15 Dec 2026 09:00:00 +0000\r\n"
                                   "\r\n"
                                   "First line.\r\n"
                                   "Second line.\r\n";
  return "From alice@example.org Mon Dec 14 10:00:00 2026\n"
         "From: Alice <alice@example.org>\n"
         "To: scenario@example.org\n"
         "Subject: Plain note\n"
         "Message-ID: <plain@example.org>\n"
         "Date: Mon, 14 Dec 2026 10:00:00 +0000\n"
         "#source: imap://intruder@127.0.0.1/Elsewhere\n"
         "#flags: \\Deleted\n"
         "\n"
         "Just plain text.\n"
         "\n"
         "From bob@example.org Mon Dec 14 11:00:00 2026\n"
         "From: Bob <bob@example.org>\n"
         "To: scenario@example.org\n"
         "Subject: Parts\n"
         "Message-ID: <parts@example.org>\n"
         "Date: Mon, 14 Dec 2026 11:00:00 +0000\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\n"
         "\n"
         "--b1\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n"
         "\n"
         "Caf=C3=A9 at noon.\n"
         "--b1\n"
         "Content-Type: application/octet-stream; name=\"data.bin\"\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "AAECAwQ=\n"
         "--b1--\n"
         "\n"
         "From carol@example.org Mon Dec 14 12:00:00 2026\n"
         "From: Carol <carol@example.org>\n"
         "To: scenario@example.org\n"
         "Subject: Quoted froms\n"
         "Message-ID: <froms@example.org>\n"
         "Date: Mon, 14 Dec 2026 12:00:00 +0000\n"
         "\n"
         ">From the start, this line was quoted.\n"
         ">>From here on, twice.\n"
         "\n" +
    crlf_message;
}

TEST_F(scenario_t, an_imported_mbox_lives_through_changes_and_a_rebuild)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  std::string const address = "scenario@example.org";
  set_up_account(imap, submission, "scenario-mailbox", smtp_peer_t::users().at("alice"), address, "alice");
  ASSERT_FALSE(HasFatalFailure());
  std::string const source_folder = support + "incoming/";
  ASSERT_TRUE(path::make_dir(source_folder));
  ASSERT_TRUE(path::set_content(source_folder + "old.mbox", mbox_file()));

  // The account's mailboxes are known before anything is put into them.
  ASSERT_NE(must({ "sync", "60" }).find("messages: 0\n"), std::string::npos);
  // Imported offline, so that the upload is all the synchronisation's: an
  // import that exits while its first upload is under way leaves that
  // message for the next run to look for, and on a busy machine the server
  // may store it only after the look (README, "What it does not do").
  std::string const imported =
    must({ "-KsInitialOfflineStateEnabled", "1", "import", mailbox_url("INBOX"), source_folder + "old.mbox" }, 120);
  EXPECT_NE(imported.find("messages: 4\n"), std::string::npos) << imported;
  EXPECT_TRUE(tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "uid", "mailbox", "INBOX", "all" })).empty());

  // The next synchronisation uploads them: each gets its UID on the server.
  ASSERT_NE(must({ "sync", "60" }).find("messages: 4\n"), std::string::npos);
  std::string const uploaded = doveadm({ "-f", "tab", "fetch", "-u", user, "hdr.subject uid", "mailbox", "INBOX", "all" });
  EXPECT_EQ(tab_rows(uploaded).size(), 4u) << uploaded;
  EXPECT_EQ(must({ "list" }),
    "INBOX\tParts\t\\Seen\nINBOX\tPlain note\t\\Seen\nINBOX\tQuoted froms\t\\Seen\nINBOX\tWindows lines\t\\Seen\n");

  // Each message reads as it was written, at its place on the server.
  struct shown_t {
    char const* subject;
    char const* from;
    char const* text; // how its text begins
  };
  shown_t const expected[] = {
    { "Plain note", "Alice <alice@example.org>", "Just plain text.\n" },
    { "Parts", "Bob <bob@example.org>", "Caf\u00E9 at noon.\n" },
    { "Quoted froms", "Carol <carol@example.org>", "From the start, this line was quoted.\n" },
    { "Windows lines", "Dave <dave@example.net>", "First line.\nSecond line.\n" },
  };
  std::map<std::string, int32_t> ids;
  for(shown_t const& message : expected)
  {
    SCOPED_TRACE(message.subject);
    int32_t const id = id_of(message.subject);
    ids[message.subject] = id;
    std::string body;
    std::map<std::string, std::string> const fields = show(id, &body);
    EXPECT_EQ(fields.count("subject") ? fields.at("subject") : "", message.subject);
    EXPECT_EQ(fields.count("from") ? fields.at("from") : "", message.from);
    // Header lines named like pseudo-headers never reach the store; an
    // imported message counts as read. "\\Recent" joins it locally when this
    // session was the first to see the uploaded copy; the server never has it.
    EXPECT_EQ(fields.count("#source") ? fields.at("#source") : "", mailbox_url("INBOX"));
    std::vector<std::string> flags = text::split(fields.count("#flags") ? fields.at("#flags") : "(none)", " ");
    std::erase(flags, "\\Recent");
    EXPECT_EQ(text::join(flags, " "), "\\Seen");
    std::string const uid = fields.count("#uid") ? fields.at("#uid") : "";
    EXPECT_TRUE(!uid.empty() && std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; })) << uid;
    EXPECT_TRUE(body.starts_with(message.text)) << body;
    EXPECT_EQ(body.find('\r'), std::string::npos) << "the store keeps line feeds only";
  }
  step_t const missing = run({ "show", "999999" });
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: "), std::string::npos) << missing.err;

  // Moves, a deletion and flags, each in a run of its own, then one
  // synchronisation carries them all to the server.
  EXPECT_EQ(must({ "move", mailbox_url("Archive"), std::to_string(ids["Parts"]) }), "moved 1\n");
  EXPECT_EQ(must({ "delete", std::to_string(ids["Quoted froms"]) }), "deleted 1\n");
  EXPECT_EQ(must({ "flag", "set", "\\Flagged", std::to_string(ids["Plain note"]) }), "flagged 1\n");
  EXPECT_EQ(must({ "flag", "clear", "\\Seen", std::to_string(ids["Parts"]) }), "flagged 1\n");
  EXPECT_EQ(must({ "flag", "set", "$Important", std::to_string(ids["Windows lines"]) }), "flagged 1\n");
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  // A reply to the plain note goes out through the submission server, once,
  // and is filed in the Sent mailbox; the note is answered.
  std::string const made = must({ "reply", std::to_string(ids["Plain note"]) }, 30);
  ASSERT_TRUE(made.starts_with("draft ")) << made;
  std::string const reply = made.substr(6, made.find('\n') - 6);
  EXPECT_EQ(must({ "send", reply, "--wait", "60" }), "queued smtp://alice@localhost\nsent " + mailbox_url("Sent") + "\ndisconnected\n");
  std::vector<received_message_t> const at_peer = smtp->messages_from(address);
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_NE(at_peer[0].data.find("Subject: Re: Plain note\r\n"), std::string::npos) << at_peer[0].data;
  EXPECT_NE(at_peer[0].data.find("In-Reply-To: <plain@example.org>\r\n"), std::string::npos) << at_peer[0].data;
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  std::string const listed = must({ "list" });
  EXPECT_EQ(without_recent(listed), (std::vector<std::string>{ "Archive\tParts\t",
                                      "INBOX\tPlain note\t\\Answered \\Flagged \\Seen", "INBOX\tWindows lines\t$Important \\Seen",
                                      "Sent\tRe: Plain note\t\\Seen", "Trash\tQuoted froms\t\\Seen" }));
  std::string const fetch_fields = "mailbox uid flags hdr.message-id";
  std::string const before_rebuild = must({ "locations" });
  std::string const on_server = doveadm({ "-f", "tab", "fetch", "-u", user, fetch_fields, "all" });
  EXPECT_EQ(server_locations(on_server, account_url), without_recent(before_rebuild)) << on_server;

  // The export writes every stored message as a file of its own.
  std::string const exports = support + "exported/";
  ASSERT_TRUE(path::make_dir(exports));
  std::vector<std::string> const written = lines(must({ "export", exports }));
  EXPECT_EQ(written.size(), 5u) << text::join(written, "\n");
  std::map<std::string, std::string> exported; // subject to file content
  for(std::string const& line : written)
  {
    ASSERT_TRUE(line.starts_with("exported " + exports)) << line;
    std::string const file = path::content(line.substr(9));
    size_t const subject = file.find("Subject: ");
    if(subject != std::string::npos)
      exported[file.substr(subject + 9, file.find('\n', subject) - subject - 9)] = file;
  }
  EXPECT_EQ(exported.size(), 5u);
  EXPECT_NE(exported["Re: Plain note"].find("In-Reply-To: <plain@example.org>"), std::string::npos);
  // The mbox quoting of "From " lines is undone once, and only there.
  std::string const froms = exported["Quoted froms"];
  EXPECT_NE(froms.find("\n\nFrom the start, this line was quoted.\n>From here on, twice.\n"), std::string::npos) << froms;
  EXPECT_NE(exported["Parts"].find("AAECAwQ="), std::string::npos) << "the attachment is kept";

  // The rebuild reads the store back from its message files: every message
  // at its place, with its UID and its flags.
  EXPECT_EQ(must({ "rebuild" }).rfind("requested ", 0), 0u);
  EXPECT_EQ(must({ "wait-rebuild", "60" }), "messages: 5\n");
  EXPECT_EQ(must({ "locations" }), before_rebuild);
  EXPECT_EQ(must({ "list" }), listed);

  // The rebuilt store talks to the server again once the user takes the
  // account online. Nothing was made an upload by the rebuild: the server
  // keeps one copy of each, and the store and the server still agree after
  // a synchronisation.
  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  step_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
  EXPECT_EQ(without_recent(must({ "locations" })), without_recent(before_rebuild));
  std::string const after = doveadm({ "-f", "tab", "fetch", "-u", user, fetch_fields, "all" });
  EXPECT_EQ(server_locations(after, account_url), without_recent(before_rebuild)) << after;
}

} // namespace
} // namespace ks::test
