/*
 * Builds raw message texts as constants and turns such a text into a tree of body parts. The texts
 * share one header block, to which each adds its subject, content headers and body; two builder
 * functions do the same for multiparts whose content varies. A test hands a text to the parser and
 * then works on the tree. For an encrypted message it can afterwards put a decrypted message below
 * the data part, which is how the tree looks once decryption has happened.
 */
#pragma once
// Stored messages as they arrive: plain, Markdown, HTML, alternative,
// related, mixed with attachments, signed, encrypted, and a delivery report.
// Each is parsed into a tree that owns its bytes.
#include <VezMIME/body_part.h>

#include <memory>
#include <string>

namespace composition_test {

inline std::shared_ptr<body_part_t> parse(std::string const& raw)
{
  // The vector ends with this call, so the returned tree can outlive it only by holding its own
  // bytes.
  byte_vector_t bytes(raw.begin(), raw.end());
  return create_body_part(bytes, true);
}

// Ends without an empty line, so that a fixture can go on with its own headers; the first empty
// line after them starts the body. It stands before the other texts because they are concatenated
// from it during initialisation.
inline std::string const kHeaders =
  "From: Ann Example <ann@example.org>\n"
  "To: Me <me@example.org>\n"
  "Date: Tue, 05 Mar 2024 09:07:00 +0100\n"
  "Message-ID: <m1@example.org>\n"
  "MIME-Version: 1.0\n";

inline std::string const kPlain = kHeaders +
  "Subject: Plans\n"
  "Content-Type: text/plain; charset=utf-8\n"
  "\n"
  "Hello Bob,\n\nthe plans are ready.\n";

// The type is still text/plain; the markup parameter alone tells this message from a plain one.
inline std::string const kMarkdown = kHeaders +
  "Subject: Notes\n"
  "Content-Type: text/plain; charset=utf-8; markup=markdown\n"
  "\n"
  "Some *notes*\n";

inline std::string const kHtml = kHeaders +
  "Subject: Table\n"
  "Content-Type: text/html; charset=utf-8\n"
  "\n"
  "<html><body><p>Numbers</p><table><tr><td>1</td><td>2</td></tr></table></body></html>\n";

// Takes bare bodies, since the part headers are written here. Both must end with a newline,
// because a delimiter counts only at the start of a line: "Hi" without one would give "Hi--alt",
// and the HTML would become part of the plain text. The HTML comes second, as the last alternative
// is the richest one.
inline std::string alternative(std::string const& plain, std::string const& html)
{
  return kHeaders +
    "Subject: Both\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n" + plain +
    "--alt\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n" + html +
    "--alt--\n";
}

inline std::string const kAlternative = alternative("Plain words\nsecond line\n",
  "<html><body><p>Plain <b>words</b></p><table><tr><td>second line</td></tr></table></body></html>\n");

// The last part has the same type as the first, so the disposition, not the type, tells an
// attached text from the message body.
inline std::string const kMixed = kHeaders +
  "Subject: Files\n"
  "Content-Type: multipart/mixed; boundary=\"mix\"\n"
  "\n"
  "--mix\n"
  "Content-Type: text/plain; charset=utf-8\n"
  "\n"
  "See the files.\n"
  "--mix\n"
  "Content-Type: image/png; name=\"dot.png\"\n"
  "Content-Disposition: inline; filename=\"dot.png\"\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\n"
  "--mix\n"
  "Content-Type: application/pdf; name=\"r.pdf\"\n"
  "Content-Disposition: attachment; filename=\"r.pdf\"\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "JVBERi0xLjQK\n"
  "--mix\n"
  "Content-Type: text/plain; charset=utf-8; name=\"notes.txt\"\n"
  "Content-Disposition: attachment; filename=\"notes.txt\"\n"
  "\n"
  "attached notes\n"
  "--mix--\n";

// A multipart/related: the first part, a picture it refers to, one it does
// not refer to, and one without Content-ID.
inline std::string related(std::string const& first_part)
{
  // Begins with the last header line and the empty line after it, so a part can put further
  // headers such as Content-ID in front.
  std::string const picture = "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\n";
  // Here the first part brings its own headers and empty line, unlike the arguments of
  // alternative(), and it too must end with a newline.
  return kHeaders +
    "Subject: Picture\n"
    "Content-Type: multipart/related; boundary=\"rel\"\n"
    "\n"
    "--rel\n" + first_part +
    "--rel\n"
    "Content-Type: image/png\n"
    "Content-ID: <dot@example.org>\n" + picture +
    "--rel\n"
    "Content-Type: image/png\n"
    "Content-ID: <unused@example.org>\n" + picture +
    "--rel\n"
    "Content-Type: image/png\n" + picture +
    "--rel--\n";
}

// The address after "cid:" is the Content-ID of the first picture without its angle brackets.
inline std::string const kRelated = related("Content-Type: text/html; charset=utf-8\n\n"
  "<html><body><p>Look</p><table><tr><td><img src=\"cid:dot@example.org\"></td></tr></table></body></html>\n");

// As the composer sends a Markdown text with a picture.
inline std::string const kMarkdownRelated = related("Content-Type: text/plain; charset=utf-8; markup=markdown\n\n"
  "Look: ![dot](cid:dot@example.org)\n");

inline std::string const kSmimeSigned = kHeaders +
  "Subject: Signed\n"
  "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; boundary=\"sig\"\n"
  "\n"
  "--sig\n"
  "Content-Type: text/plain; charset=utf-8\n"
  "\n"
  "Signed words\n"
  "--sig\n"
  "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\n"
  "Content-Disposition: attachment; filename=\"smime.p7s\"\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwEAAA==\n"
  "--sig--\n";

// A single part with no readable text beside it. The type application/pkcs7-mime can also carry
// signed data, so smime-type is what says that this is encrypted.
inline std::string const kSmimeEnveloped = kHeaders +
  "Subject: Secret\n"
  "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"
  "Content-Disposition: attachment; filename=\"smime.p7m\"\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "MIAGCSqGSIb3DQEHA6CAMIACAQAxggEwMIIBLAIBADAUMA8xDTALBgNVBAMMBFRlc3QCAQEw\n";

// Two parts in fixed order: the control part with the version, then the data part with the
// armoured text.
inline std::string const kPgpEncrypted = kHeaders +
  "Subject: Secret\n"
  "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\n"
  "\n"
  "--enc\n"
  "Content-Type: application/pgp-encrypted\n"
  "\n"
  "Version: 1\n"
  "--enc\n"
  "Content-Type: application/octet-stream; name=\"encrypted.asc\"\n"
  "\n"
  "-----BEGIN PGP MESSAGE-----\n"
  "\n"
  "hQEMA0000000000000AQf/not+real+ciphertext\n"
  "-----END PGP MESSAGE-----\n"
  "--enc--\n";

// An encrypted container whose content the security analysis decrypted:
// the decrypted message becomes the only subpart of the data part.
inline void decrypt_into(body_part_t& data_part, std::string const& content)
{
  // Decoding comes first, so that the assignment replaces its result and not the other way round.
  // The new subpart is made from pointers into the data part's own buffer, not into content, which
  // may be a temporary; decoded_body should therefore not be assigned again while the subpart is
  // in use.
  data_part.decode_body();
  auto& stored = data_part.decoded_body;
  stored.assign(content.begin(), content.end());
  data_part.add_body_part(stored.data(), stored.data() + stored.size());
  data_part.subparts.back().decode_body();
}

// The status part has an empty line inside its body: fields about the whole message stand before
// it, fields about one recipient after it. The last part holds just the headers of the returned
// message.
inline std::string const kReport = kHeaders +
  "Subject: Undelivered Mail Returned to Sender\n"
  "Content-Type: multipart/report; report-type=delivery-status; boundary=\"rep\"\n"
  "\n"
  "--rep\n"
  "Content-Type: text/plain; charset=us-ascii\n"
  "\n"
  "Your message could not be delivered.\n"
  "--rep\n"
  "Content-Type: message/delivery-status\n"
  "\n"
  "Reporting-MTA: dns; mx.example.org\n"
  "\n"
  "Final-Recipient: rfc822; gone@example.org\n"
  "Action: failed\n"
  "Status: 5.1.1\n"
  "--rep\n"
  "Content-Type: text/rfc822-headers\n"
  "\n"
  "From: Me <me@example.org>\n"
  "To: gone@example.org\n"
  "Subject: Hi\n"
  "--rep--\n";

} // namespace composition_test
