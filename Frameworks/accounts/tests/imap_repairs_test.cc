// Repairs after failures a retry cannot mend, each from a recorded failure:
// bodies that never arrive, a new UIDVALIDITY or sizes that disagree, a
// mailbox that cannot be selected, the private namespace, refused and too
// big messages, and a mailbox to delete that is not empty.
#include "imap_failures_support.h"

#include <accounts/uid_values.h>
#include <store/export_names.h>
#include <foundation/path.h>
#include <query/persistent_set_query.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace alert = vez::alert;


// Shared ground for the repair tests. A test puts messages into the store, calls make() for the
// account, queues the buttons to be pressed in `answers`, and fails an action through
// run_failing(). It then reads the questions from `asked` and the effects from the store, the
// settings and the queued actions. An empty `answers` stands for nobody answering.
class imap_repairs : public imap_failure_fixture_t {
protected:
  void make(plist::dictionary_t settings = {})
  {
    // These two replace whatever the caller passed under the same keys. The retry limit of 3 is
    // what a_mailbox_that_cannot_be_selected counts against.
    settings["maxNumberOfRetries"] = 3;
    settings["maxNumberOfConnections"] = 10;
    account = make_listed_account(
      { { "INBOX", entry() }, { "Work", entry() }, { "Home", entry() }, { "Archive", entry() }, { "Drafts", entry() } },
      std::move(settings));
  }

  // Runs the action and fails it with the code; true when it runs again.
  bool run_failing(std::shared_ptr<imap_action_t> const& action, int code, std::uint64_t retries = 0,
    std::shared_ptr<imap_result_t> result = std::make_shared<imap_result_t>(), std::string const& error = "Refused.")
  {
    // Kept in the member, not in a local, so that a test can fail the same connection again after
    // this returned true.
    connection = account->start(action);
    // An ASSERT macro cannot be used here, because it returns void from the function. The false
    // returned below looks like "does not run again", but the test has failed already.
    EXPECT_NE(connection, nullptr);
    if(!connection)
      return false;
    // The count and the error text must both be in place before fail(), which acts on them.
    // Setting the count stands in for earlier failures: with 2, the next failure is treated as the
    // third.
    action->retry_count = retries;
    connection->set_error_string(error);
    // The default argument makes a new result for each call, so moving it away leaves nothing
    // shared between two calls.
    return fail(connection, code, std::move(result));
  }

  // A message counts as gone when its row is missing or when it is listed among the deleted ones,
  // so the tests do not depend on which of the two a repair has reached.
  bool gone(std::int32_t id) { return !database->msgs->contains(id) || database->deleted_msgs->contains(id); }
  // Looks for the UID under one mailbox URL. The URL stays the primary value of `uid_values` after
  // the call.
  bool known(std::uint32_t uid, std::string const& url)
  {
    uid_values->set_primary_value(url);
    return uid_values->contains(uid);
  }

  // Only builds the action; run_failing() starts it.
  static std::shared_ptr<imap_action_t> fetch(std::set<std::uint32_t> const& uids, std::string const& name = "Work")
  {
    return std::make_shared<imap_action_t>(action_kind::fetch_bodies, name, uids);
  }

  // The connection of the latest run_failing(). The next call overwrites it, so a test that needs
  // two at once copies the first.
  std::shared_ptr<connection_t> connection;
};

