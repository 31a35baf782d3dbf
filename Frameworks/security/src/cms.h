#pragma once
// Opening S/MIME (CMS) messages with OpenSSL 3: decrypting enveloped data
// with the user's identities (certificate_store.h), extracting the content of
// signed data, and judging the one signer (signer_trust.h). Every outcome is
// a security detail entry (security_state.h) with a log of the steps.
//
// Only enveloped data is ever reported as decrypted: content taken out of
// data that is merely signed comes back without that entry. The input is
// untrusted: more than `max_cms_size` bytes are refused as unreadable, and
// library errors end up in the step log. Certificates are never fetched over
// the network, whatever the caller allows.
#include <VezMIME/security_services.h>

#include <cstddef>
#include <memory>
#include <string>

namespace security {

inline constexpr std::size_t max_cms_size = 512u << 20;

// The implementation of `services_t::cms_decrypt` (security_services.h).
std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates);

} // namespace security
