// New messages of muted threads, the messages remembered for the end of a
// synchronisation, and the set "Block": all through messages stored as a
// synchronisation stores them, so the store's threading and live queries
// decide, not the test.
#include "new_arrivals_fixture.h"

#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

// A thread whose first message the user muted, filed in the archive, and
// one that is not muted.
class muting_test_t : public new_arrivals_test_t {
protected:
  struct threads_t {
    int32_t muted;
    int32_t open;
  };
  threads_t two_threads()
  {
    std::vector<int32_t> const ids = arrive({
      { "muted", "From: Bob <bob@example.org>\nTo: list@example.org\nSubject: Lunch plans\n", archive, "$Muted \\Seen" },
      { "open", "From: Bob <bob@example.org>\nTo: list@example.org\nSubject: Budget\n", archive, "\\Seen" },
    });
    return { ids[0], ids[1] };
  }
};

TEST_F(muting_test_t, a_reply_in_a_muted_thread_joins_its_parent_muted_and_read_unless_it_concerns_the_user)
{
  start_with_mailboxes();
  threads_t const threads = two_threads();
  // If the flag had not been stored with the message, the cases that expect no muting would pass
  // for the wrong reason.
  ASSERT_TRUE(flagged(threads.muted, "$Muted"));

  struct case_t {
    char const* name;
    std::string headers;
    std::string flags;
    bool strong; // KsStrongMutingEnabled
    // Stands for three results at once: the reply lies in the parent's mailbox, bears $Muted and
    // is read. When false, none of the three may hold.
    bool muted;
  };
  // The header lines must end with a newline, since the fixture puts the Message-ID line directly
  // behind them.
  std::string const reply = "From: Carol <carol@example.net>\nIn-Reply-To: <muted@example.org>\n";
  // A "Re:" in front does not count as a changed subject, but "(moved)" behind it does. Strong
  // muting lifts one exemption, that of mail addressed to the user, and leaves the other: a
  // changed subject still keeps the message in the inbox. The user's address counts in To and in
  // Cc, in either letter case. A draft stays where it is, and so does a reply whose parent is not
  // muted or not stored.
  case_t const cases[] = {
    { "to others", reply + "To: list@example.org\nSubject: Re: Lunch plans\n", "", false, true },
    { "no recipients at all", reply + "Subject: Lunch plans\n", "", false, true },
    { "subject changed", reply + "To: list@example.org\nSubject: Re: Lunch plans (moved)\n", "", false, false },
    { "subject changed, strong muting", reply + "To: list@example.org\nSubject: Dinner instead\n", "", true, false },
    { "to the user", reply + "To: list@example.org, Anna <anna@example.com>\nSubject: Re: Lunch plans\n", "", false, false },
    { "cc the user, other letter case", reply + "To: list@example.org\nCc: ANNA@Example.COM\nSubject: Re: Lunch plans\n", "", false, false },
    { "to the user, strong muting", reply + "To: anna@example.com\nSubject: Re: Lunch plans\n", "", true, true },
    { "a draft", reply + "To: list@example.org\nSubject: Re: Lunch plans\n", "\\Draft", false, false },
    { "thread not muted", "From: Carol <carol@example.net>\nIn-Reply-To: <open@example.org>\nTo: list@example.org\nSubject: Re: Budget\n",
      "", false, false },
    { "no parent stored", "From: Carol <carol@example.net>\nIn-Reply-To: <elsewhere@example.org>\nTo: list@example.org\nSubject: Re: Lunch plans\n",
      "", false, false },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    vez::defaults::register_defaults({ { "KsStrongMutingEnabled", c.strong } });
    int32_t const id = arrive_one({ std::string("reply-") + std::to_string(&c - cases), c.headers, inbox, c.flags });
    ASSERT_GT(id, 0);
    EXPECT_EQ(header(id, "#source"), c.muted ? archive : inbox);
    EXPECT_EQ(flagged(id, "$Muted"), c.muted);
    EXPECT_EQ(flagged(id, "\\Seen"), c.muted);
  }
  // The parent is what it was.
  EXPECT_EQ(header(threads.muted, "#source"), archive);
}

