// Loading stored messages and parts, missing files, moves between
// mailboxes, and the questions about ids.
#include "database_fixture.h"

#include <VezMIME/body_decode.h>
#include <foundation/path.h>
#include <foundation/user_defaults.h>
#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <map>
#include <thread>

namespace ks::test {
namespace {

using testing::HasSubstr;

class database_load_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
};

// multipart/mixed: text, multipart/alternative (plain, html, multipart/related (html, image)), attached message.
std::string const deep_message =
  "Subject: deep\nMessage-ID: <deep@example.com>\nContent-Type: multipart/mixed; boundary=a\n\n"
  "--a\nContent-Type: text/plain\n\nintro\n"
  "--a\nContent-Type: multipart/alternative; boundary=b\n\n"
  "--b\nContent-Type: text/plain\n\nplain\n"
  "--b\nContent-Type: text/html\n\n<p>html</p>\n"
  "--b\nContent-Type: multipart/related; boundary=c\n\n"
  "--c\nContent-Type: text/html\n\n<img src=\"cid:img\">\n"
  "--c\nContent-Type: image/png\nContent-ID: <img>\n\nPNG\n--c--\n"
  "--b--\n"
  "--a\nContent-Type: message/rfc822\n\n"
  "Subject: attached\nContent-Type: multipart/mixed; boundary=d\n\n"
  "--d\nContent-Type: text/plain\n\ninner\n--d\nContent-Type: text/plain\n\nsecond\n--d--\n"
  "--a--\n";
// Ids when added first: 1 the root; 2 intro; 3 the alternative with 4 plain,
// 5 html and 6 related (7 html, 8 image); 9 the message/rfc822 part, whose
// subpart is the attached message 10 with its parts 11 and 12.

TEST_F(database_load_test, a_part_is_found_by_its_stored_path_and_marks_its_message_viewed)
{
  int32_t const id = add(deep_message);
  ASSERT_EQ(id, 1);
  save();
  reopen();
  fixed_clock_t clock(1767225600.0); // 2026-01-01 00:00:00 UTC

  int32_t root = 0;
  body_part_t* const image = store->body_part_for_body_part_id(8, false, &root);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(root, 1);
  EXPECT_EQ(image->unique_id, 8);
  EXPECT_EQ(image->get_header("content-id", ""), "<img>");
  // The third subpart (1) of the second subpart (3).
  EXPECT_EQ(store->get_header_string(6, "#subpart-number"), "2");
  EXPECT_EQ(store->get_header_string(3, "#subpart-number"), "1");
  EXPECT_EQ(store->get_header_string(1, "#date-last-viewed"), "2026-01-01 00:00:00");

  body_part_t* const inner = store->body_part_for_body_part_id(12, false, &root);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->unique_id, 12);
  EXPECT_EQ(std::string(inner->body_begin, inner->body_end), "second");
  EXPECT_EQ(store->root_msg_id(12, false), 1);
  EXPECT_EQ(store->root_msg_id(12, true), 9);
  EXPECT_EQ(store->root_msg_id(1, true), 1);

  // A part the parsed message does not have.
  store->set_column_value(12, "#subpart-number", "7");
  stderr_capture_t capture;
  store->expunge_body_part_for_msg(1);
  EXPECT_EQ(store->body_part_for_body_part_id(12, false, nullptr), nullptr);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Subpart 7 of body part"));
}

