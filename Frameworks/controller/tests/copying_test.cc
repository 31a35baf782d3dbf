// Copies of messages and mailboxes moved or copied, in the store and in
// what the accounts were asked to do.
#include "moving_fixture.h"

#include <controller/copy_collector.h>

#include <accounts/imap_mailbox.h>

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Runs the controller's copy and mailbox move calls on messages placed in its database, then reads
// the result back from the stored headers and from what the account objects report. A test starts
// the accounts first, adds messages and, where a server copy matters, registers it with
// on_server(). Two rules run through the checks: a copy leaves its original untouched and has no
// "#uid", while a move to another account records the old place in "#old-source" and "#old-uid".
// The collector test stands apart: it feeds reports straight into a copy_collector_t, with no
// database or account.
class copying_test_t : public moving_test_t {
protected:
  // Scans every current message and keeps those whose "#source" equals the URL exactly. Subjects
  // are the keys, so two messages with the same subject in one mailbox collapse into one entry,
  // the later id winning; size() counts messages only while a test gives them distinct subjects.
  std::map<std::string, int32_t> by_subject(std::string const& source)
  {
    std::map<std::string, int32_t> result;
    for(int32_t const id : controller->database->msgs->current_set())
      if(header(id, "#source") == source)
        result[header(id, "subject")] = id;
    return result;
  }
  // A message the server never delivered: a placeholder stands for it.
  int32_t add_placeholder(std::string const& source)
  {
    // The header sits in the message text itself, just as a sender could write it. No
    // "#sender-dummy-marker" is set here, which is what separates this message from the sender's
    // one in the test further down.
    std::string const text = "X-Kestrion-Dummy-Message: full\nSubject: missing\n\nThe message could not be fetched.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    return controller->database->add_message(message, database::add_none);
  }
};

TEST_F(copying_test_t, a_copy_is_a_new_message_to_be_uploaded)
{
  start_with_account();
  int32_t const id = add_message("report", inbox,
    { { "#uid", "12" }, { "#flags", "\\Flagged \\Seen" }, { "#send-later-string", "tomorrow" } });
  on_server(id, inbox, 12);

  // The target may be a mailbox type as well as a URL: "trash" lands in the mailbox whose URL is
  // trash, while other calls pass archive directly.
  int32_t const copy = controller->copy_message(id, "trash");
  ASSERT_NE(copy, 0);
  EXPECT_NE(copy, id);
  EXPECT_EQ(header(copy, "subject"), "report");
  EXPECT_EQ(header(copy, "#source"), trash);
  // The uid belongs to the original on its server, so the copy must not inherit 12. Flags and the
  // send-later value describe the message and do carry over.
  EXPECT_EQ(header(copy, "#uid"), no_header_value);
  EXPECT_EQ(header(copy, "#flags"), "\\Flagged \\Seen");
  EXPECT_EQ(header(copy, "#send-later-string"), "tomorrow");
  EXPECT_TRUE(candidates()->contains(copy));
  // The original is where it was.
  EXPECT_EQ(header(id, "#source"), inbox);
  EXPECT_EQ(header(id, "#uid"), "12");
  // A recorded old uid is the sign of a move; on the original of a copy it would mean that the
  // message had left its mailbox.
  EXPECT_EQ(header(id, "#old-uid"), no_header_value);

  // Capturing starts after the successful copy, so the text can only come from the two refusals
  // below. Both return 0, one for an unknown target and one for a message without text, and
  // neither may leave anything in the archive.
  stderr_capture_t const capture;
  EXPECT_EQ(controller->copy_message(id, "nonsense"), 0);
  EXPECT_EQ(controller->copy_message(add_placeholder(inbox), archive), 0);
  EXPECT_THAT(capture.text(), HasSubstr("has no text to copy"));
  EXPECT_EQ(by_subject(archive).size(), 0u);
}