TEST_F(imap_repairs, bodies_that_never_arrive_are_ignored_and_a_copy_with_a_body_is_kept)
{
  // Each row gives an answer and what must follow from it. `ignored` is the outcome for this run,
  // `always_afterwards` the value of "ignoreFailedUIDs" at the end. The last row starts with that
  // setting on and must reach the result of "always" without a question.
  struct {
    char const* what;
    std::deque<int> answers;
    bool ignore_setting;
    bool asks;
    bool ignored;
    bool always_afterwards;
  } const cases[] = {
    // Nobody answering ignores them for this run: a retry would loop.
    { "temporarily", { alert::first_button }, false, true, true, false },
    { "always", { alert::second_button }, false, true, true, true },
    { "nobody answers", {}, false, true, true, false },
    { "retry", { alert::third_button }, false, true, false, false },
    { "setting", {}, true, false, true, true },
  };
  // Each row takes three UIDs, 7 to 9, then 17 to 19 and so on. The kept messages of earlier rows
  // stay in the store, so the step of 10 prevents one row from meeting the UIDs of another.
  std::uint32_t next_uid = 7;
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    plist::dictionary_t settings;
    if(c.ignore_setting)
      settings["ignoreFailedUIDs"] = true;
    // Stored before the UID map is built from the store.
    std::uint32_t const uid = next_uid;
    next_uid += 10;
    std::int32_t const kept = add("Work", { { "#uid", std::to_string(uid) } });
    // The three UIDs cover three situations: a message with its body, a placeholder without one,
    // and a UID with no message at all. Ignoring may delete only the placeholder.
    std::int32_t const placeholder = add("Work", { { "#uid", std::to_string(uid + 1) }, { "#dummy-message", "yes" } });
    // Drops the map of the previous row. Otherwise it could lack the two messages just added; the
    // ASSERT on known() below checks that the new one has them.
    uid_values.reset();
    make(settings);
    ASSERT_TRUE(known(uid, work_url));
    imap_mailbox_t& work = *account->mailbox_object("Work");
    std::set<std::uint32_t> const uids { uid, uid + 1, uid + 2 }; // the last one never arrived
    // Filled by hand, as if the mailbox were still waiting for these bodies. Ignoring must empty
    // it, while "Retry" must leave all three in it.
    work.uids_to_fetch = ks::flat_set<std::uint32_t>(uids.begin(), uids.end());
    asked.clear();
    answers = c.answers;

    // The first failure of a body fetch is an ordinary one: run again.
    stderr_capture_t capture;
    ASSERT_TRUE(run_failing(fetch(uids), imap_code::no));
    EXPECT_THAT(asked, IsEmpty());
    // The second failure of the same action. Now the repair asks, or follows the setting, and
    // `again` tells whether the bodies are fetched once more.
    bool const again = fail(connection, imap_code::no);
    std::string const printed = capture.text();
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
    // The order matters to the table above: first_button is "Temporarily Ignore", second_button
    // "Always Ignore" and third_button "Retry".
    if(c.asks)
      EXPECT_THAT(asked[0].buttons, ElementsAre("Temporarily Ignore", "Always Ignore", "Retry"));
    EXPECT_EQ(again, !c.ignored);
    EXPECT_FALSE(gone(kept)) << "never a copy with a body";
    EXPECT_EQ(gone(placeholder), c.ignored);
    // All three UIDs are ignored, also that of the kept message. Ignoring stops the fetching of a
    // body; whether the local message is deleted is decided separately.
    EXPECT_EQ(work.ignored_uids, c.ignored ? uids : std::set<std::uint32_t>());
    EXPECT_EQ(std::set<std::uint32_t>(work.uids_to_fetch.begin(), work.uids_to_fetch.end()), c.ignored ? std::set<std::uint32_t>() : uids);
    EXPECT_EQ(plist::get_boolean(account->settings, "ignoreFailedUIDs", false), c.always_afterwards);
    if(c.ignored)
    {
      EXPECT_THAT(printed, HasSubstr("Warning: Ignoring 3 messages in “Work” (1001)\n"));
      EXPECT_THAT(printed, HasSubstr(text::format(" Kept message %d (", kept)));
    }
    EXPECT_THAT(printed, Not(HasSubstr("Body."))) << "message content never reaches standard error";
    accounts.clear();
  }
}

TEST_F(imap_repairs, the_uids_in_the_ignore_question_are_cut_after_200_characters)
{
  make();
  std::set<std::uint32_t> uids;
  // 500 UIDs of four digits, each taking five characters with its comma, make a list of about 2500
  // characters, far beyond the cut.
  for(std::uint32_t uid = 1000; uid < 1500; ++uid)
    uids.insert(uid);
  answers = { alert::first_button };
  stderr_capture_t capture;
  // With a retry count of 1 this is no longer the first failure, so the question comes at once.
  run_failing(fetch(uids), imap_code::nothing_fetched, 1);
  ASSERT_EQ(asked.size(), 1u);
  std::string const& message = asked[0].message;
  // The quotation marks take several bytes in UTF-8, so the offset is taken from the size of the
  // string instead of being counted by hand.
  std::size_t const start = message.rfind("UIDs: “") + std::string("UIDs: “").size();
  std::string const list = message.substr(start, message.rfind("”") - start);
  EXPECT_THAT(list, testing::StartsWith("1000,1001,"));
  EXPECT_THAT(list, EndsWith(", ..."));
  // In whole numbers, 40 UIDs make 199 characters and 204 with the ending ", ...", while 41 make
  // 204 and 209. Both totals lie between the two bounds.
  EXPECT_GT(list.size(), 200u);
  EXPECT_LT(list.size(), 212u);
}

