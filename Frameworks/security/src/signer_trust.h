#pragma once
// Judging the one signer of a signed CMS message: the signature itself, the
// chain of its certificate under the S/MIME signing purpose (trust.h), the
// common certificate problems, whether the certificate belongs to the
// sender's address, and for a trusted signature whether its certificates are
// in the user's store, adding them when allowed and reporting a sender whose
// stored certificate differs. A valid signature alone is never trust.
#include <VezMIME/details.h>
#include <VezMIME/security_services.h>
#include <security/certificate.h>

#include <memory>
#include <string>

struct CMS_ContentInfo_st;
struct bio_st;

namespace security {

// Appends the outcome to `entries` (at least one entry) and the steps to
// `log`; returns the evaluated trust, null when the signer could not be
// examined. `content` is the detached content (null for none); `cms` holds
// exactly one signer.
std::shared_ptr<trust_t> evaluate_signer(CMS_ContentInfo_st* cms, bio_st* content, std::string const& address,
  bool add_certificates, log_t& log, details::entries_t& entries);

// Looks the chain's certificates (not the roots) up in the store: adds the
// missing ones when `add`, else notes them on the last entry; with
// `explicit_add` unset, a signing certificate that is missing while another
// one of `signer_address` is stored is reported as a changed certificate and
// not added.
void analyze_signing_certificates(trust_t const& trust, std::string const& signer_address, bool add, bool explicit_add,
  details::entries_t& entries);

} // namespace security
