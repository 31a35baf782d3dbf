// Scoring through the spam filter's client interface: with the recording
// double the scores and what they do are checked message by message; with
// the "unavailable" client nothing is scored and the filter switches itself
// off after the first request.
#include "new_arrivals_fixture.h"

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

// Arrivals go through the inherited arrive(), which hands back the ids in batch order; the tests
// rely on this when they match ids[i] with the i-th scripted score.
class spam_bridge_test_t : public new_arrivals_test_t {
protected:
  // `count` plain messages arriving in the inbox in one batch.
  std::vector<int32_t> arrive_plain(size_t count, std::string const& prefix, std::string const& source = inbox)
  {
    std::vector<arrival_t> batch;
    // The index goes into both the name and the subject, so the messages of a batch differ: the
    // prefix "batch-" with a count of 2 gives "batch-0" with "Offer 0" and "batch-1" with "Offer
    // 1".
    for(size_t i = 0; i < count; ++i)
      batch.push_back({ prefix + std::to_string(i), "From: Shop <shop@example.net>\nSubject: Offer " + std::to_string(i) + "\n", source });
    return arrive(batch);
  }
  // Scores are stored as decimal text in a header, hence the comparisons with strings such as
  // "80"; a message that was never scored gives no_header_value.
  std::string score(int32_t id) { return header(id, "#spamsieve-score"); }
  // The stored text of a message, as the filter must be given it.
  std::string stored_text(int32_t id)
  {
    // Held in a local so that the body part stays alive while its range is copied. The range runs
    // from the first header byte to the end of the body, so both come out as one string.
    std::shared_ptr<body_part_t> const stored = controller->database->body_part_ptr_for_msg(id, false);
    return std::string(stored->header_begin, stored->body_end);
  }
};

TEST_F(spam_bridge_test_t, scores_of_new_messages_move_spam_to_the_junk_mailbox_and_mark_very_good_ones)
{
  struct case_t {
    // An empty limit is registered as 0 further down. Scores are unsigned, so none lies below 0
    // and nothing gets marked, the same result as with -5.
    std::optional<int32_t> limit; // SpamSieveNotJunkScoreLimit
    uint32_t score;
    bool junk, not_junk;
  };
  // 50 is the lowest score that counts as spam. The limit is exclusive: with 10, a score of 9 is
  // marked and a score of 10 is not. 55 under a limit of 60 meets both conditions and must end up
  // as junk without $NotJunk.
  case_t const cases[] = {
    { std::nullopt, 50, true, false },
    { std::nullopt, 49, false, false },
    { std::nullopt, 0, false, false }, // without a limit nothing is marked
    { 10, 9, false, true },
    { 10, 10, false, false },
    { 10, 0, false, true },
    { 60, 55, true, false }, // spam wins over a limit above 50
    { -5, 0, false, false },
  };
  start_with_mailboxes();
  watch_inbox_for_spam();
  auto const filter = use_recording_filter();
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit.value_or(0) << ", score " << c.score);
    // Registered again in each pass, so that no case runs with the limit of the one before.
    vez::defaults::register_defaults({ { "SpamSieveNotJunkScoreLimit", c.limit.value_or(0) } });
    // Emptied per case, so that the expected count of one belongs to this message alone.
    filter->scored.clear();
    filter->scores = { c.score };
    // The distance from the start of the array is the case's index, which keeps the names apart:
    // the fourth case arrives as "case3-0".
    int32_t const id = arrive_plain(1, "case" + std::to_string(&c - cases) + "-").front();
    // Has to stop the test on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(filter->scored.size(), 1u);
    // The stored message's own text, nothing else.
    EXPECT_EQ(filter->scored.front(), stored_text(id));
    EXPECT_EQ(score(id), std::to_string(c.score));
    EXPECT_EQ(header(id, "#source"), c.junk ? junk : inbox);
    EXPECT_EQ(flagged(id, "$Junk"), c.junk);
    EXPECT_EQ(flagged(id, "$NotJunk"), c.not_junk);
  }
  // The filter's own verdicts were never taught back to it...
  EXPECT_TRUE(filter->trainings.empty());
  // Raised state must not outlast the batch, since the user's own change comes next.
  EXPECT_FALSE(controller->applying_spam_verdicts);
  // ... but the user's still are.
  int32_t const good = arrive_plain(1, "user-")[0];
  // The script is used up by now, so this message got no score and no flag; setting $Junk is
  // therefore a real change, and it has to reach the filter as a training.
  ASSERT_EQ(controller->set_flag_state(good, "$Junk", true), flag_result_t::changed);
  ASSERT_EQ(filter->trainings.size(), 1u);
  EXPECT_EQ(filter->trainings[0].verdict, spam_verdict_t::spam);
}

