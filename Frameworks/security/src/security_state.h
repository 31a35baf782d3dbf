#pragma once
// The vocabulary of security outcomes and their wording: every verified or
// broken signature, decryption, missing gpg or failed signing becomes one
// detail entry with a headline, a priority, a risk analysis, a suggestion and
// the buttons the details view offers. The numbers are stored in the entries
// ("#security_state") and read back by the viewer, so they never change.
#include <VezMIME/details.h>
#include <foundation/no_header_value.h>

#include <cstdint>
#include <string>

namespace security {

enum state_t : uint32_t {
  kTrustedSignature = 1,
  kSignedNotBySender = 2,
  kDecrypted = 3,
  kMissingGPG = 4,
  kNoGPGResult = 5,
  kFailureDetected = 6,
  kNotFullyTrusted = 7,
  kInformation = 8,
  kNoSignature = 9,
  kInvalidSignature = 10,
  kMismatchingAddresses = 11,
  kUnverifiedSignature = 12,
  kExpiredSignature = 13,
  kExpiredSigningKey = 14,
  kRevokedSigningKey = 15,
  kVerificationError = 16,
  kKeychainError = 17,
  kChangedSenderCertificate = 18,
  kIntermediatesNeeded = 19,
  kNoPublicKey = 20,
  kDecryptionFailed = 21,
  kSigned = 22,
  kEncrypted = 23,
  kSigningFailed = 24,
  kEncryptionFailed = 25,
  kMissingEncryptedOutput = 26,
  kUntrustedRecipientKey = 27,
  kRecipientFailure = 28,
  kSenderFailure = 29,
  kExpiredEncryptionCertificate = 30,
};

enum protocol_t : uint32_t {
  kSMIME = 1,
  kOpenPGP = 2,
  kOpenPGPInline = 3,
};

// The entry of an outcome: "description" (the protocol's label and the
// headline), "#priority", "#security_state", and when the state has them
// "0:Risk analysis", "suggestion" and "#buttons" (compact JSON). `sender` is
// used by states 1 and 2, `signer` by state 2 (`no_header_value` when there
// is none or more than one), `recipient` by state 27. Any value of the state
// gives an entry; unknown ones read "Unknown security problem".
details::entry_t detail_for_security_state(state_t state, protocol_t protocol, std::string sender, std::string signer,
  std::string recipient);

// Appends the S/MIME entry of the state, naming the sender and the signer
// where the state uses them (`no_header_value` for none).
void add_smime_detail(details::entries_t& entries, state_t state, std::string const& sender = no_header_value,
  std::string const& signer = no_header_value);

} // namespace security
