// "Security.plist" read into the per-address tables and the four patterns.
#include <security/address_map.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class address_map_test : public ::testing::Test {
protected:
  address_map_test() : folder(ks::test::make_temp_dir("ks-security-map")) { security::reset_gpg_smime_map(); }
  ~address_map_test() override
  {
    security::reset_gpg_smime_map();
    ks::test::remove_tree(folder);
  }

  void load(std::string const& dictionary_body)
  {
    path::set_content(folder + "/Security.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictionary_body + "</dict></plist>\n");
    security::setup_gpg_smime_map(folder);
  }

  static std::string entry(std::string const& keys) { return "<dict>" + keys + "</dict>"; }
  static std::string pair(std::string const& key, std::string const& value)
  {
    return "<key>" + key + "</key><string>" + value + "</string>";
  }

  std::string folder;
};

TEST_F(address_map_test, without_file_nothing_is_mapped_and_no_pattern_matches)
{
  security::setup_gpg_smime_map(folder);
  EXPECT_EQ(security::map_address_to_gpg_name("me@example.org"), "<me@example.org>");
  EXPECT_EQ(security::map_address_to_gpg_name(" Me@x "), "< Me@x >");
  EXPECT_EQ(security::map_address_to_smime_serial("me@example.org"), no_header_value);
  for(auto const& pattern : security::glob_patterns())
  {
    EXPECT_FALSE(pattern.does_match("me@example.org"));
    EXPECT_FALSE(pattern.does_match(""));
  }
}

TEST_F(address_map_test, entries_fill_both_tables)
{
  load("<key>map</key><array>"
    "<string>skipped</string>"
    + entry(pair("userID", "no address")) +
    entry(pair("address", "digits@x") + pair("userID", "1234 5678:9ABC")) +
    entry(pair("address", "letter@x") + pair("userID", "ABCD 1234:EF")) +
    entry(pair("address", "space@x") + pair("userID", " 1234 5678")) +
    entry(pair("address", "empty@x") + pair("userID", "")) +
    entry(pair("address", "pairs@x") + pair("serial", "0A 1B 2C")) +
    entry(pair("address", "colons@x") + pair("serial", "0A:1B:2C")) +
    entry(pair("address", "both@x") + pair("serial", "0A1B") + pair("sha256", "FF EE")) +
    entry(pair("address", "number@x") + "<key>serial</key><integer>1234</integer>") +
    entry(pair("address", "twice@x") + pair("userID", "Old") + pair("serial", "01")) +
    entry(pair("address", "twice@x") + pair("userID", "New")) +
    "</array>");

  struct { char const* address; std::string gpg; std::string smime; } const cases[] = {
    { "digits@x", "123456789ABC", no_header_value },
    { "letter@x", "ABCD 1234:EF", no_header_value },
    { "space@x", " 1234 5678", no_header_value },
    { "empty@x", "<empty@x>", no_header_value },
    { "pairs@x", "<pairs@x>", "0A1B2C" },
    { "colons@x", "<colons@x>", "0A:1B:2C" },
    { "both@x", "<both@x>", "FFEE" },
    { "number@x", "<number@x>", "1234" },
    { "twice@x", "New", "01" },
    // Addresses are compared byte for byte.
    { "Digits@x", "<Digits@x>", no_header_value },
    { "no address", "<no address>", no_header_value },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(security::map_address_to_gpg_name(c.address), c.gpg) << c.address;
    EXPECT_EQ(security::map_address_to_smime_serial(c.address), c.smime) << c.address;
  }
}

TEST_F(address_map_test, patterns_match_case_sensitively_by_position)
{
  load(pair("signingEnabledPattern", "*@Work.example")
    + pair("signingDisabledPattern", "{private,.hidden}@*")
    + pair("encryptionEnabledPattern", "*@secure.example")
    + "<key>encryptionDisabledPattern</key><integer>5</integer>");
  auto const& patterns = security::glob_patterns();
  struct { int position; char const* address; bool matches; } const cases[] = {
    { security::kSigningEnabled, "me@Work.example", true },
    { security::kSigningEnabled, "me@work.example", false },
    { security::kSigningEnabled, "ME@WORK.EXAMPLE", false },
    { security::kSigningDisabled, "private@home.example", true },
    { security::kSigningDisabled, ".hidden@home.example", true },
    { security::kSigningDisabled, "Private@home.example", false },
    { security::kEncryptionEnabled, "bob@secure.example", true },
    { security::kEncryptionEnabled, "bob@secure.example.org", false },
    { security::kEncryptionDisabled, "5", true },
  };
  for(auto const& c : cases)
    EXPECT_EQ(patterns[c.position].does_match(c.address), c.matches) << c.position << " " << c.address;
}

} // namespace