TEST_F(spam_bridge_test_t, a_failed_score_ends_the_walk_and_the_verdicts_before_it_are_applied)
{
  start_with_mailboxes();
  watch_inbox_for_spam();
  // With this limit the 3 is good enough to be marked, and so would be the 1 at the end if it were
  // ever asked for.
  vez::defaults::register_defaults({ { "SpamSieveNotJunkScoreLimit", 10 } });
  auto const filter = use_recording_filter();
  // The empty entry is the failure. The 90 and 1 after it would move or mark the last two
  // messages, so a walk that went on would show up below.
  filter->scores = { 80, 3, std::nullopt, 90, 1 };
  // Must exist before the batch arrives, as the failure is reported during the arrival.
  stderr_capture_t const captured;
  std::vector<int32_t> const ids = arrive_plain(5, "batch-");
  EXPECT_EQ(filter->scored.size(), 3u) << "the two after the failure are not asked about";
  EXPECT_EQ(score(ids[0]), "80");
  EXPECT_EQ(score(ids[1]), "3");
  // Index 2 is the message whose request failed; 3 and 4 were never asked about.
  for(size_t i : { 2, 3, 4 })
    EXPECT_EQ(score(ids[i]), no_header_value) << i;
  EXPECT_EQ(header(ids[0], "#source"), junk);
  EXPECT_TRUE(flagged(ids[1], "$NotJunk"));
  for(size_t i : { 2, 3, 4 })
  {
    EXPECT_EQ(header(ids[i], "#source"), inbox) << i;
    EXPECT_FALSE(flagged(ids[i], "$NotJunk")) << i;
  }
  std::string const size = std::to_string(stored_text(ids[2]).size());
  EXPECT_THAT(captured.text(), HasSubstr("Failed to get score for message " + std::to_string(ids[2]) + " of size " + size + "\n"));
  EXPECT_TRUE(filter->trainings.empty());
}

TEST_F(spam_bridge_test_t, recomputing_scores_only_stores_them)
{
  start_with_mailboxes();
  // Makes the 0 below low enough for $NotJunk, so the missing flag shows that recomputing doesn't
  // act on scores.
  vez::defaults::register_defaults({ { "SpamSieveNotJunkScoreLimit", 10 } });
  auto const filter = use_recording_filter();
  // Not enabled for new messages: the command asks on its own.
  std::vector<int32_t> const ids = arrive_plain(2, "again-", archive);
  EXPECT_TRUE(filter->scored.empty());
  filter->scores = { 95, 0 };
  // The 95 would send a newly arrived message to junk; here both messages must stay in the archive
  // without flags.
  controller->evaluate_with_spamsieve(id_set_t(ids.begin(), ids.end()), false);
  EXPECT_EQ(filter->scored.size(), 2u);
  EXPECT_EQ(score(ids[0]), "95");
  EXPECT_EQ(score(ids[1]), "0");
  for(int32_t const id : ids)
  {
    EXPECT_EQ(header(id, "#source"), archive);
    EXPECT_FALSE(flagged(id, "$Junk"));
    EXPECT_FALSE(flagged(id, "$NotJunk"));
  }
  EXPECT_TRUE(filter->trainings.empty());
}

// The placeholder header is text anyone can send: only the program's own
// placeholders (an old store's carry nothing but the header) are spared
// the filter; a downloaded message whose sender wrote it is scored.
TEST_F(spam_bridge_test_t, a_placeholder_header_from_the_sender_does_not_pass_the_filter)
{
  start_with_mailboxes();
  watch_inbox_for_spam();
  auto const filter = use_recording_filter();
  // Two answers for one expected request: if the program's own placeholder were asked about as
  // well, it would receive a score and the checks below would notice.
  filter->scores = { 95, 95 };
  std::vector<int32_t> const ids = arrive({
    { "own", "X-Kestrion-Dummy-Message: missing\nFrom: Kestrion Database <a@b.invalid>\nSubject: Missing\n" },
    { "sent", "X-Kestrion-Dummy-Message: full\nFrom: Shop <shop@example.net>\nSubject: Offer\n", inbox, "",
      { { "#sender-dummy-marker", "yes" } } },
  });
  ASSERT_EQ(filter->scored.size(), 1u);
  EXPECT_EQ(filter->scored.front(), stored_text(ids[1]));
  EXPECT_EQ(score(ids[1]), "95");
  EXPECT_EQ(header(ids[1], "#source"), junk);
  EXPECT_TRUE(flagged(ids[1], "$Junk"));
  // The program's own placeholder is left alone.
  EXPECT_EQ(score(ids[0]), no_header_value);
  EXPECT_EQ(header(ids[0], "#source"), inbox);
}