TEST_F(imap_repairs, a_new_uidvalidity_resynchronizes_the_mailbox_and_keeps_what_exists_only_here)
{
  // This one has a UID, so it can be read from the server again and may be dropped. The next one
  // has none, and a reset that dropped it would lose it for good.
  std::int32_t const server_copy = add("Work", { { "#uid", "5" } });
  std::int32_t const local_only = add("Work", {});
  make();
  plist::dictionary_t& work = *account->get_mailbox_dict("Work", true);
  // Of these three entries only the UIDVALIDITY belongs to the old state of the server. The
  // schedule and the pending new name are the user's and must survive the reset.
  work["uidvalidity"] = 17;
  work["schedule"] = std::string("never");
  work["new_mailbox_name"] = std::string("Job");

  answers = { alert::second_button }; // "Resynchronize"
  stderr_capture_t capture;
  // False because the failed action itself does not run again: the repair queues a new
  // synchronization, which is checked at the end.
  EXPECT_FALSE(run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work"),
    imap_code::uidvalidity_changed));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].level, alert::level_t::note);
  EXPECT_THAT(asked[0].buttons, ElementsAre("Retry", "Resynchronize", "Always Resynchronize"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: New UIDVALIDITY value for mailbox 'Work' (should very rarely happen)\n"));

  EXPECT_TRUE(gone(server_copy));
  EXPECT_FALSE(gone(local_only)) << "exists nowhere else";
  // Looked up again, so that the checks do not rest on the reference taken before the repair.
  plist::dictionary_t const* entry = account->find_mailbox_dict("Work");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->contains("uidvalidity"));
  EXPECT_EQ(string_entry(*entry, "schedule"), "never");
  EXPECT_EQ(string_entry(*entry, "new_mailbox_name"), "Job");
  EXPECT_NE(account->queued_action("Work"), nullptr);
  EXPECT_EQ(account->queued_action("Work")->kind, action_kind::synchronize_mailbox);
}

