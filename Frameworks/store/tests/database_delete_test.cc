// Deleting messages: marked and out of every query at once, removed one
// message per turn of the main queue, greatest id first; repeated requests
// and restarts in between.
#include "database_fixture.h"

#include <store/database_header_oracle.h>

#include <query/query.h>

#include <foundation/path.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <unistd.h>

using namespace ks::test;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Opens the store in SetUp, so each test body begins with a running database. A deletion has two
// halves here: delete_messages_with_delay marks and returns, and the removal itself happens while
// the test turns the main queue, so the state between the two can be inspected.
class database_delete_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
  // Turns the main queue until `done` or 10 s.
  template <typename F>
  void pump_until(F done)
  {
    // The result is dropped, so running out of time does not fail a test here; the expectations
    // after the call do.
    vez::dispatch::main_loop::pump_until(done, std::chrono::seconds(10));
  }
  void pump_until_removed()
  {
    // Both conditions count: no message is marked any longer, and no further turn is scheduled, so
    // a test may check delete_timer right afterwards.
    pump_until([&] { return store->deleted_msgs->current_result().empty() && !store->delete_timer; });
  }
  // The stored fields holding a value of the id.
  std::vector<std::string> fields_with_values(int32_t id)
  {
    std::vector<std::string> fields;
    // Walks the header names found in the database file itself. A name without an oracle is
    // skipped, and an empty result means that no listed field holds a value of the id.
    for(std::string const& name : store->oracle_manager.all_header_names(store->oracle_manager.database_path()))
    {
      database_header_oracle_t* const column = store->oracle_manager.oracle_for_persistent_header(name);
      if(column && column->exists_header(id))
        fields.push_back(name);
    }
    return fields;
  }
};

TEST_F(database_delete_test, messages_leave_every_query_at_once_and_go_one_per_turn_greatest_first)
{
  int32_t const first = add(plain_message("first"));
  int32_t const second = add(three_part_message);
  query::query_t* const query = store->query_manager.query_for_query_string("from ~ 'anna'");
  // Both messages have to be in the query before the deletion, or the empty set below would prove
  // nothing.
  ASSERT_EQ(query->current_set().size(), 2u);
  save();

  // An empty request has nothing to remove and must not start the timer.
  store->delete_messages_with_delay(id_set_t{});
  EXPECT_FALSE(store->delete_timer);

  store->delete_messages_with_delay(id_set_t{ first, second });
  // No turn of the queue has run yet: the marking alone takes the messages out of the live query,
  // msgs and parts.
  EXPECT_TRUE(query->current_set().empty());
  EXPECT_TRUE(store->msgs->current_result().empty());
  EXPECT_TRUE(store->parts->current_result().empty());
  EXPECT_THAT(ids_of(store->deleted_msgs), ElementsAre(first, second));
  // One part of the plain message plus four of the other (its root and three parts, second to
  // second + 3) make 5.
  EXPECT_EQ(store->deleted_parts->current_result().size(), 5u);
  EXPECT_TRUE(store->delete_timer);

  // Stops half way, with one message removed. Since second has the greater id it goes first, while
  // first keeps its mark, its values and a running timer.
  pump_until([&] { return store->deleted_msgs->current_result().size() == 1; });
  EXPECT_THAT(ids_of(store->deleted_msgs), ElementsAre(first));
  EXPECT_THAT(ids_of(store->deleted_parts), ElementsAre(first));
  EXPECT_TRUE(fields_with_values(second).empty());
  // An inner part loses its values in the same turn as its root, not in a later one.
  EXPECT_TRUE(fields_with_values(second + 2).empty());
  EXPECT_FALSE(fields_with_values(first).empty());
  EXPECT_TRUE(store->delete_timer);

  pump_until_removed();
  EXPECT_TRUE(ids_of(store->deleted_parts).empty());
  EXPECT_TRUE(fields_with_values(first).empty());
}

TEST_F(database_delete_test, every_value_of_every_part_and_the_file_go)
{
  std::shared_ptr<body_part_t> message = make_message(three_part_message);
  // Adds a value that is not part of the message text, so the removal has to clear such a field as
  // well.
  message->set_header("#flags", "\\Seen");
  int32_t const id = store->add_message(message, database::add_none);
  save();
  std::string const file = file_of(id);
  // Both names are taken while the message is still stored, for the checks after its removal.
  std::string const relative = store->get_filepath_for_source(id, false);
  ASSERT_TRUE(path::exists(file));
  for(int32_t part = id; part <= id + 3; ++part)
    ASSERT_FALSE(fields_with_values(part).empty()) << part;
  ASSERT_TRUE(store->oracle_manager.oracle_for_persistent_header("subject#lc")->exists_header(id));

  store->delete_messages_with_delay(id_set_t{ id });
  pump_until_removed();
  for(int32_t part = id; part <= id + 3; ++part)
    EXPECT_THAT(fields_with_values(part), ElementsAre()) << part;
  EXPECT_TRUE(store->body_parts.empty());
  EXPECT_TRUE(store->mapped_files.empty());
  // Removal only registers the file with the pending save; the file leaves the disk when save()
  // runs.
  ASSERT_TRUE(store->saving->files_to_write().contains(store->saving->absolute_path(relative)));
  save();
  EXPECT_FALSE(path::exists(file));
}

