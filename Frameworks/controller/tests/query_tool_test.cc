// The query tool (tools/ks-query) opens the store without the controller and
// links only the store: its answers must be those of the headless core,
// which starts everything, for every kind of query a search from the command
// line asks (a sender, a word of the subject or of the text, a date range,
// unread, one thread, a combination).
#include "core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ks::test {
namespace {

using testing::HasSubstr;

char const* const query_account_url = "imap://anna%40example.com@127.0.0.1";
char const* const query_inbox = "imap://anna%40example.com@127.0.0.1/INBOX";

class query_tool_t : public testing::Test {
protected:
  query_tool_t() : support(make_memory_temp_dir("ks-query-tool") + "/") { }
  ~query_tool_t() override { remove_tree(support); }

  core_result_t core(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), { "--support", support });
    return run_core(arguments, support + "stderr.txt");
  }
  core_result_t query(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), { "--support", support });
    return run_core(arguments, support + "stderr.txt", {}, "ks-query");
  }

  // Imports the messages into the account's INBOX (read, as an import
  // leaves them); "Lunch" is then marked unread.
  void make_store()
  {
    std::string const folder = make_memory_temp_dir("ks-query-files") + "/";
    struct file_t {
      char const* name;
      char const* text;
    };
    file_t const files[] = {
      { "1.eml", "From: Bob <bob@example.org>\r\nTo: anna@example.com\r\nSubject: Budget review\r\n"
                 "Date: Mon, 13 Jan 2025 09:00:00 +0000\r\nMessage-ID: <budget@example.org>\r\n\r\n"
                 "Please find the invoice attached.\r\n" },
      { "2.eml", "From: Anna <anna@example.com>\r\nTo: bob@example.org\r\nSubject: Re: Budget review\r\n"
                 "Date: Tue, 14 Jan 2025 10:00:00 +0000\r\nMessage-ID: <reply@example.com>\r\n"
                 "In-Reply-To: <budget@example.org>\r\nReferences: <budget@example.org>\r\n\r\n"
                 "Thanks, both invoices are here.\r\n\r\n> Please find the invoice attached.\r\n" },
      { "3.eml", "From: Carol <carol@example.net>\r\nTo: anna@example.com\r\nSubject: Lunch\r\n"
                 "Date: Wed, 15 Jan 2025 12:00:00 +0000\r\nMessage-ID: <lunch@example.net>\r\n\r\nNoon?\r\n" },
      { "4.eml", "From: Bob <bob@example.org>\r\nTo: anna@example.com\r\nSubject: Travel\r\n"
                 "Date: Sun, 15 Jun 2025 08:00:00 +0000\r\nMessage-ID: <travel@example.org>\r\n\r\n"
                 "The travel invoice, as promised.\r\n" },
    };
    std::vector<std::string> arguments = { "import", query_inbox };
    for(file_t const& file : files)
    {
      ASSERT_TRUE(path::set_content(folder + file.name, file.text));
      arguments.push_back(folder + file.name);
    }
    plist::dictionary_t const account{ { "serverURL", query_account_url }, { "portSelection", "manual" }, { "port", "1" } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml));
    ASSERT_TRUE(plist::save(support + "Messages/IMAP/anna%2540example.com@127.0.0.1/State.plist",
      plist::dictionary_t{ { "mailboxes", plist::dictionary_t{ { "INBOX", plist::dictionary_t() } } } }, plist::plist_format_xml));
    core_result_t const imported = core(arguments);
    remove_tree(folder);
    ASSERT_EQ(imported.status, 0) << imported.output << imported.errors;
    ASSERT_THAT(imported.output, HasSubstr("messages: 4\n"));
    core_result_t const unread = core({ "flag", "clear", "\\Seen", "--query", "subject = 'Lunch'" });
    ASSERT_EQ(unread.output, "flagged 1\n") << unread.errors;
  }

  temp_home_t home;
  std::string support;
};

TEST_F(query_tool_t, answers_every_kind_of_query_as_the_headless_core_does)
{
  make_store();
  core_result_t const root = core({ "find", "subject = 'Budget review'" });
  ASSERT_EQ(root.status, 0) << root.errors;
  std::string const thread_id = root.output.substr(0, root.output.find('\n'));
  ASSERT_FALSE(thread_id.empty());

  struct case_t {
    std::string query;
    size_t messages;
  };
  std::vector<case_t> const cases = {
    { "from ~ 'bob@example.org'", 2 },
    { "subject ~ budget", 2 },
    // "invoices" holds "invoice"; the quoted line is the reply's own text.
    { "#unquoted ~[a] invoice or #quoted ~[a] invoice", 3 },
    // An import fills the date columns a download fills.
    { "#date-sent > '2025-06-01'", 1 },
    { "#date-received > '2025-01-14' and #date-received < '2025-01-16'", 2 },
    { "#flags !~ '\\seen'", 1 },
    { "##thread-id = " + thread_id, 2 },
    { "##thread-id = " + thread_id + " and #flags !~ '\\seen'", 0 },
    { "subject ~ budget and from ~ example.com and date ~ 'Jan 2025'", 1 },
    { "from ~ 'nobody@example.com'", 0 },
  };
  for(case_t const& each : cases)
  {
    core_result_t const expected = core({ "find", each.query });
    core_result_t const found = query({ "find", each.query });
    core_result_t const counted = query({ "count", each.query });
    EXPECT_EQ(expected.status, 0) << each.query << ": " << expected.errors;
    EXPECT_EQ(found.status, 0) << each.query << ": " << found.errors;
    EXPECT_EQ(found.output, expected.output) << each.query;
    EXPECT_EQ(size_t(std::count(found.output.begin(), found.output.end(), '\n')), each.messages) << each.query;
    EXPECT_EQ(counted.output, std::to_string(each.messages) + "\n") << each.query << ": " << counted.errors;
  }
}

