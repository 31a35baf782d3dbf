// The IMAP account's synchronisation decisions: the mailbox list of the
// account, which action a mailbox gets and when none, the server's
// throttling, and the status words.
#include "imap_account_test_support.h"

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class imap_synchronization : public imap_fixture_t {
protected:
  // A running account on its own server (the arbiter counts per server)
  // that knows `mailbox` as last synchronised: UIDVALIDITY 7, UIDNEXT 9,
  // modification sequence 500, the messages `id` and `id + 1` with UIDs 3
  // and 5.
  std::shared_ptr<scripted_imap_account_t> known_account(std::string const& url, std::string const& mailbox, std::int32_t id)
  {
    auto account = make_account({}, url);
    account->state["mailboxes"] = plist::dictionary_t{ { mailbox, entry({ { "uidvalidity", std::int32_t(7) },
      { "uidnext", std::int32_t(9) }, { "highest_modseq", std::uint64_t(500) },
      { "synchronization_time", std::int32_t(std::uint32_t(start_time - 978307200)) } }) } };
    plist::dictionary_t scratch;
    account->get_hierarchy(scratch);
    account->has_handled_data = true;
    message(id, { { "#source", url + "/" + mailbox }, { "#uid", "3" } });
    message(id + 1, { { "#source", url + "/" + mailbox }, { "#uid", "5" } });
    uid_values->current_values().did_add_msg_ids(url + "/" + mailbox, { id, id + 1 }, { 3, 5 });
    return account;
  }
};

TEST_F(imap_synchronization, no_mailbox_synchronises_before_the_accounts_first_result)
{
  auto account = make_account();
  account->state["mailboxes"] = plist::dictionary_t{ { "INBOX", entry() }, { "Work", entry() } };
  plist::dictionary_t scratch;
  account->get_hierarchy(scratch);
  ASSERT_FALSE(account->has_handled_data);

  // Neither the user, nor a timer, nor a schedule change reaches the pool.
  account->synchronize_mailbox("INBOX", false, true);
  account->mailbox_object("Work")->synchronize();
  account->set_mailbox_schedule("Work", "300");
  EXPECT_THAT(account->queued(), IsEmpty());

  account->synchronize_account("new", false, false);
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
  account->finish("");
  account->has_handled_data = true; // the list came back
  account->synchronize_mailbox("Work", false, false);
  EXPECT_THAT(account->queued(), ElementsAre("1002 Work"));
}

// At start, an INBOX the saved state knows is synchronised beside the
// account's first list instead of after it: the server opens it for the
// list's status while another connection selects it, instead of one open
// after the other. The other mailboxes still wait for the list. Whatever
// about INBOX needs the list first keeps the old order, and a later list of
// the running account starts nothing beside it. (What the list then does
// with a running or idling INBOX, in both orders of their answers, the
// Dovecot tests show with the synchronisation driver.) The list itself
// carries INBOX's known state.
TEST_F(imap_synchronization, a_known_inbox_synchronises_beside_the_first_list)
{
  std::int32_t const since_2001 = std::int32_t(start_time - 978307200);
  auto const known = [&](std::initializer_list<std::pair<std::string const, plist::any_t>> more = {}) {
    plist::dictionary_t inbox = entry({ { "uidvalidity", std::int32_t(7) }, { "uidnext", std::int32_t(9) },
      { "highest_modseq", std::uint64_t(500) }, { "synchronization_time", since_2001 } });
    for(auto const& [key, value] : more)
      inbox[key] = value;
    return inbox;
  };
  struct case_t {
    char const* name;
    plist::dictionary_t inbox;
    plist::dictionary_t settings;
    bool listed_before; // the running account lists again
    char const* beside; // INBOX's action beside the list, or none
  } const cases[] = {
    { "known", known(), {}, false, "1003 INBOX" },
    { "full synchronisation due", known({ { "synchronization_time", std::int32_t(1) } }), {}, false, "1002 INBOX" },
    { "never synchronised", entry(), {}, false, nullptr },
    { "failed last time", known({ { "mailbox_state", "failed" } }), {}, false, nullptr },
    { "offline", known({ { "mailbox_state", "offline" } }), {}, false, nullptr },
    { "waiting for its creation", known({ { "create", true } }), {}, false, nullptr },
    { "polled on a schedule of its own", known({ { "schedule", "300" } }), {}, false, nullptr },
    { "excluded by the user", known(), plist::dictionary_t{ { "clientUnsubscribedMailboxNames", plist::array_t{ "INBOX" } } },
      false, nullptr },
    { "the running account", known(), {}, true, nullptr },
  };
  int server = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const url = "imap://ann@beside" + std::to_string(++server) + ".example";
    auto account = make_account(c.settings, url);
    account->state["mailboxes"] = plist::dictionary_t{ { "INBOX", c.inbox }, { "Work", known() } };
    plist::dictionary_t scratch;
    account->get_hierarchy(scratch);
    account->has_handled_data = c.listed_before;

    account->synchronize_account("start", false, false);
    // The list carries INBOX as the saved state knows it, for a server
    // connection to compare with (it names no mailbox of its own).
    auto const list = account->queued_action("");
    ASSERT_NE(list, nullptr);
    bool const known = plist::get_integer(c.inbox, "uidvalidity", 0) != 0;
    EXPECT_EQ(list->uidnext, known ? 9u : 0xFFFFFFFFu);
    EXPECT_EQ(list->highest_modseq, known ? 500u : 0u);
    EXPECT_EQ(list->mailbox_size, 0u) << "nothing stored";
    if(!c.beside)
    {
      EXPECT_THAT(account->queued(), ElementsAre("1000 "));
      continue;
    }
    EXPECT_THAT(account->queued(), ElementsAre("1000 ", c.beside));
    // Nothing else goes before the list: not Work, not INBOX a second time.
    account->synchronize_mailbox("Work", false, false);
    account->synchronize_mailbox("INBOX", false, false);
    EXPECT_THAT(account->queued(), ElementsAre("1000 ", c.beside));

    // INBOX's synchronisation ends (the list may still wait for the
    // server's status of every mailbox): INBOX goes to IDLE beside the list.
    account->finish("INBOX");
    EXPECT_THAT(account->queued(), ElementsAre("1000 ", "4 INBOX"));
  }
}

