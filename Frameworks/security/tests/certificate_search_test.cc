// The certificate to encrypt to and the identity to sign with, found in a
// store of openssl-made certificates: scores, trust, dates, the security
// address map and the store's preferences.
#include "smime_fixture.h"

#include <security/address_map.h>
#include <security/certificate_search.h>
#include <security/certificate_store.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace smime_test;
using testing::Contains;

// Fixture for the searches by address. The intermediate goes into the store for each test, and the
// address map starts out reset. A test then adds its candidates, optionally writes a map or a
// preference, and compares SHA-256 fingerprints to see which certificate was chosen. The log is
// compared as well, because it alone shows the score behind a choice.
class Search : public Store {
protected:
  void SetUp() override
  {
    Store::SetUp();
    // The map is reached through free functions and not through the fixture, so an entry made by
    // one test would steer the searches of the next. It is reset on both sides of a test for that
    // reason.
    security::reset_gpg_smime_map();
    // A search has no message that could bring the intermediate along, so the chain from a leaf to
    // the root has to be completed from the store.
    store_certificate("intermediate");
  }
  void TearDown() override
  {
    security::reset_gpg_smime_map();
    Store::TearDown();
  }

  // Writes a map of exactly one entry and loads it. The value under "serial" may be a serial
  // number or a SHA-256 fingerprint; the tests pass both.
  void map(std::string const& address, std::string const& serial)
  {
    // The map file lies beside the store folder, not inside it, and setup_gpg_smime_map is given
    // that parent folder.
    std::string const support = path::parent(store_folder());
    path::set_content(support + "/Security.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>map</key><array><dict>"
      "<key>address</key><string>" + address + "</string><key>serial</key><string>" + serial + "</string>"
      "</dict></array></dict></plist>\n");
    security::setup_gpg_smime_map(support);
  }

  // Replaces the whole preferences file with one table holding one address, so an earlier
  // preference does not survive a second call. The certificate is named by its fingerprint.
  void prefer(std::string const& table, std::string const& address, std::string const& name)
  {
    path::set_content(store_folder() + "/preferred.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + table + "</key><dict>"
      "<key>" + address + "</key><string>" + certificate(name).sha256() + "</string></dict></dict></plist>\n");
  }

  // Returns the fingerprint of the certificate found. An empty certificate has no_header_value for
  // a fingerprint, so a search without a result can be compared in the same way.
  std::string recipient(std::string const& address, bool valid_date, bool trusted_only)
  {
    security::log_t log;
    return security::find_recipient_certificate(address, valid_date, trusted_only, log).sha256();
  }

  std::string sha(std::string const& name) const { return certificate(name).sha256(); }
};

TEST_F(Search, TheBestTrustedRecipientCertificate)
{
  for(std::string const name : { "recipient", "both_usages", "any_purpose", "server", "sign_only", "signer" })
    store_certificate(name);
  security::log_t log;
  cf::certificate_t const found = security::find_recipient_certificate("Recipient@Example.ORG", true, true, log);
  EXPECT_EQ(found.sha256(), sha("recipient"));
  // Candidates: those that can encrypt to the address and are trusted for
  // S/MIME encryption ("any purpose" is not e-mail protection to OpenSSL).
  EXPECT_THAT(log, Contains("Found 2 valid identity candidates"));
  // The full score, 1 + 2 + 4 + 8 + 16 = 31. The other candidate, both_usages, gets 1 + 8 + 16 =
  // 25 because it fits either purpose, and so loses.
  EXPECT_THAT(log, Contains("   Score: 31"));
  EXPECT_EQ(log.back(), " Recipient certificate selected (" + sha("recipient") + ")");

  // Without an anchor nothing is trusted.
  remove_anchors();
  EXPECT_EQ(recipient("recipient@example.org", true, true), no_header_value);
  EXPECT_EQ(recipient("recipient@example.org", true, false), sha("recipient"));
  // Dropping the date and trust conditions does not loosen the address: someone else's certificate
  // is still no candidate.
  EXPECT_EQ(recipient("nobody@example.org", false, false), no_header_value);
}

