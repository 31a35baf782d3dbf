// Signers of S/MIME messages made by the openssl command: a root, an
// intermediate and user certificates issued for the test run, messages signed
// detached and opaque, with and without the intermediate, by an expired, a
// self-signed and a foreign certificate, altered after signing, signed twice
// and encrypted; the signer asked of the message model (`cms_get_signer`)
// through the installed security layer.
#include <security/cms.h>
#include <security/security_state.h>
#include <security/services.h>
#include <VezMIME/body_part.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <test_support/certificates.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string const openssl = "/usr/bin/openssl";

struct materials_t {
  std::string folder;
  std::string root;
  std::string intermediate;
  std::string content; // a MIME entity, the signed text
  std::map<std::string, std::string> messages; // name to file
};

void write(std::string const& path, std::string const& text)
{
  std::ofstream(path, std::ios::binary) << text;
}

bool run(std::vector<std::string> const& args)
{
  return ks::test::run_program(args, "/dev/null");
}

// The certificates and messages of the run, made once.
materials_t const* materials()
{
  static std::unique_ptr<materials_t> made = [] {
    auto m = std::make_unique<materials_t>();
    m->folder = ks::test::make_temp_dir("ks-smime");
    std::string const& f = m->folder;
    write(f + "/index.txt", "");
    write(f + "/serial", "1000\n");
    write(f + "/ca.cnf",
      "[ca]\ndefault_ca = test_ca\n"
      "[test_ca]\ndatabase = " + f + "/index.txt\nnew_certs_dir = " + f + "\nserial = " + f + "/serial\n"
      "default_md = sha256\npolicy = anything\nunique_subject = no\ncopy_extensions = none\n"
      "[anything]\ncommonName = supplied\nemailAddress = optional\n"
      "[intermediate]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
      "[signer]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
      "extendedKeyUsage = emailProtection\nsubjectAltName = email:Signer@Example.com\n"
      "[foreign]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
      "extendedKeyUsage = emailProtection\nsubjectAltName = critical, email:someone@else.org\n");
    m->root = f + "/root.pem";
    m->intermediate = f + "/intermediate.pem";
    bool ok = run({ openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "/root.key", "-out", m->root,
      "-days", "30", "-subj", "/CN=Kestrion Test Root" });

    auto issue = [&](std::string const& name, std::string const& subject, std::string const& issuer, std::string const& section,
                   std::vector<std::string> const& dates) {
      std::vector<std::string> args = { openssl, "ca", "-batch", "-notext", "-config", f + "/ca.cnf", "-cert", f + "/" + issuer + ".pem",
        "-keyfile", f + "/" + issuer + ".key", "-in", f + "/" + name + ".csr", "-out", f + "/" + name + ".pem",
        "-extfile", f + "/ca.cnf", "-extensions", section };
      args.insert(args.end(), dates.begin(), dates.end());
      return run({ openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "/" + name + ".key", "-out", f + "/" + name + ".csr",
               "-subj", subject })
        && run(args);
    };
    std::vector<std::string> const valid = { "-days", "30" };
    ok = ok && issue("intermediate", "/CN=Kestrion Test Intermediate", "root", "intermediate", valid)
      && issue("signer", "/CN=Signer/emailAddress=Signer@Example.com", "intermediate", "signer", valid)
      && issue("expired", "/CN=Expired/emailAddress=signer@example.com", "intermediate", "signer",
           { "-startdate", "20200101000000Z", "-enddate", "20210101000000Z" })
      && issue("foreign", "/CN=Foreign", "intermediate", "foreign", valid)
      && run({ openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "/self.key", "-out", f + "/self.pem",
           "-days", "30", "-subj", "/CN=Self/emailAddress=signer@example.com", "-addext", "extendedKeyUsage=emailProtection" });

    m->content = "Content-Type: text/plain; charset=us-ascii\r\n\r\nSigned text.\r\nSecond line.\r\n";
    write(f + "/content.eml", m->content);
    auto sign = [&](std::string const& name, std::vector<std::string> const& extra) {
      std::vector<std::string> args = { openssl, "cms", "-sign", "-binary", "-in", f + "/content.eml", "-out", f + "/" + name + ".eml", "-md", "sha256" };
      args.insert(args.end(), extra.begin(), extra.end());
      m->messages[name] = f + "/" + name + ".eml";
      return run(args);
    };
    std::vector<std::string> const signer = { "-signer", f + "/signer.pem", "-inkey", f + "/signer.key" };
    std::vector<std::string> with_intermediate = signer;
    with_intermediate.insert(with_intermediate.end(), { "-certfile", m->intermediate });
    auto plus = [](std::vector<std::string> a, std::vector<std::string> const& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    ok = ok && sign("detached", with_intermediate)
      && sign("opaque", plus(with_intermediate, { "-nodetach" }))
      && sign("no_intermediate", signer)
      && sign("expired", { "-signer", f + "/expired.pem", "-inkey", f + "/expired.key", "-certfile", m->intermediate })
      && sign("self", { "-signer", f + "/self.pem", "-inkey", f + "/self.key" })
      && sign("foreign", { "-signer", f + "/foreign.pem", "-inkey", f + "/foreign.key", "-certfile", m->intermediate })
      && sign("two_signers", plus(with_intermediate, { "-signer", f + "/foreign.pem", "-inkey", f + "/foreign.key" }))
      && run({ openssl, "cms", "-encrypt", "-in", f + "/content.eml", "-out", f + "/enveloped.eml", "-aes256", f + "/signer.pem" });
    m->messages["enveloped"] = f + "/enveloped.eml";
    if(!ok)
      return std::unique_ptr<materials_t>();
    return m;
  }();
  return made.get();
}

class Smime : public testing::Test {
protected:
  void SetUp() override
  {
    _materials = materials();
    ASSERT_NE(_materials, nullptr) << "openssl could not make the test certificates";
    trust_only(_materials->root);
    security::install_services();
  }

  void TearDown() override
  {
    security::install_services(nullptr);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // The trust anchors of the evaluation: this file alone.
  void trust_only(std::string const& file)
  {
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", _materials->folder.c_str(), 1);
  }

  std::shared_ptr<body_part_t> message(std::string const& name, bool linefeeds_only = true, std::string const& forged = "")
  {
    std::string text = ks::test::read_text_file(_materials->messages.at(name));
    if(!forged.empty())
      text.replace(text.find("Signed text."), forged.size(), forged);
    if(linefeeds_only)
    {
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

  std::vector<uint32_t> states(details::entries_t const& entries)
  {
    std::vector<uint32_t> result;
    for(auto const& entry : entries)
      result.push_back(std::stoul(entry.at("#security_state")));
    return result;
  }

  materials_t const* _materials = nullptr;
};

TEST_F(Smime, DetachedSignatureOfTheSenderIsTrusted)
{
  for(bool linefeeds_only : { true, false })
  {
    auto const root = message("detached", linefeeds_only);
    ASSERT_EQ(root->mime_type(), "multipart/signed");
    details::entries_t entries;
    std::shared_ptr<security::trust_t> const trust = cms_get_signer(*root, "signer@EXAMPLE.com", entries);
    ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kTrustedSignature }) << linefeeds_only;
    EXPECT_EQ(entries[0].at("description"), "S/MIME: This message is trusted to have been signed by the sender (signer@EXAMPLE.com)");
    EXPECT_EQ(entries[0].at("0:signature address"), "Signer@Example.com");
    EXPECT_EQ(entries[0].count("log"), 0u);
    ASSERT_NE(trust, nullptr);
    EXPECT_TRUE(trust->trusted);
    EXPECT_EQ(trust->certificates.size(), 3u);
    std::vector<std::string> addresses;
    EXPECT_EQ(security::analyze_certificate_addresses(trust->certificates.at(0), "signer@example.com", addresses), 1u + 8 + 16);
    EXPECT_EQ(addresses, std::vector<std::string>{ "Signer@Example.com" });
  }
}

TEST_F(Smime, OpaqueSignature)
{
  auto const root = message("opaque");
  ASSERT_EQ(root->mime_type(), "application/pkcs7-mime");
  details::entries_t entries;
  EXPECT_NE(cms_get_signer(*root, "signer@example.com", entries), nullptr);
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kTrustedSignature });

  // Asked for the content too, the layer hands it out without CRs.
  root->decode_body();
  std::string content = "";
  details::entries_t with_content;
  cms_decrypt("signer@example.com", root->decoded_body.data(), root->decoded_body.size(), no_header_value, content,
    with_content, false, false, false);
  EXPECT_EQ(content, "Content-Type: text/plain; charset=us-ascii\n\nSigned text.\nSecond line.\n");
  EXPECT_EQ(states(with_content), (std::vector<uint32_t>{ security::kDecrypted, security::kTrustedSignature }));
}

