// Replies, forwards and redirections of received mail, sent through the
// account's submission server by the headless core, one process per step:
// the server receives each message exactly once, the store files it in the
// Sent mailbox as relayed, and the message it answers, forwards or
// redirects is marked, in the store and, after a synchronisation, on the
// IMAP server. Sending later waits for its date on the process's clock.
#include "scenario_fixture.h"

#include <foundation/text.h>
#include <test_support/python_email.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>


namespace ks::test {
namespace {

using scenario::lines;

std::string received(std::string const& subject, std::string const& to)
{
  return "From: Bob <bob@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" +
    text::ascii_lowercase(text::join(text::split(subject, " "), "-")) + "@example.org>\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nAbout " + subject + ".\r\n";
}

class sending_scenario_t : public scenario_t {
protected:
  // An account that sends through the peer as its user "alice", with the
  // identity `address` (the envelope sender the peer files messages under),
  // and one received message in its INBOX, synchronised; its id.
  int32_t set_up(dovecot_t* imap, smtp_peer_t* submission, std::string const& name, std::string const& subject)
  {
    address = name + "@example.org";
    std::string const login = "alice";
    set_up_account(imap, submission, name, smtp_peer_t::users().at(login), address, login);
    if(HasFatalFailure())
      return 0;
    server->add_message(user, "INBOX", received(subject, address));
    step_t const synchronized = run({ "sync", "60" });
    EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
    return id_of(subject);
  }

  // The new draft's id from "draft NEWID".
  int32_t draft_from(std::vector<std::string> const& words)
  {
    std::string const made = must(words, 30);
    EXPECT_TRUE(made.starts_with("draft ")) << made;
    return made.starts_with("draft ") ? std::atoi(made.c_str() + 6) : 0;
  }

  // Sends the draft and waits until it is filed; the messages the peer then
  // holds from this account's identity.
  std::vector<received_message_t> send_and_wait(int32_t draft)
  {
    std::string const sent = must({ "send", std::to_string(draft), "--wait", "60" });
    EXPECT_EQ(sent, "queued smtp://alice@localhost\nsent " + mailbox_url("Sent") + "\ndisconnected\n");
    return smtp->messages_from(address);
  }

  // The store's view of the sent message: relayed through the peer, filed
  // in the Sent mailbox with a UID of the server, no longer queued.
  void expect_filed_in_sent(int32_t draft)
  {
    std::map<std::string, std::string> const fields = show(draft);
    EXPECT_EQ(fields.count("#relayed") ? fields.at("#relayed") : "(none)", "smtp://alice@localhost");
    EXPECT_EQ(fields.count("#relay"), 0u);
    EXPECT_EQ(fields.count("#source") ? fields.at("#source") : "", mailbox_url("Sent"));
    std::string const uid = fields.count("#uid") ? fields.at("#uid") : "";
    EXPECT_TRUE(!uid.empty() && uid != "*" && fields.count("#old-uid") == 0) << uid;
  }

  // The flags of the received message, in the store and (after a
  // synchronisation) on the server.
  std::string stored_flags(int32_t id)
  {
    std::map<std::string, std::string> const fields = show(id);
    return fields.count("#flags") ? fields.at("#flags") : "";
  }
  std::string server_flags(std::string const& subject, char const* mailbox = "INBOX")
  {
    return doveadm({ "-f", "flow", "fetch", "-u", user, "flags", "mailbox", mailbox, "header", "Subject", subject });
  }
  // The subjects of the server's mailbox, undeleted messages only.
  std::string server_subjects(char const* mailbox)
  {
    return doveadm({ "-f", "flow", "fetch", "-u", user, "hdr.subject", "mailbox", mailbox, "undeleted" });
  }

