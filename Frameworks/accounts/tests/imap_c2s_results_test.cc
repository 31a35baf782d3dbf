// Results of uploads, copies and deletions: new UIDs, undone moves, server
// copies nobody wants any more, deletions at the current and the old
// location, and what happens to a whole result the account cannot use.
// Moves are set up by writing "#old-*" headers directly.
#include "imap_account_test_support.h"

#include <accounts/imap_sent_uploads.h>
#include <network/imap.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;


// Drives the account's handling of results without a server's answer: a test stores messages,
// builds the account with make(), starts an action to get a connection, and then hands apply() or
// did_fail() a result written by hand. What came of it is read back from the message headers, the
// UID map, the pending deletions, the started connections and the ids reported as finished.
class c2s_results : public imap_fixture_t {
protected:
  // The account is null until this runs. Tests that need messages store them first, so the account
  // is built over a store that already holds them.
  void make()
  {
    account = make_listed_account({ { "INBOX", entry() }, { "Archive", entry() } });
  }

  // A message stored through the whole add path (deletion needs one).
  std::int32_t add(std::map<std::string, std::string> const& fields)
  {
    database::coalesce_t const scope(*database, "test");
    return stored_message(fields);
  }

  // The appended body of a stored message as the planner hands it over.
  static std::shared_ptr<body_part_t> body_for(std::int32_t id, std::map<std::string, std::string> const& fields = {})
  {
    // Every body has the same text, so bodies differ by unique_id and by the extra fields alone.
    std::string const text = "From: a@example.com\nSubject: s\n\nBody.\n";
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> body = copy_body_part(bytes);
    body->unique_id = id;
    // These fields go on the sent body, not on the stored message. A test that gives the two
    // different values plays a change made while the upload ran.
    for(auto const& [field, value] : fields)
      body->set_header(field, value);
    return body;
  }

  // The action holds the batch in two orders: messages_to_append keeps the order of sending, while
  // message_ids is sorted. The UIDs of a result follow the order of sending. With ids 3, 1, 2
  // sent, message_ids is 1, 2, 3, but the first UID belongs to message 3.
  static std::shared_ptr<imap_action_t> upload(std::vector<std::shared_ptr<body_part_t>> bodies,
    std::string const& name = "Archive")
  {
    auto action = std::make_shared<imap_action_t>(action_kind::append_messages, name);
    for(auto const& body : bodies)
    {
      action->message_ids.push_back(body->unique_id);
      // An uploaded message has no source UID, so its pair is zero; the entry keeps uid_sizes as
      // long as message_ids.
      action->uid_sizes.emplace_back(0, 0);
    }
    // Sorting the ids alone does not break their pairing with uid_sizes, because all pairs here
    // are equal.
    std::sort(action->message_ids.begin(), action->message_ids.end());
    // The move comes last, since the loop above still reads the bodies.
    action->messages_to_append = std::move(bodies);
    return action;
  }

  // A copy out of INBOX of the messages with these source UIDs.
  static std::shared_ptr<imap_action_t> copy(std::vector<std::pair<std::int32_t, std::uint32_t>> const& messages)
  {
    // The action belongs to the source mailbox, and Archive is named as its destination. Ids and
    // UIDs are pushed together, so the same index in message_ids and uid_sizes means the same
    // message; nothing may be sorted on its own here.
    auto action = std::make_shared<imap_action_t>(action_kind::copy_messages, "INBOX");
    action->destination_mailbox = "Archive";
    for(auto const& [id, uid] : messages)
    {
      action->message_ids.push_back(id);
      action->uid_sizes.emplace_back(uid, 0);
    }
    return action;
  }

  // A message moved from INBOX (UID `old_uid`) to Archive, its copy not yet made.
  std::int32_t moving(std::uint32_t old_uid, std::map<std::string, std::string> extra = {})
  {
    // A move shows in the store before the server knows of it: "#source" already names Archive,
    // "#uid" is missing, and the "#old-*" fields say where the server's copy still is.
    std::map<std::string, std::string> fields { { "#source", archive_url }, { "#flags", "" },
      { "#old-source", inbox_url }, { "#old-uid", std::to_string(old_uid) } };
    // insert() keeps a value that is already there, so `extra` can add fields such as
    // "#old-server-flags" but cannot replace the ones above.
    fields.insert(extra.begin(), extra.end());
    return add(fields);
  }

  // Plays one action from start to success. The assertion leaves just this helper when no
  // connection is given; the calling test goes on with its own checks.
  void run(std::shared_ptr<imap_action_t> const& action, std::shared_ptr<imap_result_t> const& result)
  {
    std::shared_ptr<connection_t> const connection = account->start(action);
    ASSERT_NE(connection, nullptr);
    account->apply(connection, result);
  }
  void run_failing(std::shared_ptr<imap_action_t> const& action, std::shared_ptr<imap_result_t> const& result, int code)
  {
    std::shared_ptr<connection_t> const connection = account->start(action);
    ASSERT_NE(connection, nullptr);
    std::erase(account->started, connection);
    account->did_fail(code, connection, result);
  }

