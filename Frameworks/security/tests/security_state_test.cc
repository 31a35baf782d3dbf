// The wording of security outcomes: headlines with their protocol's label and
// word, priorities, risk analyses, suggestions and buttons.
#include <security/security_state.h>
#include <foundation/no_header_value.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace security;

// Takes plain numbers and casts them, so the tests can also pass values the wording knows nothing
// of, such as protocol 4 or state 31. An address left out is passed as the no_header_value marker,
// which means absent and selects other wording than a given address does.
details::entry_t entry_for(uint32_t state, uint32_t protocol, std::string const& sender = no_header_value,
  std::string const& signer = no_header_value, std::string const& recipient = no_header_value)
{
  return detail_for_security_state(static_cast<state_t>(state), static_cast<protocol_t>(protocol), sender, signer, recipient);
}

TEST(SecurityState, TrustedSmimeSignature)
{
  details::entry_t const entry = entry_for(kTrustedSignature, kSMIME, "ann@example.com");
  // Comparing the whole map also proves what is absent: an extra suggestion or risk analysis would
  // fail here. The buttons are compared as JSON text, so their key order and spacing count too.
  EXPECT_EQ(entry, (details::entry_t{
    { "description", "S/MIME: This message is trusted to have been signed by the sender (ann@example.com)" },
    { "#priority", "signed" },
    { "#security_state", "1" },
    { "#buttons", "[{\"action\":\"viewCertificate:\",\"title\":\"View Certificate\"}]" },
  }));
  // The inline protocol changes the subject of the sentence as well as the label, because only
  // part of the message is signed.
  EXPECT_EQ(entry_for(kTrustedSignature, kOpenPGPInline, "ann@example.com").at("description"),
    "OpenPGP (inlined): The signed part of this message is trusted to have been signed by the sender (ann@example.com)");
}

TEST(SecurityState, ProtocolsChangeWordsPrioritiesAndButtons)
{
  // One state under two protocols: "key" becomes "certificate", the priority rises from medium to
  // high, and the certificate button comes before the retry button.
  details::entry_t const pgp = entry_for(kNotFullyTrusted, kOpenPGP);
  EXPECT_EQ(pgp.at("description"), "OpenPGP: The message signature is valid, but the key is not fully trusted.");
  EXPECT_EQ(pgp.at("#priority"), "medium");
  EXPECT_EQ(pgp.at("#buttons"), "[{\"action\":\"retryAnalysis:\",\"title\":\"Retry\"}]");
  details::entry_t const smime = entry_for(kNotFullyTrusted, kSMIME);
  EXPECT_EQ(smime.at("description"), "S/MIME: The message signature is valid, but the certificate is not fully trusted.");
  EXPECT_EQ(smime.at("#priority"), "high");
  EXPECT_EQ(smime.at("#buttons"),
    "[{\"action\":\"viewCertificate:\",\"title\":\"View Certificate\"},{\"action\":\"retryAnalysis:\",\"title\":\"Retry\"}]");

  // The fetch button belongs to the state and appears for both protocols, while the certificate
  // button is added for S/MIME only.
  EXPECT_EQ(entry_for(kIntermediatesNeeded, kSMIME).at("#buttons"),
    "[{\"action\":\"viewCertificate:\",\"title\":\"View Certificate\"},{\"action\":\"allowNetworkFetch:\",\"title\":\"Allow Network Fetch\"}]");
  EXPECT_EQ(entry_for(kIntermediatesNeeded, kOpenPGP).at("#buttons"),
    "[{\"action\":\"allowNetworkFetch:\",\"title\":\"Allow Network Fetch\"}]");

  // 0 and 4 lie just outside the protocols 1 to 3 used below. They get the label "Unknown" and the
  // word "key", but keep the state's own description and suggestion.
  for(uint32_t protocol : { 0u, 4u })
  {
    details::entry_t const unknown = entry_for(kDecryptionFailed, protocol);
    EXPECT_EQ(unknown.at("description"), "Unknown: Failed to decrypt the message");
    EXPECT_EQ(unknown.at("suggestion"), "Verify that you have the key necessary for decryption.");
  }
}