TEST_F(muting_test_t, a_batch_is_muted_with_one_move_per_mailbox_in_one_scope)
{
  start_with_mailboxes();
  two_threads();
  // Stored in a batch of its own before the queries are watched, so that this root and the two
  // threads do not show up in the counts below.
  int32_t const sent_root = arrive_one({ "sent-root", "From: Anna <anna@example.com>\nTo: bob@example.org\nSubject: Trip\n", sent, "$Muted \\Seen" });

  // What the handler's scope changes reaches live queries once.
  std::map<std::string, std::vector<size_t>> updates;
  std::vector<query::query_t*> watched;
  for(std::string const query : { std::string("#source = '") + archive + "'", std::string("#source = '") + sent + "'",
        std::string("#flags.flag = '$Muted'") })
  {
    query::query_t* const live = controller->database->query_manager.query_for_query_string(query);
    // Each call appends one number, the size of the added set, or 0 when there is none. The length
    // of a vector therefore tells how often the query reported, and its entries tell how much came
    // at a time. The query text is captured by copy, as the loop variable is gone when the
    // callback runs.
    live->add_report_change_callback("test", [&updates, query](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
      updates[query].push_back(added ? added->size() : 0);
    }, query::query_t::deferred_callback);
    watched.push_back(live);
  }

  std::string const to_muted = "From: Carol <carol@example.net>\nIn-Reply-To: <muted@example.org>\nTo: list@example.org\n";
  std::vector<int32_t> const ids = arrive({
    { "first", to_muted + "Subject: Re: Lunch plans\n" },
    { "unrelated", "From: Dan <dan@example.net>\nTo: list@example.org\nSubject: Hello\n" },
    { "second", to_muted + "Subject: RE: Lunch plans\n" },
    { "trip", "From: Bob <bob@example.org>\nIn-Reply-To: <sent-root@example.org>\nTo: anna-list@example.org\nSubject: Re: Trip\n" },
  });
  // The callbacks write into a local map, so they are taken off before it goes out of scope, with
  // the same name and kind they were added with.
  for(query::query_t* live : watched)
    live->remove_report_change_callback("test", query::query_t::deferred_callback);

  // Asked again after the messages have moved, the function still gives the same answer: the
  // target is the mailbox of the parent, not a comparison with where the reply lies now.
  controller_t::mute_moves_t const expected{ { archive, { ids[0], ids[2] } }, { sent, { ids[3] } } };
  EXPECT_EQ(controller->muted_thread_moves(id_set_t(ids.begin(), ids.end())), expected);
  EXPECT_EQ(header(ids[0], "#source"), archive);
  EXPECT_EQ(header(ids[2], "#source"), archive);
  EXPECT_EQ(header(ids[3], "#source"), sent);
  EXPECT_EQ(header(ids[1], "#source"), inbox);
  // One entry of 2 means that both replies arrived in the archive in a single update; two separate
  // moves would give two entries of 1. For $Muted the entry is 3, the two replies in the archive
  // and the one in the sent mailbox together.
  EXPECT_EQ(updates[std::string("#source = '") + archive + "'"], (std::vector<size_t>{ 2 }));
  EXPECT_EQ(updates[std::string("#source = '") + sent + "'"], (std::vector<size_t>{ 1 }));
  EXPECT_EQ(updates["#flags.flag = '$Muted'"], (std::vector<size_t>{ 3 }));
  EXPECT_TRUE(flagged(sent_root, "$Muted"));
}