  std::string address;
};

// A flag among the words of a flag list, also doveadm's "flags=..." form.
bool has_flag(std::string flags, std::string const& flag)
{
  std::replace_if(flags.begin(), flags.end(), [](char c) { return c == '=' || c == '\n'; }, ' ');
  std::vector<std::string> const words = text::split(flags, " ");
  return std::find(words.begin(), words.end(), flag) != words.end();
}

TEST_F(sending_scenario_t, a_reply_goes_out_once_and_its_parent_is_answered)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const parent = set_up(imap, submission, "scenario-reply", "Question");
  ASSERT_NE(parent, 0);

  int32_t const draft = draft_from({ "reply", std::to_string(parent) });
  ASSERT_NE(draft, 0);
  std::map<std::string, std::string> const made = show(draft);
  EXPECT_EQ(made.count("subject") ? made.at("subject") : "", "Re: Question");
  EXPECT_EQ(made.count("#source") ? made.at("#source") : "", mailbox_url("Drafts"));

  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_NE(at_peer[0].data.find("Subject: Re: Question\r\n"), std::string::npos) << at_peer[0].data;
  EXPECT_NE(at_peer[0].data.find("In-Reply-To: <question@example.org>\r\n"), std::string::npos) << at_peer[0].data;
  ASSERT_EQ(at_peer[0].recipients.size(), 1u);
  EXPECT_TRUE(at_peer[0].recipients[0].starts_with("bob@example.org")) << at_peer[0].recipients[0];
  expect_filed_in_sent(draft);
  EXPECT_TRUE(has_flag(stored_flags(parent), "\\Answered")) << stored_flags(parent);

  // The server learns it all; nothing goes out a second time.
  step_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
  EXPECT_TRUE(has_flag(server_flags("Question"), "\\Answered")) << server_flags("Question");
  EXPECT_NE(server_subjects("Sent").find("Re: Question"), std::string::npos) << server_subjects("Sent");
  EXPECT_EQ(server_subjects("Drafts").find("Re: Question"), std::string::npos) << server_subjects("Drafts");
  EXPECT_EQ(smtp->messages_from(address).size(), 1u);
  expect_filed_in_sent(draft);
}

// A reply to all, as the peer receives it: every other reader once, in To
// and Cc as the message named them, the user in neither (however the
// sender wrote the address), and the chain of references kept.
TEST_F(sending_scenario_t, a_reply_to_all_reaches_every_other_reader_once)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const parent = set_up(imap, submission, "scenario-reply-all", "Unused");
  ASSERT_NE(parent, 0);
  server->add_message(user, "INBOX", "From: Bob <bob@example.org>\r\n"
    "To: " + text::ascii_uppercase(address) + ", Carol <carol@example.org>\r\n"
    "Cc: =?utf-8?q?D=C3=A4ve?= <dave@example.org>, BOB@example.org, <" + address + ">\r\n"
    "Subject: AW: Plan\r\nMessage-ID: <plan@example.org>\r\nReferences: <start@example.org>\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nAbout the plan.\r\n");
  ASSERT_EQ(run({ "sync", "60" }).status, 0);
  int32_t const draft = draft_from({ "reply", std::to_string(id_of("AW: Plan")), "--all" });
  ASSERT_NE(draft, 0);

  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  std::string const& data = at_peer[0].data;
  for(char const* field : { "To: Bob <bob@example.org>\r\n", "Cc: Carol <carol@example.org>, =?utf-8?", "?= <dave@example.org>\r\n",
        "Subject: Re: Plan\r\n", "In-Reply-To: <plan@example.org>\r\n", "References: <start@example.org> <plan@example.org>\r\n" })
    EXPECT_NE(data.find(field), std::string::npos) << field << "\n" << data;
  auto const field = [&data](std::string const& name) {
    std::size_t const at = data.find("\r\n" + name + ": ");
    return at == std::string::npos ? std::string() : data.substr(at + 2, data.find("\r\n", at + 2) - at - 2);
  };
  EXPECT_EQ(text::ascii_lowercase(field("To") + field("Cc")).find(address), std::string::npos) << data;
  std::vector<std::string> recipients;
  for(std::string const& recipient : at_peer[0].recipients)
    recipients.push_back(recipient.substr(0, recipient.find(' ')));
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{ "bob@example.org", "carol@example.org", "dave@example.org" }));
}

