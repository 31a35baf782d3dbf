// Which identity a message is sent from, and whether an address is our own.
// Two comparisons are kept apart on purpose: exact matches of addresses and
// names ignore the case of ASCII letters only, while patterns are regular
// expressions with their own anchors.
#include <controller/identities_manager.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>
#include <controller/identity_accounts.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/value_formatters.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace {

using identity_t = identity::identity_t;
using ks::field;

// Other bytes must agree exactly: "A" equals "a", but an accented capital differs from its small
// letter. The size test settles most unequal pairs without making copies.
bool equal_ignoring_ascii_case(std::string const& lhs, std::string const& rhs)
{
  return lhs.size() == rhs.size() && text::ascii_lowercase(lhs) == text::ascii_lowercase(rhs);
}

// Switches the trace on stderr; it has no influence on which identity is chosen.
bool debug()
{
  return vez::defaults::get_bool("KsDebugDerivedIdentity");
}

// Two URLs lie on one account when scheme, user and host agree.
bool same_account(std::string const& lhs, std::string const& rhs)
{
  return field("#source.protocol", lhs) == field("#source.protocol", rhs)
    && field("#source.server", lhs) == field("#source.server", rhs);
}

// The predicates passed in also write the caller's outputs. They must do so only when they return
// true, because after a false the walk goes on to the next identity and the outputs would keep
// values of a rejected one.
template <typename F>
identity_t const* first_identity(plist::array_t const* identities, F&& qualifies)
{
  if(!identities)
    return nullptr;
  for(plist::any_t const& entry : *identities)
  {
    if(auto const* identity = std::get_if<plist::dictionary_t>(&entry); identity && qualifies(*identity))
      return identity;
  }
  return nullptr;
}

std::string identity_string(plist::dictionary_t const& dictionary, char const* key, std::string fallback = std::string())
{
  plist::get_key_path(dictionary, key, fallback);
  return fallback;
}

} // namespace

namespace identity {

// For "a|b" the result is "\A(?:a|b)\z". Without the group it would be "\Aa|b\z", which accepts
// whatever begins with "a" or ends with "b". The case option is confined to the group as well.
std::string whole_address_pattern(std::string const& pattern, bool ignoring_case)
{
  // The group keeps an alternation inside the anchors; the anchors are those
  // of the whole text, not of a line.
  return std::string(ignoring_case ? "\\A(?i:" : "\\A(?:") + pattern + ")\\z";
}

// Both patterns of one identity are tried before the next identity, so a retired pattern of an
// earlier identity wins over an enabled pattern of a later one. The patterns are compiled anew on
// each call, and no cache is used.
identity_t const* pattern_matched_identity(plist::array_t const& identities, std::string& address)
{
  for(plist::any_t const& entry : identities)
  {
    auto const* identity = std::get_if<plist::dictionary_t>(&entry);
    if(!identity)
      continue;
    std::string pattern;
    if(plist::get_boolean(*identity, "addressPatternEnabled", false) && plist::get_key_path(*identity, "addressPattern", pattern))
    {
      regexp::pattern_t const compiled(whole_address_pattern(pattern));
      // The address stays as given: a catch-all identity answers from the very address that was
      // written to.
      if(regexp::search(compiled, address.data(), address.data() + address.size()))
        return identity;
    }
    // Also reached when an enabled pattern was present but did not match.
    if(plist::get_key_path(*identity, "retiredAddressPattern", pattern))
    {
      regexp::pattern_t const compiled(whole_address_pattern(pattern, true));
      if(regexp::search(compiled, address.data(), address.data() + address.size()))
      {
        // A retired address is recognised but no longer sent from, so a current one has to replace
        // it. An identity without a From string offers none and is passed over, and later
        // identities still get their turn.
        std::vector<std::string> const from = get_from_strings(*identity);
        if(from.empty())
          continue;
        address = field("from.address", from.front());
        return identity;
      }
    }
  }
  return nullptr;
}

identity_t const* identity_for_addresses(plist::array_t const& identities, std::vector<std::string> const& addresses,
  std::string& name, std::string& address)
{
  // The addresses form the outer loop, so their order counts before that of the identities. If the
  // first address belongs to the third identity and the second address to the first identity, the
  // third identity is chosen.
  for(std::string const& given : addresses)
  {
    for(plist::any_t const& entry : identities)
    {
      auto const* identity = std::get_if<plist::dictionary_t>(&entry);
      if(!identity)
        continue;
      for(auto const& [pair_name, pair_address] : get_email_addresses(*identity))
      {
        if(equal_ignoring_ascii_case(given, pair_address))
        {
          if(debug())
            std::fprintf(stderr, "Found match on recipient address “%s”.\n", given.c_str());
          // The pair's name may be the missing-value marker, which callers must expect.
          name = pair_name;
          address = pair_address;
          return identity;
        }
      }
    }
  }
  // Patterns get their turn only after no given address matched exactly. If the first address fits
  // a catch-all pattern and the second is listed by another identity, the listed one wins,
  // although its address comes later.
  for(std::string const& given : addresses)
  {
    // A copy, because a retired pattern replaces it with the identity's current address; `given`
    // keeps the original for the trace.
    std::string candidate = text::lowercase(given);
    if(identity_t const* identity = pattern_matched_identity(identities, candidate))
    {
      if(debug())
        std::fprintf(stderr, "Found pattern match on delivery address “%s”.\n", given.c_str());
      // When the identity has no "name", the caller's value stays, so `name` should be initialised
      // before the call.
      plist::get_key_path(*identity, "name", name);
      address = candidate;
      return identity;
    }
  }
  return nullptr;
}

} // namespace identity

