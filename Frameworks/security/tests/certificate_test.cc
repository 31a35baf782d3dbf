// Certificates made by the openssl command: their addresses, fingerprints and
// serials read back as openssl prints them, their scores for an address and
// a purpose, and the choice among scored candidates.
#include "smime_fixture.h"

#include <security/certificate.h>
#include <security/certificate_store.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <openssl/cmserr.h>
#include <openssl/err.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace smime_test;

// What `openssl x509 -<option>` prints after "=".
std::string printed(std::string const& name, std::vector<std::string> const& options)
{
  materials_t const* m = materials();
  // The file is named after the first option without its dash: "-fingerprint" for "signer" gives
  // signer.fingerprint.txt.
  std::string const out = m->folder + "/" + name + "." + options[0].substr(1) + ".txt";
  std::vector<std::string> args = { openssl, "x509", "-noout", "-in", m->pem(name) };
  args.insert(args.end(), options.begin(), options.end());
  // The text returned on failure is no hexadecimal number, so the comparison in the test fails and
  // shows the reason.
  if(!run(args, out))
    return "openssl failed";
  std::string text = read(out);
  // Keeps what follows the first "=". Without one, find gives npos, npos + 1 wraps to 0 and the
  // whole text stays.
  text = text.substr(text.find('=') + 1);
  std::string result;
  for(char ch : text)
  {
    // Our own strings have no separators: "AB:CD" and a line end become "ABCD".
    if(ch != ':' && ch != '\n')
      result += ch;
  }
  return result;
}

class Certificates : public Store {};

