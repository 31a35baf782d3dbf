/*
 * Builds one outgoing S/MIME part, either a detached signature or enveloped data, and reports the
 * result as a detail entry. `cms_encrypt` collects the identity and the certificates, then passes
 * them to `encode_in_steps`, with `encode_at_once` as a second try under the debug switch. An
 * empty DER string is the failure sign shared by the encoders and their caller. Encrypted data
 * must also pass `decrypts_again`, which runs it through `cms_decrypt`, before it reaches the
 * output. One log passes through all these steps and is attached to the entry on failure.
 */
#include "cms_sign_encrypt.h"
#include "debug_switch.h"

#include "certificate.h"
#include "certificate_search.h"
#include "cms.h"
#include "openssl_types.h"
#include "security_state.h"
#include "trust.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace security {

namespace {

details::entry_t entry_for(state_t state)
{
  return detail_for_security_state(state, kSMIME, no_header_value, no_header_value, no_header_value);
}

// The signer's chain as far as a reader needs it: the intermediates, not the
// root that the reader must hold as an anchor anyway.
openssl::certificates_t intermediates_of(cf::certificate_t const& identity)
{
  // The steps of this evaluation are thrown away; they do not show up in the log of the signing.
  log_t scratch;
  std::vector<cf::certificate_t> chain = evaluate_trust(identity, {}, kSigningPurpose, true, scratch).chain;
  std::vector<cf::certificate_t> intermediates;
  // Starts past the first certificate of the chain: `CMS_add1_signer` puts the signer's own
  // certificate into the message by itself.
  for(std::size_t i = 1; i < chain.size(); ++i)
  {
    // A root is recognised by equal subject and issuer common names: "Root A" issued by "Root A"
    // is left out, "Sub B" issued by "Root A" is kept.
    if(chain[i].subject_common_name() != chain[i].issuer_common_name())
      intermediates.push_back(chain[i]);
  }
  return openssl::stack_of(intermediates);
}

std::string encoded(CMS_ContentInfo* cms, log_t& log)
{
  openssl::bio_t const out(BIO_new(BIO_s_mem()));
  // A failed allocation and a failed encoding both end in the empty string that callers take as
  // failure.
  if(!not_an_error(out && i2d_CMS_bio(out.get(), cms) == 1, " Copying encoded content", log))
    return {};
  std::string der = openssl::bio_text(out.get());
  log.push_back(" Copied encoded content: " + std::to_string(der.size()) + " bytes");
  return der;
}

// The first attempt, step by step; empty on failure.
std::string encode_in_steps(bool sign, cf::certificate_t const& identity, std::vector<cf::certificate_t> const& recipients,
  std::string const& content, log_t& log)
{
  openssl::bio_t const input = openssl::memory_bio(content.data(), content.size());
  // `CMS_PARTIAL` keeps the structure open until `CMS_final`; without it `CMS_sign` would finish
  // before the signer is added. `CMS_BINARY` keeps the library from converting line ends, and
  // `CMS_DETACHED` leaves the content out of a signature.
  unsigned const flags = CMS_BINARY | CMS_PARTIAL | (sign ? CMS_DETACHED : 0u);
  openssl::cms_t cms;
  if(sign)
  {
    openssl::certificates_t const chain = intermediates_of(identity);
    // Passes no signer, because one given here would get the library's default digest. The
    // structure takes its own references to the chain's certificates, so the local stack may go
    // away.
    cms.reset(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    // Also catches a null `input`, which is not used until `CMS_final`.
    if(!not_an_error(cms && input, " Creating the encoder", log))
      return {};
    log.push_back(" Encoder created");
    log.push_back(" Adding signer");
    // SHA-256 whatever the library's default; the S/MIME capabilities are a
    // signed attribute unless switched off.
    if(!not_an_error(CMS_add1_signer(cms.get(), static_cast<X509*>(identity.x509()), static_cast<EVP_PKEY*>(identity.private_key()),
                       EVP_sha256(), CMS_BINARY) != nullptr,
         " Adding the signer", log))
      return {};
  }
  else
  {
    openssl::certificates_t const stack = openssl::stack_of(recipients);
    log.push_back(" Adding recipients");
    // Each certificate in the stack becomes a recipient able to open the message with its own key.
    // The content is not passed yet; `CMS_final` feeds it in.
    cms.reset(stack && input ? CMS_encrypt(stack.get(), nullptr, EVP_aes_256_cbc(), flags) : nullptr);
    if(!not_an_error(cms != nullptr, " Creating the encoder", log))
      return {};
    log.push_back(" Encoder created");
  }
  log.push_back(" Ready to encode");
  // The content is read, and digested or encrypted, only here, so the signer and the recipients
  // must be in place before. The flags have to be the same as at creation.
  if(!not_an_error(CMS_final(cms.get(), input.get(), nullptr, flags) == 1, " Updating the content", log))
    return {};
  log.push_back(" Content updated");
  return encoded(cms.get(), log);
}

// The second attempt, in one step and with the library's defaults.
std::string encode_at_once(bool sign, cf::certificate_t const& identity, std::vector<cf::certificate_t> const& recipients,
  std::string const& content, log_t& log)
{
  openssl::bio_t const input = openssl::memory_bio(content.data(), content.size());
  openssl::cms_t cms;
  if(sign)
  {
    // Unlike the first attempt this names no digest and adds no intermediates, so a signature made
    // here carries the signer's certificate alone.
    cms.reset(input ? CMS_sign(static_cast<X509*>(identity.x509()), static_cast<EVP_PKEY*>(identity.private_key()), nullptr,
                        input.get(), CMS_BINARY | CMS_DETACHED)
                    : nullptr);
  }
  else
  {
    openssl::certificates_t const stack = openssl::stack_of(recipients);
    cms.reset(stack && input ? CMS_encrypt(stack.get(), input.get(), EVP_aes_256_cbc(), CMS_BINARY) : nullptr);
  }
  if(!not_an_error(cms != nullptr, " Encoding", log))
  {
    if(sign)
      std::fprintf(stderr, "%s", identity.pem().c_str());
    return {};
  }
  return encoded(cms.get(), log);
}

// Whether the sender reads the enveloped data back as decrypted; the
// decryption's own entries join the details when not.
bool decrypts_again(std::string const& sender, std::string const& der, details::entries_t& entries, log_t& log)
{
  // Any value but `no_header_value` makes `cms_decrypt` look for the content; with that one it
  // would skip decryption and the check could not succeed.
  std::string plain = "";
  // A separate list, so that a successful check leaves no decryption entry among the results of
  // the encryption.
  details::entries_t scratch;
  cms_decrypt(sender, der.data(), der.size(), no_header_value, plain, scratch, false, false, false);
  for(auto const& entry : scratch)
  {
    auto const priority = entry.find("#priority");
    // Success is read from the entry's priority, as the returned trust says nothing about
    // decryption. Entries without the key are passed over.
    if(priority != entry.end() && priority->second == "encrypted")
      return true;
  }
  entries.insert(entries.end(), scratch.begin(), scratch.end());
  log.push_back(" Unable to decrypt/verify the encrypted data");
  return false;
}

void add_certificate_keys(details::entry_t& entry, bool sign, std::string const& sender, cf::certificate_t const& identity,
  std::vector<std::string> const& recipients, std::vector<cf::certificate_t> const& certificates)
{
  if(sign)
  {
    entry["sender"] = sender;
    if(identity)
    {
      std::vector<std::string> const addresses = identity.addresses();
      if(!addresses.empty())
        entry["Certificate addresses"] = text::join(addresses, ", ");
      entry["Fingerprint (SHA-256)"] = identity.sha256();
    }
    return;
  }
  if(!recipients.empty())
    entry["0:recipients"] = text::join(recipients, ", ");
  std::vector<std::string> lines;
  for(auto const& certificate : certificates)
  {
    // Recipients without a certificate are present as empty elements. They are skipped here, but
    // their addresses still appear under "0:recipients".
    if(certificate)
      lines.push_back("Addresses: " + text::join(certificate.addresses(), ", ") + ", Fingerprint (SHA-256): " + certificate.sha256());
  }
  if(!lines.empty())
    entry["certificates"] = text::join(lines, "\n");
}

} // namespace

bool cms_encrypt(std::string const& sender, bool sign, bool encrypt, std::vector<std::string> const& recipients,
  std::string const& content, std::string& output, details::entries_t& entries)
{
  // Equal flags cover both misuses at once: both set and neither set.
  if(sign == encrypt)
  {
    std::fprintf(stderr, "Fatal: S/MIME part must be either signed or encrypted -- and not both/none (%d,%d)\n", sign ? 1 : 0,
      encrypt ? 1 : 0);
    std::abort();
  }
  log_t log = { std::string("S/MIME ") + (sign ? "sign" : "encrypt") };
  for(auto const& recipient : recipients)
    log.push_back(" Recipient address: " + recipient);

  cf::certificate_t identity;
  if(is_no_header_value(sender))
    log.push_back(" Unexpectedly no sender provided");
  else
    identity = find_identity_certificate(sender, sign, log);

  // Starts from the identity because signing and encrypting both need it; a single missing
  // recipient turns it false for good.
  bool all_found = identity.has_certificate();
  std::vector<cf::certificate_t> certificates;
  if(!recipients.empty())
  {
    // The sender's certificate first, so that the sender can read what was sent.
    certificates.push_back(identity);
    for(auto const& recipient : recipients)
    {
      // The sender's certificate is already first in the list: sender a with recipients a and b
      // gives the certificates of a and b, not a twice. The comparison is exact, letter case
      // included.
      if(recipient == sender)
        continue;
      cf::certificate_t certificate = find_recipient_certificate(recipient, true, true, log);
      if(!certificate)
      {
        certificate = find_recipient_certificate(recipient, false, true, log);
        if(certificate)
        {
          // Added before the outcome is known, so the warning stays in the list even if the
          // encryption fails later.
          entries.push_back(entry_for(kExpiredEncryptionCertificate));
          entries.back()["address"] = recipient;
        }
        else
        {
          log.push_back(" No certificate for " + recipient);
          // The loop goes on, so the log names every recipient without a certificate, not just the
          // first.
          all_found = false;
        }
      }
      // Pushed even when empty. That cannot reach the encoder, since `all_found` is false by then.
      certificates.push_back(std::move(certificate));
    }
  }

  std::string der;
  if(all_found)
  {
    log.push_back("Certificates found for all addresses needed");
    ERR_clear_error();
    if(debug_security())
      log.push_back("Debug attempt 0");
    der = encode_in_steps(sign, identity, certificates, content, log);
    if(der.empty() && debug_security())
    {
      log.push_back("Debug attempt 1");
      der = encode_at_once(sign, identity, certificates, content, log);
    }
    // Runs for encryption only. Clearing the DER turns a message that the sender cannot read back
    // into an ordinary failure for the code below.
    if(encrypt && !der.empty() && !decrypts_again(sender, der, entries, log))
      der.clear();
  }

  bool const succeeded = !der.empty();
  // The state follows from the mode and from whether any DER is left: encryption whose check
  // cleared it gives kEncryptionFailed.
  details::entry_t entry = entry_for(sign ? (succeeded ? kSigned : kSigningFailed) : (succeeded ? kEncrypted : kEncryptionFailed));
  if(!succeeded && !log.empty())
    entry["log"] = text::join(log, "\n");
  add_certificate_keys(entry, sign, sender, identity, recipients, certificates);
  if(debug_security())
  {
    for(auto const& line : log)
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  // The result comes last, behind any entries for expired certificates or from the failed check.
  entries.push_back(std::move(entry));
  // Output that failed its check is never handed out: a caller that wrote it
  // anyway would send what nobody can read, or worse.
  if(succeeded)
    output = std::move(der);
  return succeeded;
}

} // namespace security
