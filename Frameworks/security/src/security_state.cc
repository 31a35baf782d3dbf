/*
 * Turns a security outcome, given as a state and a protocol, into the entry the details view
 * shows. The work starts from default values, lets the protocol choose the label and the noun,
 * lets the state override headline, priority, risk, suggestion and buttons, and finally writes out
 * just the optional parts that were set. Small helpers put values into wordings and render the
 * buttons as JSON. No call leaves anything behind for the next one, and S/MIME callers use a thin
 * wrapper that appends the entry to their list.
 */
#include "security_state.h"

#include <foundation/no_header_value.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace security {

namespace {

// The pointers are not owned, so they must refer to text that outlives the button, as string
// literals do. buttons_json copies both into JSON without escaping, so neither may hold a quote or
// a backslash.
struct button_t {
  char const* title;
  char const* action;
};

// Both buttons read "Retry" to the user and differ only in the action. Where a retry is offered,
// states about verifying and decrypting need retryAnalysis:, and states about signing and
// encrypting need retryGeneration:.
button_t const retry_analysis = { "Retry", "retryAnalysis:" };
button_t const retry_generation = { "Retry", "retryGeneration:" };

// The wording with each "%s" replaced by the next value. Only the wording is
// searched, never a value put in: an address may hold "%s" itself.
std::string fill(std::string const& wording, std::initializer_list<std::string> values)
{
  std::string text;
  // `from` marks where the uncopied wording starts. For "signed (%s) by (%s)" with the values a
  // and b, the first pass copies "signed (" and a, the second ") by (" and b, and the final append
  // adds the closing ")".
  std::size_t from = 0;
  for(std::string const& value : values)
  {
    std::size_t const at = wording.find("%s", from);
    // Values beyond the last "%s" are dropped. In the opposite case, a "%s" for which no value is
    // left stays in the text as it is.
    if(at == std::string::npos)
      break;
    text.append(wording, from, at - from).append(value);
    // Skips the two characters of "%s", so the next search starts behind the placeholder just
    // filled.
    from = at + 2;
  }
  return text.append(wording, from);
}

std::string replace_first(std::string const& text, std::string const& value)
{
  return fill(text, { value });
}

std::string buttons_json(std::vector<button_t> const& buttons)
{
  std::string json = "[";
  for(auto const& button : buttons)
  {
    // Only the opening bracket is there before the first button, so a length above 1 means that a
    // separator is due.
    if(json.size() > 1)
      json += ",";
    json += std::string("{\"action\":\"") + button.action + "\",\"title\":\"" + button.title + "\"}";
  }
  return json + "]";
}

} // namespace

