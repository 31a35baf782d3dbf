#pragma once
// Per-address security settings from the hand-edited "Security.plist" of the
// support folder, loaded once at start-up into process-wide tables:
//
//   map                         array of { address; userID; serial; sha256 }
//   signingEnabledPattern       glob of From addresses signed by default
//   signingDisabledPattern      glob of From addresses never signed by default
//   encryptionEnabledPattern    glob of first recipients encrypted by default
//   encryptionDisabledPattern   glob of first recipients never encrypted by default
//
// Addresses are compared byte for byte and the globs match case-sensitively:
// "*@Example.org" does not match "me@example.org". The program never writes
// the file; an edit takes effect at the next start.
#include <foundation/glob.h>

#include <array>
#include <string>

namespace security {

enum glob_position_t { kSigningEnabled = 0, kSigningDisabled, kEncryptionEnabled, kEncryptionDisabled };

// Loads the file into the tables (adding to what is there). A missing or
// broken file leaves the maps empty and four patterns that match no address;
// a broken one, or a key of the wrong kind, is named in a warning.
void setup_gpg_smime_map(std::string const& support_folder);

// The mapped GnuPG user id, or the address as "<address>".
std::string map_address_to_gpg_name(std::string const& address);
// The serial number or SHA-256 fingerprint of the preferred certificate, or
// the missing-value marker.
std::string map_address_to_smime_serial(std::string const& address);

// The four compiled patterns by `glob_position_t`; empty ones until loaded.
std::array<path::glob_t, 4> const& glob_patterns();

// Empties the tables; for tests, which load several files in one process.
void reset_gpg_smime_map();

} // namespace security
