// "Security.plist" read into the per-address tables and the four patterns.
#include <security/address_map.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives a test its own temporary folder. The map under test is kept outside the fixture, so it is
// reset before and after; otherwise one test's entries would still be there in the next.
class address_map_test : public ::testing::Test {
protected:
  address_map_test() : folder(ks::test::make_temp_dir("ks-security-map")) { security::reset_gpg_smime_map(); }
  ~address_map_test() override
  {
    security::reset_gpg_smime_map();
    ks::test::remove_tree(folder);
  }

  // Writes the given keys as the root dictionary of a property list and reads it in at once. Call
  // it after the fixture's reset, with the body of the dictionary and not a whole document.
  void load(std::string const& dictionary_body)
  {
    path::set_content(folder + "/Security.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictionary_body + "</dict></plist>\n");
    security::setup_gpg_smime_map(folder);
  }

  static std::string entry(std::string const& keys) { return "<dict>" + keys + "</dict>"; }
  // The text goes into the XML unescaped, so keys and values must not hold characters such as "&"
  // or "<".
  static std::string pair(std::string const& key, std::string const& value)
  {
    return "<key>" + key + "</key><string>" + value + "</string>";
  }

  std::string folder;
};

// Pins the defaults: an unmapped address becomes its own name in angle brackets, with blanks and
// letter case untouched, and has no serial. The patterns must not match even the empty address,
// which an empty pattern taken as a glob could do.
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
  // Includes array items that must be passed over without harm to their neighbours: a plain string
  // in place of a dictionary, and an entry that has a userID but no address.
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

  // A userID that begins with a digit loses its blanks and colons, so "1234 5678:9ABC" becomes
  // "123456789ABC"; one that begins with a letter or a blank is kept as written, and an empty one
  // counts as none. A serial loses its blanks but keeps its colons, and a sha256 wins over a
  // serial. For "twice@x" the later entry replaces the userID, while the serial "01" from the
  // earlier one remains, since the later one has none.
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
  // The braces list alternatives, so one pattern covers both "private" and ".hidden". The integer
  // shows that a number is taken as its text and matches the address "5".
  load(pair("signingEnabledPattern", "*@Work.example")
    + pair("signingDisabledPattern", "{private,.hidden}@*")
    + pair("encryptionEnabledPattern", "*@secure.example")
    + "<key>encryptionDisabledPattern</key><integer>5</integer>");
  auto const& patterns = security::glob_patterns();
  // `position` is an index into the list of patterns, so a case also checks that a key's pattern
  // landed in its own slot and not in a neighbour's.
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

// The file is edited by hand only: a slip that leaves it unreadable, or a
// key of the wrong kind, would turn off the user's signing and encryption
// defaults and key choices with nothing said. The warning names the file
// (and the key); the program goes on without what could not be read, and
// the file stays as it is.
TEST_F(address_map_test, a_file_or_key_that_cannot_be_used_is_named_in_a_warning)
{
  std::string const head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  std::string const kept_entry = "<key>map</key><array>" + entry(pair("address", "ann@x") + pair("userID", "ANN")) + "</array>";
  // `ann_mapped` tells whether the valid entry for "ann@x" should survive: a broken root or map
  // loses it, while a pattern of the wrong kind must not.
  struct case_t {
    char const* name;
    std::string content;
    std::vector<std::string> warnings; // empty: none
    bool ann_mapped;
  };
  std::string const file = folder + "/Security.plist";
  // The "cut short" case keeps 40 characters of the map, which end just after "<key>address<", so
  // the XML breaks off inside a closing tag. The last case expects silence: unknown keys are no
  // mistake, and a number is accepted as a pattern.
  std::vector<case_t> const cases = {
    { "empty", "", { "Warning: “" + file + "” is not a property-list dictionary;" }, false },
    { "cut short", head + "<dict>" + kept_entry.substr(0, 40), { "Warning: “" + file + "” is not a property-list dictionary;" },
      false },
    { "not a property list", "signingEnabledPattern = *@work.example\n",
      { "Warning: “" + file + "” is not a property-list dictionary;" }, false },
    { "binary garbage", std::string("bplist00\xd1\x01\x02\xff\xff\xff\xff", 15),
      { "Warning: “" + file + "” is not a property-list dictionary;" }, false },
    { "an array at the root", head + "<array>" + entry(pair("address", "ann@x")) + "</array></plist>",
      { "Warning: “" + file + "” is not a property-list dictionary;" }, false },
    { "map is a dictionary", head + "<dict><key>map</key>" + entry(pair("address", "ann@x") + pair("userID", "ANN")) + "</dict></plist>",
      { "Warning: “" + file + "”: \"map\" is not an array; no address is mapped." }, false },
    { "patterns in an array", head + "<dict>" + kept_entry
        + "<key>encryptionEnabledPattern</key><array><string>*@a.example</string></array>"
        + "<key>signingDisabledPattern</key><dict/></dict></plist>",
      { "Warning: “" + file + "”: \"encryptionEnabledPattern\" is not a text; it matches no address.",
        "Warning: “" + file + "”: \"signingDisabledPattern\" is not a text; it matches no address." }, true },
    { "unknown keys and a number as a pattern", head + "<dict>" + kept_entry
        + "<key>futureKey</key><dict/><key>signingEnabledPattern</key><integer>5</integer></dict></plist>", {}, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The cases share one process and one file; without this reset, "ann@x" mapped by one case
    // could still be found in the next.
    security::reset_gpg_smime_map();
    path::set_content(file, c.content);
    // Created after the file is written and before the set-up, so that the text holds what reading
    // the file prints.
    ks::test::stderr_capture_t errors;
    security::setup_gpg_smime_map(folder);
    std::string const text = errors.text();
    // Warnings are looked for as parts of the output, so the wording that follows them may change
    // without breaking the test.
    for(std::string const& warning : c.warnings)
      EXPECT_THAT(text, testing::HasSubstr(warning));
    // With no warning expected the output must be empty, since the loop above checks nothing for
    // an empty list.
    if(c.warnings.empty())
      EXPECT_EQ(text, "");
    EXPECT_EQ(security::map_address_to_gpg_name("ann@x"), c.ann_mapped ? "ANN" : "<ann@x>");
    // An assertion that stops the test: a list of patterns that came out short would let the loop
    // below pass without having checked all four.
    ASSERT_EQ(security::glob_patterns().size(), 4u);
    // The address would match "*@a.example" from the case with a pattern inside an array, so this
    // fails if that array's text is ever used.
    for(auto const& pattern : security::glob_patterns())
      EXPECT_FALSE(pattern.does_match("me@a.example"));
    EXPECT_EQ(path::content(file), c.content) << "the file is never written";
  }
}

} // namespace
