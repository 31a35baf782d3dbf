// What follows a failed IMAP action, by result code: runs again, gives up,
// questions and their answers, and the bound on all of it when nobody
// answers.
#include "imap_failures_support.h"

#include <accounts/account_logs.h>
#include <foundation/path.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace alert = vez::alert;

// Fails running IMAP actions with chosen result codes and checks whether the account runs them
// again, ends them, goes offline or asks the user. make() builds the account, start() or
// account->start() begins an action, and the fixture's fail() hands over the code and returns true
// when the same action runs again on the same connection. Questions end up in "asked" and take
// their replies from "answers"; with no reply left, a question gets its unattended one. Tables use
// a fresh account per case, while the database, the manager and the recorded questions last for
// the whole test, so the loops clear or restore what they share.
class imap_failures : public imap_failure_fixture_t {
protected:
  // Fixes the limit at 3 retries whatever settings are passed in. Many numbers below follow from
  // it: a first run and 3 retries make 4 attempts. Two mailboxes let two connections run side by
  // side.
  void make(plist::dictionary_t settings = {})
  {
    settings["maxNumberOfRetries"] = 3;
    account = make_listed_account({ { "Work", entry() }, { "Home", entry() } }, std::move(settings));
  }

  // Good for actions that need no more than a kind and a mailbox. Tests with a new mailbox name or
  // message ids build the action themselves.
  std::shared_ptr<connection_t> start(std::int32_t kind, std::string const& name = "Work")
  {
    return account->start(std::make_shared<imap_action_t>(kind, name));
  }

  static std::vector<std::string> buttons(alert::request_t const& request) { return request.buttons; }
};

TEST_F(imap_failures, each_code_takes_its_path)
{
  enum outcome_t { runs_again, finished, finished_offline };
  struct {
    int code;
    std::int32_t kind;
    // Preset into the action's retry_count, so that a single failure can reach the end of the
    // retries. With 3 used up, the run that fails is the fourth, hence "given up after 4
    // attempts".
    std::uint64_t retries_before;
    outcome_t outcome;
    char const* on_stderr; // "" : nothing
  } const cases[] = {
    { result_code::internal, action_kind::synchronize_mailbox, 0, runs_again, "IMAP-related error (2)" },
    { result_code::oauth2_temporary, action_kind::synchronize_mailbox, 0, runs_again, "" },
    { imap_code::temporary, action_kind::synchronize_mailbox, 0, runs_again, "" },
    { imap_code::uids_vanished, action_kind::delete_messages, 0, runs_again, "" },
    { result_code::oauth2_failed, action_kind::synchronize_mailbox, 3, finished_offline,
      "Error: Some words (given up after 4 attempts) (account " },
    // What no rerun can mend ends at once, offline, with the reason named.
    { result_code::password_cancelled, action_kind::synchronize_mailbox, 0, finished_offline, "Note: Some words (account " },
    { result_code::certificate_cancelled, action_kind::synchronize_mailbox, 0, finished_offline, "Note: Some words (account " },
    { result_code::no_password, action_kind::synchronize_mailbox, 0, finished_offline, "Error: Some words (account " },
    { result_code::certificate_rejected, action_kind::synchronize_mailbox, 0, finished_offline, "Error: Some words (account " },
    { result_code::terminated, action_kind::idle, 0, finished, "" },
    { result_code::terminated, action_kind::synchronize_mailbox, 0, finished,
      "Warning: IMAP connection terminated during action (1002, mail.example).\n" },
    { imap_code::left_marked, action_kind::delete_messages, 0, finished, "Note: " },
    { 1500, action_kind::synchronize_mailbox, 0, finished, "Error: Unknown protocol error (1500)\n" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.code << " kind " << c.kind);
    make();
    // The key must be admitted as persistent before the idle action is started on it.
    if(c.kind == action_kind::idle)
      ASSERT_TRUE(counting->allow_persistent_key(account->get_server_url(), "Work"));
    auto const connection = start(c.kind);
    ASSERT_NE(connection, nullptr);
    // Kept because the connection may carry another action, or none, after the failure; released()
    // compares against this one.
    auto const failed = connection->get_action();
    connection->get_action()->retry_count = c.retries_before;
    // The text ends in a full stop but the expected output reads "Some words (account": the stop
    // is dropped before the bracket.
    connection->set_error_string("Some words.");
    // Capturing starts after the set-up, so the text holds just what the failure prints.
    stderr_capture_t capture;
    bool const again = fail(connection, c.code);
    std::string const printed = capture.text();
    EXPECT_EQ(again, c.outcome == runs_again);
    // More than the opposite of the line above: the connection must also have left the active ones
    // or moved on to other work.
    EXPECT_EQ(released(connection, failed), c.outcome != runs_again);
    EXPECT_EQ(account_state(), c.outcome == finished_offline ? "offline" : "");
    // Whatever takes the account offline on its own says why, to the caller too.
    EXPECT_EQ(account->unavailable_reason().empty(), c.outcome != finished_offline);
    if(*c.on_stderr)
      EXPECT_THAT(printed, HasSubstr(c.on_stderr));
    else
      EXPECT_THAT(printed, IsEmpty());
    // None of these codes leads to a question, not even the ones that take the account offline.
    EXPECT_THAT(asked, IsEmpty());
    EXPECT_TRUE(connection->disconnect_before_run) << "whatever follows starts on a fresh connection";
    accounts.clear();
  }
  // The unknown code's connection log went to the private log folder.
  std::string const log = path::logs() + "ann@mail.example_Work.log";
  EXPECT_TRUE(path::exists(log)) << log;
}

