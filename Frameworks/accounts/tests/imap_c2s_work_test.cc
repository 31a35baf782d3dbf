// One batch of local changes becomes one queued action: what each operation
// puts into its action, where it cuts the batch, and what it leaves out.
#include "imap_account_test_support.h"

#include <accounts/imap_sent_uploads.h>
#include <foundation/path_file_ops.h>
#include <query/tags_manager.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;


class c2s_work : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    account = make_listed_account({ { "INBOX", entry() }, { "Work", entry() }, { "Archive", entry() } });
  }

  // A message stored through the whole add path, with its own text.
  std::int32_t stored(std::map<std::string, std::string> const& fields, std::string const& text = "Subject: s\n\nBody.\n")
  {
    database::coalesce_t const scope(*database, "test");
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    for(auto const& [field, value] : fields)
      parsed->set_header(field, value);
    return database->coalesced_add_message(parsed, database::add_none);
  }
  std::int32_t with_columns(std::int32_t id, std::map<std::string, std::string> const& fields)
  {
    message(id, fields);
    return id;
  }
  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }
  std::shared_ptr<imap_action_t> action(std::string const& key) { return account->queued_action(key); }
  // Ends the running action of the key, so that the next one starts.
  void done(std::string const& key) { account->finish(key); }

  std::shared_ptr<scripted_imap_account_t> account;
};

TEST(c2s_batch_size, the_batch_keeps_its_smallest_ids_up_to_the_size)
{
  temp_home_t const home;
  vez::defaults::reset();
  struct case_t {
    std::optional<std::int32_t> size;
    std::size_t kept;
  };
  for(case_t const& c : std::vector<case_t>{ { std::nullopt, 100 }, { 7, 7 }, { -1, 250 }, { 0, 1 }, { 300, 250 } })
  {
    if(c.size)
      vez::defaults::set("KsIMAPBatchSize", *c.size);
    else
      vez::defaults::remove("KsIMAPBatchSize");
    id_set_t batch;
    for(std::int32_t id = 1000; id < 1250; ++id)
      batch.insert(id);
    reduce_set(batch);
    ASSERT_EQ(batch.size(), c.kept) << (c.size ? *c.size : 100);
    EXPECT_EQ(*batch.begin(), 1000);
    EXPECT_EQ(*std::prev(batch.end()), 1000 + std::int32_t(c.kept) - 1) << "the smallest ids stay";
  }
  vez::defaults::reset();
}

// Deletions at the current place carry UIDs and sizes; at the old place
// the old UIDs without sizes. Both name the Message-IDs.
TEST_F(c2s_work, deletions_carry_their_uids_and_are_cut_to_the_batch_size)
{
  id_set_t batch;
  for(std::int32_t id = 10; id < 260; ++id)
  {
    with_columns(id, { { "#source", work_url }, { "#uid", std::to_string(id + 1) + "x" }, { "#imap-size", " 42" },
      { "message-id", "<" + std::to_string(id) + "@a>" } });
    batch.insert(id);
  }
  account->delete_current_messages(batch);
  ASSERT_EQ(batch.size(), 100u);
  EXPECT_EQ(*std::prev(batch.end()), 109);
  auto current = action("Work");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->kind, action_kind::delete_messages);
  EXPECT_TRUE(current->current_location);
  ASSERT_EQ(current->uid_sizes.size(), 100u);
  EXPECT_EQ(current->uid_sizes[0], (std::pair<std::uint32_t, std::uint32_t>(11, 42))) << "leading digits of the UID";
  EXPECT_EQ(current->message_id_headers[1], "<11@a>");
  done("Work");

  std::int32_t const moved = with_columns(300, { { "#source", archive_url }, { "#uid", "3" }, { "#old-source", work_url },
    { "#old-uid", "77" }, { "#imap-size", "900" } });
  id_set_t old_batch{ moved };
  account->delete_old_messages(old_batch);
  auto old = action("Work");
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(old->current_location);
  EXPECT_THAT(old->uid_sizes, ElementsAre(std::pair<std::uint32_t, std::uint32_t>(77, 0)));
  EXPECT_EQ(old->message_id_headers, std::vector<std::string>{ no_header_value });
}

