// Headers and flags of stored messages: the "#flags" token rules, the
// server-flag record, the "#uid" file attribute, ordering by value and the
// event trail.
#include "database_fixture.h"

#include <store/database_header_oracle.h>
#include <store/format_string_oracle.h>

#include <query/tags_manager.h>

#include <foundation/user_defaults.h>

#include <gmock/gmock.h>

using namespace ks::test;
using testing::ElementsAre;

namespace {

class database_flags_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
  void TearDown() override
  {
    vez::defaults::reset();
    database_test_t::TearDown();
  }
  // A stored message with the given "#flags" (no_header_value: none) and,
  // when not empty, a "#uid".
  int32_t message(std::string const& flags, std::string const& uid = "")
  {
    std::shared_ptr<body_part_t> part = make_message(plain_message("m" + std::to_string(++_count)));
    if(!uid.empty())
      part->set_header("#uid", uid);
    int32_t const id = store->add_message(part, database::add_none);
    store->set_column_value(id, "#flags", flags);
    return id;
  }
  // Counts the notifications "#flags" delivers.
  size_t watch_flags()
  {
    _flag_notes = 0;
    _watch = store->oracle_manager.oracle_for_persistent_header("#flags")->add_callback(
      [this](headers_change_t, std::shared_ptr<id_set_t const> const& ids) { _flag_notes += ids->size(); });
    return 0;
  }
  size_t flag_notes() const { return _flag_notes; }

private:
  int _count = 0;
  size_t _flag_notes = 0;
  std::shared_ptr<oracle_callback_base_t> _watch;
};

TEST_F(database_flags_test, tokens_are_split_on_runs_of_spaces_and_compared_without_case)
{
  int32_t const id = message("\\Seen  $Junk ");
  EXPECT_TRUE(store->get_flag_state(id, "$junk"));
  EXPECT_TRUE(store->get_flag_state(id, "\\SEEN"));
  EXPECT_FALSE(store->get_flag_state(id, "\\Flagged"));
  EXPECT_THAT(store->get_flags(id, false), ElementsAre("$Junk", "\\Seen"));
  // A token that only begins or ends with the flag is another one.
  int32_t const near = message("\\Seen2 x\\seen \\See");
  EXPECT_FALSE(store->get_flag_state(near, "\\Seen"));
  EXPECT_TRUE(store->get_flag_state(near, "\\see"));

  // Of two spellings of one flag the first is kept, and clearing either
  // spelling removes it.
  int32_t const twice = message("\\seen \\Seen");
  EXPECT_THAT(store->get_flags(twice, false), ElementsAre("\\seen"));
  EXPECT_TRUE(store->set_flag_state(twice, "\\SEEN", false));
  EXPECT_EQ(store->get_header_string(twice, "#flags"), "");
}

TEST_F(database_flags_test, a_change_is_stored_sorted_and_notified_only_when_something_changed)
{
  int32_t const id = message("\\Seen $Junk");
  watch_flags();
  {
    database::coalesce_t const scope(*store, "test");
    EXPECT_TRUE(store->set_flag_state(id, "\\Flagged", true));
  }
  EXPECT_EQ(store->get_header_string(id, "#flags"), "$Junk \\Flagged \\Seen");
  EXPECT_EQ(flag_notes(), 1u);

  watch_flags();
  {
    database::coalesce_t const scope(*store, "test");
    EXPECT_FALSE(store->set_flag_state(id, "\\flagged", true));
    EXPECT_FALSE(store->set_flag_state(id, "\\Deleted", false));
    EXPECT_FALSE(store->_set_flag_state(id, "$JUNK", true));
  }
  EXPECT_EQ(flag_notes(), 0u);
  EXPECT_EQ(store->get_header_string(id, "#flags"), "$Junk \\Flagged \\Seen");
}

TEST_F(database_flags_test, the_first_local_change_records_what_the_server_confirmed)
{
  int32_t const on_server = message("\\Seen", "17");
  EXPECT_TRUE(store->set_flag_state(on_server, "\\Flagged", true));
  EXPECT_EQ(store->get_header_string(on_server, "#server-flags"), "\\Seen");
  EXPECT_TRUE(store->set_flag_state(on_server, "\\Seen", false));
  EXPECT_EQ(store->get_header_string(on_server, "#server-flags"), "\\Seen");
  EXPECT_THAT(store->get_flags(on_server, true), ElementsAre("\\Seen"));

  // While it moves, the old location gets its own record.
  store->set_header(on_server, "#old-uid", "3");
  EXPECT_TRUE(store->set_flag_state(on_server, "$Junk", true));
  EXPECT_EQ(store->get_header_string(on_server, "#old-server-flags"), "\\Flagged");

  int32_t const local = message("\\Seen");
  EXPECT_TRUE(store->set_flag_state(local, "\\Flagged", true));
  EXPECT_FALSE(store->exists_header(local, "#server-flags"));

  // A column registered in place of "#uid" is the one the next change reads
  // (here it gives every message an id: its subject).
  oracle_manager_t& columns = store->oracle_manager;
  columns.add_oracle(new format_string_oracle_t(columns.database_path(), "#uid", "${subject}", &columns));
  EXPECT_TRUE(store->set_flag_state(local, "\\Seen", false));
  EXPECT_EQ(store->get_header_string(local, "#server-flags"), "\\Flagged \\Seen");

  // What a server reports replaces the value as it stands, with no record.
  int32_t const reported = message("", "18");
  store->set_flags_header(reported, "\\Seen \\Answered");
  EXPECT_EQ(store->get_header_string(reported, "#flags"), "\\Seen \\Answered");
  EXPECT_FALSE(store->exists_header(reported, "#server-flags"));
  EXPECT_TRUE(store->saving->tags_to_set().empty());
}