// A server that gave the mailbox's UIDs to other messages (UIDNEXT gone back
// under the same UIDVALIDITY) is resynchronised as under a new UIDVALIDITY,
// but the question and the log say what the server did: its UIDVALIDITY
// did not change.
TEST_F(imap_repairs, uids_given_again_resynchronize_the_mailbox_saying_why)
{
  // The UID is the highest one known, the 90 named in the reason below; the server's next UID of
  // 80 lies under it.
  std::int32_t const server_copy = add("Work", { { "#uid", "90" } });
  std::int32_t const local_only = add("Work", {});
  make();
  answers = { alert::second_button }; // "Resynchronize"
  stderr_capture_t capture;
  std::string const reason = "UIDNEXT (80) went below the known UIDs (up to 90) of “Work”: the server gives them to "
                             "other messages.";
  EXPECT_FALSE(run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work"),
    imap_code::uids_given_again, 0, std::make_shared<imap_result_t>(), reason));
  ASSERT_EQ(asked.size(), 1u);
  // The error text of the connection opens the question, and the usual advice follows it. The log
  // is checked for the same text, so neither may fall back on the wording for a new UIDVALIDITY.
  EXPECT_THAT(asked[0].message, testing::StartsWith("UIDNEXT (80) went below the known UIDs (up to 90) of “Work”: the "
                                                    "server gives them to other messages. It is likely necessary"));
  EXPECT_THAT(asked[0].message, Not(HasSubstr("UIDVALIDITY")));
  EXPECT_THAT(asked[0].buttons, ElementsAre("Retry", "Resynchronize", "Always Resynchronize"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: UIDNEXT (80) went below the known UIDs"));
  EXPECT_THAT(capture.text(), Not(HasSubstr("New UIDVALIDITY")));
  EXPECT_TRUE(gone(server_copy));
  EXPECT_FALSE(gone(local_only)) << "exists nowhere else";
  EXPECT_EQ(account->queued_action("Work")->kind, action_kind::synchronize_mailbox);
}

TEST_F(imap_repairs, always_resynchronize_silences_its_own_question_only)
{
  // One message each makes these three mailboxes non-empty, which is what calls for a question.
  // INBOX stays empty for the first step.
  add("Work", { { "#uid", "1" } });
  add("Home", { { "#uid", "1" } });
  add("Archive", { { "#uid", "1" } });
  make();
  stderr_capture_t capture;

  // An empty mailbox is resynchronised without a question.
  run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX"), imap_code::uidvalidity_changed);
  EXPECT_THAT(asked, IsEmpty());

  // The third button is "Always Resynchronize". Its effect must outlast this failure and reach
  // Home, another mailbox, below.
  answers = { alert::third_button };
  run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work"), imap_code::uidvalidity_changed);
  EXPECT_EQ(asked.size(), 1u);
  // The destination of a copy is the mailbox whose UIDVALIDITY changed.
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, "Drafts");
  copy->destination_mailbox = "Home";
  run_failing(copy, imap_code::destination_uidvalidity_changed);
  // `asked` is not cleared in between, so an unchanged size of 1 means that the copy's failure
  // brought no new question.
  EXPECT_EQ(asked.size(), 1u) << "no question after Always Resynchronize";
  EXPECT_EQ(account->mailbox_size("Home"), 0u);
  EXPECT_EQ(account->queued_action("Home")->kind, action_kind::synchronize_mailbox);

  // Sizes that disagree still ask.
  answers = { alert::first_button }; // "Retry"
  // True because "Retry" runs the action again. Nothing is reset, so Archive still holds its
  // message afterwards.
  EXPECT_TRUE(run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Archive"),
    imap_code::size_mismatch, 0, std::make_shared<imap_result_t>(), "Sizes differ"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_THAT(asked[1].message, testing::StartsWith("Sizes differ. It is likely necessary"));
  EXPECT_EQ(account->mailbox_size("Archive"), 1u);
}

// Left up by the service (as the program's dialogs leave it), the question
// about Work's new UIDVALIDITY is answered "Always Resynchronize" after Home
// was found renumbered too: Home's failure waited for that answer, and is
// resynchronised without a question of its own, as it was when the program
// waited for the answer.
TEST_F(imap_repairs, a_failure_while_a_question_is_up_is_handled_after_its_answer)
{
  add("Work", { { "#uid", "1" } });
  add("Home", { { "#uid", "1" } });
  make();
  stderr_capture_t capture;
  // Receives the callback of the question, so that the test itself decides when the answer comes.
  std::function<void(alert::answer_t)> later;
  // set_service() hands back the service it replaces. That one is put back at the end, since this
  // lambda refers to locals of the test.
  alert::service_t const scripted = alert::set_service([&](alert::request_t const& request) {
    asked.push_back(request);
    later = request.answer_later;
    // Tells the caller that no answer exists yet; it will come through `answer_later`.
    return alert::pending;
  });
  run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work"), imap_code::uidvalidity_changed);
  // Copied because the next run_failing() overwrites the member.
  auto const work = connection;
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, "Drafts");
  copy->destination_mailbox = "Home";
  run_failing(copy, imap_code::destination_uidvalidity_changed);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(account->mailbox_size("Work"), 1u) << "nothing reset before the answer";
  EXPECT_EQ(account->mailbox_size("Home"), 1u) << "Home's failure waits for the answer";
  // Both connections must stay active while the answer is out, the one whose question is up as
  // well as the one waiting behind it.
  EXPECT_TRUE(account->active_connections.contains(work) && account->active_connections.contains(connection));

  // This call settles both failures: Work is reset by the answer itself, and Home, handled next,
  // finds the new setting. The checks below follow directly, with nothing else run in between.
  later({ alert::third_button, 0 });
  EXPECT_EQ(asked.size(), 1u) << "no question after Always Resynchronize";
  for(char const* name : { "Work", "Home" })
  {
    EXPECT_EQ(account->mailbox_size(name), 0u) << name;
    ASSERT_NE(account->queued_action(name), nullptr) << name;
    EXPECT_EQ(account->queued_action(name)->kind, action_kind::synchronize_mailbox) << name;
  }
  alert::set_service(scripted);
}

