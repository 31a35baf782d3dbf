// Flags and keywords changed through the controller: the junk keywords kept
// consistent, illegal keywords refused out loud, announcements before the
// change, and large changes as one batch of the live queries.
#include "test_accounts.h"

#include "controller_fixture.h"

#include <controller/flag_announcements.h>

#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/user_defaults.h>
#include "recording_spam_filter.h"
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;


// Gives each test a started controller over an empty store. Expectations read the stored columns
// straight from the database, so a test sees what was written and not only what the controller
// reports.
class flags_test_t : public controller_test_t {
protected:
  void SetUp() override { start(); }

  // A message of the inbox; with a UID it has a copy on the server.
  int32_t add_message(std::string const& flags, std::string const& uid = std::string())
  {
    database_t& store = *controller->database;
    database::coalesce_t const scope(store, "test");
    int32_t const id = add_message_unscoped(flags, uid);
    return id;
  }
  // Opens no coalescing scope of its own; its callers hold one around it, which lets the bulk test
  // put this message and thousands of bare ids into a single scope.
  int32_t add_message_unscoped(std::string const& flags, std::string const& uid = std::string())
  {
    // Later tests quote this text: the spam filter test looks for "Subject: Hello" in the message
    // it is handed, and the debug line test expects both the sender and the subject.
    std::string const text = "From: anna@example.com\nSubject: Hello\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", inbox);
    database_t& store = *controller->database;
    int32_t const id = store.add_message(message, database::add_none);
    // Writing the column directly bypasses set_flag_state, so neither the junk rules nor the
    // keyword check runs. That is how a test can begin with "$Junk $NotJunk" or "(paren".
    store.set_column_value(id, "#flags", flags);
    if(!uid.empty())
      store.set_column_value(id, "#uid", uid);
    return id;
  }
  // Returns the whole column as text, so expectations depend on its order: "$" keywords come
  // before backslash flags, alphabetically, whatever order they were set in. Adding "$Phishing" to
  // "$NotJunk \Seen" reads "$Junk $Phishing \Seen".
  std::string flags(int32_t id) { return controller->database->get_header_string(id, "#flags"); }
  // An absent column comes back as the value that is_no_header_value recognises, so a test can
  // tell it from a column with a value.
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
};

TEST_F(flags_test_t, junk_keywords_stay_consistent)
{
  struct case_t {
    char const* before;
    char const* flag;
    bool state;
    flag_result_t result;
    char const* after;
  };
  // Setting "$Phishing" on "$NotJunk" pulls in "$Junk", which in turn drops "$NotJunk", leaving
  // "$Junk $Phishing". Clearing "$Junk" takes "$Phishing" along, but not the other way round.
  case_t const cases[] = {
    { "$NonJunk $NotJunk NonJunk NotJunk \\Seen", "$Junk", true, flag_result_t::changed, "$Junk \\Seen" },
    { "$Junk Junk \\Seen", "$NotJunk", true, flag_result_t::changed, "$NotJunk \\Seen" },
    { "", "$Phishing", true, flag_result_t::changed, "$Junk $Phishing" },
    { "$NotJunk", "$Phishing", true, flag_result_t::changed, "$Junk $Phishing" },
    { "$Junk $Phishing \\Seen", "$Junk", false, flag_result_t::changed, "\\Seen" },
    // The store compares flags without regard to case; so do the rules.
    { "$notjunk", "$junk", true, flag_result_t::changed, "$junk" },
    // Clearing "$Phishing" leaves "$Junk"; clearing the not-junk one touches nothing else.
    { "$Junk $Phishing", "$Phishing", false, flag_result_t::changed, "$Junk" },
    { "$NotJunk Junk", "$NotJunk", false, flag_result_t::changed, "Junk" },
    // No change, no consequence.
    { "$Junk $NotJunk", "$Junk", true, flag_result_t::unchanged, "$Junk $NotJunk" },
    { "\\Seen", "$Junk", false, flag_result_t::unchanged, "\\Seen" },
  };
  for(case_t const& c : cases)
  {
    int32_t const id = add_message(c.before);
    // The result speaks of the requested flag alone. With "$Junk $NotJunk" stored, setting "$Junk"
    // is unchanged, and the contradictory pair stays because the rules run on a change only.
    EXPECT_EQ(controller->set_flag_state(id, c.flag, c.state), c.result) << c.before << " / " << c.flag;
    EXPECT_EQ(flags(id), c.after) << c.before << " / " << c.flag;
    // Holds for the unchanged rows too, since unchanged means that the flag already was in the
    // requested state.
    EXPECT_EQ(controller->get_flag_state(id, c.flag), c.state) << c.before << " / " << c.flag;
  }
}