  // The UIDs are in the order of sending. `not_uploaded` counts the messages an interrupted upload
  // did not get to: { 20 } with 2 means one of three was sent and two must run again. Left at 0, a
  // short list is not a cut-off, and nothing runs again for the messages without a UID.
  static std::shared_ptr<imap_result_t> appended(std::vector<std::uint32_t> uids, std::size_t not_uploaded = 0)
  {
    auto result = std::make_shared<imap_result_t>();
    result->destination_uids = std::move(uids);
    result->messages_not_uploaded = not_uploaded;
    return result;
  }
  // The two lists are read in parallel: sources[i] was copied to destinations[i]. A message whose
  // copy failed is left out of both lists, which keeps their lengths equal.
  static std::shared_ptr<imap_result_t> copied(std::vector<std::uint32_t> sources, std::vector<std::uint32_t> destinations)
  {
    auto result = std::make_shared<imap_result_t>();
    result->source_uids = std::move(sources);
    result->destination_uids = std::move(destinations);
    return result;
  }

  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }
  // The UID map answers for one mailbox at a time, and the choice stays set after the call. Each
  // lookup therefore sets the mailbox itself and relies on no earlier one.
  bool known(std::uint32_t uid, std::string const& url)
  {
    uid_values->set_primary_value(url);
    return uid_values->contains(uid);
  }
  std::int32_t id_for(std::uint32_t uid, std::string const& url)
  {
    uid_values->set_primary_value(url);
    // An unknown UID gives -1, so a comparison with a stored message's id fails in the ordinary
    // way and the map is not asked for a UID it lacks.
    return uid_values->contains(uid) ? uid_values->msg_id_for_uid(uid) : -1;
  }
  bool stored(std::int32_t id) { return database->msgs->contains(id); }
  imap_mailbox_t& archive() { return *account->mailbox_object("Archive"); }
  // Merges the separate reports into one set. It shows which messages were finished, but not how
  // often or in what order; tests with several cases clear manager->finished_ids before each.
  std::set<std::int32_t> finished_ids() const
  {
    std::set<std::int32_t> all;
    for(auto const& ids : manager->finished_ids)
      all.insert(ids.begin(), ids.end());
    return all;
  }

  // Empty until make(), and replaced by a second account in the restart test.
  std::shared_ptr<scripted_imap_account_t> account;
};

// Each failure gets a store and UID map of its own.
struct whole_failure_t {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores and
  // must be unique among the values.
  char const* what;
  bool copy;
  // Read for copies only; an upload has no source UIDs.
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> destinations;
  char const* error;
};

// GoogleTest finds this function through the namespace of the type and prints the short name in
// its messages instead of the raw bytes of the struct.
void PrintTo(whole_failure_t const& c, std::ostream* out) { *out << c.what; }

// The fixture is already a test class, so the parameter comes in through WithParamInterface rather
// than through TestWithParam, which would bring in a second test base.
class c2s_whole_failures : public c2s_results, public testing::WithParamInterface<whole_failure_t> {};

// A result that cannot be matched to its messages must be dropped whole. With sources 3 and 4 and
// the single destination 20, nobody can say which message has UID 20, so not even the first pair
// is applied.
TEST_P(c2s_whole_failures, end_like_other_results)
{
  whole_failure_t const& c = GetParam();
  std::int32_t const id = moving(3, { { "#old-server-flags", "\\Seen" } });
  std::int32_t const other = moving(4);
  make();
  // The same two moved messages serve both kinds of action, which lets the checks below be shared.
  auto const action = c.copy ? copy({ { id, 3 }, { other, 4 } }) : upload({ body_for(id), body_for(other) });
  auto const result = c.copy ? copied(c.sources, c.destinations) : appended(c.destinations);
  std::shared_ptr<connection_t> const connection = account->start(action);
  ASSERT_NE(connection, nullptr);
  testing::internal::CaptureStderr();
  account->apply(connection, result);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.error));

  // The failure is noted at the destination, also for the copy, whose action belongs to INBOX.
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Archive"), "mailbox_state"), "failed");
  for(std::int32_t const message : { id, other })
  {
    EXPECT_EQ(header(message, "#source"), archive_url);
    EXPECT_EQ(header(message, "#uid"), no_header_value);
    EXPECT_NE(header(message, "#old-uid"), no_header_value) << "no message is changed";
  }
  EXPECT_EQ(header(id, "#old-server-flags"), "\\Seen");
  // The old location must stay in the UID map, because the server's copy is still there and the
  // move is still open.
  EXPECT_TRUE(known(3, inbox_url));
  // UID 20 from the uneven lists is not marked for deletion either: it may be a wanted copy of one
  // of the two messages.
  EXPECT_TRUE(account->uids_to_expunge("Archive").empty());
  // The connection is handed back, the ids leave their in-flight state and
  // nothing runs for the action any more.
  // (The released connection may already serve the inbox's IDLE.)
  for(auto const& active : account->active_connections)
    EXPECT_NE(active->get_action(), action);
  EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { id, other }));
  EXPECT_THAT(counting->problems, IsEmpty());
  EXPECT_FALSE(account->has_queued_action("Archive"));
  // Nothing blocks the destination's key: work for it starts again.
  auto const next = std::make_shared<imap_action_t>(action_kind::fetch_bodies, "Archive");
  EXPECT_NE(account->start(next), nullptr);
}

