/*
 * Holds the identities as one plist dictionary in `settings`, together with an address set and
 * compiled patterns derived from it. load() fills the dictionary once the store and the account
 * manager are attached, and prunes identities without an account after trying to keep a copy of
 * the file. Edits work on the dictionary in memory and report a change, while save() passes the
 * whole dictionary on to the saving under way. Edits that can alter an address or a pattern also
 * mark the caches stale, and the next cached lookup rebuilds them. The free functions turn an
 * identity's address list into pairs and From strings, for the caches here and for choosing a
 * sender.
 */
#include <controller/identities_manager.h>
#include <platform/main_thread.h>
#include <controller/identity_accounts.h>

#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/header_lookup.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/settings_file.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>

namespace {

// More than this many different versions of the file kept are not worth
// another: the first ones hold what the user had.
constexpr int max_kept_copies = 20;

// Keeps `content` beside `file` as "<file>.kept" (or the first free
// "<file>.kept-<n>"); the name of a copy that holds these very bytes already
// when there is one. Empty when nothing could be kept.
std::string keep_copy(std::string const& file, std::string const& content)
{
  std::string candidate = file + ".kept";
  // The names tried are ".kept", then ".kept-2" up to ".kept-20", so at most 20 copies pile up. At
  // n = 21 the candidate is ".kept-20"; if that exists with other content, the search gives up.
  for(int n = 2; path::exists(candidate); ++n)
  {
    // Compared before the limit is tested, so a matching last copy is still found. Loading the
    // same file again then takes up no further name.
    if(path::content(candidate) == content)
      return candidate;
    if(n > max_kept_copies)
      return std::string();
    candidate = file + ".kept-" + std::to_string(n);
  }
  return path::set_content(candidate, content) ? candidate : std::string();
}

char const* const identities_file = "Identities.plist";

std::string string_value(plist::dictionary_t const& dictionary, char const* key, std::string fallback = std::string())
{
  // The fallback doubles as the output argument, so it comes back unchanged when the key yields no
  // string.
  plist::get_key_path(dictionary, key, fallback);
  return fallback;
}

// Tells a missing key from an empty string, which string_value() with its default fallback cannot.
bool has_string(plist::dictionary_t const& dictionary, char const* key)
{
  std::string value;
  return plist::get_key_path(dictionary, key, value);
}

plist::dictionary_t const& shared_empty_dictionary()
{
  // Static because settings_for_server_url() returns a reference, which must outlive the call even
  // when no identity was found.
  static plist::dictionary_t const empty;
  return empty;
}

} // namespace

namespace identity {

bool valid_email_address(std::string const& address)
{
  // A light test, not a parse of the address: only the presence of an "@" is asked for.
  return !address.empty() && address != no_header_value && address.find('@') != std::string::npos;
}

namespace {

// The display name an element of "emailAddresses" is sent under: its own,
// else the identity's "name"; no_header_value when neither has one.
std::string element_name(identity_t const& identity, std::string const& element)
{
  std::string const name = field_parsers_singleton.apply_field_string("from.name", element);
  return name != no_header_value ? name : string_value(identity, "name", no_header_value);
}

std::vector<std::string> address_elements(identity_t const& identity)
{
  std::string addresses;
  // An identity without the key has no elements, so both callers return an empty list for it.
  if(!plist::get_key_path(identity, "emailAddresses", addresses))
    return { };
  return header_parser::parse_all_from_header("to.split", addresses);
}

} // namespace

std::vector<address_pair_t> get_email_addresses(identity_t const& identity)
{
  std::vector<address_pair_t> pairs;
  for(std::string const& element : address_elements(identity))
  {
    std::string address = field_parsers_singleton.apply_field_string("from.address", element);
    // Each element is judged alone: with three elements of which the second is invalid, the pairs
    // of the first and third remain, in that order.
    if(valid_email_address(address))
      pairs.emplace_back(element_name(identity, element), std::move(address));
  }
  return pairs;
}

std::vector<std::string> get_from_strings(identity_t const& identity)
{
  std::vector<std::string> strings;
  for(std::string const& element : address_elements(identity))
  {
    std::string const address = field_parsers_singleton.apply_field_string("from.address", element);
    // The missing-value marker must never reach a From string.
    if(address == no_header_value)
      continue;
    // An empty name can come from the identity's own "name" key. It is treated like the marker
    // cleared below, and both lead to the bare address.
    std::string name = element_name(identity, element);
    if(name == no_header_value)
      name.clear();
    strings.push_back(name.empty() ? address : name + " <" + address + ">");
  }
  return strings;
}

} // namespace identity