TEST_F(c2s_work, one_flag_action_stores_one_change_on_a_run_of_messages)
{
  struct case_t {
    char const* server;
    char const* local;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    char const* local_after;
  };
  std::vector<case_t> const cases = {
    { "", "\\Flagged \\Seen", { "\\Flagged", "\\Seen" }, {}, "\\Flagged \\Seen" },
    { "\\Seen $Work", "\\Answered", { "\\Answered" }, { "$Work", "\\Seen" }, "\\Answered" },
    // The same flag in another case is no change.
    { "\\Seen", "\\seen", {}, {}, "\\seen" },
    // The server's Recent is kept locally and never stored.
    { "\\Recent \\Seen", "\\Seen", {}, {}, "\\Recent \\Seen" },
  };
  std::int32_t id = 10;
  for(case_t const& c : cases)
  {
    ++id;
    with_columns(id, { { "#source", work_url }, { "#uid", std::to_string(id) }, { "#server-flags", c.server },
      { "#flags", c.local }, { "#imap-size", "5" } });
    id_set_t batch{ id };
    account->store_flags(batch);
    auto stored = action("Work");
    ASSERT_NE(stored, nullptr) << c.local;
    EXPECT_EQ(stored->kind, action_kind::store_flags);
    EXPECT_EQ(stored->flags_to_add, c.add) << c.server << " / " << c.local;
    EXPECT_EQ(stored->flags_to_remove, c.remove) << c.server << " / " << c.local;
    EXPECT_THAT(stored->uid_sizes, ElementsAre(std::pair<std::uint32_t, std::uint32_t>(id, 5)));
    EXPECT_TRUE(stored->labels_to_add.empty());
    EXPECT_EQ(header(id, "#flags"), c.local_after);
    done("Work");
  }

  // A run ends at the first message with another change.
  with_columns(31, { { "#source", work_url }, { "#uid", "1" }, { "#server-flags", "" }, { "#flags", "\\Flagged" } });
  with_columns(32, { { "#source", work_url }, { "#uid", "2" }, { "#server-flags", "" }, { "#flags", "\\flagged" } });
  with_columns(33, { { "#source", work_url }, { "#uid", "3" }, { "#server-flags", "" }, { "#flags", "\\Flagged \\Seen" } });
  with_columns(34, { { "#source", work_url }, { "#uid", "4" }, { "#server-flags", "" }, { "#flags", "\\Flagged" } });
  id_set_t batch{ 31, 32, 33, 34 };
  account->store_flags(batch);
  EXPECT_EQ(batch, (id_set_t{ 31 })) << "the text of a flag is compared exactly between messages";
  EXPECT_EQ(action("Work")->message_ids, std::vector<std::int32_t>{ 31 });
  done("Work");

  // A message without local flags takes the server's and sends nothing.
  with_columns(40, { { "#source", work_url }, { "#uid", "9" }, { "#server-flags", "\\Seen" } });
  id_set_t lone{ 40 };
  stderr_capture_t const capture;
  account->store_flags(lone);
  EXPECT_TRUE(lone.empty());
  EXPECT_EQ(action("Work"), nullptr);
  EXPECT_EQ(header(40, "#flags"), "\\Seen");
  EXPECT_EQ(header(40, "#server-flags"), no_header_value);
}