TEST_F(imap_synchronization, the_mailbox_list_and_forced_requests)
{
  auto account = make_account();
  account->change_subscriptions(plist::array_t{ "News" }, {}, false);
  account->synchronize_account("explicit", false, false);
  auto const list = account->queued_action("");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->kind, action_kind::list_mailboxes);
  EXPECT_EQ(list->mailboxes_to_subscribe, (std::set<std::string>{ "News" })); // handed over
  EXPECT_TRUE(account->mailboxes_to_subscribe.empty());

  // A list runs: an unforced request does nothing; a forced one marks the
  // running list forced, once.
  account->synchronize_account("timer", false, false);
  EXPECT_FALSE(account->force_synchronize_all);
  account->synchronize_account("manual", true, false);
  EXPECT_TRUE(account->force_synchronize_all);
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
  // New subscription requests while it runs go out in a second list.
  account->force_synchronize_all = false;
  account->change_subscriptions(plist::array_t{ "Lists" }, {}, false);
  account->synchronize_account("manual", true, false);
  EXPECT_THAT(account->queued(), ElementsAre("1000 ", "1000 "));
  account->synchronize_account("manual", true, false); // already forced: nothing
  EXPECT_THAT(account->queued(), ElementsAre("1000 ", "1000 "));

  // Resetting CONDSTORE forgets every mailbox's modification sequence.
  account->state["mailboxes"] = plist::dictionary_t{ { "A", entry({ { "highest_modseq", uint64_t(9) } }) } };
  account->synchronize_account("resync_gmail", true, true);
  EXPECT_EQ(account->find_mailbox_dict("A")->count("highest_modseq"), 0u);
  EXPECT_TRUE(account->changed);

  // Offline: nothing at all.
  auto offline = make_account({}, "imap://bob@mail.example");
  offline->state["account_state"] = "offline";
  offline->synchronize_account("online", true, false);
  EXPECT_THAT(offline->queued(), IsEmpty());
}

// The first request starts watching the server; a server known reachable at
// once synchronises the account from inside that call. Its list serves the
// request: one list, not a second list and a second round of every mailbox.
TEST_F(imap_synchronization, the_first_request_queues_one_list_when_the_server_is_reachable_at_once)
{
  set_use_nw_connection_for_testing(false);
  auto account = make_account({}, "imap://ann@127.0.0.1");
  account->synchronize_account("start", true, false);
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
  account->synchronize_account("again", true, false);
  EXPECT_THAT(account->queued(), ElementsAre("1000 "));
}