TEST_F(flags_test_t, the_server_state_is_recorded_once_before_the_junk_rules_run)
{
  // The UID is what makes this a message with a server copy; the local one further down is added
  // without it.
  int32_t const id = add_message("$NotJunk \\Seen", "12");
  ASSERT_EQ(controller->set_flag_state(id, "$Phishing", true), flag_result_t::changed);
  EXPECT_EQ(flags(id), "$Junk $Phishing \\Seen");
  // What the server last knew, not a state in between.
  EXPECT_EQ(header(id, "#server-flags"), "$NotJunk \\Seen");
  ASSERT_EQ(controller->set_flag_state(id, "$Junk", false), flag_result_t::changed);
  // By now the flags have changed twice. Recording again at the second change would have replaced
  // the value with "$Junk $Phishing \Seen", which the server never had.
  EXPECT_EQ(header(id, "#server-flags"), "$NotJunk \\Seen");

  // A message without a server copy gets no record.
  int32_t const local = add_message("");
  controller->set_flag_state(local, "$Junk", true);
  // Asks for an absent column rather than an empty one, because this message had no flags to
  // record in the first place.
  EXPECT_TRUE(is_no_header_value(header(local, "#server-flags")));
}

TEST_F(flags_test_t, an_illegal_keyword_is_refused_out_loud_but_can_be_cleared)
{
  // None of these is a valid IMAP keyword: they hold an excluded character, a control character or
  // bytes outside ASCII, or are empty or a lone backslash.
  for(char const* keyword : { "two words", "(paren", "brace{", "star*", "per%cent", "quote\"", "back\\slash", "bra]", "", "\\",
        "tab\tx", "del\x7f", "caf\xc3\xa9" })
  {
    int32_t const id = add_message("\\Seen");
    // A new capture for each keyword, so that the warning for an earlier one cannot satisfy the
    // check.
    stderr_capture_t capture;
    EXPECT_EQ(controller->set_flag_state(id, keyword, true), flag_result_t::illegal_keyword) << keyword;
    EXPECT_EQ(flags(id), "\\Seen") << keyword;
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Not setting the illegal keyword")) << keyword;
  }

  // What a server or an older version stored can still go.
  int32_t const id = add_message("(paren \\Seen");
  // Legality is checked when a keyword is set, not when it is cleared; otherwise a stored "(paren"
  // could never be removed.
  EXPECT_EQ(controller->set_flag_state(id, "(paren", false), flag_result_t::changed);
  EXPECT_EQ(flags(id), "\\Seen");
  // A system flag with its backslash is legal.
  EXPECT_EQ(controller->set_flag_state(id, "\\Flagged", true), flag_result_t::changed);
}

TEST_F(flags_test_t, ids_that_name_no_message_change_nothing)
{
  int32_t const id = add_message("\\Seen");
  for(int32_t const other : { 0, -3, id + 1000 })
  {
    EXPECT_EQ(controller->set_flag_state(other, "\\Seen", true), flag_result_t::not_a_message);
    EXPECT_FALSE(controller->get_flag_state(other, "\\Seen"));
  }
  stderr_capture_t capture;
  // Where set_flag_state answers not_a_message, the bulk call skips the unknown id, still changes
  // the known one and reports the count on stderr.
  controller->change_flags({ id, id + 1000 }, { "\\Flagged" }, { });
  EXPECT_EQ(flags(id), "\\Flagged \\Seen");
  EXPECT_THAT(capture.text(), HasSubstr("Note: 1 of 2 ids name no stored message"));
}

