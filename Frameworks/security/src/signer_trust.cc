/*
 * Judges who signed a CMS message and records the verdict as detail entries. The signature is
 * checked first, then the chain of the signer's certificate, and then its addresses are compared
 * with the sender's; a valid, trusted signature leads on to comparing the chain with the
 * certificate store, which may add to the store. The steps share one entry list, and later ones
 * amend the entry appended last, so their order matters. The evaluated chain is returned in DER
 * form for later use.
 */
#include "signer_trust.h"

#include "certificate_search.h"
#include "certificate_store.h"
#include "debug_switch.h"
#include "openssl_types.h"
#include "security_state.h"
#include "trust.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <openssl/err.h>

#include <cstdio>
#include <optional>

namespace security {

namespace {

// More certificates than any real chain needs are not looked at.
constexpr int max_carried_certificates = 64;

// The signer's status: 0 unsigned, 1 valid, 2 needs detached content, 3
// invalid signature, 4 no certificate to check it with; -1 otherwise. Only
// the signature is checked here, not the certificate's chain.
int signer_status(CMS_ContentInfo* cms, BIO* content, log_t& log)
{
  // The snapshot is held in a local so that it stays alive while the certificates are picked from
  // it. The stack built from them takes references of its own.
  std::shared_ptr<store::contents_t const> const contents = store::contents();
  // The signer's certificate may be one the user stored rather than one the
  // message carries.
  openssl::certificates_t const stored = openssl::stack_of(store::searchable_certificates(*contents, false));
  // Data that carries its content is checked against that content; text
  // given beside it has no part in the signature (and the library would
  // lose track of a buffer of its own on that path).
  if(content && CMS_is_detached(cms) != 1)
  {
    log.push_back(" Ignoring the detached content: the message holds its own");
    content = nullptr;
  }
  // The failure is classified below by the last error in OpenSSL's queue, so an error left by
  // earlier work must not be there to be mistaken for the cause.
  ERR_clear_error();
  // CMS_NO_SIGNER_CERT_VERIFY leaves out the chain check, which is why no store is needed;
  // evaluate_signer judges the chain separately. CMS_BINARY keeps line endings from being
  // translated before hashing. The content itself is not wanted, so there is no output.
  if(CMS_verify(cms, stored.get(), nullptr, content, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1)
  {
    // Even a successful call can leave entries in the queue, and these would confuse the next
    // caller that reads it.
    ERR_clear_error();
    return 1;
  }
  // Read before the logging call, so that the classification does not depend on what logging does
  // to the queue.
  unsigned long const code = ERR_peek_last_error();
  not_an_error(false, " CMS_verify", log);
  // Reason numbers are unique only within one OpenSSL library, so comparing them with CMS reasons
  // makes sense only for errors raised by CMS.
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

std::vector<cf::certificate_t> carried_certificates(CMS_ContentInfo* cms)
{
  std::vector<cf::certificate_t> result;
  // CMS_get1_certs returns a stack with new references, which the handle releases. It is null when
  // the message carries no certificates, and the result is then empty.
  openssl::certificates_t const carried(CMS_get1_certs(cms));
  for(int i = 0; carried && i < std::min(sk_X509_num(carried.get()), max_carried_certificates); ++i)
    result.push_back(cf::certificate_t::from_x509(sk_X509_value(carried.get(), i)));
  return result;
}

// Uses only the first signer. OpenSSL links a signer to its certificate while verifying, so
// signer_status has to run before this; without a match the pointer stays null and evaluate_signer
// takes its branch for a missing certificate. The pointer is borrowed from `cms` and must not be
// freed.
cf::certificate_t signing_certificate(CMS_ContentInfo* cms)
{
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  X509* signer = nullptr;
  if(signers && sk_CMS_SignerInfo_num(signers) > 0)
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr, nullptr);
  return cf::certificate_t::from_x509(signer);
}

// Keeps the chain's order, because analyze_signing_certificates takes position 0 for the signer's
// own certificate.
std::shared_ptr<trust_t> trust_of(evaluation_t const& evaluation)
{
  auto trust = std::make_shared<trust_t>();
  for(auto const& certificate : evaluation.chain)
    trust->certificates.push_back(certificate.der());
  trust->trusted = evaluation.trusted;
  trust->failure = evaluation.failure;
  return trust;
}

void set_certificate_addresses(details::entry_t& entry, std::vector<std::string> const& addresses)
{
  // A lone address adds no key; the list is worth showing only when there is a choice.
  if(addresses.size() >= 2)
    entry["certificate addresses"] = text::join(addresses, "\n");
}

} // namespace

std::shared_ptr<trust_t> evaluate_signer(CMS_ContentInfo* cms, BIO* content, std::string const& address,
  bool add_certificates, log_t& log, details::entries_t& entries)
{
  // Remembers the length so that the end of the function can tell whether any step appended an
  // entry, whatever the list held before.
  std::size_t const entries_before = entries.size();
  std::shared_ptr<trust_t> trust;
  // The steps run in a lambda so that a return inside it gives up on the evaluation but still
  // reaches the fallback entry below.
  [&] {
    int const status = signer_status(cms, content, log);
    bool valid = false;
    switch(status)
    {
      case 0:
        add_smime_detail(entries, kNoSignature);
        entries.back()["from address"] = address;
        break;
      case 1:
        valid = true;
        break;
      case 3:
        add_smime_detail(entries, kInvalidSignature);
        entries.back()["from address"] = address;
        break;
      case 4:
        break;
      // Status 2 (content missing) and -1 end up here. No trust is evaluated, so the function
      // returns null together with a kUnverifiedSignature entry.
      default:
        std::fprintf(stderr, "Warning: Unexpected error when verifying signature (%d)\n", status);
        return;
    }

    cf::certificate_t const signer = signing_certificate(cms);
    bool trusted = false;
    if(signer)
    {
      evaluation_t const evaluation = evaluate_trust(signer, carried_certificates(cms), kSigningPurpose, true, log);
      trust = trust_of(evaluation);
      trusted = evaluation.trusted;
      log.push_back(" Verification status: " + std::to_string(trusted ? 0 : -67843));
      switch(evaluation.problem)
      {
        case kCertificateExpired:
          add_smime_detail(entries, kExpiredSigningKey);
          break;
        case kCertificateRevoked:
          add_smime_detail(entries, kRevokedSigningKey);
          break;
        case kIssuerMissing:
          add_smime_detail(entries, kIntermediatesNeeded);
          break;
        default:
          break;
      }
    }
    else
    {
      // The caller still gets an object, with an empty chain and a reason, which sets this case
      // apart from the null result of an unexpected status.
      trust = std::make_shared<trust_t>();
      trust->failure = "The signing certificate is neither in the message nor in the store";
      not_an_error(false, " Signing certificate", log);
    }

    std::string signer_email;
    std::vector<std::string> addresses;
    unsigned score = 0;
    if(signer)
    {
      std::vector<std::string> const own = signer.addresses();
      // The first address is a provisional choice; a match with the sender replaces it below.
      signer_email = own.empty() ? std::string() : own.front();
      log.push_back(" Signer email address: " + signer_email);
      score = analyze_certificate_addresses(signer, address, addresses);
      log.push_back(" Internal email address match: " + std::to_string(score));
      log.push_back(" Certificate addresses: " + text::join(addresses, ", "));
    }

    // Either bit of the score counts as a match with the sender's address.
    if(score & (8 | 16))
    {
      std::string const wanted = text::lowercase(address);
      for(auto const& candidate : addresses)
      {
        if(text::lowercase(candidate) == wanted)
          signer_email = candidate;
      }
      if(valid && trusted)
      {
        // Has to come before the store analysis, which attaches its note about missing
        // certificates to the entry that is last at that moment.
        add_smime_detail(entries, kTrustedSignature, address, signer_email);
        entries.back()["0:signature address"] = signer_email;
        set_certificate_addresses(entries.back(), addresses);
        bool const automatic = vez::defaults::get_bool("KsAutomaticallyAddCertificatesToKeychain");
        // The two flags differ when only the user's default asks for adding. Certificates are then
        // added, but a new one for a signer who already has another in the store is reported
        // instead.
        analyze_signing_certificates(*trust, signer_email, add_certificates || automatic, add_certificates, entries);
      }
    }
    else if(valid && trusted)
    {
      // The default for automatic adding is not consulted here: certificates of a signer who is
      // not the sender are added only on an explicit request.
      analyze_signing_certificates(*trust, signer_email, add_certificates, add_certificates, entries);
      add_smime_detail(entries, kSignedNotBySender, address, signer_email);
    }
    else
    {
      add_smime_detail(entries, kMismatchingAddresses);
      entries.back()["0:from address"] = address;
      set_certificate_addresses(entries.back(), addresses);
    }
  }();
  // Reached without an entry when, for example, the signature is valid and the address matches,
  // but the chain is untrusted for none of the three reasons named above.
  if(entries.size() == entries_before)
    add_smime_detail(entries, kUnverifiedSignature);
  return trust;
}

// Walks the chain from the signer upwards and either adds what the store lacks or counts it for a
// note. The last entry on arrival should be the one the note belongs to.
void analyze_signing_certificates(trust_t const& trust, std::string const& signer_address, bool add_flag, bool explicit_add,
  details::entries_t& entries)
{
  bool const debug = debug_security();
  if(debug)
    std::fprintf(stderr, "Analyzing signing certificate(s) for %s\n", signer_address.c_str());
  // An index stays usable while entries are appended, where a reference might not. With an empty
  // list it stays unset: certificates may still be added, but no summary is written unless a
  // changed certificate sets it later.
  std::optional<std::size_t> note_target;
  if(!entries.empty())
    note_target = entries.size() - 1;
  // Counts added certificates when add_flag is set and missing ones otherwise; the flag never
  // changes during a call, so the two are not mixed.
  std::size_t counter = 0;

  std::size_t const length = trust.certificates.size();
  for(std::size_t position = 0; position < length; ++position)
  {
    cf::certificate_t const certificate = cf::certificate_t::from_der(trust.certificates[position]);
    if(!certificate)
      continue;
    if(debug)
      std::fprintf(stderr, "%s", certificate.pem().c_str());
    std::string const subject = certificate.subject_common_name();
    // Certificates without a common name, and those whose issuer has the same name, as roots do,
    // are passed over. In a chain Ann, CA 1, Root, where Root names itself as issuer, only the
    // first two are considered.
    if(subject.empty() || subject == certificate.issuer_common_name())
      continue;

    bool const stored = store::contains(certificate);
    bool displaced = false;
    if(!stored)
    {
      if(debug)
        std::fprintf(stderr, " Certificate is not in the keychain (%zu, %zu).\n", position, length);
      if(!explicit_add && position == 0 && !is_no_header_value(signer_address))
      {
        if(debug)
          std::fprintf(stderr, " Looking for other certificates belonging to %s.\n", signer_address.c_str());
        // The search needs a log, but its lines would not concern the message being shown, so they
        // go to one that is thrown away.
        log_t dropped;
        if(find_recipient_certificate(signer_address, false, false, dropped))
        {
          if(debug)
            std::fprintf(stderr, " Found different certificate stored for the same sender.\n");
          add_smime_detail(entries, kChangedSenderCertificate);
          entries.back()["signer address"] = signer_address;
          // A later note about missing certificates then lands on this entry rather than on the
          // one about the signature.
          note_target = entries.size() - 1;
          displaced = true;
        }
      }
    }

    // A displaced certificate is not added, so the user can look at the change first; the rest of
    // the chain still is.
    if(add_flag && !stored && !displaced)
    {
      std::string error;
      int const status = store::add_certificate(certificate, error);
      if(status == 0)
      {
        ++counter;
      }
      else if(status == store::kAlreadyPresent)
      {
        if(debug)
          std::fprintf(stderr, " Already exists\n");
      }
      else
      {
        // One failure does not end the walk: the entry names the position, and the next
        // certificate is still tried.
        add_smime_detail(entries, kKeychainError);
        entries.back()["signer address"] = signer_address;
        entries.back()["error"] = "Failed to add certificate " + std::to_string(position) + " to keychain ("
          + (error.empty() ? "unknown error" : error) + ").\n";
      }
    }
    else if(!add_flag && !stored)
    {
      // Without add_flag a displaced certificate counts as missing too.
      ++counter;
    }
  }

  if(counter == 0 || !note_target)
    return;
  if(add_flag)
  {
    add_smime_detail(entries, kInformation);
    entries.back()["signer address"] = signer_address;
    // Replaces the whole description, including the "S/MIME: " label that a kInformation entry
    // starts with.
    entries.back()["description"] = counter == 1
      ? " Added certificate to the keychain for " + signer_address + "."
      : " Added " + std::to_string(counter) + " certificates to the keychain for " + signer_address + ".";
    if(debug)
      std::fprintf(stderr, " Added %zu certificate(s) to the keychain\n", counter);
  }
  else
  {
    // Creates the note if the entry has none; otherwise the text is appended to what is already
    // there.
    std::string& note = entries[*note_target]["note"];
    note += counter == 1 ? "The certificate for " + signer_address + " is not in the keychain."
                         : "The certificates for " + signer_address + " are not in the keychain.";
    if(debug)
      std::fprintf(stderr, " Did not add %zu certificate(s) to the keychain\n", counter);
  }
}

} // namespace security
