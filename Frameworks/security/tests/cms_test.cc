// Opening S/MIME messages made by `openssl cms` and `openssl smime`: signers
// judged against the store's anchors only, content of signed data that is
// never called decrypted, enveloped data opened with the user's identities,
// the signer's certificates noted or added, and the signer asked of the
// message model (`cms_get_signer`) through the installed security layer.
#include "smime_fixture.h"

#include <security/certificate_store.h>
#include <security/cms.h>
#include <security/cms_sign_encrypt.h>
#include <security/security_state.h>
#include <security/services.h>
#include <VezMIME/body_part.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace smime_test;
using testing::HasSubstr;

// Fixture for reading messages. message() gives a parsed message for cms_get_signer, the way the
// message model asks; open() and verify() hand the bare CMS data to cms_decrypt. There
// no_header_value as the signed text means that none was given, and as the output that no content
// is wanted, while an empty output string asks for content. Most tests compare the resulting
// states.
class Smime : public Store {
protected:
  void SetUp() override
  {
    Store::SetUp();
    security::install_services();
  }

  void TearDown() override
  {
    // The layer is installed for the whole process and has to go before the store it works on. The
    // variables are unset here and not in the test that sets them, so they are also cleared when
    // an assertion ends that test early.
    security::install_services(nullptr);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    Store::TearDown();
  }

  // Parses a message file, by default with CR removed as in a message saved with LF lines.
  // `forged` overwrites the signed words after signing.
  std::shared_ptr<body_part_t> message(std::string const& name, bool linefeeds_only = true, std::string const& forged = "")
  {
    std::string text = read(_materials->message(name));
    // Overwrites as many characters as `forged` has. "Forged text." is as long as "Signed text.",
    // 12 characters, so everything after it keeps its place. In a message without these words in
    // the clear, replace would throw.
    if(!forged.empty())
      text.replace(text.find("Signed text."), forged.size(), forged);
    if(linefeeds_only)
    {
      // The signed text has CRLF lines, so for a message in this form the signature holds only if
      // the line ends are restored before checking.
      std::string lf;
      for(char ch : text)
      {
        if(ch != '\r')
          lf += ch;
      }
      text = lf;
    }
    byte_vector_t bytes(text.begin(), text.end());
    return create_body_part(bytes, false);
  }

  // Opens the CMS body of a message file with content wanted.
  details::entries_t open(std::string const& name, std::string& content, std::string const& address = "signer@example.com",
    bool add_certificates = false)
  {
    std::string const der = cms_der_of(_materials->message(name));
    details::entries_t entries;
    // No signed text is passed, so whatever is returned must come out of the CMS data itself.
    security::cms_decrypt(address, der.data(), der.size(), no_header_value, content, entries, false, false, add_certificates);
    return entries;
  }

  // A detached signature checked against the signed text.
  details::entries_t verify(std::string const& name, std::string const& address = "signer@example.com",
    bool add_certificates = false)
  {
    std::string const der = cms_der_of(_materials->message(name));
    // Marks the content as not wanted; the call only judges the signature over the text given.
    std::string not_wanted = no_header_value;
    details::entries_t entries;
    security::cms_decrypt(address, der.data(), der.size(), _materials->content, not_wanted, entries, false, false,
      add_certificates);
    return entries;
  }
};

TEST_F(Smime, DetachedSignatureOfTheSenderIsTrusted)
{
  for(std::string const name : { "detached", "smime_detached" })
  {
    // With either form of line ends the verdict has to be the same.
    for(bool linefeeds_only : { true, false })
    {
      auto const root = message(name, linefeeds_only);
      ASSERT_EQ(root->mime_type(), "multipart/signed");
      details::entries_t entries;
      // The address differs in letter case from the one in the certificate and still matches. The
      // description repeats the caller's spelling, the signature address the certificate's.
      std::shared_ptr<security::trust_t> const trust = cms_get_signer(*root, "signer@EXAMPLE.com", entries);
      ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kTrustedSignature }) << name << linefeeds_only;
      EXPECT_EQ(entries[0].at("description"), "S/MIME: This message is trusted to have been signed by the sender (signer@EXAMPLE.com)");
      EXPECT_EQ(entries[0].at("0:signature address"), "Signer@Example.com");
      EXPECT_EQ(entries[0].count("log"), 0u);
      // Signer and intermediate are not stored; the root is not counted.
      EXPECT_EQ(entries[0].at("note"), "The certificates for Signer@Example.com are not in the keychain.");
      ASSERT_NE(trust, nullptr);
      EXPECT_TRUE(trust->trusted);
      // Signer, intermediate and root, in that order, so the anchor is the last one.
      ASSERT_EQ(trust->certificates.size(), 3u);
      EXPECT_EQ(cf::certificate_t::from_der(trust->certificates[2]).sha256(), certificate("root").sha256());
    }
  }
}