// An upload result with no UID at all is a failure of the whole result. A list that is merely
// shorter than the batch gives a warning, and its UIDs are used.
INSTANTIATE_TEST_SUITE_P(copy_and_upload, c2s_whole_failures,
  testing::Values(
    whole_failure_t { "copyuid_lists_of_different_lengths", true, { 3, 4 }, { 20 },
      "IMAP mailbox problem (Archive): Mismatch in number of UIDs reported by COPY command\n" },
    whole_failure_t { "append_without_uids", false, {}, {},
      "IMAP mailbox problem (Archive): No UIDs reported after APPEND command\n" }),
  [](testing::TestParamInfo<whole_failure_t> const& info) { return std::string(info.param.what); });


// The account's started and waiting work, as "kind key".
bool queued(scripted_imap_account_t const& account, std::string const& entry)
{
  std::vector<std::string> const all = account.queued();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

TEST_F(c2s_results, an_upload_gives_new_uids_in_the_order_sent)
{
  std::int32_t const a = add({ { "#source", archive_url }, { "#flags", "" } });
  std::int32_t const b = add({ { "#source", archive_url }, { "#flags", "" } });
  std::int32_t const c = add({ { "#source", archive_url }, { "#flags", "" } });
  make();
  vez::defaults::set("KsTrackDatabaseEvents", true);
  // Sent in another order than the sorted ids; the server gave two UIDs.
  auto const action = upload({ body_for(c), body_for(a), body_for(b) });
  testing::internal::CaptureStderr();
  // UID 20 goes to c and 21 to a, the first two sent; b gets none. Matching the UIDs to the sorted
  // ids instead could give 20 to the wrong message.
  run(action, appended({ 20, 21 }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
    HasSubstr("Warning: Only 2 out of 3 messages successfully uploaded to 'Archive'.\n"));
  EXPECT_EQ(header(c, "#uid"), "20");
  EXPECT_EQ(header(a, "#uid"), "21");
  EXPECT_EQ(header(b, "#uid"), no_header_value) << "left for the planner";
  EXPECT_EQ(id_for(20, archive_url), c);
  EXPECT_EQ(id_for(21, archive_url), a);
  EXPECT_THAT(header(c, "##event"), HasSubstr("Received UID"));
  EXPECT_EQ(header(c, "#server-flags"), no_header_value) << "the server got the local flags";
  // Without a cut-off upload nothing runs again; every id is finished.
  EXPECT_FALSE(queued(*account, "1006 Archive"));
  // b is finished too, although it has no UID. An id kept in flight would keep the planner from
  // taking the message up again.
  EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { a, b, c }));
  EXPECT_TRUE(account->uids_to_expunge("Archive").empty());
}

TEST_F(c2s_results, a_cut_off_upload_runs_again_with_the_rest)
{
  std::int32_t const a = add({ { "#source", archive_url }, { "#flags", "" } });
  std::int32_t const b = add({ { "#source", archive_url }, { "#flags", "" } });
  std::int32_t const c = add({ { "#source", archive_url }, { "#flags", "" } });
  make();
  // The order of sending is b, a, c, so the one UID that comes back belongs to b, and a and c are
  // left over in that order.
  auto const action = upload({ body_for(b), body_for(a), body_for(c) });
  std::shared_ptr<connection_t> const connection = account->start(action);
  ASSERT_NE(connection, nullptr);
  // Set after the start and before the result, these two values show that the retry keeps what the
  // action learned during its first run.
  action->uidvalidity = 7;
  action->last_seen_uid = 19;
  // One UID and two messages not uploaded account for the whole batch of three.
  account->apply(connection, appended({ 20 }, 2));

  EXPECT_EQ(header(b, "#uid"), "20");
  ASSERT_THAT(account->started, Contains(connection)) << "the same connection runs the rest";
  EXPECT_EQ(action->retry_count, 1u);
  EXPECT_EQ(action->uidvalidity, 7u);
  EXPECT_EQ(action->last_seen_uid, 19u);
  ASSERT_EQ(action->messages_to_append.size(), 2u);
  // The remaining bodies keep their order of sending, since the retry's UIDs will be matched to
  // it; message_ids is cut down to the same two messages and stays sorted.
  EXPECT_EQ(action->messages_to_append[0]->unique_id, a);
  EXPECT_EQ(action->messages_to_append[1]->unique_id, c);
  EXPECT_EQ(action->message_ids, (std::vector<std::int32_t> { std::min(a, c), std::max(a, c) }));
  // Only b may be reported now. The other two are still in flight on this connection and would
  // otherwise be free for a second upload at the same time.
  EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { b }));

  // The retry's own result completes the batch.
  account->apply(connection, appended({ 30, 31 }));
  EXPECT_EQ(header(a, "#uid"), "30");
  EXPECT_EQ(header(c, "#uid"), "31");
  EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { a, b, c }));
  EXPECT_THAT(account->started, testing::Not(Contains(connection)));
}