// The removal log makes every value of a removed part dead: nothing of the
// message is read to remove it, so a message whose file went (another
// program, a damaged disk) leaves like any other, without a word.
TEST_F(database_delete_test, a_message_is_removed_without_reading_its_file)
{
  int32_t const kept = add(plain_message("kept"));
  int32_t const gone = add(three_part_message);
  save();
  // The file goes after the save, so the store still lists a message whose file is missing.
  ASSERT_EQ(::unlink(file_of(gone).c_str()), 0);

  testing::internal::CaptureStderr();
  store->delete_messages_with_delay(id_set_t{ gone });
  pump_until_removed();
  std::string const said = testing::internal::GetCapturedStderr();
  // Compared with the empty string: even a warning about the missing file would fail the test.
  EXPECT_EQ(said, "");
  for(int32_t part = gone; part <= gone + 3; ++part)
    EXPECT_THAT(fields_with_values(part), ElementsAre()) << part;
  EXPECT_TRUE(store->mapped_files.empty());
  EXPECT_FALSE(fields_with_values(kept).empty());
  save();
  // Reading the store again shows that the removal reached the disk and that the missing file did
  // not disturb the save.
  reopen();
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(kept));
}

TEST_F(database_delete_test, a_second_request_for_a_message_is_not_fatal)
{
  int32_t const id = add(three_part_message);
  int32_t const other = add(plain_message("other"));
  save();
  store->delete_messages_with_delay(id_set_t{ id });
  {
    // A sync and a user action racing: the message is marked already.
    stderr_capture_t capture;
    // The queue has not turned since the first request, so id is still marked. It gets a warning,
    // and other, in the same request, must be marked nonetheless.
    store->delete_messages_with_delay(id_set_t{ id, other });
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Message " + std::to_string(id) + " already deleted."));
  }
  // The repeated id appears once.
  EXPECT_THAT(ids_of(store->deleted_msgs), ElementsAre(id, other));
  pump_until_removed();
  {
    // ... or removed already.
    stderr_capture_t capture;
    // By now id is unknown to the store, which gives a different warning, marks nothing and starts
    // no timer.
    store->delete_messages_with_delay(id_set_t{ id });
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Message " + std::to_string(id) + " is not stored"));
  }
  EXPECT_TRUE(store->deleted_msgs->current_result().empty());
  EXPECT_TRUE(store->deleted_parts->current_result().empty());
  EXPECT_FALSE(store->delete_timer);
}

TEST_F(database_delete_test, pending_deletions_resume_at_the_next_start)
{
  int32_t const kept = add(plain_message("kept"));
  int32_t const id = add(three_part_message);
  save();
  std::string const file = file_of(id);
  store->delete_messages_with_delay(id_set_t{ id });
  // The program stops before the main queue ran the removal.
  close();
  ASSERT_TRUE(path::exists(file));

  open();
  // The mark outlived close(), and open() starts the timer by itself without a new request.
  EXPECT_THAT(ids_of(store->deleted_msgs), ElementsAre(id));
  EXPECT_TRUE(store->delete_timer);
  pump_until_removed();
  EXPECT_TRUE(store->deleted_parts->current_result().empty());
  EXPECT_TRUE(fields_with_values(id).empty());
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(kept));
  save();
  EXPECT_FALSE(path::exists(file));

  // Nothing pending: no timer at start.
  reopen();
  EXPECT_FALSE(store->delete_timer);
}

TEST_F(database_delete_test, a_message_added_and_deleted_in_one_scope_stays_out)
{
  int32_t const kept = add(plain_message("kept"));
  query::query_t* const query = store->query_manager.query_for_query_string("from ~ 'anna'");
  ASSERT_EQ(query->current_set().size(), 1u);
  int32_t id = 0;
  {
    // The addition and the deletion both fall inside this scope. The checks wait until it has
    // ended, when the addition must not bring the message back into msgs, parts or the query.
    database::coalesce_t const scope(*store, "sync");
    id = store->coalesced_add_message(make_message(three_part_message), database::add_none);
    store->delete_messages_with_delay(id_set_t{ id });
  }
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(kept));
  EXPECT_THAT(ids_of(store->parts), ElementsAre(kept));
  EXPECT_THAT(std::vector<int32_t>(query->current_set().begin(), query->current_set().end()), ElementsAre(kept));
  pump_until_removed();
  EXPECT_FALSE(has_header_value(store->get_header_string(id, "subject")));
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(kept));
}

TEST_F(database_delete_test, a_part_dropped_by_an_update_is_cleared_before_the_next_save)
{
  int32_t const id = add(three_part_message);
  save();
  body_part_t* const part = store->body_part_for_body_part_id(id + 3, false, nullptr);
  ASSERT_NE(part, nullptr);
  // Shares ownership with the whole message tree while pointing at the one part, so the part lives
  // as long as this pointer. at() throws unless the tree is cached under id.
  std::shared_ptr<body_part_t> const dropped(store->body_parts.at(id), part);
  store->delete_body_part_without_using_database(dropped, id);
  // The part leaves the query at once, but its values stay until the timer or a save gets to them.
  EXPECT_FALSE(store->parts->current_result().contains(id + 3));
  EXPECT_TRUE(store->delete_timer);
  EXPECT_FALSE(fields_with_values(id + 3).empty());
  // The queue is not turned here: prepare_for_save clears the dropped part itself, and its
  // neighbour id + 2 keeps its values.
  store->prepare_for_save();
  EXPECT_TRUE(fields_with_values(id + 3).empty());
  EXPECT_FALSE(fields_with_values(id + 2).empty());
}

} // namespace