TEST_F(imap_failures, a_failed_disconnection_gives_its_connection_back_and_nothing_else)
{
  make();
  auto const connection = start(action_kind::disconnect);
  ASSERT_NE(connection, nullptr);
  auto const failed = connection->get_action();
  // Remembers the length of the log, so that the search at the end looks only at lines written by
  // this failure.
  std::size_t const logged = account->action_log.size();
  // The same code makes a synchronization run again in the table above; a disconnection is not
  // repeated.
  EXPECT_FALSE(fail(connection, imap_code::temporary));
  EXPECT_TRUE(released(connection, failed));
  EXPECT_EQ(counting->get_number_of_active_connections(account->get_server_url(), false), 0u);
  EXPECT_THAT(asked, IsEmpty());
  EXPECT_EQ(account_state(), "");
  for(std::size_t i = logged; i < account->action_log.size(); ++i)
    EXPECT_THAT(account->action_log[i].second, Not(HasSubstr("Action failed"))) << "not a failure to report";
}

TEST_F(imap_failures, the_retry_limit_is_the_smaller_of_the_account_and_the_process_limit)
{
  struct {
    std::int32_t account_limit;
    std::optional<std::int32_t> process_limit;
    std::uint32_t expected;
  } const cases[] = {
    { 10, 2, 2 },
    { 3, std::nullopt, 3 },
    { -1, std::nullopt, 100 }, // negative: the process limit holds
    { 200, std::nullopt, 100 },
  };
  for(auto const& c : cases)
  {
    // The process limit is remembered once read. It must be forgotten, and the stored default
    // removed, or the 2 of the first case would reach the later ones.
    imap_account_t::forget_retry_limit_for_testing();
    vez::defaults::remove("KsIMAPMaxNumberOfRetries");
    if(c.process_limit)
      vez::defaults::set("KsIMAPMaxNumberOfRetries", *c.process_limit);
    plist::dictionary_t settings;
    settings["maxNumberOfRetries"] = c.account_limit;
    auto const one = make_account(settings);
    EXPECT_EQ(one->retry_limit(), c.expected) << c.account_limit;
    accounts.clear();
  }
}

