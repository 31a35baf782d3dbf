// Moving messages: what the store holds afterwards is what the
// client-to-server work reads ("#source", "#uid", the old location), so the
// tests look at those columns, the UID index and the account's pending
// deletions.
#include "moving_fixture.h"

#include <accounts/imap_mailbox.h>

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

TEST_F(moving_test_t, a_server_message_keeps_its_old_location_until_the_server_moved_it)
{
  start_with_account();
  int32_t const id = add_message("plan", inbox, { { "#uid", "12" }, { "#flags", "\\Seen" }, { "#server-flags", "\\Seen \\Flagged" } });
  on_server(id, inbox, 12);

  controller->move_message(id, archive, false);
  EXPECT_EQ(header(id, "#source"), archive);
  EXPECT_EQ(header(id, "#uid"), no_header_value);
  EXPECT_EQ(header(id, "#old-source"), inbox);
  EXPECT_EQ(header(id, "#old-uid"), "12");
  EXPECT_EQ(header(id, "#server-flags"), no_header_value);
  EXPECT_EQ(header(id, "#old-server-flags"), "\\Seen \\Flagged");
  EXPECT_TRUE(candidates()->contains(id));
  EXPECT_THAT(controller->database->get_filepath_for_source(id, false), HasSubstr("/Archive.mailbox/")) << "the file goes along";
  // The index agrees: no current copy in the inbox, an old one.
  uid::uid_values_t& index = *manager()->uid_values;
  EXPECT_FALSE(index.update_message_location(1, id, std::string(), 0, inbox, 0, 12, false));
  EXPECT_TRUE(index.update_message_location(1, id, inbox, 0, std::string(), 0, 12, false));
  ASSERT_TRUE(index.update_message_location(1, id, inbox, 12, std::string(), 0, 12, false)); // as it was

  // Moved on before the server caught up: the first old place stays, the
  // copy made by a move in between is deleted.
  with_columns(id, { { "#uid", "40" }, { "#source", archive } });
  ASSERT_TRUE(index.update_message_location(1, id, std::string(), 0, archive, 40, 40, false));
  controller->move_message(id, trash, false);
  EXPECT_EQ(header(id, "#source"), trash);
  EXPECT_EQ(header(id, "#old-source"), inbox);
  EXPECT_EQ(header(id, "#old-uid"), "12");
  ASSERT_NE(account()->mailbox_object("Archive"), nullptr);
  EXPECT_TRUE(account()->uids_to_expunge("Archive").contains(40));
}

// What a move changes, by where the message is on the servers.
TEST_F(moving_test_t, what_a_move_records_depends_on_the_server_copy)
{
  start_with_account();
  struct case_t {
    char const* name;
    std::map<std::string, std::string> columns;
    char const* target;
    bool reupload;
    // Expected afterwards; null: missing.
    char const* source;
    char const* uid;
    char const* old_uid;
    char const* server_flags;
    char const* stale;
  };
  case_t const cases[] = {
    { "never uploaded", { { "#uid", "*" }, { "#server-flags", "\\Seen" } }, archive, false, archive, nullptr, nullptr, nullptr, nullptr },
    { "onto its own mailbox", { { "#uid", "7" }, { "#server-flags", "\\Seen" } }, inbox, false, inbox, "7", nullptr, "\\Seen", nullptr },
    { "a fresh upload in place", { { "#uid", "8" } }, inbox, true, inbox, "*", "8", nullptr, "yes" },
    { "to a place the store has none for", { { "#uid", "9" } }, "file:///Local/Old", false, inbox, "9", nullptr, nullptr, nullptr },
    { "to an unknown keyword", { { "#uid", "10" } }, "nonsense", false, inbox, "10", nullptr, nullptr, nullptr },
    { "waiting to be expunged", { { "#uid", "11" }, { "#imap-expunge", "yes" } }, archive, false, inbox, "11", nullptr, nullptr, nullptr },
  };
  auto const expect = [&](int32_t id, char const* field, char const* value) {
    EXPECT_EQ(header(id, field), value ? value : no_header_value) << field;
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = add_message(c.name, inbox, c.columns);
    if(std::string const uid = header(id, "#uid"); uid != "*")
      on_server(id, inbox, std::stoul(uid));
    controller->move_message(id, c.target, c.reupload);
    expect(id, "#source", c.source);
    expect(id, "#uid", c.uid);
    expect(id, "#old-uid", c.old_uid);
    expect(id, "#server-flags", c.server_flags);
    expect(id, "#old-source-stale", c.stale);
  }
}