TEST_F(imap_synchronization, what_a_mailbox_gets)
{
  message(1, { { "#source", "imap://ann@mail.example/Gone" }, { "#uid", "4" } });
  auto account = make_listed_account({
    { "Work", entry({ { "recent_uid", int32_t(0) } }) },
    { "Known", entry() },
    { "New", entry({ { "create", true } }) },
    { "Parent", entry({ { "mailbox_flags", "virtual" } }) },
    { "Empty", entry({ { "mailbox_flags", "noselect" }, { "delete", true } }) },
    { "Gone", entry({ { "mailbox_flags", "noselect" }, { "delete", true } }) },
    { "Off", entry({ { "mailbox_state", "offline" } }) },
  });
  message(2, { { "#source", "imap://ann@mail.example/Known" }, { "#uid", "7" } });
  message(3, { { "#source", "imap://ann@mail.example/Known" }, { "#uid", "3" } });
  uid_values->current_values().did_add_msg_ids("imap://ann@mail.example/Known", { 2, 3 }, { 7, 3 });
  for(char const* name : { "Work", "Known", "New", "Parent", "Empty", "Gone", "Off", "Unknown" })
    account->synchronize_mailbox(name, std::string(name) == "Known", false);
  // A noselect mailbox is deleted on the server only once none of its
  // messages is left here.
  EXPECT_THAT(account->queued(), ElementsAre("1002 Work", "1003 Known", "1010 New", "1011 Empty"));
  EXPECT_EQ(account->queued_action("Work")->first_known_uid, 0u);  // from "recent_uid", also 0
  EXPECT_EQ(account->queued_action("Known")->first_known_uid, 3u); // from the UID map

  // Work is queued or running: a second request adds nothing.
  account->synchronize_mailbox("Work", false, false);
  EXPECT_EQ(account->queued().size(), 4u);
}

// The flags refreshed besides a quick synchronisation start at the saved
// "recent_uid"; a state read back from disk holds it as text. Only a mailbox
// without one starts at its first known UID (the whole mailbox).
TEST_F(imap_synchronization, the_recent_uid_bounds_the_flag_refresh_also_when_read_back_as_text)
{
  struct case_t {
    char const* name;
    std::optional<plist::any_t> recent;
    std::uint32_t first_known_uid;
  };
  std::vector<case_t> const cases = {
    { "Absent", std::nullopt, 3 },
    { "Number", plist::any_t(int32_t(0)), 0 },
    { "TextZero", plist::any_t(std::string("0")), 0 },
    { "TextUid", plist::any_t(std::string("7")), 7 },
  };
  plist::dictionary_t entries;
  for(case_t const& c : cases)
    entries[c.name] = c.recent ? entry({ { "recent_uid", *c.recent } }) : entry();
  auto account = make_listed_account(entries);
  std::int32_t id = 1;
  for(case_t const& c : cases)
  {
    std::string const url = std::string("imap://ann@mail.example/") + c.name;
    message(id, { { "#source", url }, { "#uid", "7" } });
    message(id + 1, { { "#source", url }, { "#uid", "3" } });
    uid_values->current_values().did_add_msg_ids(url, { id, id + 1 }, { 7, 3 });
    id += 2;
  }
  for(case_t const& c : cases)
  {
    account->synchronize_mailbox(c.name, true, false);
    ASSERT_NE(account->queued_action(c.name), nullptr) << c.name;
    EXPECT_EQ(account->queued_action(c.name)->first_known_uid, c.first_known_uid) << c.name;
  }
}

TEST_F(imap_synchronization, an_idling_mailbox_needs_no_quick_synchronisation)
{
  auto account = make_listed_account({ { "INBOX", entry() } });
  // The mailbox's connection idles: the arbiter holds it as persistent.
  ASSERT_TRUE(arbiter->allow_persistent_key(account_url, "INBOX"));
  arbiter->did_become_active(account_url, "INBOX", "", true, true);
  EXPECT_EQ(account->get_state("INBOX"), "idle");
  account->synchronize_mailbox("INBOX", true, false);
  EXPECT_THAT(account->queued(), IsEmpty());
  account->synchronize_mailbox("INBOX", false, false);
  EXPECT_THAT(account->queued(), ElementsAre("1002 INBOX"));
  arbiter->did_become_inactive(account_url, "INBOX", "", true, true);
}