// A digest's parts that name no type are messages: stored with ids of their
// own for the message inside and its parts. A digest stored when they were
// read as text (no ids below them) is read back as it was stored.
TEST_F(database_load_test, a_digest_is_stored_and_read_back_as_its_messages)
{
  std::string const digest =
    "From: List <list@example.org>\nSubject: Digest 7\nMessage-ID: <digest7@example.org>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/digest; boundary=d\n\n"
    "--d\n\nFrom: Ann <ann@example.org>\nSubject: First topic\n\nBody one\n"
    "--d\nContent-Type: text/plain\n\nFrom: Bob <bob@example.org>\nSubject: Second topic\n\nBody two\n"
    "--d--\n";
  int32_t const id = add(digest);
  save();
  reopen();
  int32_t root = 0;
  body_part_t* const inner = store->body_part_for_body_part_id(id + 2, false, &root);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(root, id);
  EXPECT_EQ(inner->get_header("subject", ""), "First topic");
  EXPECT_EQ(store->root_msg_id(id + 2, true), id + 1);
  EXPECT_EQ(store->get_header_string(id + 2, "subject"), "First topic");

  // The same digest as stored before: its second part read as text, then
  // its type taken out of the file (the same number of bytes).
  std::string const file = file_of(id);
  std::string text = ks::test::read_file(file);
  std::size_t const at = text.find("--d\nContent-Type: text/plain\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 4, 13, "X-Type-Was:  ");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  reopen();
  stderr_capture_t capture;
  std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(id, false);
  ASSERT_TRUE(tree);
  store->prepare_body_part_for_viewing(id, 0, database::add_none, nullptr);
  decode_all_parts(*tree);
  ASSERT_EQ(tree->num_subparts(), 2u);
  EXPECT_EQ(tree->subpart(0).subpart(0).unique_id, id + 2);
  body_part_t& old = tree->subpart(1);
  EXPECT_EQ(old.mime_type(), "text/plain");
  EXPECT_EQ(old.num_subparts(), 0u);
  EXPECT_THAT(std::string(old.canonical_begin(), old.canonical_end()), HasSubstr("Body two"));
  EXPECT_THAT(capture.text(), testing::Not(HasSubstr("Database has")));
  // The viewer shows only parts the store knows by id.
  foreach_body_part(*tree, [](body_part_t& part, bool&) { EXPECT_GT(part.unique_id, 0) << part.mime_type(); });
}

// A multipart whose text comes only after its closing delimiter holds that
// text as its one part, stored with an id of its own. One stored when that
// text was read as no part (no ids below it) is read back as it was stored.
TEST_F(database_load_test, text_after_the_closing_delimiter_is_stored_and_read_back_as_stored)
{
  std::string const head = "From: Ann <ann@example.org>\nSubject: Minutes\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=b\n\n--b--\n";
  std::string const text = "Hello Bob, the minutes are below.\n";
  int32_t const id = add(head + text);
  save();
  reopen();
  {
    std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(id, false);
    ASSERT_TRUE(tree);
    store->prepare_body_part_for_viewing(id, 0, database::add_none, nullptr);
    ASSERT_EQ(tree->num_subparts(), 1u);
    EXPECT_EQ(tree->subpart(0).unique_id, id + 1);
    EXPECT_EQ(std::string(tree->subpart(0).canonical_begin(), tree->subpart(0).canonical_end()), text);
  }

  // As stored before: a blank epilogue, then the text put in its place.
  int32_t const old = add(head + std::string(text.size() - 1, ' ') + "\n", database::add_none, inbox);
  save();
  std::string const file = file_of(old);
  std::string stored = ks::test::read_file(file);
  std::size_t const at = stored.rfind(std::string(text.size() - 1, ' '));
  ASSERT_NE(at, std::string::npos);
  stored.replace(at, text.size(), text);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << stored;
  }
  reopen();
  stderr_capture_t capture;
  std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(old, false);
  ASSERT_TRUE(tree);
  store->prepare_body_part_for_viewing(old, 0, database::add_none, nullptr);
  decode_all_parts(*tree);
  EXPECT_EQ(tree->num_subparts(), 0u);
  EXPECT_THAT(capture.text(), testing::Not(HasSubstr("Database has")));
  foreach_body_part(*tree, [](body_part_t& part, bool&) { EXPECT_GT(part.unique_id, 0) << part.mime_type(); });
}

TEST_F(database_load_test, a_deleted_message_is_not_marked_viewed)
{
  int32_t const id = add(three_part_message);
  save();
  store->delete_messages_with_delay(id_set_t{ id });
  EXPECT_NE(store->body_part_for_body_part_id(id + 2, false, nullptr), nullptr);
  EXPECT_FALSE(has_header_value(store->get_header_string(id, "#date-last-viewed")));
}