// A rebuild reads the message files again as an import does: the messages
// keep the dates their own fields give.
TEST_F(query_tool_t, a_rebuilt_store_answers_date_ranges_as_before)
{
  make_store();
  std::vector<std::pair<std::string, char const*>> const ranges = { { "#date-sent > '2025-06-01'", "1\n" },
    { "#date-received < '2025-01-15'", "2\n" }, { "#date ~ '+0000'", "4\n" } };
  for(auto const& [text, count] : ranges)
    EXPECT_EQ(query({ "count", text }).output, count) << "imported: " << text;
  ASSERT_EQ(core({ "rebuild" }).status, 0);
  core_result_t const rebuilt = core({ "wait-rebuild", "60" });
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.output << rebuilt.errors;
  ASSERT_EQ(rebuilt.output, "messages: 4\n");
  for(auto const& [text, count] : ranges)
    EXPECT_EQ(query({ "count", text }).output, count) << "rebuilt: " << text;
}

TEST_F(query_tool_t, a_text_that_is_no_query_is_refused_with_the_reason)
{
  make_store();
  core_result_t const wrong = query({ "count", "from ~~ 'x'" });
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.output, "");
  EXPECT_THAT(wrong.errors, HasSubstr("Error: Not a query: from ~~ 'x' ("));

  core_result_t const no_operation = query({ "search", "subject ~ budget" });
  EXPECT_EQ(no_operation.status, 2);
  EXPECT_EQ(no_operation.output, "");
  EXPECT_THAT(no_operation.errors, testing::StartsWith("Usage: ks-query "));

  // What only the running program defines is refused, not answered from
  // nothing; the headless core answers it.
  for(char const* text : { "$AllMessages", "$NonExpunge.filter(subject ~ budget)", "##tags ~ work", "#flags.#colorname = 'Red'",
        "from.address.#identity exists", "#source.#name = 'Local'" })
  {
    core_result_t const refused = query({ "count", text });
    EXPECT_EQ(refused.status, 2) << text;
    EXPECT_EQ(refused.output, "") << text;
    EXPECT_THAT(refused.errors, HasSubstr("is defined by the running program, not by the store: ks-query cannot answer "
      + std::string(text) + " (ks-core find can)\n")) << text;
  }
  EXPECT_EQ(core({ "find", "$AllMessages" }).output, query({ "find", "$Msgs" }).output);
  // Those names inside a quoted value are values.
  EXPECT_EQ(query({ "count", "subject ~ '$AllMessages ##tags #identity'" }).output, "0\n");
  // A double-quoted value ends at its first quote without a backslash: what
  // follows an escaped quote is still the value, and what follows the
  // value's end is read again.
  EXPECT_EQ(query({ "count", "subject ~ \"\\\" ##tags\"" }).output, "0\n");
  for(char const* text : { "subject = \"a\\\"\" or ##tags ~ work", "subject = \"a\\\\\" or ##TAGS ~ work", "'##tags' ~ work", "to = $Msgs.##tags" })
  {
    core_result_t const refused = query({ "count", text });
    EXPECT_EQ(refused.status, 2) << text;
    EXPECT_EQ(refused.output, "") << text << ": answered from nothing";
    EXPECT_THAT(refused.errors, HasSubstr("is defined by the running program")) << text;
  }
  // A set named in quotes is the set of that name, as the program writes
  // every name it puts into a query.
  EXPECT_EQ(query({ "find", "$'Msgs'" }).output, query({ "find", "$Msgs" }).output);
  EXPECT_EQ(query({ "count", "$'Msgs'.filter(subject ~ budget)" }).output, "2\n");
  core_result_t const quoted_alias = query({ "count", "$'AllMessages'.filter(subject ~ budget)" });
  EXPECT_EQ(quoted_alias.status, 2);
  EXPECT_THAT(quoted_alias.errors, HasSubstr("Error: $AllMessages is defined by the running program"));

  // A mistyped folder is not an empty store.
  std::string const missing = support + "no-such-folder";
  core_result_t const nowhere = run_core({ "--support", missing, "count", "subject ~ budget" }, support + "stderr.txt", {}, "ks-query");
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.output, "");
  EXPECT_THAT(nowhere.errors, HasSubstr("Error: There is no store at " + missing + "/\n"));
  EXPECT_FALSE(path::exists(missing));
  // So is a folder that holds no store (the store's parent, say); it is left as it was.
  std::string const empty = support + "empty-folder";
  ASSERT_TRUE(std::filesystem::create_directory(empty));
  core_result_t const no_store = run_core({ "--support", empty, "count", "subject ~ budget" }, support + "stderr.txt", {}, "ks-query");
  EXPECT_EQ(no_store.status, 2);
  EXPECT_EQ(no_store.output, "");
  EXPECT_THAT(no_store.errors, HasSubstr("Error: There is no store at " + empty + "/\n"));
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

} // namespace
} // namespace ks::test
