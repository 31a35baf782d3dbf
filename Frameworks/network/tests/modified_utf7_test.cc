#include <network/modified_utf7.h>

#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <map>

namespace ks {
namespace {

struct round_trip_t {
  char const* utf8;
  char const* encoded;
};

// Each pair converts both ways.
round_trip_t const round_trips[] = {
  { "", "" },
  { "INBOX", "INBOX" },
  { "Entwürfe", "Entw&APw-rfe" },
  { "A & B", "A &- B" },
  { "&", "&-" },
  { "\u65E5\u672C\u8A9E", "&ZeVnLIqe-" },     // one shift sequence for a run of characters
  { "a\tb", "a&AAk-b" },                      // a tab is not printable
  { "\u53F0\u5317", "&U,BTFw-" },             // "," is the value 63
  { "~peter/mail/\u53F0\u5317/\u65E5\u672C\u8A9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-" },
  { "\U0001F600 smile", "&2D3eAA- smile" },   // a surrogate pair
  { "Ma\u00F1ana & d\u00EDa", "Ma&APE-ana &- d&AO0-a" },
};

TEST(ModifiedUtf7, ConvertsBothWays)
{
  for(round_trip_t const& pair : round_trips)
  {
    EXPECT_EQ(encode_modified_utf_7(pair.utf8), pair.encoded) << pair.utf8;
    EXPECT_EQ(decode_modified_utf_7(pair.encoded), pair.utf8) << pair.encoded;
  }
}

TEST(ModifiedUtf7, MalformedInputComesBackUnchanged)
{
  char const* const malformed[] = {
    "abc&Jjo",       // no closing "-"
    "&J!o-",         // a byte outside the alphabet
    "x&2D3-y",       // a lone high surrogate
    "&AGE",          // unterminated at the end
    "&AG-",          // an odd number of bytes
    "pre&APw-mid&*-post", // the earlier good sequence does not survive
  };
  for(char const* text : malformed)
    EXPECT_EQ(decode_modified_utf_7(text), text) << text;
}

TEST(ModifiedUtf7, RawEightBitNamesBecomeUtf8)
{
  // Servers that send Latin-1 names as they are.
  EXPECT_EQ(decode_modified_utf_7("Entw\xFC" "rfe"), "Entwürfe");
  // Bytes of UTF-8's shape that are not UTF-8 (an overlong "}", an encoded
  // surrogate, a code point above U+10FFFF) are not taken as it either.
  EXPECT_EQ(decode_modified_utf_7("a\xC1\xBD"), "a\u00C1\u00BD");
  EXPECT_EQ(decode_modified_utf_7("\xED\xA0\x80"), "\u00ED\u00A0\u0080");
  EXPECT_EQ(decode_modified_utf_7("\xF4\x90\x80\x80"), "\u00F4\u0090\u0080\u0080");
}

TEST(ModifiedUtf7, ByteOrderMarksAreCharacters)
{
  // Big-endian by definition: U+FFFE must not flip the byte order.
  EXPECT_EQ(decode_modified_utf_7("&,,4AQQ-"), "\uFFFE\u0041");
  EXPECT_EQ(encode_modified_utf_7("\uFEFFA"), "&,v8-A");
}

TEST(ModifiedUtf7, EncoderRepairsCesu8AndReportsInvalidBytes)
{
  // U+1F600 written as two three-byte surrogate halves.
  EXPECT_EQ(encode_modified_utf_7("\xED\xA0\xBD\xED\xB8\x80"), "&2D3eAA-");

  test::stderr_capture_t capture;
  // Invalid UTF-8: what came before the bad byte is kept, the rest dropped.
  std::string const encoded = encode_modified_utf_7("\xC3\xBC\xFF\xC3\xBC");
  EXPECT_EQ(encoded, "&APw-");
  EXPECT_NE(capture.text().find("Unable to decode character sequence (iconv"), std::string::npos) << capture.text();
}

// A level of a server's mailbox name and the account's name of it. Each
// pair of the first rows is two different mailboxes of one server whose
// names decode to the same text: they keep two names, and each goes back
// to the server in its own bytes.
TEST(ModifiedUtf7, EveryLevelKeepsANameOfItsOwnThatLeadsBackToItsBytes)
{
  struct {
    std::string sent;
    std::string level;
  } const cases[] = {
    { "R&-D", "R&D" },
    { "R&D", "R&D \u2039raw\u203A" },                     // "&" sent raw
    { "Entw&APw-rfe", "Entw\u00FCrfe" },
    { "Entw\u00FCrfe", "Entw\u00FCrfe \u2039raw\u203A" }, // raw UTF-8
    { "a", "a" },
    { "&AGE-", "&AGE- \u2039raw\u203A" },                 // "a" in a shift sequence
    { "&Jjo", "&Jjo \u2039raw\u203A" },                   // unterminated
    { "&AGEA-", "&AGEA- \u2039raw\u203A" },               // an odd number of bytes
    { "&Jjo-bad&", "&Jjo-bad& \u2039raw\u203A" },
    // A canonical name whose text reads like the level that "R&D" became,
    // and that text sent raw.
    { "R&-D &IDk-raw&IDo-", "R&-D &IDk-raw&IDo- \u2039raw\u203A" },
    { "R&D \u2039raw\u203A", "R&D \u2039raw\u203A \u2039raw\u203A" },
    // Raw Latin-1 is no UTF-8, so no decoded name: named by its bytes.
    { "Entw\xFC" "rfe", "Entw\xFC" "rfe" },
    { "", "" },
  };
  std::map<std::string, std::string> sent_of;
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.sent);
    std::string const level = level_from_server(c.sent);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(level_for_server(level), c.sent);
    auto const [other, added] = sent_of.emplace(level, c.sent);
    EXPECT_TRUE(added) << "one name for “" << c.sent << "” and “" << other->second << "”";
  }
}

} // namespace
} // namespace ks