TEST_F(sending_scenario_t, a_forward_goes_out_once_and_its_parent_is_forwarded)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const parent = set_up(imap, submission, "scenario-forward", "Report");
  ASSERT_NE(parent, 0);

  int32_t const draft = draft_from({ "forward", std::to_string(parent), "--to", "carol@example.org" });
  ASSERT_NE(draft, 0);
  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_NE(at_peer[0].data.find("Subject: Fwd: Report\r\n"), std::string::npos) << at_peer[0].data;
  EXPECT_NE(at_peer[0].data.find("About Report."), std::string::npos) << "the forwarded text goes along";
  ASSERT_EQ(at_peer[0].recipients.size(), 1u);
  EXPECT_TRUE(at_peer[0].recipients[0].starts_with("carol@example.org")) << at_peer[0].recipients[0];
  expect_filed_in_sent(draft);
  EXPECT_TRUE(has_flag(stored_flags(parent), "$Forwarded")) << stored_flags(parent);
  EXPECT_FALSE(has_flag(stored_flags(parent), "\\Answered")) << stored_flags(parent);

  step_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
  EXPECT_TRUE(has_flag(server_flags("Report"), "$Forwarded")) << server_flags("Report");
  EXPECT_NE(server_subjects("Sent").find("Fwd: Report"), std::string::npos) << server_subjects("Sent");
  EXPECT_EQ(smtp->messages_from(address).size(), 1u);
}

// What other programs read of a message the peer received: Python's email
// package prints, for each attachment, its name and its text (a message
// whole, as bytes; anything else decoded by its charset).
std::string read_by_python(std::string const& data)
{
  if(!ks::test::has_python())
    return "(no python3)";
  return ks::test::python_read(data,
    "import sys, email, email.policy\n"
    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
    "for p in m.walk():\n"
    "    if p.get_content_type() == 'message/rfc822':\n"
    "        print('%s: %r' % (p.get_filename(), p.get_payload(0).as_bytes(policy=email.policy.default.clone(linesep='\\r\\n'))))\n"
    "    elif p.get_filename():\n"
    "        print('%s: %r' % (p.get_filename(), p.get_content()))\n");
}

// A forward carries the attachments of the message so that the recipient's
// program reads them as they came: a text in Latin-1 as that text, a file
// whose non-ASCII name does not fit on one line under that name, and an
// attached message byte for byte.
TEST_F(sending_scenario_t, a_forward_carries_attachments_that_other_programs_read_as_they_came)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const unused = set_up(imap, submission, "scenario-forward-files", "Unused");
  ASSERT_NE(unused, 0);
  std::string long_name;
  for(int i = 0; i < 60; ++i)
    long_name += "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 "; // "Отчёт "
  long_name += "2026.pdf";
  std::string encoded_name;
  for(unsigned char const c : long_name)
    encoded_name += text::format("%%%02X", c);
  std::string const inner = "From: Carol <carol@example.org>\r\nTo: bob@example.org\r\nSubject: Minutes\r\n"
    "Message-ID: <minutes@example.org>\r\nDate: Fri, 11 Dec 2026 09:00:00 +0000\r\n\r\nThe minutes.\r\n";
  server->add_message(user, "INBOX", "From: Bob <bob@example.org>\r\nTo: " + address + "\r\nSubject: Files\r\n"
    "Message-ID: <files@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nThe files.\r\n"
    "--b\r\nContent-Type: text/plain; charset=iso-8859-1; name=notes.txt\r\nContent-Disposition: attachment; filename=notes.txt\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\nK=F6ln\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename*=utf-8''" + encoded_name + "\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
    "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=minutes.eml\r\n\r\n" + inner +
    "\r\n--b--\r\n");
  ASSERT_EQ(run({ "sync", "60" }).status, 0);
  int32_t const draft = draft_from({ "forward", std::to_string(id_of("Files")), "--to", "carol@example.org" });
  ASSERT_NE(draft, 0);

  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_NE(at_peer[0].data.find("Subject: Fwd: Files\r\n"), std::string::npos) << at_peer[0].data;
  std::string const read = read_by_python(at_peer[0].data);
  if(read == "(no python3)")
    GTEST_SKIP() << "needs python3";
  std::string const minutes = "minutes.eml: b'From: Carol <carol@example.org>\\r\\nTo: bob@example.org\\r\\nSubject: Minutes\\r\\n"
    "Message-ID: <minutes@example.org>\\r\\nDate: Fri, 11 Dec 2026 09:00:00 +0000\\r\\n\\r\\nThe minutes.\\r\\n'\n";
  EXPECT_EQ(read, "notes.txt: 'K\xc3\xb6ln'\n" + long_name + ": b'%PDF-1.4\\n'\n" + minutes)
    << at_peer[0].data;
}

