// The message-update stage of an IMAP result: flags merged three-way,
// Gmail labels, fetched bodies, sizes and verification, and the
// reconciliation of a mailbox's UIDs (downloads, deletions, the window).
#include "imap_account_test_support.h"

#include <accounts/imap_message_updates.h>
#include <accounts/imap_sent_uploads.h>
#include <query/tags_manager.h>
#include <test_support/cpu_time.h>

#include <chrono>

#include <sys/stat.h>
#include <optional>
#include <tuple>

namespace ks::test {
namespace {

// Records the server activity the account reports.
class activity_arbiter_t : public counting_arbiter_t {
public:
  using counting_arbiter_t::counting_arbiter_t;
  void did_handle_server_activity(std::string const& s, std::string const& k, std::int64_t a) override
  {
    reported.emplace_back(s, k, a);
    counting_arbiter_t::did_handle_server_activity(s, k, a);
  }
  std::vector<std::tuple<std::string, std::string, std::int64_t>> reported;
};

std::shared_ptr<message_update_t> flags(std::vector<std::string> const& names)
{
  auto update = std::make_shared<message_flags_update_t>();
  update->flags.insert(names.begin(), names.end());
  update->set_has_flags();
  return update;
}

std::shared_ptr<message_update_t> labelled(std::vector<std::string> const& names, std::vector<std::string> const& labels)
{
  auto update = std::make_shared<message_flags_update_t>();
  update->flags.insert(names.begin(), names.end());
  update->gm_labels.insert(labels.begin(), labels.end());
  update->set_has_flags();
  update->set_has_gm_labels();
  return update;
}

std::shared_ptr<body_part_t> body(std::string const& text)
{
  byte_vector_t bytes(text.begin(), text.end());
  return copy_body_part(bytes);
}

// An INTERNALDATE `days` before the pinned clock.
std::string days_ago(int days)
{
  std::time_t const when = std::time_t(start_time) - std::time_t(days) * 86400;
  std::tm parts {};
  gmtime_r(&when, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%d-%b-%Y %H:%M:%S +0000", &parts);
  return buffer;
}

class message_updates_test : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    activity = std::make_shared<activity_arbiter_t>(arbiter);
  }

  void make(plist::dictionary_t entries = { { "INBOX", plist::dictionary_t() } }, plist::dictionary_t top = {})
  {
    account = make_listed_account(std::move(entries));
    for(auto& [key, value] : top)
      account->state[key] = value;
    account->arbiter = activity;
  }

  // Applies the result as the pipeline does, for a mailbox of the account.
  void apply(imap_result_t const& result, std::int32_t kind = action_kind::fetch_bodies, std::uint32_t last_seen = 0,
    std::string const& name = "INBOX", std::shared_ptr<imap_action_t> action = nullptr)
  {
    if(!action)
      action = std::make_shared<imap_action_t>(kind, name);
    account->handle_message_updates(*action, result, name, account->mailbox_url(name), last_seen);
  }

  // A stored message of column values only (no file).
  void message(std::int32_t id, std::map<std::string, std::string> const& fields)
  {
    imap_fixture_t::message(id, fields);
    database::coalesce_t const scope(*database, "test");
    database->parts->add_msg_ids({ id }, query::change_with_callbacks);
  }

  // A message stored through the whole add path (deletion needs one).
  std::int32_t add(std::map<std::string, std::string> const& fields)
  {
    database::coalesce_t const scope(*database, "test");
    return stored_message(fields);
  }

  imap_mailbox_t& inbox() { return *account->mailbox_object("INBOX"); }
  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }
  bool known(std::uint32_t uid, std::string const& name = "INBOX")
  {
    uid_values->set_primary_value(account->mailbox_url(name));
    return uid_values->contains(uid);
  }
  bool stored(std::int32_t id) { return database->msgs->contains(id); }

  std::string const inbox_url = std::string(account_url) + "/INBOX";
  std::shared_ptr<activity_arbiter_t> activity;
  std::shared_ptr<scripted_imap_account_t> account;
};

imap_result_t result_with(std::vector<std::pair<std::uint32_t, std::shared_ptr<message_update_t>>> const& records)
{
  imap_result_t result;
  result.permanent_flags = { "\\*" };
  for(auto const& [uid, update] : records)
    result.add_message_update(uid, update);
  return result;
}

// ---------------------------------------------------------------------------
// Flags

