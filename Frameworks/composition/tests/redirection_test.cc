// Redirections of a stored multipart message, read back by Python's email.
#include "generation_fixture.h"
#include <test_support/python_email.h>

#include <composition/redirection.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string const kStored =
  "From: Ann <ann@example.org>\n"
  "To: Me <me@example.org>\n"
  "Subject: Report\n"
  "Message-ID: <report-1@example.org>\n"
  "Date: Tue, 05 Mar 2024 09:07:00 +0100\n"
  "MIME-Version: 1.0\n"
  "Content-Type: multipart/mixed; boundary=\"b1\"\n"
  "\n"
  "--b1\n"
  "Content-Type: text/plain; charset=utf-8\n"
  "Content-Transfer-Encoding: quoted-printable\n"
  "\n"
  "Gr=C3=BC=C3=9Fe\n"
  "--b1\n"
  "Content-Type: application/pdf; name=\"r.pdf\"\n"
  "Content-Disposition: attachment; filename=\"r.pdf\"\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "JVBERi0xLjQK\n"
  "--b1--\n";

// Headers and parts as Python sees them.
char const* const kRedirectionReader = R"(
for name in ('Resent-From', 'Resent-To', 'From', 'To', 'Message-ID', 'Subject'):
    for v in m.get_all(name, []):
        defects += v.defects
        print('%s: %s' % (name, v))
print('parts: ' + ' '.join(p.get_content_type() for p in m.walk()))
print('text: ' + m.get_body(('plain',)).get_content().strip())
print('defects: %d' % len(defects))
)";

TEST(redirection, keeps_the_message_and_adds_resent_headers)
{
  if(!ks::test::has_python())
    GTEST_SKIP() << "needs python3";
  generation_test::defaults_t later{ { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(120) } } };
  auto source = parse_body(kStored.data(), kStored.data() + kStored.size(), true);

  composition::headers_t headers{ { "from", "Me <me@example.org>" }, { "to", "Bob <bob@example.org>" },
    { "#source", "imap://me@imap.example/INBOX" }, { "##body", "never" }, { "##subpart", "never" } };
  auto const message = reply::construct_redirection(*source, headers);
  EXPECT_EQ(composition::first_value(headers, "#send-later-string"), "2 minutes");
  EXPECT_EQ(message->get_header("#send-later-string", no_header_value), "2 minutes");
  EXPECT_EQ(message->get_header("#source", no_header_value), "imap://me@imap.example/INBOX");
  EXPECT_EQ(message->get_header("##body", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("##subpart", no_header_value), no_header_value);

  byte_vector_t bytes;
  message->generate_rfc822(0, bytes);
  std::string const raw(bytes.begin(), bytes.end());
  EXPECT_NE(raw.find(kStored), std::string::npos) << "the stored message is sent unchanged:\n" << raw;
  EXPECT_EQ(ks::test::python_read(raw, std::string(ks::test::python_prologue) + kRedirectionReader),
    "Resent-From: Me <me@example.org>\n"
    "Resent-To: Bob <bob@example.org>\n"
    "From: Ann <ann@example.org>\n"
    "To: Me <me@example.org>\n"
    "Message-ID: <report-1@example.org>\n"
    "Subject: Report\n"
    "parts: multipart/mixed text/plain application/pdf\n"
    "text: Grüße\n"
    "defects: 0\n") << raw;
}

TEST(redirection, without_identity_or_recipient)
{
  auto source = parse_body(kStored.data(), kStored.data() + kStored.size(), true);
  composition::headers_t headers;
  auto const message = reply::construct_redirection(*source, headers);
  // Not an address: sending needs an identity, and the composer shows this.
  EXPECT_EQ(message->get_header("resent-from", no_header_value), "(no known identities)");
  EXPECT_EQ(message->get_header("resent-to", no_header_value), no_header_value);
  EXPECT_EQ(headers.count("#send-later-string"), 0u);
  EXPECT_EQ(message->get_header("from", no_header_value), "Ann <ann@example.org>");
}

} // namespace