TEST_F(Smime, ProblemsOfTheSignerAndItsCertificate)
{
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
    EXPECT_EQ(trust->failure.empty(), row.trusted) << row.message;
    if(!entries.empty() && entries.back().at("#priority") != "signed")
      EXPECT_THAT(entries.back().at("log"), testing::HasSubstr(" Checking signer 0")) << row.message;
  }

  // A foreign certificate that is not trusted either: mismatching addresses.
  trust_only(_materials->intermediate + ".missing");
  details::entries_t entries;
  cms_get_signer(*message("foreign"), "signer@example.com", entries);
  EXPECT_EQ(states(entries), (std::vector<uint32_t>{ security::kIntermediatesNeeded, security::kMismatchingAddresses }));
  EXPECT_EQ(entries.back().at("0:from address"), "signer@example.com");
}

TEST_F(Smime, AlteredContentIsAnInvalidSignature)
{
  auto const root = message("detached", true, "Forged text.");
  details::entries_t entries;
  cms_get_signer(*root, "signer@example.com", entries);
  EXPECT_EQ(states(entries), std::vector<uint32_t>{ security::kInvalidSignature });
  EXPECT_EQ(entries[0].at("from address"), "signer@example.com");
  EXPECT_THAT(entries[0].at("log"), testing::HasSubstr("S/MIME verify/decrypt\n Address: signer@example.com"));
}

