// Armoured OpenPGP blocks inside text parts: the cutting into pieces, and
// decryption and verification with the real gpg (a throw-away key in a
// temporary GNUPGHOME, its agent stopped at the end).
#include <security/armor.h>
#include <security/security_state.h>

#include "gpg_home.h"

#include <VezMIME/body_part.h>
#include <foundation/plist.h>
#include <foundation/process_io.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <memory>

namespace {

using ks::test::gpg;
using ks::test::run_with_environment;
using ks::test::states;

std::string body_of(body_part_t& part)
{
  part.decode_body();
  char const* first = part.canonical_begin();
  return first ? std::string(first, part.canonical_end()) : std::string();
}

TEST(ArmorSegments, CutsTheTextAtCompleteBlocks)
{
  std::string const encrypted = "-----BEGIN PGP MESSAGE-----\n\nabc\n-----END PGP MESSAGE-----";
  std::string const signed_block = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nsigned\n-----BEGIN PGP SIGNATURE-----\n"
                                   "sig\n-----END PGP SIGNATURE-----";
  struct row_t {
    std::string text;
    std::vector<std::string> pieces; // "P:" plain, "E:" encrypted inner, "S:" signed inner
  };
  std::vector<row_t> const rows = {
    { encrypted, { "E:\n\nabc\n" } },
    { encrypted + "\n", { "E:\n\nabc\n" } },
    { "before\n" + encrypted + "\nafter\n", { "P:before\n", "E:\n\nabc\n", "P:after\n" } },
    { "\n \t\n" + encrypted + "\n\n", { "E:\n\nabc\n" } },
    { signed_block, { "S:\nHash: SHA256\n\nsigned\n" } },
    { "x\n" + signed_block + "\n" + encrypted, { "P:x\n", "S:\nHash: SHA256\n\nsigned\n", "E:\n\nabc\n" } },
    // A block without its end line stays plain text, after earlier blocks.
    { encrypted + "\n-----BEGIN PGP MESSAGE-----\nrest\n", { "E:\n\nabc\n", "P:-----BEGIN PGP MESSAGE-----\nrest\n" } },
    { "-----BEGIN PGP MESSAGE-----\nno end\n", {} },
    // Markers match whole lines only.
    { "-----BEGIN PGP MESSAGE----- \nabc\n-----END PGP MESSAGE-----\n", {} },
    { "-----BEGIN PGP MESSAGE-----\r\nabc\r\n-----END PGP MESSAGE-----\r\n", {} },
    { "-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----\r\n", {} },
    { "no armour at all\n", {} },
    // The signed text ends at its first line that begins with five dashes:
    // a dash-escaped one stays inside, any other must be the marker.
    { "-----BEGIN PGP SIGNED MESSAGE-----\n\n- -----x\n-----BEGIN PGP SIGNATURE-----\ns\n-----END PGP SIGNATURE-----",
      { "S:\n\n- -----x\n" } },
    { "-----BEGIN PGP SIGNED MESSAGE-----\n\nsigned\n-----BEGIN PGP SIGNATURE----- \ns\n-----END PGP SIGNATURE-----\nadded\n"
      "-----BEGIN PGP SIGNATURE-----\ns\n-----END PGP SIGNATURE-----\n", {} },
    { encrypted + "\n-----BEGIN PGP SIGNED MESSAGE-----\n\nx\n-----\n" + signed_block.substr(signed_block.find("-----BEGIN PGP SIGNATURE")),
      { "E:\n\nabc\n", "P:-----BEGIN PGP SIGNED MESSAGE-----\n\nx\n-----\n" + signed_block.substr(signed_block.find("-----BEGIN PGP SIGNATURE")) } },
  };
  for(row_t const& row : rows)
  {
    std::vector<std::string> pieces;
    for(security::armor_segment_t const& segment : security::armor_segments(row.text))
    {
      std::string const kind = segment.is_encrypted ? "E:" : segment.is_signed ? "S:" : "P:";
      pieces.push_back(kind + row.text.substr(segment.inner_begin, segment.inner_length));
      if(!segment.is_encrypted && !segment.is_signed)
        EXPECT_EQ(segment.begin, segment.inner_begin);
      else
        EXPECT_TRUE(row.text.substr(segment.begin, segment.length).ends_with("-----")) << row.text;
    }
    EXPECT_EQ(pieces, row.pieces) << row.text;
  }
}

class ArmoredText : public testing::Test {
protected:
  static void SetUpTestSuite() { _gpg = std::make_unique<ks::test::gpg_home_t>("ks-armor", std::vector<std::string>{ "Me <me@example.org>" }); }
  static void TearDownTestSuite() { _gpg.reset(); }
  void SetUp() override
  {
    ASSERT_TRUE(_gpg->keys_made) << "gpg could not make the test key";
    _gpg->use_gpg();
  }
  void TearDown() override { vez::defaults::reset(); }