TEST_F(c2s_work, a_copy_names_its_destination_and_the_message_ids_of_its_old_uids)
{
  with_columns(10, { { "#source", archive_url }, { "#old-source", work_url }, { "#old-uid", "5" }, { "#imap-size", "70" },
    { "message-id", "<long-enough@example.org>" } });
  with_columns(11, { { "#source", archive_url }, { "#old-source", work_url }, { "#old-uid", "6" }, { "message-id", "<ab>" } });
  with_columns(12, { { "#source", archive_url }, { "#old-source", work_url }, { "#old-uid", "7" } });
  // A sender's Message-ID short enough for the note: an escape sequence
  // that would clear the terminal reading standard error.
  with_columns(13, { { "#source", archive_url }, { "#old-source", work_url }, { "#old-uid", "8" }, { "message-id", "<\x1b[2J>" } });
  id_set_t batch{ 10, 11, 12, 13 };
  stderr_capture_t const capture;
  account->copy_messages(batch);
  auto copy = action("Work");
  ASSERT_NE(copy, nullptr) << "queued under the mailbox it copies out of";
  EXPECT_EQ(copy->kind, action_kind::copy_messages);
  EXPECT_EQ(copy->destination_mailbox, "Archive");
  EXPECT_TRUE(copy->destination_known);
  EXPECT_THAT(copy->uid_sizes, ElementsAre(std::pair<std::uint32_t, std::uint32_t>(5, 70),
    std::pair<std::uint32_t, std::uint32_t>(6, 0), std::pair<std::uint32_t, std::uint32_t>(7, 0),
    std::pair<std::uint32_t, std::uint32_t>(8, 0)));
  EXPECT_EQ(copy->message_id_by_old_uid,
    (std::map<std::uint32_t, std::string>{ { 5, "long-enough@example.org" }, { 6, "ab" }, { 7, "" }, { 8, "\x1b[2J" } }));
  EXPECT_THAT(capture.text(), HasSubstr("Note: Trying to copy message 11 with Message-ID: 'ab'\n"));
  EXPECT_THAT(capture.text(), HasSubstr("Note: Trying to copy message 12 with Message-ID: ''\n"));
  EXPECT_THAT(capture.text(), HasSubstr("Note: Trying to copy message 13 with Message-ID: '\\x1B[2J'\n"));
  EXPECT_EQ(capture.text().find('\x1b'), std::string::npos);
  done("Work");

  // Without a place to copy to, nothing is queued and the account fails.
  with_columns(20, { { "#old-source", work_url }, { "#old-uid", "8" } });
  id_set_t nowhere{ 20 };
  account->copy_messages(nowhere);
  EXPECT_EQ(action("Work"), nullptr);
  EXPECT_THAT(capture.text(), HasSubstr("IMAP mailbox problem (): No destination mailbox exists"));
  EXPECT_FALSE(account->is_online());
}

TEST_F(c2s_work, verification_fetches_each_uid_once)
{
  with_columns(10, { { "#source", work_url }, { "#uid", "9" }, { "#verify", "yes" } });
  with_columns(11, { { "#source", work_url }, { "#uid", "4" }, { "#verify", "yes" } });
  with_columns(12, { { "#source", work_url }, { "#uid", "9" }, { "#verify", "yes" } });
  account->verify_messages(id_set_t{ 10, 11, 12 });
  auto fetch = action("Work");
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->kind, action_kind::fetch_bodies);
  EXPECT_THAT(fetch->uid_sizes,
    ElementsAre(std::pair<std::uint32_t, std::uint32_t>(4, 0), std::pair<std::uint32_t, std::uint32_t>(9, 0)));
  EXPECT_EQ(fetch->message_ids, (std::vector<std::int32_t>{ 10, 11, 12 }));
}