TEST_F(message_updates_test, flags_merge_three_way)
{
  std::string const none = no_header_value;
  struct case_t {
    char const* what;
    std::string local, known;
    std::vector<std::string> reported;
    name_set_t permanent;
    std::string flags, server_flags;
  };
  std::vector<case_t> const cases = {
    { "a flag added here survives a report without it", "\\Flagged \\Seen", "\\Seen", { "\\Seen" }, { "\\*" },
      "\\Flagged \\Seen", "\\Seen" },
    { "the server caught up: nothing left to send", "\\Flagged \\Seen", "\\Seen", { "\\Flagged", "\\Seen" }, { "\\*" },
      "\\Flagged \\Seen", none },
    { "without a known state the server wins", "\\Flagged", none, { "\\Seen" }, { "\\*" }, "\\Seen", none },
    { "a flag removed here stays removed", "\\Seen", "\\Flagged \\Seen", { "\\Flagged", "\\Seen" }, { "\\*" }, "\\Seen",
      "\\Flagged \\Seen" },
    { "a flag the server added joins a local change", "\\Flagged", "", { "\\Answered" }, { "\\*" },
      "\\Answered \\Flagged", "\\Answered" },
    { "a local Recent flag is never the server's", "\\Recent \\Seen", "\\Seen", { "\\Seen" }, { "\\*" }, "\\Seen", none },
    { "a keyword the server cannot keep stays local", "$Later \\Seen", none, { "\\Seen" }, { "\\Seen", "\\Flagged" },
      "$Later \\Seen", none },
    { "a system flag no server knows stays local", "\\Seen \\Work", none, { "\\Seen" }, { "\\*" },
      "\\Seen \\Work", none },
    { "a system flag the mailbox lists is the server's", "\\Seen \\Work", none, { "\\Seen" }, { "\\*", "\\Work" },
      "\\Seen", none },
    { "flags compare without regard to case", "\\SEEN", "\\seen", { "\\Seen" }, { "\\*" }, "\\SEEN", none },
    { "a report of the stored text's first flag alone is news", "\\Flagged \\Seen", none, { "\\Flagged" }, { "\\*" },
      "\\Flagged", none },
    { "a report of one flag more than stored is news", "\\Flagged", none, { "\\Flagged", "\\Seen" }, { "\\*" },
      "\\Flagged \\Seen", none },
  };
  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    std::map<std::string, std::string> fields { { "#source", inbox_url }, { "#uid", std::to_string(i + 1) },
      { "#flags", cases[i].local } };
    if(has_header_value(cases[i].known))
      fields["#server-flags"] = cases[i].known;
    message(std::int32_t(i + 1), fields);
  }
  make();
  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].what);
    imap_result_t result = result_with({ { std::uint32_t(i + 1), flags(cases[i].reported) } });
    result.permanent_flags = cases[i].permanent;
    apply(result);
    std::int32_t const id = std::int32_t(i + 1);
    EXPECT_EQ(header(id, "#flags"), cases[i].flags);
    EXPECT_EQ(header(id, "#server-flags"), cases[i].server_flags);
  }
}

TEST_F(message_updates_test, flag_changes_are_reported_as_server_activity)
{
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "" } });
  message(2, { { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "\\Seen" } });
  make();
  // One message changes, one is as the server says, one is not stored.
  apply(result_with({ { 1, flags({ "\\Seen" }) }, { 2, flags({ "\\Seen" }) }, { 3, flags({ "\\Seen" }) } }));
  ASSERT_EQ(activity->reported.size(), 1u);
  EXPECT_EQ(activity->reported[0], std::make_tuple(std::string(account_url), std::string("INBOX"), std::int64_t(1)));
  EXPECT_THAT(inbox().uids_to_fetch, ElementsAre(3u)) << "the unknown UID is downloaded instead";

  // The same report again changes nothing and reports nothing.
  apply(result_with({ { 1, flags({ "\\Seen" }) }, { 2, flags({ "\\Seen" }) } }));
  EXPECT_EQ(activity->reported.size(), 1u);
}

TEST_F(message_updates_test, the_old_copy_of_a_moved_message_does_not_touch_it)
{
  std::string const archive = std::string(account_url) + "/Archive";
  message(1, { { "#source", archive }, { "#uid", "9" }, { "#flags", "\\Seen" }, { "#old-source", inbox_url },
               { "#old-uid", "5" } });
  // Moved, its new UID not known yet: the old copy's flags are merged
  // against "#old-server-flags".
  message(2, { { "#source", archive }, { "#flags", "\\Flagged \\Seen" }, { "#old-source", inbox_url },
               { "#old-uid", "6" }, { "#old-server-flags", "\\Seen" } });
  // The old copy marked by our deletion of it, cut short: the mark is the
  // copy's known state, never the message's, whether or not the deletion
  // could record it first.
  message(3, { { "#source", archive }, { "#flags", "\\Seen" }, { "#old-source", inbox_url }, { "#old-uid", "7" } });
  message(4, { { "#source", archive }, { "#flags", "\\Seen" }, { "#old-source", inbox_url }, { "#old-uid", "8" },
               { "#old-server-flags", "\\Deleted \\Seen" } });
  make({ { "INBOX", entry() }, { "Archive", entry() } });
  apply(result_with({ { 5, flags({ "\\Deleted" }) }, { 6, flags({ "\\Seen" }) }, { 7, flags({ "\\Deleted", "\\Seen" }) },
    { 8, flags({ "\\Deleted", "\\Seen" }) } }));
  for(std::int32_t const id : { 3, 4 })
  {
    EXPECT_EQ(header(id, "#flags"), "\\Seen") << id;
    EXPECT_EQ(header(id, "#old-server-flags"), "\\Deleted \\Seen") << id;
  }
  EXPECT_EQ(header(1, "#flags"), "\\Seen");
  EXPECT_EQ(header(1, "#server-flags"), no_header_value);
  EXPECT_EQ(header(2, "#flags"), "\\Flagged \\Seen");
  EXPECT_EQ(header(2, "#old-server-flags"), "\\Seen");
  EXPECT_EQ(header(2, "#server-flags"), no_header_value);
}