TEST_F(Smime, OnlyAnAnchorOfTheStoreMakesTrust)
{
  // The root as a system (TLS) root: not an S/MIME anchor.
  remove_anchors();
  ::setenv("SSL_CERT_FILE", _materials->pem("root").c_str(), 1);
  ::setenv("SSL_CERT_DIR", _materials->folder.c_str(), 1);
  // These variables name OpenSSL's default roots. The root is within reach there, and yet the
  // chain counts as incomplete, because that place is not consulted.
  EXPECT_EQ(states(verify("detached")), std::vector<uint32_t>{ security::kIntermediatesNeeded });

  // The whole chain merely stored: still not trusted, but the signer's own
  // certificate now checks a signature that carries no certificates.
  store_certificate("signer");
  store_certificate("intermediate");
  store_certificate("root");
  // Now the chain reaches its root, so no certificate is missing any more; what is missing is the
  // trust in that root.
  EXPECT_EQ(states(verify("detached")), std::vector<uint32_t>{ security::kUnverifiedSignature });
  // The message brings no certificate, so the one in the store is the only way to check the
  // signature at all.
  details::entries_t const without_certificates = verify("no_certificates");
  EXPECT_EQ(states(without_certificates), std::vector<uint32_t>{ security::kUnverifiedSignature });
  EXPECT_THAT(without_certificates[0].at("log"), HasSubstr(" Trust evaluation: "));

  // The user's choice to take the system's roots for mail too.
  vez::defaults::register_defaults({ { "KsSMIMETrustSystemRoots", true } });
  // SSL_CERT_FILE still names the test's root, which therefore counts as a system root once the
  // setting is on.
  EXPECT_EQ(states(verify("detached")), std::vector<uint32_t>{ security::kTrustedSignature });
}

TEST_F(Smime, SignedContentIsNeverCalledDecrypted)
{
  for(std::string const name : { "opaque", "smime_opaque" })
  {
    auto const root = message(name);
    // Only the ending is compared, as the type may be written with or without the "x-" prefix.
    ASSERT_THAT(root->mime_type(), testing::EndsWith("pkcs7-mime"));
    details::entries_t entries;
    EXPECT_NE(cms_get_signer(*root, "signer@example.com", entries), nullptr);
    EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kTrustedSignature });

    std::string content = "";
    details::entries_t const with_content = open(name, content);
    // The content comes back with LF line ends.
    EXPECT_EQ(content, "Content-Type: text/plain; charset=us-ascii\n\nSigned text.\nSecond line.\n");
    // Content was returned, but it had merely been packed in a signature; kDecrypted would claim a
    // secrecy it never had.
    EXPECT_EQ(states(with_content), std::vector<uint32_t>{ security::kTrustedSignature }) << name;
  }
  // A detached signature asked for content: none, and no decryption either.
  std::string content = "";
  details::entries_t const entries = open("detached", content);
  EXPECT_EQ(content, "");
  // Without the text there is nothing to hold the signature against, so it is unverified and not
  // invalid.
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kUnverifiedSignature });
}