// An upload carries private copies of the texts, up to a little over
// 100,000 bytes, with the flags to set; the messages lose their UID.
TEST_F(c2s_work, an_upload_carries_private_copies_up_to_its_byte_limit)
{
  std::string const big = "Subject: big\n\n" + std::string(60000 - 15, 'x') + "\n";
  ASSERT_EQ(big.size(), 60000u);
  std::int32_t const first = stored({ { "#source", archive_url }, { "#uid", "*" }, { "#flags", "\\Seen \\Recent" },
    { "#draft-edition", "3" } }, big);
  std::int32_t const second = stored({ { "#source", archive_url }, { "#uid", "*" } }, big);
  std::int32_t const third = stored({ { "#source", archive_url }, { "#uid", "*" }, { "#flags", "" } }, big);
  id_set_t batch{ first, second, third };
  stderr_capture_t const capture;
  account->add_messages(batch);
  EXPECT_EQ(batch, (id_set_t{ first, second })) << "120,000 bytes were in before the third";
  auto upload = action("Archive");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->kind, action_kind::append_messages);
  EXPECT_EQ(upload->message_ids, (std::vector<std::int32_t>{ first, second }));
  EXPECT_TRUE(upload->destination_known);
  EXPECT_FALSE(upload->look_for_earlier_uploads);
  ASSERT_EQ(upload->messages_to_append.size(), 2u);
  body_part_t& body = *upload->messages_to_append[0];
  EXPECT_EQ(body.unique_id, first);
  EXPECT_EQ(std::string(body.header_begin, body.body_end), big);
  EXPECT_EQ(body.get_header("#flags", ""), "\\Seen");
  EXPECT_EQ(body.get_header("#imap-keywords", ""), "\\Seen");
  EXPECT_EQ(body.get_header("#draft-edition", ""), "3");
  EXPECT_NE(&body, database->body_part_ptr_for_msg(first, false).get()) << "a copy, not the stored tree";
  EXPECT_EQ(header(first, "#uid"), no_header_value);
  EXPECT_EQ(header(third, "#uid"), "*") << "not taken, not changed";
  // It goes out once its ids are in the record on the disk: the connection
  // waits for that before the first APPEND.
  ASSERT_TRUE(upload->before_upload);
  EXPECT_TRUE(upload->before_upload());
  EXPECT_EQ(path::content(account->sent_uploads().file()),
    std::to_string(first) + "\n" + std::to_string(second) + "\n");
  // Without flags it goes up with none, and the store learns it has none.
  EXPECT_THAT(capture.text(),
    HasSubstr("Warning: No flags headers exists for message to be uploaded " + std::to_string(second)));
  EXPECT_EQ(header(second, "#flags"), "");
  EXPECT_EQ(upload->messages_to_append[1]->get_header("#imap-keywords", "?"), "");

  // A single large message goes alone.
  done("Archive");
  std::string const huge = "Subject: huge\n\n" + std::string(200000, 'y') + "\n";
  std::int32_t const alone = stored({ { "#source", archive_url }, { "#flags", "" } }, huge);
  std::int32_t const after = stored({ { "#source", archive_url }, { "#flags", "" } });
  id_set_t one{ alone, after };
  account->add_messages(one);
  EXPECT_EQ(one, id_set_t{ alone });
}