// The copy of a message whose deletion is under way, reported marked while
// that deletion's STORE may have marked it (recorded before it went out):
// the mark is the deletion's, the copy's known state, never the message's
// flag. Taken over (an IDLE connection hears the STORE of the deletion on
// another), a deletion then taken back left the message hidden as deleted
// and erased by the next expunge of deleted messages. The mark of a copy
// whose deletion never went out is another client's, and a message marked
// here keeps its own.
TEST_F(message_updates_test, the_mark_of_a_deletion_under_way_is_not_the_messages_flag)
{
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "\\Seen" }, { "#imap-expunge", "yes" } });
  message(2, { { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "\\Seen" }, { "#imap-expunge", "yes" } });
  message(3, { { "#source", inbox_url }, { "#uid", "3" }, { "#flags", "\\Deleted \\Seen" }, { "#imap-expunge", "yes" } });
  message(4, { { "#source", inbox_url }, { "#uid", "4" }, { "#flags", "\\Flagged" }, { "#imap-expunge", "yes" },
               { "#server-flags", "" } });
  make();
  ASSERT_TRUE(account->marked_deletions()->record({ { 1, 1 }, { 3, 3 }, { 4, 4 } }));
  apply(result_with({ { 1, flags({ "\\Deleted", "\\Seen" }) }, { 2, flags({ "\\Deleted", "\\Seen" }) },
    { 3, flags({ "\\Deleted", "\\Seen" }) }, { 4, flags({ "\\Deleted" }) } }));
  EXPECT_EQ(header(1, "#flags"), "\\Seen");
  EXPECT_EQ(header(1, "#server-flags"), "\\Deleted \\Seen");
  EXPECT_EQ(header(2, "#flags"), "\\Deleted \\Seen") << "another client's mark";
  EXPECT_EQ(header(2, "#server-flags"), no_header_value);
  EXPECT_EQ(header(3, "#flags"), "\\Deleted \\Seen") << "the message's own";
  EXPECT_EQ(header(3, "#server-flags"), no_header_value);
  // A flag change waiting beside the deletion stays waiting.
  EXPECT_EQ(header(4, "#flags"), "\\Flagged");
  EXPECT_EQ(header(4, "#server-flags"), "\\Deleted");
}

TEST_F(message_updates_test, store_flags_results)
{
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "\\Flagged \\Seen" }, { "#server-flags", "\\Seen" } });
  message(2, { { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "\\Flagged" } });
  make();
  auto action = std::make_shared<imap_action_t>(action_kind::store_flags, "INBOX");
  action->message_ids = { 2, 1 };
  action->flags_to_add = { "\\Flagged" };

  testing::internal::CaptureStderr();
  // The server confirms our store for message 1; message 2 changed before
  // its flags were ever known, so the server's report decides.
  apply(result_with({ { 1, flags({ "\\Flagged", "\\Seen" }) }, { 2, flags({ "\\Answered" }) } }), 0, 0, "INBOX", action);
  std::string const errors = testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, testing::HasSubstr("Note: Message 2 was updated before flags were synchronized (server_flags: '', flags: '\\Flagged')\n"));
  EXPECT_EQ(header(1, "#flags"), "\\Flagged \\Seen");
  EXPECT_EQ(header(1, "#server-flags"), no_header_value);
  EXPECT_EQ(header(2, "#flags"), "\\Answered");
  EXPECT_TRUE(activity->reported.empty()) << "our own changes coming back are no server activity";
}

TEST_F(message_updates_test, a_store_whose_effect_the_server_reports_only_partly_keeps_the_rest_pending)
{
  // Known "\Answered \Seen", we stored +\Flagged -\Answered; the server's
  // answer lacks the flag and still has \Answered (someone changed them
  // meanwhile, or the server ignored the store): the server's flags stand
  // here too, without storing again and again, and the undone change is
  // said. A store the server kept says nothing.
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "\\Flagged \\Seen" },
    { "#server-flags", "\\Answered \\Seen" } });
  message(2, { { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "\\Flagged \\Seen" },
    { "#server-flags", "\\Answered \\Seen" } });
  make();
  auto action = std::make_shared<imap_action_t>(action_kind::store_flags, "INBOX");
  action->message_ids = { 1, 2 };
  action->flags_to_add = { "\\Flagged" };
  action->flags_to_remove = { "\\Answered" };
  stderr_capture_t capture;
  apply(result_with({ { 1, flags({ "\\Answered", "\\Seen" }) }, { 2, flags({ "\\Flagged", "\\Seen" }) } }), 0, 0, "INBOX",
    action);
  EXPECT_EQ(header(1, "#flags"), "\\Answered \\Seen");
  EXPECT_EQ(header(1, "#server-flags"), no_header_value);
  EXPECT_EQ(header(2, "#flags"), "\\Flagged \\Seen");
  EXPECT_EQ(header(2, "#server-flags"), no_header_value);
  EXPECT_THAT(capture.text(), testing::HasSubstr("Note: The server reports message 1 (UID 1 of 'INBOX') without the flag "
                                                 "changes just stored (+\\Flagged -\\Answered)"));
  EXPECT_EQ(capture.text().find("message 2"), std::string::npos) << capture.text();
}