TEST_F(Smime, EnvelopedDataOpensWithTheUsersIdentity)
{
  for(std::string const name : { "enveloped", "smime_enveloped" })
  {
    std::string content = "";
    // No identity is in the store yet, so the failure has to be explained in the log and the
    // output left empty.
    details::entries_t const failed = open(name, content);
    ASSERT_EQ(states(failed), std::vector<uint32_t>{ security::kDecryptionFailed });
    EXPECT_THAT(failed[0].at("log"), HasSubstr("No identity of the user can decrypt this message"));
    EXPECT_EQ(content, "");
  }

  // A key that others may read is no identity of the user's.
  {
    // The warning goes to standard error. The block ends the capture before the rest of the test
    // runs.
    ks::test::stderr_capture_t capture;
    store_identity("signer", 0644);
    std::string content = "";
    EXPECT_EQ(states(open("enveloped", content)), std::vector<uint32_t>{ security::kDecryptionFailed });
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Ignoring identity"));
  }

  // An identity that cannot open these messages is stored too, so the right one has to be found
  // among several.
  store_identity("foreign");
  store_identity("signer");
  // Authenticated encryption (AES-GCM) is enveloped data too.
  ASSERT_TRUE(run({ openssl, "cms", "-encrypt", "-binary", "-aes-256-gcm", "-in", _materials->folder + "/content.eml", "-out",
    _materials->message("auth_enveloped"), _materials->pem("signer") }));
  for(std::string const name : { "enveloped", "smime_enveloped", "auth_enveloped" })
  {
    std::string content = "";
    details::entries_t const entries = open(name, content);
    ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kDecrypted }) << name;
    EXPECT_EQ(entries[0].count("log"), 0u);
    EXPECT_EQ(content, "Content-Type: text/plain; charset=us-ascii\n\nSigned text.\nSecond line.\n");

    // Content not wanted: nothing is decrypted into the output.
    std::string not_wanted = no_header_value;
    std::string const der = cms_der_of(_materials->message(name));
    details::entries_t none;
    // With neither a text to check nor content wanted, encrypted data leaves nothing to verify.
    // That is an error, although the identity to decrypt it is at hand.
    EXPECT_EQ(security::cms_decrypt("a@b", der.data(), der.size(), no_header_value, not_wanted, none, true, false, false), nullptr);
    EXPECT_EQ(not_wanted, no_header_value);
    EXPECT_EQ(states(none), std::vector<uint32_t>{ security::kVerificationError });
  }
}

TEST_F(Smime, ProblemsOfTheSignerAndItsCertificate)
{
  // `trusted` speaks of the certificate's chain, `expected` also of the sender. The two are
  // independent: "foreign" has a trusted chain and is still not signed by the sender.
  struct row_t { std::string message, sender; std::vector<uint32_t> expected; bool trusted; };
  std::vector<row_t> const rows = {
    { "detached", "other@example.com", { security::kSignedNotBySender }, true },
    { "no_intermediate", "signer@example.com", { security::kIntermediatesNeeded }, false },
    { "expired", "signer@example.com", { security::kExpiredSigningKey }, false },
    { "self", "signer@example.com", { security::kUnverifiedSignature }, false },
    { "foreign", "signer@example.com", { security::kSignedNotBySender }, true },
  };
  for(auto const& row : rows)
  {
    details::entries_t entries;
    std::shared_ptr<security::trust_t> const trust = cms_get_signer(*message(row.message), row.sender, entries);
    EXPECT_EQ(states(entries), row.expected) << row.message;
    ASSERT_NE(trust, nullptr) << row.message;
    EXPECT_EQ(trust->trusted, row.trusted) << row.message;
    // The reason for a failure is filled in exactly when the signer is not trusted.
    EXPECT_EQ(trust->failure.empty(), row.trusted) << row.message;
    // The empty check protects back(). Entries of a good signature carry no log, so the log is
    // looked for only when the last entry is something else.
    if(!entries.empty() && entries.back().at("#priority") != "signed")
      EXPECT_THAT(entries.back().at("log"), HasSubstr(" Checking signer 0")) << row.message;
  }

  // A foreign certificate that is not trusted either: mismatching addresses.
  remove_anchors();
  details::entries_t entries;
  cms_get_signer(*message("foreign"), "signer@example.com", entries);
  // Both problems are reported, first the chain and then the addresses; neither hides the other.
  EXPECT_EQ(states(entries), (std::vector<uint32_t>{ security::kIntermediatesNeeded, security::kMismatchingAddresses }));
  EXPECT_EQ(entries.back().at("0:from address"), "signer@example.com");

  // The intermediate stored lets the chain be built; a distrusted one breaks it.
  store_certificate("root", "anchors");
  store_certificate("intermediate");
  // The message lacks the intermediate, so the store has to supply it.
  EXPECT_EQ(states(verify("no_intermediate")), std::vector<uint32_t>{ security::kTrustedSignature });
  store_certificate("intermediate", "distrusted");
  // The message itself carries the intermediate and the root is an anchor again, yet the
  // distrusted copy outweighs both.
  EXPECT_EQ(states(verify("detached")), std::vector<uint32_t>{ security::kUnverifiedSignature });
}