TEST_F(imap_failures, a_generic_failure_asks_after_its_retries_and_each_retry_answer_buys_one_attempt)
{
  make();
  auto const connection = start(action_kind::store_flags);
  auto const failed = connection->get_action();
  connection->set_error_string("Flags refused.");
  // Failures one to three use up the 3 retries without a question; the fourth, below, is the first
  // to ask.
  for(int run = 0; run < 3; ++run)
    ASSERT_TRUE(fail(connection, imap_code::no)) << run;
  EXPECT_THAT(asked, IsEmpty()) << "the first retries are silent";

  // The second button is "Retry" in the list checked below.
  answers = { alert::second_button };
  ASSERT_TRUE(fail(connection, imap_code::no));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(buttons(asked[0]), ElementsAre("Try Later", "Retry", "Take Account Offline"));
  EXPECT_EQ(asked[0].header, "IMAP problem for “ann@mail.example” account");
  // The error text is quoted as it came, with its own full stop, so one stop stands inside the
  // quotation marks and one after them.
  EXPECT_EQ(asked[0].message, "Kestrion encountered the following error: “Flags refused.”.\nMailbox: “Work”.\n");
  EXPECT_EQ(asked[0].timeout, std::chrono::seconds(300));

  // The next failure asks again at once; nobody answers, and the work ends
  // with the mailbox waiting, not with a retry.
  ASSERT_FALSE(fail(connection, imap_code::no));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(released(connection, failed));
  EXPECT_EQ(mailbox_state("Work"), "failed");
  EXPECT_EQ(account_state(), "");
  // The run bought by the answer is not added to the count, which stays at the limit of 3. That is
  // why the fifth failure asked at once instead of starting a new round of silent retries.
  EXPECT_EQ(failed->retry_count, 3u);
  EXPECT_THAT(counting->problems, IsEmpty());
}