details::entry_t detail_for_security_state(state_t state, protocol_t protocol, std::string sender, std::string signer,
  std::string recipient)
{
  std::string headline;
  // These are the defaults for a state that sets nothing else: kNoSignature changes only the
  // headline and so comes out as "high", without risk, suggestion or buttons. A new state that
  // should look less alarming has to set its own priority.
  std::string priority = "high";
  std::string risk = no_header_value;
  std::string suggestion = no_header_value;
  std::vector<button_t> buttons;

  // The numbers are state_t values: trusted, not signed by the sender, not fully trusted, expired
  // key, revoked key and intermediates needed. The button is added before the switch, so it comes
  // first: S/MIME with state 7 offers "View Certificate" and then "Retry".
  static std::set<uint32_t> const certificate_states = { 1, 2, 7, 14, 15, 19 };
  if(protocol == kSMIME && certificate_states.count(state))
    buttons.push_back({ "View Certificate", "viewCertificate:" });

  // A protocol value outside the enumeration keeps these two words, so its entry still gets a
  // readable description.
  std::string label = "Unknown";
  std::string word = "key";
  switch(protocol)
  {
    case kSMIME: label = "S/MIME"; word = "certificate"; break;
    case kOpenPGP: label = "OpenPGP"; break;
    case kOpenPGPInline: label = "OpenPGP (inlined)"; break;
  }
  // The inline form gets its own wording for a good signature, because the signature then covers a
  // part of the message and the headline must not vouch for the rest.
  bool const inline_pgp = protocol == kOpenPGPInline;
  std::string const unknown_risk = "An unknown problem concerning decryption or signature verification was detected.";
  std::string const report_suggestion = "Report this as a bug using \xE2\x80\x9CHelp \xE2\x96\xB8 Send Feedback\xE2\x80\x9D.";

  // Each case only assigns to the locals above; the entry is built once, after the switch. A case
  // that loses its break would have its values overwritten by the next one.
  switch(state)
  {
    case kTrustedSignature:
      headline = replace_first(inline_pgp ? "The signed part of this message is trusted to have been signed by the sender (%s)"
                                          : "This message is trusted to have been signed by the sender (%s)", sender);
      priority = "signed";
      break;
    case kSignedNotBySender:
      // With no signer to name, the wording has a single placeholder, for the sender. The other
      // wordings name the signer first, so the order of the values passed to fill has to follow
      // the text.
      if(is_no_header_value(signer))
        headline = replace_first("The message is valid, but it was not signed by the sender (%s)", sender);
      else
        headline = fill(inline_pgp ? "The signed part of this message is valid, but it was not signed (%s) by the sender (%s)"
                                   : "This message is valid, but it was not signed (%s) by the sender (%s)", { signer, sender });
      priority = "medium";
      // The literal is split before "From" because a hexadecimal escape takes every hex digit that
      // follows, and F is one. Joined together, \x9CF would be read as a single escape instead of
      // the last byte of the quotation mark followed by a letter.
      risk = "The \xE2\x80\x9C" "From\xE2\x80\x9D address does not match the address used for the " + word
        + " used. This could be an attempt to trick you into thinking the message was signed by the sender. Note that a \xE2\x80\x9C" "From\xE2\x80\x9D address can easily be faked.";
      break;
    case kDecrypted:
      headline = "The message was successfully decrypted";
      priority = "encrypted";
      risk = "Successful decryption by itself does not mean that the message can be trusted to have been written by the sender.";
      break;
    case kMissingGPG:
      headline = "Unable to locate the command (gpg) needed to work with an OpenPGP message";
      suggestion = "Please verify that you have installed the \xE2\x80\x9Cgpg\xE2\x80\x9D command as required by Kestrion.";
      buttons.push_back(retry_analysis);
      break;
    case kNoGPGResult:
      headline = "Unexpectedly found no result when analyzing output from OpenGPG command (expand to review details)";
      break;
    case kFailureDetected:
      headline = "Failure detected";
      suggestion = "Review the output to learn more.";
      buttons.push_back(retry_generation);
      break;
    case kNotFullyTrusted:
      headline = replace_first("The message signature is valid, but the %s is not fully trusted.", word);
      // The same state weighs differently by protocol: "medium" for both OpenPGP forms, "high" for
      // S/MIME.
      priority = protocol == kOpenPGP || protocol == kOpenPGPInline ? "medium" : "high";
      buttons.push_back(retry_analysis);
      break;
    // The headline stays empty, so the description is only the label, such as "S/MIME: ". The
    // caller is expected to replace it, as analyze_signing_certificates does.
    case kInformation:
      priority = "info";
      break;
    case kNoSignature:
      headline = "No signature found";
      break;
    case kInvalidSignature:
      headline = "Invalid signature";
      risk = "Either the content or the signature data were changed after the message was signed.";
      break;
    case kMismatchingAddresses:
      headline = "Mismatching addresses in signature";
      priority = "medium";
      risk = replace_first("The sender address does not match the %s.", word);
      break;
    case kUnverifiedSignature:
      headline = "The message signature could not be verified";
      buttons.push_back(retry_analysis);
      break;
    case kExpiredSignature:
      headline = "The message signature is valid, but it has expired";
      priority = "medium";
      break;
    case kExpiredSigningKey:
      headline = replace_first("The %s used for signature creation has expired", word);
      priority = "medium";
      break;
    case kRevokedSigningKey:
      headline = replace_first("The %s used for signature creation has been revoked", word);
      break;
    case kVerificationError:
      headline = "Error while trying to verify the signature of the message";
      buttons.push_back(retry_analysis);
      break;
    case kKeychainError:
      headline = "Error while trying to add certificate to the keychain";
      break;
    case kChangedSenderCertificate:
      headline = replace_first("The %s of the sender has changed", word);
      priority = "medium";
      risk = "You should carefully review the certificate before adding it to the keychain. Make sure it's not an attempt to replace the existing certificate in your keychain with one which should not be trusted.";
      break;
    case kIntermediatesNeeded:
      headline = "Intermediate certificates are needed to determine trust for the signing certificate";
      priority = "medium";
      risk = "You need to explicitly allow Kestrion to look online for these certificates. This is to ensure that an intermediate certificate cannot be used, without user interaction, to track if/when/where you are viewing a message.";
      buttons.push_back({ "Allow Network Fetch", "allowNetworkFetch:" });
      break;
    case kNoPublicKey:
      headline = "No public key could be found for verifying the message signature";
      buttons.push_back(retry_analysis);
      break;
    case kDecryptionFailed:
      headline = "Failed to decrypt the message";
      suggestion = replace_first("Verify that you have the %s necessary for decryption.", word);
      buttons.push_back(retry_analysis);
      break;
    case kSigned:
      headline = "Signed";
      priority = "signed";
      break;
    case kEncrypted:
      headline = "Encrypted";
      priority = "encrypted";
      break;
    case kSigningFailed:
      headline = "Failed to sign the message";
      suggestion = replace_first("Verify that you have the %s necessary to sign the message.", word);
      buttons.push_back(retry_generation);
      break;
    case kEncryptionFailed:
      headline = "Failed to encrypt the message";
      suggestion = replace_first("Verify that you have the %s(s) necessary to encrypt the message to all recipients.", word);
      buttons.push_back(retry_generation);
      break;
    case kMissingEncryptedOutput:
      headline = "Unexpectedly missing encrypted output";
      risk = "The output generated by OpenPGP did not contain any armor lines. This could indicate that the content was not encrypted at all.";
      suggestion = "Review the output to learn more.";
      buttons.push_back(retry_generation);
      break;
    case kUntrustedRecipientKey:
      headline = replace_first("The recipient key (%s) is not found to be trusted", recipient);
      priority = "medium";
      // This state offers "Trust Once" in place of a retry, and it is the only one whose headline
      // uses `recipient`.
      buttons.push_back({ "Trust Once", "trustOnce:" });
      break;
    // Both states share the suggestion and the button; only the headline depends on which of them
    // it is.
    case kRecipientFailure:
    case kSenderFailure:
      headline = state == kRecipientFailure ? "Failed to handle a recipient" : "Failed to handle the sender";
      suggestion = replace_first("Verify that you have the %s(s) necessary to create the message.", word);
      buttons.push_back(retry_generation);
      break;
    case kExpiredEncryptionCertificate:
      headline = "Note that you have used an expired certificate for encryption";
      priority = "info";
      suggestion = "This only works because you have explicitly trusted the certificate. You should look into getting a new non-expired certificate from the sender.";
      buttons.push_back(retry_generation);
      break;
    // A number cast to state_t need not be one of the enumerators. Such a value ends here, and the
    // entry still records it under "#security_state".
    default:
      headline = "Unknown security problem";
      risk = unknown_risk;
      suggestion = report_suggestion;
      break;
  }

  // These three keys are in every entry. For a decrypted OpenPGP message they are "OpenPGP: The
  // message was successfully decrypted", "encrypted" and "3", the state being written as decimal
  // text.
  details::entry_t entry = {
    { "description", label + ": " + headline },
    { "#priority", priority },
    { "#security_state", std::to_string(static_cast<uint32_t>(state)) },
  };
  // Optional keys are left out altogether when unset, so a reader can test for their presence and
  // never meets the no_header_value marker as text.
  if(!is_no_header_value(risk))
    entry["0:Risk analysis"] = risk;
  if(!is_no_header_value(suggestion))
    entry["suggestion"] = suggestion;
  if(!buttons.empty())
    entry["#buttons"] = buttons_json(buttons);
  return entry;
}

// The entry goes to the end of the list, and callers rely on that: they add further keys through
// entries.back() straight after the call. No recipient is passed on, so a state whose wording
// names one does not belong here.
void add_smime_detail(details::entries_t& entries, state_t state, std::string const& sender, std::string const& signer)
{
  entries.push_back(detail_for_security_state(state, kSMIME, sender, signer, no_header_value));
}

} // namespace security
