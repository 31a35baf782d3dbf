/*
 * Checks how parse_command turns a property-list dictionary into a bundle_command_t, and how
 * index_of turns a word into a number. The cases keep three things apart: a key that is absent, a
 * word that is not known, and a value of another type.
 */
#include <bundles/bundle_command.h>

TEST(BundleCommand, AnEmptyDictionaryGivesTheDefaults)
{
  bundle_command_t const command = parse_command({});
  // Most text fields tell an absent key from an empty value by no_header_value, but the command
  // itself is plain empty text.
  EXPECT_EQ(command.name, no_header_value);
  EXPECT_TRUE(command.uuid.is_null());
  EXPECT_EQ(command.command, "");
  EXPECT_EQ(command.input, input::none);
  EXPECT_EQ(command.fallbackInput, input::canonical);
  EXPECT_EQ(command.output, output::discard);
  EXPECT_EQ(command.executionMode, execution_mode::singleMessage);
  for(std::string const* field : { &command.formatString, &command.separatorString, &command.suffixString, &command.inputFilesPattern, &command.environment })
    EXPECT_EQ(*field, no_header_value);
}

TEST(BundleCommand, KeysAreReadAsTheTableSays)
{
  struct row_t {
    plist::dictionary_t plist;
    std::string command;
    input::type input;
    output::type output;
    execution_mode::type mode;
  };
  // A script that is not empty wins over command, and an empty one gives way to it. An unknown
  // word does not give the default of an absent key: output becomes raw instead of discard, and
  // the mode noMessages instead of singleMessage. So the number 3 for output is looked up as the
  // word "3", matches nothing and gives raw.
  std::vector<row_t> const rows = {
    { { { "script", "S" }, { "command", "C" } }, "S", input::none, output::discard, execution_mode::singleMessage },
    { { { "script", "" }, { "command", "C" } }, "C", input::none, output::discard, execution_mode::singleMessage },
    { { { "input", "none" }, { "output", "raw" }, { "executionMode", "noMessages" } }, "", input::none, output::raw, execution_mode::noMessages },
    { { { "input", "raw" }, { "output", "canonical" }, { "executionMode", "singleMessage" } }, "", input::raw, output::canonical, execution_mode::singleMessage },
    { { { "input", "decoded" }, { "output", "html" }, { "executionMode", "multipleMessages" } }, "", input::decoded, output::html, execution_mode::multipleMessages },
    { { { "input", "canonical" }, { "output", "actions" } }, "", input::canonical, output::actions, execution_mode::singleMessage },
    { { { "input", "html" }, { "output", "discard" } }, "", input::html, output::discard, execution_mode::singleMessage },
    { { { "input", "selection" } }, "", input::selection, output::discard, execution_mode::singleMessage },
    { { { "input", "formatted" } }, "", input::formatted, output::discard, execution_mode::singleMessage },
    { { { "input", "json" } }, "", input::json, output::discard, execution_mode::singleMessage },
    // Other case or abbreviations match nothing.
    { { { "input", "HTML" }, { "output", "Actions" }, { "executionMode", "single" } }, "", input::none, output::raw, execution_mode::noMessages },
    // A number or boolean is read as its text.
    { { { "output", int32_t(3) }, { "input", true } }, "", input::none, output::raw, execution_mode::singleMessage },
    // Other types are not read at all.
    { { { "output", plist::array_t{ "raw" } }, { "executionMode", plist::dictionary_t{} } }, "", input::none, output::discard, execution_mode::singleMessage },
  };
  for(row_t const& row : rows)
  {
    // Keys that a row leaves out must show their defaults, so each row checks all four fields.
    bundle_command_t const command = parse_command(row.plist);
    EXPECT_EQ(command.command, row.command);
    EXPECT_EQ(command.input, row.input);
    EXPECT_EQ(command.output, row.output);
    EXPECT_EQ(command.executionMode, row.mode);
  }

  // Text fields take numbers and booleans too: 12 becomes "12" and false becomes "0". An empty
  // formatString stays empty and does not turn into no_header_value.
  bundle_command_t const named = parse_command({ { "name", int32_t(12) }, { "uuid", "0A0A0A0A-0000-4000-8000-000000000001" },
    { "formatString", "" }, { "environment", false }, { "importance", "high" } });
  EXPECT_EQ(named.name, "12");
  EXPECT_EQ(vez::to_s(named.uuid), "0A0A0A0A-0000-4000-8000-000000000001");
  EXPECT_EQ(named.formatString, "");
  EXPECT_EQ(named.environment, "0");
  EXPECT_EQ(named.importance, "high");
  // The result is the first argument plus the place in the list, here 3 + 1. A word that is not
  // found gives 0, without the 3 added.
  EXPECT_EQ(index_of(3, "html", { "canonical", "html" }), 4);
  EXPECT_EQ(index_of(3, "none of them", { "canonical", "html" }), 0);
}
