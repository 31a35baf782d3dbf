// Deleting, cancelled deletions, resets and duplicates, over a store with one
// IMAP account whose server is never reached.
#include "moving_fixture.h"

#include <query/persistent_set_query.h>

#include <map>
#include <string>
#include <vector>

namespace ks::test {
namespace {

class deleting_test_t : public moving_test_t {
protected:
  // A message without a Message-ID when `message_id` is empty.
  int32_t add_note(std::string const& message_id, std::string const& source, std::map<std::string, std::string> const& columns = { })
  {
    std::string text = "From: anna@example.com\nSubject: " + message_id + "\n";
    if(!message_id.empty())
      text += "Message-ID: <" + message_id + "@example.com>\n";
    text += "\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    int32_t const id = controller->database->add_message(message, database::add_none);
    with_columns(id, columns);
    return id;
  }
  // A message the synchronisation stored: its server copy is in the UID index.
  int32_t add_server_message(std::string const& message_id, std::string const& source, uint32_t uid,
    std::map<std::string, std::string> columns = { })
  {
    columns["#uid"] = std::to_string(uid);
    int32_t const id = add_note(message_id, source, columns);
    on_server(id, source, uid);
    return id;
  }
  // Whether the index holds the message's copy at (mailbox, uid): asked by
  // removing it, so ask once.
  bool indexed(int32_t id, std::string const& mailbox, uint32_t uid)
  {
    return manager()->uid_values->update_message_location(1, id, std::string(), 0, mailbox, 0, uid, false);
  }
  int32_t add_message_with_part()
  {
    std::string const text = "From: anna@example.com\nSubject: parts\nMIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nOne.\n"
                              "--b\nContent-Type: text/plain\n\nTwo.\n--b--\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", inbox);
    return controller->database->add_message(message, database::add_none);
  }
  bool stored(int32_t id) { return controller->database->msgs->current_set().contains(id); }
};

TEST_F(deleting_test_t, duplicates_share_a_message_id_and_by_default_a_size)
{
  start_with_account();
  int32_t const first = add_note("same", inbox, { { "#size", "10" } });
  int32_t const larger = add_note("same", inbox, { { "#size", "12" } });
  int32_t const copy = add_note("same", archive, { { "#size", "10" } });
  int32_t const other = add_note("other", inbox, { { "#size", "10" } });
  int32_t const no_id_1 = add_note("", inbox, { { "#size", "10" } });
  int32_t const no_id_2 = add_note("", inbox, { { "#size", "10" } });
  int32_t const outside = add_note("same", inbox, { { "#size", "10" } });
  id_set_t const asked{ first, larger, copy, other, no_id_1, no_id_2 };

  struct case_t {
    bool message_id_only;
    id_set_t expected;
  };
  for(case_t const& c : { case_t{ false, { copy } }, case_t{ true, { larger, copy } } })
  {
    SCOPED_TRACE(c.message_id_only);
    vez::defaults::set("KsSelectDuplicatesBasedOnMessageIDOnly", c.message_id_only);
    EXPECT_EQ(controller->duplicates_in_messages(asked), c.expected);
  }
  // Only the ids asked about count, and an earlier message of another size
  // does not hide two equal copies from each other.
  vez::defaults::set("KsSelectDuplicatesBasedOnMessageIDOnly", false);
  EXPECT_EQ(controller->duplicates_in_messages({ larger, copy, outside }), (id_set_t{ outside }));
  EXPECT_EQ(controller->duplicates_in_messages({ }), id_set_t());
}

// A reset forgets the server copies of the messages that have one, so that
// the next synchronisation of their mailboxes brings them back as new.
TEST_F(deleting_test_t, a_reset_drops_only_messages_with_a_server_copy)
{
  start_with_account();
  int32_t const a = add_server_message("a", inbox, 5);
  int32_t const b = add_server_message("b", inbox, 7);
  int32_t const c = add_server_message("c", archive, 3);
  int32_t const pending = add_note("pending", inbox, { { "#uid", "*" } });
  int32_t const local = add_note("local", inbox);
  int32_t const zero = add_note("zero", inbox, { { "#uid", "0" } });

  controller->reset_messages({ a, b, c, pending, local, zero });
  for(int32_t const id : { a, b, c })
    EXPECT_FALSE(stored(id)) << id;
  for(int32_t const id : { pending, local, zero })
    EXPECT_TRUE(stored(id)) << id;
  EXPECT_EQ(header(pending, "#uid"), "*");
  EXPECT_FALSE(indexed(a, inbox, 5));
  EXPECT_FALSE(indexed(b, inbox, 7));
  EXPECT_FALSE(indexed(c, archive, 3));

  // Nothing to drop: nothing changes.
  controller->reset_messages({ pending, local });
  EXPECT_TRUE(stored(pending));
  EXPECT_TRUE(stored(local));
}

TEST_F(deleting_test_t, cancelling_a_deletion_takes_back_the_expunge_and_the_deleted_flag)
{
  start_with_account();
  int32_t const marked = add_server_message("marked", inbox, 9, { { "#imap-expunge", "yes" }, { "#flags", "\\Deleted \\Seen" } });
  int32_t const flagged = add_server_message("flagged", inbox, 10, { { "#flags", "\\Deleted" } });
  int32_t const untouched = add_server_message("untouched", inbox, 11, { { "#flags", "\\Seen" } });

  controller->cancel_deletion_of_messages({ marked, flagged, untouched });
  EXPECT_EQ(header(marked, "#imap-expunge"), no_header_value);
  EXPECT_EQ(header(marked, "#flags"), "\\Seen");
  // The change of the flag is a local one the server must hear of.
  EXPECT_EQ(header(marked, "#server-flags"), "\\Deleted \\Seen");
  EXPECT_EQ(header(flagged, "#flags"), "");
  EXPECT_EQ(header(untouched, "#flags"), "\\Seen");
  EXPECT_EQ(header(untouched, "#server-flags"), no_header_value) << "no change, no server work";
  EXPECT_TRUE(controller->imap_manager()->candidates_query->contains(marked));
}

TEST_F(deleting_test_t, a_forced_deletion_leaves_the_server_alone)
{
  start_with_account();
  int32_t const id = add_server_message("forced", inbox, 4);
  controller->force_delete_message(id);
  EXPECT_FALSE(stored(id));
  EXPECT_EQ(header(id, "#imap-expunge"), no_header_value);
  EXPECT_FALSE(controller->imap_manager()->candidates_query->contains(id));
}

// Deleting: each message either moves to its account's Trash mailbox or
// waits to be expunged from its server; one scope and one Trash lookup for a
// whole batch.
TEST_F(deleting_test_t, a_deletion_moves_to_the_trash_or_marks_for_expunging)
{
  start_with_account();
  struct case_t {
    char const* name;
    char const* source;
    std::map<std::string, std::string> columns;
    bool expunge;
    char const* source_after;
    bool marked;
  };
  case_t const cases[] = {
    { "into the trash", inbox, { }, false, trash, false },
    { "already in the trash", trash, { }, false, trash, true },
    { "expunged", inbox, { }, true, inbox, true },
    { "waiting to be sent", inbox, { { "#relay", "smtp://anna@smtp.example.com" } }, true, inbox, true },
    { "already waiting to be expunged", inbox, { { "#imap-expunge", "yes" } }, false, inbox, true },
  };
  uint32_t uid = 100;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = add_server_message(c.name, c.source, ++uid, c.columns);
    EXPECT_TRUE(controller->delete_message(id, c.expunge));
    EXPECT_EQ(header(id, "#source"), c.source_after);
    EXPECT_EQ(header(id, "#imap-expunge"), c.marked ? "yes" : no_header_value);
    EXPECT_EQ(header(id, "#relay"), no_header_value);
    if(std::string(c.source_after) != c.source)
    {
      // Moved: the server copy is the old location the server work deletes.
      EXPECT_EQ(header(id, "#old-source"), c.source);
      EXPECT_EQ(header(id, "#old-uid"), std::to_string(uid));
    }
    else
      EXPECT_EQ(header(id, "#uid"), std::to_string(uid)) << "the copy to expunge keeps its place";
  }
}