// A resynchronisation of the running account: the list breaks INBOX's IDLE
// and waits for it, then runs on INBOX's connection, which still holds the
// mailbox selected (the server answers INBOX's status from the open mailbox
// instead of opening it again). When the list's status of INBOX equals the
// stored one, IDLE starts again there once the list ends (its NOOP hears
// what changed since); no quick synchronisation reads the whole mailbox's
// flag changes. With a change, the quick synchronisation waits for the same
// connection: another one would select INBOX again and read every UID.
// Without that connection (a cold start, or it closed meanwhile) INBOX is
// synchronised as before.
TEST_F(imap_synchronization, an_inbox_whose_connection_is_still_selected_goes_on_there_after_the_list)
{
  std::uint32_t const since_2001 = std::uint32_t(start_time - 978307200);
  mailbox_status_t const same{ 2, 9, 7, 500 };
  struct case_t {
    char const* name;
    bool closes;             // the INBOX connection closed before the list came back
    mailbox_status_t status; // what the list says of INBOX
    char const* next;        // INBOX's next action
  } const cases[] = {
    { "unchanged", false, same, "4 INBOX" },
    { "flags changed", false, mailbox_status_t{ 2, 9, 7, 501 }, "1003 INBOX" },
    { "a new message", false, mailbox_status_t{ 3, 10, 7, 501 }, "1003 INBOX" },
    { "connection closed", true, same, "1003 INBOX" },
  };
  std::int32_t id = 1;
  for(case_t const& c : cases)
  {
    std::string const url = "imap://ann@server" + std::to_string(id) + ".example";
    auto account = known_account(url, "INBOX", id);
    id += 2;

    // The last list's connection and INBOX's, then INBOX in IDLE.
    auto const opened = [](std::shared_ptr<connection_t> const& connection) {
      auto& scripted = dynamic_cast<scripted_connection_t&>(*connection);
      scripted.open();
      return &scripted;
    };
    account->synchronize_account("start", false, false);
    ASSERT_THAT(account->queued(), ElementsAre("1000 ")) << c.name;
    opened(account->started.front());
    scripted_connection_t* const inbox_connection =
      opened(account->start(std::make_shared<imap_action_t>(action_kind::quick_synchronize_mailbox, "INBOX")));
    inbox_connection->selected = "INBOX";
    account->finish("");
    account->finish("INBOX");
    ASSERT_THAT(account->queued(), ElementsAre("4 INBOX")) << c.name;

    // The resynchronisation: the list waits for IDLE to end.
    account->synchronize_account("resync", true, false);
    EXPECT_TRUE(inbox_connection->is_terminating()) << c.name;
    if(c.closes)
      inbox_connection->close();
    account->finish("INBOX");
    ASSERT_THAT(account->queued(), ElementsAre("1000 ")) << c.name;
    EXPECT_EQ(account->started.front().get() == inbox_connection, !c.closes) << c.name;
    imap_result_t listed;
    listed.mailboxes["INBOX"].status = c.status;
    listed.complete_set_of_mailboxes = true;
    account->apply(account->started.front(), std::make_shared<imap_result_t>(listed));
    EXPECT_THAT(account->queued(), ElementsAre(c.next)) << c.name;
    if(!c.closes)
      EXPECT_EQ(account->started.front().get(), inbox_connection) << c.name << ": not the selected connection";
    if(std::string(c.next) == "4 INBOX")
      EXPECT_EQ(plist::get_integer(*account->find_mailbox_dict("INBOX"), "fast_synchronization_time", 0), since_2001);
  }
}

// A mailbox that is not kept connected but that the listing connection has
// selected: the server answers its status from that session's view, which
// misses what other clients added since (Dovecot does). It is synchronised
// rather than taken as unchanged; selected elsewhere, the list's word holds.
TEST_F(imap_synchronization, a_mailbox_selected_on_the_listing_connection_is_not_taken_as_unchanged)
{
  std::int32_t id = 100;
  for(bool const selected_there : { false, true })
  {
    std::string const url = "imap://ann@listing" + std::to_string(id) + ".example";
    auto account = known_account(url, "Files", id);
    id += 2;

    account->synchronize_account("start", false, false);
    ASSERT_THAT(account->queued(), ElementsAre("1000 ")) << selected_there;
    auto& listing = dynamic_cast<scripted_connection_t&>(*account->started.front());
    listing.open();
    listing.selected = selected_there ? "Files" : "Other";
    imap_result_t listed;
    listed.mailboxes["Files"].status = mailbox_status_t{ 2, 9, 7, 500 };
    listed.complete_set_of_mailboxes = true;
    account->apply(account->started.front(), std::make_shared<imap_result_t>(listed));
    std::vector<std::string> const queued = account->queued();
    EXPECT_EQ(std::find(queued.begin(), queued.end(), "1003 Files") != queued.end(), selected_there)
      << testing::PrintToString(queued);
  }
}

