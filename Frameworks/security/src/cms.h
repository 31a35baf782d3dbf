#pragma once
// Opening S/MIME (CMS) messages with OpenSSL 3: extracting signed content,
// verifying the signer and evaluating its certificate under the S/MIME
// signing policy against the system's trust anchors ($SSL_CERT_FILE and
// $SSL_CERT_DIR replace them, as everywhere in OpenSSL). Every outcome is a
// security detail entry (security_state.h) with a log of the steps.
//
// Not here yet: decrypting enveloped data (there is no store of the user's
// own identities to decrypt with; such data gives "Failed to decrypt"), and
// looking up or adding the signer's certificates in the user's certificate
// store. Certificates are never fetched over the network.
#include <VezMIME/security_services.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace security {

// The implementation of `services_t::cms_decrypt` (security_services.h).
std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates);

// How a certificate (DER) relates to an address: 0 when its subject
// alternative names exclude the address, else 1, plus 8 when one of its
// e-mail addresses is the address and 16 when a subject alternative name is
// (letter case ignored). Its e-mail addresses are appended to `addresses`
// (each once, in the order found).
unsigned analyze_certificate_addresses(std::string const& certificate, std::string const& address,
  std::vector<std::string>& addresses);

} // namespace security
