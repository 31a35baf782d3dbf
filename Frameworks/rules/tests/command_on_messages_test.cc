#include "rules_fixture.h"

#include <rules/command_on_messages.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

namespace {

using ks::test::rules_test_t;
using ks::test::inbox;

// The first action a command printed, or an empty dictionary.
plist::dictionary_t first_action(plist::dictionary_t const& result)
{
  plist::array_t const* const actions = plist::get_array(result, "actions");
  if(!actions || actions->empty())
    return { };
  return std::get<plist::dictionary_t>(actions->front());
}

std::string text_of(plist::dictionary_t const& action, std::string const& key)
{
  std::string value;
  plist::get_key_path(action, key, value);
  return value;
}

std::vector<int32_t> ids_of(plist::dictionary_t const& action)
{
  std::vector<int32_t> ids;
  if(plist::array_t const* const values = plist::get_array(action, "ids"))
  {
    for(plist::any_t const& value : *values)
      ids.push_back(std::get<int32_t>(value));
  }
  return ids;
}

class command_test_t : public rules_test_t {
protected:
  plist::dictionary_t run(plist::dictionary_t definition, std::string const& script, id_set_t const& ids)
  {
    return command::run(controller.get(), command_item(std::move(definition), script), ids);
  }
};

// Which runs happen and what each child sees, by execution mode and input.
TEST_F(command_test_t, ModesChooseTheRunsAndTheirVariables)
{
  int32_t const a = add_message("Alpha", inbox);
  int32_t const b = add_message("Beta", inbox);
  command::command_environment()["KS_SEARCH_TEXT"] = "needle";
  vez::defaults::set("KsDefaultSearchScope", "subject");
  std::string const report = "printf '{\"actions\":[{\"type\":\"r\",\"id\":\"%s\",\"text\":\"%s\",\"scope\":\"%s\"}]}'"
                             " \"$KS_ID\" \"$KS_SEARCH_TEXT\" \"$KS_SEARCH_SCOPE\"\n";

  // No input and no variables: one run without messages, with the lowest id.
  plist::dictionary_t const once = run({ { "output", "actions" } }, report, id_set_t{ b, a });
  plist::dictionary_t const action = first_action(once);
  EXPECT_EQ(text_of(action, "id"), std::to_string(a));
  EXPECT_EQ(text_of(action, "text"), "needle");
  EXPECT_EQ(text_of(action, "scope"), "subject");

  // Per message: the same printed action once, naming both messages.
  plist::dictionary_t const per_message = run({ { "output", "actions" }, { "input", "raw" } },
    "cat >/dev/null; printf '{\"actions\":[{\"type\":\"flag\"}]}'\n", id_set_t{ a, b });
  plist::array_t const* const actions = plist::get_array(per_message, "actions");
  ASSERT_NE(actions, nullptr);
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ(ids_of(first_action(per_message)), (std::vector<int32_t>{ a, b }));
  command::command_environment().clear();
}

// "ids" the command prints: only positive 32-bit numbers count.
TEST_F(command_test_t, PrintedIdsFollowTheIdRule)
{
  int32_t const a = add_message("Alpha", inbox);
  plist::dictionary_t const result = run({ { "output", "actions" }, { "input", "raw" } },
    "cat >/dev/null; printf '{\"actions\":[{\"type\":\"t\",\"ids\":[\"5\",7,0,-3,4294967297,99999]}]}'\n", id_set_t{ a });
  EXPECT_EQ(ids_of(first_action(result)), (std::vector<int32_t>{ 7, 99999 }));
}

// The input of each kind reaches the child's standard input.
TEST_F(command_test_t, InputKindsReachStandardInput)
{
  int32_t const a = add_message("Alpha", inbox);
  int32_t const b = add_message("Beta", inbox);
  struct case_t {
    plist::dictionary_t definition;
    std::string expected;
  };
  std::string const count_subjects = "n=$(grep -c '^Subject:'); printf '{\"actions\":[{\"type\":\"t\",\"v\":\"%s\"}]}' \"$n\"\n";
  std::string const echo_input = "v=$(cat | tr -d '\\n'); printf '{\"actions\":[{\"type\":\"t\",\"v\":\"%s\"}]}' \"$v\"\n";
  std::vector<std::pair<case_t, std::string>> const cases{
    { { { { "output", "actions" }, { "input", "raw" }, { "executionMode", "multipleMessages" } }, "2" }, count_subjects },
    { { { { "output", "actions" }, { "input", "decoded" }, { "executionMode", "multipleMessages" } }, "Hello.Hello." }, echo_input },
    // A format string and suffix with quotes stay values: nothing is added to the description.
    { { { { "output", "actions" }, { "input", "formatted" }, { "executionMode", "multipleMessages" },
          { "formatString", "${subject}'" }, { "suffixString", "'; formatString = 'X" } },
        "Alpha''; formatString = 'XBeta''; formatString = 'X" }, echo_input },
  };
  for(auto const& [test, script] : cases)
  {
    plist::dictionary_t const result = run(test.definition, script, id_set_t{ a, b });
    EXPECT_EQ(text_of(first_action(result), "v"), test.expected) << plist::to_s(test.definition);
  }
}

// JSON input: one object per message with its variables and files.
TEST_F(command_test_t, JsonInputCarriesVariablesAndFiles)
{
  int32_t const a = add_message("Alpha", inbox);
  plist::dictionary_t const result = run({ { "output", "actions" }, { "input", "json" }, { "executionMode", "multipleMessages" },
                                           { "environment", "SUBJECT=${subject}\nEMPTY\n\n" }, { "inputFilesPattern", "^$" } },
    "cat > '" + path::join(home.path(), "input.json") + "'; printf '{\"actions\":[{\"type\":\"t\"}]}'\n", id_set_t{ a });
  EXPECT_FALSE(first_action(result).empty());
  std::string const input = path::content(path::join(home.path(), "input.json"));
  EXPECT_NE(input.find("\"EMPTY\":\"\""), std::string::npos) << input;
  EXPECT_NE(input.find("\"SUBJECT\":\"Alpha\""), std::string::npos) << input;
  EXPECT_NE(input.find("\"files\":[{\"MIME\":\"text/plain\",\"filePath\":"), std::string::npos) << input;
  EXPECT_NE(input.find("\"rootID\":" + std::to_string(a)), std::string::npos) << input;
}

// Files written for a command are gone after the run; a file the command
// names for deletion outside the command-files folder stays.
TEST_F(command_test_t, OnlyOwnCommandFilesAreDeleted)
{
  int32_t const a = add_message("Alpha", inbox);
  std::string const outside = path::join(home.path(), "keep.txt");
  ASSERT_TRUE(path::set_content(outside, "mine"));
  std::string const script = "printf '%s' \"$KS_FILES\" > '" + path::join(home.path(), "files.json") + "'\n"
                             "printf '{\"actions\":[{\"type\":\"t\"}],\"filesToBeDeleted\":[\"" + outside + "\"]}'\n";
  plist::dictionary_t const result = run({ { "output", "actions" }, { "input", "raw" }, { "inputFilesPattern", "^$" } },
    "cat >/dev/null; " + script, id_set_t{ a });
  EXPECT_FALSE(result.contains("filesToBeDeleted"));
  EXPECT_TRUE(path::exists(outside));
  std::string const files = path::content(path::join(home.path(), "files.json"));
  size_t const start = files.find("\"filePath\":\"");
  ASSERT_NE(start, std::string::npos) << files;
  std::string const written = files.substr(start + 12, files.find('"', start + 12) - start - 12);
  EXPECT_TRUE(written.starts_with(command::command_files_folder())) << written;
  EXPECT_FALSE(path::exists(written));
  EXPECT_EQ(command::delete_command_files({ outside }), 0u);
  EXPECT_TRUE(path::exists(outside));
}

// A failing command yields nothing, and its output (message text) is not
// logged unless asked for.
TEST_F(command_test_t, FailureGivesAnEmptyResultAndKeepsOutputOutOfTheLog)
{
  int32_t const a = add_message("Alpha", inbox);
  ks::test::stderr_capture_t capture;
  plist::dictionary_t const result = run({ { "output", "actions" }, { "input", "raw" } },
    "cat; exit 1\n", id_set_t{ a });
  std::string const log = capture.text();
  EXPECT_TRUE(result.empty());
  EXPECT_NE(log.find("Warning: Failed to run command (1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Subject: Alpha"), std::string::npos) << log;
}

// A command run once per message that the runner has to end (here for
// writing without end) is not started again for the messages after it: a
// rule over many messages would otherwise hold the program once per message.
TEST_F(command_test_t, ACommandEndedOnceIsNotRunOnTheRemainingMessages)
{
  int32_t const a = add_message("Alpha", inbox);
  int32_t const b = add_message("Beta", inbox);
  int32_t const c = add_message("Gamma", inbox);
  std::string const runs = path::join(home.path(), "runs");
  ks::test::stderr_capture_t capture;
  plist::dictionary_t const result = run({ { "output", "actions" }, { "input", "raw" }, { "name", "Flood" } },
    "cat >/dev/null; echo \"$KS_ID\" >> '" + runs + "'; exec yes\n", id_set_t{ a, b, c });
  std::string const log = capture.text();
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(path::content(runs), std::to_string(a) + "\n");
  EXPECT_NE(log.find("wrote more than 64 MiB and was ended"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Warning: Command “Flood” was ended; it is not run on the 2 messages after " + std::to_string(a)),
    std::string::npos) << log.substr(0, 2000);
}

TEST(command_selected_range, MatchesAcrossWhitespaceAtWordStarts)
{
  struct case_t {
    char const* text;
    char const* selection;
    char const* range;
  };
  case_t const cases[] = {
    { "a two\nwords here", "two  words", "2:11" },
    { "a two\nwords here", " two words\n", "2:11" },
    { "a two\nwords here", "wo words", "\xEF\xBF\xBF" },
    { "two", "", "\xEF\xBF\xBF" },
    { "xx two", "two", "3:6" },
  };
  for(case_t const& test : cases)
    EXPECT_EQ(command::selected_range(test.text, test.selection), test.range) << test.text << " / " << test.selection;
}

} // namespace