TEST_F(spam_bridge_test_t, the_debug_line_names_each_scored_message)
{
  start_with_mailboxes();
  watch_inbox_for_spam();
  vez::defaults::register_defaults({ { "DebugSpamDetection", true } });
  auto const filter = use_recording_filter();
  filter->scores = { 77 };
  // Capturing starts ahead of the arrival, since both expected lines are written while the batch
  // is handled.
  stderr_capture_t const captured;
  int32_t const id = arrive_plain(1, "traced-")[0];
  std::string const size = std::to_string(stored_text(id).size());
  EXPECT_THAT(captured.text(), HasSubstr("1 new messages detected (SpamSieve detection is enabled)\n"));
  // 77 is at least 50, so the line says "is spam". The Message-ID comes from the arrival's name,
  // "traced-" plus index 0.
  EXPECT_THAT(captured.text(), HasSubstr("SpamSieve -> Kestrion: Message " + std::to_string(id) + " of size " + size +
    " is spam (77) \u2013 From: \u201CShop <shop@example.net>\u201D, Subject: \u201COffer 0\u201D, Message-ID: <traced-0@example.org>\n"));
}

// Which new messages are asked about.
TEST_F(spam_bridge_test_t, only_new_messages_of_the_watched_mailbox_are_scored)
{
  struct case_t {
    char const* name;
    arrival_t arrival;
    plist::dictionary_t defaults;
    bool scored;
  };
  std::string const headers = "From: Shop <shop@example.net>\nSubject: Offer\n";
  case_t const cases[] = {
    { "in the inbox", { "a", headers, inbox }, { }, true },
    { "in another mailbox", { "b", headers, archive }, { }, false },
    { "imported", { "c", headers, inbox, "", { { "#import-date", "2026-12-01 10:00:00 +0000" } } }, { }, false },
    { "already not junk", { "d", headers, inbox, "$NotJunk" }, { }, false },
    { "already not junk, checked as well", { "e", headers, inbox, "$NotJunk" }, { { "SpamSieveCheckNotJunkMessages", true } }, true },
  };
  start_with_mailboxes();
  watch_inbox_for_spam();
  auto const filter = use_recording_filter();
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Reset first and then overlaid with the case's own settings, because registered values carry
    // over from one pass to the next.
    vez::defaults::register_defaults({ { "SpamSieveCheckNotJunkMessages", false } });
    vez::defaults::register_defaults(c.defaults);
    // Called after the settings are registered, so that the query is brought up to date with them
    // before the message arrives.
    controller->update_spamsieve_query();
    filter->scored.clear();
    filter->scores = { 20 };
    int32_t const id = arrive_one(c.arrival);
    EXPECT_EQ(filter->scored.size(), c.scored ? 1u : 0u);
    EXPECT_EQ(score(id), c.scored ? "20" : no_header_value);
  }
}

TEST_F(spam_bridge_test_t, a_mailbox_still_new_is_not_scored_and_switched_off_scoring_asks_nothing)
{
  start_with_mailboxes();
  std::string const fresh_only = std::string("$Msgs.filter(#source = '") + fresh + "')";
  // The setting holds the name of an alias, not the query text, so the alias is defined before the
  // setting refers to it.
  controller->database->query_manager.implementation().set_alias("FRESH", fresh_only);
  vez::defaults::register_defaults({ { "SpamSieveMailbox", "FRESH" } });
  auto const filter = use_recording_filter();
  // Answers are ready although none should be used; a wrong request would thus leave a visible
  // score.
  filter->scores = { 70, 70 };

  // Switched off: the query is not even built.
  arrive_plain(1, "off-", fresh);
  EXPECT_EQ(controller->spam_filter_query, nullptr);
  EXPECT_TRUE(filter->scored.empty());

  // Turning the setting on is enough to get the query built; the test makes no explicit update
  // call.
  ASSERT_TRUE(vez::defaults::set(spam_filter_enabled_key, true));
  int32_t const first_pass = arrive_plain(1, "first-pass-", fresh)[0];
  ASSERT_NE(controller->spam_filter_query, nullptr);
  EXPECT_TRUE(controller->spam_filter_query->contains(first_pass)) << "in the query, left out for its mailbox";
  EXPECT_TRUE(filter->scored.empty());
  EXPECT_EQ(score(first_pass), no_header_value);
}