// A copy into Home finds Home renumbered (another client deleted and made
// it again, or made it after a rename) while other work waits for Home, held
// back by the running copy. The resynchronisation takes that work's place
// (it comes back once Home is read again); queued beside it, the program
// stopped at once.
TEST_F(imap_repairs, a_new_uidvalidity_of_a_destination_with_work_waiting_for_it)
{
  add("Home", { { "#uid", "1" } });
  // The local flags differ from those recorded for the server, so there is a real change to be
  // sent, and losing it would lose the user's work.
  std::int32_t const flagged = add("Home", { { "#uid", "2" }, { "#flags", "\\Flagged" }, { "#server-flags", "\\Seen" } });
  make();
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, "Drafts");
  copy->destination_mailbox = "Home";
  // Started by hand instead of through run_failing(), because the flag change must be queued
  // between the start of the copy and its failure.
  connection = account->start(copy);
  ASSERT_NE(connection, nullptr);
  auto flags = std::make_shared<imap_action_t>(action_kind::store_flags, "Home");
  flags->message_ids = { flagged };
  account->set_action("Home", flags);
  // Proves the situation before the failure: the copy is running with Home as its destination, so
  // the flag change is still queued and not started.
  ASSERT_EQ(account->queued_action("Home"), flags) << "waits for the copy";

  answers = { alert::second_button }; // "Resynchronize"
  stderr_capture_t capture;
  connection->set_error_string("COPYUID names another UIDVALIDITY.");
  EXPECT_FALSE(fail(connection, imap_code::destination_uidvalidity_changed));
  ASSERT_NE(account->queued_action("Home"), nullptr);
  // Home has one queued action to look up, and it must now be the synchronization instead of the
  // flag change.
  EXPECT_EQ(account->queued_action("Home")->kind, action_kind::synchronize_mailbox);
  EXPECT_TRUE(account->is_resynchronizing("Home")) << "the flag change is kept for after it";
}

TEST_F(imap_repairs, a_mailbox_that_cannot_be_selected)
{
  make();
  // Marked for deletion and empty here: it goes without a retry.
  (*account->get_mailbox_dict("Home", true))["delete"] = true;
  // The first failure, with a retry count of 0, already removes the mailbox. The same code without
  // the "delete" mark leads to the retries below.
  EXPECT_FALSE(run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Home"),
    imap_code::select_refused));
  EXPECT_EQ(account->mailbox_object("Home"), nullptr);

  // Otherwise retried up to the limit, then the mailbox waits as "failed".
  stderr_capture_t capture;
  // The count starts at 2 with a limit of 3, so this failure still runs the action again and the
  // next one gives up.
  EXPECT_TRUE(run_failing(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Work"),
    imap_code::select_refused, 2));
  EXPECT_FALSE(fail(connection, imap_code::select_refused));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Unable to select mailbox (taking it offline): 'Work'.\n"));
  EXPECT_EQ(mailbox_state("Work"), "failed");
  EXPECT_THAT(asked, IsEmpty());
}

TEST_F(imap_repairs, the_private_namespace_moves_the_copies_below_it)
{
  // This message lies in the destination Archive and remembers where it came from. The other is
  // named in the same copy but lies in Home, so its source must not change.
  std::int32_t const moved = add("Archive", { { "#old-source", work_url }, { "#old-uid", "4" } });
  std::int32_t const elsewhere = add("Home", {});
  make({ { "archive", archive_url }, { "trash", std::string(account_url) + "/Trash" } });
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, "Work");
  copy->destination_mailbox = "Archive";
  copy->message_ids = { moved, elsewhere };
  // The pairs go by position with the message ids. The 4 of the first pair is the UID that the
  // message keeps in "#old-uid".
  copy->uid_sizes = { { 4, 0 }, { 9, 0 } };
  auto result = std::make_shared<imap_result_t>();
  // The server's prefix ends with its separator. The account keeps it without one, as "INBOX", and
  // Archive becomes INBOX/Archive in the URLs.
  result->private_namespaces = { "INBOX." };
  int const changes = manager->config_changes;
  stderr_capture_t capture;
  EXPECT_FALSE(run_failing(copy, imap_code::outside_namespaces, 0, result));
  EXPECT_EQ(header(moved, "#source"), std::string(account_url) + "/INBOX/Archive");
  EXPECT_EQ(header(elsewhere, "#source"), std::string(account_url) + "/Home");
  EXPECT_EQ(account->get_private_namespace(), "INBOX");
  // The setting named the mailbox that was moved, so it must follow, or it would point to a place
  // the server refuses. The trash setting names another mailbox and stays as it was.
  EXPECT_EQ(string_entry(account->settings, "archive"), std::string(account_url) + "/INBOX/Archive");
  EXPECT_EQ(string_entry(account->settings, "trash"), std::string(account_url) + "/Trash");
  // The counter must have risen: the repair changed settings and has to report that.
  EXPECT_GT(manager->config_changes, changes);

  // A prefix that is already there, or none at all, explains nothing: no
  // source changes, and certainly no stop of the program.
  auto again = std::make_shared<imap_action_t>(action_kind::copy_messages, "Home");
  // The destination already lies below the prefix, so adding it again would give
  // INBOX/INBOX/Drafts. The failure is then an ordinary one and the copy runs again.
  again->destination_mailbox = "INBOX/Drafts";
  auto inbox_result = std::make_shared<imap_result_t>();
  inbox_result->private_namespaces = { "INBOX." };
  EXPECT_TRUE(run_failing(again, imap_code::outside_namespaces, 0, inbox_result));
  EXPECT_EQ(account->get_private_namespace(), "INBOX");
}