// A downloaded message whose sender wrote the placeholder header is a
// message like any other: it is copied with its text.
TEST_F(copying_test_t, a_placeholder_header_from_the_sender_is_copied_like_any_message)
{
  start_with_account();
  std::string const text = "X-Kestrion-Dummy-Message: full\nSubject: offer\n\nBuy now.\n";
  std::vector<char> bytes(text.begin(), text.end());
  std::shared_ptr<body_part_t> message = copy_body_part(bytes);
  message->set_header("#source", inbox);
  // Without this marker the header in the text would make the message count as a placeholder, and
  // the copy would return 0 as it does for add_placeholder().
  message->set_header("#sender-dummy-marker", "yes");
  int32_t const id = controller->database->add_message(message, database::add_none);

  int32_t const copy = controller->copy_message(id, archive);
  ASSERT_NE(copy, 0);
  EXPECT_EQ(header(copy, "subject"), "offer");
  EXPECT_EQ(by_subject(archive).size(), 1u);
  // The copy is still the sender's text, not a placeholder of ours.
  EXPECT_NE(controller->copy_message(copy, trash), 0);
}

TEST_F(copying_test_t, copies_of_a_set_arrive_together)
{
  start_with_account();
  id_set_t ids;
  for(char const* name : { "one", "two", "three" })
    ids.insert(add_message(name, inbox, { { "#uid", "*" } }));
  int updates = 0;
  auto* const in_archive = controller->database->query_manager.query_for_query_string("$Msgs.filter(#source = '" + std::string(archive) + "')");
  // The callback is deferred, so three messages added by one copy_messages() call must reach it as
  // a single change; copies stored as separate changes could raise the count to 3.
  in_archive->add_report_change_callback("test", [&](auto const&, auto const&) { ++updates; }, query::query_t::deferred_callback);
  controller->copy_messages(ids, archive);
  EXPECT_EQ(in_archive->current_set().size(), 3u);
  EXPECT_EQ(updates, 1);
  // The callback holds a reference to the local updates, and the query outlives this test body, so
  // it has to be removed under the same name and kind before returning.
  in_archive->remove_report_change_callback("test", query::query_t::deferred_callback);
  EXPECT_EQ(by_subject(inbox).size(), 3u);
}

TEST_F(copying_test_t, expanded_copies_fill_in_the_variables_and_complete_once)
{
  start_with_account();
  int32_t const first = add_message("Hello $name", inbox);
  int32_t const second = add_message("Plain", archive);
  int32_t const missing = add_placeholder(inbox);
  int32_t const third = add_message("For ${name}", archive);

  std::vector<id_set_t> completions;
  // Covers $name, ${name} and a subject with no variable, which must be copied all the same.
  controller->copy_and_expand_messages(id_set_t{ first, second, third }, "trash", { { "name", "Bob" } },
    [&](id_set_t const& ids) { completions.push_back(ids); });
  // The completion is delivered through the event loop, so nothing can be checked before pump().
  pump();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].size(), 3u);
  std::map<std::string, int32_t> const copied = by_subject(trash);
  // The map is sorted by subject, hence the order For, Hello, Plain and not the order in which the
  // messages were added.
  EXPECT_THAT(copied, ElementsAre(testing::Key("For Bob"), testing::Key("Hello Bob"), testing::Key("Plain")));
  for(auto const& [subject, id] : copied)
    EXPECT_TRUE(completions[0].contains(id)) << subject;

  // With no target each copy lands beside its message; a message without
  // its text is left out, and the completion still comes, once.
  completions.clear();
  stderr_capture_t const capture;
  controller->copy_and_expand_messages(id_set_t{ first, missing, third }, std::string(), { { "name", "Eve" } },
    [&](id_set_t const& ids) { completions.push_back(ids); });
  pump();
  ASSERT_EQ(completions.size(), 1u);
  ASSERT_EQ(completions[0].size(), 2u);
  // Relies on copies getting their ids in the order of the originals: the lowest id is the copy of
  // first in the inbox, the highest that of third in the archive.
  EXPECT_EQ(header(*completions[0].begin(), "#source"), inbox);
  EXPECT_EQ(header(*completions[0].begin(), "subject"), "Hello Eve");
  EXPECT_EQ(header(*std::prev(completions[0].end()), "#source"), archive);
  EXPECT_THAT(capture.text(), HasSubstr("Message " + std::to_string(missing) + " has no text to copy"));

  // Nothing to copy: the completion comes all the same.
  completions.clear();
  // No pump() follows: with nothing left to expand, the completion must have run before the call
  // returns.
  controller->copy_and_expand_messages(id_set_t{ missing }, "trash", { }, [&](id_set_t const& ids) { completions.push_back(ids); });
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].empty());
}

