#pragma once
// The base of the IMAP and SMTP account managers, in its first, narrow form:
// the accounts by key, the arbiter they share, and what the arbiter asks of
// the manager (finding an account, resynchronising all of them). The managers
// themselves grow it (account file, adding and removing accounts).
//
// Main thread only.
#include <accounts/account_callbacks.h>

#include <map>
#include <memory>
#include <string>

class database_t;

namespace ks {

namespace connection {
class arbiter_t;
}

class account_manager_t : public account_callbacks_t {
public:
  account_manager_t();
  ~account_manager_t() override;
  account_manager_t(account_manager_t const&) = delete;
  account_manager_t& operator=(account_manager_t const&) = delete;

  // Lets every account synchronise again (after a cancelled disconnection);
  // nothing in the base.
  virtual void synchronize_all();

  // The account filed under the key (its server URL without the scheme); null when none.
  account_t* account_for_key(std::string const& key) const;

  std::shared_ptr<connection::arbiter_t> arbiter;
  std::shared_ptr<database_t> database;
  std::map<std::string, std::shared_ptr<account_t>> accounts;
};

} // namespace ks
