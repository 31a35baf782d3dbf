#include "cms_sign_encrypt.h"

#include "cms.h"
#include "security_state.h"

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace security {

namespace {

using log_t = std::vector<std::string>;

template <typename T, void (*Free)(T*)>
struct deleter_t {
  void operator()(T* object) const { Free(object); }
};

void free_bio(BIO* bio) { BIO_free(bio); }
void free_x509_stack(STACK_OF(X509)* certificates) { sk_X509_pop_free(certificates, X509_free); }

using bio_t = std::unique_ptr<BIO, deleter_t<BIO, free_bio>>;
using cms_t = std::unique_ptr<CMS_ContentInfo, deleter_t<CMS_ContentInfo, CMS_ContentInfo_free>>;
using certificates_t = std::unique_ptr<STACK_OF(X509), deleter_t<STACK_OF(X509), free_x509_stack>>;
using key_t = std::unique_ptr<EVP_PKEY, deleter_t<EVP_PKEY, EVP_PKEY_free>>;
using store_t = std::unique_ptr<X509_STORE, deleter_t<X509_STORE, X509_STORE_free>>;
using store_ctx_t = std::unique_ptr<X509_STORE_CTX, deleter_t<X509_STORE_CTX, X509_STORE_CTX_free>>;
using x509_t = std::unique_ptr<X509, deleter_t<X509, X509_free>>;

bool debug_security()
{
  static bool const value = vez::defaults::get_bool("KsDebugSecurity");
  return value;
}

// The line of a failed library call, in the form the other steps use.
void note_failure(std::string const& what, log_t& log)
{
  unsigned long const code = ERR_peek_last_error();
  char message[256] = "unknown error";
  if(code != 0)
    ERR_error_string_n(code, message, sizeof message);
  ERR_clear_error();
  log.push_back(what + ": " + message + " (Error code " + std::to_string(code) + ".)");
}

bio_t memory_bio(std::string const& bytes)
{
  return bio_t(BIO_new_mem_buf(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX))));
}