// A message with no text of its own never goes: it is left out alone and
// marked, so that it is not planned again; the others of the batch go.
TEST_F(c2s_work, messages_that_must_not_be_uploaded_are_left_out_alone)
{
  std::int32_t const good = stored({ { "#source", archive_url }, { "#flags", "" } });
  // A placeholder stored for a message the server never delivered.
  std::int32_t const placeholder = stored({ { "#source", archive_url }, { "#flags", "" } },
    "X-Kestrion-Dummy-Message: missing\nSubject: s\n\nThe message could not be fetched.\n");
  std::int32_t const dummy = stored({ { "#source", archive_url }, { "#flags", "" }, { "#dummy-message", "yes" } });
  std::int32_t const unresolved = stored({ { "#source", archive_url }, { "#flags", "" },
    { "security-generation-detail", "[{\"text\":\"not encrypted\"}]" } });
  std::int32_t const last = stored({ { "#source", archive_url }, { "#flags", "" } });
  id_set_t batch{ good, placeholder, dummy, unresolved, last };
  stderr_capture_t const capture;
  account->add_messages(batch);
  EXPECT_EQ(batch, (id_set_t{ good, last }));
  auto upload = action("Archive");
  ASSERT_NE(upload, nullptr);
  ASSERT_EQ(upload->messages_to_append.size(), 2u);
  EXPECT_EQ(upload->messages_to_append[1]->unique_id, last);
  for(std::int32_t const id : { placeholder, dummy })
  {
    EXPECT_NE(header(id, "#imap-protocol-error"), no_header_value) << id;
    EXPECT_TRUE(database->msgs->contains(id)) << "the message itself stays";
  }
  EXPECT_THAT(capture.text(), HasSubstr("Error: Trying to add dummy message to a mailbox (message never fetched or "
                                        "disappeared on disk). Mailbox: 'Archive'"));
  EXPECT_EQ(header(unresolved, "#imap-protocol-error"), no_header_value) << "kept back, not refused";
  EXPECT_THAT(capture.text(), Not(HasSubstr("Error: Trying to add dummy message to a mailbox (message never fetched or "
                                            "disappeared on disk). Mailbox: 'Archive' (message " + std::to_string(unresolved))));

  // Only unusable messages: nothing is queued.
  done("Archive");
  id_set_t none{ unresolved };
  account->add_messages(none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(action("Archive"), nullptr);
}

// On Gmail a keyword that stands for a label goes as the label too: stored
// beside the flag, and uploaded as a label instead of a keyword.
TEST_F(c2s_work, gmail_label_keywords_go_as_labels)
{
  account->state["is_gimap"] = true;
  tags::manager_t tags(database);
  tags.add_tag("Work");
  tags.update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  account->tags_manager = &tags;

  with_columns(10, { { "#source", work_url }, { "#uid", "4" }, { "#server-flags", "\\Seen" }, { "#flags", "\\Seen Work" } });
  id_set_t batch{ 10 };
  account->store_flags(batch);
  auto flag_store = action("Work");
  ASSERT_NE(flag_store, nullptr);
  EXPECT_EQ(flag_store->flags_to_add, std::vector<std::string>{ "Work" });
  EXPECT_EQ(flag_store->labels_to_add, std::vector<std::string>{ "Job" });
  EXPECT_TRUE(flag_store->labels_to_remove.empty());

  std::int32_t const id = stored({ { "#source", archive_url }, { "#flags", "\\Seen Work" } });
  id_set_t upload_batch{ id };
  account->add_messages(upload_batch);
  auto upload = action("Archive");
  ASSERT_NE(upload, nullptr);
  body_part_t& body = *upload->messages_to_append.at(0);
  EXPECT_EQ(body.get_header("#flags", ""), "\\Seen Work");
  EXPECT_EQ(body.get_header("#imap-keywords", ""), "\\Seen");
  EXPECT_EQ(body.get_header("#gm-label", ""), "Job");

  vez::defaults::set("KsGmailLabelsEnabled", false);
  done("Archive");
  id_set_t again{ id };
  account->add_messages(again);
  EXPECT_EQ(action("Archive")->messages_to_append.at(0)->get_header("#imap-keywords", ""), "\\Seen Work")
    << "labels switched off: the keyword goes as it is";
  account->tags_manager = nullptr;
}

// A message sent before whose UID never came back may be on the server:
// its next upload looks for it there first.
TEST_F(c2s_work, a_message_uploaded_again_is_looked_for_first)
{
  std::int32_t const id = stored({ { "#source", archive_url }, { "#flags", "" } });
  id_set_t batch{ id };
  account->add_messages(batch);
  EXPECT_FALSE(action("Archive")->look_for_earlier_uploads);
  done("Archive");
  id_set_t again{ id };
  account->add_messages(again);
  EXPECT_TRUE(action("Archive")->look_for_earlier_uploads);
}

} // namespace
} // namespace ks::test
