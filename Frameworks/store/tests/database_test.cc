// The store's folder, "Main.plist", opening checks and the lifecycle of
// temporary messages.
#include "database_fixture.h"

#include <store/header_file_name.h>
#include <store/store_check.h>

#include <foundation/corruption.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <unistd.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Adds the path of Main.plist and a writer for it, so a test can put a made-up or damaged file in
// place while no store is open; the next open() then has to cope with it.
class database_lifecycle_test : public database_test_t {
protected:
  std::string main_plist_path() const { return support + "Database.noindex/Main.plist"; }
  // The result of mkdir is ignored, so the folder may already exist: the loops below write a new
  // Main.plist over the one of the previous round. Call it before open() or after close(), since
  // the store writes this file too.
  void write_main_plist(plist::dictionary_t const& dictionary)
  {
    ::mkdir((support + "Database.noindex").c_str(), 0700);
    write_file(main_plist_path(), plist::to_s(plist::any_t(dictionary)));
  }
};

TEST_F(database_lifecycle_test, a_new_store_and_its_main_plist)
{
  {
    stderr_capture_t capture;
    open();
    EXPECT_THAT(capture.text(), testing::Not(HasSubstr("Trying to rename")));
  }
  EXPECT_EQ(store->largest_used_body_part_id, 0);
  std::string const uuid = store->database_uuid();
  EXPECT_TRUE(vez::uuid_t::is_valid(uuid));
  EXPECT_EQ(store->database_uuid(), uuid);
  add(plain_message("one"));
  reopen();

  // Read from disk after reopen(), so these are the values the closed store left behind, not those
  // in memory. One message of one part was added, so the counter went from 0 to 1.
  plist::dictionary_t const stored = plist::load(main_plist_path());
  EXPECT_EQ(plist::get_integer(stored, "largestUsedBodyPartID", 0), 1u);
  std::string version, revision, stored_uuid;
  ASSERT_TRUE(plist::get_key_path(stored, "version", version));
  ASSERT_TRUE(plist::get_key_path(stored, "revision", revision));
  ASSERT_TRUE(plist::get_key_path(stored, "UUID", stored_uuid));
  EXPECT_EQ(version, "1.1");
  EXPECT_EQ(revision, vez::application_t::revision());
  // Newer than every build whose stores followed the server's subscriptions:
  // the account settings take their defaults by this number.
  EXPECT_GT(store->database_revision(), 2554);
  EXPECT_EQ(stored_uuid, uuid);
  EXPECT_EQ(store->database_uuid(), uuid);
  EXPECT_EQ(store->largest_used_body_part_id, 1);
  EXPECT_EQ(add(plain_message("two")), 2);
}

TEST_F(database_lifecycle_test, a_folder_named_without_its_final_slash_holds_the_whole_store)
{
  // support ends in a slash. For /tmp/x/ this gives /tmp/x, and joining a name to it without
  // adding the slash would make /tmp/xDatabase.noindex, a folder next to the intended one.
  std::string const unslashed = support.substr(0, support.size() - 1);
  store = std::make_shared<database_t>();
  collector = std::make_unique<database::save_collector_t>(*store, support);
  store->init(unslashed);
  int32_t const id = add(plain_message("one"));
  save();
  bool const beside = path::exists(unslashed + "Database.noindex");
  remove_tree(unslashed + "Database.noindex");
  EXPECT_FALSE(beside);
  reopen();
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(id));
  EXPECT_EQ(store->get_header_string(id, "subject"), "one");
}

TEST_F(database_lifecycle_test, the_revision_of_the_creating_build)
{
  // Leading digits count and the rest is dropped, so 17abc gives 17; text without leading digits
  // gives 0.
  for(auto const& [stored, expected] : std::vector<std::pair<std::string, int32_t>>{ { "2554", 2554 }, { "???", 0 }, { "17abc", 17 } })
  {
    write_main_plist({ { "largestUsedBodyPartID", "0" }, { "version", "1.1" }, { "revision", plist::any_t(stored) } });
    open();
    EXPECT_EQ(store->database_revision(), expected) << stored;
    close();
  }
}

