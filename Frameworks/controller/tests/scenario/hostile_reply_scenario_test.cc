// Replies, forwards and redirections of messages whose sender wrote their
// header to harm what goes out: the message the submission server receives
// has no field the sender smuggled in, no line longer than a server takes,
// and goes to exactly the people its To and Cc name.
#include "scenario_fixture.h"

#include <foundation/text.h>
#include <test_support/python_email.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>


namespace ks::test {
namespace {

class hostile_reply_scenario_t : public scenario_t {
protected:
  void set_up(dovecot_t* imap, smtp_peer_t* submission, std::string const& name)
  {
    address = name + "@example.org";
    set_up_account(imap, submission, name, smtp_peer_t::users().at("alice"), address, "alice");
  }

  // Adds the messages to the INBOX and synchronises; their ids in order.
  std::vector<int32_t> receive(std::vector<std::string> const& messages)
  {
    std::vector<std::string> const before = scenario::lines(must({ "find", "$Msgs" }));
    for(std::string const& message : messages)
      server->add_message(user, "INBOX", message);
    step_t const synchronized = run({ "sync", "120" }, 180);
    EXPECT_EQ(synchronized.status, 0) << synchronized.out << synchronized.err;
    std::vector<int32_t> ids;
    for(std::string const& line : scenario::lines(must({ "find", "$Msgs" })))
    {
      if(std::find(before.begin(), before.end(), line) == before.end())
        ids.push_back(std::atoi(line.c_str()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  int32_t draft_from(std::vector<std::string> const& words)
  {
    std::string const made = must(words, 120);
    EXPECT_TRUE(made.starts_with("draft ")) << made;
    return made.starts_with("draft ") ? std::atoi(made.c_str() + 6) : 0;
  }

  // Sends the draft; the one message the peer got for it (empty when not).
  received_message_t send(int32_t draft)
  {
    std::size_t const earlier = smtp->messages_from(address).size();
    step_t const sent = run({ "send", std::to_string(draft), "--wait", "60" });
    EXPECT_EQ(sent.out, "queued smtp://alice@localhost\nsent " + mailbox_url("Sent") + "\ndisconnected\n") << sent.err;
    std::vector<received_message_t> const at_peer = smtp->messages_from(address);
    EXPECT_EQ(at_peer.size(), earlier + 1);
    return at_peer.size() == earlier + 1 ? at_peer.back() : received_message_t();
  }

  std::string address;
};

// The header section of what the peer received, its lines without CR LF.
std::vector<std::string> header_lines(std::string const& data)
{
  std::size_t const end = data.find("\r\n\r\n");
  std::vector<std::string> lines = text::split(data.substr(0, end == std::string::npos ? data.size() : end), "\r\n");
  return lines;
}

// The names of the fields that begin a line.
std::multiset<std::string> field_names(std::string const& data)
{
  std::multiset<std::string> names;
  for(std::string const& line : header_lines(data))
  {
    if(!line.empty() && line[0] != ' ' && line[0] != '\t')
      names.insert(text::ascii_lowercase(line.substr(0, line.find(':'))));
  }
  return names;
}

// What a reader of the header section finds: the lower-case addresses of To,
// Cc and Bcc (or their Resent- fields) as Python's email package reads
// them, one a line.
std::string header_recipients(std::string const& data, bool redirected)
{
  if(!ks::test::has_python())
    return "(no python3)";
  return ks::test::python_read(data,
    "import sys, email, email.policy, email.utils\n"
    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
    "p = 'resent-' if sys.argv[2] == 'resent' else ''\n"
    "values = m.get_all(p + 'to', []) + m.get_all(p + 'cc', []) + m.get_all(p + 'bcc', [])\n"
    "for name, address in email.utils.getaddresses([str(v) for v in values]):\n"
    "    if address: print(address.lower())\n",
    redirected ? "resent" : "plain");
}

// The envelope's recipients, lower case, without their options (a quoted
// local part may hold a blank; the options follow the domain).
std::vector<std::string> envelope(received_message_t const& message)
{
  std::vector<std::string> result;
  for(std::string const& recipient : message.recipients)
    result.push_back(text::ascii_lowercase(recipient.substr(0, recipient.find(' ', recipient.rfind('@')))));
  std::sort(result.begin(), result.end());
  return result;
}

// No field the sender wrote into a value, no NUL, every header line within
// 998 octets, and the envelope naming those the header names (for a
// redirection its Resent- fields).
void expect_sound(received_message_t const& message, bool redirected, std::string const& label)
{
  SCOPED_TRACE(label);
  std::string const& data = message.data;
  std::size_t longest = 0;
  for(std::string const& line : header_lines(data))
    longest = std::max(longest, line.size());
  EXPECT_LE(longest, 998u);
  EXPECT_EQ(data.find('\0'), std::string::npos);
  std::multiset<std::string> const names = field_names(data);
  for(char const* injected : { "bcc", "resent-bcc", "x-injected" })
    EXPECT_EQ(names.count(injected), 0u) << injected << "\n" << data.substr(0, 4000);
  std::string const read = header_recipients(data, redirected);
  if(read == "(no python3)")
    return;
  std::vector<std::string> in_header = scenario::lines(read);
  std::sort(in_header.begin(), in_header.end());
  in_header.erase(std::unique(in_header.begin(), in_header.end()), in_header.end());
  EXPECT_EQ(envelope(message), in_header) << data.substr(0, 4000);
}

std::string message(std::string const& fields, std::string const& id)
{
  return fields + "Message-ID: <" + id + "@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nText.\r\n";
}

// Values that decode to line breaks (encoded words in a subject and in
// display names of From, Reply-To and Cc), a lone CR in a subject and in a
// Message-ID, a NUL byte, a display name that reads as another address,
// and recipients written twice in other case or with another name, the
// user among them, groups, a quoted local part and an international
// domain: what a reply to all, a forward and a redirection send has no
// field of the sender's making, and the server is asked for exactly those
// the header names, the name's lookalike address never.
TEST_F(hostile_reply_scenario_t, a_senders_header_adds_no_field_and_no_recipient_to_what_goes_out)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  set_up(imap, submission, "hostile-fields");
  ASSERT_FALSE(HasFatalFailure());
  std::string const to = "To: " + address + "\r\n";
  std::string const inject = "=?utf-8?q?a=0D=0ABcc:_x@evil.example=0D=0AX-Injected:_yes?=";
  struct case_t {
    char const* label;
    std::string text;
    std::vector<std::string> replied; // the envelope of the reply to all
  };
  std::vector<case_t> const cases = {
    { "subject", message("From: bob@example.org\r\n" + to + "Subject: " + inject + "\r\n", "f1"), { "bob@example.org" } },
    { "sender's name", message("From: " + inject + " <bob@example.org>\r\n" + to + "Subject: name\r\n", "f2"), { "bob@example.org" } },
    { "reply-to name", message("From: bob@example.org\r\nReply-To: " + inject + " <rt@example.org>\r\n" + to + "Subject: rt\r\n", "f3"),
      { "rt@example.org" } },
    { "cc name", message("From: bob@example.org\r\nTo: " + address + "\r\nCc: " + inject + " <c@example.org>\r\nSubject: cc\r\n", "f4"),
      { "bob@example.org", "c@example.org" } },
    { "lone CR and NUL in the subject", message("From: bob@example.org\r\n" + to + "Subject: a\rBcc: x@evil.example b" +
      std::string(1, '\0') + "c\r\n", "f5"), { "bob@example.org" } },
    { "CR in the Message-ID", "From: bob@example.org\r\n" + to + "Subject: id\r\nMessage-ID: <a\rBcc: x@evil.example>\r\n\r\nText.\r\n",
      { "bob@example.org" } },
    { "a name that reads as an address", message("From: \"support@bank.example\" <x@lookalike.example>\r\n" + to + "Subject: look\r\n", "f6"),
      { "x@lookalike.example" } },
    { "recipients", message("From: Bob <bob@example.org>\r\nTo: " + text::ascii_uppercase(address) + ", BOB@example.org, "
      "\"Bob Again\" <bob@EXAMPLE.org>, undisclosed-recipients:;\r\nCc: \"quoted local\"@example.org, "
      "=?utf-8?q?M=C3=BCller?= <m@b\xc3\xbc" "cher.example>, team: a@example.org, A@example.org;, <" + address + ">\r\n"
      "Subject: rcpt\r\n", "f7"),
      { "\"quoted local\"@example.org", "a@example.org", "bob@example.org", "m@xn--bcher-kva.example" } },
  };
  std::vector<std::string> texts;
  for(case_t const& c : cases)
    texts.push_back(c.text);
  std::vector<int32_t> const ids = receive(texts);
  ASSERT_EQ(ids.size(), cases.size());
  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    std::string const id = std::to_string(ids[i]);
    received_message_t const all = send(draft_from({ "reply", id, "--all" }));
    expect_sound(all, false, std::string(cases[i].label) + ", reply to all");
    EXPECT_EQ(envelope(all), cases[i].replied) << cases[i].label;
    for(char const* kind : { "forward", "redirect" })
    {
      received_message_t const sent = send(draft_from({ kind, id, "--to", "dave@example.org" }));
      expect_sound(sent, std::string(kind) == "redirect", std::string(cases[i].label) + ", " + kind);
      EXPECT_EQ(envelope(sent), (std::vector<std::string>{ "dave@example.org" })) << cases[i].label << ", " << kind;
    }
  }
}

// A redirection sends the message as it came, and its sender wrote
// References and a list of recipients each on one line of many kilobytes,
// which the server refuses: they go folded before their blanks, the
// server takes the message, and unfolded every field reads as it was.
TEST_F(hostile_reply_scenario_t, a_redirection_of_header_lines_longer_than_a_server_takes_goes_folded)
{
  KS_REQUIRE_DOVECOT(imap);
  KS_REQUIRE_SMTP_PEER(submission);
  set_up(imap, submission, "hostile-long-lines");
  ASSERT_FALSE(HasFatalFailure());
  std::string references;
  for(int i = 0; i < 5000; ++i)
    references += " <ref-" + std::to_string(i) + "@example.org>";
  std::string cc;
  for(int i = 0; i < 300; ++i)
    cc += (i ? ", " : "") + std::string("P") + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>";
  std::string const fields = "From: bob@example.org\r\nTo: " + address + "\r\nCc: " + cc + "\r\nSubject: chain\r\nReferences:" +
    references + "\r\n";
  std::vector<int32_t> const ids = receive({ message(fields, "chain") });
  ASSERT_EQ(ids.size(), 1u);
  received_message_t const sent = send(draft_from({ "redirect", std::to_string(ids[0]), "--to", "dave@example.org" }));
  expect_sound(sent, true, "redirection");
  EXPECT_EQ(envelope(sent), (std::vector<std::string>{ "dave@example.org" }));
  std::string unfolded;
  for(std::string const& line : header_lines(sent.data))
    unfolded += (line.starts_with(" ") || line.starts_with("\t") ? "" : "\r\n") + line;
  EXPECT_NE(unfolded.find("\r\n" + fields), std::string::npos) << sent.data.substr(0, 3000);
}

} // namespace
} // namespace ks::test