TEST_F(imap_repairs, a_refused_message_is_marked_only_where_it_still_lies_in_the_destination)
{
  // Both messages belong to the refused copy, but the second lies in Home by now. An error mark
  // there would blame a message for a mailbox it has left.
  std::int32_t const refused = add("Archive", { { "#old-source", work_url }, { "#old-uid", "4" } });
  std::int32_t const moved_on = add("Home", { { "#old-source", work_url }, { "#old-uid", "5" } });
  make();
  auto copy = std::make_shared<imap_action_t>(action_kind::copy_messages, "Work");
  copy->destination_mailbox = "Archive";
  copy->message_ids = { refused, moved_on };
  copy->uid_sizes = { { 4, 0 }, { 5, 0 } };
  EXPECT_FALSE(run_failing(copy, imap_code::refused, 0, std::make_shared<imap_result_t>(), "NO Not allowed"));
  // The mark holds the server's own text, and the message stays in the store.
  EXPECT_EQ(header(refused, "#imap-protocol-error"), "NO Not allowed");
  EXPECT_FALSE(database->exists_header(moved_on, "#imap-protocol-error"));
  EXPECT_FALSE(gone(refused));
}

TEST_F(imap_repairs, a_mailbox_to_delete_that_still_holds_messages)
{
  struct {
    char const* what;
    std::deque<int> answers;
    bool runs_again;
  } const cases[] = {
    { "retry", { alert::first_button }, true },
    { "cancel", { alert::second_button }, false },
    { "nobody", {}, false },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new account for each row, since the row before may have left or removed the "delete" mark.
    make();
    (*account->get_mailbox_dict("Home", true))["delete"] = true;
    asked.clear();
    answers = c.answers;
    stderr_capture_t capture;
    EXPECT_EQ(run_failing(std::make_shared<imap_action_t>(action_kind::delete_mailbox, "Home"),
      imap_code::mailbox_not_empty, 0, std::make_shared<imap_result_t>(), "Mailbox has children"), c.runs_again);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header, "Failed to delete mailbox on IMAP server");
    EXPECT_THAT(asked[0].buttons, ElementsAre("Retry", "Cancel"));
    // The mark stays only for "Retry". After "Cancel", or with nobody answering, it is taken away,
    // so the mailbox is no longer meant for deletion. The mailbox itself remains in all three
    // cases.
    EXPECT_EQ(account->find_mailbox_dict("Home")->contains("delete"), c.runs_again);
    EXPECT_NE(account->mailbox_object("Home"), nullptr);
    accounts.clear();
  }
}

