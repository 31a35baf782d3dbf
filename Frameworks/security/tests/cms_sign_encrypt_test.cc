// S/MIME signing and encryption of outgoing content with throw-away keys
// (smime_identities.h), checked by the openssl command: what we sign must
// verify, what we encrypt must decrypt for each recipient and for the
// sender; what cannot be done fails with an entry and leaves no output.
#include "smime_identities.h"

#include <security/cms_sign_encrypt.h>
#include <security/security_state.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <test_support/certificates.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

std::string const openssl = "/usr/bin/openssl";
// 8-bit characters, CRLF line ends and a space before the last one: any rewriting of the text on
// its way would show, as the tests compare byte for byte. The literal is split before the "e"
// because a hexadecimal escape would otherwise take that letter in as a further digit.
std::string const content = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                            "Gr\xC3\xBC\xC3\x9F" "e,\r\nsecond line \r\n";

// Gives each test the shared keys, a store filled from them and a work folder in which files are
// passed to the openssl command. The keys are only borrowed; the store and the folder belong to
// the test and go in TearDown.
class SmimeOut : public testing::Test {
protected:
  void SetUp() override
  {
    _keys = ks::test::smime_identities();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use _keys
    // without checking it.
    ASSERT_NE(_keys, nullptr) << "openssl could not make the test keys";
    _store = std::make_unique<ks::test::smime_store_t>(*_keys);
    _work = ks::test::make_temp_dir("ks-smime-out");
    write(_work + "/content", content);
  }

  void TearDown() override
  {
    _store.reset();
    ks::test::remove_tree(_work);
  }

  static void write(std::string const& path, std::string const& text)
  {
    // Binary mode keeps the line ends as they are. The temporary stream closes at the end of the
    // statement, so the file is complete before openssl reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Reduces the entries to their states in order, so a test can compare number, kind and sequence
  // at once. An entry without a state makes at() throw and fails the test.
  std::vector<uint32_t> states(details::entries_t const& entries)
  {
    std::vector<uint32_t> result;
    for(auto const& entry : entries)
      result.push_back(std::stoul(entry.at("#security_state")));
    return result;
  }

  // What openssl decrypts out of `der` with the key; empty when it cannot.
  std::string decrypted(std::string const& der, std::string const& certificate, std::string const& key)
  {
    write(_work + "/message.der", der);
    // Output left by an earlier call would otherwise pass for the result of this one.
    std::remove((_work + "/out").c_str());
    if(!ks::test::run_program({ openssl, "cms", "-decrypt", "-binary", "-inform", "DER", "-in", _work + "/message.der",
         "-recip", certificate, "-inkey", key, "-out", _work + "/out" }))
      return std::string();
    return ks::test::read_text_file(_work + "/out");
  }

  ks::test::smime_identities_t const* _keys = nullptr;
  std::unique_ptr<ks::test::smime_store_t> _store;
  std::string _work;
};

TEST_F(SmimeOut, SignatureVerifiesWithOpenssl)
{
  details::entries_t entries;
  std::string output;
  ASSERT_TRUE(security::cms_encrypt("me@example.org", true, false, {}, content, output, entries));
  ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kSigned });
  EXPECT_EQ(entries[0].at("#priority"), "signed");
  EXPECT_EQ(entries[0].at("sender"), "me@example.org");
  // The entry shows the address as the certificate spells it, while "sender" keeps the caller's
  // spelling.
  EXPECT_EQ(entries[0].at("Certificate addresses"), "Me@Example.org");
  EXPECT_EQ(entries[0].at("Fingerprint (SHA-256)").size(), 64u);
  // A log is attached to failures only; a good signature comes without one.
  EXPECT_EQ(entries[0].count("log"), 0u);

  write(_work + "/signature.der", output);
  std::string const verify = _work + "/verified";
  // The signature is detached, so the signed text is handed over with -content. Only the root is
  // given as trusted. The arguments are kept to run the same check again on changed content.
  std::vector<std::string> const args = { openssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", _work + "/signature.der",
    "-content", _work + "/content", "-CAfile", _keys->root, "-purpose", "smimesign", "-out", verify };
  ASSERT_TRUE(ks::test::run_program(args));
  EXPECT_EQ(ks::test::read_text_file(verify), content);
  // The digest is SHA-256 whatever the library's default.
  ASSERT_TRUE(ks::test::run_program({ openssl, "cms", "-cmsout", "-print", "-inform", "DER", "-in", _work + "/signature.der" },
    _work + "/printed"));
  EXPECT_THAT(ks::test::read_text_file(_work + "/printed"), testing::HasSubstr("algorithm: sha256"));

  // Changed content no longer verifies: the signature covers these bytes.
  write(_work + "/content", content + "x");
  // Nothing but the content file differs from the run that succeeded, so the failure is due to the
  // content.
  EXPECT_FALSE(ks::test::run_program(args));
}