TEST_F(imap_failures, the_answers_of_the_generic_question)
{
  // Three messages, one for each situation: flags known locally and on the server, flags known
  // only locally, and a pending expunge. They are stored once, before the loop, and shared by all
  // cases.
  std::int32_t const both = add("Work", { { "#flags", "\\Seen" }, { "#server-flags", "\\Answered" } });
  std::int32_t const local_only = add("Work", { { "#flags", "\\Flagged" } });
  std::int32_t const expunged = add("Work", { { "#imap-expunge", "yes" } });
  struct {
    char const* what;
    int code;
    std::int32_t kind;
    std::string path;
    std::vector<std::string> buttons;
    // A position, not a meaning: the first button cancels a change, puts the work off or takes the
    // account offline, depending on the list beside it.
    int answer;
  } const cases[] = {
    { "store refused", imap_code::store_refused, action_kind::synchronize_mailbox, "Work",
      { "Cancel Flag Changes", "Retry", "Take Account Offline" }, alert::first_button },
    { "read-only store", imap_code::read_only, action_kind::store_flags, "Work",
      { "Cancel Flag Changes", "Retry", "Take Account Offline" }, alert::first_button },
    { "deletion", imap_code::no, action_kind::delete_messages, "Work",
      { "Cancel Message Deletion", "Retry", "Take Account Offline" }, alert::first_button },
    { "mailbox deletion", imap_code::delete_refused, action_kind::delete_mailbox, "Work",
      { "Cancel Mailbox Deletion", "Retry", "Take Account Offline" }, alert::first_button },
    { "try later", imap_code::unparsable, action_kind::synchronize_mailbox, "Work",
      { "Try Later", "Retry", "Take Account Offline" }, alert::first_button },
    { "offline", imap_code::unparsable, action_kind::synchronize_mailbox, "Work",
      { "Try Later", "Retry", "Take Account Offline" }, alert::third_button },
    { "no mailbox", imap_code::unparsable, action_kind::list_mailboxes, "",
      { "Take Account Offline", "Retry" }, alert::first_button },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    make();
    (*account->get_mailbox_dict("Work", true))["delete"] = true;
    // "Work" is marked for deletion in every case, so the checks can show that only "Cancel
    // Mailbox Deletion" removes the mark.
    auto const action = std::make_shared<imap_action_t>(c.kind, c.path);
    action->message_ids = { both, local_only, expunged };
    action->uid_sizes = { { 1, 0 }, { 2, 0 }, { 3, 0 } };
    auto const connection = account->start(action);
    ASSERT_NE(connection, nullptr);
    auto const& failed = action;
    // The retries count as used, so the first failure asks at once.
    action->retry_count = 3;
    // Starts the count anew, since the questions of earlier cases are still in the list.
    asked.clear();
    answers = { c.answer };
    stderr_capture_t capture;
    EXPECT_FALSE(fail(connection, c.code));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(buttons(asked[0]), c.buttons);
    EXPECT_TRUE(released(connection, failed));

    std::string const first = c.buttons.front();
    // Without a mailbox the list is "Take Account Offline", "Retry", so there the first button
    // means offline; with a mailbox it is the third.
    bool const offline = c.answer == alert::third_button || (c.path.empty() && c.answer == alert::first_button);
    EXPECT_EQ(account_state(), offline ? "offline" : "");
    // "failed" marks work put off for later. In the "offline" case the first button is also "Try
    // Later", but the third was chosen, so the mailbox stays unmarked.
    EXPECT_EQ(mailbox_state("Work"), first == "Try Later" && !offline ? "failed" : "");
    // Flags go back to the server's only where both are known.
    bool const flags_cancelled = first == "Cancel Flag Changes";
    // Cancelling takes the server's "\Answered" in place of the local "\Seen" and removes
    // "#server-flags", as no difference is left to send. The message with only local flags has
    // nothing to return to and keeps "\Flagged".
    EXPECT_EQ(header(both, "#flags"), flags_cancelled ? "\\Answered" : "\\Seen");
    EXPECT_EQ(database->exists_header(both, "#server-flags"), !flags_cancelled);
    EXPECT_EQ(header(local_only, "#flags"), "\\Flagged");
    EXPECT_EQ(database->exists_header(expunged, "#imap-expunge"), first != "Cancel Message Deletion");
    EXPECT_EQ(account->find_mailbox_dict("Work")->contains("delete"), first != "Cancel Mailbox Deletion");
    // Put back what the answer changed for the next case.
    if(flags_cancelled)
    {
      // The next case expects the local change to be pending again, so both headers are written
      // back.
      database::coalesce_t const scope(*database, "test");
      database->set_flags_header(both, "\\Seen");
      database->set_header(both, "#server-flags", "\\Answered");
    }
    if(first == "Cancel Message Deletion")
    {
      database::coalesce_t const scope(*database, "test");
      database->set_header(expunged, "#imap-expunge", "yes");
    }
    accounts.clear();
  }
}

TEST_F(imap_failures, shift_held_at_the_answer_records_the_retry)
{
  for(bool const shift : { false, true })
  {
    SCOPED_TRACE(shift);
    vez::defaults::set("LoggingEnabled", true);
    reset_account_log_settings_for_testing();
    make();
    auto const connection = start(action_kind::synchronize_mailbox);
    // Puts the action at its limit, so that this failure asks and the answer below is used.
    connection->get_action()->retry_count = 3;
    // The keys are read through the fixture's modifier source when the answer is given, so they
    // must be set before the failure.
    held_keys = shift ? vez::shift_key_mask : 0;
    answers = { alert::second_button };
    stderr_capture_t capture;
    ASSERT_TRUE(fail(connection, imap_code::unparsable));
    EXPECT_EQ(connection->log_this_action, shift);
    EXPECT_EQ(connection->dump_log_to_desktop, shift);
    // The line names attempt 3, the preset count: a retry granted by an answer does not raise it.
    EXPECT_THAT(account->log_lines(),
      testing::Contains(std::string("Retrying action (attempt 3). Retry log ") + (shift ? "enabled" : "disabled") + ".\n"));
    accounts.clear();
  }
  // Defaults and log settings belong to the process, not to the fixture, and would carry over into
  // later tests.
  vez::defaults::remove("LoggingEnabled");
  reset_account_log_settings_for_testing();
}