TEST_F(sending_scenario_t, a_redirection_goes_out_once_with_resent_fields_and_marks_the_original)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const original = set_up(imap, submission, "scenario-redirect", "Notice");
  ASSERT_NE(original, 0);

  int32_t const draft = draft_from({ "redirect", std::to_string(original), "--to", "dave@example.org" });
  ASSERT_NE(draft, 0);
  // The envelope sender of a redirection is its Resent-From: this identity.
  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  std::string const& data = at_peer[0].data;
  EXPECT_NE(data.find("Resent-From: "), std::string::npos) << data;
  EXPECT_NE(data.find(address), std::string::npos) << data;
  EXPECT_NE(data.find("Resent-To: dave@example.org\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("Resent-Date: "), std::string::npos) << data;
  EXPECT_NE(data.find("Resent-Message-ID: "), std::string::npos) << data;
  // The message itself goes on as it came, its date and Message-ID too.
  for(char const* field : { "From: Bob <bob@example.org>\r\n", "Subject: Notice\r\n", "Message-ID: <notice@example.org>\r\n",
        "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n" })
    EXPECT_NE(data.find(field), std::string::npos) << field << data;
  ASSERT_EQ(at_peer[0].recipients.size(), 1u);
  EXPECT_TRUE(at_peer[0].recipients[0].starts_with("dave@example.org")) << at_peer[0].recipients[0];
  expect_filed_in_sent(draft);
  EXPECT_TRUE(has_flag(stored_flags(original), "$Redirected")) << stored_flags(original);

  step_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
  EXPECT_TRUE(has_flag(server_flags("Notice"), "$Redirected")) << server_flags("Notice");
  EXPECT_EQ(smtp->messages_from(address).size(), 1u);
}

// A message that came redirected by someone else is redirected again: the
// peer is asked for the new recipient alone, not for the earlier block's
// Resent-Cc too, and the earlier block reaches the recipient as it came.
TEST_F(sending_scenario_t, a_message_that_came_redirected_goes_on_to_the_new_recipient_only)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  ASSERT_NE(set_up(imap, submission, "scenario-redirect-again", "Unused"), 0);
  std::string const earlier = "Resent-From: Colleague <col@example.net>\r\nResent-To: " + address +
    "\r\nResent-Cc: zed@example.net\r\nResent-Date: Mon, 14 Dec 2026 10:05:00 +0000\r\n"
    "Resent-Message-ID: <again@example.net>\r\n";
  server->add_message(user, "INBOX", "Received: from mx.example.net by imap.example.org; Mon, 14 Dec 2026 10:05:01 +0000\r\n" +
    earlier + received("Passed On", "col@example.net"));
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  int32_t const draft = draft_from({ "redirect", std::to_string(id_of("Passed On")), "--to", "dave@example.org" });
  ASSERT_NE(draft, 0);
  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  ASSERT_EQ(at_peer[0].recipients.size(), 1u);
  EXPECT_TRUE(at_peer[0].recipients[0].starts_with("dave@example.org")) << at_peer[0].recipients[0];
  std::string const& data = at_peer[0].data;
  EXPECT_TRUE(data.starts_with("Resent-From: Scenario User <" + address + ">\r\nResent-To: dave@example.org\r\n")) << data;
  EXPECT_NE(data.find("\r\n" + earlier + "From: Bob <bob@example.org>\r\n"), std::string::npos) << data;
  expect_filed_in_sent(draft);
}