// An expunge takes back a pending move first: the copy that goes is the one
// the server holds, not one still to be made.
TEST_F(deleting_test_t, expunging_a_message_in_transit_expunges_its_server_copy)
{
  start_with_account();
  int32_t const id = add_server_message("moved", inbox, 5);
  controller->move_message(id, archive, false);
  ASSERT_EQ(header(id, "#old-uid"), "5");

  EXPECT_TRUE(controller->delete_message(id, true));
  EXPECT_EQ(header(id, "#source"), inbox);
  EXPECT_EQ(header(id, "#uid"), "5");
  EXPECT_EQ(header(id, "#old-uid"), no_header_value);
  EXPECT_EQ(header(id, "#imap-expunge"), "yes");
}

// No silent no-op: a message outside every server either leaves the store
// (expunged) or stays and says why (nowhere to move it).
TEST_F(deleting_test_t, a_local_message_is_deleted_or_says_why)
{
  start_with_account();
  int32_t const expunged = add_note("local-1", inbox);
  int32_t const kept = add_note("local-2", inbox);
  {
    database::coalesce_t const scope(*controller->database, "test");
    for(int32_t const id : { expunged, kept })
      controller->database->set_column_value(id, "#source", "file:///Local/Notes");
  }
  EXPECT_EQ(controller->delete_messages({ expunged }, true), id_set_t());
  EXPECT_FALSE(stored(expunged));

  testing::internal::CaptureStderr();
  EXPECT_EQ(controller->delete_messages({ kept }, false), (id_set_t{ kept }));
  std::string const said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored(kept));
  EXPECT_NE(said.find("Warning: "), std::string::npos) << said;
  EXPECT_EQ(header(kept, "#source"), "file:///Local/Notes");

  // Neither a part of a message nor a message no longer stored is deleted.
  int32_t const multipart = add_message_with_part();
  EXPECT_FALSE(controller->delete_message(multipart + 1, true));
  EXPECT_TRUE(stored(multipart));
  EXPECT_FALSE(controller->delete_message(expunged, true));
}

