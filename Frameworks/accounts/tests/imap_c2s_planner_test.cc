// The client-to-server planner over real "IMAPCandidates": which operation
// each candidate gets, how candidates share one action per account and
// mailbox, what waits for a later pass, and what is settled locally.
// Moves are set up by writing "#old-*" headers directly.
#include "imap_manager_test_support.h"

#include <query/query.h>
#include <foundation/path_file_ops.h>
#include <test_support/cpu_time.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <chrono>
#include <numeric>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAre;

std::string place(char const* account, char const* mailbox)
{
  return std::string(account) + "/" + mailbox;
}

class c2s_planner : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    ASSERT_TRUE(path::set_content(support + "Sources.plist",
      std::string("{ sources = ( { serverURL = \"") + ann + "\"; }, { serverURL = \"" + bob + "\"; } ); }"));
    // No IDLE: the inbox stays free for the work planned here.
    plist::dictionary_t const mailboxes{ { "INBOX", entry({ { "schedule", "never" } }) }, { "Archive", entry() }, { "Drafts", entry() },
      { "Junk", entry() } };
    write_state({ { "mailboxes", mailboxes } }, "ann@a.example");
    write_state({ { "mailboxes", mailboxes } }, "bob@b.example");
    database->query_manager.implementation().set_alias("NonExpunge", "$Msgs");
    imap = std::make_shared<scripted_imap_manager_t>();
    imap->init(database);
    for(char const* key : { "ann@a.example", "bob@b.example" })
    {
      scripted_imap_account_t& account = imap->account(key);
      plist::dictionary_t tree;
      account.get_hierarchy(tree);
      account.has_handled_data = true;
    }
  }
  void TearDown() override
  {
    settle();
    imap->accounts.clear();
    imap.reset();
    imap_fixture_t::TearDown();
  }

  // A long pass goes on over many turns (a few milliseconds each).
  static void settle()
  {
    for(int i = 0; i < 20000 && vez::dispatch::main_loop::run_ready() != 0; ++i)
    {
    }
  }

  scripted_imap_account_t& ann_account() { return imap->account("ann@a.example"); }
  scripted_imap_account_t& bob_account() { return imap->account("bob@b.example"); }

  // A stored message (uploads need a text); entering the candidates plans it.
  std::int32_t add(std::map<std::string, std::string> const& fields)
  {
    database::coalesce_t const scope(*database, "test");
    return stored_message(fields);
  }
  // Candidates made without planning, then planned in one pass.
  void plan(std::function<void()> const& make)
  {
    imap->plan = false;
    make();
    settle();
    imap->plan = true;
    imap->synchronize(imap->candidates_query->current_set(), "test");
    settle();
  }
  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }
  bool candidate(std::int32_t id) { return imap->candidates_query->contains(id); }

  std::shared_ptr<scripted_imap_manager_t> imap;
};