// Redirected again with nothing between the earlier block and the top of
// the message (an own redirection filed in Sent, a message saved by another
// program): the new block goes on top, the earlier one stays right below it
// without its hidden copy, and only the new recipient is asked for. The
// earlier block was once dropped, and with it the trace of who passed the
// message on first.
TEST_F(sending_scenario_t, a_message_redirected_before_keeps_that_block_below_the_new_one)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  ASSERT_NE(set_up(imap, submission, "scenario-redirect-top", "Unused"), 0);
  std::string const earlier_from = "Resent-From: Colleague <col@example.net>\r\nResent-To: " + address +
    "\r\nResent-Cc: zed@example.net\r\n";
  std::string const earlier_rest = "Resent-Date: Mon, 14 Dec 2026 10:05:00 +0000\r\nResent-Message-ID: <top@example.net>\r\n";
  server->add_message(user, "INBOX",
    earlier_from + "Resent-Bcc: hidden@example.net\r\n" + earlier_rest + received("Passed On Top", "col@example.net"));
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  int32_t const draft = draft_from({ "redirect", std::to_string(id_of("Passed On Top")), "--to", "dave@example.org" });
  ASSERT_NE(draft, 0);
  std::vector<received_message_t> const at_peer = send_and_wait(draft);
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_EQ(at_peer[0].recipients.size(), 1u);
  EXPECT_TRUE(!at_peer[0].recipients.empty() && at_peer[0].recipients[0].starts_with("dave@example.org"))
    << testing::PrintToString(at_peer[0].recipients);
  std::string const& data = at_peer[0].data;
  std::string const newest = "Resent-From: Scenario User <" + address + ">\r\nResent-To: dave@example.org\r\nResent-Date: ";
  EXPECT_TRUE(data.starts_with(newest)) << data;
  std::size_t const newest_id = data.find("Resent-Message-ID: <");
  std::size_t const earlier_at = data.find("\r\n" + earlier_from + earlier_rest + "From: Bob <bob@example.org>\r\n");
  EXPECT_NE(earlier_at, std::string::npos) << data;
  EXPECT_LT(newest_id, earlier_at) << "the new block comes first, whole:\n" << data;
  EXPECT_EQ(data.find("hidden@example.net"), std::string::npos) << data;
  expect_filed_in_sent(draft);
}

// A redirection made without a recipient of its own (a draft kept before
// the user named one), of a message whose earlier block begins with its
// Resent-To: that recipient is the earlier block's, not the new one's. The
// send is refused as any message without recipients is, the peer gets
// nothing, and the earlier block stays whole in the draft. The earlier
// Resent-To was once read as the new block's own, and the kept draft lost
// it from the earlier block.
TEST_F(sending_scenario_t, a_redirection_without_a_recipient_of_its_own_goes_to_nobody)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  ASSERT_NE(set_up(imap, submission, "scenario-redirect-nobody", "Unused"), 0);
  std::vector<std::string> const earlier = { "Resent-To: earlier@example.net", "Resent-From: Colleague <col@example.net>",
    "Resent-Date: Mon, 14 Dec 2026 10:05:00 +0000", "Resent-Message-ID: <nobody@example.net>" };
  server->add_message(user, "INBOX", text::join(earlier, "\r\n") + "\r\n" + received("Passed To Nobody", "col@example.net"));
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  int32_t const draft = draft_from({ "redirect", std::to_string(id_of("Passed To Nobody")) });
  ASSERT_NE(draft, 0);
  step_t const refused = run({ "send", std::to_string(draft), "--wait", "20" });
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("\nsent "), std::string::npos) << refused.out;
  std::string const shown = must({ "show", std::to_string(draft) });
  std::map<std::string, std::string> const fields = scenario::shown_fields(shown, nullptr);
  EXPECT_EQ(fields.count("#smtp-protocol-error") ? fields.at("#smtp-protocol-error") : "", "No receivers specified in message.")
    << shown;
  std::vector<received_message_t> const at_peer = smtp->messages_from(address);
  EXPECT_TRUE(at_peer.empty()) << (at_peer.empty() ? "" : testing::PrintToString(at_peer[0].recipients));
  EXPECT_NE(shown.find("\n" + text::join(earlier, "\n") + "\nFrom: Bob <bob@example.org>\n"), std::string::npos) << shown;
}

