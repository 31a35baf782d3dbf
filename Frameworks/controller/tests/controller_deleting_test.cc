// Deleting, cancelled deletions, resets and duplicates, over a store with one
// IMAP account whose server is never reached.
#include "controller_fixture.h"

#include <accounts/imap_account_manager.h>
#include <accounts/uid_values.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>

#include <map>
#include <string>
#include <vector>

namespace ks::test {
namespace {

char const* const account_url = "imap://anna%40example.com@mail.example.com";
char const* const inbox = "imap://anna%40example.com@mail.example.com/INBOX";
char const* const archive = "imap://anna%40example.com@mail.example.com/Archive";
char const* const trash = "imap://anna%40example.com@mail.example.com/Trash";

class deleting_test_t : public controller_test_t {
protected:
  void start_with_account()
  {
    plist::dictionary_t const account{ { "serverURL", account_url }, { "name", "Anna" }, { "trash", trash } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
      plist::plist_format_xml));
    start();
  }

  int32_t add_message(std::string const& message_id, std::string const& source, std::map<std::string, std::string> const& columns = { })
  {
    std::string text = "From: anna@example.com\nSubject: " + message_id + "\n";
    if(!message_id.empty())
      text += "Message-ID: <" + message_id + "@example.com>\n";
    text += "\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    database_t& store = *controller->database;
    int32_t const id = store.add_message(message, database::add_none);
    database::coalesce_t const scope(store, "test");
    for(auto const& [field, value] : columns)
      store.set_column_value(id, field, value);
    return id;
  }
  // A message the synchronisation stored: its server copy is in the UID index.
  int32_t add_server_message(std::string const& message_id, std::string const& source, uint32_t uid,
    std::map<std::string, std::string> columns = { })
  {
    columns["#uid"] = std::to_string(uid);
    int32_t const id = add_message(message_id, source, columns);
    EXPECT_TRUE(index().update_message_location(1, id, std::string(), 0, source, uid, uid, false));
    return id;
  }
  uid::uid_values_t& index() { return *controller->imap_manager()->uid_values; }
  // Whether the index holds the message's copy at (mailbox, uid): asked by
  // removing it, so ask once.
  bool indexed(int32_t id, std::string const& mailbox, uint32_t uid)
  {
    return index().update_message_location(1, id, std::string(), 0, mailbox, 0, uid, false);
  }
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
  bool stored(int32_t id) { return controller->database->msgs->current_set().contains(id); }
};

TEST_F(deleting_test_t, duplicates_share_a_message_id_and_by_default_a_size)
{
  start_with_account();
  int32_t const first = add_message("same", inbox, { { "#size", "10" } });
  int32_t const larger = add_message("same", inbox, { { "#size", "12" } });
  int32_t const copy = add_message("same", archive, { { "#size", "10" } });
  int32_t const other = add_message("other", inbox, { { "#size", "10" } });
  int32_t const no_id_1 = add_message("", inbox, { { "#size", "10" } });
  int32_t const no_id_2 = add_message("", inbox, { { "#size", "10" } });
  int32_t const outside = add_message("same", inbox, { { "#size", "10" } });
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
  int32_t const pending = add_message("pending", inbox, { { "#uid", "*" } });
  int32_t const local = add_message("local", inbox);
  int32_t const zero = add_message("zero", inbox, { { "#uid", "0" } });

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

} // namespace
} // namespace ks::test
