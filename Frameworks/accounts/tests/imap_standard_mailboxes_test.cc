// Standard mailboxes: the user's choice, special-use attributes, the
// conventional names, and the name-pattern search with its scores.
#include "imap_account_test_support.h"

#include <accounts/mailbox_patterns.h>

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <limits>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::uint64_t no_match = std::numeric_limits<std::uint64_t>::max();

TEST(mailbox_patterns, every_pattern_compiles_and_scores_the_text_outside_the_match)
{
  mailbox_patterns_t const& patterns = mailbox_patterns_t::shared();
  for(auto const& [type, pattern] : patterns.patterns)
    EXPECT_TRUE(pattern.compiled()) << type;

  struct { char const* type; char const* name; std::uint64_t score; } const cases[] = {
    { "sent", "Sent Messages", 0 }, { "sent", "Old/Sent Messages", 4 }, { "sent", "INBOX/Sent", 0 },
    { "sent", "Sent Items", 6 }, { "sent", "Consent", no_match }, { "sent", "SENT MAIL", 0 },
    { "trash", "Deleted Items", 6 }, { "trash", "INBOX/Trash", 0 }, { "junk", "Bulk Mail", 5 },
    { "junk", "Spam", 0 }, { "drafts", "Drafts", 0 }, { "archive", "Archives", no_match },
    { "inbox", "Inbox", 0 }, { "inbox", "Inbox/Sub", no_match },
  };
  for(auto const& c : cases)
    EXPECT_EQ(mailbox_patterns_t::score_for_mailbox(c.name, patterns.patterns.at(c.type)), c.score) << c.name;
}

TEST(mailbox_patterns, the_best_candidate_is_kept)
{
  mailbox_patterns_t const& patterns = mailbox_patterns_t::shared();
  struct { std::vector<std::string> names; char const* chosen; } const cases[] = {
    { { "Old/Sent Messages", "Sent Messages" }, "Sent Messages" },
    { { "INBOX/Sent", "Sent Items" }, "INBOX/Sent" },
    // A later, worse match must not let a third, still worse than the
    // first, win: scores 2, 6, 4 keep the first.
    { { "a/Sent", "abcde/Sent", "abc/Sent" }, "a/Sent" },
    // Ties keep the earlier; names that do not match are never chosen.
    { { "x/Sent", "y/Sent" }, "x/Sent" },
    { { "Consent", "Outbox", "My Sent" }, "My Sent" },
    { { "Consent", "Outbox" }, no_header_value },
    { {}, no_header_value },
  };
  for(auto const& c : cases)
    EXPECT_EQ(patterns.mailbox_path_for_mailbox_type("sent", c.names), c.chosen) << testing::PrintToString(c.names);
  EXPECT_EQ(patterns.mailbox_path_for_mailbox_type("import", { "Import" }), no_header_value); // no pattern
}

using imap_standard_mailboxes = imap_fixture_t;