TEST_F(sending_scenario_t, a_reply_sent_later_waits_for_its_date_on_the_clock)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  int32_t const parent = set_up(imap, submission, "scenario-later", "Plans");
  ASSERT_NE(parent, 0);
  int32_t const draft = draft_from({ "reply", std::to_string(parent) });
  ASSERT_NE(draft, 0);

  // An hour from now: queued, but not sent, neither by this process nor by
  // the next one that works with the accounts.
  EXPECT_EQ(must({ "send", std::to_string(draft), "--later", send_later_date(3600) }), "queued smtp://alice@localhost\n");
  step_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
  EXPECT_TRUE(smtp->messages_from(address).empty());
  std::map<std::string, std::string> const waiting = show(draft);
  EXPECT_EQ(waiting.count("#relay") ? waiting.at("#relay") : "(none)", "smtp://alice@localhost");
  EXPECT_EQ(waiting.count("#relayed"), 0u);

  // Two hours on, the date has passed: the next process sends it.
  std::string const sent = must({ "--clock-offset", "7200", "wait-sent", std::to_string(draft), "60" });
  EXPECT_EQ(sent, "sent " + mailbox_url("Sent") + "\ndisconnected\n");
  std::vector<received_message_t> const at_peer = smtp->messages_from(address);
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_NE(at_peer[0].data.find("Subject: Re: Plans\r\n"), std::string::npos) << at_peer[0].data;
  expect_filed_in_sent(draft);
  EXPECT_TRUE(has_flag(stored_flags(parent), "\\Answered")) << stored_flags(parent);

  step_t const again = run({ "--clock-offset", "7200", "sync", "60" });
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(has_flag(server_flags("Plans"), "\\Answered")) << server_flags("Plans");
  EXPECT_EQ(smtp->messages_from(address).size(), 1u);
}

// An account without any SMTP server: sending says so and queues nothing.
TEST_F(sending_scenario_t, without_an_smtp_server_the_draft_is_not_queued)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  address = "scenario-no-smtp@example.org";
  set_up_account(imap, nullptr, "scenario-no-smtp", "correct horse", address);
  ASSERT_FALSE(HasFatalFailure());
  smtp = submission;
  server->add_message(user, "INBOX", received("Lonely", address));
  ASSERT_EQ(run({ "sync", "60" }).status, 0);
  int32_t const draft = draft_from({ "reply", std::to_string(id_of("Lonely")) });
  ASSERT_NE(draft, 0);

  step_t const refused = run({ "send", std::to_string(draft), "--wait", "20" });
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("queued"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("Error: "), std::string::npos) << refused.err;
  std::map<std::string, std::string> const fields = show(draft);
  EXPECT_EQ(fields.count("#relay"), 0u);
  EXPECT_EQ(fields.count("#relayed"), 0u);
  EXPECT_EQ(fields.count("#source") ? fields.at("#source") : "", mailbox_url("Drafts"));
  step_t const synchronized = run({ "sync", "60" });
  EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
  EXPECT_TRUE(submission->messages_from(address).empty());
  EXPECT_EQ(show(draft).count("#relay"), 0u);
}

} // namespace
} // namespace ks::test