// Each kind of work becomes its own action, in the mailbox the server
// command works in; candidates of one mailbox and kind share one action.
TEST_F(c2s_planner, every_kind_of_work_becomes_one_action_per_mailbox)
{
  std::int32_t new_one = 0, new_two = 0, moved = 0, flagged = 0, expunged = 0, old_copy = 0, verified = 0;
  plan([&] {
    new_one = add({ { "#source", place(ann, "Drafts") }, { "#flags", "\\Draft" } });
    new_two = add({ { "#source", place(ann, "Drafts") }, { "#flags", "" }, { "#server-flags", "\\Seen" } });
    moved = add({ { "#source", place(ann, "Archive") }, { "#flags", "" }, { "#old-source", place(ann, "INBOX") },
      { "#old-uid", "7" } });
    flagged = add({ { "#source", place(ann, "Archive") }, { "#uid", "5" }, { "#flags", "\\Seen" }, { "#server-flags", "\\Answered" } });
    expunged = add({ { "#source", place(bob, "INBOX") }, { "#uid", "3" }, { "#imap-expunge", "yes" } });
    old_copy = add({ { "#source", place(bob, "INBOX") }, { "#uid", "9" }, { "#old-source", place(bob, "Junk") },
      { "#old-uid", "4" } });
    verified = add({ { "#source", place(bob, "Archive") }, { "#uid", "2" }, { "#verify", "yes" } });
  });
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1006 Drafts", "1007 INBOX", "1005 Archive"));
  EXPECT_THAT(bob_account().queued(), UnorderedElementsAre("1008 INBOX", "1008 Junk", "1004 Archive"));

  auto const upload = ann_account().queued_action("Drafts");
  EXPECT_EQ(upload->message_ids, (std::vector<std::int32_t>{ new_one, new_two }));
  EXPECT_EQ(header(new_two, "#server-flags"), no_header_value) << "the upload carries the current flags";
  auto const copy = ann_account().queued_action("INBOX");
  EXPECT_EQ(copy->destination_mailbox, "Archive");
  EXPECT_EQ(copy->message_ids, std::vector<std::int32_t>{ moved });
  EXPECT_EQ(ann_account().queued_action("Archive")->message_ids, std::vector<std::int32_t>{ flagged });
  EXPECT_TRUE(bob_account().queued_action("INBOX")->current_location);
  EXPECT_EQ(bob_account().queued_action("INBOX")->message_ids, std::vector<std::int32_t>{ expunged });
  EXPECT_FALSE(bob_account().queued_action("Junk")->current_location);
  EXPECT_EQ(bob_account().queued_action("Junk")->message_ids, std::vector<std::int32_t>{ old_copy });
  EXPECT_EQ(bob_account().queued_action("Archive")->message_ids, std::vector<std::int32_t>{ verified });
  EXPECT_EQ(imap->pending_ids,
    (std::set<std::int32_t>{ new_one, new_two, moved, flagged, expunged, old_copy, verified }));

  // In flight: a pass over them plans nothing again.
  imap->synchronize(imap->candidates_query->current_set(), "again");
  EXPECT_EQ(ann_account().queued().size(), 3u);
  EXPECT_EQ(bob_account().queued().size(), 3u);
}

// One mailbox, two kinds: the more urgent wins the pass; the other is
// planned once the first action has finished.
TEST_F(c2s_planner, the_more_urgent_work_of_a_mailbox_goes_first_and_the_rest_follows)
{
  std::int32_t flagged = 0, moved_out = 0;
  plan([&] {
    moved_out = add({ { "#source", place(ann, "Archive") }, { "#uid", "3" }, { "#old-source", place(ann, "INBOX") },
      { "#old-uid", "8" } });
    flagged = add({ { "#source", place(ann, "INBOX") }, { "#uid", "1" }, { "#flags", "\\Seen" }, { "#server-flags", "\\Answered" } });
  });
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1005 INBOX"));
  EXPECT_EQ(imap->pending_ids, std::set<std::int32_t>{ flagged });
  EXPECT_TRUE(candidate(moved_out));

  // The flags arrived (as the result would record), the action ends.
  database->clear_header(flagged, "#server-flags");
  ann_account().finish("INBOX");
  settle();
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1008 INBOX"));
  EXPECT_FALSE(ann_account().queued_action("INBOX")->current_location);
  EXPECT_EQ(imap->pending_ids, std::set<std::int32_t>{ moved_out });
}