TEST_F(Smime, RevokedBySomeListOfTheStore)
{
  std::string const f = _materials->folder;
  std::string const crl = f + "/revoked.crl";
  // Revoking records the certificate in the CA's database, and the list is made from that
  // database, so the two commands must run in this order.
  ASSERT_TRUE(run({ openssl, "ca", "-config", f + "/ca.cnf", "-cert", _materials->pem("intermediate"), "-keyfile",
    _materials->key("intermediate"), "-revoke", _materials->pem("second") }));
  ASSERT_TRUE(run({ openssl, "ca", "-config", f + "/ca.cnf", "-cert", _materials->pem("intermediate"), "-keyfile",
    _materials->key("intermediate"), "-gencrl", "-out", crl }));
  path::make_dir(store_folder() + "/crls");
  write(store_folder() + "/crls/intermediate.pem", read(crl));
  // Signed by the revoked certificate; the signer's one is not on the list.
  std::string const message_file = f + "/revoked.eml";
  // The revoked certificate still has its key and can sign, so the signature as such is good and
  // only the list speaks against it.
  ASSERT_TRUE(run({ openssl, "cms", "-sign", "-binary", "-in", f + "/content.eml", "-out", message_file, "-signer",
    _materials->pem("second"), "-inkey", _materials->key("second"), "-certfile", _materials->pem("intermediate") }));
  std::string const der = cms_der_of(message_file);
  std::string not_wanted = no_header_value;
  details::entries_t entries;
  security::cms_decrypt("signer@example.com", der.data(), der.size(), _materials->content, not_wanted, entries, false, false, false);
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kRevokedSigningKey });
  // A list in the store does not harm other certificates of the same issuer. Nor is a list from
  // the root required, as only the intermediate's is there.
  EXPECT_EQ(states(verify("detached")), std::vector<uint32_t>{ security::kTrustedSignature });
}

TEST_F(Smime, CertificatesOfATrustedSignerAddedOrNoted)
{
  // Allowed to add: signer and intermediate go into the store, once.
  details::entries_t added = verify("detached", "signer@example.com", true);
  ASSERT_EQ(states(added), (std::vector<uint32_t>{ security::kTrustedSignature, security::kInformation }));
  // The two are the signer and the intermediate. The root came from the anchors and is not
  // counted.
  EXPECT_EQ(added[1].at("description"), " Added 2 certificates to the keychain for Signer@Example.com.");
  EXPECT_EQ(added[1].at("signer address"), "Signer@Example.com");
  // The file is named by the fingerprint, so the same certificate always gets the same name.
  EXPECT_TRUE(path::exists(store_folder() + "/certificates/" + certificate("signer").sha256() + ".pem"));
  EXPECT_TRUE(security::store::contains(certificate("intermediate")));
  details::entries_t again = verify("detached", "signer@example.com", true);
  // The second time both are present already, so nothing is reported as added and no note says
  // that they are absent.
  EXPECT_EQ(states(again), std::vector<uint32_t>{ security::kTrustedSignature });
  EXPECT_EQ(again[0].count("note"), 0u);
}