TEST_F(message_updates_test, gmail_labels_map_to_keywords)
{
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "\\Seen" } });
  message(2, { { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "\\Seen Work" } });
  message(3, { { "#source", inbox_url }, { "#uid", "3" }, { "#flags", "Work" } });
  make({ { "INBOX", entry() } }, { { "is_gimap", true } });
  tags::manager_t tags(database);
  tags.add_tag("Work");
  tags.update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  account->tags_manager = &tags;

  // A label added on the server, one removed there, and a record without
  // labels: the keyword follows the labels and never counts as a local
  // change waiting to be sent.
  apply(result_with({ { 1, labelled({ "\\Seen" }, { "Job", "\\Inbox" }) }, { 2, labelled({ "\\Seen" }, { "\\Inbox" }) },
    { 3, flags({}) } }));
  EXPECT_EQ(header(1, "#flags"), "\\Seen Work");
  EXPECT_EQ(header(2, "#flags"), "\\Seen");
  EXPECT_EQ(header(3, "#flags"), "Work");
  for(std::int32_t id : { 1, 2, 3 })
    EXPECT_EQ(header(id, "#server-flags"), no_header_value) << id;

  // A label keyword set here is sent (it is not on the server yet).
  {
    database::coalesce_t const scope(*database, "test");
    database->set_flag_state(2, "Work", true);
  }
  apply(result_with({ { 2, labelled({ "\\Seen" }, { "\\Inbox" }) } }));
  EXPECT_EQ(header(2, "#flags"), "\\Seen Work");
  EXPECT_EQ(header(2, "#server-flags"), "\\Seen");
  account->tags_manager = nullptr;
}

// ---------------------------------------------------------------------------
// Fetched messages, sizes, verification

TEST_F(message_updates_test, a_fetched_body_becomes_a_stored_message)
{
  make();
  inbox().uids_to_fetch = { 7, 8 };
  imap_result_t result = result_with({ { 7, std::make_shared<message_body_update_t>(body("Subject: hi\n\nText\n")) } });
  apply(result);
  EXPECT_TRUE(known(7));
  std::int32_t const id = uid_values->msg_id_for_uid(7);
  EXPECT_EQ(header(id, "#source"), inbox_url);
  EXPECT_EQ(header(id, "#uid"), "7");
  EXPECT_THAT(inbox().uids_to_fetch, ElementsAre(8u));
  ASSERT_EQ(activity->reported.size(), 1u);
  EXPECT_EQ(std::get<2>(activity->reported[0]), 1);

  // A second copy of a stored message is dropped; its UID leaves the downloads.
  inbox().uids_to_fetch = { 7 };
  apply(result_with({ { 7, std::make_shared<message_body_update_t>(body("Subject: other\n\nX\n")) } }));
  EXPECT_EQ(header(id, "subject"), "hi");
  EXPECT_TRUE(inbox().uids_to_fetch.empty());
}

TEST_F(message_updates_test, a_new_mailbox_reports_no_server_activity)
{
  make({ { "INBOX", entry({ { "new", true } }) } });
  apply(result_with({ { 7, std::make_shared<message_body_update_t>(body("Subject: hi\n\nText\n")) } }));
  EXPECT_TRUE(known(7));
  EXPECT_TRUE(activity->reported.empty());
}

TEST_F(message_updates_test, a_message_that_failed_is_stored_as_its_placeholder)
{
  make();
  imap_result_t result = result_with({ { 4, std::make_shared<message_body_update_t>(body(
                                          "X-Kestrion-Dummy-Message: full\nSubject: unavailable\n\nThe server could not deliver it.\n")) },
    { 4, flags({ "\\Seen" }) }, { 4, std::make_shared<message_failure_t>() } });
  apply(result);
  ASSERT_TRUE(known(4));
  std::int32_t const id = uid_values->msg_id_for_uid(4);
  EXPECT_EQ(header(id, "content-type"), "text/plain; markup=markdown");
  EXPECT_EQ(header(id, "#flags"), "\\Seen");
  // The connection made it: it stays a placeholder that offers a new fetch.
  EXPECT_FALSE(database->exists_header(id, "#sender-dummy-marker"));
  std::shared_ptr<body_part_t> const loaded = database->body_part_ptr_for_msg(id, false);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->has_details(details::fetch_problems));
}

TEST_F(message_updates_test, sizes)
{
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#imap-size", "10" } });
  message(2, { { "#source", inbox_url }, { "#uid", "2" }, { "#imap-size", "10" } });
  message(3, { { "#source", inbox_url }, { "#uid", "3" }, { "#imap-size", "10" } });
  make();
  std::vector<std::int32_t> announced;
  auto const watch = database->oracle_manager.oracle_for_persistent_header("#imap-size")->add_callback(
    [&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) { announced.insert(announced.end(), ids->begin(), ids->end()); });
  apply(result_with({ { 1, std::make_shared<message_size_t>(0) }, { 2, std::make_shared<message_size_t>(2048) },
    { 3, std::make_shared<message_size_t>(10) }, { 4, std::make_shared<message_size_t>(5) } }));
  database->oracle_manager.oracle_for_persistent_header("#imap-size")->remove_callback(watch);
  EXPECT_EQ(header(1, "#imap-size"), no_header_value);
  EXPECT_EQ(header(2, "#imap-size"), "2048");
  EXPECT_EQ(header(3, "#imap-size"), "10");
  EXPECT_EQ(announced, (std::vector<std::int32_t> { 1, 2, 3 })) << "an equal size is still announced";
}