// What a failed upload had already sent is applied; the rest runs again
// unless the failure ends the work.
TEST_F(c2s_results, a_failed_upload_keeps_what_was_sent)
{
  // Whether the rest runs again depends on the kind of failure and on the retries already made.
  // What was sent is applied in each case.
  struct {
    int code;
    std::uint64_t retries_before;
    bool runs_again;
  } const cases[] = {
    { result_code::connection_failed, 0, true },
    { result_code::terminated, 0, false },
    { result_code::timeout, 5, false }, // retries used up
  };
  // Two messages per case: ids[2 * i] gets its UID before the failure, ids[2 * i + 1] does not.
  std::vector<std::int32_t> ids;
  for(int i = 0; i < 6; ++i)
    ids.push_back(add({ { "#source", archive_url }, { "#flags", "" } }));
  make();
  // Counts on across the cases, giving 41, 42 and 43. They share one account and one mailbox,
  // where a UID used twice would be met as already stored.
  std::uint32_t uid = 40;
  for(std::size_t i = 0; i < std::size(cases); ++i)
  {
    auto const& c = cases[i];
    SCOPED_TRACE(c.code);
    manager->finished_ids.clear();
    std::int32_t const sent = ids[2 * i];
    std::int32_t const rest = ids[2 * i + 1];
    auto const action = upload({ body_for(sent), body_for(rest) });
    action->retry_count = c.retries_before;
    std::shared_ptr<connection_t> const connection = account->start(action);
    ASSERT_NE(connection, nullptr);
    // The connection is taken out of the started ones by hand, so finding it there after
    // did_fail() can only mean that the account started it again.
    std::erase(account->started, connection);
    // The failure comes with a partial result: one UID for two bodies, so the first was sent and
    // the second was not.
    account->did_fail(c.code, connection, appended({ ++uid }));
    EXPECT_EQ(header(sent, "#uid"), std::to_string(uid));
    EXPECT_EQ(header(rest, "#uid"), no_header_value);
    EXPECT_EQ(std::count(account->started.begin(), account->started.end(), connection), c.runs_again ? 1 : 0);
    if(c.runs_again)
    {
      ASSERT_EQ(action->messages_to_append.size(), 1u);
      EXPECT_EQ(action->messages_to_append[0]->unique_id, rest);
      EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { sent }));
      std::erase(account->started, connection);
      // Ends the retry with a failure that does not run again, as the second case shows. This
      // finishes the rest and leaves no upload running into the next case.
      account->did_fail(result_code::terminated, connection, std::make_shared<imap_result_t>());
    }
    // The unsent message is finished in every case at this point, so that it does not stay in
    // flight for good.
    EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { sent, rest }));
    EXPECT_THAT(counting->problems, IsEmpty());
  }
}

// One unusable message must not stop the batch. It is dropped from the action and reported as
// finished, while the messages after it are sent by a retry.
TEST_F(c2s_results, a_message_without_a_usable_source_is_left_out_alone)
{
  struct {
    char const* what;
    std::map<std::string, std::string> fields;
    bool missing;
  } const cases[] = {
    { "placeholder", { { "X-Kestrion-Dummy-Message", "full" } }, false },
    { "marked placeholder", { { "#dummy-message", "yes" } }, false },
    { "no body", {}, true },
  };
  // Three messages per case: ids[3 * i] is sent, the next one is broken, and the third comes after
  // it.
  std::vector<std::int32_t> ids;
  for(int i = 0; i < 9; ++i)
    ids.push_back(add({ { "#source", archive_url }, { "#flags", "" } }));
  make();
  std::uint32_t uid = 50;
  for(std::size_t i = 0; i < std::size(cases); ++i)
  {
    auto const& c = cases[i];
    SCOPED_TRACE(c.what);
    manager->finished_ids.clear();
    std::int32_t const sent = ids[3 * i];
    std::int32_t const broken = ids[3 * i + 1];
    std::int32_t const after = ids[3 * i + 2];
    auto const action = upload({ body_for(sent), body_for(broken, c.fields), body_for(after) });
    // The body is removed after upload() has read its unique_id. From then on the action names
    // this message only through message_ids, yet the warning must still give its id.
    if(c.missing)
      action->messages_to_append[1].reset();
    std::shared_ptr<connection_t> const connection = account->start(action);
    ASSERT_NE(connection, nullptr);
    std::erase(account->started, connection);
    testing::internal::CaptureStderr();
    // One UID in the result means the first body went out, so the failure concerns the body at
    // index 1, the broken one.
    account->did_fail(result_code::internal, connection, appended({ ++uid }));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
      HasSubstr(text::format("Warning: Message %d has no usable source and is left out of the upload to 'Archive'.\n", broken)));
    EXPECT_EQ(header(sent, "#uid"), std::to_string(uid));
    // The broken one is finished and stays as it was; the account goes on.
    EXPECT_TRUE(stored(broken));
    EXPECT_EQ(header(broken, "#uid"), no_header_value);
    EXPECT_EQ(header(broken, "#source"), archive_url);
    EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { sent, broken }));
    ASSERT_EQ(std::count(account->started.begin(), account->started.end(), connection), 1);
    ASSERT_EQ(action->messages_to_append.size(), 1u);
    EXPECT_EQ(action->messages_to_append[0]->unique_id, after);
    EXPECT_EQ(action->message_ids, (std::vector<std::int32_t> { after }));
    // Unlike a result that fails as a whole, this leaves neither the mailbox nor the account in a
    // failed state.
    EXPECT_EQ(string_entry(*account->find_mailbox_dict("Archive"), "mailbox_state"), "");
    EXPECT_EQ(string_entry(account->state, "account_state"), "");
    // The retry holds `after` alone and takes the next UID: in the first case `sent` has 51 and
    // `after` gets 52.
    account->apply(connection, appended({ ++uid }));
    EXPECT_EQ(header(after, "#uid"), std::to_string(uid));
  }
}

