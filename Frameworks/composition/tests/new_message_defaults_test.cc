// Security, Bcc and send-later defaults of new messages, from the settings,
// the patterns of a real "Security.plist" and a scripted history.
#include "generation_fixture.h"
#include "scripted_history.h"

#include <composition/new_message_defaults.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <security/address_map.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using composition::headers_t;

// The scripted history finds its answers by the text of the query, so these strings must match
// what the defaults code asks, character by character.
std::string const kFromMe = "$AllMessages.filter(from.address = 'me@work.example')";
// Extends the first query by the first recipient. Carol, the second recipient of to_bob, appears
// in neither.
std::string const kToBob = kFromMe + ".filter(to.address = 'bob@x.example')";

// Gives each test its own folder and an empty pattern map. The map lives outside the fixture, so
// it is reset before the test and again after it; otherwise the patterns of one test would decide
// the results of the next.
class new_message_defaults_test : public ::testing::Test {
public:
  new_message_defaults_test() : folder(ks::test::make_temp_dir("ks-new-defaults")) { security::reset_gpg_smime_map(); }
  ~new_message_defaults_test() override
  {
    security::reset_gpg_smime_map();
    ks::test::remove_tree(folder);
  }

  // Takes the inside of the plist dictionary, key and string elements in turn. The file has to be
  // written before the map is set up from its folder.
  void patterns(std::string const& keys)
  {
    path::set_content(folder + "/Security.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + keys + "</dict></plist>\n");
    security::setup_gpg_smime_map(folder);
  }

  // Takes the headers by value, because setup adds to them and to_bob must stay as it is. A pair
  // of empty strings means that no #security header was added, which differs from the explicit
  // answer "none". The count is checked because the headers can hold a name more than once.
  std::pair<std::string, std::string> derive(headers_t headers, int32_t id = -1)
  {
    security::setup(history, headers, composition::kNewMessage, id);
    if(headers.count("#security") == 0)
      return { "", "" };
    EXPECT_EQ(headers.count("#security"), 1u);
    return { headers.find("#security")->second, composition::first_value(headers, "#security-protocol") };
  }

  // Stores the structure of one message under the keys the history is asked for. An empty protocol
  // leaves the key out instead of storing an empty value, so a test can have a message without
  // that parameter.
  void message(int32_t id, std::string const& type, std::string const& subtype, std::string const& protocol = "")
  {
    history.messages[id]["content-type.type"] = type;
    history.messages[id]["content-type.subtype"] = subtype;
    if(!protocol.empty())
      history.messages[id]["content-type.parameter.split.protocol"] = protocol;
  }

  headers_t const to_bob{ { "from", "Me <me@work.example>" }, { "to", "Bob <bob@x.example>, carol@x.example" } };
  composition_test::scripted_history_t history;
  std::string folder;
};

using pair_t = std::pair<std::string, std::string>;

TEST_F(new_message_defaults_test, nothing_without_an_enabled_protocol_or_with_an_explicit_choice)
{
  generation_test::defaults_t settings{ { { "KsSignByDefault", "always" } } };
  EXPECT_EQ(derive(to_bob), pair_t("", ""));

  generation_test::defaults_t enabled{ { { "KsSMIMEEnabled", true } } };
  headers_t chosen = to_bob;
  // The header is already there, so setup must add neither a second one nor a protocol to go with
  // it.
  chosen.emplace("#security", "encrypt");
  security::setup(history, chosen, composition::kReply, -1);
  EXPECT_EQ(chosen.count("#security"), 1u);
  EXPECT_EQ(chosen.count("#security-protocol"), 0u);
}

TEST_F(new_message_defaults_test, history_of_the_last_message_to_the_same_recipient)
{
  // The candidates are the ids with which the history answers the query for Bob, the script fills
  // in those messages, and id is the message being composed, -1 for none. The expected pair is the
  // security choice and the protocol.
  struct case_t {
    char const* name;
    bool openpgp;
    std::vector<int32_t> candidates;
    std::function<void(new_message_defaults_test&)> script;
    int32_t id;
    pair_t expected;
  };
  // The last candidate other than the draft decides. With candidates 5 (signed) and 9 (plain),
  // draft 9 is passed over and 5 gives "sign"; without a draft, 9 gives "none". Types compare
  // without regard to case, as "Multipart" and "Signed" show. In the nested case message 3 is
  // encrypted and its subpart 30 signed, which makes "signAndEncrypt"; the protocol is S/MIME
  // although the message names PGP, because OpenPGP is not enabled there.
  std::vector<case_t> const cases = {
    { "no earlier message", false, { }, nullptr, -1, { "none", "S/MIME" } },
    { "signed with OpenPGP and no stored protocol", true, { 4, 8 },
      [](auto& t) { t.message(4, "multipart", "encrypted"); t.message(8, "Multipart", "Signed", "application/pgp-signature"); }, -1,
      { "sign", "OpenPGP" } },
    { "a stored protocol wins over the structure", true, { 8 },
      [](auto& t) { t.message(8, "multipart", "signed", "application/pgp-signature"); t.history.messages[8]["#security-protocol"] = "S/MIME"; }, -1,
      { "sign", "S/MIME" } },
    { "pkcs7-mime encrypts with S/MIME", true, { 3 }, [](auto& t) { t.message(3, "application", "pkcs7-mime"); }, -1,
      { "encrypt", "S/MIME" } },
    { "a signed part inside an encrypted one", false, { 3 },
      [](auto& t) { t.message(3, "multipart", "encrypted", "application/pgp-encrypted"); t.message(30, "multipart", "signed"); t.history.subparts[3] = { 30 }; }, -1,
      { "signAndEncrypt", "S/MIME" } },
    { "the draft itself is skipped", false, { 5, 9 },
      [](auto& t) { t.message(5, "multipart", "signed"); t.message(9, "text", "plain"); }, 9, { "sign", "S/MIME" } },
    { "only the latest message counts", false, { 5, 9 },
      [](auto& t) { t.message(5, "multipart", "signed"); t.message(9, "text", "plain"); }, -1, { "none", "S/MIME" } },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t settings{ { { "KsSignByDefault", "basedOnHistory" }, { "KsEncryptByDefault", "basedOnHistory" },
      { "KsSMIMEEnabled", true }, { "KsOpenPGPEnabled", c.openpgp } } };
    // Clears the messages and the record of queries left by the previous case, so it has to come
    // before the answers are filled in.
    history = { };
    history.queries[kToBob] = c.candidates;
    // The first case has no script, and calling an empty std::function throws.
    if(c.script)
      c.script(*this);
    EXPECT_EQ(derive(to_bob, c.id), c.expected) << c.name;
    // Signing and encryption both depend on the history here, yet each query is asked once. An
    // empty answer for Bob leads to no further query for Carol.
    EXPECT_EQ(history.asked, (std::vector<std::string>{ kFromMe, kToBob })) << c.name;
  }
}

TEST_F(new_message_defaults_test, patterns_and_settings)
{
  patterns("<key>signingEnabledPattern</key><string>*@work.example</string>"
    "<key>signingDisabledPattern</key><string>me@*</string>"
    "<key>encryptionEnabledPattern</key><string>*@x.example</string>"
    "<key>encryptionDisabledPattern</key><string>carol@*</string>");
  struct case_t {
    char const* name;
    plist::dictionary_t settings;
    headers_t headers;
    pair_t expected;
  };
  std::vector<case_t> const cases = {
    { "disabled pattern beats always", { { "KsSignByDefault", "always" } }, to_bob, { "encrypt", "S/MIME" } },
    { "enabled pattern signs", { }, { { "from", "you@work.example" }, { "to", "carol@x.example" } }, { "sign", "S/MIME" } },
    { "globs match case-sensitively", { }, { { "from", "you@Work.example" }, { "to", "bob@X.example" } }, { "none", "S/MIME" } },
    { "no recipient: signing only", { }, { { "from", "you@work.example" } }, { "sign", "S/MIME" } },
    { "always encrypt without recipient", { { "KsEncryptByDefault", "always" } }, { { "from", "x@y.example" } }, { "encrypt", "S/MIME" } },
    { "only OpenPGP", { { "KsSMIMEEnabled", false }, { "KsOpenPGPEnabled", true } }, { { "from", "x@y.example" } }, { "none", "OpenPGP" } },
    { "both: the preferred one", { { "KsOpenPGPEnabled", true }, { "KsPreferredSecurityProtocol", "Magic" } }, { { "from", "x@y.example" } }, { "none", "Magic" } },
    { "other texts count as never", { { "KsSignByDefault", "ALWAYS" } }, { { "from", "x@y.example" } }, { "none", "S/MIME" } },
  };
  for(auto const& c : cases)
  {
    // S/MIME is enabled for all cases unless a case's own settings, copied over this one, say
    // otherwise; without any protocol no header would be added at all.
    plist::dictionary_t settings{ { "KsSMIMEEnabled", true } };
    for(auto const& [key, value] : c.settings)
      settings[key] = value;
    generation_test::defaults_t registered{ settings };
    history = { };
    EXPECT_EQ(derive(c.headers), c.expected) << c.name;
    // No case here asks for "basedOnHistory", so the history must not be queried.
    EXPECT_TRUE(history.asked.empty()) << c.name;
  }
}

TEST_F(new_message_defaults_test, default_bcc)
{
  {
    // The placeholder stands for the sender. The second check shows that the address is taken from
    // the From header without the display name.
    generation_test::defaults_t settings{ { { "KsDefaultBccHeader", "<.sender.>" } } };
    EXPECT_EQ(composition::get_default_bcc("me@work.example"), "me@work.example");
    body_part_t message;
    message.set_header("from", "Me <me@work.example>");
    composition::setup_default_bcc(message);
    EXPECT_EQ(message.get_header("bcc", no_header_value), "me@work.example");

    // A Bcc that is already set is neither replaced nor extended.
    body_part_t with_bcc;
    with_bcc.set_header("from", "Me <me@work.example>");
    with_bcc.set_header("bcc", "keep@x");
    composition::setup_default_bcc(with_bcc);
    EXPECT_EQ(with_bcc.get_header("bcc", no_header_value), "keep@x");
  }
  {
    // As a dictionary the setting maps a sender to an address. The key must match exactly, so
    // "Me@" finds nothing, and a value that is not a string, like the 3, counts as missing. In
    // both cases, and for an unlisted sender, no Bcc header is added.
    generation_test::defaults_t settings{ { { "KsDefaultBccHeader", plist::dictionary_t{ { "me@work.example", "archive@work.example" }, { "n@x", int32_t(3) } } } } };
    EXPECT_EQ(composition::get_default_bcc("me@work.example"), "archive@work.example");
    EXPECT_EQ(composition::get_default_bcc("Me@work.example"), no_header_value);
    EXPECT_EQ(composition::get_default_bcc("n@x"), no_header_value);
    body_part_t message;
    message.set_header("from", "other@work.example");
    composition::setup_default_bcc(message);
    EXPECT_EQ(message.get_header("bcc", no_header_value), no_header_value);
  }
  // The settings of both blocks ended with their objects, so this asks with nothing configured.
  EXPECT_EQ(composition::get_default_bcc("me@work.example"), no_header_value);
}

TEST_F(new_message_defaults_test, send_delay)
{
  struct case_t { plist::dictionary_t settings; std::vector<std::string> expected; };
  // Seconds become minutes when they divide evenly: 120 gives "2 minutes", 90 stays "90 seconds",
  // and a value of one takes the singular. Zero, negative and missing delays fall back to five
  // minutes. A delay string is used as it stands and wins over the number. Unless the delay is
  // enabled, the number has no effect.
  std::vector<case_t> const cases = {
    { { { "KsSendMessageDelay", int32_t(90) } }, { } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(90) } }, { "90 seconds" } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(120) } }, { "2 minutes" } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(60) } }, { "1 minute" } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(1) } }, { "1 second" } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(0) } }, { "5 minutes" } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelay", int32_t(-4) } }, { "5 minutes" } },
    { { { "KsSendMessageDelayEnabled", true } }, { "5 minutes" } },
    { { { "KsSendMessageDelayEnabled", true }, { "KsSendMessageDelayString", "tomorrow 9am" }, { "KsSendMessageDelay", int32_t(60) } }, { "tomorrow 9am" } },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t settings{ c.settings };
    // A value from the caller is there beforehand, to show that the default is added next to it
    // and does not replace it.
    headers_t headers{ { "#send-later-string", "caller's" } };
    composition::setup_send_delay(headers);
    std::vector<std::string> added;
    for(auto [it, end] = headers.equal_range("#send-later-string"); it != end; ++it)
      added.push_back(it->second);
    // Equal names keep their order of insertion, so the first entry is the caller's; what remains
    // is what setup added.
    added.erase(added.begin());
    EXPECT_EQ(added, c.expected);
  }
}

} // namespace
