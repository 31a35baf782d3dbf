/*
 * Picks one certificate for an address, either a recipient's to encrypt to or an identity of the
 * user. Both public functions first ask the address map, then, without an entry there, the store's
 * preference, and pass what they have to search_keychains. That runs the store query and adds
 * scored candidates only while the list is empty, so an earlier source shuts out the later ones.
 * get_best_certificate makes the final choice. The log is filled along the way, and the `debug`
 * flag decides about most of its lines.
 */
#include "certificate_search.h"

#include "address_map.h"
#include "certificate_store.h"
#include "debug_switch.h"
#include "trust.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <platform/clock.h>

#include <chrono>

namespace security {

namespace {

// Whole seconds since 1970 from the program's own clock, the unit that valid_at takes.
int64_t now_seconds()
{
  return std::chrono::duration_cast<std::chrono::seconds>(vez::clock::now().time_since_epoch()).count();
}

// An exact comparison with either text; both are written with upper-case hexadecimal digits.
bool map_matches(cf::certificate_t const& certificate, std::string const& entry)
{
  return certificate.serial() == entry || certificate.sha256() == entry;
}

// What run_query filters by. `signing` chooses both the key usage test and the purpose of the
// trust check; when it is false, the certificate must be able to encrypt.
struct query_t {
  bool identities = false;
  bool signing = false; // identities only
  bool valid_date = false;
  bool trusted_only = false;
};

// The store's answer to one query: the certificates of the kind and purpose
// asked, valid and trusted as asked. Nothing found is a status line, as a
// failed keychain query would leave.
std::vector<cf::certificate_t> run_query(query_t const& query, bool all, log_t& log)
{
  // Holding the pointer keeps this snapshot alive and unchanged while the loop runs, even if
  // another thread reloads the store.
  std::shared_ptr<store::contents_t const> const contents = store::contents();
  // `all` adds the anchors to the certificates. Identities come from the same list either way.
  std::vector<cf::certificate_t> const items
    = query.identities ? contents->identities : store::searchable_certificates(*contents, all);
  std::vector<cf::certificate_t> found;
  int64_t const now = now_seconds();
  for(auto const& item : items)
  {
    // The tests that only look at the certificate come first; the trust check runs last, on what
    // is left.
    if(query.signing ? !item.can_sign() : !item.can_encrypt())
      continue;
    if(query.valid_date && !item.valid_at(now))
      continue;
    if(query.trusted_only)
    {
      // The steps of the trust check go into a log that is thrown away, so a rejected candidate
      // leaves no lines in the caller's log.
      log_t scratch;
      if(!evaluate_trust(item, {}, query.signing ? kSigningPurpose : kEncryptionPurpose, false, scratch, contents.get()).trusted)
        continue;
    }
    found.push_back(item);
  }
  if(found.empty())
    log.push_back(" Searching the store: The specified item could not be found. (Error code -25300.)");
  return found;
}

char const* keychain_name(bool all)
{
  return all ? "all keychains" : "default keychain";
}

// The fixed inputs of one search, filled by the two public functions. `indent` is a bare pointer,
// so it must point to text that outlives the search, such as a literal.
struct search_t {
  query_t query;
  std::string entry; // the map's serial or fingerprint, or the marker
  std::string address;
  key_usage_t usage;
  bool debug;
  char const* indent; // of the query's log lines
};

// The default keychain, then all of them, while there are no candidates.
void search_keychains(search_t const& search, std::vector<candidate_t>& candidates, log_t& log)
{
  bool const mapped = !is_no_header_value(search.entry);
  bool const debug = search.debug;
  for(bool all : { false, true })
  {
    // Also true before the first round when the caller brought a preferred certificate: then no
    // query runs at all. Otherwise the second round runs only if the first added nothing.
    if(!candidates.empty())
      break;
    if(debug)
      log.push_back(std::string(" Searching ") + keychain_name(all));
    if(debug && search.query.valid_date && !search.query.identities)
      log.push_back(" Require valid date");
    if(debug)
      log.push_back(search.indent + std::string("Looking for candidates (") + (mapped ? search.entry : search.address) + ")");
    std::vector<cf::certificate_t> const found = run_query(search.query, all, log);
    if(debug)
      log.push_back(search.indent + std::string("Found ") + std::to_string(found.size()) + " candidate(s)");
    for(auto const& certificate : found)
    {
      if(search.query.identities)
      {
        if(debug)
          log.push_back("   " + certificate.subject_common_name() + " / " + certificate.issuer_common_name());
        // An identity file whose key is missing or belongs to another certificate still loads as a
        // certificate, so the key has to be checked here.
        if(!certificate.has_private_key())
        {
          log.push_back("    Skipping identity since it has no private key");
          continue;
        }
      }
      if(mapped)
      {
        if(!map_matches(certificate, search.entry))
          continue;
        if(debug)
          log.push_back("    Found match on serial or sha256");
        // The map names the certificate itself, so neither its addresses nor its score are looked
        // at; 64 just marks where it came from.
        candidates.emplace_back(64, certificate);
        continue;
      }
      certificate_match_t const score = certificate_match(certificate, search.address, search.usage);
      // A score without 8 or 16 only says that the certificate suits the purpose. For example, 7
      // means the right key usage and e-mail protection, but for some other address.
      if(!(score & (8 | 16)))
        continue;
      if(debug)
        log.push_back(std::string(search.query.identities ? "    " : "  ") + "Found match (" + certificate.serial() + ") with score " + std::to_string(score));
      candidates.emplace_back(score, certificate);
    }
  }
}

} // namespace

cf::certificate_t find_recipient_certificate(std::string const& address, bool valid_date, bool trusted_only, log_t& log)
{
  // The lower-case form is used for the map, the preferences and the score alike, so a preference
  // for a recipient must be stored in lower case to be found.
  std::string const key = text::lowercase(address);
  std::string const entry = map_address_to_smime_serial(key);
  bool const mapped = !is_no_header_value(entry);
  bool const debug = debug_security();
  if(debug)
  {
    log.push_back("Searching for certificate of recipient with address “" + key + "” for encrypting");
    if(mapped)
      log.push_back(" Serial/SHA-256: " + entry);
  }

  std::vector<candidate_t> candidates;
  // An entry in the map overrides the store's preference, which is then not even looked up.
  if(!mapped)
  {
    if(cf::certificate_t preferred = store::preferred_certificate(*store::contents(), key))
    {
      if(debug)
        log.push_back(" Found preferred certificate (" + preferred.sha256() + ")");
      // 32 is above the highest computed score of 31. `preferred` is moved from here, so its
      // fingerprint has to be logged first.
      candidates.emplace_back(32, std::move(preferred));
    }
  }

  search_t search;
  // With a map entry the dates are not checked and trust is always required, whatever the caller
  // passed.
  search.query.valid_date = !mapped && valid_date;
  search.query.trusted_only = mapped || trusted_only;
  search.entry = entry;
  search.address = key;
  search.usage = kKeyEncipherment;
  search.debug = debug;
  search.indent = " ";
  search_keychains(search, candidates, log);

  // `candidates` is given away here and must not be used afterwards. An empty list gives an empty
  // certificate, and the line below is then not logged.
  cf::certificate_t result = get_best_certificate(std::move(candidates), log);
  if(result)
    log.push_back(" Recipient certificate selected (" + result.sha256() + ")");
  return result;
}

cf::certificate_t find_identity_certificate(std::string const& address, bool signing, log_t& log)
{
  bool const debug = debug_security();
  // The address is used as given. preferred_identity finds it only in the same letter case as in
  // the preferences, while the scoring ignores case.
  std::string const entry = map_address_to_smime_serial(address);
  bool const mapped = !is_no_header_value(entry);
  if(debug)
  {
    log.push_back("Searching for certificate of identity with address “" + address + "” for " + (signing ? "signing" : "encrypting"));
    if(mapped)
      log.push_back(" Serial/SHA-256: " + entry);
  }

  std::vector<candidate_t> candidates;
  if(!mapped)
  {
    // Signing and encryption have separate preference tables, so one address can have a different
    // identity for each.
    if(cf::certificate_t preferred = store::preferred_identity(*store::contents(), address, signing))
    {
      if(debug)
        log.push_back(" Found preferred certificate (" + preferred.sha256() + ")");
      candidates.emplace_back(32, std::move(preferred));
    }
  }

  search_t search;
  search.query.identities = true;
  search.query.signing = signing;
  // As for recipients, an entry in the map lifts the date check; trust is required in either case.
  search.query.valid_date = !mapped;
  search.query.trusted_only = true;
  search.entry = entry;
  search.address = address;
  // Encryption identities are scored for signing too: the sender's own
  // certificate is looked up by the same key usage either way.
  search.usage = kDigitalSignature;
  search.debug = debug;
  search.indent = "  ";
  search_keychains(search, candidates, log);

  cf::certificate_t result = get_best_certificate(std::move(candidates), log);
  if(result)
    log.push_back(" Identity certificate selected (" + result.sha256() + ")");
  return result;
}

} // namespace security