// With the broken message first, nothing has been sent and the result is empty. In a failure an
// empty list is no error of its own; it puts the fault at index 0.
TEST_F(c2s_results, a_broken_message_first_in_a_failed_upload_leaves_the_others_to_run)
{
  std::int32_t const broken = add({ { "#source", archive_url }, { "#flags", "" } });
  std::int32_t const other = add({ { "#source", archive_url }, { "#flags", "" } });
  make();
  auto const action = upload({ body_for(broken, { { "X-Kestrion-Dummy-Message", "full" } }), body_for(other) });
  std::shared_ptr<connection_t> const connection = account->start(action);
  ASSERT_NE(connection, nullptr);
  std::erase(account->started, connection);
  testing::internal::CaptureStderr();
  account->did_fail(result_code::internal, connection, std::make_shared<imap_result_t>());
  // The text is not checked here, but the capture has to be ended: GoogleTest allows one stderr
  // capture at a time.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(account->started.begin(), account->started.end(), connection), 1);
  ASSERT_EQ(action->messages_to_append.size(), 1u);
  EXPECT_EQ(action->messages_to_append[0]->unique_id, other);
  EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { broken }));
  EXPECT_TRUE(stored(broken));
}

// When the result arrives, the message may no longer want the copy that was made. The new UID must
// then neither go to the message nor into the UID map, but into the destination's pending
// deletions.
TEST_F(c2s_results, an_unwanted_server_copy_goes_to_the_pending_deletions)
{
  struct {
    char const* what;
    bool copy;
    std::map<std::string, std::string> fields;
    // Header fields of the body as it was sent. The draft case sends edition 2 while the store
    // holds 3, so the server's copy is out of date.
    std::map<std::string, std::string> sent;
  } const cases[] = {
    { "moved elsewhere meanwhile", false, { { "#source", inbox_url } }, {} },
    { "uid marked for no upload", false, { { "#uid", "*" } }, {} },
    { "draft edited again", false, { { "#draft-edition", "3" } }, { { "#draft-edition", "2" } } },
    { "copy of a stale old source", true, { { "#old-source-stale", "yes" } }, {} },
  };
  std::vector<std::int32_t> ids;
  for(auto const& c : cases)
  {
    std::map<std::string, std::string> fields { { "#source", archive_url }, { "#flags", "" } };
    // ids.size() equals the index of the case being added, so the old UID of the fourth case is
    // 103, the 100 + i used for its copy below.
    if(c.copy)
      fields.insert({ { "#old-source", inbox_url }, { "#old-uid", std::to_string(100 + ids.size()) } });
    for(auto const& [field, value] : c.fields)
      fields[field] = value;
    ids.push_back(add(fields));
  }
  make();
  std::uint32_t uid = 60;
  for(std::size_t i = 0; i < std::size(cases); ++i)
  {
    auto const& c = cases[i];
    SCOPED_TRACE(c.what);
    // Compared with the value from before, as the second case holds "*" in this field and the
    // others have no such field.
    std::string const uid_before = header(ids[i], "#uid");
    ++uid;
    if(c.copy)
      run(copy({ { ids[i], std::uint32_t(100 + i) } }), copied({ std::uint32_t(100 + i) }, { uid }));
    else
      run(upload({ body_for(ids[i], c.sent) }), appended({ uid }));
    EXPECT_TRUE(account->uids_to_expunge("Archive").contains(uid));
    EXPECT_EQ(header(ids[i], "#uid"), uid_before);
    EXPECT_FALSE(known(uid, archive_url));
    EXPECT_TRUE(stored(ids[i]));
    if(c.copy)
      continue;
    // The destination's next work deletes that copy, and its result ends the wait.
    auto const expunge = account->queued_action("Archive");
    ASSERT_NE(expunge, nullptr);
    ASSERT_EQ(expunge->kind, action_kind::expunge_uids);
    EXPECT_THAT(expunge->uid_sizes, Contains(std::pair<std::uint32_t, std::uint32_t>(uid, 0)));
    // The account starts the deletion itself, so the test has to look for the connection that
    // carries it.
    auto const running = std::find_if(account->started.begin(), account->started.end(),
      [&](auto const& connection) { return connection->get_action() == expunge; });
    ASSERT_NE(running, account->started.end());
    account->apply(*running, std::make_shared<imap_result_t>());
    // The UID leaves the set only when its deletion has succeeded. Emptying it here also gives the
    // next upload case a clean start.
    EXPECT_TRUE(account->uids_to_expunge("Archive").empty());
  }
}