TEST_F(imap_failures, giving_up_waits_for_the_retry_timer_or_lowers_the_connection_limit)
{
  // Two connections to the server are running; the one that gives up had
  // more than two retries: the server gets one connection less. With only
  // its own connection, the account waits for the retry timer.
  make();
  std::string const server = account->get_server_url();
  // Started first and left running, so that the other connection does not give up alone.
  auto const other = start(action_kind::synchronize_mailbox, "Home");
  auto const connection = start(action_kind::synchronize_mailbox);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(arbiter->get_number_of_active_connections(server, true), 2u);
  // A count of 3 serves twice: it is the account's limit, so the temporary failure gives up, and
  // it is more than two, so the server loses a connection.
  connection->get_action()->retry_count = 3;
  EXPECT_FALSE(fail(connection, imap_code::temporary));
  EXPECT_EQ(arbiter->get_connection_reductions(server), 1u);
  // No timer yet, because the connection for "Home" is still running.
  EXPECT_EQ(account->retry_timer, nullptr);
  EXPECT_TRUE(account->last_action_failed);

  other->get_action()->retry_count = 3;
  EXPECT_FALSE(fail(other, imap_code::temporary));
  // The last connection takes the other way: the reductions stay at 1 and the timer is armed
  // instead.
  EXPECT_EQ(arbiter->get_connection_reductions(server), 1u);
  EXPECT_NE(account->retry_timer, nullptr);
  EXPECT_EQ(account_state(), "");
}

TEST_F(imap_failures, an_unreachable_server_gives_up_at_the_first_failure_and_keeps_the_account_online)
{
  make();
  // Set before the failure, which is judged by the network status. No retry has been used, so it
  // is the status and not the limit that ends the action.
  account->network_status = "unsatisfied";
  auto const connection = start(action_kind::synchronize_mailbox);
  auto const failed = connection->get_action();
  EXPECT_FALSE(fail(connection, result_code::connection_failed));
  EXPECT_TRUE(released(connection, failed));
  EXPECT_EQ(account_state(), "");
  // The account stays online, and the timer gives it another attempt later.
  EXPECT_NE(account->retry_timer, nullptr);

  // Reachable: the same failure runs again.
  account->network_status = "satisfied";
  // Drops the timer left by the first half, so that the second starts without one.
  account->retry_timer.reset();
  auto const again = start(action_kind::synchronize_mailbox);
  EXPECT_TRUE(fail(again, result_code::connection_failed));
}