identities_manager_t::identity_t const* identities_manager_t::identity_for_addresses(std::vector<std::string> const& delivery_addresses,
  std::vector<std::string> const& recipient_addresses, std::vector<std::string> const& related_sources,
  std::string& name, std::string& address) const
{
  plist::array_t const* const array = identities();
  if(!array)
    return nullptr;
  bool const tracing = debug();
  if(tracing)
  {
    for(std::string const& recipient : recipient_addresses)
      std::fprintf(stderr, "Recipient address: “%s”\n", recipient.c_str());
    for(std::string const& delivery : delivery_addresses)
      std::fprintf(stderr, "Delivery address:  “%s”\n", delivery.c_str());
    for(std::string const& source : related_sources)
      std::fprintf(stderr, "Related source:    “%s”\n", source.c_str());
  }

  // The steps sit in a lambda so that each of its returns leads to the one trace of the result
  // below. They run from the most specific evidence to the least, and the first identity found
  // ends the search.
  auto const derive = [&]() -> identity_t const* {
    if(identity_t const* found = identity::identity_for_addresses(*array, recipient_addresses, name, address))
      return found;
    if(!vez::defaults::get_bool("KsIgnoreDeliveryAddresses"))
    {
      if(identity_t const* found = identity::identity_for_addresses(*array, delivery_addresses, name, address))
        return found;
    }

    // The account of the related messages' mailboxes: an identity whose
    // drafts mailbox (its own or its account's) lies on that account.
    for(std::string const& source : related_sources)
    {
      for(plist::any_t const& entry : *array)
      {
        auto const* identity = std::get_if<plist::dictionary_t>(&entry);
        if(!identity)
          continue;
        std::string drafts;
        std::string url;
        // The account's standard drafts mailbox is taken first and then overridden by the
        // identity's own "drafts", if it has one. The order of the two lookups gives the
        // identity's choice precedence.
        if(plist::get_key_path(*identity, "serverURL", url))
          drafts = account_manager ? account_manager->get_standard_mailbox(url, "drafts") : std::string(no_header_value);
        plist::get_key_path(*identity, "drafts", drafts);
        if(drafts == no_header_value || !same_account(drafts, source))
          continue;
        // An identity on the right account but without a valid address cannot supply a sender, so
        // the search goes on to the next one.
        std::vector<identity::address_pair_t> const pairs = identity::get_email_addresses(*identity);
        if(pairs.empty())
          continue;
        name = pairs.front().first;
        address = pairs.front().second;
        if(tracing)
        {
          std::fprintf(stderr, "Found identity using the same account “%s”.\n", field("#source.server", drafts).c_str());
          std::fprintf(stderr, " Using first address of account: “%s”\n", address.c_str());
        }
        return identity;
      }
    }

    std::string default_account;
    if(std::optional<plist::any_t> const value = vez::defaults::get("KsDefaultAccount"); value && plist::convert_to(*value, default_account))
    {
      // This overload compares the account URL byte for byte. It also finds nothing when the
      // account's identities have no valid address; in both cases the warning is printed and the
      // last resort below applies.
      if(identity_t const* found = default_identity_for_source(default_account, name, address))
      {
        if(tracing)
          std::fprintf(stderr, "Using first address of default identity: “%s”\n", address.c_str());
        return found;
      }
      std::fprintf(stderr, "Warning: The default account no longer exists (%s)\n", default_account.c_str());
    }

    // The last resort ignores accounts altogether, so the result is null only when no identity has
    // a valid address.
    return first_identity(array, [&](identity_t const& identity) {
      std::vector<identity::address_pair_t> const pairs = identity::get_email_addresses(identity);
      if(pairs.empty())
        return false;
      name = pairs.front().first;
      address = pairs.front().second;
      if(tracing)
        std::fprintf(stderr, "Using first address of default identity: “%s”\n", address.c_str());
      return true;
    });
  };

  identity_t const* const found = derive();
  if(tracing)
  {
    if(found)
    {
      std::fprintf(stderr, "Identity found:\n'%s'\n", plist::to_s(*found).c_str());
      // The name can be the missing-value marker here, which is not worth printing.
      if(name != no_header_value)
        std::fprintf(stderr, "Name derived: “%s”\n", name.c_str());
      std::fprintf(stderr, "Address derived: “%s”\n", address.c_str());
    }
    else
    {
      std::fputs("Warning: No identity found!\n", stderr);
    }
  }
  return found;
}