std::string bio_bytes(BIO* bio)
{
  char* data = nullptr;
  long const size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string der_of(X509* certificate)
{
  unsigned char* data = nullptr;
  int const size = i2d_X509(certificate, &data);
  if(size <= 0)
    return std::string();
  std::string der(reinterpret_cast<char const*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return der;
}

x509_t certificate_from_der(std::string const& der)
{
  unsigned char const* cursor = reinterpret_cast<unsigned char const*>(der.data());
  return x509_t(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

key_t key_from_der(std::string const& der)
{
  unsigned char const* cursor = reinterpret_cast<unsigned char const*>(der.data());
  return key_t(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string key_der(EVP_PKEY* key)
{
  unsigned char* data = nullptr;
  int const size = i2d_PrivateKey(key, &data);
  if(size <= 0)
    return std::string();
  std::string der(reinterpret_cast<char const*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return der;
}

std::string fingerprint(std::string const& certificate)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if(EVP_Digest(certificate.data(), certificate.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return no_header_value;
  static char const digits[] = "0123456789ABCDEF";
  std::string text;
  for(unsigned int i = 0; i < size; ++i)
  {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0x0f];
  }
  return text;
}

// A key protected by a passphrase is never asked for: nothing reads a
// terminal here.
int no_passphrase(char*, int, int, void*)
{
  return -1;
}

// One PEM file of the folder: its certificates in file order and its key.
struct pem_file_t {
  std::string name;
  std::vector<std::string> certificates;
  std::string private_key;
};

std::vector<pem_file_t> read_folder(std::string const& folder, log_t& log)
{
  std::vector<pem_file_t> files;
  std::error_code error;
  std::vector<std::filesystem::path> paths;
  for(auto const& entry : std::filesystem::directory_iterator(folder, error))
  {
    std::error_code type_error;
    if(entry.path().extension() == ".pem" && entry.is_regular_file(type_error))
      paths.push_back(entry.path());
  }
  if(error)
    log.push_back(" Certificates folder " + folder + ": " + error.message());
  std::sort(paths.begin(), paths.end());
  for(auto const& file : paths)
  {
    std::string const text = path::content(file.string());
    pem_file_t pem{ file.filename().string(), {}, {} };
    bio_t const certificates = memory_bio(text);
    while(X509* certificate = certificates ? PEM_read_bio_X509(certificates.get(), nullptr, no_passphrase, nullptr) : nullptr)
    {
      pem.certificates.push_back(der_of(certificate));
      X509_free(certificate);
    }
    bio_t const keys = memory_bio(text);
    if(key_t const key{ keys ? PEM_read_bio_PrivateKey(keys.get(), nullptr, no_passphrase, nullptr) : nullptr })
      pem.private_key = key_der(key.get());
    ERR_clear_error(); // the end of each file reads as an error
    if(!pem.certificates.empty())
      files.push_back(std::move(pem));
  }
  return files;
}

// Whether the certificate chains to a trust anchor for the purpose, the
// other certificates of its file serving as intermediates.
bool is_trusted(std::string const& certificate, std::vector<std::string> const& others, int purpose, bool valid_date,
  log_t& log)
{
  x509_t const subject = certificate_from_der(certificate);
  certificates_t const untrusted(sk_X509_new_null());
  for(auto const& other : others)
  {
    if(x509_t intermediate = certificate_from_der(other); intermediate && untrusted)
      sk_X509_push(untrusted.get(), intermediate.release());
  }
  store_t const store(X509_STORE_new());
  store_ctx_t const context(X509_STORE_CTX_new());
  if(!subject || !untrusted || !store || !context || X509_STORE_set_default_paths(store.get()) != 1
    || X509_STORE_CTX_init(context.get(), store.get(), subject.get(), untrusted.get()) != 1
    || X509_STORE_CTX_set_purpose(context.get(), purpose) != 1)
  {
    note_failure("  Trust evaluation setup", log);
    return false;
  }
  if(!valid_date)
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
  if(X509_verify_cert(context.get()) == 1)
    return true;
  log.push_back(std::string("  Not trusted: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
  ERR_clear_error();
  return false;
}

// 8 (an e-mail address of the subject) or 16 (a subject alternative name)
// tell that the certificate is the address's; other scores do not.
unsigned address_score(std::string const& certificate, std::string const& address)
{
  std::vector<std::string> addresses;
  unsigned const score = analyze_certificate_addresses(certificate, address, addresses);
  return (score & (8 | 16)) ? score : 0;
}

class folder_source_t : public certificate_source_t {
public:
  explicit folder_source_t(std::string folder) : _folder(std::move(folder)) {}

  std::optional<identity_t> find_identity(std::string const& address, bool signing, log_t& log) override
  {
    log.push_back(" Searching identity for " + address + " (" + (signing ? "signing" : "encrypting") + ") in " + _folder);
    std::optional<identity_t> best;
    unsigned best_score = 0;
    for(auto const& file : read_folder(_folder, log))
    {
      if(file.private_key.empty())
        continue;
      key_t const key = key_from_der(file.private_key);
      for(std::size_t i = 0; i < file.certificates.size() && key; ++i)
      {
        x509_t const certificate = certificate_from_der(file.certificates[i]);
        if(!certificate || X509_check_private_key(certificate.get(), key.get()) != 1)
        {
          ERR_clear_error();
          continue;
        }
        unsigned const score = address_score(file.certificates[i], address);
        if(score <= best_score)
          continue;
        std::vector<std::string> others = file.certificates;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        if(!is_trusted(file.certificates[i], others, signing ? X509_PURPOSE_SMIME_SIGN : X509_PURPOSE_SMIME_ENCRYPT, true, log))
          continue;
        log.push_back("  Found match in " + file.name + " with score " + std::to_string(score));
        best = identity_t{ file.certificates[i], file.private_key, others };
        best_score = score;
      }
    }
    if(best)
      log.push_back(" Identity certificate selected (" + fingerprint(best->certificate) + ")");
    return best;
  }

  std::string find_recipient_certificate(std::string const& address, bool valid_date, bool trusted_only, log_t& log) override
  {
    log.push_back(" Searching certificate of recipient " + address + (valid_date ? " valid now" : "") + " in " + _folder);
    std::string best;
    unsigned best_score = 0;
    for(auto const& file : read_folder(_folder, log))
    {
      for(std::size_t i = 0; i < file.certificates.size(); ++i)
      {
        unsigned const score = address_score(file.certificates[i], address);
        if(score <= best_score)
          continue;
        std::vector<std::string> others = file.certificates;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        bool const usable = trusted_only
          ? is_trusted(file.certificates[i], others, X509_PURPOSE_SMIME_ENCRYPT, valid_date, log)
          : !valid_date || is_current(file.certificates[i]);
        if(!usable)
          continue;
        log.push_back("  Found match in " + file.name + " with score " + std::to_string(score));
        best = file.certificates[i];
        best_score = score;
      }
    }
    if(!best.empty())
      log.push_back(" Recipient certificate selected (" + fingerprint(best) + ")");
    return best;
  }

private:
  static bool is_current(std::string const& der)
  {
    x509_t const certificate = certificate_from_der(der);
    return certificate && X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0
      && X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0;
  }

  std::string _folder;
};

std::mutex source_mutex;
std::shared_ptr<certificate_source_t> source;

std::string joined(log_t const& log)
{
  return text::join(log, "\n");
}

// The detached signature of `content`, DER; empty on failure.
std::string sign_content(identity_t const& identity, std::string const& content, log_t& log)
{
  x509_t const certificate = certificate_from_der(identity.certificate);
  key_t const key = key_from_der(identity.private_key);
  certificates_t const chain(sk_X509_new_null());
  for(auto const& der : identity.chain)
  {
    if(x509_t other = certificate_from_der(der); other && chain)
      sk_X509_push(chain.get(), other.release());
  }
  bio_t const input = memory_bio(content);
  if(!certificate || !key || !chain || !input)
  {
    note_failure(" Reading the identity", log);
    return std::string();
  }
  unsigned const flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  cms_t const cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
  log.push_back(" Encoder created");
  log.push_back(" Adding signer");
  // SHA-256 whatever the library's default; the S/MIME capabilities are
  // signed attributes by default.
  if(!cms || !CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), CMS_BINARY))
  {
    note_failure(" Adding the signer", log);
    return std::string();
  }
  log.push_back(" Ready to encode");
  bio_t const output(BIO_new(BIO_s_mem()));
  if(!output || CMS_final(cms.get(), input.get(), nullptr, CMS_DETACHED | CMS_BINARY) != 1
    || i2d_CMS_bio(output.get(), cms.get()) != 1)
  {
    note_failure(" Encoding", log);
    return std::string();
  }
  std::string der = bio_bytes(output.get());
  log.push_back(" Copied encoded content: " + std::to_string(der.size()) + " bytes");
  return der;
}

// Enveloped data of `content` for the certificates, DER; empty on failure.
std::string encrypt_content(std::vector<std::string> const& recipients, std::string const& content, log_t& log)
{
  certificates_t const certificates(sk_X509_new_null());
  log.push_back(" Adding recipients");
  for(auto const& der : recipients)
  {
    if(x509_t recipient = certificate_from_der(der); recipient && certificates)
      sk_X509_push(certificates.get(), recipient.release());
  }
  bio_t const input = memory_bio(content);
  if(!certificates || !input)
  {
    note_failure(" Adding recipients", log);
    return std::string();
  }
  log.push_back(" Ready to encode");
  cms_t const cms(CMS_encrypt(certificates.get(), input.get(), EVP_aes_256_cbc(), CMS_BINARY));
  bio_t const output(BIO_new(BIO_s_mem()));
  if(!cms || !output || i2d_CMS_bio(output.get(), cms.get()) != 1)
  {
    note_failure(" Encoding", log);
    return std::string();
  }
  std::string der = bio_bytes(output.get());
  log.push_back(" Copied encoded content: " + std::to_string(der.size()) + " bytes");
  return der;
}

// Whether the sender gets the content back out of the enveloped data.
bool decrypts_to(std::string const& der, identity_t const& identity, std::string const& content, log_t& log)
{
  bio_t const input = memory_bio(der);
  cms_t const cms(input ? d2i_CMS_bio(input.get(), nullptr) : nullptr);
  x509_t const certificate = certificate_from_der(identity.certificate);
  key_t const key = key_from_der(identity.private_key);
  bio_t const output(BIO_new(BIO_s_mem()));
  if(!cms || !certificate || !key || !output
    || CMS_decrypt(cms.get(), key.get(), certificate.get(), nullptr, output.get(), CMS_BINARY) != 1)
  {
    note_failure(" Decrypting the encrypted data", log);
    return false;
  }
  return bio_bytes(output.get()) == content;
}

void add_certificate_keys(details::entry_t& entry, bool sign, std::string const& sender,
  std::vector<std::string> const& recipients, std::vector<std::string> const& certificates)
{
  if(sign)
  {
    entry["sender"] = sender;
    if(!certificates.empty() && !certificates.front().empty())
    {
      std::vector<std::string> addresses;
      analyze_certificate_addresses(certificates.front(), sender, addresses);
      if(!addresses.empty())
        entry["Certificate addresses"] = text::join(addresses, ", ");
      entry["Fingerprint (SHA-256)"] = fingerprint(certificates.front());
    }
    return;
  }
  if(!recipients.empty())
    entry["0:recipients"] = text::join(recipients, ", ");
  std::vector<std::string> lines;
  for(auto const& certificate : certificates)
  {
    if(certificate.empty())
      continue;
    std::vector<std::string> addresses;
    analyze_certificate_addresses(certificate, "", addresses);
    lines.push_back("Addresses: " + text::join(addresses, ", ") + ", Fingerprint (SHA-256): " + fingerprint(certificate));
  }
  if(!lines.empty())
    entry["certificates"] = text::join(lines, "\n");
}

} // namespace

std::shared_ptr<certificate_source_t> folder_certificate_source(std::string const& folder)
{
  return std::make_shared<folder_source_t>(folder);
}

std::shared_ptr<certificate_source_t> default_certificate_source()
{
  std::string const folder = get_cf_preferences_string("KsSMIMECertificatesFolder", no_header_value);
  return folder_certificate_source(is_no_header_value(folder) ? vez::application_t::support("Certificates") : folder);
}

void install_certificate_source(std::shared_ptr<certificate_source_t> new_source)
{
  std::lock_guard<std::mutex> const lock(source_mutex);
  source = std::move(new_source);
}

std::shared_ptr<certificate_source_t> installed_certificate_source()
{
  {
    std::lock_guard<std::mutex> const lock(source_mutex);
    if(source)
      return source;
  }
  return default_certificate_source();
}

bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
  std::string const& content, std::string& output, details::entries_t& entries)
{
  if(sign == encrypt)
  {
    std::fprintf(stderr, "Fatal: S/MIME part must be either signed or encrypted -- and not both/none (%d,%d)\n", sign ? 1 : 0,
      encrypt ? 1 : 0);
    std::abort();
  }
  log_t log = { std::string("S/MIME ") + (sign ? "sign" : "encrypt") };
  for(auto const& recipient : recipients)
    log.push_back(" Recipient address: " + recipient);

  std::shared_ptr<certificate_source_t> const keys = installed_certificate_source();
  std::optional<identity_t> identity;
  if(is_no_header_value(sender))
    log.push_back(" Unexpectedly no sender provided");
  else
    identity = keys->find_identity(sender, sign, log);

  bool all_found = identity.has_value();
  // The sender's certificate first: it is the first recipient, or the signer.
  std::vector<std::string> certificates = { identity ? identity->certificate : std::string() };
  for(auto const& recipient : recipients)
  {
    if(recipient == sender)
      continue;
    std::string certificate = keys->find_recipient_certificate(recipient, true, true, log);
    if(certificate.empty())
    {
      certificate = keys->find_recipient_certificate(recipient, false, true, log);
      if(!certificate.empty())
      {
        entries.push_back(detail_for_security_state(kExpiredEncryptionCertificate, kSMIME, no_header_value, no_header_value,
          no_header_value));
        entries.back()["address"] = recipient;
      }
      else
      {
        log.push_back(" No certificate for " + recipient);
        all_found = false;
      }
    }
    certificates.push_back(std::move(certificate));
  }

  std::string encoded;
  if(all_found)
  {
    log.push_back("Certificates found for all addresses needed");
    ERR_clear_error();
    if(sign)
      encoded = sign_content(*identity, content, log);
    else if(recipients.empty())
      log.push_back(" No recipients to encrypt to");
    else
      encoded = encrypt_content(certificates, content, log);
    if(encrypt && !encoded.empty() && !decrypts_to(encoded, *identity, content, log))
    {
      log.push_back(" Unable to decrypt/verify the encrypted data");
      encoded.clear();
    }
  }

  bool const succeeded = !encoded.empty();
  state_t const state = sign ? (succeeded ? kSigned : kSigningFailed) : (succeeded ? kEncrypted : kEncryptionFailed);
  details::entry_t entry = detail_for_security_state(state, kSMIME, no_header_value, no_header_value, no_header_value);
  if(!succeeded)
    entry["log"] = joined(log);
  add_certificate_keys(entry, sign, sender, recipients, certificates);
  if(debug_security())
  {
    for(auto const& line : log)
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  entries.push_back(std::move(entry));
  if(succeeded)
    output = std::move(encoded);
  return succeeded;
}

} // namespace security