TEST_F(spam_bridge_test_t, a_mailbox_name_with_quotes_is_quoted_in_the_query)
{
  start_with_mailboxes();
  // The name holds three single quotes, the same character that delimits strings in the query.
  watch_inbox_for_spam("Anna's 'new' mail");
  auto const filter = use_recording_filter();
  filter->scores = { 12 };
  int32_t const id = arrive_plain(1, "quoted-")[0];
  // A quote left single would end the name early and the query would not
  // compile at all.
  EXPECT_EQ(score(id), "12");
}

TEST_F(spam_bridge_test_t, choosing_another_mailbox_moves_the_scoring_there)
{
  start_with_mailboxes();
  watch_inbox_for_spam();
  auto const filter = use_recording_filter();
  // Distinct values show which request got which answer: "before-" takes the 1, the later inbox
  // message takes none, and the archived one takes the 2.
  filter->scores = { 1, 2, 3 };
  arrive_plain(1, "before-");
  EXPECT_EQ(filter->scored.size(), 1u);
  // Remembered to tell the two queries apart and to look at the old one's callbacks after the
  // switch.
  query::query_t* const before = controller->spam_filter_query;

  controller->database->query_manager.implementation().set_alias("ARCHIVE", std::string("$Msgs.filter(#source = '") + archive + "')");
  vez::defaults::register_defaults({ { "SpamSieveMailbox", "ARCHIVE" } });
  controller->update_spamsieve_query();
  EXPECT_NE(controller->spam_filter_query, before);
  EXPECT_FALSE(before->deferred_callbacks().count("SpamSieve")) << "the old query lost its keep-alive";
  arrive_plain(1, "inbox-now-");
  // Still one: the inbox is no longer watched.
  EXPECT_EQ(filter->scored.size(), 1u);
  int32_t const archived = arrive_plain(1, "archived-", archive)[0];
  EXPECT_EQ(filter->scored.size(), 2u);
  EXPECT_EQ(score(archived), "2");
}

// The spam filter of this platform cannot be launched.
class counting_unavailable_filter_t : public unavailable_spam_filter_t {
public:
  // Counts the request, then leaves the answer to the base class, so that its warning and the
  // switching off still happen.
  std::optional<uint32_t> score(std::string_view raw_message) override
  {
    ++asked;
    return unavailable_spam_filter_t::score(raw_message);
  }
  int asked = 0;
};

TEST_F(spam_bridge_test_t, with_the_unavailable_filter_nothing_is_scored_and_scoring_switches_itself_off)
{
  start_with_mailboxes();
  watch_inbox_for_spam();
  // Any score under 100 would earn $NotJunk, so a failure mistaken for a score of 0 would be seen
  // in the flags.
  vez::defaults::register_defaults({ { "SpamSieveNotJunkScoreLimit", 100 } });
  auto const filter = std::make_shared<counting_unavailable_filter_t>();
  controller->spam_filter = filter;

  std::vector<int32_t> ids;
  {
    // The inner block limits the capture to the first batch, the one that triggers the warning.
    stderr_capture_t const captured;
    ids = arrive_plain(3, "first-");
    EXPECT_THAT(captured.text(), HasSubstr("Warning: Failed to launch SpamSieve."));
  }
  // Three messages but one request, because the walk ends at the first failure.
  EXPECT_EQ(filter->asked, 1);
  EXPECT_FALSE(vez::defaults::get_bool(spam_filter_enabled_key));
  std::vector<int32_t> const later = arrive_plain(2, "later-");
  EXPECT_EQ(filter->asked, 1) << "the next batch asks nothing";
  ids.insert(ids.end(), later.begin(), later.end());
  for(int32_t const id : ids)
  {
    EXPECT_EQ(score(id), no_header_value) << id;
    EXPECT_EQ(header(id, "#source"), inbox) << id;
    EXPECT_FALSE(flagged(id, "$NotJunk")) << id;
    EXPECT_FALSE(flagged(id, "$Junk")) << id;
  }
}

TEST_F(spam_bridge_test_t, the_controllers_own_client_is_the_unavailable_one)
{
  start_with_mailboxes();
  watch_inbox_for_spam();
  int32_t const id = arrive_plain(1, "default-")[0];
  // No client was assigned in this test, so this is the one the controller supplies by itself.
  EXPECT_NE(dynamic_cast<unavailable_spam_filter_t*>(controller->get_spam_filter()), nullptr);
  EXPECT_EQ(score(id), no_header_value);
  EXPECT_FALSE(vez::defaults::get_bool(spam_filter_enabled_key));
}

} // namespace
} // namespace ks::test
