/*
 * Lets tests drive an identities manager against a store in a temporary home, with a plain table
 * answering its questions about accounts. SetUp opens the store and attaches a manager; a test
 * fills the table, then loads identities or adds them, and reads back what the manager holds.
 * Accounts must be in the table before a load, since loading drops identities whose account is
 * unknown once there is any account.
 */
#pragma once
// A store of its own, an identities manager on it, and a table of IMAP
// accounts in place of the account manager.
#include <controller/identities_manager.h>
#include <controller/identity_accounts.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <test_support/defaults_pin.h>
#include <test_support/store_home.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ks::test {

// Accounts by "#source.server", each with its standard mailboxes by type.
struct account_table_t : identity_accounts_t {
  size_t number_of_accounts() const override { return accounts.size(); }
  bool exists_server_url(std::string const& url) const override { return accounts.count(server(url)); }
  std::string get_standard_mailbox(std::string const& url, std::string const& type) const override
  {
    auto const account = accounts.find(server(url));
    if(account == accounts.end())
      return no_header_value;
    auto const mailbox = account->second.find(type);
    return mailbox == account->second.end() ? std::string(no_header_value) : mailbox->second;
  }
  void add(std::string const& url, std::map<std::string, std::string> mailboxes = { })
  {
    // Adding the same server again replaces its mailboxes.
    accounts[server(url)] = std::move(mailboxes);
  }
  // Reduces a URL to its server part, so that a mailbox URL and the account's own URL lead to the
  // same entry.
  static std::string server(std::string const& url) { return field_parsers_singleton.apply_field_string("#source.server", url); }

  std::map<std::string, std::map<std::string, std::string>> accounts;
};

using defaults_t = defaults_pin_t;

inline plist::dictionary_t identity(std::string const& url, std::string const& addresses, std::string const& name = no_header_value)
{
  plist::dictionary_t result{ { "serverURL", url }, { "emailAddresses", addresses } };
  // Only the missing-value marker leaves the key out; an empty name is stored as such.
  if(name != no_header_value)
    result["name"] = name;
  return result;
}

class identities_test_t : public testing::Test, protected store_home_t {
protected:
  identities_test_t() : store_home_t("ks-identities") { }
  void SetUp() override
  {
    open_store();
    attach();
  }

  void attach()
  {
    // Replaces any earlier manager, as after a restart, and loads nothing yet. The change count
    // runs on.
    manager = std::make_unique<identities_manager_t>();
    manager->set_changes_callback_info({ [this](changes_t*, void*) { ++changes; }, nullptr });
    manager->database = store;
    manager->account_manager = &accounts;
  }
  // Writes "Identities.plist" with these identities and loads it.
  void load(std::vector<plist::dictionary_t> const& identities)
  {
    plist::array_t array(identities.begin(), identities.end());
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", array } }, plist::plist_format_xml));
    manager->load();
  }
  // The identities as stored, in order.
  plist::array_t stored() const
  {
    plist::array_t const* array = manager->identities();
    // A manager without an identities array reads as an empty list.
    return array ? *array : plist::array_t();
  }
  std::string url_of(identities_manager_t::identity_t const* found) const
  {
    std::string url = "none";
    if(found)
      plist::get_key_path(*found, "serverURL", url);
    return url;
  }

  // Declared before the manager, which points to it, and therefore destroyed after it.
  account_table_t accounts;
  std::unique_ptr<identities_manager_t> manager;
  int changes = 0;
};

} // namespace ks::test