TEST_F(message_updates_test, verification_of_a_stored_message)
{
  std::string const text = "From: a@example.com\nSubject: s\n\nBody.\n";
  struct case_t {
    char const* what;
    std::string server_copy;
    bool expunging;
    bool identical;
  };
  std::vector<case_t> const cases = {
    { "the same bytes", text, false, true },
    { "one byte more at the end", text + "\n", false, true },
    { "two bytes more", text + "\n\n", false, false },
    { "one byte less", text.substr(0, text.size() - 1), false, false },
    { "different, on its way out", "From: a@example.com\nSubject: t\n\nBody.\n", true, false },
    { "different", "From: a@example.com\nSubject: t\n\nBody.\n", false, false },
  };
  std::vector<std::int32_t> ids;
  {
    database::coalesce_t const scope(*database, "test");
    for(std::size_t i = 0; i < cases.size(); ++i)
    {
      std::map<std::string, std::string> fields { { "#source", inbox_url }, { "#uid", std::to_string(i + 1) },
        { "#flags", "\\Seen" }, { "#server-flags", "\\Answered" }, { "#verify", "yes" } };
      if(cases[i].expunging)
        fields["#imap-expunge"] = "yes";
      ids.push_back(stored_message(fields));
    }
  }
  make();
  imap_result_t result;
  for(std::size_t i = 0; i < cases.size(); ++i)
    result.add_message_update(std::uint32_t(i + 1), std::make_shared<message_body_update_t>(body(cases[i].server_copy)));
  apply(result);
  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].what);
    std::int32_t const id = ids[i];
    EXPECT_EQ(header(id, "#verify"), no_header_value);
    bool const kept = cases[i].identical || cases[i].expunging;
    EXPECT_EQ(header(id, "#uid"), kept ? std::to_string(i + 1) : no_header_value);
    EXPECT_EQ(header(id, "#server-flags"), kept ? "\\Answered" : no_header_value);
    EXPECT_EQ(header(id, "#flags"), kept ? "\\Seen" : "\\Flagged");
  }
}

TEST_F(message_updates_test, verification_waits_for_the_uid)
{
  std::int32_t id = 0;
  {
    database::coalesce_t const scope(*database, "test");
    id = stored_message({ { "#source", inbox_url }, { "#uid", "3" }, { "#verify", "yes" } });
  }
  make();
  {
    database::coalesce_t const scope(*database, "test");
    database->set_header(id, "#uid", "3x"); // not an integer: the UID is not settled
  }
  apply(result_with({ { 3, std::make_shared<message_body_update_t>(body("Subject: other\n\n")) } }));
  EXPECT_EQ(header(id, "#verify"), "yes");
  EXPECT_EQ(header(id, "#uid"), "3x");
}

// ---------------------------------------------------------------------------
// UID reconciliation

TEST_F(message_updates_test, a_complete_result_deletes_what_the_server_no_longer_lists)
{
  std::int32_t const one = add({ { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "" } });
  std::int32_t const two = add({ { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "" } });
  std::int32_t const three = add({ { "#source", inbox_url }, { "#uid", "3" }, { "#flags", "" } });
  make();
  account->set_uids_to_expunge("INBOX", { 3, 40 });

  imap_result_t everything = result_with({ { 1, flags({}) }, { 2, flags({}) }, { 3, flags({}) } });
  everything.complete = true;
  apply(everything, action_kind::synchronize_mailbox);
  for(std::int32_t id : { one, two, three })
    EXPECT_TRUE(stored(id)) << id;
  EXPECT_EQ(account->uids_to_expunge("INBOX"), (std::set<std::uint32_t> { 3 })) << "40 is gone from the server";

  imap_result_t without_two = result_with({ { 1, flags({}) }, { 3, flags({}) } });
  without_two.complete = true;
  apply(without_two, action_kind::synchronize_mailbox);
  EXPECT_FALSE(stored(two));
  EXPECT_FALSE(known(2));
  EXPECT_TRUE(uid_values->current_values().verify_values(std::string(), false)) << "the UID map agrees with the store";
  EXPECT_TRUE(stored(one));
  EXPECT_TRUE(stored(three));
  EXPECT_TRUE(inbox().uids_to_fetch.empty());

  // An incomplete result deletes only what it reports expunged.
  imap_result_t expunge = result_with({ { 3, std::make_shared<message_expunge_t>() }, { 9, std::make_shared<message_expunge_t>() } });
  inbox().uids_to_fetch = { 9 };
  apply(expunge, action_kind::quick_synchronize_mailbox);
  EXPECT_FALSE(stored(three));
  EXPECT_TRUE(stored(one));
  EXPECT_TRUE(inbox().uids_to_fetch.empty()) << "an expunged unknown UID only leaves the downloads";
}