TEST_F(database_lifecycle_test, an_old_database_folder_is_moved_and_linked_once)
{
  ::mkdir((support + "Database").c_str(), 0700);
  write_file(support + "Database/marker", "old");
  {
    stderr_capture_t capture;
    open();
    EXPECT_THAT(capture.text(), HasSubstr("Trying to rename a database folder"));
  }
  EXPECT_EQ(read_file(support + "Database.noindex/marker"), "old");
  // readlink writes no terminating null. The array starts zeroed and one byte less than its size
  // is offered, so the text stays terminated.
  char target[64] = {};
  ASSERT_GT(::readlink((support + "Database").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "Database.noindex");
  {
    stderr_capture_t capture;
    reopen();
    EXPECT_THAT(capture.text(), testing::Not(HasSubstr("Trying to rename")));
  }
}

TEST_F(database_lifecycle_test, a_file_in_place_of_the_store_folder_stops_the_start)
{
  ::mkdir((support + "Database").c_str(), 0700);
  write_file(support + "Database.noindex", "not a folder");
  // With the new name taken by a plain file the store has nowhere to go, so the start ends the
  // process. EXPECT_EXIT runs open() in a child process and matches its error output, which keeps
  // the test program alive.
  EXPECT_EXIT(open(), testing::ExitedWithCode(EXIT_FAILURE), HasSubstr("Database.noindex'. Please remove it."));
}

TEST_F(database_lifecycle_test, a_store_of_a_newer_format_is_left_alone)
{
  for(char const* version : { "1.2", "2.0" })
  {
    write_main_plist({ { "largestUsedBodyPartID", "0" }, { "version", version } });
    // The refusal exits with 0, unlike the failure above. The child works on the same folder on
    // disk, so the missing Sets folder checked next shows that it stopped before setting that up.
    EXPECT_EXIT(open(), testing::ExitedWithCode(0), HasSubstr("Cannot launch Kestrion")) << version;
    EXPECT_FALSE(path::exists(support + "Database.noindex/Sets")) << version;
  }
  // Equal and older versions open, and so do one without a minor part and an empty one. The
  // refused ones above are higher in the minor part (1.2) or in the major part (2.0).
  for(char const* version : { "1.1", "0.9", "1", "" })
  {
    write_main_plist({ { "largestUsedBodyPartID", "0" }, { "version", version } });
    open();
    close();
  }
}

TEST_F(database_lifecycle_test, a_version_1_0_store_is_upgraded_even_without_candidates)
{
  // The store has no messages, so the update finds nothing to convert. The new version must still
  // reach the disk, or the next start would detect 1.0 again; hence the check that the store
  // counts as changed.
  write_main_plist({ { "largestUsedBodyPartID", "0" }, { "version", "1.0" } });
  {
    stderr_capture_t capture;
    open();
    EXPECT_THAT(capture.text(), HasSubstr("Detected version 1.0 database. Updating."));
  }
  EXPECT_TRUE(store->changed);
  reopen();
  std::string version;
  ASSERT_TRUE(plist::get_key_path(plist::load(main_plist_path()), "version", version));
  EXPECT_EQ(version, "1.1");
}

// A damaged "Main.plist" whose largest id is below the ids in use is
// repaired: ids go on above every stored one, and no message's file is
// taken over.
TEST_F(database_lifecycle_test, a_largest_id_below_the_ids_in_use_is_raised_with_a_warning)
{
  open();
  int32_t const one = add(plain_message("one"));
  int32_t const two = add(plain_message("two"));
  std::string const file = file_of(two);
  close();
  // 1 is the id of the first message, while 2 is in use. Taken at its word, the counter would give
  // the next message id 2 and with it the file of the second.
  write_main_plist({ { "largestUsedBodyPartID", "1" }, { "version", "1.1" } });
  {
    stderr_capture_t capture;
    open();
    EXPECT_THAT(capture.text(), HasSubstr("Warning: The store's Main.plist gives 1 as the largest body part id, below the ids in use"));
  }
  EXPECT_EQ(store->largest_used_body_part_id, two);
  EXPECT_GT(add(plain_message("three")), two);
  EXPECT_TRUE(store->is_part_of_msgs(one));
  close();
  EXPECT_EQ(read_file(file), plain_message("two"));
}

// A lost "Main.plist" must not let new messages take the ids, and so the
// files, of stored ones.
TEST_F(database_lifecycle_test, a_lost_main_plist_never_reuses_ids_of_stored_messages)
{
  struct case_t {
    char const* name;
    std::function<void(std::string const&)> damage;
  };
  std::vector<case_t> const cases = {
    { "deleted", [](std::string const& s) { ::unlink((s + "Database.noindex/Main.plist").c_str()); } },
    { "garbage", [](std::string const& s) { write_file(s + "Database.noindex/Main.plist", "{ unreadable"); } },
    { "no id", [](std::string const& s) { write_file(s + "Database.noindex/Main.plist", "{ version = 1.1; }"); } },
    { "sets lost too", [](std::string const& s) {
        ::unlink((s + "Database.noindex/Main.plist").c_str());
        remove_tree(s + "Database.noindex/Sets");
      } },
    { "only the files left", [](std::string const& s) {
        ::unlink((s + "Database.noindex/Main.plist").c_str());
        remove_tree(s + "Database.noindex/Sets");
        // Now just the message files are left, named by message id like 12.eml, so the ids of
        // parts may no longer be known. The comparison with the largest id below therefore leaves
        // this case out.
        remove_tree(s + "Database.noindex/Headers");
      } },
  };
  for(case_t const& test : cases)
  {
    open();
    std::vector<int32_t> ids;
    // Parts take ids of their own, so the four messages use up more than four ids. Counting the
    // messages would give an id already taken.
    for(int i = 0; i != 3; ++i)
      ids.push_back(add(three_part_message));
    ids.push_back(add(plain_message("last")));
    std::vector<std::string> files;
    for(int32_t id : ids)
      files.push_back(file_of(id));
    int32_t const largest = store->largest_used_body_part_id;
    close();

    // The damage is done after close(), so that the closing store can't write the files anew.
    test.damage(support);
    {
      stderr_capture_t capture;
      open();
      EXPECT_THAT(capture.text(), HasSubstr("Main.plist is missing or unreadable")) << test.name;
    }
    EXPECT_GE(store->largest_used_body_part_id, ids.back()) << test.name;
    int32_t const next = add(plain_message("next"));
    EXPECT_GT(next, ids.back()) << test.name;
    if(std::string(test.name) != "only the files left")
      EXPECT_GT(next, largest) << test.name;
    close();
    for(size_t i = 0; i != ids.size(); ++i)
      EXPECT_EQ(read_file(files[i]), i + 1 == ids.size() ? plain_message("last") : three_part_message) << test.name;
    remove_tree(support + "Database.noindex");
    remove_tree(support + "Messages");
  }
}

// An earlier build could leave the columns whose every value had died with
// clear records alone, committed with a strings size of 0 beside an empty
// strings file. The store judges itself sound, opens, reads them as columns
// without values, takes new values into them and opens again.
TEST_F(database_lifecycle_test, columns_of_clear_records_alone_open_and_read_as_columns_without_values)
{
  open();
  std::vector<int32_t> ids;
  for(char const* subject : { "one", "two", "three" })
    ids.push_back(add(plain_message(subject)));
  close();
  for(char const* field : { "subject", "subject#lc" })
  {
    std::string const stem = support + "Database.noindex/Headers/" + header_files::encode_field_name(field);
    std::string const offsets = read_file(stem + ".offsets");
    ASSERT_FALSE(offsets.empty()) << field;
    std::string cleared;
    // A record is 12 bytes, three 32-bit integers. The first is copied from the old record and the
    // other two become 1 and 0. Three records, for example, are 36 bytes, read at 0, 12 and 24.
    for(size_t at = 0; at + 12 <= offsets.size(); at += 12)
    {
      int32_t record[3] = { 0, 1, 0 };
      std::memcpy(&record[0], offsets.data() + at, 4);
      cleared.append(reinterpret_cast<char const*>(record), 12);
    }
    write_file(stem + ".offsets", cleared);
    write_file(stem + ".cache", "");
    ::unlink((stem + ".values").c_str());
    // The sizes must match the files written above, 0 for the strings and the full length of the
    // records for the offsets, or the store would be damaged in another way than the one meant
    // here.
    write_file(stem + ".plist", "{ stringsFileSize = 0; offsetsFileSize = " + std::to_string(cleared.size()) + "; }");
  }
  EXPECT_EQ(store_check::find_damage(support), std::nullopt);
  auto const subjects = [&](std::vector<int32_t> const& of) {
    std::vector<std::string> found;
    for(int32_t id : of)
      found.push_back(has_header_value(store->get_header_string(id, "subject")) ? store->get_header_string(id, "subject") : "-");
    return found;
  };
  // The first open runs in a child process, so a crash there fails this check instead of ending
  // the test program. std::_Exit leaves without running destructors, so the child doesn't close
  // the store on its way out.
  EXPECT_EXIT({
    open();
    std::_Exit(subjects(ids) == std::vector<std::string>(3, "-") ? 0 : 1);
  }, testing::ExitedWithCode(0), testing::_);
  // After a failure the same open in this process could take the whole program down, so the test
  // ends here.
  if(HasFailure())
    return;

  open();
  EXPECT_THAT(subjects(ids), ElementsAre("-", "-", "-"));
  int32_t const next = add(plain_message("Four"));
  close();
  EXPECT_EQ(store_check::find_damage(support), std::nullopt);
  open();
  EXPECT_THAT(subjects({ ids[0], ids[1], ids[2], next }), ElementsAre("-", "-", "-", "Four"));
  EXPECT_EQ(store->get_header_string(next, "subject#lc"), "four");
}

TEST_F(database_lifecycle_test, temporary_messages_are_deleted_at_the_next_start)
{
  open();
  int32_t const kept = add(plain_message("kept"));
  int32_t const temporary = add(three_part_message, database::temporary);
  close();
  std::string const file = support + "Messages/IMAP/me@imap.example.com/INBOX.mailbox/Messages/" + std::to_string(temporary) + ".eml";
  ASSERT_TRUE(path::exists(file));
  {
    stderr_capture_t capture;
    open();
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Deleting temporary message (" + std::to_string(temporary) + ")."));
  }
  // Out of every query at once, removed on a later turn of the main queue.
  EXPECT_TRUE(ids_of(store->new_msgs).empty());
  EXPECT_THAT(ids_of(store->deleted_msgs), ElementsAre(temporary));
  EXPECT_TRUE(store->delete_timer != nullptr);
  // The removal runs on the main queue, so the test has to turn the loop itself. The timer being
  // null again marks the end; ten seconds bound the wait.
  vez::dispatch::main_loop::pump_until([&] { return store->delete_timer == nullptr; }, std::chrono::seconds(10));
  EXPECT_TRUE(ids_of(store->deleted_msgs).empty());
  EXPECT_TRUE(ids_of(store->deleted_parts).empty());
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(kept));
  EXPECT_THAT(ids_of(store->parts), ElementsAre(kept));
  EXPECT_FALSE(has_header_value(store->get_header_string(temporary, "subject")));
  EXPECT_FALSE(has_header_value(store->get_header_string(temporary + 1, "#parent-body-part")));
  reopen();
  EXPECT_FALSE(path::exists(file));
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(kept));
  EXPECT_EQ(read_file(file_of(kept)), plain_message("kept"));
}

} // namespace
} // namespace ks::test