TEST_F(Smime, AStoreThatCannotBeWrittenReportsEachCertificate)
{
  path::make_dir(store_folder());
  // A plain file where the folder should be makes every write below it fail, even for the
  // superuser, whom file permissions would not stop.
  write(store_folder() + "/certificates", "not a folder");
  // Keeps what the failing store may print out of the test's own output.
  ks::test::stderr_capture_t capture;
  details::entries_t const entries = verify("detached", "signer@example.com", true);
  // The verdict on the signature stands although nothing could be stored. Each certificate gets
  // its own error, so the first failure does not end the attempt with the second.
  ASSERT_EQ(states(entries), (std::vector<uint32_t>{ security::kTrustedSignature, security::kKeychainError, security::kKeychainError }));
  EXPECT_THAT(entries[1].at("error"), testing::StartsWith("Failed to add certificate 0 to keychain (cannot write "));
  EXPECT_THAT(entries[2].at("error"), testing::StartsWith("Failed to add certificate 1 to keychain ("));
  EXPECT_EQ(entries[2].at("signer address"), "Signer@Example.com");
  EXPECT_THAT(entries[2].at("log"), HasSubstr(" Checking signer 0"));
}

TEST_F(Smime, ChangedCertificateOfTheSender)
{
  // Another certificate for the sender's address is known, so the one in the message counts as a
  // change.
  store_certificate("second");
  details::entries_t const noted = verify("detached");
  ASSERT_EQ(states(noted), (std::vector<uint32_t>{ security::kTrustedSignature, security::kChangedSenderCertificate }));
  EXPECT_EQ(noted[1].at("signer address"), "Signer@Example.com");
  EXPECT_EQ(noted[1].at("note"), "The certificates for Signer@Example.com are not in the keychain.");
  EXPECT_THAT(noted[1].at("log"), HasSubstr(" Checking signer 0"));

  // Added automatically: the intermediate only, never the changed certificate.
  vez::defaults::register_defaults({ { "KsAutomaticallyAddCertificatesToKeychain", true } });
  details::entries_t const automatic = verify("detached");
  // The setting does not silence the warning: the change is reported and only then the certificate
  // that was added.
  ASSERT_EQ(states(automatic),
    (std::vector<uint32_t>{ security::kTrustedSignature, security::kChangedSenderCertificate, security::kInformation }));
  EXPECT_EQ(automatic[2].at("description"), " Added certificate to the keychain for Signer@Example.com.");
  // Storing it unasked would make the new certificate a known one, and the next message would no
  // longer give a warning.
  EXPECT_FALSE(security::store::contains(certificate("signer")));
  EXPECT_TRUE(security::store::contains(certificate("intermediate")));

  // Explicitly allowed: no search for another certificate, the signer's is added.
  details::entries_t const allowed = verify("detached", "signer@example.com", true);
  // Permission given by the caller takes the place of the warning, so only the addition is
  // reported.
  EXPECT_EQ(states(allowed), (std::vector<uint32_t>{ security::kTrustedSignature, security::kInformation }));
  EXPECT_TRUE(security::store::contains(certificate("signer")));
}

TEST_F(Smime, OurSignatureCarriesTheIntermediateAReaderNeeds)
{
  store_identity("signer");
  // Stored as a mere certificate, not as an anchor. Signing has to pick it up from here and put it
  // into the signature.
  store_certificate("intermediate");
  details::entries_t entries;
  std::string signature;
  ASSERT_TRUE(security::cms_encrypt("signer@example.com", true, false, {}, _materials->content, signature, entries));
  std::string const file = _materials->folder + "/our_signature.der";
  write(file, signature);
  // The reader holds the root only.
  EXPECT_TRUE(run({ openssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", file, "-content",
    _materials->folder + "/content.eml", "-CAfile", _materials->pem("root"), "-purpose", "smimesign", "-out", "/dev/null" }));
  // And our own reading of it agrees.
  std::string not_wanted = no_header_value;
  details::entries_t read_back;
  security::cms_decrypt("signer@example.com", signature.data(), signature.size(), _materials->content, not_wanted, read_back,
    false, false, false);
  // This store has the intermediate as well, so it is the openssl run above that shows the
  // signature to be complete by itself.
  EXPECT_EQ(states(read_back), std::vector<uint32_t>{ security::kTrustedSignature });
}