TEST_F(imap_repairs, a_message_too_big_for_the_server)
{
  // `expunge` and `marked` are the two marks the refused message can get: one for its removal, one
  // for the server's error. With nobody answering it gets the error mark and is not given up. A
  // message being edited gets neither, and there is no question.
  struct {
    char const* what;
    std::deque<int> answers;
    bool editing;
    bool asks;
    bool expunge;
    bool marked;
    char const* account_state;
  } const cases[] = {
    { "to the desktop", { alert::first_button }, false, true, true, false, "" },
    { "delete", { alert::second_button }, false, true, true, false, "" },
    { "offline", { alert::third_button }, false, true, false, false, "offline" },
    { "nobody", {}, false, true, false, true, "" },
    { "being edited", { alert::second_button }, true, false, false, false, "" },
  };
  std::string const desktop = path::desktop();
  // The repair's file needs an existing folder. With -p the command also succeeds when it is
  // already there.
  ASSERT_EQ(system(("mkdir -p '" + desktop + "'").c_str()), 0);
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    make();
    std::int32_t const big = add("Archive", { { "#uid", "*" } });
    // Second in the same upload, to show that the failure is put down to the first message alone.
    std::int32_t const next = add("Archive", { { "#uid", "*" } });
    if(c.editing)
      database->enter_edit_mode(big);
    auto upload = std::make_shared<imap_action_t>(action_kind::append_messages, "Archive");
    for(std::int32_t const id : { big, next })
    {
      // The three lists go by position and must grow together, one entry each per message.
      upload->message_ids.push_back(id);
      upload->uid_sizes.emplace_back(0, 0);
      upload->messages_to_append.push_back(database->body_part_ptr_for_msg(id, false));
    }
    asked.clear();
    answers = c.answers;
    stderr_capture_t capture;
    // False for each answer: this upload would meet the same refusal if it ran again unchanged.
    EXPECT_FALSE(run_failing(upload, imap_code::too_big, 0, std::make_shared<imap_result_t>(), "Message too big"));
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
    EXPECT_EQ(database->exists_header(big, "#imap-expunge"), c.expunge);
    EXPECT_EQ(database->exists_header(big, "#imap-protocol-error"), c.marked);
    EXPECT_FALSE(database->exists_header(next, "#imap-expunge")) << "only the refused message";
    // Even where it is marked for removal, the message is still in the store at this point.
    EXPECT_FALSE(gone(big));
    EXPECT_EQ(account_state(), c.account_state);
    if(c.editing)
      database->leave_edit_mode(big);
    accounts.clear();
  }
  // "Move to Desktop" left a file there before the message was marked.
  std::size_t files = 0;
  // Counted after all the rows: one of the five moves the message to the desktop, so a second file
  // would mean that another row had written one too.
  for(auto const& item : std::filesystem::directory_iterator(desktop))
    files += item.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(imap_repairs, a_message_moved_to_the_desktop_is_the_whole_message_beside_what_is_there)
{
  std::string const desktop = path::desktop();
  ASSERT_EQ(system(("mkdir -p '" + desktop + "'").c_str()), 0);
  make();
  std::int32_t const big = add("Archive", { { "#uid", "*" } });
  // A file of the name the message's file gets is the user's, whatever it holds.
  std::string const taken = path::join(desktop, database->filename_for_msg_id(big));
  {
    // The inner block closes the file, so its content is on disk before the repair looks at the
    // folder.
    std::ofstream mine(taken);
    mine << "mine";
  }
  auto upload = std::make_shared<imap_action_t>(action_kind::append_messages, "Archive");
  upload->message_ids.push_back(big);
  upload->uid_sizes.emplace_back(0, 0);
  upload->messages_to_append.push_back(database->body_part_ptr_for_msg(big, false));
  answers = { alert::first_button };
  stderr_capture_t capture;
  EXPECT_FALSE(run_failing(upload, imap_code::too_big, 0, std::make_shared<imap_result_t>(), "Message too big"));
  // An ASSERT, because the mark announces the removal of the message. From here on the file on the
  // desktop has to stand in for it.
  ASSERT_TRUE(database->exists_header(big, "#imap-expunge"));

  std::map<std::string, std::string> files;
  for(auto const& item : std::filesystem::directory_iterator(desktop))
  {
    std::ifstream in(item.path());
    files[item.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(files[path::name(taken)], "mine");
  // The name that numbered_path() gives for number 2, the first free one when only the plain name
  // is taken.
  std::string const copy = path::name(database::numbered_path(taken, 2));
  // Checked before the content is read, because operator[] of a map would add a missing name with
  // an empty text.
  ASSERT_TRUE(files.contains(copy)) << "no copy of the message beside the user's file";
  // The message as it came, headers and all: what the store deletes next.
  EXPECT_THAT(files[copy], testing::StartsWith("From: a@example.com\nSubject: s\n"));
  EXPECT_THAT(files[copy], HasSubstr("\nBody.\n"));
  accounts.clear();
}

} // namespace
} // namespace ks::test