// The user moved a message on while its copy into Archive ran: the copy
// there is unwanted. The program ends (a quit, a crash) after the store and
// the account state were saved but before that copy was deleted. Started
// again, the account still deletes it; forgotten, it came back at the next
// synchronisation as a message of its own, the moved one twice.
TEST_F(c2s_results, an_unwanted_server_copy_is_still_deleted_after_a_restart)
{
  std::int32_t const moved_on = add({ { "#source", inbox_url }, { "#flags", "" }, { "#old-source", inbox_url },
    { "#old-uid", "7" } });
  make();
  account->set_changes_callback_info(database->callback_info); // saved with the store, as the manager has it
  auto busy = std::make_shared<imap_action_t>(action_kind::store_flags, "Archive");
  std::shared_ptr<connection_t> const holding = account->start(busy); // Archive is busy: the deletion waits
  ASSERT_NE(holding, nullptr);
  run(copy({ { moved_on, 7 } }), copied({ 7 }, { 61 }));
  ASSERT_TRUE(account->uids_to_expunge("Archive").contains(61u));
  // The second account reads what is saved here, so the save has to be complete before that
  // account is made.
  collector->save();
  atomic_saving::wait_for_pending_saves();

  // A new account object over the saved state, as at the next start.
  account->clear_waiting_actions();
  // make() is not used, because it passes in new mailbox entries; the pending UID has to come from
  // the saved state.
  account = make_account();
  plist::dictionary_t scratch;
  account->get_hierarchy(scratch);
  account->has_handled_data = true;
  EXPECT_EQ(account->uids_to_expunge("Archive"), (std::set<std::uint32_t>{ 61 }));
  // No action ends for this account by itself, so the call that follows finished work is made by
  // hand to have the next work for Archive queued.
  account->did_complete_all_actions_for_key("Archive");
  auto const expunge = account->queued_action("Archive");
  ASSERT_NE(expunge, nullptr);
  EXPECT_EQ(expunge->kind, action_kind::expunge_uids);
  EXPECT_THAT(expunge->uid_sizes, ElementsAre(std::pair<std::uint32_t, std::uint32_t>(61, 0)));
}

// Flags are compared between the stored message and the body that was sent. If they differ,
// "#server-flags" records what the server got: local "\\Seen \\Flagged" against sent "\\Seen"
// stores "\\Seen", which leaves "\\Flagged" to be sent later. If they agree, no header is written.
TEST_F(c2s_results, flags_changed_during_an_upload_are_left_for_the_planner)
{
  struct {
    char const* local;
    char const* sent;
    // Null means that no "#server-flags" is expected. An empty string is something else: the
    // header exists and says that the server has no flags.
    char const* server_flags;
  } const cases[] = {
    { "\\Seen \\Flagged", "\\Seen", "\\Seen" },
    { "\\Seen", "\\Seen", nullptr },
    { "\\Recent \\Seen", "\\Seen", nullptr }, // \Recent is the server's own
    { "\\Seen", nullptr, "" },                // sent without any flag
  };
  std::vector<std::int32_t> ids;
  for(auto const& c : cases)
    ids.push_back(add({ { "#source", archive_url }, { "#flags", c.local } }));
  make();
  for(std::size_t i = 0; i < std::size(cases); ++i)
  {
    auto const& c = cases[i];
    SCOPED_TRACE(c.local);
    std::map<std::string, std::string> sent;
    // A null value leaves "#flags" off the body altogether; a std::string must not be built from a
    // null pointer.
    if(c.sent)
      sent["#flags"] = c.sent;
    run(upload({ body_for(ids[i], sent) }), appended({ std::uint32_t(70 + i) }));
    EXPECT_EQ(header(ids[i], "#uid"), std::to_string(70 + i));
    EXPECT_EQ(header(ids[i], "#server-flags"), c.server_flags ? c.server_flags : no_header_value);
  }
}