TEST_F(Certificates, SerialsAndFingerprintsAsOpensslPrintsThem)
{
  for(std::string const name : { "root", "signer", "expired", "capitals" })
  {
    // The local variable hides the fixture's method of the same name, even within its own
    // initializer, so the call needs this->.
    cf::certificate_t const certificate = this->certificate(name);
    ASSERT_TRUE(certificate) << name;
    EXPECT_EQ(certificate.serial(), printed(name, { "-serial" })) << name;
    EXPECT_EQ(certificate.sha256(), printed(name, { "-fingerprint", "-sha256" })) << name;
    EXPECT_EQ(cf::certificate_t::from_der(certificate.der()).sha256(), certificate.sha256());
  }
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(certificate("signer").sha256().size(), 64u);

  // An empty certificate answers with placeholders and does not crash, so callers may log it
  // without asking first.
  cf::certificate_t const none;
  EXPECT_EQ(none.serial(), "<no certificate>");
  EXPECT_EQ(none.sha256(), no_header_value);
  EXPECT_TRUE(none.addresses().empty());
  EXPECT_FALSE(cf::certificate_t::from_der("not DER"));
  EXPECT_FALSE(cf::certificate_t::from_der(std::string(security::max_certificate_size + 1, '\x30')));
  // The failed parses above must leave nothing in OpenSSL's error queue, or a later failure would
  // be reported with their error.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certificates, IdentitiesNeedTheirOwnKey)
{
  std::string const pem = read(_materials->pem("signer"));
  EXPECT_TRUE(cf::certificate_t::from_pem(pem + read(_materials->key("signer")), true).has_private_key());
  // A readable key is not enough: it has to belong to the certificate it follows.
  EXPECT_FALSE(cf::certificate_t::from_pem(pem + read(_materials->key("foreign")), true).has_private_key());
  // With false the key in the same text is left alone, and the result is a plain certificate.
  EXPECT_FALSE(cf::certificate_t::from_pem(pem + read(_materials->key("signer")), false).has_private_key());
  // A key protected by a pass phrase is never asked for.
  std::string const locked = _materials->folder + "/locked.key";
  // OpenSSL's default callback would ask for the pass phrase at the terminal and hold up the
  // program.
  ASSERT_TRUE(run({ openssl, "pkey", "-in", _materials->key("signer"), "-aes256", "-passout", "pass:secret", "-out", locked }));
  EXPECT_FALSE(cf::certificate_t::from_pem(pem + read(locked), true).has_private_key());
}

TEST_F(Certificates, AddressesAndTheirAnalysis)
{
  // `expected` is a sum of bits and `addresses` is the certificate's own spelling, whatever
  // address was asked for. A match adds 8: "signer" gives 1 for another address and 1 + 8 + 16 =
  // 25 for its own. A tag after "+" is not stripped, so such an address counts as a different one.
  struct row_t { std::string certificate, address; unsigned expected; std::vector<std::string> addresses; };
  std::vector<row_t> const rows = {
    // No alternative names: the subject's address in any letter case.
    { "capitals", "capital@example.org", 9, { "Capital@Example.ORG" } },
    { "capitals", "capital+tag@example.org", 1, { "Capital@Example.ORG" } },
    // Critical alternative names exclude every other address.
    { "foreign", "signer@example.com", 0, { "someone@else.org" } },
    { "foreign", "SOMEONE@else.org", 1 + 8 + 16, { "someone@else.org" } },
    { "other_names", "x@example.org", 0, {} },
    // Not critical: other addresses keep 1.
    { "signer", "other@example.com", 1, { "Signer@Example.com" } },
    { "signer", "signer@example.com", 1 + 8 + 16, { "Signer@Example.com" } },
    { "self", "signer@example.com", 1 + 8, { "signer@example.com" } },
    { "nameless", "signer@example.com", 1, {} },
  };
  for(auto const& row : rows)
  {
    // A fresh list for each row, so addresses gathered for an earlier certificate cannot take part
    // in the comparison. The list is filled even where the result is 0, as the first row of
    // "foreign" shows.
    std::vector<std::string> addresses;
    EXPECT_EQ(security::analyze_certificate_addresses(certificate(row.certificate), row.address, addresses), row.expected)
      << row.certificate << " " << row.address;
    EXPECT_EQ(addresses, row.addresses) << row.certificate;
    EXPECT_EQ(certificate(row.certificate).addresses(), row.addresses) << row.certificate;
  }
  std::vector<std::string> addresses;
  // Raw bytes that cannot be parsed score 0, the same as a certificate that excludes the address.
  EXPECT_EQ(security::analyze_certificate_addresses(std::string("not DER"), "a@b", addresses), 0u);
}

TEST_F(Certificates, ScoresForAPurpose)
{
  struct row_t { std::string certificate; security::key_usage_t usage; security::certificate_match_t expected; };
  std::vector<row_t> const rows = {
    { "recipient", security::kKeyEncipherment, 1 + 2 + 4 + 8 + 16 },
    { "recipient", security::kDigitalSignature, 0 },
    { "sign_only", security::kKeyEncipherment, 0 },
    { "sign_only", security::kDigitalSignature, 1 + 2 + 4 + 8 + 16 },
    // Both usages: fits either purpose without the exact-fit bonus.
    { "both_usages", security::kKeyEncipherment, 1 + 8 + 16 },
    { "server", security::kKeyEncipherment, 0 },
    { "any_purpose", security::kKeyEncipherment, 1 + 8 + 16 },
    // Names not critical: another address is not excluded, and not matched.
    { "signer", security::kKeyEncipherment, 1 + 4 },
  };
  // The address is the same for every row, so the scores differ through the certificate and the
  // usage alone. Fitting only the purpose asked for is worth 2 + 4: 31 for "recipient" against 25
  // for "both_usages".
  for(auto const& row : rows)
  {
    EXPECT_EQ(security::certificate_match(certificate(row.certificate), "Recipient@Example.org", row.usage), row.expected)
      << row.certificate << " " << row.usage;
  }
  EXPECT_EQ(security::certificate_match(cf::certificate_t(), "a@b", security::kKeyEncipherment), 0u);
}

TEST_F(Certificates, TheBestOfTheCandidates)
{
  cf::certificate_t const a = certificate("recipient"), b = certificate("both_usages"), c = certificate("any_purpose");
  security::log_t log;
  // The scores are taken as given, not worked out again: "recipient" comes with 9 here and loses
  // to 27.
  EXPECT_EQ(security::get_best_certificate({ { 9, a }, { 27, b }, { 9, c } }, log).sha256(), b.sha256());
  // The log lists the candidates in the order they were passed, not by rank.
  EXPECT_EQ(log, (security::log_t{ "Found 3 valid identity candidates", "   Score: 9", "   Score: 27", "   Score: 9" }));
  // On equal scores the first candidate stays, so the order in which a caller collects them
  // matters.
  EXPECT_EQ(security::get_best_certificate({ { 9, a }, { 9, c } }, log).sha256(), a.sha256());
  log.clear();
  EXPECT_FALSE(security::get_best_certificate({}, log));
  EXPECT_TRUE(log.empty());

  EXPECT_TRUE(security::not_an_error(true, "x", log));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(security::not_an_error(false, " Step", log));
  // A failed step is logged even when OpenSSL has queued no error; the code is then 0.
  EXPECT_EQ(log, security::log_t{ " Step: Unknown error. (Error code 0.)" });
  // Puts a known error into the queue, so the logged text can be foretold.
  ERR_raise(ERR_LIB_CMS, CMS_R_NO_SIGNERS);
  EXPECT_FALSE(security::not_an_error(false, " Step", log));
  EXPECT_THAT(log.back(), testing::StartsWith(" Step: error:"));
  EXPECT_THAT(log.back(), testing::HasSubstr("no signers (Error code "));
  // Reporting also empties the queue, so the next failing step does not repeat this error.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certificates, TheStoreIsReadAgainWhenItChanges)
{
  auto const first = security::store::contents();
  // Equal pointers: without a change the same snapshot is handed out and the folder is not parsed
  // again.
  EXPECT_EQ(first, security::store::contents());
  ASSERT_EQ(first->anchors.size(), 1u);
  EXPECT_TRUE(first->certificates.empty());

  store_certificate("signer");
  auto const second = security::store::contents();
  // Writing a file is enough to get a new snapshot; nobody has to tell the store about it.
  EXPECT_NE(first, second);
  ASSERT_EQ(second->certificates.size(), 1u);
  EXPECT_TRUE(security::store::contains(certificate("signer")));
  EXPECT_FALSE(security::store::contains(certificate("foreign")));

  std::string error;
  // Adding a known certificate has a result of its own, distinct from 0 for one newly added.
  EXPECT_EQ(security::store::add_certificate(certificate("signer"), error), security::store::kAlreadyPresent);
  EXPECT_EQ(security::store::add_certificate(certificate("foreign"), error), 0);
  EXPECT_TRUE(security::store::contains(certificate("foreign")));

  // Junk and oversized files are passed over.
  write(store_folder() + "/certificates/junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  write(store_folder() + "/certificates/huge.pem", std::string(2 << 20, 'A'));
  // Still "signer" and "foreign". A bad file neither counts nor keeps the good ones from being
  // read.
  EXPECT_EQ(security::store::contents()->certificates.size(), 2u);
}

} // namespace
