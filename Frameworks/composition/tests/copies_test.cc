// Editable copies of stored messages: recipients, subject and references,
// text, attachments and the security they were sent with; read back by
// Python's email package.
#include "generation_fixture.h"
#include "message_fixtures.h"
#include <test_support/python_email.h>

#include <composition/copies.h>
#include <composition/html_generate.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/html_generator.h>
#include <VezMIME/text_body.h>
#include <foundation/no_header_value.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace composition_test;
using ks::test::has_python;
using ks::test::python_prologue;
using ks::test::python_read;
using testing::HasSubstr;

// Runs after python_prologue, which has to define the message m and the list defects. get_all
// yields repeated fields one by one, so two To fields print as two lines. walk() names a container
// before its children, which is why the expected parts lines start with the multipart type. The
// final count adds the headers' defects to what the list already held.
char const* const kCopyReader = R"(
for name in ('From', 'To', 'Cc', 'Bcc', 'Subject', 'In-Reply-To', 'References'):
    for v in m.get_all(name, []):
        defects += v.defects
        print('%s: %s' % (name, v))
print('parts: ' + ' '.join(p.get_content_type() for p in m.walk()))
print('defects: %d' % len(defects))
)";

class copies_test : public ::testing::Test {
protected:
  // The HTML generator is process-wide state: each test installs it before copying, and the
  // destructor puts an empty one back so that it doesn't outlive the test.
  copies_test() { composition::install_html_generator(); }
  ~copies_test() override { html::install_generator({ }); }

  // Turns the callback interface into a return value. The lambda writes to locals by reference and
  // the count is checked right after the call, so the callback has to run exactly once before
  // construct_copy_based_on_message returns. Without a call the result is null, and the count only
  // records a failure without stopping the test.
  static std::shared_ptr<body_part_t> copy(body_part_t& source, composition::headers_t& headers)
  {
    std::shared_ptr<body_part_t> result;
    int calls = 0;
    reply::construct_copy_based_on_message(source, headers, nullptr, no_header_value,
                                           [&](std::shared_ptr<body_part_t> const& message) {
                                             ++calls;
                                             result = message;
                                           });
    EXPECT_EQ(calls, 1);
    return result;
  }

  static std::string generated(body_part_t& message)
  {
    byte_vector_t bytes;
    message.generate_rfc822(generate::none, bytes);
    return std::string(bytes.begin(), bytes.end());
  }

  // A message without a text model gives a marker string, so the comparison fails readably instead
  // of dereferencing null.
  static std::string text_of(body_part_t& message)
  {
    return message.attributed_text ? message.attributed_text->text : std::string("(no text model)");
  }
};

