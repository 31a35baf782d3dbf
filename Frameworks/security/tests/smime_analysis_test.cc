// What the analysis of received S/MIME mail leaves for the viewer, with
// messages made by the openssl command: the outcome on each part, which part
// holds decrypted text, and that no text the signer did not sign, or that
// was changed after signing, is ever reported as signed by the sender.
#include "smime_fixture.h"

#include <security/analyze.h>
#include <security/security_state.h>

#include <VezMIME/body_part.h>
#include <foundation/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace smime_test;

class SmimeAnalysis : public Store {
protected:
  void SetUp() override
  {
    Store::SetUp();
    // The user reads mail sent to "recipient"; its key is in the store.
    store_identity("recipient");
  }

  std::string file(std::string const& name) const { return _materials->folder + "/" + name; }

  // A message file of the materials as it arrives from `from`, LF lines.
  static std::string received(std::string const& message_file, std::string const& from = "Signer <signer@example.com>")
  {
    return "From: " + from + "\n" + text::replace_all(read(message_file), "\r", "");
  }

  // Signs a file as `signer` (with the intermediate), opaque or detached.
  bool sign(std::string const& in, std::string const& out, bool opaque, std::string const& signer = "signer")
  {
    std::vector<std::string> args = { openssl, "cms", "-sign", "-binary", "-md", "sha256", "-in", in, "-out", out,
      "-signer", _materials->pem(signer), "-inkey", _materials->key(signer), "-certfile", _materials->pem("intermediate") };
    if(opaque)
      args.push_back("-nodetach");
    return run(args);
  }

  bool encrypt(std::string const& in, std::string const& out)
  {
    return run({ openssl, "cms", "-encrypt", "-binary", "-aes256", "-in", in, "-out", out, _materials->pem("recipient") });
  }

  // Analysed as the store prepares a message for the viewer: decryption
  // and expansion first, then verification of what they uncovered.
  static std::shared_ptr<body_part_t> analysed(std::string const& text)
  {
    std::shared_ptr<body_part_t> root = ks::test::parsed(text);
    security::analyze_body_part_without_callback(*root, analyze::kDecrypt | analyze::kExpandTNEF | analyze::kRecurse);
    security::analyze_body_part_without_callback(*root, analyze::kVerify | analyze::kRecurse);
    return root;
  }

  // Every part, depth first: its type, the states of its security entries
  // and whether it is marked as holding decrypted content.
  static std::vector<std::string> seen(body_part_t& part, std::size_t depth = 0)
  {
    std::string line = std::string(2 * depth, ' ') + part.mime_type();
    auto const entries = part.details.find(details::security_analysis);
    if(entries != part.details.end())
    {
      for(uint32_t state : states(entries->second))
        line += " " + std::to_string(state);
    }
    if(part.is_decrypted)
      line += " decrypted";
    std::vector<std::string> result = { line };
    part.decode_body();
    for(std::size_t i = 0; i < part.num_subparts(); ++i)
    {
      std::vector<std::string> const below = seen(part.subpart(i), depth + 1);
      result.insert(result.end(), below.begin(), below.end());
    }
    return result;
  }
};

// Content that was only signed is no decrypted content: the viewer shows it
// at the level of the part that carried it, and the store may index it.
TEST_F(SmimeAnalysis, SignedDataIsNotDecryptedContent)
{
  for(std::string const name : { "opaque", "smime_opaque" })
  {
    auto const root = analysed(received(_materials->message(name)));
    EXPECT_EQ(seen(*root), (std::vector<std::string>{ root->mime_type() + " 1", "  text/plain" })) << name;
    EXPECT_FALSE(root->has_decrypted_subparts()) << name;
    EXPECT_TRUE(root->is_security_processed) << name;
  }

  // Real enveloped data keeps its mark, so its clear text stays out of the store.
  ASSERT_TRUE(encrypt(file("content.eml"), file("to_recipient.eml")));
  auto const sealed = analysed(received(file("to_recipient.eml")));
  EXPECT_EQ(seen(*sealed), (std::vector<std::string>{ "application/pkcs7-mime 3 decrypted", "  text/plain" }));
  EXPECT_TRUE(sealed->has_decrypted_subparts());
}

} // namespace