identities_manager_t::identity_t const* identities_manager_t::default_identity_for_source(std::string const& server_url,
  std::string& name, std::string& address) const
{
  return first_identity(identities(), [&](identity_t const& identity) {
    std::string url;
    // Whole URLs are compared, so the URL of a mailbox on the account does not match. The overload
    // that yields a From string compares only protocol and server, and accepts one.
    if(!plist::get_key_path(identity, "serverURL", url) || url != server_url)
      return false;
    std::vector<identity::address_pair_t> const pairs = identity::get_email_addresses(identity);
    if(pairs.empty())
      return false;
    name = pairs.front().first;
    address = pairs.front().second;
    return true;
  });
}

identities_manager_t::identity_t const* identities_manager_t::default_identity_for_source(std::string const& source, std::string& from) const
{
  return first_identity(identities(), [&](identity_t const& identity) {
    std::string url;
    // Comparing protocol and server lets `source` be the URL of a mailbox on the account, not just
    // the account's own.
    if(!plist::get_key_path(identity, "serverURL", url) || !same_account(url, source))
      return false;
    // From strings are less strict than address pairs: an address without "@" still gives one, so
    // this overload can accept an identity that the one with name and address passes over.
    std::vector<std::string> const strings = identity::get_from_strings(identity);
    if(strings.empty())
      return false;
    from = strings.front();
    return true;
  });
}

identities_manager_t::identity_t const* identities_manager_t::default_identity_for_source(std::string const& source) const
{
  std::string from;
  return default_identity_for_source(source, from);
}

identities_manager_t::identity_t const* identities_manager_t::identity_for_from_string(std::string const& from, std::string& normalized_from) const
{
  plist::array_t const* const array = identities();
  if(!array)
    return nullptr;
  std::string const name = field("from.name", from);
  std::string const address = field("from.address", from);
  // A From value without an address cannot be assigned, not even by its name.
  if(address == no_header_value)
    return nullptr;

  // Without a display name there is nothing but the address to compare. Otherwise the name has to
  // agree too, unless the setting waives it: with one address listed by two identities as "Work"
  // and "Home", a From string named "Home" finds the second.
  bool const by_address_only = vez::defaults::get_bool("KsFollowUpBasedOnAddressOnly") || name == no_header_value;
  identity_t const* const exact = first_identity(array, [&](identity_t const& identity) {
    for(std::string const& candidate : identity::get_from_strings(identity))
    {
      if(!equal_ignoring_ascii_case(field("from.address", candidate), address))
        continue;
      if(by_address_only || equal_ignoring_ascii_case(field("from.name", candidate), name))
      {
        // The caller gets the identity's own spelling, so differences in letter case within `from`
        // disappear.
        normalized_from = candidate;
        return true;
      }
    }
    return false;
  });
  if(exact)
    return exact;

  // Reached also when the address is listed but under another name; then only a pattern can still
  // claim it. The copy may be rewritten to the current address by a retired pattern.
  std::string candidate = text::lowercase(address);
  identity_t const* const matched = identity::pattern_matched_identity(*array, candidate);
  if(matched)
  {
    // The name comes from the identity, not from `from`. With the name "Desk" the result is "Desk
    // <address>", and without one it is the bare address.
    std::string const identity_name = identity_string(*matched, "name");
    normalized_from = identity_name.empty() ? candidate : identity_name + " <" + candidate + ">";
  }
  return matched;
}

