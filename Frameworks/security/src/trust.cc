/*
 * Judges a certificate by building an OpenSSL chain from it to the anchors of a certificate store,
 * then maps the verification result to a small set of problems and a text. Carried and stored
 * certificates merely help to build the chain; trust comes from the anchors. A verification that
 * fails for want of a revocation list is repeated without lists, and a chain that passes is still
 * compared with the distrusted certificates. OpenSSL's error queue is cleared along the way, so
 * that leftovers do not show up in later, unrelated calls.
 */
#include "trust.h"

#include "certificate_store.h"
#include "openssl_types.h"

#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <openssl/err.h>

#include <chrono>

namespace security {

namespace {

struct verification_t {
  // Starts as an error, so that returning early from a failed set-up never reads as trusted.
  int error = X509_V_ERR_UNSPECIFIED;
  std::vector<cf::certificate_t> chain;
};

openssl::crls_t parse_crls(std::vector<std::string> const& crls)
{
  openssl::crls_t stack(sk_X509_CRL_new_null());
  for(auto const& der : crls)
  {
    // d2i_X509_CRL advances the pointer it is given, hence the local copy. Data that does not
    // parse gives null and is skipped.
    auto const* p = reinterpret_cast<unsigned char const*>(der.data());
    if(X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())); crl && stack)
    {
      // A successful push hands the list to the stack, which frees it later; only after a failed
      // push is it still ours to free.
      if(sk_X509_CRL_push(stack.get(), crl) == 0)
        X509_CRL_free(crl);
    }
  }
  ERR_clear_error();
  return stack;
}

// Does one verification run. `untrusted` offers intermediates without vouching for them, and the
// returned chain may be partial when the run fails.
verification_t verify(X509* leaf, STACK_OF(X509)* untrusted, store::contents_t const& contents, purpose_t purpose,
  bool check_time, bool check_crls)
{
  verification_t result;
  openssl::store_t const anchors(X509_STORE_new());
  openssl::store_ctx_t const context(X509_STORE_CTX_new());
  if(!anchors || !context)
    return result;
  for(auto const& anchor : contents.anchors)
    X509_STORE_add_cert(anchors.get(), static_cast<X509*>(anchor.x509()));
  // Debian's roots are there for TLS servers; they vouch for mail only when
  // the user says so.
  if(vez::defaults::get_bool("KsSMIMETrustSystemRoots"))
    X509_STORE_set_default_paths(anchors.get());
  ERR_clear_error();

  if(X509_STORE_CTX_init(context.get(), anchors.get(), leaf, untrusted) != 1
    || X509_STORE_CTX_set_purpose(context.get(), purpose == kSigningPurpose ? X509_PURPOSE_SMIME_SIGN : X509_PURPOSE_SMIME_ENCRYPT) != 1)
  {
    ERR_clear_error();
    return result;
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  // The time comes from the program's clock rather than from OpenSSL's own reading of the system
  // time.
  if(check_time)
    X509_VERIFY_PARAM_set_time(parameters, std::chrono::system_clock::to_time_t(vez::clock::now()));
  else
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_NO_CHECK_TIME);
  openssl::crls_t const crls = check_crls ? parse_crls(contents.crls) : nullptr;
  if(crls)
  {
    // The context borrows this stack without owning it, so `crls` has to outlive the verification
    // below.
    X509_STORE_CTX_set0_crls(context.get(), crls.get());
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_CRL_CHECK);
  }

  // The return value is not needed, because the error code read from the context tells success
  // (X509_V_OK) from the kinds of failure.
  X509_verify_cert(context.get());
  ERR_clear_error();
  result.error = X509_STORE_CTX_get_error(context.get());
  if(STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get()))
  {
    for(int i = 0; i < sk_X509_num(chain); ++i)
      result.chain.push_back(cf::certificate_t::from_x509(sk_X509_value(chain, i)));
  }
  return result;
}

// Looks at the whole chain, so a distrusted issuer counts as much as a distrusted leaf. Equality
// is that of the SHA-256 fingerprints.
bool distrusted(std::vector<cf::certificate_t> const& chain, store::contents_t const& contents)
{
  for(auto const& certificate : chain)
  {
    for(auto const& refused : contents.distrusted)
    {
      if(certificate.sha256() == refused.sha256())
        return true;
    }
  }
  return false;
}

} // namespace

evaluation_t evaluate_trust(cf::certificate_t const& certificate, std::vector<cf::certificate_t> const& carried,
  purpose_t purpose, bool check_time, log_t& log, store::contents_t const* given)
{
  evaluation_t evaluation;
  // Set before anything can fail, so the result has the certificate first even when no chain was
  // built.
  evaluation.chain = { certificate };
  auto* leaf = static_cast<X509*>(certificate.x509());
  if(!leaf)
  {
    evaluation.failure = "There is no certificate";
    return evaluation;
  }
  // Holds the store's contents alive for the whole function when the caller passed none;
  // `contents` is just a plain pointer into it.
  std::shared_ptr<store::contents_t const> const current = given ? nullptr : store::contents();
  store::contents_t const* contents = given ? given : current.get();
  std::vector<cf::certificate_t> pool = carried;
  std::vector<cf::certificate_t> const stored = store::searchable_certificates(*contents, false);
  pool.insert(pool.end(), stored.begin(), stored.end());
  openssl::certificates_t const untrusted = openssl::stack_of(pool);

  verification_t verification = verify(leaf, untrusted.get(), *contents, purpose, check_time, !contents->crls.empty());
  // A revocation list is checked where the store has one for the issuer; a
  // hierarchy without one is judged without.
  if(verification.error == X509_V_ERR_UNABLE_TO_GET_CRL)
    verification = verify(leaf, untrusted.get(), *contents, purpose, check_time, false);
  // Applied only to a chain that passed, so an expired certificate that is also distrusted is
  // still reported as expired. It must come before the chain is moved out below.
  if(verification.error == X509_V_OK && distrusted(verification.chain, *contents))
    verification.error = X509_V_ERR_CERT_REJECTED;

  log.push_back(std::string(" Trust evaluation: ") + X509_verify_cert_error_string(verification.error));
  if(!verification.chain.empty())
    evaluation.chain = std::move(verification.chain);
  evaluation.trusted = verification.error == X509_V_OK;
  switch(verification.error)
  {
    case X509_V_OK:
      evaluation.problem = kNoTrustProblem;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      evaluation.problem = kCertificateExpired;
      break;
    case X509_V_ERR_CERT_REVOKED:
      evaluation.problem = kCertificateRevoked;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      evaluation.problem = kIssuerMissing;
      break;
    // Takes in the remaining errors, among them a rejected certificate, a wrong purpose and a
    // self-signed root that is not an anchor.
    default:
      evaluation.problem = kOtherTrustProblem;
  }
  if(!evaluation.trusted)
    evaluation.failure = X509_verify_cert_error_string(verification.error);
  return evaluation;
}

} // namespace security