// Copies report in any order, some fail, some report twice: the operation
// finishes once, when the last one has reported, with the copies made.
TEST(copy_collector, finishes_once_with_the_copies_made)
{
  struct case_t {
    char const* name;
    // Code 0 means the copy was made; any other code counts as a report but adds no copy to the
    // result.
    std::vector<std::pair<std::size_t, unsigned long>> reports; // (copy, code)
    std::vector<std::size_t> finished_with;                   // copies, in arrival order
    std::size_t finished_after;                               // reports before finishing
  };
  // Each case expects 3 copies. With reports 0, 0, 1, 2 the second 0 must not count, or the
  // operation would be complete at the third report with copy 2 absent; the same holds for the
  // unknown copy 7.
  case_t const cases[] = {
    { "all made, out of order", { { 2, 0 }, { 0, 0 }, { 1, 0 } }, { 2, 0, 1 }, 3 },
    { "one expansion failed", { { 0, 0 }, { 1, 3 }, { 2, 0 } }, { 0, 2 }, 3 },
    { "the last one failed", { { 0, 0 }, { 2, 0 }, { 1, 1 } }, { 0, 2 }, 3 },
    { "all failed", { { 0, 1 }, { 1, 1 }, { 2, 1 } }, { }, 3 },
    { "a copy reporting twice counts once", { { 0, 0 }, { 0, 0 }, { 1, 0 }, { 2, 0 } }, { 0, 1, 2 }, 4 },
    { "unknown copies are ignored", { { 7, 0 }, { 0, 0 }, { 1, 0 }, { 2, 0 } }, { 0, 1, 2 }, 4 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<body_part_t>> parts;
    for(int n = 0; n < 3; ++n)
      parts.push_back(std::make_shared<body_part_t>());
    int finished = 0;
    std::size_t reported = 0;
    std::size_t finished_after = 0;
    std::vector<std::shared_ptr<body_part_t>> got;
    copy_collector_t collector(3, [&](std::vector<std::shared_ptr<body_part_t>> const& copies) {
      ++finished;
      finished_after = reported;
      got = copies;
    });
    for(auto const& [index, code] : c.reports)
    {
      // Counted before the call, so a callback run from inside arrived() sees the current report
      // included.
      ++reported;
      // Index 7 lies beyond the three parts, so a null part is passed for it.
      collector.arrived(index, index < parts.size() ? parts[index] : nullptr, code);
    }
    collector.finish_when_complete();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(finished_after, c.finished_after);
    std::vector<std::shared_ptr<body_part_t>> expected;
    for(std::size_t const index : c.finished_with)
      expected.push_back(parts[index]);
    // Shared pointers compare by address, so this checks which parts came back and in which order,
    // though all of them are empty.
    EXPECT_EQ(got, expected);
  }
}

// Adds a second account, because a move within one account is a rename on the server while a move
// between accounts has to carry the messages over.
class mailbox_move_test_t : public copying_test_t {
protected:
  // %40 is the @ inside the user name; the bare @ separates user from host.
  static constexpr char const* other_url = "imap://bob%40example.org@mail.example.org";
  void start_with_two_accounts()
  {
    plist::dictionary_t const anna{ { "serverURL", account_url }, { "name", "Anna" }, { "trash", trash } };
    // Bob gets no "trash" entry, so a trash type found on his side later can only have come with
    // the moved mailbox.
    plist::dictionary_t const bob{ { "serverURL", other_url }, { "name", "Bob" } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ anna, bob } } },
      plist::plist_format_xml));
    start();
    plist::dictionary_t mailboxes;
    // Both accounts know these four mailboxes. Plans, Bin, Shared and Projects 2 are absent, so
    // they are free as targets, whereas Archive is taken.
    for(char const* name : { "INBOX", "Archive", "Trash", "Projects" })
      mailboxes[name] = plist::dictionary_t();
    std::string const state = support + "state.plist";
    ASSERT_TRUE(plist::save(state, plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml));
    account()->set_state(state);
    std::string path;
    bob_account = manager()->account_for_url(other_url, path);
    ASSERT_NE(bob_account, nullptr);
    bob_account->set_state(state);
  }
  imap_account_t* bob_account = nullptr;
};