TEST_F(imap_synchronization, persistent_requests_become_priority_keys)
{
  auto account = make_listed_account({ { "A", entry() }, { "B", entry() } });
  account->synchronize_mailbox("A", false, true);
  std::size_t const length = 2 * account->max_number_of_connections();
  ASSERT_EQ(account->priority_keys.size(), length);
  EXPECT_EQ(account->priority_keys[0], "");
  EXPECT_EQ(account->priority_keys[1], "INBOX");
  EXPECT_EQ(account->priority_keys[2], "A");
  EXPECT_EQ(account->priority_keys[3], "Inbox");
  account->synchronize_mailbox("B", false, true);
  EXPECT_EQ(account->priority_keys[2], "B");
  EXPECT_EQ(account->priority_keys[3], "A");
  auto const before = account->priority_keys;
  account->synchronize_mailbox("A", false, true);
  EXPECT_EQ(account->priority_keys, before);
}

// A limit the file holds as a number no server allows ("-1" for no limit,
// a number past 32 bits) is no length for the list of priority keys: the
// list would need gigabytes. It is taken as the largest limit kept, with a
// warning naming the account; a sane limit is kept as written, and one that
// lets the account open no connection is warned about.
TEST_F(imap_synchronization, a_connection_limit_out_of_range_is_bounded_with_a_warning)
{
  struct case_t {
    char const* name;
    plist::any_t limit;
    std::size_t length;
    bool warned;
  };
  std::vector<case_t> const cases = {
    { "minus one", std::int32_t(-1), 2 * account_t::connection_limit_bound, true },
    { "text minus one", std::string("-1"), 2 * account_t::connection_limit_bound, true },
    { "past 32 bits", std::uint64_t(5000000000), 2 * account_t::connection_limit_bound, true },
    { "four billion", std::uint64_t(4000000000), 2 * account_t::connection_limit_bound, true },
    // No connection at all: the account never synchronises, so the user
    // hears why; the limit stays as written.
    { "zero", std::int32_t(0), 0, true },
    { "a text that is no number", std::string("lots"), 0, true },
    { "five", std::int32_t(5), 10, false },
    { "the bound itself", std::int32_t(account_t::connection_limit_bound), 2 * account_t::connection_limit_bound, false },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const url = "imap://ann@limit" + std::to_string(++n) + ".example";
    testing::internal::CaptureStderr();
    auto account = make_account({ { "maxNumberOfConnections", c.limit } }, url);
    std::string const errors = testing::internal::GetCapturedStderr();
    account->state["mailboxes"] = plist::dictionary_t{ { "A", entry() } };
    plist::dictionary_t scratch;
    account->get_hierarchy(scratch);
    account->has_handled_data = true;

    if(c.warned)
      EXPECT_THAT(errors, testing::HasSubstr("Warning: Account ann@limit" + std::to_string(n) + ".example has \"maxNumberOfConnections\" "));
    else
      EXPECT_THAT(errors, testing::Not(testing::HasSubstr("maxNumberOfConnections")));
    account->synchronize_mailbox("A", false, true);
    ASSERT_EQ(account->priority_keys.size(), c.length);
    if(c.length > 2)
      EXPECT_EQ(account->priority_keys[2], "A");
  }
}

TEST_F(imap_synchronization, while_throttled_only_the_inbox_synchronises)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Work", entry() } });
  imap_result_t throttled_result;
  throttled_result.throttled = true;
  account->update_throttled_state(throttled_result);
  account->update_throttled_state(throttled_result); // one switch, counted once
  EXPECT_EQ(account->throttle_count, 1u);
  EXPECT_EQ(account->get_state(""), "throttled");
  ASSERT_FALSE(manager->updates.empty());
  EXPECT_EQ(manager->updates.back().count("recurse"), 1u);

  account->synchronize_mailbox("INBOX", false, false);
  account->synchronize_mailbox("Work", false, false);
  EXPECT_THAT(account->queued(), ElementsAre("1002 INBOX"));
  EXPECT_TRUE(account->mailbox_object("Work")->has_timer()); // the long wait
  account->finish("INBOX");
  EXPECT_THAT(account->queued(), ElementsAre("4 INBOX")); // the inbox goes on to IDLE
  EXPECT_FALSE(account->is_synchronized("Work"));

  // The long wait: nothing after 20 minutes, a new attempt after 30.
  clock->advance(1200);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("4 INBOX"));
  account->update_throttled_state(false);
  EXPECT_EQ(account->throttle_count, 1u);
  EXPECT_EQ(account->throttle_time, std::int64_t(start_time) + 1200);
  clock->advance(600);
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(account->queued(), ElementsAre("4 INBOX", "1002 Work"));
}