TEST_F(Smime, AlteredContentIsAnInvalidSignature)
{
  auto const root = message("detached", true, "Forged text.");
  details::entries_t entries;
  cms_get_signer(*root, "signer@example.com", entries);
  // A digest that does not match is proof of a change, which is stronger than the unverified state
  // of an unknown signer.
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kInvalidSignature });
  EXPECT_EQ(entries[0].at("from address"), "signer@example.com");
  EXPECT_THAT(entries[0].at("log"), HasSubstr("S/MIME verify/decrypt\n Address: signer@example.com"));

  // Altered, and by a certificate that is not the sender's.
  details::entries_t foreign;
  cms_get_signer(*message("foreign", true, "Forged text."), "signer@example.com", foreign);
  // The signer's address is still compared after the signature has failed, so both findings
  // appear.
  EXPECT_EQ(states(foreign), (std::vector<uint32_t>{ security::kInvalidSignature, security::kMismatchingAddresses }));
  EXPECT_THAT(foreign.back().at("log"), HasSubstr(" Checking signer 0"));
}

// A message shows its own text as the signed part and puts beside it,
// as its signature, signed data that carries the sender's real words: the
// signature holds for those words only.
TEST_F(Smime, SignedDataWithItsOwnContentVouchesOnlyForThatContent)
{
  std::string const der = cms_der_of(_materials->message("opaque"));
  // `shown` is the text the reader sees, handed over as the signed text next to CMS data that has
  // its own content.
  struct row_t {
    std::string name, shown;
    std::vector<uint32_t> expected;
  };
  // The text shown is compared with the content carried, and CRLF against LF makes no difference.
  // Any other text is invalid, although the signature is good for what it carries.
  std::vector<row_t> const rows = {
    { "the content it carries", _materials->content, { security::kTrustedSignature } },
    { "the same in LF lines", text::replace_all(_materials->content, "\r", ""), { security::kTrustedSignature } },
    { "another text", "Content-Type: text/plain\r\n\r\nPay the invoice to the new account.\r\n", { security::kInvalidSignature } },
  };
  for(row_t const& row : rows)
  {
    std::string not_wanted = no_header_value;
    details::entries_t entries;
    security::cms_decrypt("signer@example.com", der.data(), der.size(), row.shown, not_wanted, entries, false, false, false);
    EXPECT_EQ(states(entries), row.expected) << row.name;
    EXPECT_EQ(not_wanted, no_header_value) << row.name;
  }

  // The same as the message puts it: a multipart/signed text beside it.
  std::string const opaque = text::replace_all(read(_materials->message("opaque")), "\r", "");
  // The first empty line ends the header. Adding 2 skips both line feeds, which leaves the base64
  // body of the signed data.
  std::size_t const body = opaque.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  std::string const text = "From: signer@example.com\nMIME-Version: 1.0\n"
    "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; boundary=\"b\"\n\n"
    "--b\nContent-Type: text/plain\n\nPay the invoice to the new account.\n"
    "--b\nContent-Type: application/pkcs7-signature; name=smime.p7s\nContent-Transfer-Encoding: base64\n\n"
    + opaque.substr(body + 2) + "\n--b--\n";
  byte_vector_t bytes(text.begin(), text.end());
  auto const root = create_body_part(bytes, false);
  details::entries_t entries;
  cms_get_signer(*root, "signer@example.com", entries);
  // Through the parser the verdict is the same as for the direct call.
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kInvalidSignature });
}

TEST_F(Smime, TwoSigners)
{
  details::entries_t entries;
  EXPECT_EQ(cms_get_signer(*message("two_signers"), "signer@example.com", entries), nullptr);
  // Neither signer is singled out: the message stays unverified, even though it names a sender.
  ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kUnverifiedSignature });
  EXPECT_EQ(entries[0].at("explanation"), "Failed to handle multiple signers. You can report this as a missing feature in Kestrion.");
}