TEST_F(message_updates_test, the_gone_old_copy_of_a_moved_message_ends_the_move)
{
  std::string const archive = std::string(account_url) + "/Archive";
  message(1, { { "#source", archive }, { "#uid", "9" }, { "#flags", "" }, { "#old-source", inbox_url }, { "#old-uid", "5" },
               { "#old-source-stale", "yes" }, { "#old-server-flags", "\\Seen" } });
  message(2, { { "#source", inbox_url }, { "#uid", "6" }, { "#flags", "" } });
  make({ { "INBOX", entry() }, { "Archive", entry() } });
  imap_result_t result = result_with({ { 6, flags({}) } });
  result.complete = true;
  apply(result, action_kind::synchronize_mailbox);
  EXPECT_TRUE(stored(1));
  for(char const* field : { "#old-uid", "#old-source-stale", "#old-server-flags" })
    EXPECT_EQ(header(1, field), no_header_value) << field;
  EXPECT_FALSE(known(5));
  EXPECT_TRUE(known(9, "Archive"));
}

TEST_F(message_updates_test, a_message_gone_from_its_destination_before_its_origin_is_deleted)
{
  std::string const archive = std::string(account_url) + "/Archive";
  // Moved from Archive to INBOX; the INBOX copy disappears first.
  std::int32_t const id = add({ { "#source", inbox_url }, { "#uid", "4" }, { "#flags", "" }, { "#old-source", archive }, { "#old-uid", "8" } });
  make({ { "INBOX", entry() }, { "Archive", entry() } });
  testing::internal::CaptureStderr();
  apply(result_with({ { 4, std::make_shared<message_expunge_t>() } }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
    testing::HasSubstr(text::format("Warning: A message (%d/4) was deleted from its destination before it was deleted from its original location\n", id)));
  EXPECT_FALSE(stored(id));
  EXPECT_FALSE(known(4));
  EXPECT_FALSE(known(8, "Archive"));
}

// A stored message cannot wait for its download: when a gone UID is found
// among the downloads, the logs are packed onto the desktop for a report
// (with "KsDebugDeletedUID") and the message is left alone.
TEST_F(message_updates_test, a_gone_uid_waiting_for_download_gathers_the_logs)
{
  std::string const desktop = home->path() + "/Desktop";
  ASSERT_EQ(::mkdir(desktop.c_str(), 0700), 0);
  ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
  vez::defaults::set("KsDebugDeletedUID", true);
  std::int32_t const id = add({ { "#source", inbox_url }, { "#uid", "3" }, { "#flags", "" } });
  make();
  inbox().uids_to_fetch = { 3 };
  testing::internal::CaptureStderr();
  apply(result_with({ { 3, std::make_shared<message_expunge_t>() } }));
  std::string const errors = testing::internal::GetCapturedStderr();
  ::unsetenv("XDG_DESKTOP_DIR");
  EXPECT_THAT(errors, testing::HasSubstr("Fatal: Unexpected state when dealing with deleted UID: 3\n"));
  struct stat archive {};
  EXPECT_EQ(::stat((desktop + "/kestrion_server_logs.tar.gz").c_str(), &archive), 0) << errors;
  EXPECT_TRUE(stored(id));
  EXPECT_TRUE(known(3));
}

// A UID map that disagrees with the store (it files a message of another
// mailbox under this one's UID 7) is a broken invariant. Allowed to go on,
// the account packs the logs and keeps the message, which lives elsewhere.
TEST_F(message_updates_test, a_uid_the_map_cannot_remove_keeps_its_message)
{
  std::string const desktop = home->path() + "/Desktop";
  ASSERT_EQ(::mkdir(desktop.c_str(), 0700), 0);
  ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
  vez::defaults::set("KsGenerateServerLogsBeforeCrash", true);
  std::string const archive_url = std::string(account_url) + "/Archive";
  std::int32_t const elsewhere = add({ { "#source", archive_url }, { "#uid", "9" }, { "#flags", "" } });
  std::int32_t const plain = add({ { "#source", inbox_url }, { "#uid", "8" }, { "#flags", "" } });
  make({ { "INBOX", entry() }, { "Archive", entry() } });
  ASSERT_TRUE(uid_values->update_message_location(99, elsewhere, inbox_url, 1, std::string(), 0, 7, true));

  imap_result_t listing = result_with({ { 1, flags({}) } });
  listing.complete = true;
  testing::internal::CaptureStderr();
  apply(listing, action_kind::synchronize_mailbox);
  std::string const errors = testing::internal::GetCapturedStderr();
  ::unsetenv("XDG_DESKTOP_DIR");
  EXPECT_THAT(errors, testing::HasSubstr("update_message_location (6/"));
  struct stat archive {};
  EXPECT_EQ(::stat((desktop + "/kestrion_server_logs.tar.gz").c_str(), &archive), 0) << errors;
  EXPECT_TRUE(stored(elsewhere));
  EXPECT_TRUE(known(9, "Archive"));
  EXPECT_FALSE(stored(plain)) << "the consistent one is still deleted";
  EXPECT_FALSE(known(8));
}

TEST_F(message_updates_test, new_uids_are_scheduled_unless_ignored_or_to_be_expunged)
{
  message(1, { { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "" } });
  make();
  inbox().ignored_uids = { 3 };
  account->set_uids_to_expunge("INBOX", { 4 });
  apply(result_with({ { 1, flags({}) }, { 2, flags({}) }, { 3, flags({}) }, { 4, flags({}) }, { 5, std::make_shared<message_size_t>(9) } }),
    action_kind::quick_synchronize_mailbox);
  EXPECT_THAT(inbox().uids_to_fetch, ElementsAre(2u, 5u));
}

TEST_F(message_updates_test, an_uploaded_copy_counts_as_seen)
{
  make();
  imap_result_t result;
  result.destination_uids = { 12, 0, 11 };
  result.add_message_update(13, flags({}));
  apply(result, action_kind::append_messages);
  EXPECT_THAT(inbox().uids_to_fetch, ElementsAre(11u, 12u, 13u));
}

// A stored message outside the download window is left alone: its records
// are not applied and, though not observed, it is never taken for gone.
TEST_F(message_updates_test, the_download_window_never_deletes_stored_messages)
{
  // 1: old, with a local change waiting to be sent; 2: recent; 5: old and
  // expunged on the server.
  std::int32_t const one = add({ { "#source", inbox_url }, { "#uid", "1" }, { "#flags", "\\Flagged \\Seen" }, { "#server-flags", "\\Seen" } });
  std::int32_t const two = add({ { "#source", inbox_url }, { "#uid", "2" }, { "#flags", "" } });
  std::int32_t const five = add({ { "#source", inbox_url }, { "#uid", "5" }, { "#flags", "" } });
  make({ { "INBOX", entry() } }, { { "windowInDays", 30 } });

  imap_result_t result = result_with({ { 1, flags({}) }, { 2, flags({ "\\Seen" }) }, { 3, flags({}) }, { 4, flags({}) },
    { 5, std::make_shared<message_expunge_t>() }, { 6, flags({}) }, { 20, flags({}) } });
  result.internal_dates = { { 1, days_ago(60) }, { 2, days_ago(1) }, { 3, days_ago(31) }, { 4, days_ago(29) },
    { 5, days_ago(90) }, { 6, days_ago(2) }, { 20, days_ago(2) } };
  result.complete = true;
  apply(result, action_kind::synchronize_mailbox, 10);

  EXPECT_TRUE(stored(one));
  EXPECT_TRUE(known(1));
  EXPECT_EQ(header(one, "#flags"), "\\Flagged \\Seen") << "outside the window nothing is applied";
  EXPECT_EQ(header(one, "#server-flags"), "\\Seen") << "the pending local change stays";
  EXPECT_EQ(header(two, "#flags"), "\\Seen");
  EXPECT_FALSE(stored(five)) << "an expunge is news, whatever the message's age";
  // 3 is too old; 4 and 6 are new to us but not above the last seen UID 10,
  // so the window left them out before.
  EXPECT_THAT(inbox().uids_to_fetch, ElementsAre(20u));

  // The per-mailbox value overrides the account's: without a window the old
  // records apply.
  (*account->get_mailbox_dict("INBOX", false))["windowInDays"] = 0;
  apply(result_with({ { 1, flags({}) } }), action_kind::fetch_bodies, 20);
  EXPECT_EQ(header(one, "#flags"), "\\Flagged");
}

TEST_F(message_updates_test, recent_uid)
{
  for(std::int32_t id = 1; id <= 4; ++id)
    message(id, { { "#source", inbox_url }, { "#uid", std::to_string(id) }, { "#flags", "" } });
  make();
  auto const recent = [&] { return plist::get_integer(*account->get_mailbox_dict("INBOX", false), "recent_uid", 99); };

  apply(result_with({ { 3, flags({ "\\Recent" }) }, { 4, flags({ "\\Recent" }) } }));
  EXPECT_EQ(recent(), 3u) << "the lowest recent UID";
  apply(result_with({ { 2, flags({ "\\Recent" }) } }));
  EXPECT_EQ(recent(), 2u);
  apply(result_with({ { 1, flags({}) } }));
  EXPECT_EQ(recent(), 2u) << "a fetch without recent messages leaves it";
  apply(result_with({ { 2, flags({}) } }), action_kind::quick_synchronize_mailbox);
  EXPECT_EQ(recent(), 0u) << "no longer recent, and a synchronisation writes it";
}

TEST_F(message_updates_test, results_for_an_unknown_mailbox_are_dropped)
{
  make();
  testing::internal::CaptureStderr();
  apply(result_with({ { 1, std::make_shared<message_body_update_t>(body("Subject: x\n\n")) } }), action_kind::fetch_bodies, 0, "Gone");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
    "Fatal: Results reported for unknown mailbox (Gone). Should never happen!\n Message updates (1) reported for 'Gone'\n");
  EXPECT_EQ(database->msgs->size(), 0u);
}