identities_manager_t::identities_manager_t() : changes_t("identities") { }
identities_manager_t::~identities_manager_t() = default;

plist::array_t const* identities_manager_t::identities() const
{
  KS_MAIN_THREAD_ONLY();
  return plist::get_array(settings, "identities");
}

void identities_manager_t::load()
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Loading identities");
  // Both are dereferenced below, the store for its folder and the account manager for the pruning,
  // so a wrong start-up order ends the program here.
  if(!account_manager || !database)
  {
    std::fputs("Fatal: Identities loaded before the account manager and the store were attached\n", stderr);
    std::abort();
  }
  settings = settings_file::load(path::join(database->root_path, identities_file));
  // Set before the early returns, so that the caches are rebuilt for the new content even when
  // nothing is pruned.
  caches_need_update = true;

  // Without any account the account file was missing, unreadable or empty:
  // dropping identities then would delete them all, for good.
  plist::array_t* const array = plist::get_array(settings, "identities");
  if(!array || account_manager->number_of_accounts() == 0)
    return;

  // An identity without a "serverURL" counts as having no account and is dropped like one whose
  // account is gone.
  auto const has_account = [this](plist::dictionary_t const& identity) {
    std::string url;
    return plist::get_key_path(identity, "serverURL", url) && account_manager->exists_server_url(url);
  };
  bool needs_repair = false;
  // This pass only looks, so that a file in order is neither copied nor reported as changed. An
  // entry that is not a dictionary does not start a repair by itself.
  for(plist::any_t const& entry : *array)
  {
    if(auto const* identity = std::get_if<plist::dictionary_t>(&entry); identity && !has_account(*identity))
      needs_repair = true;
  }
  if(!needs_repair)
    return;

  // An account may be missing for this run only (its entry in the account
  // file did not load, and is kept aside there): the file as it was is kept
  // before the next save writes it without these identities.
  std::string const file = path::join(database->root_path, identities_file);
  std::size_t const before = array->size();
  plist::array_t kept;
  for(plist::any_t& entry : *array)
  {
    // During a repair, entries that are not dictionaries go too, and count as dropped. With three
    // dictionaries, one of them without an account, and one stray string, `before` is 4, two
    // entries are kept and `dropped` is 2. Kept entries are moved out, so the old array must not
    // be read again before it is replaced below.
    if(auto* identity = std::get_if<plist::dictionary_t>(&entry); identity && has_account(*identity))
      kept.push_back(std::move(entry));
  }
  std::size_t const dropped = before - kept.size();
  // The copy is made from the bytes on disk, not from `settings`, so it also holds whatever the
  // parsed form does not. A failed copy changes only the message: the identities are dropped
  // either way.
  if(std::string const copy = keep_copy(file, path::content(file)); !copy.empty())
    std::fprintf(stderr, "Warning: %zu identit%s in “%s” belong%s to no account that is loaded and %s no longer used; the "
      "file as it was is kept as “%s”.\n", dropped, dropped == 1 ? "y" : "ies", file.c_str(), dropped == 1 ? "s" : "",
      dropped == 1 ? "is" : "are", copy.c_str());
  else
    std::fprintf(stderr, "Error: %zu identit%s in “%s” belong%s to no account that is loaded, and no copy of the file "
      "could be kept; the next save writes it without them.\n", dropped, dropped == 1 ? "y" : "ies", file.c_str(),
      dropped == 1 ? "s" : "");
  *array = std::move(kept);
  // The pruned list exists only in memory until the reported change leads to a save.
  report_change();
}

void identities_manager_t::save(atomic_saving::atomic_saving_t& saving)
{
  KS_MAIN_THREAD_ONLY();
  // The dictionary is written as a whole, which is what carries unknown keys through a load and a
  // save.
  std::vector<char> bytes = plist::create_vector(settings, plist::plist_format_xml);
  saving.add_file(path::join(database->root_path, identities_file), bytes);
}

