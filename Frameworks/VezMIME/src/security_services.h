#pragma once
// What the message model needs of the security layer (signing, encryption,
// verification), which lives in a framework above this one: the layer
// installs its implementation at start, and the model calls it through here.
// Without an installed layer every request fails with a detail entry.
#include <VezMIME/details.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace security {

// The signer of a CMS message as its trust was evaluated; what the
// certificate view shows.
struct trust_t {
  // DER: the signing certificate first, then the chain as far as it was built.
  std::vector<std::string> certificates;
  // The chain reached a trust anchor and the certificate may sign mail.
  bool trusted = false;
  // Why it is not trusted, in words; empty when it is.
  std::string failure;
};

class services_t {
public:
  virtual ~services_t() = default;

  // Opens the CMS message [data, data + size) (DER): decrypts enveloped data,
  // extracts signed content, verifies the signer against `address` (the
  // sender), with `detached_content` as the signed text of a detached
  // signature (`no_header_value` when there is none). Content is wanted when
  // there is no detached content and `output` is not `no_header_value`; it is
  // then put into `output` with its CRs removed. Every outcome is appended to
  // `entries`. Returns the signer's trust when `keep_trust` is set and one
  // signer was evaluated. Certificates are fetched over the network only with
  // `network_fetch` and added to the user's store only with `add_certificates`.
  virtual std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
    std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
    bool network_fetch, bool add_certificates) = 0;
};

// Replaces the installed layer (null uninstalls it); any thread.
void install_services(std::shared_ptr<services_t> services);
std::shared_ptr<services_t> installed_services();

} // namespace security

// `services_t::cms_decrypt` of the installed layer.
std::shared_ptr<security::trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates);
