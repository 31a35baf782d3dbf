// What a person trying the headless core meets first: help that is an
// answer, and an offline account that is reported at once with the way back
// instead of waiting out the run's limit in silence.
#include "core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;

class core_failures_t : public testing::Test {
protected:
  core_failures_t() : support(make_memory_temp_dir("ks-core-failures") + "/") { }
  ~core_failures_t() override { remove_tree(support); }

  using result_t = core_result_t;
  result_t run(std::vector<std::string> arguments, bool with_support = true)
  {
    if(with_support)
      arguments.insert(arguments.begin(), { "--support", support });
    return run_core(arguments, support + "stderr.txt");
  }

  temp_home_t home;
  std::string support;
};

// On the loopback, at a port where nothing listens: a try to connect ends at once.
char const* const local_account_url = "imap://anna%40example.com@127.0.0.1";
char const* const local_inbox = "imap://anna%40example.com@127.0.0.1/INBOX";

TEST_F(core_failures_t, help_is_an_answer_on_standard_output)
{
  for(char const* word : { "--help", "-h" })
  {
    result_t const help = run({ word }, false);
    EXPECT_EQ(help.status, 0) << word;
    EXPECT_THAT(help.output, testing::StartsWith("Usage: ks-core ")) << word;
    EXPECT_EQ(help.errors, "") << word;
  }
  // A mistake still gets the usage as a complaint.
  result_t const wrong = run({ "no-such-operation" });
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.output, "");
  EXPECT_THAT(wrong.errors, testing::StartsWith("Usage: ks-core "));
}

// A file where the support folder, or a folder above it, should be (a data
// folder named by XDG_DATA_HOME that is a file, a restored backup) is named
// as what is wrong, and the start ends with nothing changed; the start read
// it as a folder this user may not enter and asked for access that would
// not have helped.
TEST_F(core_failures_t, a_file_where_the_support_folder_should_be_is_named_as_such)
{
  std::string const file = support + "a file";
  ASSERT_TRUE(path::set_content(file, std::string("kept")));
  struct case_t {
    char const* data_home; // nullptr: the --support argument
    std::string problem;
  };
  for(case_t const& c : { case_t{ nullptr, "\u201c" + file + "\u201d is a file, not a folder" },
        case_t{ "", "\u201c" + file + "/Kestrion\u201d cannot be made: \u201c" + file + "\u201d is a file, not a folder" } })
  {
    std::vector<std::string> arguments = { "add-messages", "1" };
    if(c.data_home)
      ::setenv("XDG_DATA_HOME", file.c_str(), 1);
    else
      arguments.insert(arguments.begin(), { "--support", file });
    result_t const started = run_core(arguments, support + "stderr.txt");
    ::setenv("XDG_DATA_HOME", home.data_home().c_str(), 1);
    EXPECT_EQ(started.status, 1) << started.errors;
    EXPECT_EQ(started.output, "");
    EXPECT_THAT(started.errors, HasSubstr("Error: Kestrion cannot use its store: " + c.problem
      + ". The store is not damaged and nothing was changed. Move that file away, then retry.")) << c.problem;
    EXPECT_THAT(started.errors, Not(HasSubstr("Permission denied"))) << c.problem;
    EXPECT_EQ(path::content(file), "kept");
  }
}

// A rebuilt store leaves its accounts offline until the user takes them
// online. A synchronisation then ends at once and says so and how to go
// online, instead of waiting its whole limit for an account that never
// connects; once online the account is tried again.
TEST_F(core_failures_t, an_offline_account_is_reported_at_once_with_the_way_back)
{
  std::string const folder = make_memory_temp_dir("ks-core-files") + "/";
  ASSERT_TRUE(path::set_content(folder + "note.eml", "From: bob@example.org\r\nSubject: Note\r\n\r\nHello.\r\n"));
  // An import goes only into a mailbox of an account.
  plist::dictionary_t const account{ { "serverURL", local_account_url }, { "portSelection", "manual" }, { "port", "1" } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@127.0.0.1/State.plist",
    plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));
  result_t const imported = run({ "import", local_inbox, folder + "note.eml" });
  ASSERT_EQ(imported.status, 0) << imported.output << imported.errors;
  remove_tree(folder);
  ASSERT_EQ(run({ "rebuild" }).status, 0);
  result_t const rebuilt = run({ "wait-rebuild", "60" });
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.output << rebuilt.errors;

  result_t const offline = run({ "sync", "60" });
  EXPECT_EQ(offline.status, 1) << offline.output << offline.errors;
  EXPECT_LT(offline.took, std::chrono::seconds(20)) << "the limit was 60 s";
  EXPECT_THAT(offline.output, HasSubstr("not synchronized " + std::string(local_account_url) + ": The account “anna%40example.com@127.0.0.1” ("
    + local_account_url + ") is offline: take it online to synchronise it. (ks-core: online " + local_account_url + ")\n"));
  EXPECT_THAT(offline.errors, HasSubstr("Error: The account “anna%40example.com@127.0.0.1” (" + std::string(local_account_url) + ") is offline"));
  EXPECT_THAT(offline.output, HasSubstr("disconnected\n"));

  // Online, the account is no longer refused up front.
  ASSERT_EQ(run({ "online", local_account_url }).status, 0);
  result_t const online = run({ "sync", "1" });
  EXPECT_THAT(online.output, Not(HasSubstr("not synchronized")));
}

