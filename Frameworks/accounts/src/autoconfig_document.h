#pragma once
// Reading an autoconfiguration document (the public config-v1.1 XML format)
// that the account setup discovery downloaded: the first IMAP incoming server,
// the first SMTP outgoing server and the provider's display name.
//
// The document comes from the outside and is read as hostile: libxml2 without
// network access, entity substitution or DTD loading, limited in size; texts
// are element string values. Safe on any thread.
#include <accounts/wizard_settings.h>

#include <string>
#include <string_view>

namespace ks::wizard {

struct autoconfig_t {
  // Empty when the document named a server; otherwise why it is of no use.
  std::string error;
  server_settings_t imap;
  server_settings_t smtp;
  std::string display_name = no_header_value;
};

// Documents above this size are refused unread.
inline constexpr std::size_t max_autoconfig_size = std::size_t(1) << 20;

// `local_part` and `domain` fill the place holders of host and user names.
autoconfig_t parse_autoconfig(std::string_view document, std::string const& local_part, std::string const& domain);

} // namespace ks::wizard
