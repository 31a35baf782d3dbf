// Display names posing as addresses: the "#nospoof" step marks them, and the
// analysis lists each address header line that holds one.
#include <security/spoofing.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/user_defaults.h>

#include <gtest/gtest.h>

namespace {

// Builds a parsed message from a block of header lines. Every line in `headers` must end with a
// line feed, because the Subject line is appended directly and would otherwise run into the last
// one.
std::shared_ptr<body_part_t> message(std::string const& headers)
{
  byte_vector_t bytes;
  std::string const text = headers + "Subject: test\n\nbody\n";
  bytes.assign(text.begin(), text.end());
  return create_body_part(bytes, false);
}

// Marking depends on user defaults that outlive a single test, so the defaults are reset and the
// step installed again both before and after each test.
class Spoofing : public testing::Test {
protected:
  void SetUp() override
  {
    // SetUp runs for each test but the parser registry is shared by the whole process, hence the
    // check before filling it.
    if(!field_parsers_singleton.initialised())
      field_parsers_singleton.init();
    vez::defaults::reset();
    security::install_nospoof_function();
  }
  // The reset comes first so that the step is installed under the default settings. Without this,
  // the test that switches marking off could leave its setting to later tests.
  void TearDown() override { vez::defaults::reset(); security::install_nospoof_function(); }
};

TEST(NospoofStep, MarksAtSignsUnlessTheNameIsAllowed)
{
  EXPECT_EQ(security::nospoof_display_name("Jane Doe", false), "Jane Doe");
  // An at sign is allowed when it directly follows an opening bracket, as in "(@jane-doe)".
  EXPECT_EQ(security::nospoof_display_name("Jane (@jane-doe)", false), "Jane (@jane-doe)");
  // The at sign gives way to U+26A0 and U+FE0F, the warning sign in emoji form. The literal is
  // split before "bank" because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(security::nospoof_display_name("boss@bank.example", false), "boss\xE2\x9A\xA0\xEF\xB8\x8F" "bank.example");
  // Each at sign is replaced, and "@c" shows that a leading one without the brackets is not
  // exempt.
  EXPECT_EQ(security::nospoof_display_name("a@b @c", false), "a\xE2\x9A\xA0\xEF\xB8\x8F" "b \xE2\x9A\xA0\xEF\xB8\x8F" "c");
  EXPECT_EQ(security::nospoof_display_name("boss@bank.example", true), "boss@bank.example");
}

TEST_F(Spoofing, OffendingLinesPerAddress)
{
  struct row_t {
    std::string headers;
    std::string key;   // empty: no entry
    std::string lines;
  };
  // The count and the lines go by offending name, not by header: the Cc row has two such names in
  // one line, so the key says (2) and the full line appears twice. The last row gives Reply-To
  // first but expects Resent-From first, so the order is not that of the message.
  std::vector<row_t> const rows = {
    { "From: \"boss@bank.example\" <thief@evil.example>\n", "Potential spoofing attempts (1)",
      "From: \"boss@bank.example\" <thief@evil.example>" },
    { "From: \"Jane (@jane)\" <jane@example.org>\nTo: Joe <joe@example.org>\n", "", "" },
    { "From: me@example.org\nCc: \"a@b.example\" <x@evil.example>, Joe <joe@example.org>, \"c@d.example\" <y@evil.example>\n",
      "Potential spoofing attempts (2)",
      "Cc: \"a@b.example\" <x@evil.example>, Joe <joe@example.org>, \"c@d.example\" <y@evil.example>\n"
      "Cc: \"a@b.example\" <x@evil.example>, Joe <joe@example.org>, \"c@d.example\" <y@evil.example>" },
    { "Reply-To: \"help@bank.example\" <h@evil.example>\nResent-From: \"r@x.example\" <r@evil.example>\n",
      "Potential spoofing attempts (2)",
      "Resent-From: \"r@x.example\" <r@evil.example>\nReply-To: \"help@bank.example\" <h@evil.example>" },
  };
  for(row_t const& row : rows)
  {
    auto part = message(row.headers);
    // Earlier entries of the kind never survive a run.
    part->set_details(details::header_analysis, { { { "description", "old" } } });
    security::analyze_address_headers(*part);
    if(row.key.empty())
    {
      // The "old" entry planted above must be gone even though this run found nothing to put in
      // its place.
      EXPECT_FALSE(part->has_details(details::header_analysis)) << row.headers;
      continue;
    }
    // Stops the test here when there is no entry, since the next line takes the first element.
    ASSERT_EQ(part->details[details::header_analysis].size(), 1u) << row.headers;
    details::entry_t const& entry = part->details[details::header_analysis][0];
    EXPECT_EQ(entry.at("description"), "Potential spoofing attempt detected in address header");
    EXPECT_EQ(entry.at("#priority"), "medium");
    // The key contains the count, so a wrong count fails here with the headers shown, before at()
    // would throw for the missing key.
    ASSERT_TRUE(entry.count(row.key)) << row.headers;
    EXPECT_EQ(entry.at(row.key), row.lines);
    EXPECT_NE(entry.at("0:Risk analysis").find("\nExample: \""), std::string::npos);
  }
}

// A name that reads as an address poses as one whatever at sign it is
// written with: the full-width and the small at sign look like the plain
// one, and a name in the allowed form reads as allowed with them as well.
TEST_F(Spoofing, LookAlikeAtSignsPoseAsAddressesLikeThePlainOne)
{
  // UTF-8 for U+FF20, U+FE6B, and the warning sign with its variation selector.
  std::string const fullwidth = "\xEF\xBC\xA0", small = "\xEF\xB9\xAB", warning = "\xE2\x9A\xA0\xEF\xB8\x8F";
  struct row_t {
    std::string from;
    bool offending;
  };
  // One allowed "(@jane)" does not excuse the rest of a name: "Jane @ home (@jane)", with a
  // full-width first sign, still counts as offending.
  std::vector<row_t> const rows = {
    { "\"boss@bank.example\" <x@evil.example>", true },
    { "\"boss" + fullwidth + "bank.example\" <x@evil.example>", true },
    { "\"boss" + small + "bank.example\" <x@evil.example>", true },
    { "boss" + fullwidth + "bank.example <x@evil.example>", true },
    { "=?UTF-8?B?Ym9zc++8oGJhbmsuZXhhbXBsZQ==?= <x@evil.example>", true }, // the full-width one, encoded
    { "=?UTF-8?Q?boss=EF=B9=ABbank.example?= <x@evil.example>", true },     // the small one, encoded
    { "\"Jane (@jane-doe)\" <jane@example.org>", false },
    { "\"Jane (" + fullwidth + "jane-doe)\" <jane@example.org>", false },
    { "\"Jane (" + small + "jane-doe)\" <jane@example.org>", false },
    { "\"Jane " + fullwidth + " home (@jane)\" <jane@example.org>", true },
    { "\"Jane Doe\" <jane@example.org>", false },
  };
  for(row_t const& row : rows)
  {
    auto part = message("From: " + row.from + "\n");
    security::analyze_address_headers(*part);
    EXPECT_EQ(part->has_details(details::header_analysis), row.offending) << row.from;
  }
  // All three bytes of a look-alike sign are replaced by the warning, so no part of the character
  // is left in the name.
  EXPECT_EQ(security::nospoof_display_name("boss" + fullwidth + "bank.example", false), "boss" + warning + "bank.example");
  EXPECT_EQ(security::nospoof_display_name("a" + small + "b@c", false), "a" + warning + "b" + warning + "c");
  // An allowed name comes back byte for byte: its small at sign is not turned into a plain one.
  EXPECT_EQ(security::nospoof_display_name("Jane (" + small + "jane)", false), "Jane (" + small + "jane)");
  EXPECT_EQ(security::nospoof_display_name("boss" + fullwidth + "bank.example", true), "boss" + fullwidth + "bank.example");
}

TEST_F(Spoofing, SwitchedOffMarkingReportsNothing)
{
  vez::defaults::register_defaults({ { "KsNospoofSymbolDisabled", true } });
  // SetUp installed the step before this default was registered, so it is installed again with the
  // setting in place.
  security::install_nospoof_function();
  auto part = message("From: \"boss@bank.example\" <thief@evil.example>\n");
  // With an entry planted first, the check below also shows that a run with marking off clears old
  // results and doesn't merely add none.
  part->set_details(details::header_analysis, { { { "description", "old" } } });
  security::analyze_address_headers(*part);
  EXPECT_FALSE(part->has_details(details::header_analysis));
}

} // namespace
