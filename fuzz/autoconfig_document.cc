// The input is an autoconfiguration document as a server could send it.
// Besides crashes it checks that the outcome is consistent: an error exactly
// when no host name was found, and user names and ports only beside a host.
#include <accounts/autoconfig_document.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check_server(ks::wizard::server_settings_t const& server)
{
  if(is_no_header_value(server.hostname) && (has_header_value(server.username) || has_header_value(server.port)))
    __builtin_trap();
}

bool has_host(ks::wizard::server_settings_t const& server)
{
  return !server.hostname.empty() && has_header_value(server.hostname);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  ks::wizard::autoconfig_t const config = ks::wizard::parse_autoconfig(input, "jane", "example.org");
  check_server(config.imap);
  check_server(config.smtp);
  if(config.error.empty() != (has_host(config.imap) || has_host(config.smtp)))
    __builtin_trap();
  return 0;
}
