#include "account_manager.h"

#include <accounts/account.h>
#include <accounts/arbiter.h>

namespace ks {

account_manager_t::account_manager_t() = default;
account_manager_t::~account_manager_t() = default;

void account_manager_t::synchronize_all()
{
}

account_t* account_manager_t::account_for_key(std::string const& key) const
{
  auto const found = accounts.find(key);
  return found == accounts.end() ? nullptr : found->second.get();
}

} // namespace ks
