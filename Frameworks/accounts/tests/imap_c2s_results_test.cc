// Results of uploads, copies and deletions: new UIDs, undone moves, server
// copies nobody wants any more, deletions at the current and the old
// location, and what happens to a whole result the account cannot use.
// Moves are set up by writing "#old-*" headers directly.
#include "imap_account_test_support.h"

#include <network/imap.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;

std::string const inbox_url = std::string(account_url) + "/INBOX";
std::string const archive_url = std::string(account_url) + "/Archive";

class c2s_results : public imap_fixture_t {
protected:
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
    std::string const text = "From: a@example.com\nSubject: s\n\nBody.\n";
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> body = copy_body_part(bytes);
    body->unique_id = id;
    for(auto const& [field, value] : fields)
      body->set_header(field, value);
    return body;
  }

  static std::shared_ptr<imap_action_t> upload(std::vector<std::shared_ptr<body_part_t>> bodies,
    std::string const& name = "Archive")
  {
    auto action = std::make_shared<imap_action_t>(action_kind::append_messages, name);
    for(auto const& body : bodies)
    {
      action->message_ids.push_back(body->unique_id);
      action->uid_sizes.emplace_back(0, 0);
    }
    std::sort(action->message_ids.begin(), action->message_ids.end());
    action->messages_to_append = std::move(bodies);
    return action;
  }

  // A copy out of INBOX of the messages with these source UIDs.
  static std::shared_ptr<imap_action_t> copy(std::vector<std::pair<std::int32_t, std::uint32_t>> const& messages)
  {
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
    std::map<std::string, std::string> fields { { "#source", archive_url }, { "#flags", "" },
      { "#old-source", inbox_url }, { "#old-uid", std::to_string(old_uid) } };
    fields.insert(extra.begin(), extra.end());
    return add(fields);
  }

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

  static std::shared_ptr<imap_result_t> appended(std::vector<std::uint32_t> uids, std::size_t not_uploaded = 0)
  {
    auto result = std::make_shared<imap_result_t>();
    result->destination_uids = std::move(uids);
    result->messages_not_uploaded = not_uploaded;
    return result;
  }
  static std::shared_ptr<imap_result_t> copied(std::vector<std::uint32_t> sources, std::vector<std::uint32_t> destinations)
  {
    auto result = std::make_shared<imap_result_t>();
    result->source_uids = std::move(sources);
    result->destination_uids = std::move(destinations);
    return result;
  }

  std::string header(std::int32_t id, std::string const& field) { return database->get_header_string(id, field); }
  bool known(std::uint32_t uid, std::string const& url)
  {
    uid_values->set_primary_value(url);
    return uid_values->contains(uid);
  }
  std::int32_t id_for(std::uint32_t uid, std::string const& url)
  {
    uid_values->set_primary_value(url);
    return uid_values->contains(uid) ? uid_values->msg_id_for_uid(uid) : -1;
  }
  bool stored(std::int32_t id) { return database->msgs->contains(id); }
  imap_mailbox_t& archive() { return *account->mailbox_object("Archive"); }
  std::set<std::int32_t> finished_ids() const
  {
    std::set<std::int32_t> all;
    for(auto const& ids : manager->finished_ids)
      all.insert(ids.begin(), ids.end());
    return all;
  }

  std::shared_ptr<scripted_imap_account_t> account;
};

// Each failure gets a store and UID map of its own.
struct whole_failure_t {
  char const* what;
  bool copy;
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> destinations;
  char const* error;
};

void PrintTo(whole_failure_t const& c, std::ostream* out) { *out << c.what; }

class c2s_whole_failures : public c2s_results, public testing::WithParamInterface<whole_failure_t> {};

TEST_P(c2s_whole_failures, end_like_other_results)
{
  whole_failure_t const& c = GetParam();
  std::int32_t const id = moving(3, { { "#old-server-flags", "\\Seen" } });
  std::int32_t const other = moving(4);
  make();
  auto const action = c.copy ? copy({ { id, 3 }, { other, 4 } }) : upload({ body_for(id), body_for(other) });
  auto const result = c.copy ? copied(c.sources, c.destinations) : appended(c.destinations);
  std::shared_ptr<connection_t> const connection = account->start(action);
  ASSERT_NE(connection, nullptr);
  testing::internal::CaptureStderr();
  account->apply(connection, result);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.error));

  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Archive"), "mailbox_state"), "failed");
  for(std::int32_t const message : { id, other })
  {
    EXPECT_EQ(header(message, "#source"), archive_url);
    EXPECT_EQ(header(message, "#uid"), no_header_value);
    EXPECT_NE(header(message, "#old-uid"), no_header_value) << "no message is changed";
  }
  EXPECT_EQ(header(id, "#old-server-flags"), "\\Seen");
  EXPECT_TRUE(known(3, inbox_url));
  EXPECT_TRUE(archive().uids_to_expunge.empty());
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

INSTANTIATE_TEST_SUITE_P(copy_and_upload, c2s_whole_failures,
  testing::Values(
    whole_failure_t { "copyuid_lists_of_different_lengths", true, { 3, 4 }, { 20 },
      "IMAP mailbox problem (Archive): Mismatch in number of UIDs reported by COPY command\n" },
    whole_failure_t { "append_without_uids", false, {}, {},
      "IMAP mailbox problem (Archive): No UIDs reported after APPEND command\n" }),
  [](testing::TestParamInfo<whole_failure_t> const& info) { return std::string(info.param.what); });

} // namespace
} // namespace ks::test