TEST_F(imap_failures, a_refused_rename_asks_at_once_and_only_the_user_cancels_it)
{
  struct {
    char const* what;
    std::deque<int> answers;
    bool runs_again;
    bool rename_kept;
    char const* account_state;
  } const cases[] = {
    { "cancel", { alert::third_button }, false, false, "" },
    { "retry", { alert::second_button }, true, true, "" },
    { "offline", { alert::first_button }, false, true, "offline" },
    { "nobody", {}, false, true, "" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    make();
    (*account->get_mailbox_dict("Work", true))["new_mailbox_name"] = std::string("Job");
    auto const connection = account->start(std::make_shared<imap_action_t>("Work", "Job"));
    ASSERT_NE(connection, nullptr);
    // Building the account and starting the action come first, so the lists are emptied here to
    // hold only what the failure causes.
    asked.clear();
    manager->renames.clear();
    answers = c.answers;
    EXPECT_EQ(fail(connection, imap_code::bad), c.runs_again);
    ASSERT_EQ(asked.size(), 1u) << "no silent retry first";
    EXPECT_THAT(buttons(asked[0]), ElementsAre("Take Account Offline", "Retry", "Cancel Rename"));
    EXPECT_EQ(asked[0].timeout, std::chrono::seconds(300));
    EXPECT_EQ(account->find_mailbox_dict("Work")->contains("new_mailbox_name"), c.rename_kept);
    // The manager hears of a rename once, when it is cancelled; while the new name is kept there
    // is nothing to tell.
    EXPECT_EQ(manager->renames.size(), c.rename_kept ? 0u : 1u);
    EXPECT_EQ(account_state(), c.account_state);
    if(c.runs_again)
      EXPECT_EQ(connection->get_action()->retry_count, 0u) << "the answer took its attempt back";
    accounts.clear();
  }
}

// A service that leaves questions up (as the program's dialogs do): the
// failed action keeps its connection until the answer, the account's second
// failure is handled (and asked about) once the first question is answered,
// the answers act in order, and an answer that comes after the account went
// changes nothing.
TEST_F(imap_failures, questions_left_up_are_asked_one_at_a_time_and_answered_later)
{
  // Holds the callback of each question in the order asked, so later[0] answers asked[0].
  std::vector<std::function<void(alert::answer_t)>> later;
  // Takes the place of the fixture's service, which is returned and put back at the end. The
  // function refers to a local list, so it must not stay installed after the test.
  alert::service_t const scripted = alert::set_service([&](alert::request_t const& request) {
    asked.push_back(request);
    later.push_back(request.answer_later);
    // Tells the account that no answer exists yet; the callback brings it later.
    return alert::pending;
  });
  make();
  (*account->get_mailbox_dict("Work", true))["new_mailbox_name"] = std::string("Job");
  (*account->get_mailbox_dict("Home", true))["new_mailbox_name"] = std::string("House");
  auto const work = account->start(std::make_shared<imap_action_t>("Work", "Job"));
  auto const home = account->start(std::make_shared<imap_action_t>("Home", "House"));
  ASSERT_NE(work, nullptr);
  ASSERT_NE(home, nullptr);
  manager->renames.clear();
  // Both calls return false although neither action has ended: a failure that waits for an answer
  // is not running again.
  EXPECT_FALSE(fail(work, imap_code::bad));
  EXPECT_FALSE(fail(home, imap_code::bad));
  ASSERT_EQ(asked.size(), 1u) << "the second failure waits for the first question's answer";
  EXPECT_THAT(asked[0].message, HasSubstr("“Work”"));
  EXPECT_TRUE(account->active_connections.contains(work) && account->active_connections.contains(home))
    << "both failed actions wait for their answers";
  EXPECT_TRUE(manager->renames.empty());

  // The answer consists of the button and the keys held with it. This call cancels the first
  // rename, gives up its connection and asks the second question before it returns.
  later[0]({ alert::third_button, 0 });
  EXPECT_FALSE(account->find_mailbox_dict("Work")->contains("new_mailbox_name")) << "Cancel Rename";
  EXPECT_FALSE(account->active_connections.contains(work));
  ASSERT_EQ(asked.size(), 2u) << "asked once the first is answered";
  EXPECT_THAT(asked[1].message, HasSubstr("“Home”"));
  // Shift comes with the answer itself here, not from the fixture's held_keys.
  later[1]({ alert::second_button, vez::shift_key_mask });
  EXPECT_TRUE(runs(home, home->get_action())) << "Retry";
  EXPECT_TRUE(home->dump_log_to_desktop) << "Shift held at the later answer records the retry";
  EXPECT_TRUE(account->find_mailbox_dict("Home")->contains("new_mailbox_name"));

  // The account goes while its question is up.
  auto const again = account->start(std::make_shared<imap_action_t>("Work", "Job"));
  (*account->get_mailbox_dict("Work", true))["new_mailbox_name"] = std::string("Job");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(fail(again, imap_code::bad));
  ASSERT_EQ(asked.size(), 3u);
  // The earlier cancellation is already in the list, so the check after the late answer compares
  // with this number.
  std::size_t const renames = manager->renames.size();
  // The fixture's list, the manager's list and the test's own pointer each hold the account. All
  // three must let go before the callback runs, or it would still find the account.
  accounts.clear();
  manager->accounts.clear();
  account.reset();
  later[2]({ alert::third_button, 0 });
  EXPECT_EQ(manager->renames.size(), renames) << "nothing acted for an account that is gone";
  alert::set_service(scripted);
}

TEST_F(imap_failures, nobody_answering_ends_every_failure_in_bounded_runs_and_withdraws_nothing)
{
  // Every code the connection layer reports, on actions that carry local
  // changes, failing for ever: the account gives up after a bounded number
  // of runs with the connection released, and the changes are still there.
  int const codes[] = { 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007,
    1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1025, 1026,
    1027, 1028, 1500 };
  std::int32_t const kinds[] = { action_kind::store_flags, action_kind::delete_messages, action_kind::rename_mailbox,
    action_kind::delete_mailbox, action_kind::fetch_bodies, action_kind::list_mailboxes };
  // Stored once for all rounds, because no combination of code and kind may change them; a change
  // made in one round would show in the next as well.
  std::int32_t const flagged = add("Work", { { "#flags", "\\Seen" }, { "#server-flags", "\\Answered" } });
  std::int32_t const expunged = add("Work", { { "#imap-expunge", "yes" } });
  // Keeps the output of all these failures out of the test log; the text is not examined.
  stderr_capture_t capture;
  for(int const code : codes)
  {
    for(std::int32_t const kind : kinds)
    {
      SCOPED_TRACE(testing::Message() << "code " << code << " kind " << kind);
      make();
      plist::dictionary_t& work = *account->get_mailbox_dict("Work", true);
      // Both marks are set whatever the kind, so that a failure of one action cannot quietly
      // withdraw the change meant for another.
      work["delete"] = true;
      work["new_mailbox_name"] = std::string("Job");
      auto const action = kind == action_kind::rename_mailbox ? std::make_shared<imap_action_t>("Work", "Job")
        : std::make_shared<imap_action_t>(kind, kind == action_kind::list_mailboxes ? "" : "Work");
      action->message_ids = { flagged, expunged };
      action->uid_sizes = { { 1, 0 }, { 2, 0 } };
      auto const connection = account->start(action);
      ASSERT_NE(connection, nullptr);
      auto const& failed = action;
      // Counts the first run, so each rerun adds one. The bound of 50 turns an action that never
      // gives up into a failed check instead of an endless loop.
      int runs = 1;
      while(fail(connection, code) && runs < 50)
        ++runs;
      // One first run, 3 retries and one granted run make 5.
      EXPECT_LE(runs, 5) << "3 retries at most, and one more for an answer given earlier";
      EXPECT_TRUE(released(connection, failed));
      // Local flags, the server's flags and the expunge mark all have to outlast the failure, as
      // only a person's answer may cancel them.
      EXPECT_EQ(header(flagged, "#flags"), "\\Seen");
      EXPECT_TRUE(database->exists_header(flagged, "#server-flags"));
      EXPECT_EQ(header(expunged, "#imap-expunge"), "yes");
      // Two codes are left out of the promise that the marks stay, and a mailbox that is no longer
      // listed has no entry to look at.
      if(code != imap_code::mailbox_not_empty && code != imap_code::select_refused && account->find_mailbox_dict("Work"))
      {
        EXPECT_TRUE(account->find_mailbox_dict("Work")->contains("new_mailbox_name"));
        EXPECT_TRUE(account->find_mailbox_dict("Work")->contains("delete"));
      }
      EXPECT_THAT(counting->problems, IsEmpty());
      accounts.clear();
    }
  }
}

} // namespace
} // namespace ks::test
