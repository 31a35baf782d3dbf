/*
 * Checks how a UUID is read from text, printed and compared. Accepted texts run through is_valid,
 * the constructor and to_s without an error being logged; each rejected text must leave the null
 * UUID and log exactly one error. The error checks read from a log capture created before the
 * parsing. The last test covers ordering, equality and use as a set key.
 */
#include <foundation/no_header_value.h>
#include <foundation/uuid.h>
#include <test_support/log_capture.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Uuid, TextsThatParse)
{
  ks::test::log_capture_t log;
  struct { std::string text; std::string printed; } const cases[] = {
    { "a1b2c3d4-e5f6-4789-8abc-def012345678", "A1B2C3D4-E5F6-4789-8ABC-DEF012345678" },
    { "A1B2C3D4-e5f6-4789-8ABC-def012345678", "A1B2C3D4-E5F6-4789-8ABC-DEF012345678" },
    { "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000" },
    { std::string(36, '-'), "00000000-0000-0000-0000-000000000000" },
  };
  // Printing gives capitals whatever the case of the input. A dash also passes where a digit
  // belongs and counts as zero, so 36 dashes read as the null UUID.
  for(auto const& c : cases) {
    EXPECT_TRUE(vez::uuid_t::is_valid(c.text)) << c.text;
    vez::uuid_t const uuid(c.text);
    EXPECT_EQ(vez::to_s(uuid), c.printed) << c.text;
    EXPECT_EQ(vez::uuid_t(vez::to_s(uuid)), uuid) << c.text;
  }
  EXPECT_TRUE(vez::uuid_t(std::string(36, '-')).is_null());
  EXPECT_TRUE(log.errors().empty());
}

TEST(Uuid, TextsThatDoNotParseLogAndGiveTheNullUuid)
{
  struct { std::string text; std::string logged; } const cases[] = {
    { "a1b2c3d4-e5f6-4789-8abc-def01234567g", "uuid_t: error parsing ‘a1b2c3d4-e5f6-4789-8abc-def01234567g’" },
    { "a1b2c3d4e5f647898abcdef012345678", "uuid_t: error parsing ‘a1b2c3d4e5f647898abcdef012345678’" },
    { "{a1b2c3d4-e5f6-4789-8abc-def012345678}", "uuid_t: error parsing ‘{a1b2c3d4-e5f6-4789-8abc-def012345678}’" },
    { " a1b2c3d4-e5f6-4789-8abc-def01234567", "uuid_t: error parsing ‘ a1b2c3d4-e5f6-4789-8abc-def01234567’" },
    { "a1b2c3d4-e5f6-4789-8abc-def012345678 ", "uuid_t: error parsing ‘a1b2c3d4-e5f6-4789-8abc-def012345678 ’" },
    { "a1b2c3d4-e5f6-4789-8abc0def012345678", "uuid_t: error parsing ‘a1b2c3d4-e5f6-4789-8abc0def012345678’" },
    { std::string(35, '-'), "uuid_t: error parsing ‘-----------------------------------’" },
    { "", "uuid_t: error parsing ‘’" },
    { no_header_value, "uuid_t: error parsing ‘NULL_STR’" },
  };
  // The text with a leading space is still 36 characters long, so a length check alone would let
  // it through; its dashes sit one place too far right.
  for(auto const& c : cases) {
    ks::test::log_capture_t log;
    EXPECT_FALSE(vez::uuid_t::is_valid(c.text)) << c.text;
    vez::uuid_t uuid("a1b2c3d4-e5f6-4789-8abc-def012345678");
    // Starting from a real value shows that a failed reset clears it instead of leaving the old
    // UUID in place.
    uuid.reset(c.text);
    EXPECT_TRUE(uuid.is_null()) << c.text;
    EXPECT_EQ(log.errors(), std::vector<std::string>{ c.logged });
  }

  // A NUL inside the text does not let its valid prefix through.
  ks::test::log_capture_t log;
  std::string const with_nul = std::string("a1b2c3d4-e5f6-4789-8abc-def012345678") + '\0';
  EXPECT_FALSE(vez::uuid_t::is_valid(with_nul));
  EXPECT_TRUE(vez::uuid_t(with_nul).is_null());
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST(Uuid, OrderAndEquality)
{
  // The last byte of low (0xFF) is greater than that of high (0x00), so this pair fails if the
  // comparison starts from the tail.
  vez::uuid_t const low("00000000-0000-0000-0000-0000000000ff");
  vez::uuid_t const high("00000001-0000-0000-0000-000000000000");
  EXPECT_LT(low, high);
  EXPECT_LT(vez::uuid_t(), low);
  EXPECT_NE(low, high);
  EXPECT_EQ(low, vez::uuid_t("00000000-0000-0000-0000-0000000000FF"));
  std::set<vez::uuid_t> const set{ high, low, vez::uuid_t(low) };
  EXPECT_EQ(set.size(), 2u);
}