namespace {

std::string generated_text(body_part_t& message)
{
  byte_vector_t bytes;
  message.generate_rfc822(0, bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> resent_recipients_of(std::string const& text)
{
  auto const part = parse_body(text.data(), text.data() + text.size(), true);
  std::vector<std::string> recipients;
  part->get_resent_recipients(recipients);
  return recipients;
}

// A message that came redirected (by a colleague) is redirected again: the
// new block names only the user and the new recipient, before and after the
// send renews its date on the text read back from the store, and an earlier
// block stays as it came below the new one, also when nothing stood
// between them. The earlier block's Resent-Cc and Resent-Bcc once joined the
// new block, so the message went to them again, the hidden copy included;
// and an earlier block right at the top was dropped.
TEST(redirection, starts_a_resent_block_of_its_own)
{
  std::string const earlier = "Resent-From: Colleague <col@example.net>\nResent-To: me@example.org\n"
    "Resent-Cc: zed@example.net\nResent-Bcc: hidden@example.net\nResent-Date: Mon, 01 Jun 2026 09:00:00 +0000\n"
    "Resent-Message-ID: <r1@example.net>\n";
  std::string const original = "From: Carl <carl@example.org>\nTo: col@example.net\nSubject: Twice\n"
    "Message-ID: <t@example.org>\n\nBody\n";
  struct case_t {
    char const* name;
    std::string stored;
  };
  case_t const cases[] = {
    { "below the trace fields", "Received: from a by b; Mon, 01 Jun 2026 09:00:01 +0000\n" + earlier + original },
    { "at the top", earlier + original },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto source = parse_body(c.stored.data(), c.stored.data() + c.stored.size(), true);
    composition::headers_t headers{ { "from", "Me <me@example.org>" }, { "to", "dora@example.net" } };
    auto const message = reply::construct_redirection(*source, headers);
    std::string const made = generated_text(*message);
    EXPECT_EQ(resent_recipients_of(made), std::vector<std::string>{ "dora@example.net" }) << made;
    EXPECT_TRUE(made.starts_with("Resent-From: Me <me@example.org>\nResent-To: dora@example.net\n")) << made;

    // Sending renews the date of the stored text.
    auto const stored = parse_body(made.data(), made.data() + made.size(), true);
    stored->set_header("resent-date", "Tue, 02 Jun 2026 10:00:00 +0000");
    std::string const sent = generated_text(*stored);
    EXPECT_EQ(resent_recipients_of(sent), std::vector<std::string>{ "dora@example.net" }) << sent;
    EXPECT_EQ(stored->get_header("resent-from.address", no_header_value), "me@example.org");
    EXPECT_NE(sent.find("Resent-Date: Tue, 02 Jun 2026 10:00:00 +0000\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\n" + earlier), std::string::npos) << sent;
    EXPECT_NE(sent.find(original), std::string::npos) << sent;
  }
}

// A redirection made without a recipient of its own (kept as a draft before
// the user names one) of a message whose earlier block begins with its
// recipients: nothing of that block is the new one's. The new block names
// nobody, before the draft is kept and after, and the earlier block stays
// whole below it; a recipient named later is the new block's only one. The
// earlier block's first fields were once read as the new block's, so its
// recipients were the new block's until the draft was kept, and the kept
// draft had lost them from the earlier block.
TEST(redirection, without_a_recipient_names_nobody_of_an_earlier_block)
{
  std::string const original = "From: Carl <carl@example.org>\nTo: col@example.net\nSubject: Twice\n"
    "Message-ID: <t@example.org>\n\nBody\n";
  std::string const earlier_rest = "Resent-From: Colleague <col@example.net>\nResent-Date: Mon, 01 Jun 2026 09:00:00 +0000\n"
    "Resent-Message-ID: <r1@example.net>\n";
  char const* const first_fields[] = { "Resent-To: old@example.net\n", "Resent-Cc: old@example.net\n",
    "Resent-Bcc: old@example.net\nResent-To: older@example.net\n" };
  for(char const* first : first_fields)
  {
    SCOPED_TRACE(first);
    std::string const earlier = first + earlier_rest;
    std::string const stored = earlier + original;
    auto source = parse_body(stored.data(), stored.data() + stored.size(), true);
    composition::headers_t headers{ { "from", "Me <me@example.org>" } };
    auto const message = reply::construct_redirection(*source, headers);
    std::vector<std::string> recipients;
    message->get_resent_recipients(recipients);
    EXPECT_TRUE(recipients.empty()) << testing::PrintToString(recipients);

    std::string const kept = generated_text(*message);
    EXPECT_TRUE(resent_recipients_of(kept).empty()) << kept;
    EXPECT_NE(kept.find("\n" + earlier + original), std::string::npos) << kept;

    auto const draft = parse_body(kept.data(), kept.data() + kept.size(), true);
    draft->set_header("resent-to", "dora@example.net");
    std::string const sent = generated_text(*draft);
    EXPECT_EQ(resent_recipients_of(sent), std::vector<std::string>{ "dora@example.net" }) << sent;
    EXPECT_TRUE(sent.starts_with("Resent-From: Me <me@example.org>\nResent-To: dora@example.net\n")) << sent;
    EXPECT_NE(sent.find("\n" + earlier + original), std::string::npos) << sent;
  }
}

} // namespace