// (The benchmark runs this with 50,000 messages; here a smaller batch shows
// the same: the count does not change the number of scopes or lookups.)
TEST_F(deleting_test_t, a_batch_of_deletions_is_one_scope_with_one_trash_lookup)
{
  start_with_account();
  database_t& store = *controller->database;
  id_set_t ids;
  int32_t last = 0;
  {
    database::coalesce_t const scope(store, "test");
    for(uint32_t uid = 1; uid <= 1000; ++uid)
    {
      last = add_message_in_scope("m", inbox);
      store.set_column_value(last, "#uid", std::to_string(uid));
      ids.insert(last);
    }
  }
  uint32_t uid = 0;
  for(int32_t const id : ids)
    on_server(id, inbox, ++uid);

  query::query_t* const in_trash = store.query_manager.query_for_query_string(std::string("#source = '") + trash + "'");
  int updates = 0;
  size_t added = 0;
  in_trash->add_report_change_callback("count", [&](query::id_set_ptr_t const& in, query::id_set_ptr_t const&) {
    ++updates;
    added += in->size();
  }, query::query_t::deferred_callback);
  counting()->lookups = 0;

  EXPECT_EQ(controller->delete_messages(ids, false), id_set_t());
  in_trash->remove_report_change_callback("count", query::query_t::deferred_callback);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(added, ids.size());
  EXPECT_EQ(counting()->lookups, 1);
  EXPECT_TRUE(controller->standard_mailbox_cache.empty());
  EXPECT_FALSE(controller->source_cache_enabled);
  EXPECT_EQ(header(last, "#source"), trash);
  EXPECT_EQ(header(last, "#old-uid"), "1000");
}

} // namespace
} // namespace ks::test