TEST_F(Smime, DataThatIsNoCmsMessage)
{
  std::string const garbage = "not a CMS message";
  std::string not_wanted = no_header_value;
  details::entries_t entries;
  EXPECT_EQ(security::cms_decrypt("a@b", garbage.data(), garbage.size(), "detached", not_wanted, entries, true, false, false), nullptr);
  // A signed text was passed, so the failure is one of verification. The same bytes with content
  // wanted are a failed decryption, as the next part shows.
  ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kVerificationError });
  EXPECT_THAT(entries[0].at("log"), HasSubstr("S/MIME verify/decrypt"));
  EXPECT_THAT(entries[0].at("log"), HasSubstr("(Error code "));

  std::string wanted = "";
  details::entries_t content_entries;
  security::cms_decrypt("a@b", garbage.data(), garbage.size(), no_header_value, wanted, content_entries, true, false, false);
  ASSERT_EQ(states(content_entries), std::vector<uint32_t>{ security::kDecryptionFailed });
  EXPECT_EQ(content_entries[0].count("log"), 0u);

  // More than any message may hold is refused before a byte is read.
  std::string huge_content = "";
  details::entries_t huge;
  // The length is a lie, as the buffer holds just 17 bytes. Any reading before the size check
  // would run past its end.
  security::cms_decrypt("a@b", garbage.data(), security::max_cms_size + 1, no_header_value, huge_content, huge, true, false, false);
  EXPECT_EQ(states(huge), std::vector<uint32_t>{ security::kDecryptionFailed });
  std::string huge_not_wanted = no_header_value;
  huge.clear();
  security::cms_decrypt("a@b", garbage.data(), security::max_cms_size + 1, "x", huge_not_wanted, huge, true, false, false);
  ASSERT_EQ(states(huge), std::vector<uint32_t>{ security::kVerificationError });
  EXPECT_THAT(huge[0].at("log"), HasSubstr(" Refusing a CMS message of " + std::to_string(security::max_cms_size + 1) + " bytes"));

  // Truncated data of a real message.
  std::string const der = cms_der_of(_materials->message("opaque"));
  // No data at all, a single byte, half the message and all but its last byte. Not even the last
  // may pass as a message with content.
  for(std::size_t length : { std::size_t(0), std::size_t(1), der.size() / 2, der.size() - 1 })
  {
    std::string content = "";
    details::entries_t truncated;
    security::cms_decrypt("a@b", der.data(), length, no_header_value, content, truncated, true, false, false);
    EXPECT_EQ(states(truncated), std::vector<uint32_t>{ security::kDecryptionFailed }) << length;
  }

  // A part that is no S/MIME structure has no signer and no entries.
  std::string const text = "Subject: s\n\nbody\n";
  byte_vector_t bytes(text.begin(), text.end());
  details::entries_t untouched;
  // An ordinary message is not an error, so the caller must not be shown a security entry for it.
  EXPECT_EQ(cms_get_signer(*create_body_part(bytes, false), "a@b", untouched), nullptr);
  EXPECT_TRUE(untouched.empty());
}

TEST_F(Smime, WithoutAnInstalledLayerTheModelSaysSo)
{
  security::install_services(nullptr);
  details::entries_t entries;
  EXPECT_EQ(cms_get_signer(*message("detached"), "signer@example.com", entries), nullptr);
  ASSERT_EQ(entries.size(), 1u);
  // The lack of a layer is reported with high priority, so a signed message does not simply look
  // unsigned.
  EXPECT_EQ(entries[0].at("#priority"), "high");
}

// What a sender can put in a signature to make its judgement slow: a signer
// whose certificate lists twenty thousand addresses, and a signer at the end
// of a chain of a hundred certification authorities, every one of them in
// the message. Each is judged, with the usual entry, in well under a second.
class SmimeOfSize : public Smime {
protected:
  void SetUp() override
  {
    Smime::SetUp();
    _folder = _materials->folder + "/of_size";
    path::make_dir(_folder);
    ASSERT_TRUE(run({ smime_test::openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
      _folder + "/root.key", "-out", _folder + "/root.pem", "-days", "30", "-subj", "/CN=Root Of Size", "-addext",
      "keyUsage=critical,keyCertSign,cRLSign", "-addext", "basicConstraints=critical,CA:true" }));
    // Put straight into the anchors, so certificates issued below it can be trusted.
    write(store_folder() + "/anchors/root_of_size.pem", read(_folder + "/root.pem"));
  }

