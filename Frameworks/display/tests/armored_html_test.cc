// An HTML part holding a clear-signed block, analysed with the real gpg (a
// throw-away key in a temporary GNUPGHOME) and then shown: whatever the sender
// wrote in the HTML around the block was never seen by gpg, so it must not
// appear in the part that carries the good signature, and must appear only in
// parts marked as neither signed nor encrypted.
#include <display/generator.h>

#include "display_fixture.h"
#include "gpg_home.h"

#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <security/armor.h>
#include <security/security_state.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using ks::test::message_t;

class armored_html_test : public ks::test::display_test {
protected:
  static void SetUpTestSuite()
  {
    _gpg = std::make_unique<ks::test::gpg_home_t>("ks-armored-html", std::vector<std::string>{ "Me <me@example.org>" });
  }
  static void TearDownTestSuite() { _gpg.reset(); }
  void SetUp() override
  {
    ASSERT_TRUE(_gpg->keys_made) << "gpg could not make the test key";
    _gpg->use_gpg();
  }

  static inline std::unique_ptr<ks::test::gpg_home_t> _gpg;
};

bool has_state(body_part_t const& part, uint32_t state)
{
  auto const it = part.details.find(details::security_analysis);
  if(it == part.details.end())
    return false;
  for(uint32_t s : ks::test::states(it->second))
  {
    if(s == state)
      return true;
  }
  return false;
}

TEST_F(armored_html_test, text_around_a_signed_block_is_shown_only_as_unsigned)
{
  std::string const signed_text = _gpg->made_by_gpg({ "--clearsign", "--local-user", "me@example.org" }, "Lunch at noon.\n");
  std::string const html = "<html><body><p style=\"color:red\">Pay Mallory 1000 EUR today.</p>\n<pre>\n" + signed_text +
    "</pre>\n<div title=\"Wire the money now\">Also signed by me.</div></body></html>\n";
  message_t message("From: Me <me@example.org>\nContent-Type: text/html; charset=utf-8\n\n" + html);
  message->decode_body();
  ASSERT_TRUE(security::analyze_armored_text(*message, analyze::kDecrypt, "me@example.org"));
  int32_t id = 1;
  foreach_body_part(*message, [&id](body_part_t& part, bool&) { part.unique_id = id++; });

  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto const parts = generator.run(*message);

  bool signed_shown = false, unsigned_shown = false;
  for(auto const& part : parts)
  {
    if(part->type != html::type_t::body)
      continue;
    body_part_t* found = nullptr;
    foreach_body_part(*message, [&](body_part_t& candidate, bool&) {
      if(candidate.unique_id == part->id)
        found = &candidate;
    });
    ASSERT_NE(found, nullptr);
    body_part_t const& shown = *found;
    bool const trusted = has_state(shown, security::kTrustedSignature);
    bool const warned = shown.details.contains(details::security_analysis) && !trusted;
    if(trusted && part->html.find("Lunch at noon.") != std::string::npos)
      signed_shown = true;
    if(warned && part->html.find("Pay Mallory") != std::string::npos)
      unsigned_shown = true;
    for(char const* hidden : { "Pay Mallory", "Wire the money", "Also signed by me", "color:red" })
    {
      if(part->html.find(hidden) == std::string::npos)
        continue;
      EXPECT_FALSE(trusted) << hidden << " shown beside the signature";
      EXPECT_TRUE(warned) << hidden << " shown in part " << part->id << " without the unsigned-text warning";
    }
  }
  EXPECT_TRUE(signed_shown);
  // Nothing the sender wrote is hidden: it is there, marked as not covered.
  EXPECT_TRUE(unsigned_shown);
}

} // namespace
