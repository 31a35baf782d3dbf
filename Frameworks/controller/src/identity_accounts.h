#pragma once
// What the sender identities need of the IMAP account manager: whether an
// account exists, how many there are, and the standard mailboxes of an
// account. The controller hands the identities an implementation over the
// account manager; tests hand them a table.
//
// Main thread only.
#include <cstddef>
#include <string>

namespace ks {

class identity_accounts_t {
public:
  virtual ~identity_accounts_t() = default;
  // How many IMAP accounts the manager holds. None at all means the account
  // file was missing, unreadable or empty, which says nothing about whether
  // an identity's account still exists.
  virtual size_t number_of_accounts() const = 0;
  // Whether an account serves the server of the URL ("#source.server").
  virtual bool exists_server_url(std::string const& url) const = 0;
  // The URL of the standard mailbox of a type ("drafts", "sent", ...) of the
  // account of a URL, or no_header_value when there is no such account or
  // mailbox.
  virtual std::string get_standard_mailbox(std::string const& account_url, std::string const& type) const = 0;
};

} // namespace ks