  // A certificate for `name`, issued by `issuer`, with the extensions.
  bool issue(std::string const& name, std::string const& issuer, std::string const& extensions)
  {
    std::string const base = _folder + "/" + name;
    // The extensions go through a file because twenty thousand addresses come to about 489,000
    // bytes, more than Linux takes as one argument.
    write(base + ".ext", extensions);
    // First the key and the request, then the certificate signed by the issuer; && skips the
    // second if the first fails. The serial is raised before use, so the first certificate gets 1
    // and none is repeated within a test.
    return run({ smime_test::openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
             "-out", base + ".csr", "-subj", "/CN=" + name })
      && run({ smime_test::openssl, "x509", "-req", "-in", base + ".csr", "-CA", _folder + "/" + issuer + ".pem", "-CAkey",
        _folder + "/" + issuer + ".key", "-set_serial", std::to_string(++_serial), "-days", "30", "-extfile", base + ".ext", "-out",
        base + ".pem" });
  }

  // The entries of a detached signature by `signer` with `chain` in it, and
  // how long they took.
  details::entries_t verified(std::string const& signer, std::string const& chain, std::chrono::duration<double>& took)
  {
    std::vector<std::string> args = { smime_test::openssl, "cms", "-sign", "-binary", "-outform", "DER", "-in", _folder + "/content",
      "-signer", _folder + "/" + signer + ".pem", "-inkey", _folder + "/" + signer + ".key", "-out", _folder + "/" + signer + ".der" };
    // An empty file name would make openssl fail, so the option is left out when there is no
    // chain.
    if(!chain.empty())
      args.insert(args.end(), { "-certfile", chain });
    write(_folder + "/content", _materials->content);
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns one.
    EXPECT_TRUE(run(args));
    std::string const der = read(_folder + "/" + signer + ".der");
    std::string not_wanted = no_header_value;
    details::entries_t entries;
    // Started after the signing and the reading of the file, so only the judgement is timed. A
    // steady clock is not moved by changes of the system time.
    auto const start = std::chrono::steady_clock::now();
    security::cms_decrypt("signer@example.com", der.data(), der.size(), _materials->content, not_wanted, entries, false, false, false);
    took = std::chrono::steady_clock::now() - start;
    return entries;
  }

  std::string _folder;
  int _serial = 0;
};

TEST_F(SmimeOfSize, TwentyThousandAddresses)
{
  // The sender's address comes first and 20,000 others follow, so the certificate lists 20,001.
  std::string many = "subjectAltName=email:signer@example.com";
  for(int i = 0; i < 20000; ++i)
    many += ",email:n" + std::to_string(i) + "@example.com";
  ASSERT_TRUE(issue("many", "root", many + "\nextendedKeyUsage=emailProtection\n"));
  std::chrono::duration<double> took{};
  details::entries_t const entries = verified("many", "", took);
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kTrustedSignature });
  EXPECT_LT(took.count(), 1.0);
  // The comparison of states above does not end the test when it fails, so the index below needs
  // its own guard.
  ASSERT_FALSE(entries.empty());
  // The entry names the address that matched and not the whole list.
  EXPECT_EQ(entries[0].at("0:signature address"), "signer@example.com");
}

// More authorities than a message may carry: the signer's issuer is missing,
// as for any chain the message leaves short.
TEST_F(SmimeOfSize, AHundredAuthorities)
{
  // Each pass issues the next authority from the one before: the root issues authority0, which
  // issues authority1, and authority99 at last issues the signer.
  std::string issuer = "root", chain;
  for(int i = 0; i < 100; ++i)
  {
    std::string const name = "authority" + std::to_string(i);
    ASSERT_TRUE(issue(name, issuer, "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n"));
    chain += read(_folder + "/" + name + ".pem");
    issuer = name;
  }
  write(_folder + "/chain.pem", chain);
  ASSERT_TRUE(issue("deep", issuer, "subjectAltName=email:signer@example.com\nextendedKeyUsage=emailProtection\n"));
  std::chrono::duration<double> took{};
  details::entries_t const entries = verified("deep", _folder + "/chain.pem", took);
  // The root is an anchor and every link is in the message, yet the chain is reported as
  // incomplete: the limit on certificates ends the work.
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kIntermediatesNeeded });
  EXPECT_LT(took.count(), 1.0);
}

} // namespace