TEST_F(database_load_test, a_missing_file_gives_the_placeholder_once)
{
  int32_t const id = add(plain_message("lost"));
  save();
  // The first load takes the pending bytes (or the file) and forgets them.
  store->body_part_ptr_for_msg(id, false);
  ::unlink(file_of(id).c_str());
  store->expunge_body_part_for_msg(id);
  std::shared_ptr<body_part_t> first;
  {
    stderr_capture_t capture;
    first = store->body_part_ptr_for_msg(id, false);
    std::string const text = capture.text();
    EXPECT_THAT(text, HasSubstr("Warning: Failed loading message " + std::to_string(id) + " from disk"));
    EXPECT_EQ(text.find("Retrying"), text.rfind("Retrying"));
  }
  EXPECT_EQ(first->get_header("subject", ""), "Unexpectedly missing file");
  EXPECT_EQ(first->get_header("x-kestrion-dummy-message", ""), "missing");
  EXPECT_EQ(first->unique_id, id);
  stderr_capture_t capture;
  EXPECT_EQ(store->body_part_ptr_for_msg(id, false), first);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(database_load_test, a_moved_message_reads_from_its_old_place_until_the_save)
{
  int32_t const id = add(plain_message("moving"));
  save();
  std::string const old_file = file_of(id);
  store->expunge_body_part_for_msg(id);
  store->set_source(id, "imap://me@imap.example.com/Archive/2026");
  std::string const new_file = file_of(id);
  EXPECT_THAT(new_file, HasSubstr("/Archive.mailbox/2026.mailbox/Messages/"));
  EXPECT_FALSE(path::exists(new_file));
  EXPECT_EQ(store->get_full_filepath_for_msg(id, true), old_file);
  size_t size = 0;
  char const* bytes = store->raw_body_for_msg(id, size, true);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, size), plain_message("moving"));
  EXPECT_EQ(store->body_part_ptr_for_msg(id, false)->get_header("subject", ""), "moving");

  save();
  store->expunge_body_part_for_msg(id);
  EXPECT_FALSE(path::exists(old_file));
  EXPECT_EQ(read_file(new_file), plain_message("moving"));
  EXPECT_EQ(raw_text(id), plain_message("moving"));
  reopen();
  EXPECT_EQ(raw_text(id), plain_message("moving"));
}

// A download adds one pending text per message: once written and let go,
// its entry must not outlive it, while a text someone still holds stays
// readable from memory.
TEST_F(database_load_test, written_texts_nobody_holds_leave_the_pending_texts_at_the_next_save)
{
  std::shared_ptr<body_part_t> const held = make_message(plain_message("held"));
  int32_t const held_id = store->add_message(held, database::add_none);
  int32_t const dropped_id = add(plain_message("dropped"));
  EXPECT_EQ(store->pending_message_data.size(), 2u);
  save();
  save();
  EXPECT_EQ(store->pending_message_data.count(dropped_id), 0u);
  ASSERT_EQ(store->pending_message_data.count(held_id), 1u);
  EXPECT_FALSE(store->pending_message_data.at(held_id).expired());
  EXPECT_EQ(raw_text(dropped_id), plain_message("dropped"));
  EXPECT_EQ(store->body_part_ptr_for_msg(dropped_id, false)->get_header("subject", ""), "dropped");
  EXPECT_EQ(store->body_part_ptr_for_msg(held_id, false)->get_header("subject", ""), "held");
}

// The pass that forgets them goes a slice per main-queue turn; once it is
// through, the entries left are those one pass at its start would have
// left, and a text added meanwhile stays.
TEST_F(database_load_test, the_pass_over_pending_texts_in_slices_leaves_what_one_pass_would)
{
  store->pending_sweep_slice = 3;
  std::vector<std::shared_ptr<body_part_t>> held;
  for(int i = 0; i < 20; ++i)
  {
    std::shared_ptr<body_part_t> const message = make_message(plain_message("text " + std::to_string(i)));
    store->add_message(message, database::add_none);
    if(i % 3 == 0)
      held.push_back(message);
  }
  save();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !store->sweeping_pending_texts(); }, std::chrono::seconds(10)));
  std::map<int32_t, std::weak_ptr<std::vector<char>>> expected = store->pending_message_data;
  std::erase_if(expected, [](auto const& entry) { return entry.second.expired(); });
  ASSERT_EQ(expected.size(), held.size());

  store->prepare_for_save();
  EXPECT_TRUE(store->sweeping_pending_texts()) << "20 entries in slices of 3 take more than one turn";
  int32_t const added = add(plain_message("added during the pass"));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !store->sweeping_pending_texts(); }, std::chrono::seconds(10)));
  std::vector<int32_t> left, wanted;
  for(auto const& [id, text] : store->pending_message_data)
    left.push_back(id);
  for(auto const& [id, text] : expected)
    wanted.push_back(id);
  wanted.push_back(added);
  EXPECT_EQ(left, wanted);
  for(int32_t id : left)
    EXPECT_FALSE(store->pending_message_data.at(id).expired()) << id;
}

TEST_F(database_load_test, an_expunged_tree_keeps_its_bytes_while_someone_holds_it)
{
  int32_t const id = add(three_part_message);
  save();
  store->expunge_body_part_for_msg(id);
  std::shared_ptr<body_part_t> const held = store->body_part_ptr_for_msg(id, false);
  ASSERT_FALSE(store->mapped_files.empty());
  store->expunge_body_part_for_msg(id);
  EXPECT_TRUE(store->mapped_files.empty());
  // Still readable (AddressSanitizer would report an unmapped read).
  EXPECT_EQ(std::string(held->header_begin, held->body_end), three_part_message);
  EXPECT_EQ(held->num_subparts(), 3u);
}

