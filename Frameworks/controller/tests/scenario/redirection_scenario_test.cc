// A redirection is a draft that keeps the original message as it came and
// carries the Resent- fields of the one who passes it on. The draft lives on
// in the store: a later process reads it from its file, so the fields must
// be in the file, not only in the memory of the process that made it.
#include "scenario_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace ks::test {
namespace {

TEST_F(scenario_t, a_stored_redirection_keeps_its_resent_fields_and_the_original)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "scenario-redirect-draft", "correct horse", "passer@example.org");
  ASSERT_FALSE(HasFatalFailure());
  server->add_message(user, "INBOX",
    "From: Bob <bob@example.org>\r\nTo: passer@example.org\r\nSubject: Circular\r\n"
    "Message-ID: <circular@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nTo all.\r\n");
  ASSERT_EQ(run({ "sync", "60" }).status, 0);

  std::string const made = must({ "redirect", std::to_string(id_of("Circular")), "--to", "dave@example.org" }, 30);
  ASSERT_TRUE(made.starts_with("draft ")) << made;
  std::string body;
  std::map<std::string, std::string> const fields = show(std::atoi(made.c_str() + 6), &body);
  auto const field = [&](char const* name) { return fields.count(name) ? fields.at(name) : std::string("(none)"); };
  EXPECT_EQ(field("resent-from"), "Scenario User <passer@example.org>");
  EXPECT_EQ(field("resent-to"), "dave@example.org");
  EXPECT_EQ(field("from"), "Bob <bob@example.org>");
  EXPECT_EQ(field("subject"), "Circular");
  EXPECT_EQ(field("message-id"), "<circular@example.org>");
  EXPECT_EQ(field("#source"), mailbox_url("Drafts"));
  EXPECT_EQ(body, "To all.\n");
}

} // namespace
} // namespace ks::test