TEST_F(imap_synchronization, the_throttling_window_grows_and_is_forgotten_after_a_day)
{
  auto account = make_account();
  struct { std::uint64_t count; double after; bool recent; } const cases[] = {
    { 1, 599, true }, { 1, 600, false }, { 2, 1199, true }, { 2, 1200, false },
    { 12, 7199, true }, { 12, 7200, false }, { 30, 7199, true },
    { 1, -10, false }, // ended in the future: the clock was set back
  };
  for(auto const& c : cases)
  {
    account->throttle_count = c.count;
    account->throttle_time = std::int64_t(clock->seconds());
    clock->advance(c.after);
    EXPECT_EQ(account->throttled_recently(), c.recent) << c.count << " " << c.after;
    EXPECT_EQ(account->get_state("") == "throttled", c.recent);
  }
  account->throttle_count = 5;
  account->throttle_time = std::int64_t(clock->seconds());
  clock->advance(86401);
  EXPECT_FALSE(account->throttled_recently());
  EXPECT_EQ(account->throttle_count, 0u);
}

TEST_F(imap_synchronization, status_words)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Work", entry() }, { "Failed", entry({ { "mailbox_state", "failed" } }) } });
  account->state["mailboxes"] = plist::dictionary_t{ { "INBOX", entry() }, { "Work", entry() },
    { "Failed", entry({ { "mailbox_state", "failed" } }) }, { "Listed", entry() } };
  EXPECT_EQ(account->get_state(""), "synchronized");
  EXPECT_EQ(account->get_state("Work"), "synchronized");
  EXPECT_EQ(account->get_state("Failed"), "failed");
  EXPECT_EQ(account->get_state("Listed"), "waiting"); // known, not yet set up
  EXPECT_EQ(account->get_state("Nowhere"), "offline");

  account->synchronize_mailbox("Work", false, false);
  EXPECT_EQ(account->get_state("Work"), "active");
  EXPECT_EQ(account->get_state(""), "active");
  EXPECT_FALSE(account->is_synchronized("Work"));

  // The cache keeps a word until what it depends on is cleared; the end of
  // the mailbox's action clears it.
  EXPECT_EQ(account->get_cached_state("Work"), "active");
  account->synchronize_mailbox("INBOX", false, false);
  EXPECT_EQ(account->get_cached_state("Work"), "active");
  account->finish("Work");
  EXPECT_EQ(account->get_cached_state("Work"), "synchronized");
  account->finish("INBOX");

  account->setup_retry_timer(false);
  EXPECT_EQ(account->get_state("Work"), "unavailable");
  EXPECT_FALSE(account->is_synchronized("Work"));
  account->set_state("", "offline");
  EXPECT_EQ(account->get_state("Work"), "offline");
}

TEST_F(imap_synchronization, an_unreachable_server_counts_only_when_unreachability_is_trusted)
{
  set_use_nw_connection_for_testing(false); // the reachability watcher decides
  auto account = make_listed_account({ { "Work", entry() } });
  ASSERT_EQ(account->watch.state(), connection::unreachable); // nothing watched yet
  EXPECT_EQ(account->get_state("Work"), "synchronized"); // by default unreachability is not trusted
  EXPECT_TRUE(account->is_synchronized("Work"));
  account->setup_retry_timer(false);
  EXPECT_EQ(account->get_state("Work"), "disconnected"); // a retry waits for a server we cannot reach
  account->retry_timer.reset();

  vez::defaults::set("KsDoNotTrustUnreachable", false);
  EXPECT_EQ(account->get_state("Work"), "disconnected");
  EXPECT_EQ(account->get_state(""), "disconnected");
  EXPECT_FALSE(account->is_synchronized("Work"));
}

} // namespace
} // namespace ks::test
