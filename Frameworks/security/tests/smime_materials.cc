/*
 * Creates the certificate chain, the end certificates with their various usages and names, and the
 * messages signed or encrypted with them. make_materials() works strictly in order: the
 * configuration, the root, the intermediate, the certificates it issues, and last the messages
 * that need those files. Most certificates come from the openssl command, but the two expired ones
 * are built through the library so that their dates can be set relative to now. Everything lies in
 * one folder under the names that materials_t derives, and one failed step makes the whole result
 * false.
 */
#include "smime_materials.h"

#include <test_support/certificates.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <utility>

#include <sys/stat.h>

namespace smime_test {

bool run(std::vector<std::string> const& args, std::string const& out_path)
{
  return ks::test::run_program(args, out_path);
}

std::string read(std::string const& path)
{
  return ks::test::read_text_file(path);
}

// The stream closes at the end of its statement, so the content is on file before the mode is set.
// Using chmod gives exactly the requested mode, whatever the umask; an existing file is
// overwritten.
void write(std::string const& path, std::string const& text, unsigned mode)
{
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

namespace {

// An end certificate made in code rather than by the openssl command: valid
// from 400 to 30 days before now, so that it has expired whenever the test
// runs. Issued by a certificate of the materials with that key.
bool issue_expired_in_code(materials_t const& m, std::string const& name, std::string const& subject_email,
  std::string const& key_usage, std::string const& alternative_names, std::string const& issuer_name, long serial)
{
  std::string const issuer_pem = read(m.pem(issuer_name)), issuer_key_pem = read(m.key(issuer_name));
  BIO* issuer_bio = BIO_new_mem_buf(issuer_pem.data(), static_cast<int>(issuer_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(issuer_key_pem.data(), static_cast<int>(issuer_key_pem.size()));
  // Each of these calls returns null on failure. The results are tested together below, so that
  // one block at the end can free whatever was made.
  X509* issuer = PEM_read_bio_X509(issuer_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* issuer_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  bool ok = issuer && issuer_key && key && certificate;
  if(ok)
  {
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // The offsets are seconds from the current time: -400 * 86400 puts the start 400 days back,
    // and -30 * 86400 puts the end 30 days back.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -400L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), -30L * 86400);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(name.c_str()), -1, -1, 0);
    // With an empty address the subject has only a common name, and the address appears solely
    // among the alternative names. That is the case for "expired_recipient".
    if(!subject_email.empty())
    {
      X509_NAME_add_entry_by_txt(subject, "emailAddress", MBSTRING_ASC,
        reinterpret_cast<unsigned char const*>(subject_email.c_str()), -1, -1, 0);
    }
    // Verification finds the issuer by name, so this must equal the issuer's subject exactly.
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    // The same kinds of extension as the [signer] and [recipient] sections of the configuration
    // give, so that these certificates differ from the valid ones chiefly in their dates.
    std::pair<int, std::string> const extensions[] = { { NID_basic_constraints, "CA:FALSE" }, { NID_key_usage, key_usage },
      { NID_ext_key_usage, "emailProtection" }, { NID_subject_alt_name, alternative_names } };
    for(auto const& [nid, value] : extensions)
    {
      // X509_add_ext stores a copy, so the extension is freed here in every round. After a failure
      // the loop goes on, but ok stays false; freeing null does nothing.
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      ok = ok && extension && X509_add_ext(certificate, extension, -1) == 1;
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields and extensions set above. The
    // call returns the signature's length, or 0 on failure.
    ok = ok && X509_sign(certificate, issuer_key, EVP_sha256()) > 0;
  }
  if(ok)
  {
    // The key is written without a passphrase, as -nodes does for the others, so later commands
    // can read it unattended. Freeing the two BIOs closes the files, which must happen before
    // openssl opens them.
    BIO* out = BIO_new_file(m.pem(name).c_str(), "w");
    BIO* key_out = BIO_new_file(m.key(name).c_str(), "w");
    ok = out && key_out && PEM_write_bio_X509(out, certificate) == 1
      && PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(out);
    BIO_free(key_out);
  }
  // Reached on success and failure alike; the free functions accept null for whatever was not
  // made.
  X509_free(certificate);
  EVP_PKEY_free(key);
  EVP_PKEY_free(issuer_key);
  X509_free(issuer);
  BIO_free(key_bio);
  BIO_free(issuer_bio);
  return ok;
}

} // namespace

void write_ca_config(std::string const& f)
{
  std::string const end_entity = "basicConstraints = CA:FALSE\n";
  // The database, serial and certificate paths are absolute, so a copied folder needs this file
  // written anew or it would still use the first folder's database. issue() picks one of the later
  // sections by name. [plain] sets no alternative names: "capitals" then has its address in the
  // subject alone, and "nameless" has none at all.
  write(f + "/ca.cnf",
    "[ca]\ndefault_ca = test_ca\n"
    "[test_ca]\ndatabase = " + f + "/index.txt\nnew_certs_dir = " + f + "\nserial = " + f + "/serial\n"
    "default_md = sha256\npolicy = anything\nunique_subject = no\ncopy_extensions = none\ndefault_crl_days = 30\n"
    "[anything]\ncommonName = supplied\nemailAddress = optional\n"
    "[intermediate]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
    "[signer]\n" + end_entity + "keyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = email:Signer@Example.com\n"
    "[foreign]\n" + end_entity + "keyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = critical, email:someone@else.org\n"
    "[recipient]\n" + end_entity + "keyUsage = critical, keyEncipherment\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = email:recipient@example.org\n"
    "[sign_only]\n" + end_entity + "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = emailProtection\nsubjectAltName = email:recipient@example.org\n"
    "[both_usages]\n" + end_entity + "keyUsage = critical, digitalSignature, keyEncipherment\n"
    "subjectAltName = email:recipient@example.org\n"
    "[server]\n" + end_entity + "extendedKeyUsage = serverAuth\nsubjectAltName = email:recipient@example.org\n"
    "[any_purpose]\n" + end_entity + "extendedKeyUsage = anyExtendedKeyUsage\nsubjectAltName = email:recipient@example.org\n"
    "[other_names]\n" + end_entity + "subjectAltName = critical, otherName:1.2.3.4;UTF8:x\n"
    "[plain]\n" + end_entity);
}

// Expects m.folder to exist and returns false as soon as any step has failed, which may leave a
// partly filled folder.
bool make_materials(materials_t const& m)
{
  std::string const& f = m.folder;
  write(f + "/index.txt", "");
  // A hexadecimal start value. The intermediate gets 1000, "signer" 1001, "second" 1002 and
  // "foreign" 1003: "expired", made between the last two, brings its own serial and never enters
  // the database.
  write(f + "/serial", "1000\n");
  write_ca_config(f);
  bool ok = run({ openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m.key("root"), "-out", m.pem("root"),
    "-days", "30", "-subj", "/CN=Kestrion Test Root", "-addext", "keyUsage=critical,keyCertSign,cRLSign" });

  // Makes a key and a request, then signs the request with the issuer's files, which must already
  // exist. Name and section are separate so that several certificates can share a section:
  // "second" uses [signer] and so carries the same alternative name under another key.
  auto issue = [&](std::string const& name, std::string const& subject, std::string const& issuer, std::string const& section,
                 std::vector<std::string> const& dates) {
    std::vector<std::string> args = { openssl, "ca", "-batch", "-notext", "-config", f + "/ca.cnf", "-cert", m.pem(issuer),
      "-keyfile", m.key(issuer), "-in", f + "/" + name + ".csr", "-out", m.pem(name), "-extfile", f + "/ca.cnf",
      "-extensions", section };
    args.insert(args.end(), dates.begin(), dates.end());
    return run({ openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", m.key(name), "-out", f + "/" + name + ".csr",
             "-subj", subject })
      && run(args);
  };
  std::vector<std::string> const valid = { "-days", "30" };
  // The intermediate must come first because it signs all the others here except "self", which
  // signs itself. The chain stops at the first failure.
  ok = ok && issue("intermediate", "/CN=Kestrion Test Intermediate", "root", "intermediate", valid)
    && issue("signer", "/CN=Signer/emailAddress=Signer@Example.com", "intermediate", "signer", valid)
    && issue("second", "/CN=Signer Again/emailAddress=signer@example.com", "intermediate", "signer", valid)
    && issue_expired_in_code(m, "expired", "signer@example.com", "critical, digitalSignature, keyEncipherment",
         "email:Signer@Example.com", "intermediate", 0x7E57)
    && issue("foreign", "/CN=Foreign", "intermediate", "foreign", valid)
    && issue("recipient", "/CN=Recipient", "intermediate", "recipient", valid)
    && issue_expired_in_code(m, "expired_recipient", "", "critical, keyEncipherment", "email:recipient@example.org",
         "intermediate", 0x7E58)
    && issue("sign_only", "/CN=Sign Only", "intermediate", "sign_only", valid)
    && issue("both_usages", "/CN=Both Usages", "intermediate", "both_usages", valid)
    && issue("server", "/CN=Server", "intermediate", "server", valid)
    && issue("any_purpose", "/CN=Any Purpose", "intermediate", "any_purpose", valid)
    && issue("other_names", "/CN=Other Names", "intermediate", "other_names", valid)
    && issue("capitals", "/CN=Capitals/emailAddress=Capital@Example.ORG", "intermediate", "plain", valid)
    && issue("nameless", "/CN=Nameless", "intermediate", "plain", valid)
    && run({ openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m.key("self"), "-out", m.pem("self"),
         "-days", "30", "-subj", "/CN=Self/emailAddress=signer@example.com", "-addext", "extendedKeyUsage=emailProtection" });

  // Written before any signing, since each message below is made from this one file. With -binary
  // openssl takes its bytes as they are, without converting line ends.
  write(f + "/content.eml", signed_content);
  // Both tools leave the content outside the signature unless -nodetach is given, which is the
  // difference between the detached and the opaque messages.
  auto sign = [&](std::string const& tool, std::string const& name, std::vector<std::string> const& extra) {
    std::vector<std::string> args = { openssl, tool, "-sign", "-binary", "-in", f + "/content.eml", "-out", m.message(name),
      "-md", "sha256" };
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  // Takes its first list by value, so with_intermediate can be extended several times without
  // changing.
  auto plus = [](std::vector<std::string> a, std::vector<std::string> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto signer = [&](std::string const& name) {
    return std::vector<std::string>{ "-signer", m.pem(name), "-inkey", m.key(name) };
  };
  std::vector<std::string> const with_intermediate = plus(signer("signer"), { "-certfile", m.pem("intermediate") });
  // "no_intermediate" carries the signer's certificate but not its issuer's, and "no_certificates"
  // carries neither. For "two_signers" the list holds two -signer and -inkey pairs, and openssl
  // matches each key to the signer before it. "enveloped" can be opened with the signer's key
  // only, "smime_enveloped" with that or the recipient's.
  ok = ok && sign("cms", "detached", with_intermediate)
    && sign("cms", "opaque", plus(with_intermediate, { "-nodetach" }))
    && sign("smime", "smime_detached", with_intermediate)
    && sign("smime", "smime_opaque", plus(with_intermediate, { "-nodetach" }))
    && sign("cms", "no_intermediate", signer("signer"))
    && sign("cms", "no_certificates", plus(signer("signer"), { "-nocerts" }))
    && sign("cms", "expired", plus(signer("expired"), { "-certfile", m.pem("intermediate") }))
    && sign("cms", "self", signer("self"))
    && sign("cms", "foreign", plus(signer("foreign"), { "-certfile", m.pem("intermediate") }))
    && sign("cms", "two_signers", plus(with_intermediate, signer("foreign")))
    && run({ openssl, "cms", "-encrypt", "-binary", "-in", f + "/content.eml", "-out", m.message("enveloped"), "-aes256",
         m.pem("signer") })
    && run({ openssl, "smime", "-encrypt", "-binary", "-in", f + "/content.eml", "-out", m.message("smime_enveloped"),
         "-aes256", m.pem("recipient"), m.pem("signer") });
  return ok;
}

} // namespace smime_test