// More work of one kind in a mailbox than a batch takes: when its action
// ends, the next slice of that work is planned, not every candidate of the
// mailbox again; once it is used up, the whole mailbox is planned and its
// other work follows. A slice that cannot go (its destination busy) gives
// way to the whole mailbox at once.
TEST_F(c2s_planner, a_large_group_goes_on_slice_by_slice_and_then_the_rest_follows)
{
  vez::defaults::set("KsIMAPBatchSize", 2);
  std::vector<std::int32_t> moved;
  std::int32_t flagged = 0;
  plan([&] {
    for(int uid = 1; uid <= 5; ++uid)
      moved.push_back(add({ { "#source", place(ann, "Archive") }, { "#flags", "" },
        { "#old-source", place(ann, "INBOX") }, { "#old-uid", std::to_string(uid) } }));
    flagged = add({ { "#source", place(ann, "INBOX") }, { "#uid", "9" }, { "#flags", "\\Seen" },
      { "#server-flags", "\\Answered" } });
  });
  auto in_inbox = [&] { return ann_account().queued_action("INBOX"); };
  // As a copy's result records: confirmed in Archive, the move done.
  auto copies_done = [&] {
    for(std::int32_t const id : in_inbox()->message_ids)
    {
      database->set_header(id, "#uid", std::to_string(100 + id));
      database->clear_header(id, "#old-uid");
      database->clear_header(id, "#old-source");
    }
  };
  ASSERT_EQ(in_inbox()->kind, action_kind::copy_messages);
  EXPECT_EQ(in_inbox()->message_ids, (std::vector<std::int32_t>{ moved[0], moved[1] }));

  std::vector<std::int32_t> const slices[] = { { moved[2], moved[3] }, { moved[4] } };
  for(std::vector<std::int32_t> const& slice : slices)
  {
    copies_done();
    imap->planning_requests.clear();
    ann_account().finish("INBOX");
    settle();
    ASSERT_EQ(in_inbox()->kind, action_kind::copy_messages);
    EXPECT_EQ(in_inbox()->message_ids, slice);
    // Only the slice was planned: the flag change waiting in INBOX was not
    // looked at again.
    std::vector<std::string> const labels = imap->labels();
    auto const pass = std::find_if(labels.begin(), labels.end(),
      [](std::string const& label) { return label.starts_with("INBOX: continuing with"); });
    ASSERT_NE(pass, labels.end()) << testing::PrintToString(labels);
    EXPECT_EQ(imap->planning_requests[std::size_t(pass - labels.begin())].message_ids,
      id_set_t(slice.begin(), slice.end()));
  }
  copies_done();
  ann_account().finish("INBOX");
  settle();
  ASSERT_NE(in_inbox(), nullptr);
  ASSERT_EQ(in_inbox()->kind, action_kind::store_flags) << "the rest of the mailbox follows";
  EXPECT_EQ(in_inbox()->message_ids, std::vector<std::int32_t>{ flagged });

  // A slice whose destination is busy: the whole mailbox is planned at once.
  std::vector<std::int32_t> more;
  plan([&] {
    for(int uid = 11; uid <= 14; ++uid)
      more.push_back(add({ { "#source", place(ann, "Junk") }, { "#flags", "" },
        { "#old-source", place(ann, "Archive") }, { "#old-uid", std::to_string(uid) } }));
  });
  ASSERT_EQ(ann_account().queued_action("Archive")->message_ids, (std::vector<std::int32_t>{ more[0], more[1] }));
  database->clear_header(flagged, "#server-flags");
  ann_account().finish("INBOX");
  ann_account().set_action("Junk", std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Junk"));
  for(std::int32_t const id : { more[0], more[1] })
  {
    database->set_header(id, "#uid", std::to_string(200 + id));
    database->clear_header(id, "#old-uid");
    database->clear_header(id, "#old-source");
  }
  std::int32_t const deleted = add({ { "#source", place(ann, "Archive") }, { "#uid", "30" }, { "#imap-expunge", "yes" } });
  imap->planning_requests.clear();
  ann_account().finish("Archive");
  settle();
  EXPECT_THAT(imap->labels(), testing::Contains(testing::StartsWith("Archive: continuing with 2 of 2")));
  EXPECT_THAT(imap->labels(), testing::Contains(testing::StartsWith("Archive: ")).Times(2));
  ASSERT_NE(ann_account().queued_action("Archive"), nullptr) << "the whole mailbox was planned";
  EXPECT_EQ(ann_account().queued_action("Archive")->message_ids, std::vector<std::int32_t>{ deleted });
}

// Nothing leaves its old place before the new copy is confirmed: a message
// moved to another account is uploaded first; the old copy is deleted only
// in the pass after its new UID is known.
TEST_F(c2s_planner, a_move_to_another_account_deletes_the_old_copy_only_after_the_upload)
{
  std::int32_t moved = 0;
  plan([&] {
    moved = add({ { "#source", place(bob, "Archive") }, { "#flags", "" }, { "#old-source", place(ann, "INBOX") },
      { "#old-uid", "5" } });
  });
  EXPECT_THAT(bob_account().queued(), UnorderedElementsAre("1006 Archive"));
  EXPECT_THAT(ann_account().queued(), IsEmpty());

  // The upload ends without a UID (unknown): the message is still to be uploaded.
  bob_account().finish("Archive");
  settle();
  EXPECT_THAT(ann_account().queued(), IsEmpty()) << "the old copy stays while the new one is unconfirmed";
  EXPECT_THAT(bob_account().queued(), UnorderedElementsAre("1006 Archive"));
  EXPECT_TRUE(bob_account().queued_action("Archive")->look_for_earlier_uploads) << "looked for before it goes again";

  database->set_header(moved, "#uid", "41");
  bob_account().finish("Archive");
  settle();
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1008 INBOX"));
  auto const deletion = ann_account().queued_action("INBOX");
  EXPECT_FALSE(deletion->current_location);
  EXPECT_EQ(deletion->uid_sizes.front().first, 5u);
}

// Moved out and back before the server saw it: the move is cancelled here.
TEST_F(c2s_planner, a_message_moved_back_gets_its_old_uid_and_needs_no_copy)
{
  std::int32_t back = 0, back_and_deleted = 0;
  plan([&] {
    back = add({ { "#source", place(ann, "INBOX") }, { "#flags", "\\Seen \\Flagged" }, { "#old-source", place(ann, "INBOX") },
      { "#old-uid", "12" }, { "#old-server-flags", "\\Seen" } });
    back_and_deleted = add({ { "#source", place(ann, "Junk") }, { "#flags", "" }, { "#old-source", place(ann, "Junk") },
      { "#old-uid", "13" }, { "#imap-expunge", "yes" } });
    // As the move told the UID map.
    imap->uid_values->update_message_location(1, back, place(ann, "INBOX"), 1, "", 0, 12, true);
    imap->uid_values->update_message_location(1, back_and_deleted, place(ann, "Junk"), 1, "", 0, 13, true);
  });
  EXPECT_EQ(header(back, "#uid"), "12");
  EXPECT_EQ(header(back, "#server-flags"), "\\Seen") << "the flag change is still to be stored";
  for(char const* field : { "#old-source", "#old-uid", "#old-server-flags" })
    EXPECT_EQ(header(back, field), no_header_value) << field;
  imap->uid_values->set_primary_value(place(ann, "INBOX"));
  ASSERT_TRUE(imap->uid_values->contains(12));
  EXPECT_EQ(imap->uid_values->msg_id_for_uid(12), back);
  // No copy anywhere. The deleted one goes from the server first (else the
  // next synchronisation would bring its copy back), then from here.
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1008 Junk"));
  EXPECT_EQ(ann_account().queued_action("Junk")->uid_sizes.front().first, 13u);
  EXPECT_FALSE(ann_account().queued_action("Junk")->current_location);
  database->clear_header(back_and_deleted, "#old-uid"); // as the deletion's result does
  imap->uid_values->update_message_location(4, back_and_deleted, place(ann, "Junk"), 0, "", 0, 13, true);
  ann_account().finish("Junk");
  settle();
  EXPECT_FALSE(database->msgs->contains(back_and_deleted));

  // The flag change goes in the next pass.
  imap->synchronize(id_set_t{ back }, "next");
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1005 INBOX"));
}

// What needs no server: a message deleted before it ever got there, and
// work for an account that does not exist any more.
TEST_F(c2s_planner, some_candidates_are_settled_locally)
{
  std::int32_t never_uploaded = 0, copy_pending = 0, verify_unknown = 0, old_unknown = 0, current_unknown = 0,
               add_unknown = 0;
  stderr_capture_t const capture;
  plan([&] {
    never_uploaded = add({ { "#source", place(ann, "INBOX") }, { "#imap-expunge", "yes" } });
    copy_pending = add({ { "#source", place(ann, "INBOX") }, { "#uid", "*" }, { "#imap-expunge", "yes" } });
    verify_unknown = add({ { "#source", "imap://zed@z.example/INBOX" }, { "#uid", "1" }, { "#verify", "yes" } });
    old_unknown = add({ { "#source", place(ann, "INBOX") }, { "#uid", "2" }, { "#old-source", "imap://zed@z.example/INBOX" },
      { "#old-uid", "3" }, { "#old-source-stale", "yes" } });
    current_unknown = add({ { "#source", "imap://zed@z.example/INBOX" }, { "#uid", "4" }, { "#imap-expunge", "yes" } });
    add_unknown = add({ { "#source", "imap://zed@z.example/INBOX" }, { "#flags", "" } });
  });
  std::string const output = capture.text();
  EXPECT_THAT(output, HasSubstr("Note: Message " + std::to_string(never_uploaded)
    + " is scheduled for deletion and has no UID. Now deleting it from the database.\n"));
  EXPECT_THAT(output, HasSubstr("Note: Message " + std::to_string(copy_pending)
    + " is scheduled for deletion while also scheduled for updating on server. Now deleting it from the database.\n"));
  EXPECT_FALSE(database->msgs->contains(never_uploaded));
  EXPECT_FALSE(database->msgs->contains(copy_pending));

  EXPECT_EQ(header(verify_unknown, "#verify"), no_header_value);
  EXPECT_FALSE(candidate(verify_unknown));
  for(char const* field : { "#old-source", "#old-uid", "#old-source-stale" })
    EXPECT_EQ(header(old_unknown, field), no_header_value) << field;
  EXPECT_THAT(output, HasSubstr(" Cannot delete message " + std::to_string(old_unknown) + " on server (old location)\n"));
  EXPECT_FALSE(database->msgs->contains(current_unknown));
  // An upload for an unknown account waits: nothing is lost.
  EXPECT_THAT(output, HasSubstr("Server not found: 'zed@z.example'\n Cannot handle 'add_message' for message "
    + std::to_string(add_unknown) + "\n"));
  EXPECT_TRUE(candidate(add_unknown));
  EXPECT_TRUE(database->msgs->contains(add_unknown));
  EXPECT_THAT(ann_account().queued(), IsEmpty());
  EXPECT_TRUE(imap->pending_ids.empty());
}

// Candidates whose place is not ready, or that must not be uploaded, stay
// candidates without any work planned.
TEST_F(c2s_planner, what_cannot_go_now_stays_a_candidate)
{
  bob_account().set_state("", "offline");
  ann_account().set_state("Archive", "failed");
  std::int32_t offline = 0, into_failed = 0, placeholder = 0, unresolved = 0, in_flight = 0;
  plan([&] {
    offline = add({ { "#source", place(bob, "INBOX") }, { "#uid", "1" }, { "#flags", "" }, { "#server-flags", "\\Seen" } });
    into_failed = add({ { "#source", place(ann, "Archive") }, { "#flags", "" }, { "#old-source", place(ann, "INBOX") },
      { "#old-uid", "2" } });
    placeholder = add({ { "#source", place(ann, "Drafts") }, { "#flags", "" }, { "#dummy-message", "yes" } });
    unresolved = add({ { "#source", place(ann, "Drafts") }, { "#flags", "" },
      { "security-generation-detail", "[{\"text\":\"not signed\"}]" } });
    in_flight = add({ { "#source", place(ann, "Junk") }, { "#uid", "3" }, { "#verify", "yes" } });
    imap->pending_ids.insert(in_flight);
  });
  EXPECT_THAT(ann_account().queued(), IsEmpty());
  EXPECT_THAT(bob_account().queued(), IsEmpty());
  for(std::int32_t const id : { offline, into_failed, placeholder, unresolved, in_flight })
    EXPECT_TRUE(candidate(id)) << id;
  EXPECT_EQ(imap->pending_ids, std::set<std::int32_t>{ in_flight });
}

// Work dropped before it ran (its mailbox failed meanwhile) is no longer
// in flight: the next pass plans it again instead of skipping it for good.
TEST_F(c2s_planner, work_dropped_before_it_ran_is_planned_again)
{
  ann_account().settings["maxNumberOfConnections"] = 1;
  ann_account().start(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Junk"));
  std::int32_t flagged = 0;
  plan([&] {
    flagged = add({ { "#source", place(ann, "Archive") }, { "#uid", "5" }, { "#flags", "\\Seen" },
      { "#server-flags", "\\Answered" } });
  });
  ASSERT_EQ(ann_account().waiting_actions.count("Archive"), 1u) << "waits for the one connection";
  EXPECT_EQ(imap->pending_ids, std::set<std::int32_t>{ flagged });

  ann_account().set_state("Archive", "failed");
  EXPECT_EQ(ann_account().waiting_actions.count("Archive"), 0u);
  settle();
  EXPECT_TRUE(imap->pending_ids.empty());
  EXPECT_TRUE(candidate(flagged));

  ann_account().set_state("Archive", "online"); // queues the mailbox's synchronisation
  ann_account().clear_waiting_action("Archive");
  ann_account().finish("Junk");
  settle();
  imap->synchronize(id_set_t{ flagged }, "again");
  EXPECT_THAT(ann_account().queued(), testing::Contains("1005 Archive"));
}

// A server that cannot be reached fails every attempt, and each failed
// attempt ends in its mailbox's and its account's completion. With tens of
// thousands of waiting uploads, planning them all again at every such end
// held the main thread for seconds each time; once per unanswered spell is
// enough (what enters meanwhile is planned as it enters, and the rest of a
// planned group goes on in batches), and the server's first answer plans
// everything again.
TEST_F(c2s_planner, an_unanswering_server_has_its_candidates_planned_once_until_it_answers)
{
  constexpr std::size_t count = 20000;
  id_set_t uploads;
  plan([&] {
    database::coalesce_t const scope(*database, "test");
    for(std::size_t i = 0; i < count; ++i)
      uploads.insert(stored_message({ { "#source", place(ann, "INBOX") }, { "#flags", "" } }));
  });
  auto largest_pass = [&] {
    std::size_t largest = 0;
    for(auto const& request : imap->planning_requests)
      largest = std::max(largest, request.message_ids.size());
    return largest;
  };
  auto upload_connection = [&]() -> std::shared_ptr<connection_t> {
    for(auto const& connection : ann_account().started)
      if(connection->get_key() == "INBOX" && connection->get_action()->kind == action_kind::append_messages)
        return connection;
    return nullptr;
  };
  // One attempt: the connection is refused, the retry ends without a
  // result, the inbox and then the account complete.
  auto failed_attempt = [&] {
    std::shared_ptr<connection_t> const connection = upload_connection();
    ASSERT_NE(connection, nullptr) << testing::PrintToString(ann_account().queued());
    ann_account().fail(connection, result_code::connection_failed);
    ann_account().finish("INBOX");
    settle();
    imap->did_synchronize_server_to_client(&ann_account());
    settle();
  };

  // The first end after the failure may plan the whole set once; every
  // later attempt plans no more than a batch or two.
  std::vector<std::size_t> largest;
  std::vector<double> seconds;
  for(int attempt = 0; attempt < 5; ++attempt)
  {
    imap->planning_requests.clear();
    auto const start = std::chrono::steady_clock::now();
    failed_attempt();
    if(HasFatalFailure())
      return;
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    largest.push_back(largest_pass());
  }
  std::printf("attempts: largest planning pass %s, seconds %s\n", testing::PrintToString(largest).c_str(),
    testing::PrintToString(seconds).c_str());
  for(std::size_t attempt = 1; attempt < largest.size(); ++attempt)
    EXPECT_LE(largest[attempt], 1000u) << "attempt " << attempt << ": " << testing::PrintToString(largest);
  for(std::int32_t const id : uploads)
    ASSERT_TRUE(candidate(id)) << "nothing is given up while the server is away";

  // The server answers again (a result on another mailbox): the next end of
  // the inbox plans every waiting upload again.
  std::shared_ptr<connection_t> const answer =
    ann_account().start(std::make_shared<imap_action_t>(action_kind::connect_only, "Junk"));
  ASSERT_NE(answer, nullptr);
  ann_account().apply(answer, std::make_shared<imap_result_t>());
  settle();
  imap->planning_requests.clear();
  ASSERT_NE(upload_connection(), nullptr);
  ann_account().finish("INBOX");
  settle();
  imap->did_synchronize_server_to_client(&ann_account());
  settle();
  EXPECT_GE(largest_pass(), count - 1000) << "every waiting upload is planned again once the server answered";
  EXPECT_NE(upload_connection(), nullptr);
}

// A pass over every waiting upload of a mailbox (tens of thousands after an
// import) is spread over turns of the main queue of a few milliseconds
// each; in one turn it held the main thread for most of a second. What
// changed meanwhile counts when its groups run: a message that got its UID
// is left out, and a place that became busy gets the group as its
// continuation instead of a second action.
TEST_F(c2s_planner, a_long_pass_goes_on_in_short_turns_and_plans_what_still_waits)
{
  constexpr std::size_t count = 20000;
  struct {
    char const* what;
    char const* account;
    char const* key;
    bool place_busy;
  } const cases[] = { { "the place free", ann, "ann@a.example", false },
    { "the place busy meanwhile", bob, "bob@b.example", true } };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    scripted_imap_account_t& account = imap->account(c.key);
    id_set_t uploads;
    imap->plan = false;
    {
      database::coalesce_t const scope(*database, "test");
      for(std::size_t i = 0; i < count; ++i)
        uploads.insert(stored_message({ { "#source", place(c.account, "INBOX") }, { "#flags", "" } }));
    }
    settle();
    imap->plan = true;

    // The main thread's processor time: a turn the system preempted on a
    // busy machine is not one that held the thread longer.
    std::vector<double> turns; // seconds
    auto timed = [&](auto&& turn) {
      double const start = ks::test::thread_seconds();
      turn();
      turns.push_back(ks::test::thread_seconds() - start);
    };
    timed([&] { imap->synchronize(uploads, "test"); });
    ASSERT_EQ(imap->deferred_passes.size(), 1u) << "the pass goes on later";
    EXPECT_THAT(account.queued(), IsEmpty()) << "nothing runs before the pass has seen everything";

    // Meanwhile one message reaches the server another way.
    std::int32_t const settled = *std::next(uploads.begin(), 5);
    {
      database::coalesce_t const scope(*database, "test");
      database->set_header(settled, "#uid", "7");
    }
    if(c.place_busy)
      ASSERT_NE(account.start(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX")), nullptr);
    for(int turn = 0; turn < 20000 && !imap->deferred_passes.empty(); ++turn)
      timed([&] { vez::dispatch::main_loop::run_ready(); });
    ASSERT_TRUE(imap->deferred_passes.empty());
    // The last turn also builds the batch (it reads the messages' texts and
    // makes the record of sent uploads durable): that is the batch's cost,
    // whatever the size of the pass.
    // Measured against the pass itself, so that the bound holds in any
    // build and under any load: no turn takes a tenth of it (in one turn,
    // as before, the one turn was all of it). A pass of a few dozen
    // milliseconds has fewer than ten turns of its few milliseconds each:
    // there four times a turn's share of the clock is the bound.
    turns.pop_back();
    double const longest = *std::max_element(turns.begin(), turns.end());
    double const whole = std::accumulate(turns.begin(), turns.end(), 0.0);
    EXPECT_LT(longest, std::max(whole / 10, 0.012)) << "the longest turn and the pass, in seconds, over " << turns.size() << " turns";

    // Free, every other upload is either in the action or left for the
    // next ones. Busy, what the pass found before is left to the place's
    // end, and what it met while the place was busy waits for the pass
    // over the whole place that follows, as in a pass that met it busy.
    id_set_t planned = imap->continuations[{ c.key, "INBOX" }];
    ASSERT_EQ(account.started.size(), 1u) << testing::PrintToString(account.queued());
    auto const& action = static_cast<imap_action_t const&>(*account.started.front()->get_action());
    id_set_t waiting = uploads;
    waiting.erase(settled);
    if(!c.place_busy)
    {
      EXPECT_EQ(action.kind, action_kind::append_messages);
      EXPECT_FALSE(action.message_ids.empty());
      planned.insert(action.message_ids.begin(), action.message_ids.end());
      EXPECT_EQ(planned, waiting);
    }
    else
    {
      EXPECT_EQ(action.kind, action_kind::synchronize_mailbox) << "no second action while the place is busy";
      EXPECT_FALSE(planned.empty());
      EXPECT_TRUE(std::includes(waiting.begin(), waiting.end(), planned.begin(), planned.end()));
      for(std::int32_t const id : waiting)
        ASSERT_TRUE(candidate(id)) << id;
    }
    EXPECT_FALSE(planned.contains(settled));
    EXPECT_FALSE(candidate(settled));
  }
}

// While a Gmail account is busy, nothing may be uploaded or copied into
// it; a pass stops at its first such group and runs none after it.
TEST_F(c2s_planner, an_upload_into_a_busy_gmail_account_holds_the_pass_back)
{
  ann_account().state["is_gimap"] = true;
  ann_account().start(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "Junk"));
  plan([&] {
    add({ { "#source", place(ann, "Drafts") }, { "#flags", "" } });
    add({ { "#source", place(bob, "INBOX") }, { "#uid", "1" }, { "#flags", "" }, { "#server-flags", "\\Seen" } });
  });
  EXPECT_THAT(ann_account().queued(), UnorderedElementsAre("1002 Junk"));
  EXPECT_THAT(bob_account().queued(), IsEmpty()) << "bob's group comes after ann's";
  EXPECT_TRUE(imap->pending_ids.empty());
}

TEST_F(c2s_planner, the_trace_covers_the_first_three_candidates)
{
  vez::defaults::set("KsDebugIMAPSynchronize", true);
  std::vector<std::int32_t> ids;
  stderr_capture_t const capture;
  plan([&] {
    for(int i = 0; i < 5; ++i)
      ids.push_back(add({ { "#source", place(ann, "INBOX") }, { "#uid", std::to_string(i + 1) }, { "#verify", "yes" } }));
  });
  std::string const output = capture.text();
  EXPECT_THAT(output, HasSubstr("Synchronize IMAP (5 messages) - test\n"));
  for(std::size_t i = 0; i < ids.size(); ++i)
  {
    std::string const line = "Candidate " + std::to_string(ids[i]) + "\n";
    if(i < 3)
      EXPECT_THAT(output, HasSubstr(line));
    else
      EXPECT_THAT(output, Not(HasSubstr(line)));
  }
  EXPECT_THAT(output, HasSubstr("  Mailbox 'INBOX' is synchronized\n"));
  EXPECT_EQ(ann_account().queued_action("INBOX")->message_ids, ids) << "the trace changes nothing planned";
}

} // namespace
} // namespace ks::test