TEST(SecurityState, SignedNotBySender)
{
  // Without a signer the three protocols share one sentence, even the inline one. The search text
  // starts at the colon because the label before it differs.
  for(uint32_t protocol : { 1u, 2u, 3u })
  {
    details::entry_t const entry = entry_for(kSignedNotBySender, protocol, "ann@example.com");
    EXPECT_NE(entry.at("description").find(": The message is valid, but it was not signed by the sender (ann@example.com)"), std::string::npos);
    std::string const word = protocol == 1 ? "certificate" : "key";
    // The literal is split before "From" because a hex escape takes in every hex digit that
    // follows, and "F" is one.
    EXPECT_EQ(entry.at("0:Risk analysis"), "The \xE2\x80\x9C" "From\xE2\x80\x9D address does not match the address used for the " + word
      + " used. This could be an attempt to trick you into thinking the message was signed by the sender. Note that a \xE2\x80\x9C"
      "From\xE2\x80\x9D address can easily be faked.");
  }
  EXPECT_EQ(entry_for(kSignedNotBySender, kOpenPGP, "ann@example.com", "bob@example.com").at("description"),
    "OpenPGP: This message is valid, but it was not signed (bob@example.com) by the sender (ann@example.com)");
  // The signer's address comes from a key's user id, which its holder
  // writes: a "%s" in it stays as written, the sender goes where the
  // wording puts the sender.
  EXPECT_EQ(entry_for(kSignedNotBySender, kOpenPGP, "ann@example.com", "%s@example.net").at("description"),
    "OpenPGP: This message is valid, but it was not signed (%s@example.net) by the sender (ann@example.com)");
  // The signer fills the first parentheses with "%s) by the sender (%s", then the wording's own ")
  // by the sender (" follows, then the sender "%s".
  EXPECT_EQ(entry_for(kSignedNotBySender, kOpenPGPInline, "%s", "%s) by the sender (%s").at("description"),
    "OpenPGP (inlined): The signed part of this message is valid, but it was not signed (%s) by the sender (%s) by the sender (%s)");
}

TEST(SecurityState, InformationUnknownStatesAndCompactButtons)
{
  // Even for S/MIME this state has no buttons, and its description is just the label with a
  // trailing space.
  EXPECT_EQ(entry_for(kInformation, kSMIME), (details::entry_t{
    { "description", "S/MIME: " }, { "#priority", "info" }, { "#security_state", "8" } }));

  // An unknown state keeps its number in the entry, so 31 is reported as "31" and not folded into
  // 0.
  for(uint32_t state : { 0u, 31u })
  {
    details::entry_t const entry = entry_for(state, kOpenPGP);
    EXPECT_EQ(entry.at("description"), "OpenPGP: Unknown security problem");
    EXPECT_EQ(entry.at("#security_state"), std::to_string(state));
    EXPECT_EQ(entry.at("0:Risk analysis"), "An unknown problem concerning decryption or signature verification was detected.");
    EXPECT_EQ(entry.at("suggestion"), "Report this as a bug using \xE2\x80\x9CHelp \xE2\x96\xB8 Send Feedback\xE2\x80\x9D.");
  }

  // The title is the same as for a doubtful signature, but the action is retryGeneration, not
  // retryAnalysis.
  details::entry_t const missing = entry_for(kMissingEncryptedOutput, kOpenPGP);
  EXPECT_EQ(missing.at("#buttons"), "[{\"action\":\"retryGeneration:\",\"title\":\"Retry\"}]");
  EXPECT_EQ(missing.count("0:Risk analysis"), 1u);
  EXPECT_EQ(missing.count("suggestion"), 1u);

  // No entry carries the marker: absent keys instead.
  for(uint32_t state = 0; state <= 31; ++state)
  {
    // All three addresses are given, and the range takes in the unknown states 0 and 31.
    for(auto const& [key, value] : entry_for(state, kSMIME, "a@b", "c@d", "key"))
      EXPECT_FALSE(is_no_header_value(value)) << state << " " << key;
  }
  EXPECT_EQ(entry_for(kUntrustedRecipientKey, kOpenPGP, no_header_value, no_header_value, "0xABCD").at("description"),
    "OpenPGP: The recipient key (0xABCD) is not found to be trusted");
}

} // namespace