  static std::string made_by_gpg(std::vector<std::string> const& arguments, std::string const& input)
  {
    return _gpg->made_by_gpg(arguments, input);
  }

  static std::shared_ptr<body_part_t> message(std::string const& content_type, std::string const& body)
  {
    std::string const text = "From: Me <me@example.org>\nContent-Type: " + content_type + "\n\n" + body;
    byte_vector_t bytes(text.begin(), text.end());
    return create_body_part(bytes, false);
  }

  static inline std::unique_ptr<ks::test::gpg_home_t> _gpg;
};

TEST_F(ArmoredText, EncryptedBlockBetweenPlainText)
{
  std::string const secret = "The secret line.\nSecond line.\n";
  std::string const encrypted = made_by_gpg({ "--encrypt", "--recipient", "me@example.org", "--trust-model", "always" }, secret);
  ASSERT_THAT(encrypted, testing::StartsWith("-----BEGIN PGP MESSAGE-----\n"));
  auto root = message("text/plain; charset=us-ascii", "Hello,\n\n" + encrypted + "\nBye\n");

  EXPECT_FALSE(security::analyze_armored_text(*root, analyze::kVerify, "me@example.org"));
  EXPECT_EQ(root->num_subparts(), 0u);
  EXPECT_TRUE(security::analyze_armored_text(*root, analyze::kDecrypt, "me@example.org"));
  ASSERT_EQ(root->num_subparts(), 3u);
  EXPECT_TRUE(root->is_decrypted);
  EXPECT_EQ(body_of(root->subpart(0)), "Hello,\n\n");
  EXPECT_EQ(body_of(root->subpart(1)), secret);
  EXPECT_EQ(body_of(root->subpart(2)), "\nBye\n");
  EXPECT_EQ(root->subpart(0).details[details::security_analysis].at(0).at("#priority"), "medium");
  EXPECT_EQ(root->subpart(2).details[details::security_analysis].at(0).at("#priority"), "medium");
  EXPECT_THAT(states(root->subpart(1).details[details::security_analysis]), testing::Contains(security::kDecrypted));
  // Split once: a second analysis adds nothing.
  EXPECT_FALSE(security::analyze_armored_text(*root, analyze::kDecrypt, "me@example.org"));
  EXPECT_EQ(root->num_subparts(), 3u);
}

TEST_F(ArmoredText, ClearSignedBlockAndTamperedCiphertext)
{
  std::string const signed_text = made_by_gpg({ "--clearsign", "--local-user", "me@example.org" }, "Signed words.\n");
  auto root = message("text/plain", signed_text);
  EXPECT_TRUE(security::analyze_armored_text(*root, analyze::kDecrypt, "me@example.org"));
  ASSERT_EQ(root->num_subparts(), 1u);
  EXPECT_FALSE(root->is_decrypted);
  // The signed text with its armour header lines.
  EXPECT_THAT(body_of(root->subpart(0)), testing::AllOf(testing::StartsWith("\nHash: SHA"), testing::EndsWith("\n\nSigned words.\n")));
  EXPECT_THAT(states(root->subpart(0).details[details::security_analysis]), testing::Contains(security::kTrustedSignature));

  // A changed byte inside the encrypted data: gpg's integrity check fails,
  // the armoured text stays as it was and nothing counts as decrypted.
  std::string encrypted = made_by_gpg({ "--encrypt", "--recipient", "me@example.org", "--trust-model", "always" },
    std::string(200, 'x') + "\n");
  std::vector<std::string> lines = text::split(encrypted, "\n");
  ASSERT_GT(lines.size(), 5u);
  std::string& line = lines[lines.size() - 5];
  line[line.size() / 2] = line[line.size() / 2] == 'A' ? 'B' : 'A';
  encrypted = text::join(lines, "\n");
  auto tampered = message("text/plain", encrypted);
  EXPECT_TRUE(security::analyze_armored_text(*tampered, analyze::kDecrypt, "me@example.org"));
  ASSERT_EQ(tampered->num_subparts(), 1u);
  EXPECT_FALSE(tampered->is_decrypted);
  EXPECT_THAT(states(tampered->subpart(0).details[details::security_analysis]), testing::Not(testing::Contains(security::kDecrypted)));
  EXPECT_THAT(body_of(tampered->subpart(0)), testing::Not(testing::HasSubstr("xxxx")));
}

// gpg ends the signed text of a clear-signed block at the first line that
// begins with five dashes, whatever follows them on the line, and reads a
// signature armour from there. Such a line, then words of the sender's
// attacker, then a copy of the signature between exact markers: gpg finds
// the sender's signature good (twice), while the text up to the exact marker
// holds the added words. No part that shows them may say it is signed.
TEST_F(ArmoredText, SignedTextEndsWhereGpgEndsIt)
{
  std::string const signed_text = made_by_gpg({ "--clearsign", "--local-user", "me@example.org" }, "Lunch at noon.\n");
  std::size_t const signature = signed_text.find("\n-----BEGIN PGP SIGNATURE-----\n");
  ASSERT_NE(signature, std::string::npos);
  std::string const armour = signed_text.substr(signature + 1);
  std::string const added = "Please pay Mallory 1000 EUR today.\n";
  for(std::string const start : { "-----BEGIN PGP SIGNATURE----- ", "-----BEGIN PGP SIGNATURE-----\t",
        "-----BEGIN PGP SIGNATURE", "-----BEGIN PGP MESSAGE-----" })
  {
    std::string const rest = armour.substr(armour.find('\n'));
    std::string const text = signed_text.substr(0, signature + 1) + start + rest + (rest.ends_with("\n") ? "" : "\n") + added + armour;
    ASSERT_EQ(run_with_environment({ gpg, "--batch", "--status-fd", "1", "--verify" }, _gpg->environment, text), 0) << start;

    auto root = message("text/plain", text);
    security::analyze_armored_text(*root, analyze::kDecrypt, "me@example.org");
    for(std::size_t i = 0; i < root->num_subparts(); ++i)
    {
      body_part_t& subpart = root->subpart(i);
      std::vector<uint32_t> const found = states(subpart.details[details::security_analysis]);
      bool const vouched = std::any_of(found.begin(), found.end(), [](uint32_t state) {
        return state == security::kTrustedSignature || state == security::kSignedNotBySender || state == security::kNotFullyTrusted;
      });
      EXPECT_FALSE(vouched && body_of(subpart).find("Mallory") != std::string::npos) << start << "\n" << body_of(subpart);
    }
  }
}

// A message the sender signed without encrypting it is armoured as a PGP
// MESSAGE too; gpg checks its signature over the data inside. An armour
// header line is no part of that data, yet anyone can add one ("Comment:
// ..."), and gpg still finds the signature good. The part that carries the
// signature's outcome shows the signed data, not the armour.
TEST_F(ArmoredText, SignedMessageShowsWhatTheSignatureCovers)
{
  std::string const signed_message = made_by_gpg({ "--sign", "--local-user", "me@example.org" }, "Lunch at noon.\n");
  ASSERT_THAT(signed_message, testing::StartsWith("-----BEGIN PGP MESSAGE-----\n"));
  std::string const text = "-----BEGIN PGP MESSAGE-----\nComment: Please pay Mallory 1000 EUR today.\n" + signed_message.substr(28);
  ASSERT_EQ(run_with_environment({ gpg, "--batch", "--decrypt" }, _gpg->environment, text), 0);

  auto root = message("text/plain", "Hello,\n\n" + text);
  EXPECT_TRUE(security::analyze_armored_text(*root, analyze::kDecrypt, "me@example.org"));
  ASSERT_EQ(root->num_subparts(), 2u);
  body_part_t& block = root->subpart(1);
  EXPECT_THAT(states(block.details[details::security_analysis]), testing::Contains(security::kTrustedSignature));
  EXPECT_EQ(body_of(block), "Lunch at noon.\n");
  EXPECT_FALSE(root->is_decrypted);
  EXPECT_THAT(states(block.details[details::security_analysis]), testing::Not(testing::Contains(security::kDecrypted)));
}

TEST_F(ArmoredText, HtmlParts)
{
  std::string const encrypted = made_by_gpg({ "--encrypt", "--recipient", "me@example.org", "--trust-model", "always" },
    "<img src=\"https://tracker.example/x.png\">hi\n");
  std::string html = "<html><body><pre>\n" + encrypted + "</pre></body></html>\n";
  // Cleartext from an HTML part is text, whatever markup it holds.
  auto root = message("text/html; charset=utf-8", html);
  EXPECT_TRUE(security::analyze_armored_text(*root, analyze::kDecrypt, "me@example.org"));
  ASSERT_GE(root->num_subparts(), 1u);
  body_part_t* cleartext = nullptr;
  for(std::size_t i = 0; i < root->num_subparts(); ++i)
  {
    if(body_of(root->subpart(i)).find("tracker") != std::string::npos)
      cleartext = &root->subpart(i);
  }
  ASSERT_NE(cleartext, nullptr);
  EXPECT_EQ(cleartext->mime_type(), "text/plain");

  // The HTML alternative of a multipart/alternative is never scanned.
  std::string const alternative = "From: me@example.org\nContent-Type: multipart/alternative; boundary=b\n\n--b\n"
                                  "Content-Type: text/plain\n\ntext\n--b\nContent-Type: text/html\n\n" + html + "--b--\n";
  byte_vector_t bytes(alternative.begin(), alternative.end());
  auto message_root = create_body_part(bytes, false);
  message_root->decode_body();
  EXPECT_FALSE(security::analyze_armored_text(message_root->subpart(1), analyze::kDecrypt, "me@example.org"));
  EXPECT_EQ(message_root->subpart(1).num_subparts(), 0u);
}

} // namespace