TEST_F(muting_test_t, the_muting_trace_tells_why_each_message_stays_or_moves)
{
  start_with_mailboxes();
  threads_t const threads = two_threads();
  vez::defaults::register_defaults({ { "KsDebugMuting", true } });
  std::string const reply = "From: Carol <carol@example.net>\nIn-Reply-To: <muted@example.org>\n";
  // Must exist before the batch arrives, because the trace is written while the new messages are
  // handled.
  stderr_capture_t const captured;
  std::vector<int32_t> const ids = arrive({
    { "personal", reply + "To: Anna@example.com\nCc: z@example.org\nSubject: Re: Lunch plans\n" },
    { "moving", reply + "To: list@example.org\nSubject: Re: Lunch plans\n" },
  });
  std::string const p = std::to_string(ids[0]);
  std::string const m = std::to_string(ids[1]);
  std::string const muted = std::to_string(threads.muted);
  EXPECT_THAT(captured.text(), HasSubstr("2 new message(s) registered\n"
                                         " Analyzing message " + p + "\n"
                                         "  Found parent: " + muted + "\n"
                                         "   Parent is muted\n"
                                         "   Checking for any known addresses:\n"
                                         "    anna@example.com\n"
                                         "    z@example.org\n"
                                         "   Personal address used (not muting/moving)\n"
                                         " Analyzing message " + m + "\n"
                                         "  Found parent: " + muted + "\n"
                                         "   Parent is muted\n"
                                         "   Checking for any known addresses:\n"
                                         "    list@example.org\n"
                                         "   Muting/moving message from " + inbox + " to " + archive + "\n"));
}

TEST_F(new_arrivals_test_t, new_messages_wait_for_the_end_of_their_accounts_synchronisation_unless_their_mailbox_is_new)
{
  start_with_mailboxes();
  std::vector<int32_t> const ids = arrive({
    { "known", "From: Bob <bob@example.org>\nSubject: One\n", inbox },
    { "first-pass", "From: Bob <bob@example.org>\nSubject: Two\n", fresh },
  });
  std::string const server = field_parsers_singleton.apply_field_string("#source.server", inbox);
  // Checked before the map is indexed, since operator[] would itself add an entry for a missing
  // key. Both mailboxes are on the same server, so one entry is right, and it must lack the
  // message from the mailbox in its first synchronisation.
  ASSERT_EQ(controller->synchronized_new_messages.size(), 1u);
  EXPECT_EQ(controller->synchronized_new_messages[server], (id_set_t{ ids[0] }));
}

TEST_F(muting_test_t, messages_a_rebuild_adds_again_are_neither_muted_remembered_nor_scored)
{
  start_with_mailboxes();
  two_threads();
  // Storing the two threads may have left ids here, and the check for an empty map below is about
  // the rebuilt message alone.
  controller->synchronized_new_messages.clear();
  auto const filter = use_recording_filter();
  // The filter has a score ready and watches the inbox, so a missing score header below comes from
  // the rebuild and not from a filter with nothing to do.
  filter->scores = { 99 };
  watch_inbox_for_spam();
  auto const job = std::make_shared<import::rebuild_import_t>(controller.get(), support, support + "backup/",
    std::vector<std::string>{ }, std::set<std::string>{ }, nullptr);
  // Holding the job is enough for the controller to count as rebuilding; the test does not start
  // it.
  controller->rebuild_import = job;
  ASSERT_TRUE(controller->is_rebuilding());

  int32_t const id = arrive_one({ "again", "From: Carol <carol@example.net>\nIn-Reply-To: <muted@example.org>\nTo: list@example.org\n"
                                       "Subject: Re: Lunch plans\n" });
  EXPECT_EQ(header(id, "#source"), inbox);
  EXPECT_FALSE(flagged(id, "$Muted"));
  EXPECT_TRUE(controller->synchronized_new_messages.empty());
  EXPECT_TRUE(filter->scored.empty());
  EXPECT_EQ(header(id, "#spamsieve-score"), no_header_value);
  controller->rebuild_import.reset();
}

// --- "Block" ---------------------------------------------------------------

