#pragma once
// The user's sender identities: "Identities.plist" in the support folder, a
// dictionary whose array "identities" lists one dictionary per identity in
// priority order. Every search walks that array from the first entry and
// takes the first that qualifies; entries that are not dictionaries are
// skipped by everything. Keys of an identity (all optional but "serverURL"):
//   "name"                          display name of From strings
//   "emailAddresses"                addresses as in an address header
//   "serverURL"                     the IMAP account it belongs to
//   "smtp"                          the SMTP server to send through
//   "drafts"                        a drafts mailbox of its own
//   "addressPatternEnabled", "addressPattern"
//                                   further (catch-all) addresses
//   "retiredAddressPattern"         old addresses, always active
//   "internalAddressPatternEnabled", "internalAddressPattern"
//                                   recipients that count as internal
// Patterns are regular expressions anchored by the program. Other keys, and
// other top-level keys of the file, are kept and written back unchanged.
//
// The manager is the only writer of `settings`; it saves through the
// controller's crash-safe saving (changes_t). The file is read once, at
// start-up; identities whose account no longer exists are dropped then, but
// only when the account manager holds accounts at all: with a missing,
// unreadable or empty account file there is nothing to check against, and
// deleting every identity would lose the user's settings for good.
//
// The derivation questions (which identity sends a reply, is an address our
// own) are in identity_derivation.cc. Returned identities point into
// `settings` and are valid until the next edit.
//
// Main thread only.
#include <foundation/changes.h>
#include <foundation/plist.h>
#include <foundation/regexp.h>
#include <foundation/flat_set.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class database_t;

namespace ks {
class identity_accounts_t;
}

namespace identity {

using identity_t = plist::dictionary_t;
// (display name, address); the name may be no_header_value.
using address_pair_t = std::pair<std::string, std::string>;

// Not empty, not the missing-value marker, and holding "@".
bool valid_email_address(std::string const& address);

// The (name, address) pairs of an identity's "emailAddresses": an element
// without a display name takes the identity's "name"; invalid addresses are
// left out.
std::vector<address_pair_t> get_email_addresses(identity_t const& identity);
// One From string per element of "emailAddresses" that has an address,
// valid or not: the bare
// address when the name is empty, else "name <address>".
std::vector<std::string> get_from_strings(identity_t const& identity);

// The user's pattern as a pattern of whole addresses: every alternative it
// holds must match the whole address, not merely begin or end it.
std::string whole_address_pattern(std::string const& pattern, bool ignoring_case = false);

// The first identity, in order, whose enabled address pattern matches the
// address (case-sensitively; the address is left alone), or whose retired
// pattern matches it ignoring case and that has a From string (the address
// becomes the address of that first From string). Null when none.
identity_t const* pattern_matched_identity(plist::array_t const& identities, std::string& address);

// Exact matches first (earliest address, then earliest identity, then its
// earliest address; ASCII case ignored), then pattern matches of the
// lower-cased addresses. Sets name and address on success.
identity_t const* identity_for_addresses(plist::array_t const& identities, std::vector<std::string> const& addresses,
  std::string& name, std::string& address);

} // namespace identity

class identities_manager_t : public changes_t {
public:
  using identity_t = identity::identity_t;

  identities_manager_t();
  ~identities_manager_t() override;
  identities_manager_t(identities_manager_t const&) = delete;
  identities_manager_t& operator=(identities_manager_t const&) = delete;

  // Reads "Identities.plist" from the store's folder and drops identities
  // without an account. The store and the account manager must be set.
  void load();
  void save(atomic_saving::atomic_saving_t& saving) override;

  // --- Edits (each reports a change) -------------------------------------
  // Appends the identity unless an equal one is stored.
  void add_identity(identity_t identity);
  // Merges name, addresses and address pattern into the first identity of
  // the same "serverURL", or adds it when there is none.
  void update_identity(identity_t identity);
  // Removes the first identity of the URL (byte for byte).
  void remove_identities_for_server_url(std::string const& url);
  // A mailbox got a new URL (a rename the account has carried out): every
  // identity's own drafts mailbox that named the old one names the new one.
  void follow_renamed_mailbox(std::string const& old_url, std::string const& new_url);

  // The first identity of the URL, or a shared empty dictionary.
  identity_t const& settings_for_server_url(std::string const& url) const;
  // Adds every identity's "smtp" to the set.
  std::set<std::string>& get_smtp_server_urls(std::set<std::string>& urls) const;

  // The lower-cased addresses of all identities, computed afresh.
  ks::flat_set<std::string> get_all_addresses() const;
  std::vector<identity::address_pair_t> get_email_addresses(identity_t const& identity) const { return identity::get_email_addresses(identity); }
  std::vector<std::string> get_from_strings(identity_t const& identity) const { return identity::get_from_strings(identity); }
  void update_caches();
  // The cached address set, refreshed first when stale.
  ks::flat_set<std::string> const& current_addresses();

  // --- Derivation (identity_derivation.cc) --------------------------------
  static identity_t const* pattern_matched_identity(plist::array_t const& identities, std::string& address)
  {
    return identity::pattern_matched_identity(identities, address);
  }
  // The sender for messages related to these: by their recipients, by the
  // addresses they were delivered to, by the account of their mailboxes,
  // by the default account, then the first identity with an address.
  identity_t const* identity_for_addresses(std::vector<std::string> const& delivery_addresses,
    std::vector<std::string> const& recipient_addresses, std::vector<std::string> const& related_sources,
    std::string& name, std::string& address) const;
  // The first identity of the account URL (byte for byte) with a valid
  // address; name and address from its first pair.
  identity_t const* default_identity_for_source(std::string const& server_url, std::string& name, std::string& address) const;
  // The first identity on the account of a mailbox URL with a From string;
  // `from` gets that From string.
  identity_t const* default_identity_for_source(std::string const& source, std::string& from) const;
  identity_t const* default_identity_for_source(std::string const& source) const;
  // The identity a From string belongs to; `normalized_from` gets the
  // identity's own spelling of it.
  identity_t const* identity_for_from_string(std::string const& from, std::string& normalized_from) const;
  identity_t const* identity_for_from_string(std::string const& from) const;
  // The identity used last towards one of the recipients, from the sent
  // messages ("$Sent"), newest first.
  identity_t const* identity_for_recipients(std::vector<std::string> const& recipients, std::string& from) const;

  // Own-address tests.
  bool includes_identity_address(ks::flat_set<std::string> const& addresses) const;
  bool is_identity(std::string const& address);
  bool is_retired_identity(std::string const& address);

  // The identities array, or null when the file has none.
  plist::array_t const* identities() const;

  // The whole file content; only this class changes it.
  plist::dictionary_t settings;
  bool caches_need_update = true;
  std::vector<regexp::pattern_t> address_patterns;
  std::vector<regexp::pattern_t> retired_address_patterns;
  ks::flat_set<std::string> all_addresses;
  std::shared_ptr<database_t> database;
  ks::identity_accounts_t* account_manager = nullptr;

private:
  identity_t* mutable_settings_for_server_url(std::string const& url);
};
