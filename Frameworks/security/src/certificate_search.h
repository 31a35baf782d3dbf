#pragma once
// Finding the certificate to encrypt to for an address, and the user's own
// identity (certificate and private key) to sign or to encrypt for oneself,
// in the certificate store (certificate_store.h). An address that the
// security address map ties to a serial number or fingerprint gets exactly
// that certificate; otherwise the preferred one of the store's preferences;
// otherwise the best-scored candidate (certificate.h) of the user's store,
// then of the anchors too. Steps go into the caller's log, most of them only
// with the user default `KsDebugSecurity`.
#include <security/certificate.h>

#include <string>

namespace security {

// A certificate able to encrypt to the address (compared in lower case);
// `valid_date` wants it valid now, `trusted_only` chained to an anchor. Both
// flags apply only to an address without a map entry: a mapped certificate
// must be trusted, whatever its dates. Empty when none is found.
cf::certificate_t find_recipient_certificate(std::string const& address, bool valid_date, bool trusted_only, log_t& log);

// The user's identity for the address (as given), able to sign or to
// encrypt, trusted and (without a map entry) valid now. Identities without
// their private key are skipped. Empty when none is found.
cf::certificate_t find_identity_certificate(std::string const& address, bool signing, log_t& log);

} // namespace security