TEST_F(flags_test_t, changes_are_announced_per_flag_before_they_happen)
{
  int32_t const first = add_message("$Later");
  int32_t const second = add_message("");
  struct heard_t {
    std::string flag;
    id_set_t ids;
    bool second_flagged;
  };
  std::vector<heard_t> heard;
  // Declared after the vector its callback fills, so it is destroyed first and the callback never
  // outlives what it refers to.
  notification_center::observation_t const observation(flags::will_change_flags_notification,
    [&](std::string const&, plist::dictionary_t const& info) {
      std::string flag;
      plist::get_key_path(info, "flag", flag);
      id_set_t const* ids = flags::announced_ids(info);
      // A failure here returns from the callback only, not from the test; the count of three
      // announcements below then fails as well, as nothing was pushed.
      ASSERT_NE(ids, nullptr);
      heard.push_back({ flag, *ids, controller->get_flag_state(second, "\\Flagged") });
    });

  stderr_capture_t capture;
  // The illegal keyword stands between two legal ones to show that it is returned to the caller
  // without stopping the flags after it.
  std::vector<std::string> const refused = controller->change_flags({ second, first }, { "\\Flagged", "bad word", "$Work" }, { "$Later" });
  EXPECT_THAT(refused, ElementsAre("bad word"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Not setting the illegal keyword 'bad word' on 2 messages"));

  // Three, not four: the refused keyword is not announced. Flags to set come first in the order
  // given, then those to clear. The check is fatal because the next lines index the vector.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].flag, "\\Flagged");
  EXPECT_EQ(heard[1].flag, "$Work");
  EXPECT_EQ(heard[2].flag, "$Later");
  for(heard_t const& each : heard)
  {
    // Each announcement carries all the ids of the request, even for "$Later", which only the
    // first message has.
    EXPECT_EQ(each.ids, (id_set_t{ first, second }));
    // Stays false during the second and third announcements too, so every flag is announced before
    // the first one is applied, not each just before its own change.
    EXPECT_FALSE(each.second_flagged);
  }
  EXPECT_EQ(flags(first), "$Work \\Flagged");
  EXPECT_EQ(flags(second), "$Work \\Flagged");
}

TEST_F(flags_test_t, fifty_thousand_messages_change_in_one_batch)
{
  // Stored the way a synchronisation stores headers only: the columns and
  // "Msgs", without message files.
  database_t& store = *controller->database;
  id_set_t ids;
  {
    database::coalesce_t const scope(store, "test");
    // The ids after this one message's are taken as free for the bare entries; the message itself
    // stays outside the set that is changed.
    int32_t const first = add_message_unscoped("") + 1;
    std::vector<int32_t> sorted;
    for(int32_t id = first; id < first + 50000; ++id)
      sorted.push_back(id);
    // The tag promises ascending ids without duplicates, which the loop above guarantees.
    ids = id_set_t(::ks::sorted_unique, sorted);
    store.msgs->add_msg_ids(ids, query::change_with_callbacks);
    for(int32_t const id : ids)
    {
      store.oracle_manager.oracle_for_persistent_header("#source")->add_header(id, inbox);
      store.oracle_manager.oracle_for_persistent_header("#uid")->add_header(id, std::to_string(id));
      store.oracle_manager.oracle_for_persistent_header("#flags")->add_header(id, id % 2 ? "$NotJunk" : "\\Seen");
    }
  }

  int column_reports = 0;
  size_t reported_ids = 0;
  // Registered after the scope above has closed, so that filling the store does not count as a
  // report.
  auto const watch = store.oracle_manager.oracle_for_persistent_header("#flags")->add_callback(
    [&](headers_change_t, std::shared_ptr<id_set_t const> const& changed) {
      ++column_reports;
      reported_ids += changed->size();
    });
  query::query_t* const junk = store.query_manager.query_for_query_string("#flags.flag = '$Junk'");
  int query_updates = 0;
  size_t added = 0;
  junk->add_report_change_callback("count", [&](query::id_set_ptr_t const& in, query::id_set_ptr_t const&) {
    ++query_updates;
    added += in->size();
  }, query::query_t::deferred_callback);

  controller->change_flags(ids, { "$Junk" }, { "\\Seen" });

  // No turn of the main loop comes between the change and these checks, so even the deferred query
  // callback must have run by the time change_flags returns.
  EXPECT_EQ(column_reports, 1);
  EXPECT_EQ(reported_ids, ids.size());
  EXPECT_EQ(query_updates, 1);
  EXPECT_EQ(added, ids.size());
  // The first and last of 50000 consecutive ids differ in parity, so these two checks cover both
  // starting states: "$NotJunk", dropped by the junk rules, and "\Seen", cleared by the request.
  EXPECT_EQ(flags(*ids.begin()), "$Junk");
  EXPECT_EQ(flags(*std::prev(ids.end())), "$Junk");
  // The controller lives until the fixture is destroyed, so callbacks that refer to this test's
  // local counters have to be removed before it ends.
  junk->remove_report_change_callback("count", query::query_t::deferred_callback);
  store.oracle_manager.oracle_for_persistent_header("#flags")->remove_callback(watch);
}

// The user's junk verdicts teach the outside spam filter (the recording
// double here): once per real change of "$Junk" or "$NotJunk", never for
// the filter's own verdicts, and only while the filter is switched on.
TEST_F(flags_test_t, junk_verdicts_teach_the_spam_filter)
{
  auto const filter = std::make_shared<recording_spam_filter_t>();
  controller->spam_filter = filter;
  vez::defaults::set("SpamSieveEnabled", true);
  using verdict_t = spam_verdict_t;
  struct case_t {
    char const* before;
    char const* flag;
    bool state;
    bool applying_verdicts;
    std::vector<verdict_t> taught;
  };
  // Clearing "$Junk" teaches nothing, although the flag does change: withdrawing a verdict is not
  // taken as "good". Replacing "$Junk" by "$NotJunk" changes both but teaches once.
  case_t const cases[] = {
    { "", "$Junk", true, false, { verdict_t::spam } },
    { "$Junk", "$NotJunk", true, false, { verdict_t::good } },
    { "", "$Phishing", true, false, { verdict_t::spam } },  // once, for the "$Junk" it sets
    { "$Junk", "$Phishing", true, false, { } },             // "$Junk" did not change
    { "$Junk $Phishing", "$Junk", false, false, { } },
    { "$Junk", "$Junk", true, false, { } },
    { "", "\\Seen", true, false, { } },
    { "", "$Junk", true, true, { } },                       // the filter's own verdict
  };
  for(case_t const& c : cases)
  {
    int32_t const id = add_message(c.before);
    {
      database::coalesce_t const scope(*controller->database, "test");
      // Every row starts with a score, so that its removal, or its survival where nothing is
      // taught, can be seen afterwards.
      controller->database->set_column_value(id, "#spamsieve-score", "87");
    }
    filter->trainings.clear();
    // The switch stays on the controller between calls, so it is set around this one change and
    // put back at once.
    controller->applying_spam_verdicts = c.applying_verdicts;
    controller->set_flag_state(id, c.flag, c.state);
    controller->applying_spam_verdicts = false;
    std::vector<verdict_t> taught;
    for(auto const& training : filter->trainings)
    {
      taught.push_back(training.verdict);
      EXPECT_THAT(training.message, HasSubstr("Subject: Hello\n")) << c.before << " / " << c.flag;
    }
    EXPECT_EQ(taught, c.taught) << c.before << " / " << c.flag;
    // The score goes with a verdict the filter was taught.
    EXPECT_EQ(is_no_header_value(header(id, "#spamsieve-score")), !c.taught.empty()) << c.before << " / " << c.flag;
  }

  // Switched off: nothing is taught.
  vez::defaults::set("SpamSieveEnabled", false);
  filter->trainings.clear();
  controller->set_flag_state(add_message(""), "$Junk", true);
  EXPECT_TRUE(filter->trainings.empty());
}

TEST_F(flags_test_t, the_debug_line_names_the_message_taught)
{
  controller->spam_filter = std::make_shared<recording_spam_filter_t>();
  vez::defaults::set("SpamSieveEnabled", true);
  vez::defaults::set("DebugSpamDetection", true);
  int32_t const id = add_message("");
  stderr_capture_t capture;
  controller->set_flag_state(id, "$NotJunk", true);
  // The test message has no Message-ID header, so the expected text ends at the label and leaves
  // open what follows.
  EXPECT_THAT(capture.text(), HasSubstr("Kestrion -> SpamSieve: Message " + std::to_string(id) +
    " is good \u2013 From: \u201Canna@example.com\u201D, Subject: \u201CHello\u201D, Message-ID: "));
}

// Without an outside filter the first verdict switches training off: a 50k
// change is one warning, not one per message.
TEST_F(flags_test_t, without_a_spam_filter_the_first_verdict_switches_training_off)
{
  vez::defaults::set("SpamSieveEnabled", true);
  id_set_t const ids{ add_message(""), add_message(""), add_message("") };
  stderr_capture_t capture;
  controller->change_flags(ids, { "$Junk" }, { });
  std::string const text = capture.text();
  size_t const first = text.find("Warning: Failed to launch SpamSieve");
  // Fatal, because the next search starts at first + 1, which for npos wraps round to zero and
  // would search the whole text again.
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Warning: Failed to launch SpamSieve", first + 1), std::string::npos) << text;
  // The preference itself is turned off, which is why the second and third message cause no
  // further warning; their flags change all the same.
  EXPECT_FALSE(vez::defaults::get_bool("SpamSieveEnabled"));
  for(int32_t const id : ids)
    EXPECT_EQ(flags(id), "$Junk");
}

} // namespace
} // namespace ks::test