TEST_F(SmimeOut, EncryptionDecryptsForRecipientsAndSender)
{
  details::entries_t entries;
  std::string output;
  // The sender among the recipients is not searched again; the expired
  // certificate is used with an entry saying so.
  ASSERT_TRUE(security::cms_encrypt("me@example.org", false, true, { "You@Example.net", "me@example.org", "old@example.net" },
    content, output, entries));
  // The warning about the old certificate comes while recipients are looked up, ahead of the entry
  // for the finished encryption.
  ASSERT_EQ(states(entries), (std::vector<uint32_t>{ security::kExpiredEncryptionCertificate, security::kEncrypted }));
  EXPECT_EQ(entries[0].at("address"), "old@example.net");
  EXPECT_EQ(entries[1].at("#priority"), "encrypted");
  // Recipients are listed as the caller wrote and ordered them, the certificates below as they
  // were collected.
  EXPECT_EQ(entries[1].at("0:recipients"), "You@Example.net, me@example.org, old@example.net");
  std::vector<std::string> const lines = text::split(entries[1].at("certificates"), "\n");
  // Three lines for three recipients: the sender's certificate comes first, although the sender is
  // second in the list, and is not repeated.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::StartsWith("Addresses: Me@Example.org, Fingerprint (SHA-256): "));
  EXPECT_THAT(lines[1], testing::StartsWith("Addresses: you@example.net, "));

  EXPECT_EQ(decrypted(output, _keys->you_certificate, _keys->you_key), content);
  EXPECT_EQ(decrypted(output, _keys->me_certificate, _keys->me_key), content);
  EXPECT_EQ(decrypted(output, _keys->old_certificate, _keys->old_key), content);

  // Only the sender: encrypted to the sender's certificate alone.
  entries.clear();
  ASSERT_TRUE(security::cms_encrypt("me@example.org", false, true, { "me@example.org" }, content, output, entries));
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kEncrypted });
  EXPECT_EQ(decrypted(output, _keys->me_certificate, _keys->me_key), content);
  // The key of someone who is no recipient opens nothing; decrypted() then returns an empty
  // string.
  EXPECT_EQ(decrypted(output, _keys->you_certificate, _keys->you_key), "");

  // Differing only in letter case is another recipient: searched, and found
  // among the user's own certificates.
  entries.clear();
  ASSERT_TRUE(security::cms_encrypt("me@example.org", false, true, { "Me@Example.org" }, content, output, entries));
  ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kEncrypted });
  std::vector<std::string> const twice = text::split(entries[0].at("certificates"), "\n");
  ASSERT_EQ(twice.size(), 2u);
  // The same certificate twice, once for the sender and once for the recipient found by the
  // search: duplicates are not removed.
  EXPECT_EQ(twice[0], twice[1]);
}

TEST_F(SmimeOut, FailuresLeaveNoOutput)
{
  // One failing call: who sends, whether it signs or encrypts, and the single state and the piece
  // of log expected from it.
  struct row_t {
    std::string name, sender;
    bool sign;
    std::vector<std::string> recipients;
    uint32_t state;
    std::string in_log;
  };
  // The sender matters for encryption too, since the message is also encrypted to the sender. One
  // recipient without a usable certificate fails the whole message, even next to one who has it.
  std::vector<row_t> const rows = {
    { "no sender", no_header_value, false, { "you@example.net" }, security::kEncryptionFailed, " Unexpectedly no sender provided" },
    { "no sender signing", no_header_value, true, {}, security::kSigningFailed, " Unexpectedly no sender provided" },
    { "sender without identity", "you@example.net", true, {}, security::kSigningFailed, "S/MIME sign" },
    { "unknown recipient", "me@example.org", false, { "you@example.net", "nobody@example.com" }, security::kEncryptionFailed,
      " No certificate for nobody@example.com" },
    { "untrusted recipient", "me@example.org", false, { "stranger@example.net" }, security::kEncryptionFailed,
      " No certificate for stranger@example.net" },
  };
  for(auto const& row : rows)
  {
    details::entries_t entries;
    // A marker and not an empty string, so that clearing the output on failure would be noticed as
    // well as writing to it.
    std::string output = "untouched";
    // Each row does one thing only: it encrypts exactly when it does not sign.
    EXPECT_FALSE(security::cms_encrypt(row.sender, row.sign, !row.sign, row.recipients, content, output, entries)) << row.name;
    EXPECT_EQ(output, "untouched") << row.name;
    ASSERT_EQ(states(entries), std::vector<uint32_t>{ row.state }) << row.name;
    EXPECT_NE(entries[0].at("#priority"), row.sign ? "signed" : "encrypted") << row.name;
    EXPECT_THAT(entries[0].at("log"), testing::StartsWith(row.sign ? "S/MIME sign" : "S/MIME encrypt")) << row.name;
    EXPECT_THAT(entries[0].at("log"), testing::HasSubstr(row.in_log)) << row.name;
    if(row.sign)
      EXPECT_EQ(entries[0].at("sender"), row.sender) << row.name;
    else if(!row.recipients.empty())
      EXPECT_EQ(entries[0].count("0:recipients"), 1u) << row.name;
  }

  // No recipients: the data is encrypted for nobody, and reading it back, as
  // every encryption is, fails.
  {
    details::entries_t entries;
    std::string output = "untouched";
    EXPECT_FALSE(security::cms_encrypt("me@example.org", false, true, {}, content, output, entries));
    EXPECT_EQ(output, "untouched");
    // Reading the result back reports its own failure first, then the encryption as a whole is
    // reported as failed.
    ASSERT_EQ(states(entries), (std::vector<uint32_t>{ security::kDecryptionFailed, security::kEncryptionFailed }));
    EXPECT_THAT(entries[1].at("log"), testing::HasSubstr("\n Unable to decrypt/verify the encrypted data"));
    // With nothing to list, the fields are left out and not written empty.
    EXPECT_EQ(entries[1].count("0:recipients"), 0u);
    EXPECT_EQ(entries[1].count("certificates"), 0u);
  }

  // Without a trust anchor for the run's root nobody can sign.
  _store->remove_anchors();
  details::entries_t entries;
  std::string output;
  // The very call that succeeds in the first test, so the missing anchor alone makes the
  // difference.
  EXPECT_FALSE(security::cms_encrypt("me@example.org", true, false, {}, content, output, entries));
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kSigningFailed });
}

} // namespace
