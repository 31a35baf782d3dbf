#include "services.h"

#include "cms.h"

namespace security {

namespace {

class openssl_services_t : public services_t {
public:
  std::shared_ptr<trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
    std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
    bool network_fetch, bool add_certificates) override
  {
    return security::cms_decrypt(address, data, size, detached_content, output, entries, keep_trust, network_fetch,
      add_certificates);
  }
};

} // namespace

void install_services()
{
  install_services(std::make_shared<openssl_services_t>());
}

} // namespace security