TEST_F(mailbox_move_test_t, a_mailbox_stays_on_its_server_by_a_rename)
{
  start_with_two_accounts();
  std::string const projects = std::string(account_url) + "/Projects";
  std::string const renamed = std::string(account_url) + "/Plans";
  int32_t const id = add_message("plan", projects, { { "#uid", "4" } });
  on_server(id, projects, 4);

  // The last argument chooses between moving (false) and copying (true).
  EXPECT_FALSE(controller->move_mailbox(projects, archive, false)) << "the target exists";
  EXPECT_TRUE(controller->move_mailbox(projects, renamed, false));
  EXPECT_EQ(header(id, "#uid"), "4") << "the server renames; nothing moves here";
  EXPECT_EQ(header(id, "#old-uid"), no_header_value);
  EXPECT_FALSE(manager()->is_deleted(projects));
}

TEST_F(mailbox_move_test_t, a_mailbox_moves_to_another_account_message_by_message)
{
  start_with_two_accounts();
  std::string const bob_trash = std::string(other_url) + "/Bin";
  int32_t const read = add_message("read", trash, { { "#uid", "4" }, { "#flags", "\\Seen" } });
  int32_t const draft = add_message("draft", trash, { { "#uid", "*" } });
  on_server(read, trash, 4);
  int32_t const elsewhere = add_message("elsewhere", inbox);

  EXPECT_TRUE(controller->move_mailbox(trash, bob_trash, false));
  EXPECT_EQ(header(read, "#source"), bob_trash);
  EXPECT_EQ(header(read, "#old-source"), trash);
  EXPECT_EQ(header(read, "#old-uid"), "4");
  EXPECT_EQ(header(read, "#flags"), "\\Seen");
  EXPECT_EQ(header(draft, "#source"), bob_trash);
  // The draft was never put on the server, so there is no old uid to record, unlike the 4 of the
  // read message.
  EXPECT_EQ(header(draft, "#old-uid"), no_header_value);
  EXPECT_EQ(header(elsewhere, "#source"), inbox);
  EXPECT_EQ(manager()->get_mailbox_type(bob_trash), "trash") << "the type goes along";
  EXPECT_TRUE(manager()->is_created(bob_trash));
  // Asked for, but the server deletion waits for the copies (the account's gate).
  EXPECT_TRUE(manager()->is_deleted(trash));
  // Deleting the mailbox now would take the originals with it before the other server has them.
  EXPECT_FALSE(account()->may_delete_on_server("Trash"));

  // An inbox gives its messages, not its type.
  std::string const bob_old_inbox = std::string(other_url) + "/Old Inbox";
  EXPECT_TRUE(controller->move_mailbox(inbox, bob_old_inbox, false));
  EXPECT_EQ(header(elsewhere, "#source"), bob_old_inbox);
  EXPECT_EQ(manager()->get_mailbox_type(bob_old_inbox), no_header_value);
}

TEST_F(mailbox_move_test_t, a_copied_mailbox_keeps_its_messages)
{
  start_with_two_accounts();
  std::string const projects = std::string(account_url) + "/Projects";
  std::string const copied = std::string(other_url) + "/Shared";
  int32_t const id = add_message("plan", projects, { { "#uid", "4" } });
  on_server(id, projects, 4);

  EXPECT_TRUE(controller->move_mailbox(projects, copied, true));
  EXPECT_EQ(header(id, "#source"), projects);
  EXPECT_EQ(header(id, "#uid"), "4");
  std::map<std::string, int32_t> const copies = by_subject(copied);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(header(copies.begin()->second, "#uid"), no_header_value);
  EXPECT_FALSE(manager()->is_deleted(projects));
  // Copied within its own server too: a copy, never a rename.
  std::string const twin = std::string(account_url) + "/Projects 2";
  // The same account with false would be a rename, as for Plans above; true must leave the
  // original in Projects and add one message to the twin.
  EXPECT_TRUE(controller->move_mailbox(projects, twin, true));
  EXPECT_EQ(by_subject(twin).size(), 1u);
  EXPECT_EQ(header(id, "#source"), projects);
}

} // namespace
} // namespace ks::test
