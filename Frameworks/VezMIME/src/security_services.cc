#include "security_services.h"

#include <mutex>

namespace {

std::mutex services_mutex;
std::shared_ptr<security::services_t> services;

} // namespace

namespace security {

void install_services(std::shared_ptr<services_t> new_services)
{
  std::lock_guard<std::mutex> const lock(services_mutex);
  services = std::move(new_services);
}

std::shared_ptr<services_t> installed_services()
{
  std::lock_guard<std::mutex> const lock(services_mutex);
  return services;
}

} // namespace security

std::shared_ptr<security::trust_t> cms_decrypt(std::string const& address, char const* data, std::size_t size,
  std::string const& detached_content, std::string& output, details::entries_t& entries, bool keep_trust,
  bool network_fetch, bool add_certificates)
{
  if(std::shared_ptr<security::services_t> const layer = security::installed_services())
    return layer->cms_decrypt(address, data, size, detached_content, output, entries, keep_trust, network_fetch, add_certificates);
  entries.push_back({ { "description", "S/MIME: Error while trying to verify the signature of the message" },
                      { "#priority", "high" },
                      { "log", "No security layer is installed in this program." } });
  return nullptr;
}
