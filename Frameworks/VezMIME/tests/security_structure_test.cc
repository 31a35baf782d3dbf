// The security structure of messages: levels, protocols and subtypes read
// from received shapes; text made safe to sign; signed and encrypted
// structures built and undone; received shapes the undoing was not made for
// refused with an entry instead of aborting; the micalg parameter.
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"
#include "python_tree.h"

#include <string>

namespace {

using ks::test::message;
using ks::test::header;
using ks::test::decoded;
using ks::test::generated;

// A complete entity, headers first, so it can stand alone as a message or go inside wrapped(). It
// ends in a newline, so the delimiter appended after it starts on its own line.
std::string const pgp_signed =
  "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=s\n\n"
  "--s\nContent-Type: text/plain\n\nsigned text\n"
  "--s\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n--s--\n";

// Uses boundary t where pgp_signed uses s, so both can sit in one multipart without either one's
// delimiter ending the other.
std::string const smime_signed =
  "Content-Type: multipart/signed; micalg=sha-256; protocol=\"application/pkcs7-signature\"; boundary=t\n\n"
  "--t\nContent-Type: text/plain\n\nsigned text\n"
  "--t\nContent-Type: application/pkcs7-signature\n\nMIIB\n--t--\n";

// Puts inner at index 1, behind a text part at index 0. The inner text must bring its own headers
// and end in a newline, and must hold no line that starts with the chosen boundary's delimiter.
std::string wrapped(std::string const& inner, std::string const& boundary = "m")
{
  // The newline before a delimiter belongs to the delimiter, not to the part. The first body is
  // therefore "intro" without a newline, and a text inner ending in "second\n" decodes to
  // "second".
  return "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary + "\nContent-Type: text/plain\n\nintro\n--"
    + boundary + "\n" + inner + "--" + boundary + "--\n";
}

// Counts the entries of one kind only. Callers compare with exactly 1, so an edit that stays
// silent fails, and so does one that reports the same refusal twice.
std::size_t refusals(body_part_t& part)
{
  return part.details[details::security_generation].size();
}

TEST(SecurityClassification, Levels)
{
  // The signed part is a child of a multipart/mixed, so the level has to come from looking below
  // the root.
  EXPECT_EQ(message(wrapped(pgp_signed))->get_security_level(), "sign");
  // The same signed text inside a message/rfc822 part does not count: a signature in an attached
  // message says nothing about the message that carries it.
  EXPECT_EQ(message("Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: message/rfc822\n\n" + pgp_signed + "--m--\n")
              ->get_security_level(), "none");
  auto const encrypted = message("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\n\n"
                                 "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n--e\nContent-Type: application/octet-stream\n\nx\n--e--\n");
  EXPECT_EQ(encrypted->get_security_level(), "encrypt");
  // The received structure shows only the encryption. The signature underneath is known through
  // this flag alone, and setting it turns "encrypt" into "signAndEncrypt".
  encrypted->signed_before_encryption = true;
  EXPECT_EQ(encrypted->get_security_level(), "signAndEncrypt");
  // No multipart is involved here: the level comes from a single part's type and smime-type.
  EXPECT_EQ(message("Content-Type: application/pkcs7-mime; smime-type=enveloped-data\n\nMIIB\n")->get_security_level(), "encrypt");
  EXPECT_EQ(message("Subject: plain\n\ntext\n")->get_security_level(), "none");
}

TEST(SecurityClassification, Protocols)
{
  EXPECT_EQ(message(pgp_signed)->get_security_protocol(), "OpenPGP");
  EXPECT_EQ(message(smime_signed)->get_security_protocol(), "S/MIME");
  // The extra "--m\n" is a delimiter for the default boundary of wrapped(), which gives three
  // parts: the intro, an S/MIME one and an OpenPGP one. Two protocols in one message have no
  // single answer, hence "Unknown".
  EXPECT_EQ(message(wrapped(smime_signed + "--m\n" + pgp_signed))->get_security_protocol(), "Unknown");
  // The plain intro beside the signed part has no protocol and must not turn the answer into
  // "Unknown" as a second protocol does.
  EXPECT_EQ(message(wrapped(pgp_signed))->get_security_protocol(), "OpenPGP");
  // A multipart with no parts at all must give an answer too, not fail on a missing first child.
  EXPECT_EQ(message("Content-Type: multipart/mixed; boundary=m\n\n--m--\n")->get_security_protocol(), "Unknown");
  // Without an smime-type the part may be signed or encrypted, but the type alone settles the
  // protocol.
  EXPECT_EQ(message("Content-Type: application/pkcs7-mime\n\nMIIB\n")->get_security_protocol(), "S/MIME");
  EXPECT_EQ(message("Content-Type: application/pdf\n\n%PDF\n")->get_security_protocol(), "Unknown");
  // The children carry no Content-Type, so the answer rests on the protocol parameter, which has
  // to be compared without regard to case.
  EXPECT_EQ(message("Content-Type: multipart/encrypted; protocol=\"Application/PGP-Encrypted\"; boundary=e\n\n"
                    "--e\n\nVersion: 1\n--e\n\nx\n--e--\n")->get_security_protocol(), "OpenPGP");
}

// Only OpenPGP armour in a text part's text makes the part inline OpenPGP:
// detail entries of any kind (a plain draft's pre-send checks among them)
// leave a plain part plain.
TEST(SecurityClassification, OnlyArmourMakesInlineOpenPGP)
{
  // Also the text of the first case below, where entries of each listed kind are added to it and
  // it must still count as plain.
  std::string const plain = "Subject: draft\nContent-Type: text/plain\n\nSee you at ten.\n";
  // Clear-signed text needs three markers in order: the message start, the signature start and the
  // signature end. Text before and after the block does not matter.
  std::string const clear_signed = "Subject: s\n\nBefore\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nSigned\n"
    "-----BEGIN PGP SIGNATURE-----\niQEz\n-----END PGP SIGNATURE-----\nAfter\n";
  // There is no newline after the end marker, so a marker that closes at the very end of the body
  // has to count as a whole line.
  std::string const encrypted = "Subject: e\n\n-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----";
  struct case_t {
    std::string name, text, protocol;
  };
  // The search runs on text as a reader sees it. In the HTML case tags and spaces around the
  // markers drop away; in the quoted-printable case "=2D----BEGIN" becomes "-----BEGIN" only after
  // decoding. The "Unknown" cases each break one condition: a missing end, a marker that shares
  // its line with other text, or a part that is not text.
  case_t const cases[] = {
    { "plain text", plain, "Unknown" },
    { "clear-signed block", clear_signed, "OpenPGP (inlined)" },
    { "encrypted block", encrypted, "OpenPGP (inlined)" },
    { "armour in HTML", "Content-Type: text/html\n\n<p>-----BEGIN PGP MESSAGE-----</p>\n<p>hQEMA</p>\n"
      "<p> -----END PGP MESSAGE----- </p>\n", "OpenPGP (inlined)" },
    { "armour in quoted-printable", "Content-Transfer-Encoding: quoted-printable\n\n=2D----BEGIN PGP MESSAGE-----\nhQ=\nEMA\n"
      "-----END PGP MESSAGE-----\n", "OpenPGP (inlined)" },
    { "a block never closed", "Subject: s\n\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nSigned\n", "Unknown" },
    { "a signature never ended", "Subject: s\n\n-----BEGIN PGP SIGNED MESSAGE-----\n\nx\n-----BEGIN PGP SIGNATURE-----\n",
      "Unknown" },
    { "markers inside lines", "Subject: s\n\nquote: -----BEGIN PGP MESSAGE-----\n-----END PGP MESSAGE-----\n", "Unknown" },
    { "a marker with more on its line", "Subject: s\n\n-----BEGIN PGP MESSAGE----- v2\nx\n-----END PGP MESSAGE-----\n", "Unknown" },
    { "armour in an image", "Content-Type: image/png\n\n-----BEGIN PGP MESSAGE-----\nx\n-----END PGP MESSAGE-----\n", "Unknown" },
  };
  details::details_t const kinds[] = { details::security_generation, details::send_verification, details::html_generation,
    details::security_analysis, details::mailing_list, details::junk_and_phishing, details::display_generation,
    details::header_parsing, details::header_analysis, details::decoding, details::canonicalization, details::fetch_problems,
    details::tnef };
  for(case_t const& c : cases)
  {
    EXPECT_EQ(message(c.text)->get_security_protocol(), c.protocol) << c.name;
    // Each kind is tried against each text, so an entry may neither make a plain part look like
    // OpenPGP nor hide armour that is there.
    for(details::details_t const kind : kinds)
    {
      // Parsed anew for each kind, so one entry is present at a time and a failure points to a
      // single kind.
      auto const part = message(c.text);
      part->set_details(kind, { { { "description", "An entry" }, { "#priority", "info" } } });
      EXPECT_EQ(part->get_security_protocol(), c.protocol) << c.name << ", entries of kind " << kind;
    }
  }
}

TEST(SecurityClassification, SubtypesAndDecryptedParts)
{
  // The first child holds only white space. The root calls itself multipart/mixed, yet the control
  // part that follows the blank one makes it an encrypted structure.
  auto const encrypted = message("Content-Type: multipart/mixed; boundary=m\n\n--m\n\n \n\n--m\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n--m--\n");
  // Starts at a value that is no valid index here, so the 1 expected below must have been written
  // by the call.
  std::size_t index = 9;
  std::string type;
  // Both out parameters are filled on a match: where the deciding child sits and what type it has.
  // The calls further down leave them out.
  EXPECT_EQ(encrypted->get_security_subtype(&index, &type), "encrypted");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(type, "application/pgp-encrypted");
  // A signed child does not change the subtype of its parent, although the same child does decide
  // the parent's level and protocol.
  EXPECT_EQ(message(wrapped(pgp_signed))->get_security_subtype(), "mixed");
  EXPECT_EQ(message(pgp_signed)->get_security_subtype(), "signed");

  auto const root = message(wrapped(pgp_signed));
  EXPECT_FALSE(root->has_decrypted_subparts());
  // The flag goes on a part two levels down: root, then the signed multipart at 1, then its text
  // at 0. A look at the direct children alone would miss it.
  root->subpart(1).subpart(0).is_decrypted = true;
  EXPECT_TRUE(root->has_decrypted_subparts());
}

TEST(MarkToBeSigned, RebuildsOnlyTextSigningWouldNotSurvive)
{
  auto const clean = message("Subject: s\n\nclean text\n");
  // The address is kept, not the text: an equal pointer afterwards proves that the source was left
  // in place and not replaced by an equal copy.
  char const* const before = clean->header_begin;
  // The return value tells whether text had to be rebuilt. Here it is false, although the part is
  // marked.
  EXPECT_FALSE(clean->mark_to_be_signed(true));
  EXPECT_TRUE(clean->to_be_signed);
  EXPECT_EQ(clean->header_begin, before);

  // Three things here may be altered in transit: spaces at the end of the subject, 8bit bytes in
  // the body and a space at the end of a body line.
  auto const eight_bit = message("Subject: s  \nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                                 "caf\xC3\xA9 \n");
  EXPECT_TRUE(eight_bit->mark_to_be_signed(true));
  // Header and body are read as one range, so both must lie in the same rebuilt buffer. In the
  // body the two bytes of the accented letter become =C3=A9, and the final space is followed by
  // "=", a soft line break, so that no line ends in a space. The next newline is the one from the
  // text.
  EXPECT_EQ(std::string(eight_bit->header_begin, eight_bit->body_end),
    "Subject: s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 =\n\n");
  // The parsed headers must follow the rewritten text, or decoding would use the old 8bit encoding
  // on a quoted-printable body.
  EXPECT_EQ(header(*eight_bit, "content-transfer-encoding"), "quoted-printable");
  // Only the encoding changes: the decoded text still has its trailing space.
  EXPECT_EQ(decoded(*eight_bit), "caf\xC3\xA9 \n");
  EXPECT_TRUE(eight_bit->has_changed);
  // The rebuilt text is what generation writes.
  EXPECT_EQ(generated(*eight_bit), std::string(eight_bit->header_begin, eight_bit->body_end));

  // The base64 body needs nothing. The space after "note" is the sole reason for a rebuild, and
  // the encoding stays base64.
  auto const base64 = message("Content-Type: image/png\nContent-Description: note \nContent-Transfer-Encoding: base64\n\niVBORw==\n");
  EXPECT_TRUE(base64->mark_to_be_signed(true));
  EXPECT_EQ(std::string(base64->header_begin, base64->body_end),
    "Content-Type: image/png\nContent-Description: note\nContent-Transfer-Encoding: base64\n\niVBORw==");

  auto const mixed = message("Content-Type: multipart/mixed; boundary=m\n\n--m\n\nclean\n--m\n\ntrailing \n--m--\n");
  // One child in need of a rebuild is enough to make the answer true for the whole multipart.
  EXPECT_TRUE(mixed->mark_to_be_signed(true));
  // The multipart's old source still contains the child's old text, so it is dropped, and
  // generation has to write the multipart from its parts.
  EXPECT_EQ(mixed->header_begin, nullptr);
  EXPECT_TRUE(mixed->subpart(0).to_be_signed);
  EXPECT_EQ(header(mixed->subpart(1), "content-transfer-encoding"), "quoted-printable");
  // Unmarking rebuilds nothing, so it returns false. It clears the flag on this part alone; the
  // child marked above keeps its own.
  EXPECT_FALSE(mixed->mark_to_be_signed(false));
  EXPECT_FALSE(mixed->to_be_signed);
  EXPECT_TRUE(mixed->subpart(0).to_be_signed);

  // A body built in memory gets an encoding signing survives.
  auto const composed = std::make_shared<body_part_t>();
  composed->init();
  std::string const text = "caf\xC3\xA9\n";
  composed->set_body("text", "plain", no_header_value, text.data(), text.data() + text.size(), false);
  // The body is composed as 8bit because of its two non-ASCII bytes, which is what gives the
  // marking below something to change.
  EXPECT_EQ(header(*composed, "content-transfer-encoding"), "8bit");
  EXPECT_TRUE(composed->mark_to_be_signed(true));
  EXPECT_EQ(header(*composed, "content-transfer-encoding"), "quoted-printable");
  // Only the ending is compared, since the composed headers in front of it are not the point here.
  // No line ends in a space, so no soft break appears, unlike in the 8bit message above.
  EXPECT_THAT(generated(*composed), testing::EndsWith("\n\ncaf=C3=A9\n"));
}

TEST(SignAndEncrypt, OpenPgpSignatureAndBackAgain)
{
  auto const root = message("From: me@example.com\nSubject: hello\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                            "Gr\xC3\xBC\xC3\x9F" "e\n");
  // Set to show that signing does not leave this internal header on the new container, while a
  // real one such as the subject stays there.
  root->set_header("#quoted", "x");
  root->sign("OpenPGP");
  EXPECT_EQ(root->mime_type(), "multipart/signed");
  EXPECT_EQ(root->get_header("content-type.parameter.split.micalg", ""), "pgp-sha256");
  EXPECT_EQ(root->get_header("content-type.parameter.split.protocol", ""), "application/pgp-signature");
  EXPECT_EQ(header(*root, "#mime-preamble"), "This is an OpenPGP/MIME signed message (RFC 3156 and 4880).\n");
  EXPECT_EQ(header(*root, "#quoted"), no_header_value);
  EXPECT_EQ(header(*root, "subject"), "hello");
  // The received source describes the unsigned text part, so it must not be written out for the
  // new container.
  EXPECT_EQ(root->header_begin, nullptr);
  EXPECT_EQ(root->get_security_level(), "sign");
  EXPECT_EQ(root->get_security_protocol(), "OpenPGP");
  ASSERT_EQ(root->num_subparts(), 2u);

  // This reference and the one to the signature point into root's children. They must not be used
  // after remove_signing(), which leaves root with no subparts.
  body_part_t& content = root->subpart(0);
  EXPECT_TRUE(content.to_be_signed);
  EXPECT_EQ(content.mime_type(), "text/plain");
  // The content was 8bit. Signing marks it to be signed, and that converts it as in the
  // MarkToBeSigned test.
  EXPECT_EQ(header(content, "content-transfer-encoding"), "quoted-printable");
  // The body was re-encoded, so it is decoded again before its text is compared.
  content.decode_body();
  EXPECT_EQ(decoded(content), "Gr\xC3\xBC\xC3\x9F" "e\n");
  // The body range holds the encoded form: C3 BC and C3 9F are the UTF-8 bytes of the two
  // non-ASCII letters.
  EXPECT_EQ(std::string(content.body_begin, content.body_end), "Gr=C3=BC=C3=9Fe\n");

  body_part_t& signature = root->subpart(1);
  EXPECT_EQ(signature.mime_type(), "application/pgp-signature");
  EXPECT_EQ(signature.get_header("content-type.parameter.split.name", ""), "signature.asc");
  EXPECT_EQ(header(signature, "content-disposition"), "attachment; filename=signature.asc");
  EXPECT_EQ(header(signature, "content-description"), "OpenPGP digital signature");
  // sign() builds the structure only. The signature part has its headers and an empty body until
  // signature data is put in.
  EXPECT_TRUE(signature.decoded_body.empty());
  EXPECT_EQ(signature.header_begin, nullptr);

  // The generated message reads back as the same structure.
  std::string const text = generated(*root);
  auto const reread = message(text);
  ASSERT_EQ(reread->num_subparts(), 2u);
  EXPECT_EQ(reread->subpart(0).mime_type(), "text/plain");
  reread->subpart(0).decode_body();
  EXPECT_EQ(decoded(reread->subpart(0)), "Gr\xC3\xBC\xC3\x9F" "e\n");

  // Moves the content of the first child back into root and drops the container's own headers,
  // while message headers such as the subject stay.
  root->remove_signing();
  EXPECT_EQ(root->mime_type(), "text/plain");
  EXPECT_FALSE(root->to_be_signed);
  EXPECT_EQ(root->num_subparts(), 0u);
  // Not a full return to the start: the content keeps the quoted-printable encoding that signing
  // gave it, and only the decoded text equals the original.
  EXPECT_EQ(header(*root, "content-transfer-encoding"), "quoted-printable");
  EXPECT_EQ(header(*root, "subject"), "hello");
  EXPECT_EQ(header(*root, "#mime-preamble"), no_header_value);
  EXPECT_EQ(decoded(*root), "Gr\xC3\xBC\xC3\x9F" "e\n");
  EXPECT_THAT(generated(*root), testing::EndsWith("\n\nGr=C3=BC=C3=9Fe\n"));
}

TEST(SignAndEncrypt, SmimeSignatureOfAMultipart)
{
  auto const root = message(wrapped("Content-Type: text/plain\n\nsecond\n"));
  root->sign("S/MIME");
  // The digest name has no "pgp-" in front here, unlike the pgp-sha256 of an OpenPGP signature.
  EXPECT_EQ(root->get_header("content-type.parameter.split.micalg", ""), "sha-256");
  EXPECT_EQ(root->get_header("content-type.parameter.split.protocol", ""), "application/pkcs7-signature");
  ASSERT_EQ(root->num_subparts(), 2u);
  // The whole multipart moves down one level as a unit with both its parts, and the signature
  // becomes its sibling.
  EXPECT_EQ(root->subpart(0).mime_type(), "multipart/mixed");
  EXPECT_EQ(root->subpart(0).num_subparts(), 2u);
  EXPECT_EQ(root->subpart(1).get_header("content-type.parameter.split.name", ""), "smime.p7s");
  EXPECT_EQ(header(root->subpart(1), "content-description"), "S/MIME digital signature");
  EXPECT_EQ(root->get_security_protocol(), "S/MIME");
}

TEST(SignAndEncrypt, SmimeEncryptionAndBackAgain)
{
  // wrapped() starts with a header line, so another header can simply be put in front of it.
  auto const root = message("Subject: s\n" + wrapped("Content-Type: text/plain\n\nsecond\n"));
  // A known id makes it possible to check below that the part is recorded once it is no longer a
  // direct child of root.
  root->subpart(1).unique_id = 7;
  root->encrypt("S/MIME");
  EXPECT_EQ(root->mime_type(), "application/pkcs7-mime");
  EXPECT_EQ(root->get_header("content-type.parameter.split.smime-type", ""), "enveloped-data");
  EXPECT_EQ(header(*root, "content-description"), "S/MIME encrypted data");
  EXPECT_EQ(header(*root, "content-disposition"), "attachment; filename=smime.p7m");
  EXPECT_EQ(header(*root, "content-transfer-encoding"), "base64");
  // Encrypting moves the old children one level down. Root records the id as a deleted subpart,
  // even though the part lives on inside the new child.
  EXPECT_EQ(root->deleted_subparts.count(7), 1u);
  // The S/MIME container is not a multipart type, yet it holds the clear content as its single
  // subpart. remove_encryption() relies on that child.
  ASSERT_EQ(root->num_subparts(), 1u);
  EXPECT_EQ(root->subpart(0).mime_type(), "multipart/mixed");
  EXPECT_EQ(root->get_security_level(), "encrypt");

  root->remove_encryption();
  EXPECT_EQ(root->mime_type(), "multipart/mixed");
  EXPECT_EQ(header(*root, "content-description"), no_header_value);
  EXPECT_EQ(header(*root, "subject"), "s");
  ASSERT_EQ(root->num_subparts(), 2u);
  root->subpart(1).decode_body();
  // No newline at the end, because the one after "second" belongs to the closing delimiter.
  EXPECT_EQ(decoded(root->subpart(1)), "second");
}

TEST(SignAndEncrypt, OpenPgpEncryptionAndBackAgain)
{
  auto const root = message("Subject: s\nContent-Type: text/plain\n\nsecret\n");
  root->encrypt("OpenPGP");
  EXPECT_EQ(root->mime_type(), "multipart/encrypted");
  EXPECT_EQ(root->get_header("content-type.parameter.split.protocol", ""), "application/pgp-encrypted");
  ASSERT_EQ(root->num_subparts(), 2u);
  body_part_t& control = root->subpart(0);
  EXPECT_EQ(control.mime_type(), "application/pgp-encrypted");
  // The control part has a fixed body and no transfer encoding, unlike the data part, whose body
  // is still to come.
  EXPECT_EQ(decoded(control), "Version: 1\n");
  EXPECT_EQ(header(control, "content-transfer-encoding"), no_header_value);
  EXPECT_EQ(header(control, "content-description"), "OpenPGP control information");
  body_part_t& data = root->subpart(1);
  EXPECT_EQ(data.get_header("content-type.parameter.split.name", ""), "encrypted.asc");
  EXPECT_EQ(header(data, "content-disposition"), "inline; filename=encrypted.asc");
  EXPECT_EQ(header(data, "content-description"), "OpenPGP encrypted data");
  EXPECT_EQ(header(data, "content-transfer-encoding"), no_header_value);
  // With OpenPGP the clear content hangs below the data part, at root 1.0, and not directly below
  // root as with S/MIME.
  ASSERT_EQ(data.num_subparts(), 1u);
  EXPECT_EQ(data.subpart(0).mime_type(), "text/plain");
  EXPECT_EQ(root->get_security_protocol(), "OpenPGP");

  // Called on a structure that still has its clear content. Root must stay without source text,
  // and removing the encryption must still work afterwards.
  root->regenerate_openpgp_parts();
  EXPECT_EQ(root->header_begin, nullptr);

  root->remove_encryption();
  EXPECT_EQ(root->mime_type(), "text/plain");
  EXPECT_EQ(decoded(*root), "secret\n");
  EXPECT_EQ(header(*root, "subject"), "s");
}

// Received mail can have shapes the undoing was not made for: the edit is
// refused with an entry and the part stays as it was.
TEST(SecurityRefusals, ReceivedShapesAreLeftAloneWithAnEntry)
{
  // Three children: a signed structure has exactly content and signature, so it is not clear which
  // ones to keep.
  std::string const three_parts =
    "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=s\n\n"
    "--s\n\none\n--s\n\ntwo\n--s\nContent-Type: application/pgp-signature\n\nsig\n--s--\n";
  // Has no micalg parameter either, so it serves again below for the update that finds nothing to
  // replace.
  std::string const one_part =
    "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=s\n\n--s\n\nonly\n--s--\n";
  // The shape is right, but the data part has no decrypted child, so there is no clear content to
  // put in place of the container.
  std::string const undecrypted =
    "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\n\n"
    "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n--e\nContent-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----\n--e--\n";
  std::string const three_encrypted =
    "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\n\n--e\n\na\n--e\n\nb\n--e\n\nc\n--e--\n";

  // The third text has a correct signed structure one level down. The call is made on the
  // multipart/mixed around it, which is not signed itself.
  for(std::string const& text : { three_parts, one_part, wrapped(pgp_signed) })
  {
    auto const root = message(text);
    root->remove_signing();
    EXPECT_EQ(refusals(*root), 1u) << text;
    // Byte-for-byte equal output shows that the refusal came before anything was changed.
    EXPECT_EQ(generated(*root), text);
  }
  // The literal is wrapped in std::string because a braced list in a range loop needs elements of
  // one type.
  for(std::string const& text : { undecrypted, three_encrypted, std::string("Content-Type: application/pkcs7-mime\n\nMIIB\n"),
                                  wrapped(undecrypted) })
  {
    auto const root = message(text);
    root->remove_encryption();
    EXPECT_EQ(refusals(*root), 1u) << text;
    EXPECT_EQ(generated(*root), text);
  }

  auto const signed_twice = message(pgp_signed);
  // Signing a message that is already signed is refused as well, not nested into a second
  // container.
  signed_twice->sign("OpenPGP");
  EXPECT_EQ(refusals(*signed_twice), 1u);
  EXPECT_EQ(generated(*signed_twice), pgp_signed);
  auto const encrypted_twice = message(undecrypted);
  // The refusal does not depend on the protocol: S/MIME is asked for on a message encrypted with
  // OpenPGP.
  encrypted_twice->encrypt("S/MIME");
  EXPECT_EQ(refusals(*encrypted_twice), 1u);
  EXPECT_EQ(generated(*encrypted_twice), undecrypted);

  auto const no_micalg = message(one_part);
  update_content_type_micalg(*no_micalg, "sha512");
  EXPECT_EQ(refusals(*no_micalg), 1u);
  EXPECT_EQ(generated(*no_micalg), one_part);
  auto const& entry = no_micalg->details[details::security_generation].front();
  EXPECT_EQ(entry.at("#priority"), "high");
  EXPECT_FALSE(entry.at("description").empty());
}

TEST(Micalg, UpdatedByPlainReplacement)
{
  auto const root = message(pgp_signed);
  // The digest is the one already named, so nothing changes and the part keeps its source text.
  update_content_type_micalg(*root, "sha256");
  EXPECT_NE(root->header_begin, nullptr);
  // The caller passes the bare digest name. The "pgp-" prefix stays in the header, and the order
  // and quoting of the other parameters are kept.
  update_content_type_micalg(*root, "sha512");
  EXPECT_EQ(header(*root, "content-type"),
    "multipart/signed; micalg=pgp-sha512; protocol=\"application/pgp-signature\"; boundary=s");

  // The old value is no pattern: its "." matches only a full stop, and "$1"
  // in the new one is text.
  auto const odd = message("Content-Type: multipart/signed; micalg=pgp-a.c; x-note=pgp-abc; boundary=s\n\n--s\n\nx\n--s--\n");
  // Read as a pattern, "pgp-a.c" would also fit the pgp-abc of x-note, and "$1" would be replaced
  // by a group. Both must come through as they are.
  update_content_type_micalg(*odd, "sha$1+");
  EXPECT_EQ(header(*odd, "content-type"), "multipart/signed; micalg=pgp-sha$1+; x-note=pgp-abc; boundary=s");
}

// What generation writes of the structures is read the same way by Python's
// email package: part types, counts, file names and decoded sizes.
TEST(SignAndEncrypt, GeneratedStructuresAgreeWithPython)
{
  // The attachment has a name, a disposition and a base64 body, so the trees below have file names
  // and a decoded size to compare.
  std::string const source = "From: me@example.com\nSubject: s\n" + wrapped(
    "Content-Type: application/pdf; name=\"a.pdf\"\nContent-Disposition: attachment; filename=\"a.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n");
  std::string const folder = ks::test::make_temp_dir("ks-security-trees");
  std::vector<std::string> files;
  int index = 0;
  // The position in this list becomes the file number, and the checks at the end rely on it: 0 is
  // the OpenPGP signature and 2 the OpenPGP encryption. New edits belong at the end.
  for(auto const& edit : std::vector<std::function<void(body_part_t&)>>{
        [](body_part_t& part) { part.sign("OpenPGP"); },
        [](body_part_t& part) { part.sign("S/MIME"); },
        [](body_part_t& part) { part.encrypt("OpenPGP"); },
        [](body_part_t& part) { part.encrypt("S/MIME"); },
        [](body_part_t& part) { part.sign("OpenPGP"); part.remove_signing(); },
        [](body_part_t& part) { part.encrypt("OpenPGP"); part.remove_encryption(); },
        [](body_part_t& part) { part.delete_subpart_with_index(0); } })
  {
    auto const root = message(source);
    edit(*root);
    std::string const file = folder + "/" + std::to_string(index++) + ".eml";
    ASSERT_TRUE(path::set_content(file, generated(*root)));
    files.push_back(file);
  }
  // One call handles the whole list, and the results are looked up by file path.
  auto const python = ks::test::python_trees(files);
  ASSERT_EQ(python.size(), files.size());
  for(auto const& file : files)
    EXPECT_EQ(ks::test::our_tree(file), python.at(file)) << file;
  // Fixed rows guard against both readers being wrong in the same way. The tab-separated columns
  // are part number (empty for the root), type, number of subparts, file name and decoded size,
  // with "-" for a multipart.
  EXPECT_EQ(python.at(files[0]).front(), "\tmultipart/signed\t2\t\t-");
  // Row 2 is the second child, after root and part 1. It shows no subparts and size 0: the clear
  // content below the data part is not written to the message.
  EXPECT_EQ(python.at(files[2]).at(2), "2\tapplication/octet-stream\t0\tencrypted.asc\t0");
  ks::test::remove_tree(folder);
}

} // namespace
