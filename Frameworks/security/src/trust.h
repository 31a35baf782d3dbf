#pragma once
// Whether a certificate is trusted for S/MIME: a chain from it to one of the
// store's anchors (certificate_store.h), every certificate fit for the
// purpose (S/MIME signing or encryption), none distrusted or revoked by a
// revocation list the store holds. Chains are built from the certificates
// given (those a message carried) and the stored ones; none is fetched.
//
// Only the chain is judged here: no address enters the verification, since
// the callers compare the sender's address with the certificate themselves.
#include <security/certificate.h>
#include <security/certificate_store.h>

#include <string>
#include <vector>

namespace security {

enum purpose_t { kSigningPurpose, kEncryptionPurpose };

enum trust_problem_t {
  kNoTrustProblem,
  kCertificateExpired,
  kCertificateRevoked,
  kIssuerMissing, // no chain to an anchor could be built
  kOtherTrustProblem,
};

struct evaluation_t {
  bool trusted = false;
  trust_problem_t problem = kOtherTrustProblem;
  // Why it is not trusted, in words; empty when it is.
  std::string failure;
  // The certificate first, then the chain as far as it was built.
  std::vector<cf::certificate_t> chain;
};

// `check_time` false judges the chain whatever the dates (a search that asks
// for "trusted" separately from "valid now"). One line goes into the log.
// `contents` is the store to judge by (a search passes the one it reads, so
// that the folder is not looked at again per certificate); null: the store
// as it is now.
evaluation_t evaluate_trust(cf::certificate_t const& certificate, std::vector<cf::certificate_t> const& carried,
  purpose_t purpose, bool check_time, log_t& log, store::contents_t const* contents = nullptr);

} // namespace security
