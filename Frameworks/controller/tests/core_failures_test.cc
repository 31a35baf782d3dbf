// What a person trying the headless core meets first: help that is an
// answer, and an offline account that is reported at once with the way back
// instead of waiting out the run's limit in silence.
#include "core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;

class core_failures_t : public testing::Test {
protected:
  core_failures_t() : support(make_memory_temp_dir("ks-core-failures") + "/") { }
  ~core_failures_t() override { remove_tree(support); }

  struct result_t {
    int status = -1;
    std::string output;
    std::string errors;
    std::chrono::duration<double> took{};
  };
  result_t run(std::vector<std::string> arguments, bool with_support = true)
  {
    if(with_support)
      arguments.insert(arguments.begin(), { "--support", support });
    std::string const error_path = support + "stderr.txt";
    auto const start = std::chrono::steady_clock::now();
    core_process_t process(arguments, error_path);
    result_t result;
    for(std::string line = process.line(); !line.empty(); line = process.line())
      result.output += line + "\n";
    int const status = process.wait();
    result.took = std::chrono::steady_clock::now() - start;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.errors = path::content(error_path);
    return result;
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

} // namespace
} // namespace ks::test