TEST_F(c2s_results, a_copy_without_a_uid_for_one_message_cancels_only_its_move)
{
  std::int32_t const copied_one = moving(3, { { "#old-server-flags", "\\Seen" } });
  std::int32_t const failed = moving(4, { { "#old-source-stale", "no" }, { "#old-server-flags", "\\Answered" } });
  make();
  testing::internal::CaptureStderr();
  // Both lists have one entry, so the result is valid as a whole. UID 4 is missing from the
  // sources, which says that this one copy failed.
  run(copy({ { copied_one, 3 }, { failed, 4 } }), copied({ 3 }, { 20 }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
    HasSubstr(text::format("Warning: Cancelling failed copy operation for msg %d to Archive.\n", failed)));

  EXPECT_EQ(header(copied_one, "#uid"), "20");
  EXPECT_EQ(id_for(20, archive_url), copied_one);
  // The copy on the server carries the flags of the original, so the old server flags become those
  // of the new location.
  EXPECT_EQ(header(copied_one, "#server-flags"), "\\Seen");
  EXPECT_EQ(header(copied_one, "#old-server-flags"), "\\Seen") << "kept until the old copy is gone";
  EXPECT_EQ(header(copied_one, "#old-uid"), "3");

  // Cancelling removes the whole old location and gives no new UID. The message keeps "#source" at
  // Archive and has no known copy on the server any more.
  for(char const* field : { "#old-source", "#old-uid", "#old-source-stale", "#old-server-flags", "#uid" })
    EXPECT_EQ(header(failed, field), no_header_value) << field;
  EXPECT_EQ(header(failed, "#source"), archive_url);
  EXPECT_FALSE(known(4, inbox_url));
  EXPECT_TRUE(known(3, inbox_url));
}

// Two local messages must not share one UID in a mailbox. The message already stored keeps it, and
// the newcomer gives way: a moved one returns to its old location, an uploaded one is removed.
TEST_F(c2s_results, a_uid_already_stored_puts_a_moved_message_back)
{
  std::int32_t const existing = add({ { "#source", archive_url }, { "#uid", "30" }, { "#flags", "" } });
  std::int32_t const moved = moving(5, { { "#old-server-flags", "\\Seen" } });
  std::int32_t const uploaded = add({ { "#source", archive_url }, { "#flags", "" } });
  make();
  testing::internal::CaptureStderr();
  run(copy({ { moved, 5 } }), copied({ 5 }, { 30 }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
    HasSubstr(text::format("Warning: UID 30 already exists in the destination mailbox (Archive) as message %d\n", existing)));
  // The old fields become the current ones again: "#old-uid" 5 is now "#uid" and
  // "#old-server-flags" is "#server-flags". The map must follow, so UID 5 in INBOX leads to this
  // message.
  EXPECT_EQ(header(moved, "#source"), inbox_url);
  EXPECT_EQ(header(moved, "#uid"), "5");
  EXPECT_EQ(header(moved, "#imap-expunge"), "yes");
  EXPECT_EQ(header(moved, "#server-flags"), "\\Seen");
  for(char const* field : { "#old-source", "#old-uid", "#old-server-flags" })
    EXPECT_EQ(header(moved, field), no_header_value) << field;
  EXPECT_EQ(id_for(5, inbox_url), moved);
  EXPECT_EQ(id_for(30, archive_url), existing);

  // A message that was not moved has its confirmed copy stored already.
  testing::internal::CaptureStderr();
  run(upload({ body_for(uploaded) }), appended({ 30 }));
  testing::internal::GetCapturedStderr();
  // This message has no old location to go back to, and the copy under UID 30 already stands for
  // it.
  EXPECT_FALSE(stored(uploaded));
  EXPECT_TRUE(stored(existing));
  EXPECT_FALSE(queued(*account, "1002 Archive"));

  // An upload that comes back for a message and finds the message's own
  // copy leaves it alone: it is not an extra local copy.
  testing::internal::CaptureStderr();
  run(upload({ body_for(existing) }), appended({ 30 }));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored(existing));
  EXPECT_EQ(header(existing, "#uid"), "30");
  EXPECT_EQ(id_for(30, archive_url), existing);
}

// An upload that goes again after a killed run looks for the copy the run
// may have made before it sends the message, by Message-ID and size, among
// the destination's UIDs the account did not know when it planned the
// upload. A copy of another message with the same text that reached the
// destination after that (the original moved there meanwhile) is met, and
// it is not this message's: the message was deleted here as a copy the
// server had already, and with the server holding one copy for the two, a
// message the user kept was lost. It stays, its upload still open, and
// goes again; the other message's UID is left out of the next look.
TEST_F(c2s_results, an_upload_looking_for_its_earlier_copy_that_meets_another_messages_keeps_its_message)
{
  std::int32_t const other = add({ { "#source", archive_url }, { "#uid", "30" }, { "#flags", "" } });
  std::int32_t const uploaded = add({ { "#source", archive_url }, { "#flags", "\\Seen" } });
  make();
  // The record of the earlier, unconfirmed upload has to exist before the new action starts.
  ASSERT_TRUE(account->sent_uploads().record({ uploaded }, nullptr).wait()); // by a killed run
  auto const action = upload({ body_for(uploaded) });
  action->look_for_earlier_uploads = true;
  auto const result = appended({ 30 });
  // Tells that UID 30 was found by the search and not made by this upload. Without this entry the
  // result would look like the one in the test before, where the uploaded message is deleted in
  // favour of the stored one.
  result->earlier_uploads_found = { 30 };
  testing::internal::CaptureStderr();
  run(action, result);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored(uploaded));
  EXPECT_EQ(header(uploaded, "#source"), archive_url);
  EXPECT_EQ(header(uploaded, "#uid"), no_header_value);
  EXPECT_EQ(header(uploaded, "#flags"), "\\Seen");
  EXPECT_TRUE(account->sent_uploads().contains(uploaded)) << "its own earlier copy is still looked for";
  EXPECT_EQ(finished_ids(), (std::set<std::int32_t> { uploaded })) << "free to go again";
  EXPECT_TRUE(stored(other));
  EXPECT_EQ(id_for(30, archive_url), other);
  EXPECT_TRUE(account->uids_to_expunge("Archive").empty()) << "the other message's copy stays on the server";
}

// A UID of 0 says that the copy was made but its UID is not known. That differs from an empty
// list, which fails the whole result, and from a missing source UID, which cancels the move.
TEST_F(c2s_results, a_message_whose_destination_uid_is_unknown_stays_until_a_resync)
{
  std::int32_t const uploaded = add({ { "#source", archive_url }, { "#flags", "" }, { "Message-ID", "<u@example.com>" } });
  std::int32_t const moved = moving(6);
  make();
  testing::internal::CaptureStderr();
  run(upload({ body_for(uploaded) }), appended({ 0 }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("destination UID unknown"));
  EXPECT_TRUE(stored(uploaded));
  EXPECT_EQ(header(uploaded, "#source"), archive_url);
  EXPECT_EQ(header(uploaded, "#uid"), no_header_value) << "not confirmed: an upload coming back searches first";
  // There is no UID that could be deleted, and 0 must not get into the set as if it were one.
  EXPECT_TRUE(account->uids_to_expunge("Archive").empty());
  EXPECT_TRUE(queued(*account, "1002 Archive")) << testing::PrintToString(account->queued());

  // A move without a destination UID goes back where its copy is known.
  testing::internal::CaptureStderr();
  run(copy({ { moved, 6 } }), copied({ 6 }, { 0 }));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stored(moved));
  // Source UID 6 is listed, so the move is undone rather than cancelled: the old location becomes
  // the current one, and the message keeps a known copy.
  EXPECT_EQ(header(moved, "#source"), inbox_url);
  EXPECT_EQ(header(moved, "#uid"), "6");
  EXPECT_EQ(id_for(6, inbox_url), moved);
}

