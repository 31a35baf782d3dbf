#include "cms.h"

#include "security_state.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>

namespace security {

namespace {

using log_t = std::vector<std::string>;

template <typename T, void (*Free)(T*)>
struct deleter_t {
  void operator()(T* object) const { Free(object); }
};

void free_bio(BIO* bio) { BIO_free(bio); }
void free_x509_stack(STACK_OF(X509)* certificates) { sk_X509_pop_free(certificates, X509_free); }
void free_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void free_emails(STACK_OF(OPENSSL_STRING)* emails) { X509_email_free(emails); }

using bio_t = std::unique_ptr<BIO, deleter_t<BIO, free_bio>>;
using cms_t = std::unique_ptr<CMS_ContentInfo, deleter_t<CMS_ContentInfo, CMS_ContentInfo_free>>;
using certificates_t = std::unique_ptr<STACK_OF(X509), deleter_t<STACK_OF(X509), free_x509_stack>>;
using store_t = std::unique_ptr<X509_STORE, deleter_t<X509_STORE, X509_STORE_free>>;
using store_ctx_t = std::unique_ptr<X509_STORE_CTX, deleter_t<X509_STORE_CTX, X509_STORE_CTX_free>>;
using x509_t = std::unique_ptr<X509, deleter_t<X509, X509_free>>;
using names_t = std::unique_ptr<GENERAL_NAMES, deleter_t<GENERAL_NAMES, free_names>>;
using emails_t = std::unique_ptr<STACK_OF(OPENSSL_STRING), deleter_t<STACK_OF(OPENSSL_STRING), free_emails>>;

bool debug_security()
{
  static bool const value = vez::defaults::get_bool("KsDebugSecurity");
  return value;
}

// The line of a failed library call: its message and code.
void note_failure(std::string const& what, log_t& log)
{
  unsigned long const code = ERR_peek_last_error();
  char message[256] = "unknown error";
  if(code != 0)
    ERR_error_string_n(code, message, sizeof message);
  ERR_clear_error();
  log.push_back(what + ": " + message + " (Error code " + std::to_string(code) + ".)");
}

std::string joined(log_t const& log)
{
  return text::join(log, "\n");
}

void print(log_t const& log)
{
  for(auto const& line : log)
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A text for the log: CR and LF visible, at most 200 bytes.
std::string loggable(std::string const& label, std::string const& value)
{
  std::string escaped;
  for(char ch : value)
  {
    if(ch == '\r')
      escaped += "\\r";
    else if(ch == '\n')
      escaped += "\\n";
    else
      escaped += ch;
  }
  std::string const shown = escaped.substr(0, 200);
  return " " + label + " (" + std::to_string(escaped.size()) + "): \"" + shown + (escaped.size() > 200 ? "..." : "") + "\"";
}

std::string der_of(X509* certificate)
{
  unsigned char* der = nullptr;
  int const length = i2d_X509(certificate, &der);
  if(length <= 0)
    return {};
  std::string result(reinterpret_cast<char const*>(der), length);
  OPENSSL_free(der);
  return result;
}

x509_t certificate_from_der(std::string const& der)
{
  auto const* p = reinterpret_cast<unsigned char const*>(der.data());
  return x509_t(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

void add_unique(std::vector<std::string>& addresses, std::string const& address)
{
  if(std::find(addresses.begin(), addresses.end(), address) == addresses.end())
    addresses.push_back(address);
}

unsigned analyze_addresses(X509* certificate, std::string const& address, std::vector<std::string>& addresses)
{
  std::string const wanted = text::lowercase(address);
  unsigned result = 1;
  emails_t const emails(X509_get1_email(certificate));
  for(int i = 0; emails && i < sk_OPENSSL_STRING_num(emails.get()); ++i)
  {
    std::string const email = sk_OPENSSL_STRING_value(emails.get(), i);
    add_unique(addresses, email);
    // A flag, not a count: a certificate that lists the address twice (in
    // two letter cases) still matches.
    if(text::lowercase(email) == wanted)
      result |= 8;
  }

  int const position = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1);
  if(position < 0)
    return result;
  bool const not_critical = !X509_EXTENSION_get_critical(X509_get_ext(certificate, position));
  names_t const names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if(!names || sk_GENERAL_NAME_num(names.get()) == 0)
    return 0;
  bool matched = false;
  for(int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i)
  {
    GENERAL_NAME const* name = sk_GENERAL_NAME_value(names.get(), i);
    if(name->type != GEN_EMAIL)
      continue;
    ASN1_IA5STRING const* value = name->d.rfc822Name;
    std::string const email(reinterpret_cast<char const*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    add_unique(addresses, email);
    matched = matched || text::lowercase(email) == wanted;
  }
  if(matched)
    return result | 16;
  return not_critical ? result : 0;
}

// The signer's status: 0 unsigned, 1 valid, 2 needs detached content, 3
// invalid signature, 4 invalid certificate; -1 for anything else.
int signer_status(CMS_ContentInfo* cms, BIO* content, log_t& log)
{
  ERR_clear_error();
  if(CMS_verify(cms, nullptr, nullptr, content, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1)
    return 1;
  unsigned long const code = ERR_peek_last_error();
  note_failure(" CMS_verify", log);
  if(ERR_GET_LIB(code) != ERR_LIB_CMS)
    return -1;
  switch(ERR_GET_REASON(code))
  {
    case CMS_R_CONTENT_VERIFY_ERROR:
    case CMS_R_VERIFICATION_FAILURE:
      return 3;
    case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
      return 4;
    case CMS_R_NO_CONTENT:
      return 2;
    case CMS_R_NO_SIGNERS:
      return 0;
  }
  return -1;
}

struct evaluation_t {
  std::shared_ptr<trust_t> trust = std::make_shared<trust_t>();
  int error = X509_V_OK;
};

// The certificate's chain to a trust anchor under the S/MIME signing policy.
evaluation_t evaluate_trust(X509* signer, STACK_OF(X509)* untrusted, log_t& log)
{
  evaluation_t evaluation;
  evaluation.trust->certificates.push_back(der_of(signer));
  store_t const store(X509_STORE_new());
  store_ctx_t const context(X509_STORE_CTX_new());
  if(!store || !context || X509_STORE_set_default_paths(store.get()) != 1
    || X509_STORE_CTX_init(context.get(), store.get(), signer, untrusted) != 1
    || X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SMIME_SIGN) != 1)
  {
    note_failure(" Trust evaluation setup", log);
    evaluation.error = X509_V_ERR_UNSPECIFIED;
    evaluation.trust->failure = "The trust of the certificate could not be evaluated";
    return evaluation;
  }

  bool const trusted = X509_verify_cert(context.get()) == 1;
  evaluation.error = X509_STORE_CTX_get_error(context.get());
  log.push_back(std::string(" X509_verify_cert: ") + X509_verify_cert_error_string(evaluation.error));
  if(STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get()))
  {
    evaluation.trust->certificates.clear();
    for(int i = 0; i < sk_X509_num(chain); ++i)
      evaluation.trust->certificates.push_back(der_of(sk_X509_value(chain, i)));
  }
  evaluation.trust->trusted = trusted;
  if(!trusted)
    evaluation.trust->failure = X509_verify_cert_error_string(evaluation.error);
  return evaluation;
}

void add(details::entries_t& entries, state_t state, std::string const& sender = no_header_value,
  std::string const& signer = no_header_value)
{
  entries.push_back(detail_for_security_state(state, kSMIME, sender, signer, no_header_value));
}

// The outcome of the one signer of a signed message, appended to `entries`.
std::shared_ptr<trust_t> evaluate_signer(CMS_ContentInfo* cms, BIO* content, std::string const& address,
  bool network_fetch, log_t& log, details::entries_t& entries)
{
  std::size_t const entries_before = entries.size();
  std::shared_ptr<trust_t> trust;
  [&] {
    int const status = signer_status(cms, content, log);
    bool valid = false;
    switch(status)
    {
      case 0:
        add(entries, kNoSignature);
        entries.back()["from address"] = address;
        break;
      case 1:
        valid = true;
        break;
      case 3:
        add(entries, kInvalidSignature);
        entries.back()["from address"] = address;
        break;
      case 4:
        break;
      default:
        std::fprintf(stderr, "Warning: Unexpected error when verifying signature (%d)\n", status);
        return;
    }
    // Intermediates are only those the message carries: nothing is fetched.
    log.push_back(" Network fetch allowed: " + std::to_string(network_fetch ? 1 : 0));

    X509* signer = nullptr;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr, nullptr);
    certificates_t const carried(CMS_get1_certs(cms));

    bool trusted = false;
    if(signer)
    {
      evaluation_t const evaluation = evaluate_trust(signer, carried.get(), log);
      trust = evaluation.trust;
      trusted = trust->trusted;
      log.push_back(" Verification status: " + std::to_string(trusted ? 0 : -67843));
      switch(evaluation.error)
      {
        case X509_V_ERR_CERT_HAS_EXPIRED:
          add(entries, kExpiredSigningKey);
          break;
        case X509_V_ERR_CERT_REVOKED:
          add(entries, kRevokedSigningKey);
          break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          add(entries, kIntermediatesNeeded);
          break;
      }
    }
    else
    {
      trust = std::make_shared<trust_t>();
      trust->failure = "The signing certificate is not in the message";
    }

    std::string signer_email;
    std::vector<std::string> addresses;
    unsigned score = 0;
    if(signer)
    {
      emails_t const emails(X509_get1_email(signer));
      if(emails && sk_OPENSSL_STRING_num(emails.get()) > 0)
        signer_email = sk_OPENSSL_STRING_value(emails.get(), 0);
      log.push_back(" Signer email address: " + signer_email);
      score = analyze_addresses(signer, address, addresses);
      log.push_back(" Internal email address match: " + std::to_string(score));
      log.push_back(" Certificate addresses: " + text::join(addresses, ", "));
    }

    bool const matches = score & (8 | 16);
    if(matches)
    {
      std::string const wanted = text::lowercase(address);
      for(auto const& candidate : addresses)
      {
        if(text::lowercase(candidate) == wanted)
          signer_email = candidate;
      }
      if(valid && trusted)
      {
        add(entries, kTrustedSignature, address, signer_email);
        entries.back()["0:signature address"] = signer_email;
        if(addresses.size() >= 2)
          entries.back()["certificate addresses"] = text::join(addresses, "\n");
      }
    }
    else if(valid && trusted)
    {
      add(entries, kSignedNotBySender, address, signer_email);
    }
    else
    {
      add(entries, kMismatchingAddresses);
      entries.back()["0:from address"] = address;
      if(addresses.size() >= 2)
        entries.back()["certificate addresses"] = text::join(addresses, "\n");
    }
  }();
  if(entries.size() == entries_before)
    add(entries, kUnverifiedSignature);
  return trust;
}

} // namespace

unsigned analyze_certificate_addresses(std::string const& certificate, std::string const& address,
  std::vector<std::string>& addresses)
{
  x509_t const parsed = certificate_from_der(certificate);
  return parsed ? analyze_addresses(parsed.get(), address, addresses) : 0;
}

std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool)
{
  log_t log = { "S/MIME verify/decrypt", " Address: " + address };
  bool const detached = !is_no_header_value(detached_content);
  if(debug_security() && detached)
    log.push_back(loggable("Input string", detached_content));
  bool const content_wanted = !detached && !is_no_header_value(output);
  std::shared_ptr<trust_t> result;

  [&] {
    ERR_clear_error();
    bio_t const input(BIO_new_mem_buf(data ? data : "", static_cast<int>(std::min<std::size_t>(size, INT32_MAX))));
    cms_t const cms(input ? d2i_CMS_bio(input.get(), nullptr) : nullptr);
    if(!cms)
    {
      // Bytes that are no CMS message at all.
      if(content_wanted)
      {
        ERR_clear_error();
        add(entries, kDecryptionFailed);
      }
      else
      {
        note_failure(" Reading the CMS message", log);
      }
      return;
    }
    log.push_back(" Read CMS message");

    bio_t content;
    if(detached)
    {
      content.reset(BIO_new_mem_buf(detached_content.data(), static_cast<int>(std::min<std::size_t>(detached_content.size(), INT32_MAX))));
      if(!content)
        log.push_back("Warning: Failed to create detached content");
      else
        log.push_back(" Setting detached content: " + std::to_string(detached_content.size()) + " bytes");
    }

    int const type = OBJ_obj2nid(CMS_get0_type(cms.get()));
    if(content_wanted)
    {
      log_t content_log = log;
      log.push_back(" Looking for content");
      ASN1_OCTET_STRING** inner = type == NID_pkcs7_enveloped ? nullptr : CMS_get0_content(cms.get());
      if(inner && *inner)
      {
        std::string found(reinterpret_cast<char const*>(ASN1_STRING_get0_data(*inner)), ASN1_STRING_length(*inner));
        found.erase(std::remove(found.begin(), found.end(), '\r'), found.end());
        output = std::move(found);
        log.push_back("  Found " + std::to_string(output.size()) + " bytes");
        add(entries, kDecrypted);
      }
      else
      {
        content_log.push_back(type == NID_pkcs7_enveloped
          ? " No identity of the user can decrypt this message (Error code -25300.)"
          : " The message holds no content (Error code -26275.)");
        add(entries, kDecryptionFailed);
        entries.back()["log"] = joined(content_log);
      }
      if(debug_security())
        print(content_log);
    }

    std::size_t signers = 0;
    if(type == NID_pkcs7_signed)
      signers = static_cast<std::size_t>(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())));
    log.push_back(" Number of signers: " + std::to_string(signers));
    if(signers == 1)
    {
      log_t signer_log = log;
      signer_log.push_back(" Checking signer 0");
      std::shared_ptr<trust_t> trust = evaluate_signer(cms.get(), content.get(), address, network_fetch, signer_log, entries);
      if(keep_trust)
        result = std::move(trust);
      if(entries.back().at("#priority") != "signed" && !signer_log.empty())
        entries.back()["log"] = joined(signer_log);
      if(debug_security())
        print(signer_log);
    }
    else if(signers > 1)
    {
      add(entries, kUnverifiedSignature);
      entries.back()["explanation"] = "Failed to handle multiple signers. You can report this as a missing feature in Kestrion.";
    }
  }();

  if(entries.empty())
  {
    add(entries, kVerificationError);
    entries.back()["log"] = joined(log);
  }
  if(debug_security())
  {
    if(!output.empty() && !is_no_header_value(output))
      log.push_back(loggable("Output string", output));
    print(log);
  }
  return result;
}

} // namespace security