TEST_F(new_arrivals_test_t, the_blocked_set_follows_every_blocking_preference)
{
  struct case_t {
    char const* name;
    plist::dictionary_t defaults;
    // Expected membership of: plain, not junk, in the trash, in the junk
    // mailbox, flagged junk, deleted, deleted and not junk, expunged.
    std::vector<bool> blocked;
  };
  // The columns follow the batch stored below. Switching blocking off empties the first two
  // columns and keeps trash, junk, deleted and expunged messages; KsDoNotBlockDeletedMessages then
  // frees the trash mailbox but not messages flagged \Deleted. Exempting not-junk messages wins
  // over \Deleted, hence false in the seventh column. The quoted mailbox covers the inbox alone,
  // so the not-junk message in the archive falls outside it even though such messages may be
  // blocked.
  case_t const cases[] = {
    { "the shell's defaults", { { "KsBlockingEnabled", true }, { "KsBlockMailbox", "Mine" }, { "KsBlockNotJunkMessages", true } },
      { true, true, true, true, true, true, true, true } },
    { "not-junk messages exempt",
      { { "KsBlockingEnabled", true }, { "KsBlockMailbox", "Mine" }, { "KsBlockNotJunkMessages", false } },
      { true, false, true, true, true, true, false, true } },
    { "blocking off", { { "KsBlockingEnabled", false }, { "KsBlockNotJunkMessages", true } },
      { false, false, true, true, true, true, true, true } },
    { "blocking off, trash left out",
      { { "KsBlockingEnabled", false }, { "KsBlockNotJunkMessages", true }, { "KsDoNotBlockDeletedMessages", true } },
      { false, false, false, true, true, true, true, true } },
    { "a mailbox whose name has a quote", { { "KsBlockingEnabled", true }, { "KsBlockMailbox", "Anna's \"Inbox\"" },
      { "KsBlockNotJunkMessages", true } }, { true, false, true, true, true, true, true, true } },
    { "no mailbox chosen: every message, not-junk ones exempt",
      { { "KsBlockingEnabled", true }, { "KsBlockNotJunkMessages", false } },
      { true, false, true, true, true, true, false, true } },
  };
  start_with_mailboxes();
  std::vector<int32_t> const ids = arrive({
    { "plain", "Subject: a\n", inbox, "\\Seen" },
    { "not-junk", "Subject: b\n", archive, "$NotJunk" },
    { "trashed", "Subject: c\n", trash, "" },
    { "in-junk", "Subject: d\n", junk, "" },
    { "flagged-junk", "Subject: e\n", archive, "$Junk" },
    { "deleted", "Subject: f\n", archive, "\\Deleted" },
    { "deleted-not-junk", "Subject: g\n", archive, "\\Deleted $NotJunk" },
    { "expunged", "Subject: h\n", archive, "", { { "#imap-expunge", "yes" } } },
  });
  query::manager_implementation_t& aliases = controller->database->query_manager.implementation();
  // The preferences name mailboxes by alias, so the aliases must be known before the blocking
  // query is built from them.
  aliases.set_alias("Mine", "$Msgs");
  aliases.set_alias("ALL_MESSAGES", "$Msgs");
  aliases.set_alias("Anna's \"Inbox\"", std::string("$Msgs.filter(#source = '") + inbox + "')");
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Without this, KsBlockMailbox or another key of the previous case would remain for a case
    // that leaves it out.
    vez::defaults::reset();
    vez::defaults::register_defaults(c.defaults);
    controller->update_blocking_query();
    // Looked up again in each round, after the update, so that the result belongs to the new
    // definition of the set.
    query::query_t* const block = controller->database->query_manager.query_for_query_string("$Block");
    std::vector<bool> blocked;
    for(int32_t const id : ids)
      blocked.push_back(block->contains(id));
    EXPECT_EQ(blocked, c.blocked);
  }
}

} // namespace
} // namespace ks::test
