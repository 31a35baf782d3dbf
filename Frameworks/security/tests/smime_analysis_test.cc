// What the analysis of received S/MIME mail leaves for the viewer, with
// messages made by the openssl command: the outcome on each part, which part
// holds decrypted text, and that no text the signer did not sign, or that
// was changed after signing, is ever reported as signed by the sender.
#include "smime_fixture.h"

#include <security/analyze.h>
#include <security/security_state.h>

#include <VezMIME/body_part.h>
#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace smime_test;

class SmimeAnalysis : public Store {
protected:
  void SetUp() override
  {
    Store::SetUp();
    // The user reads mail sent to "recipient"; its key is in the store.
    store_identity("recipient");
  }

  std::string file(std::string const& name) const { return _materials->folder + "/" + name; }

  // A message file of the materials as it arrives from `from`, LF lines.
  static std::string received(std::string const& message_file, std::string const& from = "Signer <signer@example.com>")
  {
    return "From: " + from + "\n" + text::replace_all(read(message_file), "\r", "");
  }

  // Signs a file as `signer` (with the intermediate), opaque or detached.
  bool sign(std::string const& in, std::string const& out, bool opaque, std::string const& signer = "signer")
  {
    std::vector<std::string> args = { openssl, "cms", "-sign", "-binary", "-md", "sha256", "-in", in, "-out", out,
      "-signer", _materials->pem(signer), "-inkey", _materials->key(signer), "-certfile", _materials->pem("intermediate") };
    if(opaque)
      args.push_back("-nodetach");
    return run(args);
  }

  bool encrypt(std::string const& in, std::string const& out)
  {
    return run({ openssl, "cms", "-encrypt", "-binary", "-aes256", "-in", in, "-out", out, _materials->pem("recipient") });
  }

  // Analysed as the store prepares a message for the viewer: decryption
  // and expansion first, then verification of what they uncovered.
  static std::shared_ptr<body_part_t> analysed(std::string const& text)
  {
    std::shared_ptr<body_part_t> root = ks::test::parsed(text);
    security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kExpandTNEF | analyze::kRecurse);
    security::analyze_body_part_without_callback(*root, analyze::kVerify | analyze::kRecurse);
    return root;
  }

  // Every part, depth first: its type, the states of its security entries
  // and whether it is marked as holding decrypted content.
  static std::vector<std::string> seen(body_part_t& part, std::size_t depth = 0)
  {
    std::string line = std::string(2 * depth, ' ') + part.mime_type();
    auto const entries = part.details.find(details::security_analysis);
    if(entries != part.details.end())
    {
      for(uint32_t state : states(entries->second))
        line += " " + std::to_string(state);
    }
    if(part.is_decrypted)
      line += " decrypted";
    std::vector<std::string> result = { line };
    part.decode_body();
    for(std::size_t i = 0; i < part.num_subparts(); ++i)
    {
      std::vector<std::string> const below = seen(part.subpart(i), depth + 1);
      result.insert(result.end(), below.begin(), below.end());
    }
    return result;
  }
};

// Content that was only signed is no decrypted content: the viewer shows it
// at the level of the part that carried it, and the store may index it.
TEST_F(SmimeAnalysis, SignedDataIsNotDecryptedContent)
{
  for(std::string const name : { "opaque", "smime_opaque" })
  {
    auto const root = analysed(received(_materials->message(name)));
    EXPECT_EQ(seen(*root), (std::vector<std::string>{ root->mime_type() + " 1", "  text/plain" })) << name;
    EXPECT_FALSE(root->has_decrypted_subparts()) << name;
    EXPECT_TRUE(root->is_security_processed) << name;
  }

  // Real enveloped data keeps its mark, so its clear text stays out of the store.
  ASSERT_TRUE(encrypt(file("content.eml"), file("to_recipient.eml")));
  auto const sealed = analysed(received(file("to_recipient.eml")));
  EXPECT_EQ(seen(*sealed), (std::vector<std::string>{ "application/pkcs7-mime 3 decrypted", "  text/plain" }));
  EXPECT_TRUE(sealed->has_decrypted_subparts());
}