// A support folder named relative to the current folder: the saves of an
// import, of a flag change and the next start must take it for the same
// folder. Each run commits every column it wrote, so no start cuts anything
// back as a crash's tail and the message keeps its stored values (which
// `list` and `find` read from the columns, not from the file).
TEST_F(core_failures_t, an_import_into_a_relative_support_folder_keeps_every_value_at_the_next_start)
{
  std::string const folder = make_memory_temp_dir("ks-core-files") + "/";
  ASSERT_TRUE(path::set_content(folder + "plain.eml", "From: Bob <bob@example.org>\r\nTo: anna@example.com\r\n"
    "Subject: Plain\r\nMessage-ID: <plain@example.org>\r\n\r\nHello.\r\n"));
  plist::dictionary_t const account{ { "serverURL", local_account_url }, { "portSelection", "manual" }, { "port", "1" } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@127.0.0.1/State.plist",
    plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));

  // The runs start in the support folder's parent and name it by itself.
  std::string const name = path::name(support.substr(0, support.size() - 1));
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(path::parent(support.substr(0, support.size() - 1)).c_str()), 0);
  auto const in_parent = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), { "--support", name });
    return run(arguments, false);
  };
  result_t const imported = in_parent({ "import", local_inbox, folder + "plain.eml" });
  result_t const flagged = in_parent({ "flag", "set", "\\Flagged", "--query", "subject = 'Plain'" });
  result_t const started = in_parent({ "list" });
  result_t const found = in_parent({ "find", "subject = 'Plain'" });
  ASSERT_EQ(::chdir(previous), 0);
  remove_tree(folder);

  ASSERT_EQ(imported.status, 0) << imported.output << imported.errors;
  EXPECT_THAT(imported.output, HasSubstr("messages: 1\n"));
  EXPECT_EQ(started.status, 0) << started.errors;
  EXPECT_EQ(flagged.output, "flagged 1\n") << flagged.errors;
  EXPECT_THAT(flagged.errors, Not(HasSubstr("larger than expected")));
  EXPECT_EQ(started.output, "INBOX\tPlain\t\\Flagged \\Seen\n") << started.errors;
  EXPECT_THAT(started.errors, Not(HasSubstr("larger than expected")));
  EXPECT_EQ(found.output, "1\n") << found.errors;
  EXPECT_THAT(found.errors, Not(HasSubstr("larger than expected")));
  EXPECT_TRUE(path::exists(support + "Messages/IMAP/anna%2540example.com@127.0.0.1/INBOX.mailbox/Messages/1.eml"));
}


// A save that cannot write a column (a full disk: the subjects' column would
// pass the limit, while each message file fits) is asked about as every
// write of a save is; without a user the answer is "Quit": the run ends with
// a failure status, not success, and none of that save is committed. The
// next start finds the imported messages whole or not at all, never stored
// without their subjects.
TEST_F(core_failures_t, changes_the_quit_cannot_save_end_the_run_with_a_failure)
{
  std::string const folder = make_memory_temp_dir("ks-core-files") + "/";
  std::vector<std::string> arguments = { "import", local_inbox };
  for(int i = 0; i != 3; ++i)
  {
    std::string subject;
    for(int j = 0; j != 500; ++j)
      subject += "s" + std::to_string(i) + " ";
    std::string const file = folder + std::to_string(i) + ".eml";
    ASSERT_TRUE(path::set_content(file, "From: Bob <bob@example.org>\r\nTo: anna@example.com\r\nSubject: " + subject
      + "\r\nMessage-ID: <" + std::to_string(i) + "@example.org>\r\n\r\nHello.\r\n"));
    arguments.push_back(file);
  }
  plist::dictionary_t const account{ { "serverURL", local_account_url }, { "portSelection", "manual" }, { "port", "1" } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@127.0.0.1/State.plist",
    plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));

  // The run inherits the limit, and the signal ignored: writes past it fail.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto const handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit const full = { 4096, saved.rlim_max };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  result_t const imported = run(arguments);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  remove_tree(folder);

  EXPECT_THAT(imported.errors, HasSubstr("Kestrion failed to save a file to disk: Failed writing file (" + support
    + "Database.noindex/Headers/subject"));
  EXPECT_NE(imported.status, 0) << imported.output << imported.errors;

  result_t const started = run({ "list" });
  EXPECT_EQ(started.status, 0) << started.errors;
  std::vector<std::string> const lines = text::split(started.output, "\n");
  for(std::string const& line : lines)
  {
    if(!line.empty())
      EXPECT_THAT(line, HasSubstr("\ts")) << "a message stored without its subject";
  }
}

} // namespace
} // namespace ks::test