// The mappings a process has right now: Linux refuses a new one past
// vm.max_map_count (65,530 by default), and the store stops when a column's
// mapping is refused.
static size_t mappings_of_this_process()
{
  std::ifstream maps("/proc/self/maps");
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

// An export or a print reads every message it is given in one go: the
// store must not keep them all mapped, or the process runs out of mappings
// long before the messages run out. What someone holds, what carries
// something of its own, and what has no file yet stays the very tree it was.
TEST_F(database_load_test, reading_many_messages_keeps_few_mapped_and_what_is_held_verified_or_unsaved_stays)
{
  constexpr int count = 6000;
  std::vector<int32_t> ids;
  for(int i = 0; i < count; ++i)
    ids.push_back(add(plain_message("many " + std::to_string(i))));
  save();
  save();
  std::shared_ptr<body_part_t> const held = store->body_part_ptr_for_msg(ids[0], false);
  // Verified content lives in the loaded tree only.
  body_part_t* const verified = store->body_part_ptr_for_msg(ids[1], false).get();
  verified->is_security_processed = true;
  // Read from a download's text before its file is written: there is no
  // file to read it from again yet.
  int32_t const unsaved = add(plain_message("not saved yet"));
  body_part_t* const unsaved_tree = store->body_part_ptr_for_msg(unsaved, false).get();
  size_t const before = mappings_of_this_process();
  for(int i = 0; i < count; ++i)
  {
    std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(ids[i], false);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->get_header("subject", ""), "many " + std::to_string(i));
  }
  EXPECT_LT(mappings_of_this_process(), before + count * 3 / 4) << "every message read stayed mapped";
  EXPECT_EQ(store->body_part_ptr_for_msg(ids[0], false), held);
  EXPECT_EQ(std::string(held->header_begin, held->body_end), plain_message("many 0"));
  EXPECT_EQ(store->body_part_ptr_for_msg(ids[1], false).get(), verified);
  EXPECT_TRUE(verified->is_security_processed);
  EXPECT_EQ(store->body_part_ptr_for_msg(unsaved, false).get(), unsaved_tree);
  EXPECT_EQ(store->body_part_ptr_for_msg(unsaved, false)->get_header("subject", ""), "not saved yet");
  // One let go is read again from its file.
  EXPECT_EQ(store->body_part_ptr_for_msg(ids[2], false)->get_header("subject", ""), "many 2");
  verified->is_security_processed = false;
}

TEST_F(database_load_test, related_parts_and_reply_parents)
{
  int32_t const first = add(three_part_message);
  int32_t const reply = add("Subject: Re\nMessage-ID: <re@example.com>\nIn-Reply-To: <three@example.com>\n\nok\n");
  int32_t const lonely = add("Subject: x\nIn-Reply-To: <unknown@example.com>\n\nok\n");
  EXPECT_EQ(store->get_parent_msg_id(reply), first);
  EXPECT_EQ(store->get_parent_msg_id(lonely), 0);
  EXPECT_EQ(store->get_parent_msg_id(first), 0);

  struct case_t {
    std::vector<int32_t> candidates;
    int32_t message;
    int32_t expected;
  };
  for(case_t const& test : std::vector<case_t>{
        { { reply, first + 2 }, first, first + 2 },
        { { first + 3 }, reply, 0 },
        { { reply }, reply, reply },
        { {}, first, 0 },
      })
    EXPECT_EQ(store->find_related_body_part_id(test.candidates, test.message), test.expected) << test.message;
}

TEST_F(database_load_test, strings_for_diagnostics)
{
  std::shared_ptr<body_part_t> message = make_message(plain_message("described"));
  message->set_header("#uid", "17");
  message->set_header("#flags", "\\Seen");
  int32_t const id = store->add_message(message, database::add_none);
  EXPECT_EQ(store->string_for_body_part(id), std::string(inbox) + ":17 [\\Seen] -- described");
  int32_t const temporary = add(plain_message("temp"), database::temporary);
  EXPECT_THAT(store->string_for_body_part(temporary), HasSubstr(":? [\xEF\xBF\xBF] -- temp (is_new: 1, is_not_new: 0)"));
}

TEST_F(database_load_test, loading_a_part_off_the_main_thread_ends_the_program)
{
  int32_t const id = add(plain_message("threads"));
  EXPECT_DEATH({
    std::thread other([&] { store->body_part_for_body_part_id(id, false, nullptr); });
    other.join();
  }, HasSubstr("Fatal: database_t::body_part_for_body_part_id called off the main thread"));
}

} // namespace
} // namespace ks::test