TEST_F(imap_standard_mailboxes, settings_attributes_and_conventional_names)
{
  auto account = make_listed_account({
    { "All Mail", entry({ { "attributes", "\\HasNoChildren \\All" } }) },
    { "Bin", entry({ { "attributes", "\\Trash" } }) },
    { "Rubbish", entry({ { "attributes", "\\HasChildren \\Trash" } }) },
    { "Lower", entry({ { "attributes", "\\drafts" } }) },
    { "INBOX", entry() },
  }, { { "sent", "imap://ann@mail.example/" }, { "junk", "imap://ann@mail.example/Spam" } });
  account->scan_attributes_for_mailbox_types();

  struct { char const* type; char const* url; } const cases[] = {
    { "archive", "imap://ann@mail.example/All Mail" },
    { "trash", "imap://ann@mail.example/Rubbish" }, // the later name of the two wins
    { "TRASH", "imap://ann@mail.example/Rubbish" },
    { "junk", "imap://ann@mail.example/Spam" },      // the user's choice, though no such mailbox is listed
    { "inbox", "imap://ann@mail.example/INBOX" },
    { "import", "imap://ann@mail.example/Import" },  // sibling of the trash
    { "/Lists/Work", "imap://ann@mail.example/Lists/Work" },
    { "", "" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(account->get_standard_mailbox(c.type), c.url) << c.type;
  // A lower-case attribute is not special; a setting ending in "/" is ignored;
  // neither has a pattern match here, so both get their conventional names.
  EXPECT_EQ(account->get_standard_mailbox("drafts"), "imap://ann@mail.example/Drafts");
  EXPECT_EQ(account->get_standard_mailbox("sent"), "imap://ann@mail.example/Sent Messages");

  EXPECT_EQ(account->get_mailbox_type("All Mail"), "archive");
  EXPECT_EQ(account->get_mailbox_type("INBOX"), "inbox");
  EXPECT_EQ(account->get_mailbox_type("Bin"), no_header_value);

  stderr_capture_t capture;
  EXPECT_EQ(account->get_standard_mailbox("outbox"), no_header_value);
  EXPECT_THAT(capture.text(), HasSubstr("Unknown mailbox type: 'outbox'"));
}

TEST_F(imap_standard_mailboxes, conventional_names_below_the_private_namespace)
{
  auto account = make_account({ { "privateNamespace", "INBOX" } });
  EXPECT_EQ(account->get_standard_mailbox("trash"), "imap://ann@mail.example/INBOX/Deleted Messages");
  EXPECT_EQ(account->get_standard_mailbox("drafts"), "imap://ann@mail.example/INBOX/Drafts");
  EXPECT_EQ(account->get_standard_mailbox("inbox"), "imap://ann@mail.example/INBOX");
  // A hand-edited trash too short to have a parent.
  account->settings["trash"] = "bin";
  EXPECT_EQ(account->get_standard_mailbox("junk"), "imap://ann@mail.example/INBOX/Junk");
}

TEST_F(imap_standard_mailboxes, a_pattern_match_becomes_the_users_choice)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Old/Sent Messages", entry() }, { "INBOX/Sent", entry() },
    { "Papers", entry() } }, { { "trash", "imap://ann@mail.example/Papers" } });
  EXPECT_EQ(account->get_standard_mailbox("sent"), "imap://ann@mail.example/INBOX/Sent");
  EXPECT_EQ(string_entry(account->settings, "sent"), "imap://ann@mail.example/INBOX/Sent");
  EXPECT_THAT(manager->standard_changes, ElementsAre("sent"));
  EXPECT_EQ(manager->config_changes, 1);

  // Not found once: not searched again while the account lives.
  EXPECT_EQ(account->get_standard_mailbox("junk"), "imap://ann@mail.example/Junk");
  account->state["mailboxes"] = plist::dictionary_t{ { "Spam", entry() } };
  EXPECT_EQ(account->get_standard_mailbox("junk"), "imap://ann@mail.example/Junk");
  EXPECT_THAT(manager->standard_changes, ElementsAre("sent"));

  // A mailbox the user gave another type is no candidate, though it would
  // score better.
  account->settings["trash"] = "imap://ann@mail.example/Archive ";
  account->state["mailboxes"] = plist::dictionary_t{ { "Archive ", entry() }, { "Old Archive", entry() } };
  EXPECT_EQ(account->get_standard_mailbox("archive"), "imap://ann@mail.example/Old Archive");

  // The existing conventional name needs no search.
  auto other = make_listed_account({ { "Old/Sent Messages", entry() }, { "Sent Messages", entry() } });
  EXPECT_EQ(other->get_standard_mailbox("sent"), "imap://ann@mail.example/Sent Messages");
  EXPECT_EQ(other->settings.count("sent"), 0u);
}

TEST_F(imap_standard_mailboxes, assigning_types)
{
  auto account = make_listed_account({ { "Outgoing", entry() }, { "Notes", entry() } },
    { { "sent", "imap://ann@mail.example/Outgoing" } });
  EXPECT_FALSE(account->set_mailbox_type("Outgoing", "sent"));
  EXPECT_TRUE(account->set_mailbox_type("Outgoing", "drafts"));
  EXPECT_EQ(account->settings.count("sent"), 0u);
  EXPECT_EQ(string_entry(account->settings, "drafts"), "imap://ann@mail.example/Outgoing");
  EXPECT_EQ(account->get_mailbox_type("Outgoing"), "drafts");
  EXPECT_TRUE(account->set_mailbox_type("Outgoing", no_header_value));
  EXPECT_EQ(account->settings.count("drafts"), 0u);
}

} // namespace
} // namespace ks::test