TEST(message_updates, joined_uid_lists)
{
  EXPECT_EQ(message_updates::join_uids({ 3, 17 }), "3 17 (2)");
  EXPECT_EQ(message_updates::join_uids({}), "(0)");
}

// 100k flag records in one result cost about ten times what 10k cost: the
// whole stage is one pass over sorted tables, one coalescing scope.
TEST_F(message_updates_test, flag_updates_scale_linearly)
{
  constexpr std::int32_t small = 10000;
  constexpr std::int32_t large = 100000;
  std::string const other_url = std::string(account_url) + "/Big";
  {
    database::coalesce_t const scope(*database, "test");
    std::vector<std::int32_t> ids;
    for(std::int32_t id = 1; id <= small + large; ++id)
      ids.push_back(id);
    database->msgs->add_msg_ids(id_set_t(::ks::sorted_unique, ids), query::change_with_callbacks);
    auto& manager = database->oracle_manager;
    for(std::int32_t id = 1; id <= small + large; ++id)
    {
      bool const first = id <= small;
      manager.oracle_for_persistent_header("#source")->add_header(id, first ? inbox_url : other_url);
      manager.oracle_for_persistent_header("#uid")->add_header(id, std::to_string(first ? id : id - small));
      manager.oracle_for_persistent_header("#flags")->add_header(id, id % 3 == 0 ? "\\Seen" : "");
    }
  }
  make({ { "INBOX", entry() }, { "Big", entry() } });
  auto const run = [&](std::string const& name, std::int32_t count) {
    imap_result_t result;
    result.permanent_flags = { "\\*" };
    for(std::int32_t uid = 1; uid <= count; ++uid)
      result.add_message_update(std::uint32_t(uid), flags({ uid % 2 == 0 ? "\\Seen" : "\\Flagged" }));
    result.complete = true;
    auto const start = std::chrono::steady_clock::now();
    apply(result, action_kind::synchronize_mailbox, std::uint32_t(count), name);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double const small_time = run("INBOX", small);
  double const large_time = run("Big", large);
  EXPECT_EQ(header(small + 2, "#flags"), "\\Seen");
  EXPECT_EQ(header(small + large, "#flags"), "\\Seen");
  EXPECT_EQ(header(small + large - 1, "#flags"), "\\Flagged");
  EXPECT_TRUE(stored(small + large));
  // Linear is 10; quadratic would be 100. The slack absorbs a loaded machine.
  EXPECT_LT(large_time, 40 * small_time + 0.5) << small_time << " s for 10k, " << large_time << " s for 100k";
}


// Every message a run moved or uploaded stays in the record of sent uploads
// until the next start (see imap_sent_uploads.h), and each message fetched
// afterwards is looked for among them. After the user moved 3,000 messages
// (a deletion and its undo), 20,000 new ones took a minute of the main
// thread, each compared with all 3,000, and the window stopped answering
// for seconds at a time while they came in. A fetched message is compared
// only with the recorded ones that share its Message-ID; a recorded upload
// whose copy it is still takes it, and no second message is stored.
TEST_F(message_updates_test, fetched_messages_take_time_in_proportion_to_them_whatever_the_uploads_recorded)
{
  make();
  // Column values only, at ids far above those the store gives the
  // messages fetched here. All are in the store before either batch is
  // fetched: a fetched message costs more in a larger store, which would
  // otherwise read as the cost of the uploads recorded.
  std::vector<std::int32_t> moved;
  for(std::int32_t id = 1000000; id != 1000000 + 20100; ++id)
  {
    // Moved here and answered: each has its UID at its new place.
    message(id, { { "#source", inbox_url }, { "#uid", std::to_string(id) },
                  { "message-id", "<moved-" + std::to_string(id) + "@example.org>" } });
    moved.push_back(id);
  }
  auto const record_moves = [&](std::size_t from, std::size_t to) {
    std::vector<std::int32_t> const ids(moved.begin() + std::ptrdiff_t(from), moved.begin() + std::ptrdiff_t(to));
    ASSERT_TRUE(account->sent_uploads().record(ids, nullptr).wait());
  };
  std::uint32_t next_uid = 1;
  auto const fetch = [&](std::int32_t count) {
    imap_result_t result;
    result.permanent_flags = { "\\*" };
    for(std::int32_t i = 0; i < count; ++i, ++next_uid)
    {
      inbox().uids_to_fetch.insert(next_uid);
      result.add_message_update(next_uid, std::make_shared<message_body_update_t>(body(
        "From: ada@example.org\nSubject: new " + std::to_string(next_uid) + "\nMessage-ID: <new-"
        + std::to_string(next_uid) + "@example.org>\n\nText.\n")));
    }
    double const start = thread_seconds();
    apply(result);
    return thread_seconds() - start;
  };

  record_moves(0, 100);
  double const few = fetch(1000);
  record_moves(100, moved.size());
  double const many = fetch(1000);
  EXPECT_TRUE(known(next_uid - 1));
  // Compared with every recorded one, the second batch took a hundred times
  // the first; the slack absorbs a loaded machine.
  EXPECT_LT(many, 3 * few + 0.2) << few << " s with 100 uploads recorded, " << many << " s with 20,100";

  // The upload of a message whose UID never came back is still its copy.
  std::string const text = "From: ada@example.org\nSubject: lost answer\nMessage-ID: <lost@example.org>\n\nText.\n";
  std::int32_t lost = 0;
  {
    database::coalesce_t const scope(*database, "test");
    std::shared_ptr<body_part_t> const local = body(text);
    local->set_header("#source", inbox_url);
    lost = database->coalesced_add_message(local, database::add_none);
  }
  ASSERT_GT(lost, 0);
  ASSERT_TRUE(account->sent_uploads().record({ lost }, nullptr).wait());
  std::size_t const stored_before = database->msgs->current_set().size();
  inbox().uids_to_fetch.insert(next_uid);
  apply(result_with({ { next_uid, std::make_shared<message_body_update_t>(body(text)) } }));
  EXPECT_EQ(header(lost, "#uid"), std::to_string(next_uid));
  EXPECT_EQ(database->msgs->current_set().size(), stored_before) << "a second copy was stored";
}

} // namespace
} // namespace ks::test
