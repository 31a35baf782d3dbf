#pragma once
// Reading the machine-readable status lines ("[GNUPG:] KEYWORD words...") that
// gpg writes to standard error into security detail entries: good, bad,
// expired and revoked signatures, whether the signer is the sender, how far
// the key is trusted, decryption and encryption outcomes, refused
// recipients and signers, and the hash algorithm of a signature (with a
// warning entry for a weak one).
#include <VezMIME/details.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace openpgp {

// Set by the details view's "ignore" button: no weak-hash warning for
// signatures the user makes.
extern std::atomic<bool> ignore_hash_algorithm_issue;

} // namespace openpgp

namespace security {

// The text between the first "<" followed somewhere by ">" and the last ">"
// after it; `no_header_value` when there is none.
std::string simple_parse_address(std::string const& text);

// The micalg name of an OpenPGP hash algorithm number ("sha256" for unknown
// numbers, with a warning line). For md5, sha1 and ripemd160 a warning entry
// is appended to `warnings`: low priority for a signature being verified,
// medium (with an "ignore" button) for one the user makes, unless ignored.
std::string verify_digest_algorithm(int64_t algorithm, details::entries_t& warnings, bool own_signature);

// Appends the entries of one gpg run: `from` is the sender the signatures are
// checked against (`no_header_value`: none), `command` the run's command text,
// `status` its standard error. The last entry of the run carries "command",
// "output" (the status text as UTF-8) and, for a verified signature, "digest
// algorithm"; a run without any outcome gives kNoGPGResult. With several
// signatures, the trust entry describes the one whose key is bound to `from`
// (by its status lines, else by the key's user ids in the keyring, listed at
// most once per signature), and a trust level counts only for the signature
// whose status lines it follows.
void convert_to_security_details(std::string const& from, std::string const& command, std::string const& status,
  details::entries_t& details);

// The status lines split into keyword and the rest (from its space on).
std::map<std::string, std::string> parse_keywords(std::vector<std::string> const& lines);

} // namespace security
