// Replies, forwards and redirections made by the headless core
// (tools/ks-core) are saved drafts in the Drafts mailbox of their identity
// that a later run (one that sends them) finds as ordinary stored messages.
#include "test_accounts.h"

#include "core_process.h"

#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks::test {
namespace {

char const* const account = "imap://anna%40example.com@mail.example.com";

class reply_driver_test_t : public testing::Test {
protected:
  reply_driver_test_t() : support(make_memory_temp_dir("ks-core-reply") + "/") { }
  ~reply_driver_test_t() override { remove_tree(support); }

  // Runs an operation to its end; its output, or "failed: " and the output
  // when it did not exit with 0.
  std::string run(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), { "--support", support });
    core_process_t process(arguments);
    std::string output;
    for(std::string line = process.line(); !line.empty(); line = process.line())
      output += line + "\n";
    int const status = process.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : "failed: " + output;
  }
  // The id of "draft ID\n", 0 for any other output.
  static std::string draft_id(std::string const& output)
  {
    if(!output.starts_with("draft ") || !output.ends_with("\n"))
      return "0";
    return output.substr(6, output.size() - 7);
  }

  temp_home_t home;
  std::string support;
};

TEST_F(reply_driver_test_t, replies_forwards_and_redirections_become_saved_drafts)
{
  plist::array_t const sources = { plist::dictionary_t{ { "serverURL", account }, { "name", "Home" } } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
  plist::array_t const identities = { plist::dictionary_t{ { "serverURL", account }, { "emailAddresses", "anna@example.com" } } };
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
  std::string const file = support + "question.eml";
  ASSERT_TRUE(path::set_content(file, std::string("From: Carl <carl@example.org>\nTo: anna@example.com, dora@example.net\n"
    "Subject: Question\nMessage-ID: <question@example.org>\n\nWhen?\n")));
  ASSERT_EQ(run({ "import", inbox, file }).find("messages: 1\n") != std::string::npos, true);

  std::string const reply = draft_id(run({ "reply", "1" }));
  std::string const reply_all = draft_id(run({ "reply", "1", "--all", "--wait", "20" }));
  std::string const forward = draft_id(run({ "forward", "1" }));
  std::string const addressed = draft_id(run({ "forward", "1", "--to", "erik@example.com" }));
  std::string const redirect = draft_id(run({ "redirect", "1", "--to", "erik@example.com" }));
  for(std::string const& id : { reply, reply_all, forward, addressed, redirect })
    EXPECT_NE(id, "0");

  // Every draft is an ordinary stored message of the Drafts mailbox now.
  EXPECT_EQ(run({ "list" }),
    "Drafts\tFwd: Question\t\\Draft \\Seen\n"
    "Drafts\tFwd: Question\t\\Draft \\Seen\n"
    "Drafts\tQuestion\t\\Draft \\Seen\n"
    "Drafts\tRe: Question\t\\Draft \\Seen\n"
    "Drafts\tRe: Question\t\\Draft \\Seen\n"
    "INBOX\tQuestion\t\\Seen\n");

  for(std::vector<std::string> const& wrong : std::vector<std::vector<std::string>>{
        { "reply", "77" }, { "reply", "one" }, { "reply", "1", "--to", "x@example.com" }, { "redirect", "1", "--all" } })
    EXPECT_TRUE(run(wrong).starts_with("failed: ")) << wrong[0] << " " << wrong[1];
}

// A forward keeps the attachments, and its draft is saved as the parts the
// store holds: the save took every part for a new one and every stored part
// for one gone, which it could not find, and wrote the whole message to
// standard error once for each (2,000 attachments: gigabytes, for minutes).
TEST_F(reply_driver_test_t, a_forward_of_many_attachments_is_saved_as_its_stored_parts)
{
  plist::array_t const sources = { plist::dictionary_t{ { "serverURL", account }, { "name", "Home" } } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
  plist::array_t const identities = { plist::dictionary_t{ { "serverURL", account }, { "emailAddresses", "anna@example.com" } } };
  ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
  int const attachments = 300;
  std::string text = "From: Carl <carl@example.org>\nTo: anna@example.com\nSubject: Files\nMessage-ID: <files@example.org>\n"
                     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nThe files.\n";
  for(int i = 0; i < attachments; ++i)
    text += "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"f" + std::to_string(i) +
      ".bin\"\nContent-Transfer-Encoding: base64\n\n" + std::string(76, 'A' + i % 26) + "\n";
  text += "--b--\n";
  std::string const file = support + "files.eml";
  ASSERT_TRUE(path::set_content(file, text));
  ASSERT_EQ(run({ "import", inbox, file }).find("messages: 1\n") != std::string::npos, true);

  core_result_t const forwarded = run_core({ "--support", support, "forward", "1" }, support + "forward.err");
  ASSERT_EQ(forwarded.status, 0) << forwarded.output;
  EXPECT_LT(forwarded.took, std::chrono::seconds(30));
  EXPECT_EQ(forwarded.errors.find("Unexpectedly"), std::string::npos) << forwarded.errors.substr(0, 2000);
  std::string const id = draft_id(forwarded.output);
  ASSERT_NE(id, "0");
  // Every attachment went with it.
  EXPECT_EQ(run({ "find", "#attachments-count = " + std::to_string(attachments) }), "1\n" + id + "\n");
  EXPECT_EQ(run({ "list" }), "Drafts\tFwd: Files\t\\Draft \\Seen\nINBOX\tFiles\t\\Seen\n");
}

} // namespace
} // namespace ks::test