// What the reader is told of each kind of signed or encrypted mail. The
// states are those of the security entries on each part (1 trusted, 2 not
// signed by the sender, 3 decrypted, 10 invalid, 12 unverified, 14 expired
// certificate); only where the sender's own valid, trusted signature covers
// the text may state 1 appear.
TEST_F(SmimeAnalysis, WhatTheReaderIsToldOfEachKindOfMessage)
{
  std::string const f = _materials->folder;
  std::string const content = file("content.eml");

  // A certificate whose validity begins tomorrow.
  std::time_t const tomorrow = std::time(nullptr) + 86400;
  char start[32], end[32];
  std::strftime(start, sizeof start, "%Y%m%d%H%M%SZ", std::gmtime(&tomorrow));
  std::time_t const later = tomorrow + 30 * 86400;
  std::strftime(end, sizeof end, "%Y%m%d%H%M%SZ", std::gmtime(&later));
  ASSERT_TRUE(run({ openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", _materials->key("early"), "-out",
    f + "/early.csr", "-subj", "/CN=Early/emailAddress=signer@example.com" }));
  ASSERT_TRUE(run({ openssl, "ca", "-batch", "-notext", "-config", f + "/ca.cnf", "-cert", _materials->pem("intermediate"),
    "-keyfile", _materials->key("intermediate"), "-in", f + "/early.csr", "-out", _materials->pem("early"), "-extfile",
    f + "/ca.cnf", "-extensions", "signer", "-startdate", start, "-enddate", end }));
  ASSERT_TRUE(sign(content, file("early.eml"), false, "early"));

  // Signed data whose content was changed after signing (same length, so
  // the data still reads).
  std::string der = cms_der_of(_materials->message("opaque"));
  ASSERT_NE(der.find("Signed text."), std::string::npos);
  der.replace(der.find("Signed text."), 12, "Forged text.");
  write(file("forged.der"), der);
  ASSERT_TRUE(run({ openssl, "base64", "-in", file("forged.der"), "-out", file("forged.b64") }));
  std::string const forged_opaque = "From: Signer <signer@example.com>\nMIME-Version: 1.0\n"
    "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=smime.p7m\nContent-Transfer-Encoding: base64\n\n"
    + read(file("forged.b64"));
  std::string forged_detached = received(_materials->message("detached"));
  forged_detached.replace(forged_detached.find("Signed text."), 12, "Forged text.");

  // Signed, then the signed message encrypted; encrypted, then signed.
  ASSERT_TRUE(encrypt(_materials->message("opaque"), file("signed_opaque_encrypted.eml")));
  ASSERT_TRUE(encrypt(_materials->message("detached"), file("signed_detached_encrypted.eml")));
  ASSERT_TRUE(encrypt(content, file("to_recipient.eml")));
  // Signed as a sender signs it: in CR LF lines.
  write(file("to_recipient_crlf.eml"), text::replace_all(text::replace_all(read(file("to_recipient.eml")), "\r", ""), "\n", "\r\n"));
  ASSERT_TRUE(sign(file("to_recipient_crlf.eml"), file("encrypted_signed_opaque.eml"), true));
  ASSERT_TRUE(sign(file("to_recipient_crlf.eml"), file("encrypted_signed_detached.eml"), false));

  // A micalg that names another digest than the one the signature used:
  // the header is not signed, the signature is checked by its own digest.
  std::string wrong_micalg = received(_materials->message("detached"));
  ASSERT_NE(wrong_micalg.find("micalg=\"sha-256\""), std::string::npos);
  wrong_micalg.replace(wrong_micalg.find("micalg=\"sha-256\""), 16, "micalg=\"md5\"");

  // A whole message as the signed content, from someone else.
  write(file("inner.eml"), "Content-Type: message/rfc822\r\n\r\nFrom: Other <other@example.net>\r\nSubject: Inner\r\n\r\n"
    "Inner text.\r\n");
  ASSERT_TRUE(sign(file("inner.eml"), file("inner_opaque.eml"), true));
  ASSERT_TRUE(encrypt(file("inner_opaque.eml"), file("inner_signed_encrypted.eml")));

  std::vector<std::string> const detached = { "multipart/signed", "  text/plain", "  application/pkcs7-signature" };
  auto with_state = [](std::vector<std::string> lines, std::string const& states) {
    lines[0] += " " + states;
    return lines;
  };
  struct row_t {
    std::string name, message;
    std::vector<std::string> expected;
  };
  std::vector<row_t> const rows = {
    { "signed by the sender", received(_materials->message("detached")), with_state(detached, "1") },
    { "certificate of another address", received(_materials->message("foreign")), with_state(detached, "2") },
    { "sender's certificate, another From", received(_materials->message("detached"), "other@example.com"),
      with_state(detached, "2") },
    // The sender's From names the message, never a From among a part's own
    // MIME headers.
    { "sender's certificate, From only on the signed part",
      "From: other@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"outer\"\n\n--outer\n" +
        received(_materials->message("detached")) + "\n--outer--\n",
      { "multipart/mixed", "  multipart/signed 2", "    text/plain", "    application/pkcs7-signature" } },
    { "expired certificate", received(_materials->message("expired")), with_state(detached, "14") },
    { "certificate not yet valid", received(file("early.eml")), with_state(detached, "12") },
    { "self-signed certificate", received(_materials->message("self")), with_state(detached, "12") },
    { "detached content altered", forged_detached, with_state(detached, "10") },
    { "signed data altered", forged_opaque, { "application/pkcs7-mime 10", "  text/plain" } },
    { "two signers", received(_materials->message("two_signers")), with_state(detached, "12") },
    { "wrong micalg", wrong_micalg, with_state(detached, "1") },
    { "signed data, then encrypted", received(file("signed_opaque_encrypted.eml")),
      { "application/pkcs7-mime 3 decrypted", "  application/pkcs7-mime 1", "    text/plain" } },
    { "detached signature, then encrypted", received(file("signed_detached_encrypted.eml")),
      { "application/pkcs7-mime 3 decrypted", "  multipart/signed 1", "    text/plain", "    application/pkcs7-signature" } },
    { "encrypted, then signed data", received(file("encrypted_signed_opaque.eml")),
      { "application/pkcs7-mime 1", "  application/pkcs7-mime 3 decrypted", "    text/plain" } },
    { "encrypted, then a detached signature", received(file("encrypted_signed_detached.eml")),
      { "multipart/signed 1", "  application/pkcs7-mime 3 decrypted", "    text/plain", "  application/pkcs7-signature" } },
    { "a message as signed content", received(file("inner_opaque.eml")),
      { "application/pkcs7-mime 1", "  message/rfc822", "    text/plain" } },
    { "a message as signed content, encrypted", received(file("inner_signed_encrypted.eml")),
      { "application/pkcs7-mime 3 decrypted", "  application/pkcs7-mime 1", "    message/rfc822", "      text/plain" } },
  };
  for(row_t const& row : rows)
  {
    auto const root = analysed(row.message);
    EXPECT_EQ(seen(*root), row.expected) << row.name;
  }
}

} // namespace