TEST_F(database_flags_test, a_message_without_flags_is_repaired_except_in_the_preview_mailbox)
{
  int32_t const id = message(no_header_value);
  stderr_capture_t capture;
  EXPECT_FALSE(store->get_flag_state(id, "\\Seen"));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: No flags headers exists for message " + std::to_string(id)));
  EXPECT_EQ(store->get_header_string(id, "#flags"), "");

  int32_t const preview = store->add_message(make_message(plain_message("preview"), database::temporary_source), database::temporary);
  store->set_column_value(preview, "#flags", no_header_value);
  EXPECT_FALSE(store->get_flag_state(preview, "\\Seen"));
  EXPECT_FALSE(store->exists_header(preview, "#flags"));

  int32_t const unflagged = message(no_header_value, "5");
  EXPECT_TRUE(store->set_flag_state(unflagged, "\\Seen", true));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Old flags for message " + std::to_string(unflagged) + " was empty"));
  EXPECT_EQ(store->get_header_string(unflagged, "#server-flags"), "");
}

TEST_F(database_flags_test, the_uid_attribute_follows_the_column)
{
  int32_t const id = message("");
  save();
  store->set_header(id, "#uid", "4711");
  std::string const file = store->saving->absolute_path(store->get_filepath_for_source(id, false));
  auto const& attributes = store->saving->attributes_to_set();
  ASSERT_TRUE(attributes.contains(file));
  std::string value;
  EXPECT_TRUE(plist::get_key_path(attributes.at(file), "com.zorvath.Kestrion.#uid", value));
  EXPECT_EQ(value, "4711");

  store->clear_header(id, "#uid");
  EXPECT_TRUE(plist::get_key_path(store->saving->attributes_to_set().at(file), "com.zorvath.Kestrion.#uid", value));
  EXPECT_EQ(value, no_header_value);
  EXPECT_FALSE(store->exists_header(id, "#uid"));
}

TEST_F(database_flags_test, sorting_by_date_and_the_greatest_value)
{
  int32_t const a = message("");
  int32_t const b = message("");
  int32_t const c = message("");
  int32_t const undated = message("");
  store->set_header(a, "#date", "2026-03-01");
  store->set_header(b, "#date", "2026-01-01");
  store->set_header(c, "#date", "2026-03-01");
  store->clear_header(undated, "#date");

  std::vector<int32_t> const sorted = store->sort(id_set_t{ a, b, undated });
  EXPECT_THAT(sorted, ElementsAre(undated, b, a));

  // Ties keep the smaller id; an undated message is never the newest.
  EXPECT_EQ(store->find_greatest_value(id_set_t{ a, b, c, undated }, "#date"), a);
  EXPECT_EQ(store->find_greatest_value(id_set_t{ b, undated }, "#date"), b);
  EXPECT_EQ(store->find_greatest_value(id_set_t{ undated }, "#date"), undated);
  EXPECT_EQ(store->find_greatest_value(id_set_t{}, "#date"), -1);
}

TEST_F(database_flags_test, the_event_trail_is_kept_only_while_tracking_and_never_saved)
{
  int32_t const id = message("");
  store->add_event(id, "Ignored");
  EXPECT_FALSE(store->oracle_manager.oracle_for_field_string("##event")->exists_header(id));

  vez::defaults::register_defaults({ { "KsTrackDatabaseEvents", true } });
  store->add_event(id, "Received UID");
  store->add_event(id, "Cancelled move");
  std::vector<std::string> events;
  store->oracle_manager.oracle_for_field_string("##event")->apply_no_return(id, [&](header_string_t const& value) {
    events.push_back(value.to_string());
  }, 0);
  std::string const description = store->string_for_body_part(id);
  EXPECT_THAT(events, ElementsAre("        Received UID: " + description, "      Cancelled move: " + description));

  reopen();
  EXPECT_FALSE(store->oracle_manager.oracle_for_field_string("##event")->exists_header(id));
}

TEST_F(database_flags_test, a_changed_tag_flag_rewrites_the_file_tags_when_asked)
{
  vez::defaults::register_defaults({ { "KsMapTagsToFilesystem", true } });
  tags::manager_t tags(std::shared_ptr<database_t>(store.get(), [](database_t*) { }));
  store->tags_manager = &tags;
  tags.add_tag("Work");
  ASSERT_TRUE(tags.is_tag("work"));
  int32_t const id = message("\\Seen $other");
  save();
  EXPECT_TRUE(store->set_flag_state(id, "\\Flagged", true));
  EXPECT_TRUE(store->saving->tags_to_set().empty());
  EXPECT_TRUE(store->set_flag_state(id, "Work", true));
  std::string const file = store->saving->absolute_path(store->get_filepath_for_source(id, false));
  ASSERT_TRUE(store->saving->tags_to_set().contains(file));
  plist::array_t const& written = store->saving->tags_to_set().at(file);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::get<std::string>(written[0]), "Work");
  store->tags_manager = nullptr;
}

TEST_F(database_flags_test, fatal_contract_breaches)
{
  int32_t const id = message("");
  std::string const number = std::to_string(id);
  EXPECT_DEATH(store->_set_flag_state(id, no_header_value, true), testing::HasSubstr("Fatal: Non-existing flag provided (" + number + "): 1"));
  EXPECT_DEATH(store->get_flags(id, true), testing::HasSubstr("Fatal: No #server-flags available (" + number + "). Exists: 0"));
  EXPECT_DEATH(
    {
      vez::defaults::register_defaults({ { "KsInvariantChecksEnabled", true } });
      vez::application_t::reset();
      store->get_header_string(-5, "subject");
    },
    testing::HasSubstr("Fatal: Oracles do not contain information for temporary ids (subject, -5)"));
}

} // namespace