TEST_F(Smime, TwoSignersAndEnvelopedData)
{
  details::entries_t entries;
  EXPECT_EQ(cms_get_signer(*message("two_signers"), "signer@example.com", entries), nullptr);
  ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kUnverifiedSignature });
  EXPECT_EQ(entries[0].at("explanation"), "Failed to handle multiple signers. You can report this as a missing feature in Kestrion.");

  // No signer to ask for; decrypting needs an identity of the user's.
  auto const enveloped = message("enveloped");
  details::entries_t none;
  EXPECT_EQ(cms_get_signer(*enveloped, "signer@example.com", none), nullptr);
  EXPECT_EQ(states(none), std::vector<uint32_t>{ security::kVerificationError });
  enveloped->decode_body();
  std::string content = "";
  details::entries_t decrypting;
  cms_decrypt("signer@example.com", enveloped->decoded_body.data(), enveloped->decoded_body.size(), no_header_value, content,
    decrypting, true, false, false);
  EXPECT_EQ(states(decrypting), std::vector<uint32_t>{ security::kDecryptionFailed });
  EXPECT_THAT(decrypting[0].at("log"), testing::HasSubstr("Error code"));
  EXPECT_EQ(content, "");
}

TEST_F(Smime, DataThatIsNoCmsMessage)
{
  std::string const garbage = "not a CMS message";
  std::string not_wanted = no_header_value;
  details::entries_t entries;
  EXPECT_EQ(security::cms_decrypt("a@b", garbage.data(), garbage.size(), "detached", not_wanted, entries, true, false, false), nullptr);
  ASSERT_EQ(states(entries), std::vector<uint32_t>{ security::kVerificationError });
  EXPECT_THAT(entries[0].at("log"), testing::HasSubstr("S/MIME verify/decrypt"));

  std::string wanted = "";
  details::entries_t content_entries;
  security::cms_decrypt("a@b", garbage.data(), garbage.size(), no_header_value, wanted, content_entries, true, false, false);
  ASSERT_EQ(states(content_entries), std::vector<uint32_t>{ security::kDecryptionFailed });
  EXPECT_EQ(content_entries[0].count("log"), 0u);

  // A part that is no S/MIME structure has no signer and no entries.
  std::string const text = "Subject: s\n\nbody\n";
  byte_vector_t bytes(text.begin(), text.end());
  details::entries_t untouched;
  EXPECT_EQ(cms_get_signer(*create_body_part(bytes, false), "a@b", untouched), nullptr);
  EXPECT_TRUE(untouched.empty());
}

TEST_F(Smime, WithoutAnInstalledLayerTheModelSaysSo)
{
  security::install_services(nullptr);
  details::entries_t entries;
  EXPECT_EQ(cms_get_signer(*message("detached"), "signer@example.com", entries), nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("#priority"), "high");
}

TEST(CertificateAddresses, AlternativeNamesDecide)
{
  materials_t const* m = materials();
  ASSERT_NE(m, nullptr);
  auto der_of = [&](std::string const& name) {
    std::string const der = m->folder + "/" + name + ".der";
    EXPECT_TRUE(run({ openssl, "x509", "-in", m->folder + "/" + name + ".pem", "-outform", "DER", "-out", der }));
    return ks::test::read_text_file(der);
  };
  std::vector<std::string> addresses;
  // Critical alternative names exclude every other address.
  EXPECT_EQ(security::analyze_certificate_addresses(der_of("foreign"), "signer@example.com", addresses), 0u);
  EXPECT_EQ(addresses, std::vector<std::string>{ "someone@else.org" });
  addresses.clear();
  EXPECT_EQ(security::analyze_certificate_addresses(der_of("foreign"), "SOMEONE@else.org", addresses), 1u + 8 + 16);
  // Not critical: other addresses keep 1; the subject's address counts 8.
  addresses.clear();
  EXPECT_EQ(security::analyze_certificate_addresses(der_of("signer"), "other@example.com", addresses), 1u);
  addresses.clear();
  EXPECT_EQ(security::analyze_certificate_addresses(der_of("self"), "signer@example.com", addresses), 1u + 8);
  EXPECT_EQ(security::analyze_certificate_addresses("not DER", "a@b", addresses), 0u);
}

} // namespace