TEST_F(Search, AnExpiredRecipientCertificateOnlyWithoutTheDate)
{
  store_certificate("expired_recipient");
  EXPECT_EQ(recipient("recipient@example.org", true, true), no_header_value);
  EXPECT_EQ(recipient("recipient@example.org", false, true), sha("expired_recipient"));
  EXPECT_EQ(recipient("recipient@example.org", false, false), sha("expired_recipient"));
}

TEST_F(Search, TheAddressMapDecides)
{
  store_certificate("recipient");
  store_certificate("expired_recipient");
  std::string const serial = certificate("expired_recipient").serial();
  map("recipient@example.org", serial);
  security::log_t log;
  cf::certificate_t const found = security::find_recipient_certificate("Recipient@example.org", true, true, log);
  // A date was asked for and a valid certificate is in the store, yet the mapped one wins although
  // it has expired.
  EXPECT_EQ(found.sha256(), sha("expired_recipient"));
  // 64 lies above 31, the most that address and usage can add up to, so a mapped certificate
  // cannot be outscored by them.
  EXPECT_THAT(log, Contains("   Score: 64"));

  // By fingerprint too; in lower case nothing matches.
  map("recipient@example.org", sha("recipient"));
  EXPECT_EQ(recipient("recipient@example.org", true, true), sha("recipient"));
  // The earlier entries are dropped first, so the lower-case fingerprint is the only one the
  // search can meet.
  security::reset_gpg_smime_map();
  map("recipient@example.org", text::lowercase(sha("recipient")));
  // A map entry that matches nothing does not fall back to the ordinary search, which would have
  // found "recipient".
  EXPECT_EQ(recipient("recipient@example.org", true, true), no_header_value);
}

TEST_F(Search, APreferredCertificateIsTakenAsItIs)
{
  store_certificate("recipient");
  store_certificate("expired_recipient");
  prefer("certificates", "recipient@example.org", "expired_recipient");
  security::log_t log;
  EXPECT_EQ(security::find_recipient_certificate("recipient@example.org", true, true, log).sha256(), sha("expired_recipient"));
  // 32 is just above the best ordinary score of 31 and below the 64 of a mapped certificate.
  EXPECT_THAT(log, Contains("   Score: 32"));
}

TEST_F(Search, TheUsersIdentity)
{
  // Stored without its private key, as the last argument asks, so the certificate is there but
  // cannot serve as an identity.
  store_identity("signer", 0600, false);
  security::log_t log;
  EXPECT_FALSE(security::find_identity_certificate("signer@example.com", true, log));
  EXPECT_THAT(log, Contains("    Skipping identity since it has no private key"));

  store_identity("signer");
  store_identity("expired");
  store_identity("foreign");
  for(bool signing : { true, false })
  {
    log.clear();
    cf::certificate_t const found = security::find_identity_certificate("signer@example.com", signing, log);
    EXPECT_EQ(found.sha256(), sha("signer")) << signing;
    EXPECT_TRUE(found.has_private_key());
    EXPECT_EQ(log.back(), " Identity certificate selected (" + sha("signer") + ")");
  }

  // The map ties the address to the expired identity, which is then taken.
  map("signer@example.com", certificate("expired").serial());
  log.clear();
  EXPECT_EQ(security::find_identity_certificate("signer@example.com", true, log).sha256(), sha("expired"));
  // The identity search keeps the letter case of the address for the map.
  log.clear();
  EXPECT_EQ(security::find_identity_certificate("Signer@example.com", true, log).sha256(), sha("signer"));

  security::reset_gpg_smime_map();
  // The names in "foreign" do not include this address, so only the preference can lead to it.
  prefer("signing identities", "signer@example.com", "foreign");
  log.clear();
  EXPECT_EQ(security::find_identity_certificate("signer@example.com", true, log).sha256(), sha("foreign"));
  // The preference stands in the table for signing, so the search for the other purpose still
  // picks by score.
  EXPECT_EQ(security::find_identity_certificate("signer@example.com", false, log).sha256(), sha("signer"));
}

} // namespace