void identities_manager_t::add_identity(identity_t identity)
{
  KS_MAIN_THREAD_ONLY();
  // The last argument asks for the array to be created when the settings have none, hence no null
  // test before the loop.
  plist::array_t* array = plist::get_array(settings, "identities", true);
  for(plist::any_t const& entry : *array)
  {
    // Equality covers the whole dictionary. An identity that differs in one key is appended even
    // if its "serverURL" is already present, and lookups by URL still find the earlier entry.
    if(auto const* stored = std::get_if<plist::dictionary_t>(&entry); stored && *stored == identity)
      return;
  }
  array->emplace_back(std::move(identity));
  caches_need_update = true;
  report_change();
}

void identities_manager_t::update_identity(identity_t identity)
{
  KS_MAIN_THREAD_ONLY();
  std::string url;
  // The URL is the key of the merge; an identity without one is ignored, not added.
  if(!plist::get_key_path(identity, "serverURL", url))
    return;
  identity_t* const stored = mutable_settings_for_server_url(url);
  // A new identity is stored with all its keys. The merge below touches only the name, the
  // addresses and the two address pattern keys, and leaves others such as "smtp" or "drafts" as
  // stored.
  if(!stored)
    return add_identity(std::move(identity));

  // A missing key reads as an empty string on both sides of the comparisons, so missing and empty
  // count as equal.
  std::string const name = string_value(identity, "name");
  std::string const addresses = string_value(identity, "emailAddresses");
  std::string const pattern = string_value(identity, "addressPattern");
  bool const enabled = plist::get_boolean(identity, "addressPatternEnabled", false);
  // The name is compared apart from the rest because the caches hold addresses and patterns but no
  // names: a change of name alone is reported without making them stale.
  bool const same_name = name == string_value(*stored, "name");
  bool const same_addresses = addresses == string_value(*stored, "emailAddresses")
    && pattern == string_value(*stored, "addressPattern")
    && enabled == plist::get_boolean(*stored, "addressPatternEnabled", false);
  // Without a difference nothing is reported, so storing the same values again causes no save.
  if(same_name && same_addresses)
    return;

  // Each key is erased first and set again only when there is something to store. For the name and
  // the addresses, the missing-value marker leaves the key out, while an empty string is stored.
  stored->erase("name");
  if(name != no_header_value)
    (*stored)["name"] = name;
  stored->erase("emailAddresses");
  if(addresses != no_header_value)
    (*stored)["emailAddresses"] = addresses;
  stored->erase("addressPatternEnabled");
  // Only true is written, since readers take a missing key as false.
  if(enabled)
    (*stored)["addressPatternEnabled"] = true;
  // The pattern is stored whether or not it is enabled, so switching it off does not lose the
  // user's text.
  stored->erase("addressPattern");
  if(!pattern.empty() && pattern != no_header_value)
    (*stored)["addressPattern"] = pattern;

  if(!same_addresses)
    caches_need_update = true;
  report_change();
}

void identities_manager_t::remove_identities_for_server_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  plist::array_t* const array = plist::get_array(settings, "identities");
  if(!array)
    return;
  for(auto it = array->begin(); it != array->end(); ++it)
  {
    auto const* identity = std::get_if<plist::dictionary_t>(&*it);
    // The test for the key matters: string_value() gives an empty string for a missing one, and an
    // empty `url` would then match an identity that has no "serverURL".
    if(identity && has_string(*identity, "serverURL") && string_value(*identity, "serverURL") == url)
    {
      // Erasing invalidates the iterator and `identity`, so the loop must be left here. A later
      // entry with the same URL stays.
      array->erase(it);
      caches_need_update = true;
      report_change();
      return;
    }
  }
}

