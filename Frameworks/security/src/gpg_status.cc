#include "gpg_status.h"

#include "gpg_run.h"
#include "security_state.h"

#include <foundation/utf8_strict.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <strings.h>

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
  bool operator()(std::string const& lhs, std::string const& rhs) const { return ::strcasecmp(lhs.c_str(), rhs.c_str()) < 0; }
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

// The addresses of the "uid:" lines of a key listing.
void add_listed_addresses(std::string const& listing, address_set_t& addresses)
{
  for(std::string const& rest : lines_with_prefix(listing, "uid:"))
  {
    std::string const address = simple_parse_address(rest);
    if(!is_no_header_value(address))
      addresses.insert(address);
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
  std::string signature_address = no_header_value;
  std::string key_address = no_header_value;
  std::string digest_name = no_header_value;
  std::string validsig;
  details::entries_t warnings;
  bool good_signature = false;
  bool signature = false;

  for(std::string const& line : lines)
  {
    std::vector<std::string> const words = text::split(line, " ");
    if(line.starts_with("NEWSIG"))
    {
      signature_address = words.size() >= 2 ? words[1] : no_header_value;
    }
    else if(line.starts_with("VALIDSIG"))
    {
      validsig = line;
      digest_name = verify_digest_algorithm(number_word(words, 9), warnings, false);
    }
    else if(line.starts_with("ERRSIG"))
    {
      if(word(words, 7) != "9")
        details.push_back(entry(kVerificationError));
    }
    else if(line.starts_with("GOODSIG") || line.starts_with("BADSIG") || line.starts_with("EXPSIG")
      || line.starts_with("EXPKEYSIG") || line.starts_with("REVKEYSIG"))
    {
      if(line.starts_with("GOODSIG"))
        good_signature = true;
      else if(line.starts_with("BADSIG"))
        details.push_back(entry(kUnverifiedSignature));
      else if(line.starts_with("EXPSIG"))
        details.push_back(entry(kExpiredSignature));
      else if(line.starts_with("EXPKEYSIG"))
        details.push_back(entry(kExpiredSigningKey));
      else
        details.push_back(entry(kRevokedSigningKey));
      key_address = simple_parse_address(line);
      signature = true;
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

  bool mismatch = false;
  address_set_t addresses;
  if(signature)
  {
    for(std::string const* address : { &key_address, &signature_address })
    {
      if(!is_no_header_value(*address))
        addresses.insert(*address);
    }
    if(!addresses.count(from))
    {
      std::string const fingerprint = key_fingerprint(validsig);
      std::string listing;
      if(!fingerprint.empty())
      {
        std::string error_output;
        details::entries_t thrown_away;
        run_gpg(no_header_value, { "--with-colons", "--list-keys", "--with-fingerprint", fingerprint }, "", no_header_value,
          listing, error_output, thrown_away);
        add_listed_addresses(listing, addresses);
      }
      if(!addresses.count(from))
      {
        details.push_back(entry(kMismatchingAddresses));
        details.back()["from address"] = from;
        if(!fingerprint.empty())
          details.back()["fingerprint"] = fingerprint;
        if(!addresses.empty())
          details.back()["key addresses"] = text::join(addresses, ", ");
        if(!listing.empty())
          details.back()["key details"] = listing;
        mismatch = true;
      }
    }
  }

  if(good_signature)
  {
    bool trusted = false;
    for(std::string const& line : lines)
    {
      if(line.starts_with("TRUST_FULLY") || line.starts_with("TRUST_ULTIMATE"))
      {
        trusted = true;
        break;
      }
    }
    if(trusted && mismatch)
      details.push_back(entry(kSignedNotBySender, from, addresses.size() == 1 ? *addresses.begin() : no_header_value));
    else if(trusted)
      details.push_back(entry(kTrustedSignature, from));
    else
      details.push_back(entry(kNotFullyTrusted));
    if(!is_no_header_value(signature_address))
      details.back()["0:signature address"] = signature_address;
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