TEST_F(moving_test_t, junk_keywords_follow_moves_into_and_out_of_junk)
{
  start_with_account();
  struct case_t {
    char const* from;
    char const* to;
    char const* flags;
    char const* expected;
  };
  case_t const cases[] = {
    { inbox, junk, "\\Seen", "$Junk \\Seen" },
    { junk, inbox, "$Junk \\Seen", "$NotJunk \\Seen" },
    { junk, archive, "$Junk", "$NotJunk" },
    { junk, trash, "$Junk", "$Junk" },
    { inbox, archive, "$Junk", "$Junk" },
    // The controller's flag rules keep the other junk keywords consistent.
    { inbox, junk, "$NotJunk NonJunk", "$Junk" },
    { junk, inbox, "$Junk $Phishing Junk", "$NotJunk" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    int32_t const id = add_message("junk", c.from, { { "#uid", "*" }, { "#flags", c.flags } });
    controller->move_message(id, c.to, false);
    EXPECT_EQ(header(id, "#flags"), c.expected);
  }
}

TEST_F(moving_test_t, targets_resolve_to_mailboxes_of_the_message_account)
{
  start_with_account();
  int32_t const from_junk = add_message("from-junk", archive, { { "#old-source", junk }, { "#old-uid", "3" } });
  int32_t const from_archive = add_message("from-archive", trash, { { "#old-source", archive }, { "#old-uid", "4" } });
  int32_t const never_moved = add_message("never-moved", archive);
  std::string const projects = std::string(account_url) + "/Projects";
  struct case_t {
    int32_t id;
    std::string target;
    std::string expected;
  };
  case_t const cases[] = {
    { from_junk, "previous", junk },
    { from_junk, "previousOrInbox", inbox },
    { from_archive, "previousOrInbox", archive },
    { never_moved, "previousOrInbox", inbox },
    { never_moved, "previous", no_header_value },
    { never_moved, "trash", trash },
    { never_moved, "junk", junk },
    { never_moved, projects, projects },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(controller->resolve_source(c.id, c.target), c.expected);
  }
  EXPECT_TRUE(manager()->exists_mailbox(projects, true)) << "a mailbox named as target is made";
  EXPECT_TRUE(manager()->is_created(projects));
}

// A batch looks the standard mailbox up once per mailbox its messages are
// in, and every change reaches the queries when the batch ends.
TEST_F(moving_test_t, a_batch_asks_for_the_standard_mailbox_once_and_reports_once)
{
  start_with_account();
  id_set_t ids;
  {
    database::coalesce_t const scope(*controller->database, "test");
    for(int n = 0; n < 300; ++n)
    {
      std::string const mailbox = n % 3 == 0 ? archive : inbox;
      int32_t const id = add_message_in_scope("batch" + std::to_string(n), mailbox);
      controller->database->set_header(id, "#uid", std::to_string(n + 1));
      on_server(id, mailbox, n + 1);
      ids.insert(id);
    }
  }
  ASSERT_FALSE(candidates()->contains(*ids.begin()));
  int updates = 0;
  candidates()->add_report_change_callback("test", [&](auto const&, auto const&) { ++updates; }, query::query_t::deferred_callback);
  counting()->lookups = 0;
  controller->move_messages(ids, "trash");
  candidates()->remove_report_change_callback("test", query::query_t::deferred_callback);
  EXPECT_EQ(counting()->lookups, 2) << "once per source mailbox";
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(controller->standard_mailbox_cache.empty());
  EXPECT_TRUE(controller->mailbox_type_cache.empty());
  EXPECT_FALSE(controller->source_cache_enabled);
  for(int32_t const id : ids)
    ASSERT_EQ(header(id, "#source"), trash) << id;
}

TEST_F(moving_test_t, exchange_placeholders_are_not_moved)
{
  start_with_account();
  struct case_t {
    char const* from;
    bool moved;
  };
  case_t const cases[] = {
    { "Microsoft Exchange Server", false },
    { "Microsoft Exchange Server <exchange@example.com>", true },
    { "Anna <anna@example.com>", true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.from);
    int32_t const id = add_message("exchange", inbox, { }, c.from);
    stderr_capture_t const capture;
    controller->move_message(id, archive, false);
    EXPECT_EQ(header(id, "#source"), c.moved ? archive : inbox);
    EXPECT_EQ(capture.text().find("Warning: Kestrion does not allow moving"), c.moved ? std::string::npos : 0);
  }
  int32_t const id = add_message("exchange", inbox, { }, "Microsoft Exchange Server");
  defaults_t const off({ { "KsDisableExchangeSafetyCatch", true } });
  controller->move_message(id, archive, false);
  EXPECT_EQ(header(id, "#source"), archive);
}

TEST_F(moving_test_t, a_cancelled_move_goes_back_unless_the_new_copy_exists)
{
  start_with_account();
  int32_t const id = add_message("plan", inbox, { { "#uid", "12" }, { "#server-flags", "\\Seen" } });
  on_server(id, inbox, 12);
  controller->move_message(id, archive, false);
  controller->move_message(id, trash, false);

  controller->cancel_move_or_add_message(id);
  EXPECT_EQ(header(id, "#source"), inbox);
  EXPECT_EQ(header(id, "#uid"), "12");
  EXPECT_EQ(header(id, "#old-source"), no_header_value);
  EXPECT_EQ(header(id, "#old-uid"), no_header_value);
  EXPECT_EQ(header(id, "#server-flags"), "\\Seen");
  EXPECT_EQ(header(id, "#old-server-flags"), no_header_value);
  // The index has the copy in the inbox as current again.
  EXPECT_TRUE(manager()->uid_values->update_message_location(1, id, std::string(), 0, inbox, 0, 12, false));

  // The new copy is on the server: the move has happened, nothing goes back.
  int32_t const done = add_message("done", archive, { { "#uid", "5" }, { "#old-source", inbox }, { "#old-uid", "13" } });
  controller->cancel_move_message(done);
  EXPECT_EQ(header(done, "#source"), archive);
  EXPECT_EQ(header(done, "#old-uid"), "13");

  // Never on a server: the upload stops being offered; the message stays.
  int32_t const upload = add_message("upload", archive, { { "#uid", "*" } });
  EXPECT_TRUE(candidates()->contains(upload));
  controller->cancel_move_or_add_message(upload);
  EXPECT_EQ(header(upload, "#source"), archive);
  EXPECT_FALSE(candidates()->contains(upload));
  EXPECT_TRUE(controller->database->msgs->contains(upload));
  // Moving it again is a new attempt.
  controller->move_message(upload, inbox, false);
  EXPECT_TRUE(candidates()->contains(upload));
}

TEST_F(moving_test_t, a_message_not_yet_registered_only_changes_its_place)
{
  start_with_account();
  std::string const text = "Subject: new\n\nHello.\n";
  std::vector<char> bytes(text.begin(), text.end());
  std::shared_ptr<body_part_t> message = copy_body_part(bytes);
  message->set_header("#source", inbox);
  int32_t const id = controller->database->add_message(message, database::temporary);
  ASSERT_TRUE(controller->database->is_part_of_new_msgs(id));
  controller->move_message(id, archive, false);
  EXPECT_EQ(header(id, "#source"), archive);
  EXPECT_EQ(header(id, "#old-source"), no_header_value);

  stderr_capture_t const capture;
  controller->move_message(999999, archive, false);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Attempt to move message which does not exist (999999)"));
  EXPECT_EQ(header(999999, "#source"), no_header_value);
}

} // namespace
} // namespace ks::test