void identities_manager_t::follow_renamed_mailbox(std::string const& old_url, std::string const& new_url)
{
  KS_MAIN_THREAD_ONLY();
  plist::array_t* const array = plist::get_array(settings, "identities");
  // An empty old URL names no mailbox, and an equal new one would only cause a needless save.
  if(!array || old_url.empty() || old_url == new_url)
    return;
  // Left on the old URL, the choice names a mailbox that is gone.
  bool changed = false;
  // Several identities may share one drafts mailbox, so the walk does not stop at the first match,
  // and one report after the loop covers them all. The caches hold nothing about drafts and stay
  // valid.
  for(plist::any_t& entry : *array)
  {
    auto* identity = std::get_if<plist::dictionary_t>(&entry);
    if(identity && has_string(*identity, "drafts") && string_value(*identity, "drafts") == old_url)
    {
      (*identity)["drafts"] = new_url;
      changed = true;
    }
  }
  if(changed)
    report_change();
}

// The pointer leads into the array in `settings`; adding or removing an identity can leave it
// dangling.
identities_manager_t::identity_t* identities_manager_t::mutable_settings_for_server_url(std::string const& url)
{
  plist::array_t* const array = plist::get_array(settings, "identities");
  if(!array)
    return nullptr;
  for(plist::any_t& entry : *array)
  {
    auto* identity = std::get_if<plist::dictionary_t>(&entry);
    if(identity && has_string(*identity, "serverURL") && string_value(*identity, "serverURL") == url)
      return identity;
  }
  return nullptr;
}

identities_manager_t::identity_t const& identities_manager_t::settings_for_server_url(std::string const& url) const
{
  // The cast only reuses the lookup, which changes nothing, and the result is const again. An
  // unknown URL gives the shared empty dictionary, so callers need no null test but cannot tell it
  // from an empty identity.
  identity_t const* const found = const_cast<identities_manager_t*>(this)->mutable_settings_for_server_url(url);
  return found ? *found : shared_empty_dictionary();
}

std::set<std::string>& identities_manager_t::get_smtp_server_urls(std::set<std::string>& urls) const
{
  KS_MAIN_THREAD_ONLY();
  if(plist::array_t const* const array = identities())
  {
    for(plist::any_t const& entry : *array)
    {
      // Declared inside the loop so that no server carries over from the previous identity.
      std::string smtp;
      if(auto const* identity = std::get_if<plist::dictionary_t>(&entry); identity && plist::get_key_path(*identity, "smtp", smtp))
        urls.insert(smtp);
    }
  }
  return urls;
}

ks::flat_set<std::string> identities_manager_t::get_all_addresses() const
{
  KS_MAIN_THREAD_ONLY();
  ks::flat_set<std::string> addresses;
  if(plist::array_t const* const array = identities())
  {
    for(plist::any_t const& entry : *array)
    {
      if(auto const* identity = std::get_if<plist::dictionary_t>(&entry))
      {
        // Stored in lower case, so an address must be lower-cased before it is looked up in this
        // set.
        for(auto const& [name, address] : identity::get_email_addresses(*identity))
          addresses.insert(text::lowercase(address));
      }
    }
  }
  return addresses;
}

void identities_manager_t::update_caches()
{
  KS_MAIN_THREAD_ONLY();
  // The loop below appends, so without clearing, each rebuild would add the patterns again and
  // keep those of removed identities.
  address_patterns.clear();
  retired_address_patterns.clear();
  all_addresses = get_all_addresses();
  if(plist::array_t const* const array = identities())
  {
    for(plist::any_t const& entry : *array)
    {
      auto const* identity = std::get_if<plist::dictionary_t>(&entry);
      if(!identity)
        continue;
      std::string pattern;
      if(plist::get_boolean(*identity, "addressPatternEnabled", false) && plist::get_key_path(*identity, "addressPattern", pattern))
        address_patterns.emplace_back(identity::whole_address_pattern(pattern));
      // Retired patterns have no switch: one is active as soon as it is present.
      if(plist::get_key_path(*identity, "retiredAddressPattern", pattern))
        retired_address_patterns.emplace_back(identity::whole_address_pattern(pattern));
    }
  }
  caches_need_update = false;
}

// The reference is to the member itself, so its content changes with the next rebuild; copy the
// set to keep it across an edit.
ks::flat_set<std::string> const& identities_manager_t::current_addresses()
{
  KS_MAIN_THREAD_ONLY();
  if(caches_need_update)
    update_caches();
  return all_addresses;
}
