#include "gpg_status.h"

#include "gpg_run.h"
#include "security_state.h"

#include <foundation/utf8_strict.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>


#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace openpgp {

std::atomic<bool> ignore_hash_algorithm_issue{ false };

} // namespace openpgp

namespace security {

namespace {

struct case_insensitive_less_t {
  bool operator()(std::string const& lhs, std::string const& rhs) const { return text::ascii_casecmp(lhs, rhs) < 0; }
};

using address_set_t = std::set<std::string, case_insensitive_less_t>;

details::entry_t entry(state_t state, std::string const& sender = no_header_value, std::string const& signer = no_header_value,
  std::string const& recipient = no_header_value)
{
  return detail_for_security_state(state, kOpenPGP, sender, signer, recipient);
}

// Word n (from 1, the keyword being word 1) of a line split at every space.
std::string word(std::vector<std::string> const& words, std::size_t n)
{
  return words.size() >= n ? words[n - 1] : std::string();
}

int64_t number_word(std::vector<std::string> const& words, std::size_t n)
{
  if(words.size() < n)
    return -1;
  char* end = nullptr;
  long long const value = std::strtoll(words[n - 1].c_str(), &end, 10);
  return end == words[n - 1].c_str() ? -1 : value;
}

std::string as_utf8(std::string const& text)
{
  if(utf8::is_well_formed(text))
    return text;
  // Not UTF-8: read as ISO-8859-1, where every byte is its code point.
  std::string converted;
  for(char const c : text)
  {
    auto const byte = static_cast<unsigned char>(c);
    if(byte < 0x80)
    {
      converted += c;
      continue;
    }
    converted += static_cast<char>(0xC0 | (byte >> 6));
    converted += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return converted;
}

// The addresses of the "uid:" lines of a key listing, leaving out user ids
// the key no longer carries (revoked, expired or invalid); those whose
// validity is full or ultimate also go into `valid`.
void add_listed_addresses(std::string const& listing, address_set_t& addresses, address_set_t& valid)
{
  for(std::string const& rest : lines_with_prefix(listing, "uid:"))
  {
    char const validity = rest.empty() ? ':' : rest.front();
    std::string const address = simple_parse_address(rest);
    if(is_no_header_value(address) || validity == 'r' || validity == 'e' || validity == 'i')
      continue;
    addresses.insert(address);
    if(validity == 'f' || validity == 'u')
      valid.insert(address);
  }
}

std::string key_fingerprint(std::string const& validsig)
{
  std::string const prefix = "VALIDSIG ";
  if(!validsig.starts_with(prefix))
    return std::string();
  std::size_t end = prefix.size();
  while(end < validsig.size() && std::isxdigit(static_cast<unsigned char>(validsig[end])))
    ++end;
  if(end >= validsig.size() || validsig[end] != ' ')
    return std::string();
  return validsig.substr(prefix.size(), end - prefix.size());
}

// What the keyring's listing of one key gave. A text can carry any number
// of signatures of one key (copies of one signature cost the signer
// nothing), and every listing is a gpg run that holds the calling thread, so
// each key is listed once per conversion.
struct listed_key_t {
  std::string listing;
  address_set_t addresses;
  address_set_t valid_addresses; // of user ids of full or ultimate validity
};

// Keyed by fingerprint; the map's elements stay where they are, so
// signatures point at them.
using listed_keys_t = std::map<std::string, listed_key_t>;

// One signature of a run: its status lines run from its NEWSIG (or, from
// older versions of gpg, its first GOODSIG-like or VALIDSIG line) to the next
// signature's. Without NEWSIG lines, a second result or VALIDSIG line, or one
// after a trust line, begins the next signature.
struct signature_t {
  std::string signer_uid = no_header_value;  // the user id NEWSIG names
  std::string key_address = no_header_value; // the address in the result line's user id
  std::string validsig;
  std::string digest_name = no_header_value;
  bool has_result = false; // a GOODSIG-like or ERRSIG line was seen
  bool checked = false;    // GOODSIG, BADSIG, EXPSIG, EXPKEYSIG or REVKEYSIG
  bool good = false;
  bool trust_seen = false; // a TRUST_ line, the last of a signature's lines
  bool trusted = false;    // TRUST_FULLY or TRUST_ULTIMATE among its lines
  // The listing of its key, when one was asked for and could be run.
  listed_key_t const* key = nullptr;
};

// Lists the key of the signature in the keyring, unless that key was
// listed before.
void list_key(signature_t& signature, listed_keys_t& keys)
{
  std::string const fingerprint = key_fingerprint(signature.validsig);
  if(signature.key || fingerprint.empty())
    return;
  auto const [known, added] = keys.try_emplace(fingerprint);
  if(added)
  {
    std::string error_output;
    details::entries_t thrown_away;
    run_gpg(no_header_value, { "--with-colons", "--list-keys", "--with-fingerprint", fingerprint }, "", no_header_value,
      known->second.listing, error_output, thrown_away);
    add_listed_addresses(known->second.listing, known->second.addresses, known->second.valid_addresses);
  }
  signature.key = &known->second;
}

// The addresses the key of the signature is known by: the one of its result
// line's user id and those of its listing.
address_set_t addresses_of(signature_t const& signature)
{
  address_set_t addresses;
  if(!is_no_header_value(signature.key_address))
    addresses.insert(signature.key_address);
  if(signature.key)
    addresses.insert(signature.key->addresses.begin(), signature.key->addresses.end());
  return addresses;
}

bool is_bound_to(signature_t const& signature, std::string const& from)
{
  return (!is_no_header_value(signature.key_address) && text::ascii_casecmp(signature.key_address, from) == 0)
    || (signature.key && signature.key->addresses.count(from));
}

// gpg's trust line is its word on the key, whichever of its user ids the
// result line names; the holder of a trusted key can add any address to it,
// and make that one the primary user id. The sender's address is trusted
// only when the user id holding it is valid itself.
void confirm_trust(signature_t& signature, std::string const& from, listed_keys_t& keys)
{
  if(!signature.trusted)
    return;
  list_key(signature, keys);
  signature.trusted = signature.key && signature.key->valid_addresses.count(from) != 0;
}

// The checked signature made by a key bound to `from`: by the address of
// its result line's user id, else by the user ids of its key in the keyring
// (one listing per key, only when needed); null when none is.
signature_t* sender_signature(std::vector<signature_t>& signatures, std::string const& from, listed_keys_t& keys)
{
  // Only the key binds an address: the user id that NEWSIG names comes
  // from a subpacket the signer writes freely, and gpg never matches it
  // against the key's user ids.
  for(signature_t& signature : signatures)
  {
    if(signature.checked && is_bound_to(signature, from))
    {
      confirm_trust(signature, from, keys);
      return &signature;
    }
  }
  for(signature_t& signature : signatures)
  {
    if(!signature.checked)
      continue;
    list_key(signature, keys);
    if(is_bound_to(signature, from))
    {
      confirm_trust(signature, from, keys);
      return &signature;
    }
  }
  return nullptr;
}

// The signature to describe when none is the sender's: a good one whose key
// is trusted (so that the signer is named), else the last good one, else the
// last checked one; null without any.
signature_t* someone_elses_signature(std::vector<signature_t>& signatures)
{
  auto const rank = [](signature_t const& signature) { return signature.good ? (signature.trusted ? 3 : 2) : signature.checked ? 1 : 0; };
  signature_t* result = nullptr;
  for(signature_t& signature : signatures)
  {
    if(rank(signature) > 0 && (!result || rank(signature) >= rank(*result)) && !(result && rank(*result) == 3))
      result = &signature;
  }
  return result;
}

} // namespace

std::string simple_parse_address(std::string const& text)
{
  std::size_t const close = text.rfind('>');
  std::size_t const open = text.find('<');
  if(open == std::string::npos || close == std::string::npos || close < open)
    return no_header_value;
  return text.substr(open + 1, close - open - 1);
}

std::string verify_digest_algorithm(int64_t algorithm, details::entries_t& warnings, bool own_signature)
{
  std::string name;
  std::string note;
  switch(algorithm)
  {
    case 1: name = "md5"; note = "Note that the MD5 hash algorithm has been found to have weaknesses"; break;
    case 2: name = "sha1"; note = "Note that the SHA1 hash algorithm has been found to have weaknesses"; break;
    case 3: name = "ripemd160"; note = "Note that the RIPEMD-160 hash algorithm is no longer recommmended"; break;
    case 8: name = "sha256"; break;
    case 9: name = "sha384"; break;
    case 10: name = "sha512"; break;
    case 11: name = "sha224"; break;
    case 12: name = "sha3-256"; break;
    case 14: name = "sha3-512"; break;
    default:
      std::fprintf(stderr, "Warning: Unknown hash algorithm (%ld). Defaulting to sha256 for micalg which might be wrong.\n",
        static_cast<long>(algorithm));
      return "sha256";
  }
  if(note.empty() || (own_signature && openpgp::ignore_hash_algorithm_issue))
    return name;
  std::string const advice = own_signature ? "You should change your OpenPGP settings" : "The sender should change OpenPGP settings";
  details::entry_t warning = {
    { "description", note },
    { "0:Risk analysis", "The hash function used for the message digest has been obsoleted due to security concerns. " + advice
        + " to use a stronger hash algorithm for the digest (such as SHA256)." },
    { "#priority", own_signature ? "medium" : "low" },
  };
  if(own_signature)
    warning["#buttons"] = "[{\"action\":\"ignoreWeakOpenPGPAlgorithm:\",\"title\":\"ignore\"}]";
  warnings.push_back(std::move(warning));
  return name;
}

std::map<std::string, std::string> parse_keywords(std::vector<std::string> const& lines)
{
  std::map<std::string, std::string> keywords;
  for(std::string const& line : lines)
  {
    std::size_t const space = line.find(' ');
    keywords[line.substr(0, space)] = space == std::string::npos ? std::string() : line.substr(space);
  }
  return keywords;
}

void convert_to_security_details(std::string const& from, std::string const& command, std::string const& status,
  details::entries_t& details)
{
  std::size_t const entries_before = details.size();
  std::vector<std::string> const lines = lines_with_prefix(status, "[GNUPG:] ");
  std::vector<signature_t> signatures;
  std::string digest_name = no_header_value;
  details::entries_t warnings;

  for(std::string const& line : lines)
  {
    std::vector<std::string> const words = text::split(line, " ");
    signature_t* const current = signatures.empty() ? nullptr : &signatures.back();
    if(line.starts_with("NEWSIG"))
    {
      signatures.emplace_back();
      if(words.size() >= 2)
        signatures.back().signer_uid = words[1];
    }
    else if(line.starts_with("VALIDSIG"))
    {
      if(!current || !current->validsig.empty() || current->trust_seen)
        signatures.emplace_back();
      signatures.back().validsig = line;
      digest_name = verify_digest_algorithm(number_word(words, 9), warnings, false);
      signatures.back().digest_name = digest_name;
    }
    else if(line.starts_with("ERRSIG"))
    {
      if(!current || current->has_result || current->trust_seen)
        signatures.emplace_back();
      signatures.back().has_result = true;
      if(word(words, 7) != "9")
        details.push_back(entry(kVerificationError));
    }
    else if(line.starts_with("GOODSIG") || line.starts_with("BADSIG") || line.starts_with("EXPSIG")
      || line.starts_with("EXPKEYSIG") || line.starts_with("REVKEYSIG"))
    {
      if(!current || current->has_result || current->trust_seen)
        signatures.emplace_back();
      signature_t& signature = signatures.back();
      signature.has_result = signature.checked = true;
      if(line.starts_with("GOODSIG"))
        signature.good = true;
      else if(line.starts_with("BADSIG"))
        details.push_back(entry(kUnverifiedSignature));
      else if(line.starts_with("EXPSIG"))
        details.push_back(entry(kExpiredSignature));
      else if(line.starts_with("EXPKEYSIG"))
        details.push_back(entry(kExpiredSigningKey));
      else
        details.push_back(entry(kRevokedSigningKey));
      signature.key_address = simple_parse_address(line);
    }
    else if(line.starts_with("TRUST_"))
    {
      // A trust level is gpg's word on the key of the signature it follows,
      // never on another signature of the same text.
      if(current)
      {
        current->trust_seen = true;
        current->trusted |= line.starts_with("TRUST_FULLY") || line.starts_with("TRUST_ULTIMATE");
      }
    }
    else if(line.starts_with("DECRYPTION_OKAY"))
      details.push_back(entry(kDecrypted));
    else if(line.starts_with("DECRYPTION_FAILED"))
      details.push_back(entry(kDecryptionFailed));
    else if(line.starts_with("NO_PUBKEY"))
      details.push_back(entry(kNoPublicKey));
    else if(line.starts_with("INV_RECP") || line.starts_with("INV_SGNR"))
    {
      std::string const address = simple_parse_address(line);
      if(line.starts_with("INV_RECP 10"))
        details.push_back(entry(kUntrustedRecipientKey, no_header_value, no_header_value, address));
      else
      {
        details.push_back(entry(line.starts_with("INV_RECP") ? kRecipientFailure : kSenderFailure));
        if(!is_no_header_value(address))
          details.back()["address"] = address;
      }
    }
    else if(line.starts_with("SIG_CREATED"))
    {
      std::string const name = verify_digest_algorithm(number_word(words, 4), warnings, true);
      details.push_back(entry(kSigned));
      details.back()["address"] = from;
      if(words.size() >= 7)
        details.back()["fingerprint"] = words[6];
      details.back()["#digest_algo"] = name;
    }
    else if(line.starts_with("END_ENCRYPTION"))
      details.push_back(entry(kEncrypted));
    else if(line.starts_with("FAILURE"))
    {
      bool const after_encryption = !details.empty() && details.back().count("#security_state")
        && details.back().at("#security_state") == std::to_string(kEncrypted);
      if(after_encryption)
      {
        details.pop_back();
        details.push_back(entry(kFailureDetected));
      }
    }
  }

  // The sender's state is the state of the signature made by a key bound to
  // the sender's address; without one, of the signature shown as someone
  // else's.
  listed_keys_t keys;
  signature_t* described = sender_signature(signatures, from, keys);
  bool const mismatch = described == nullptr;
  if(mismatch)
    described = someone_elses_signature(signatures);
  if(described)
    digest_name = described->digest_name;

  if(mismatch && described)
  {
    details.push_back(entry(kMismatchingAddresses));
    details.back()["from address"] = from;
    std::string const fingerprint = key_fingerprint(described->validsig);
    if(!fingerprint.empty())
      details.back()["fingerprint"] = fingerprint;
    address_set_t const addresses = addresses_of(*described);
    if(!addresses.empty())
      details.back()["key addresses"] = text::join(addresses, ", ");
    if(described->key && !described->key->listing.empty())
      details.back()["key details"] = described->key->listing;
  }

  if(described && described->good)
  {
    address_set_t const addresses = addresses_of(*described);
    if(described->trusted && mismatch)
      details.push_back(entry(kSignedNotBySender, from, addresses.size() == 1 ? *addresses.begin() : no_header_value));
    else if(described->trusted)
      details.push_back(entry(kTrustedSignature, from));
    else
      details.push_back(entry(kNotFullyTrusted));
    if(!is_no_header_value(described->signer_uid))
      details.back()["0:signature address"] = described->signer_uid;
  }

  if(details.size() == entries_before)
    details.push_back(entry(kNoGPGResult));
  details.back()["command"] = command;
  if(!is_no_header_value(digest_name))
    details.back()["digest algorithm"] = digest_name;
  details.back()["output"] = as_utf8(status);
  details.insert(details.end(), warnings.begin(), warnings.end());
}

} // namespace security