identities_manager_t::identity_t const* identities_manager_t::identity_for_from_string(std::string const& from) const
{
  std::string normalized_from;
  return identity_for_from_string(from, normalized_from);
}

identities_manager_t::identity_t const* identities_manager_t::identity_for_recipients(std::vector<std::string> const& recipients, std::string& from) const
{
  vez::timer_t const timer("Deriving identity settings");
  bool const tracing = debug();
  if(tracing)
  {
    std::fputs("Deriving identity based on recipients:\n", stderr);
    for(std::string const& recipient : recipients)
      std::fprintf(stderr, " “%s”\n", recipient.c_str());
  }
  // The recipients are taken in order, and the first one whose sent messages lead to an identity
  // decides; the rest are not looked at.
  for(std::string const& recipient : recipients)
  {
    // The recipient goes into a quoted literal of the query, so a single quote within it has to be
    // escaped or it would end the literal early.
    std::string const text = "$Sent.filter(to.address = '" + text::escape_single_quotes(recipient) + "')";
    query::query_t* const sent = database->query_manager.query_for_query_string(text);
    // A recipient whose query cannot be made is passed over, and the next one is tried.
    if(!sent)
      continue;
    // The sort puts the newest message last, hence the reverse iteration in both loops below.
    std::vector<int32_t> const newest_last = database->sort(sent->current_set());
    for(auto it = newest_last.rbegin(); it != newest_last.rend(); ++it)
    {
      std::string const value = database->get_header_string(*it, "from");
      if(value == no_header_value)
        continue;
      // Known From strings are looked for in all messages before any mailbox counts. An older
      // message with a recognised sender thus wins over a newer one of which only the account is
      // known.
      if(identity_t const* found = identity_for_from_string(value, from))
      {
        if(tracing)
        {
          std::fprintf(stderr, " From string in message %d: '%s'\n", *it, value.c_str());
          if(from != value)
            std::fprintf(stderr, " Normalized from string: '%s'\n", from.c_str());
          std::fprintf(stderr, " Identity found:\n'%s'\n", plist::to_s(*found).c_str());
        }
        return found;
      }
    }
    // None of the senders belongs to an identity any more, so the account that holds the newest
    // possible message chooses one instead.
    for(auto it = newest_last.rbegin(); it != newest_last.rend(); ++it)
    {
      if(identity_t const* found = default_identity_for_source(database->get_header_string(*it, "#source"), from))
        return found;
    }
  }
  return nullptr;
}

bool identities_manager_t::includes_identity_address(ks::flat_set<std::string> const& addresses) const
{
  KS_MAIN_THREAD_ONLY();
  // Computed afresh because this method is const and cannot refresh the caches. It is done once
  // before the loop, not for each address.
  ks::flat_set<std::string> const own = get_all_addresses();
  plist::array_t const* const array = identities();
  for(std::string const& address : addresses)
  {
    if(own.contains(address))
      return true;
    // pattern_matched_identity() may rewrite the address it is given, and only the yes or no
    // matters here, so it works on a copy.
    std::string copy = address;
    if(array && identity::pattern_matched_identity(*array, copy))
      return true;
  }
  return false;
}

bool identities_manager_t::is_retired_identity(std::string const& address)
{
  KS_MAIN_THREAD_ONLY();
  // Callers may come here directly, without is_identity() having refreshed the caches.
  if(caches_need_update)
    update_caches();
  std::string const lowered = text::lowercase(address);
  for(regexp::pattern_t const& pattern : retired_address_patterns)
  {
    if(regexp::search(pattern, lowered.data(), lowered.data() + lowered.size()))
      return true;
  }
  return false;
}

bool identities_manager_t::is_identity(std::string const& address)
{
  KS_MAIN_THREAD_ONLY();
  std::string const lowered = text::lowercase(address);
  // This test has to come before the loop: current_addresses() rebuilds stale caches,
  // `address_patterns` among them. With the order reversed, the loop could test patterns from
  // before the last edit.
  if(current_addresses().contains(lowered))
    return true;
  for(regexp::pattern_t const& pattern : address_patterns)
  {
    if(regexp::search(pattern, lowered.data(), lowered.data() + lowered.size()))
      return true;
  }
  // Retired addresses count as our own too, so mail to an old address is still recognised.
  return is_retired_identity(address);
}