// One UID can be the current location of one message and the old location of another. The action's
// current_location decides which is meant, and messages that match only in the other sense must
// stay untouched.
TEST_F(c2s_results, deletions_at_the_current_and_the_old_location)
{
  std::int32_t const current = add({ { "#source", inbox_url }, { "#uid", "7" }, { "#flags", "" } });
  // Moved from Archive (UID 8) to INBOX (UID 40).
  std::int32_t const moved = add({ { "#source", inbox_url }, { "#uid", "40" }, { "#flags", "" },
    { "#old-source", archive_url }, { "#old-uid", "8" }, { "#old-source-stale", "yes" }, { "#old-server-flags", "\\Seen" } });
  std::int32_t const elsewhere = add({ { "#source", archive_url }, { "#uid", "9" }, { "#flags", "" } });
  std::int32_t const in_archive =
    add({ { "#source", archive_url }, { "#uid", "10" }, { "#flags", "" }, { "#imap-expunge", "yes" } });
  // Its deletion was taken back after the command went out.
  std::int32_t const taken_back =
    add({ { "#source", archive_url }, { "#uid", "11" }, { "#flags", "\\Flagged" }, { "#server-flags", "" } });
  make();

  // 10 and 11 are current locations in Archive, 8 is only the old location of `moved`, and 99
  // belongs to no message and must do no harm.
  auto current_deletion =
    std::make_shared<imap_action_t>(action_kind::delete_messages, "Archive", std::set<std::uint32_t> { 8, 10, 11, 99 });
  current_deletion->current_location = true;
  run(current_deletion, std::make_shared<imap_result_t>());
  // This one goes because it still carries "#imap-expunge". UID 11 was deleted on the server in
  // the same way, but its message has no such mark and is kept.
  EXPECT_FALSE(stored(in_archive));
  EXPECT_FALSE(known(10, archive_url));
  EXPECT_TRUE(stored(taken_back)) << "kept; its server copy is gone";
  EXPECT_FALSE(known(11, archive_url));
  EXPECT_EQ(header(taken_back, "#uid"), no_header_value) << "it goes up again";
  EXPECT_EQ(header(taken_back, "#server-flags"), no_header_value) << "the upload carries its flags";
  EXPECT_TRUE(stored(moved)) << "UID 8 is only its old location";
  EXPECT_EQ(header(moved, "#old-uid"), "8");
  EXPECT_TRUE(stored(elsewhere));

  // Without current_location the UIDs mean old locations. 7 and 40 are both current ones in INBOX,
  // so nothing may change.
  auto old_deletion = std::make_shared<imap_action_t>(action_kind::delete_messages, "INBOX", std::set<std::uint32_t> { 7, 40 });
  run(old_deletion, std::make_shared<imap_result_t>());
  EXPECT_TRUE(stored(current)) << "UID 7 is a current location";
  EXPECT_TRUE(stored(moved));
  EXPECT_EQ(header(moved, "#old-uid"), "8") << "its old location is in Archive";

  run(std::make_shared<imap_action_t>(action_kind::delete_messages, "Archive", std::set<std::uint32_t> { 8, 9 }),
    std::make_shared<imap_result_t>());
  EXPECT_TRUE(stored(moved));
  EXPECT_TRUE(stored(elsewhere)) << "UID 9 is a current location";
  // The old mailbox stays noted, while the UID and the fields that described the copy there are
  // removed with it.
  EXPECT_EQ(header(moved, "#old-source"), archive_url);
  for(char const* field : { "#old-uid", "#old-source-stale", "#old-server-flags" })
    EXPECT_EQ(header(moved, field), no_header_value) << field;
  // Only the old entry leaves the map; UID 40 in INBOX still leads to the message.
  EXPECT_FALSE(known(8, archive_url));
  EXPECT_EQ(id_for(40, inbox_url), moved);
}

TEST_F(c2s_results, pending_deletions_leave_exactly_their_uids)
{
  make();
  account->set_uids_to_expunge("Archive", { 3, 4, 5, 9 });
  // Of 3, 4, 5 and 9, the deletion covers 4 and 5, so 3 and 9 go on waiting. UID 6 was never
  // pending and has no effect.
  run(std::make_shared<imap_action_t>(action_kind::expunge_uids, "Archive", std::set<std::uint32_t> { 4, 5, 6 }),
    std::make_shared<imap_result_t>());
  EXPECT_EQ(account->uids_to_expunge("Archive"), (std::set<std::uint32_t> { 3, 9 }));
}

} // namespace
} // namespace ks::test
