// Redirections of a stored multipart message, read back by Python's email.
#include "generation_fixture.h"
#include "python_email.h"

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
  if(!composition_test::has_python())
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
  EXPECT_EQ(composition_test::python_read(raw, std::string(composition_test::python_prologue) + kRedirectionReader),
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