TEST_F(copies_test, copy_takes_recipients_subject_and_references)
{
  generation_test::defaults_t const settings({ { "KsDefaultBccHeader", "archive@example.org" } });
  // Each field sets up one expectation: a comma inside a quoted name, two spaces between
  // addresses, a second To field, encoded words, and fields the copy must drop. From names Ann,
  // while the copy has to carry the caller's From.
  auto const source = parse(
    "From: Ann <ann@example.org>\n"
    "To: \"Smith, Bob\" <bob@example.org>,  carol@example.org\n"
    "To: Dave <dave@example.org>\n"
    "Cc: =?utf-8?q?J=C3=BCrgen?= <juergen@example.org>\n"
    "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=  again\n"
    "References: <r0@example.org>\n"
    "In-Reply-To: <r0@example.org>\n"
    "Message-ID: <m9@example.org>\n"
    "Date: Tue, 05 Mar 2024 09:07:00 +0100\n"
    "X-Other: kept out\n"
    "Content-Type: text/plain; charset=utf-8; markup=markdown\n"
    "\n"
    "Some *notes*\n");
  // Caller headers are of two kinds here: from and #source must arrive in the copy, while the ones
  // starting with ## must not.
  composition::headers_t headers{ { "from", "Me <me@example.org>" }, { "#source", "imap://me@imap.example/INBOX" },
                                  { "##body", "never" }, { "##subpart", "never" } };
  auto const message = copy(*source, headers);

  std::vector<std::string> to;
  message->get_header_bodies(field_path_t{ "to" }, to);
  // The two To fields stay separate and in order. Within the first, the comma in "Smith, Bob"
  // doesn't split the address, and the two spaces after the real separator shrink to one. The
  // subject, by contrast, keeps both of its spaces after decoding.
  EXPECT_EQ(to, (std::vector<std::string>{ "\"Smith, Bob\" <bob@example.org>, carol@example.org", "Dave <dave@example.org>" }));
  EXPECT_EQ(message->get_header("subject", ""), "Grüße  again");
  // Passing no_header_value as the default tells an absent header from an empty one, which a
  // default of "" could not.
  EXPECT_EQ(message->get_header("message-id", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("x-other", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("bcc", ""), "archive@example.org");
  EXPECT_EQ(message->get_header("#source", ""), "imap://me@imap.example/INBOX");
  EXPECT_EQ(message->get_header("##body", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("##subpart", no_header_value), no_header_value);
  EXPECT_EQ(message->get_header("#markup", ""), "markdown");
  EXPECT_EQ(message->get_header("#quoted-markup", ""), "markdown");
  EXPECT_EQ(text_of(*message), "Some *notes*\n");

  if(!has_python())
    GTEST_SKIP() << "needs python3";
  std::string const read = python_read(generated(*message), std::string(python_prologue) + kCopyReader);
  // One contiguous match also proves that no further To or Cc line was printed in between. The
  // order of the names comes from the reader's tuple, not from the order of fields in the
  // generated message.
  EXPECT_THAT(read, HasSubstr("From: Me <me@example.org>\n"
                              "To: \"Smith, Bob\" <bob@example.org>, carol@example.org\n"
                              "To: Dave <dave@example.org>\n"
                              "Cc: Jürgen <juergen@example.org>\n"
                              "Bcc: archive@example.org\n"));
  // Both fields name r0, the message the source answered, and not the source's own m9: the copy
  // takes the source's place in the thread and is no reply to it.
  EXPECT_THAT(read, HasSubstr("In-Reply-To: <r0@example.org>\nReferences: <r0@example.org>\n"));
  // The source had a single text/plain part. Its markdown markup carries over to the copy, whose
  // generated form therefore has an HTML alternative as well.
  EXPECT_THAT(read, HasSubstr("parts: multipart/alternative text/plain text/html\n"));
  EXPECT_THAT(read, HasSubstr("defects: 0\n")) << generated(*message);
}

TEST_F(copies_test, copy_keeps_a_bcc_and_has_no_identity_without_from)
{
  generation_test::defaults_t const settings({ { "KsDefaultBccHeader", "archive@example.org" } });
  // The source has its own Bcc while a default is set too, so the check below shows that the
  // message's value wins and the two aren't joined.
  auto const source = parse(kHeaders + "Bcc: hidden@example.org\nSubject: x\nContent-Type: text/plain\n\nx\n");
  composition::headers_t headers;
  auto const message = copy(*source, headers);
  EXPECT_EQ(message->get_header("bcc", ""), "hidden@example.org");
  EXPECT_EQ(message->get_header("from", ""), "(no known identities)");
}

TEST_F(copies_test, attachments_of_mixed_and_related_messages)
{
  auto const mixed = parse(kMixed);
  composition::headers_t headers{ { "from", "Me <me@example.org>" } };
  auto const files = copy(*mixed, headers);
  EXPECT_EQ(text_of(*files), "See the files.");
  // Fatal, unlike the checks around it, because the next lines index into the attachments.
  ASSERT_EQ(files->number_of_attachments(), 3u);
  EXPECT_EQ(files->attachment_at_index(0).get_filename(false), "dot.png");
  EXPECT_EQ(files->attachment_at_index(1).mime_type(), "application/pdf");

  // The text refers to one picture; the unreferenced one and the one without
  // Content-ID stay behind.
  auto const related = parse(kMarkdownRelated);
  auto const pictures = copy(*related, headers);
  EXPECT_EQ(text_of(*pictures), "Look: ![dot](cid:dot@example.org)");
  ASSERT_EQ(pictures->number_of_attachments(), 1u) << text_of(*pictures);
  EXPECT_EQ(pictures->attachment_at_index(0).get_header("content-id", ""), "<dot@example.org>");

  if(!has_python())
    GTEST_SKIP() << "needs python3";
  for(auto const& message : { files, pictures })
  {
    std::string const read = python_read(generated(*message), std::string(python_prologue) + kCopyReader);
    EXPECT_THAT(read, HasSubstr("defects: 0\n")) << generated(*message);
  }
  // The body text comes first and the three attachments follow in source order; the last
  // text/plain is the third attachment, not a second body.
  EXPECT_THAT(python_read(generated(*files), std::string(python_prologue) + kCopyReader),
              HasSubstr("parts: multipart/mixed text/plain image/png application/pdf text/plain\n"));
}

// One row of the table: the two flags are the settings in force, level and protocol are the
// security headers expected in the copy.
struct security_case_t {
  char const* name;
  bool openpgp;
  bool smime;
  std::string level;
  std::string protocol;
};

TEST_F(copies_test, security_the_message_was_sent_with)
{
  // All rows copy the same S/MIME signed message. With S/MIME on, the copy gets sign and S/MIME.
  // With only OpenPGP on, signing is kept but the protocol switches. With both off, the caller's
  // encrypt and OpenPGP stay untouched.
  security_case_t const smime_cases[] = {
    { "S/MIME enabled", false, true, "sign", "S/MIME" },
    { "only OpenPGP enabled", true, false, "sign", "OpenPGP" },
    { "both disabled keep the caller's", false, false, "encrypt", "OpenPGP" },
  };
  for(auto const& c : smime_cases)
  {
    generation_test::defaults_t const settings({ { "KsOpenPGPEnabled", c.openpgp }, { "KsSMIMEEnabled", c.smime } });
    auto const source = parse(kSmimeSigned);
    // The caller's level differs from the source's on purpose. In the second row the protocol
    // equals the caller's, so only the change from encrypt to sign shows that the source was
    // consulted. The map is rebuilt for each row because copy takes it by non-const reference.
    composition::headers_t headers{ { "#security", "encrypt" }, { "#security-protocol", "OpenPGP" } };
    auto const message = copy(*source, headers);
    EXPECT_EQ(message->get_header("#security", ""), c.level) << c.name;
    EXPECT_EQ(message->get_header("#security-protocol", ""), c.protocol) << c.name;
    EXPECT_EQ(text_of(*message), "Signed words") << c.name;
  }

  generation_test::defaults_t const settings({ { "KsOpenPGPEnabled", true } });
  auto const encrypted = parse(kPgpEncrypted);
  // In a multipart/encrypted message the first part holds control data and the second, index 1,
  // the ciphertext, so the decrypted content belongs there. It must be in place before the copy.
  // As that content is itself multipart/signed, both layers count and the level becomes
  // signAndEncrypt.
  decrypt_into(encrypted->subpart(1),
    "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"s\"\n\n"
    "--s\nContent-Type: text/plain\n\nInner words\n--s\nContent-Type: application/pgp-signature\n\nsig\n--s--\n");
  composition::headers_t headers;
  auto const message = copy(*encrypted, headers);
  EXPECT_EQ(message->get_header("#security", ""), "signAndEncrypt");
  EXPECT_EQ(message->get_header("#security-protocol", ""), "OpenPGP");
  EXPECT_EQ(text_of(*message), "Inner words");

  // This one is never decrypted, so there is no text to take over: the copy gets the apology as
  // its text and no security level.
  auto const locked = parse(kSmimeEnveloped);
  composition::headers_t none;
  auto const apology = copy(*locked, none);
  EXPECT_EQ(text_of(*apology), "Sorry, Kestrion was unable to derive a plain text part when creating this email.\n");
  EXPECT_EQ(apology->get_header("#security", no_header_value), no_header_value);
}

TEST_F(copies_test, copy_attachment_filters_by_content_id)
{
  auto const related = parse(kRelated);
  auto const target = parse("Subject: t\nContent-Type: text/plain\n\nx\n");
  // The filter is a cid: URL, while the header holds the same id in angle brackets. Parts 3 and 2
  // don't match and add nothing; part 1 does. With no_header_value there is no filter, so part 3,
  // refused at first, is now attached.
  reply::copy_attachment(related->subpart(3), *target, "cid:dot@example.org");
  EXPECT_EQ(target->number_of_attachments(), 0u);
  reply::copy_attachment(related->subpart(2), *target, "cid:dot@example.org");
  EXPECT_EQ(target->number_of_attachments(), 0u);
  reply::copy_attachment(related->subpart(1), *target, "cid:dot@example.org");
  reply::copy_attachment(related->subpart(3), *target, no_header_value);
  ASSERT_EQ(target->number_of_attachments(), 2u);
  body_part_t& picture = target->attachment_at_index(0);
  // decoded_body is read directly below, so the part has to be decoded first.
  picture.decode_body();
  EXPECT_EQ(picture.decoded_body.size(), 70u);
  EXPECT_EQ(std::string(picture.decoded_body.begin(), picture.decoded_body.begin() + 4), "\x89PNG");
}

// A text attachment keeps the charset its bytes are in: a copied Latin-1
// or ISO-2022-JP file was labelled UTF-8, or not labelled at all, and read
// as garbage by whoever received the forward.
TEST_F(copies_test, copied_text_attachments_keep_their_charset)
{
  // encoded is the quoted-printable body in the named charset, text the same words in UTF-8. For
  // example, =F6 is ö in Latin-1 and becomes C3 B6, and =80 is the euro sign in windows-1252 and
  // becomes E2 82 AC. In the Japanese row =1B$B switches to two-byte characters and =1B(B back to
  // ASCII.
  struct { char const* type; char const* encoded; char const* text; } const cases[] = {
    { "text/plain; charset=iso-8859-1", "K=F6ln", "K\xc3\xb6ln" },
    { "text/plain; charset=\"ISO-2022-JP\"", "=1B$B$3$s$K$A$O=1B(B", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf" },
    { "text/csv; charset=windows-1252", "a;=80", "a;\xe2\x82\xac" },
    { "text/plain; charset=utf-8", "=C3=A9t=C3=A9", "\xc3\xa9t\xc3\xa9" },
    // A comment after the name is no part of it; quoted with it, the name was
    // unknown to the recipient.
    { "text/plain; charset=utf-8 (webmail)", "=C3=A9t=C3=A9", "\xc3\xa9t\xc3\xa9" },
  };
  for(auto const& c : cases)
  {
    // The name parameter is appended after the type, so in the last row the comment stands between
    // two parameters rather than at the end of the field.
    auto const source = parse(std::string("Content-Type: ") + c.type + "; name=\"notes.txt\"\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\nContent-Transfer-Encoding: quoted-printable\n\n" +
      c.encoded + "\n");
    auto const target = parse("From: me@example.org\nSubject: t\nContent-Type: text/plain\n\nx\n");
    reply::copy_attachment(*source, *target, no_header_value);
    ASSERT_EQ(target->number_of_attachments(), 1u);
    if(!has_python())
      GTEST_SKIP() << "needs python3";
    // The first part with a file name is the attachment, as the body has none. get_content()
    // decodes by the charset that part declares, so a wrong or missing label shows up as wrong
    // text. The newline ending the body is stripped before comparing.
    std::string const read = python_read(generated(*target), std::string(python_prologue) +
      "p = [p for p in m.walk() if p.get_filename()][0]\n"
      "print(p.get_filename() + ': ' + p.get_content().rstrip('\\n'))\n");
    EXPECT_EQ(read, std::string("notes.txt: ") + c.text + "\n") << c.type << "\n" << generated(*target);
  }
}

// A copy of every fixture parses back without defects.
TEST_F(copies_test, every_copy_reads_back_without_defects)
{
  if(!has_python())
    GTEST_SKIP() << "needs python3";
  generation_test::defaults_t const settings({ { "KsOpenPGPEnabled", true }, { "KsSMIMEEnabled", true } });
  std::string const fixtures[] = { kPlain, kMarkdown, kHtml, kAlternative, kMixed, kRelated, kMarkdownRelated,
                                   kSmimeSigned, kSmimeEnveloped, kPgpEncrypted, kReport };
  for(auto const& raw : fixtures)
  {
    auto const source = parse(raw);
    // Only the multipart/encrypted fixture gets decrypted content. kSmimeEnveloped goes in still
    // locked, so the apology text is covered here too.
    if(source->mime_type() == "multipart/encrypted")
      decrypt_into(source->subpart(1), "Content-Type: text/plain; charset=utf-8\n\nDecrypted words\n");
    composition::headers_t headers{ { "from", "Me <me@example.org>" } };
    auto const message = copy(*source, headers);
    std::string const read = python_read(generated(*message), std::string(python_prologue) + kCopyReader);
    EXPECT_THAT(read, HasSubstr("defects: 0\n")) << raw << "\n" << generated(*message);
  }
}

} // namespace
