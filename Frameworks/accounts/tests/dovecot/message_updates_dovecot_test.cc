// The message-update stage against a real Dovecot: the results of real
// synchronisations and body fetches go into a real store, another client
// changes flags and deletes messages while flags change here, and the
// download window meets a listing of old messages. After each step every
// server message is stored exactly once with its "#source" and "#uid".
#include "../imap_account_test_support.h"

#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <test_support/dovecot.h>

#include <gmock/gmock.h>

#include <ctime>

namespace ks::test {
namespace {

std::string growing_message_text(int i)
{
  std::string text = "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: Message " + std::to_string(i)
    + "\nMessage-ID: <u" + std::to_string(i) + "@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\n";
  for(int line = 0; line <= i % 7; ++line)
    text += "Line " + std::to_string(line) + " of message " + std::to_string(i) + ".\n";
  return text;
}

std::string maildir_flags(int i)
{
  std::string flags;
  if(i % 5 == 0)
    flags += "F";
  if(i % 2 == 0)
    flags += "S";
  return flags;
}

class message_updates_dovecot : public imap_fixture_t {
protected:
  void SetUp() override
  {
    imap_fixture_t::SetUp();
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    _user = std::string("updates-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(_user.begin(), _user.end(), '_', '-');
    _server->add_user(_user, "correct horse");
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  }
  void TearDown() override
  {
    if(_server)
    {
      set_password_requester(std::move(_old_requester));
      net::set_extra_ca_file_for_testing(std::nullopt);
    }
    imap_fixture_t::TearDown();
  }

  void make_synchronizing_account(plist::dictionary_t top = {})
  {
    account = make_listed_account({ { "INBOX", entry() } });
    for(auto& [key, value] : top)
      account->state[key] = value;
    url = account->mailbox_url("INBOX");
    _client = imap_t::create();
    _client->set_hostname("127.0.0.1");
    _client->username = _user;
    _client->set_port(std::to_string(_server->imaps_port()) + "s");
  }

  // Runs one action as the account would start it and applies its result
  // the way the result pipeline does around the message-update stage.
  int run(std::int32_t kind, std::set<std::uint32_t> const& uids = {}, bool forget_last_seen = false)
  {
    plist::dictionary_t& entry = *account->get_mailbox_dict("INBOX", true);
    std::uint32_t const last_seen = plist::get_integer(entry, "last_seen_uid", 0);
    auto action = uids.empty() ? std::make_shared<imap_action_t>(kind, "INBOX")
                               : std::make_shared<imap_action_t>(kind, "INBOX", uids);
    action->uidvalidity = plist::get_integer(entry, "uidvalidity", 0);
    action->last_seen_uid = forget_last_seen ? 0 : last_seen;
    action->mailbox_size = account->mailbox_size("INBOX");
    _client->set_action(action);
    int const code = _client->run_action();
    auto const result = std::static_pointer_cast<imap_result_t>(_client->retrieve_and_reset_data());
    if(code != result_code::success)
      return code;
    if(action->last_seen_uid != 0)
      plist::insert_integer(entry, "last_seen_uid", action->last_seen_uid);
    if(action->uidvalidity != 0)
      plist::insert_integer(entry, "uidvalidity", action->uidvalidity);
    if(!result->message_updates.empty() || result->complete)
      account->handle_message_updates(*action, *result, "INBOX", url, last_seen);
    return code;
  }

  void fetch_all()
  {
    for(int round = 0; round < 20 && !account->mailbox_object("INBOX")->uids_to_fetch.empty(); ++round)
    {
      auto const& waiting = account->mailbox_object("INBOX")->uids_to_fetch;
      ASSERT_EQ(run(action_kind::fetch_bodies, { waiting.begin(), waiting.end() }), 0) << _client->get_error_string();
    }
    EXPECT_TRUE(account->mailbox_object("INBOX")->uids_to_fetch.empty());
  }

  // UID to flags (without \Recent) on the server.
  std::map<std::uint32_t, std::string> server_flags()
  {
    std::map<std::uint32_t, std::string> flags;
    auto const output = _server->doveadm({ "-f", "tab", "fetch", "-u", _user, "uid flags", "mailbox", "INBOX", "all" });
    EXPECT_TRUE(output.has_value());
    std::vector<std::string> const lines = text::split(output.value_or(""), "\n");
    for(std::size_t i = 1; i < lines.size(); ++i)
    {
      std::vector<std::string> const fields = text::split(lines[i], "\t");
      if(fields.size() < 2)
        continue;
      name_set_t set;
      for(std::string const& flag : text::split(fields[1], " "))
        if(!flag.empty() && flag != "\\Recent")
          set.insert(flag);
      flags[std::uint32_t(std::stoul(fields[0]))] = text::join(set, " ");
    }
    return flags;
  }

  // The stored messages of the mailbox by UID; a UID stored twice fails.
  std::map<std::uint32_t, std::int32_t> stored_by_uid()
  {
    std::map<std::uint32_t, std::int32_t> ids;
    for(std::int32_t const id : database->msgs->current_set())
    {
      if(database->get_header_string(id, "#source") != url)
        continue;
      std::uint32_t const uid = std::uint32_t(std::stoul(database->get_header_string(id, "#uid")));
      EXPECT_TRUE(ids.emplace(uid, id).second) << "UID " << uid << " stored twice";
    }
    return ids;
  }

  // A flags header without \Recent (the server's flag of a session).
  std::string local_flags(std::int32_t id, char const* field = "#flags")
  {
    std::string const value = database->get_header_string(id, field);
    if(is_no_header_value(value))
      return value;
    name_set_t set;
    for(std::string const& flag : text::split(value, " "))
      if(!flag.empty() && flag != "\\Recent")
        set.insert(flag);
    return text::join(set, " ");
  }

  // A doveadm command of `words` command words, for the test's user.
  void doveadm(std::vector<std::string> arguments, std::size_t words)
  {
    arguments.insert(arguments.begin() + std::ptrdiff_t(words), { "-u", _user });
    ASSERT_TRUE(_server->doveadm(arguments).has_value()) << text::join(arguments, " ");
  }

  dovecot_t* _server = nullptr;
  std::string _user;
  password_requester_t _old_requester;
  std::shared_ptr<imap_t> _client;
  std::shared_ptr<scripted_imap_account_t> account;
  std::string url;
};

TEST_F(message_updates_dovecot, changes_on_both_sides_meet_in_the_store)
{
  int const count = 40;
  for(int i = 1; i <= count; ++i)
    _server->add_message(_user, "INBOX", growing_message_text(i), maildir_flags(i));
  make_synchronizing_account();

  ASSERT_EQ(run(action_kind::synchronize_mailbox), 0) << _client->get_error_string();
  EXPECT_EQ(account->mailbox_object("INBOX")->uids_to_fetch.size(), std::size_t(count));
  fetch_all();
  auto stored = stored_by_uid();
  auto server = server_flags();
  ASSERT_EQ(stored.size(), server.size());
  for(auto const& [uid, flags] : server)
  {
    ASSERT_TRUE(stored.contains(uid)) << uid;
    EXPECT_EQ(local_flags(stored[uid]), flags) << "UID " << uid;
    EXPECT_EQ(database->get_header_string(stored[uid], "#uid"), std::to_string(uid));
  }

  // Here: UID 3 flagged, UID 4 marked unread. There: UID 3 answered, UID 6
  // flagged, UIDs 10 to 12 deleted, two messages arrive.
  {
    database::coalesce_t const scope(*database, "test");
    database->set_flag_state(stored[3], "\\Flagged", true);
    database->set_flag_state(stored[4], "\\Seen", false);
  }
  doveadm({ "flags", "add", "\\Answered", "mailbox", "INBOX", "uid", "3" }, 2);
  doveadm({ "flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "6" }, 2);
  doveadm({ "expunge", "mailbox", "INBOX", "uid", "10:12" }, 1);
  _server->add_message(_user, "INBOX", growing_message_text(41), "S");
  _server->add_message(_user, "INBOX", growing_message_text(42), "");

  ASSERT_EQ(run(action_kind::synchronize_mailbox), 0) << _client->get_error_string();
  fetch_all();
  stored = stored_by_uid();
  server = server_flags();
  std::vector<std::uint32_t> stored_uids, server_uids;
  for(auto const& entry : stored)
    stored_uids.push_back(entry.first);
  for(auto const& entry : server)
    server_uids.push_back(entry.first);
  EXPECT_EQ(stored_uids, server_uids) << "deleted ones gone, new ones stored, each once";
  EXPECT_TRUE(uid_values->current_values().verify_values(std::string(), false)) << "the UID map agrees with the store";
  EXPECT_TRUE(uid_values->old_values().verify_values(std::string(), false));
  for(auto const& [uid, flags] : server)
  {
    if(uid == 3 || uid == 4)
      continue;
    EXPECT_EQ(local_flags(stored[uid]), flags) << "UID " << uid;
    EXPECT_EQ(local_flags(stored[uid], "#server-flags"), no_header_value) << "UID " << uid;
  }
  // Both sides' changes survive; what is still to send stays recorded.
  EXPECT_EQ(local_flags(stored[3]), "\\Answered \\Flagged");
  EXPECT_EQ(local_flags(stored[3], "#server-flags"), "\\Answered");
  EXPECT_EQ(local_flags(stored[4]), "");
  EXPECT_EQ(local_flags(stored[4], "#server-flags"), "\\Seen");
}

TEST_F(message_updates_dovecot, stored_messages_outside_the_window_stay)
{
  for(int i = 1; i <= 12; ++i)
    _server->add_message(_user, "INBOX", growing_message_text(i), maildir_flags(i));
  // Now is the real time: the messages were just delivered.
  clock->set(double(std::time(nullptr)));
  make_synchronizing_account();
  ASSERT_EQ(run(action_kind::synchronize_mailbox), 0) << _client->get_error_string();
  fetch_all();
  ASSERT_EQ(stored_by_uid().size(), 12u);
  std::int32_t const pending = stored_by_uid()[2];
  {
    database::coalesce_t const scope(*database, "test");
    database->set_flag_state(pending, "\\Flagged", true);
  }

  // Sixty days later, with a thirty-day window, a full listing that dates
  // every message (the last seen UID forgotten): nothing is downloaded and
  // nothing stored is taken for gone.
  clock->advance(60 * 86400.0);
  account->state["windowInDays"] = 30;
  _server->add_message(_user, "INBOX", growing_message_text(13), "");
  ASSERT_EQ(run(action_kind::synchronize_mailbox, {}, true), 0) << _client->get_error_string();
  EXPECT_EQ(stored_by_uid().size(), 12u);
  EXPECT_EQ(local_flags(pending), "\\Flagged \\Seen");
  EXPECT_EQ(local_flags(pending, "#server-flags"), "\\Seen");
  EXPECT_TRUE(account->mailbox_object("INBOX")->uids_to_fetch.empty())
    << "the new message is old by the pinned clock as well";
}

// Another of the account's connections moves a message into INBOX while
// INBOX's full synchronisation runs: the listing was taken before the move,
// and its result is applied after the move's, which stored the message under
// its new UID. The listing cannot name that UID, and the message is not gone.
TEST_F(message_updates_dovecot, a_message_moved_in_after_the_listing_is_not_taken_for_gone)
{
  for(int i = 1; i <= 3; ++i)
    _server->add_message(_user, "INBOX", growing_message_text(i), "");
  _server->add_message(_user, "Archive", growing_message_text(4), "");
  make_synchronizing_account();
  ASSERT_EQ(run(action_kind::synchronize_mailbox), 0) << _client->get_error_string();
  fetch_all();
  ASSERT_EQ(stored_by_uid().size(), 3u);
  ASSERT_TRUE(_server->doveadm({ "expunge", "-u", _user, "mailbox", "INBOX", "header", "Subject", "Message 1" }));

  plist::dictionary_t& entry = *account->get_mailbox_dict("INBOX", true);
  std::uint32_t const last_seen = plist::get_integer(entry, "last_seen_uid", 0);
  auto action = std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, "INBOX");
  action->uidvalidity = plist::get_integer(entry, "uidvalidity", 0);
  action->last_seen_uid = last_seen;
  action->mailbox_size = account->mailbox_size("INBOX");
  _client->set_action(action);
  ASSERT_EQ(_client->run_action(), 0) << _client->get_error_string();
  auto const listing = std::static_pointer_cast<imap_result_t>(_client->retrieve_and_reset_data());
  ASSERT_TRUE(listing->complete);

  // The move and its result.
  ASSERT_TRUE(_server->doveadm({ "move", "-u", _user, "INBOX", "mailbox", "Archive", "all" }));
  std::optional<std::string> const found =
    _server->doveadm({ "-f", "flow", "fetch", "-u", _user, "uid", "mailbox", "INBOX", "header", "Subject", "Message 4" });
  ASSERT_TRUE(found && found->find("uid=") != std::string::npos) << found.value_or("");
  std::uint32_t const moved_uid = std::uint32_t(std::stoul(found->substr(found->find("uid=") + 4)));
  std::int32_t moved = 0;
  {
    database::coalesce_t const scope(*database, "moved in");
    std::string const text = growing_message_text(4);
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> body = copy_body_part(bytes);
    body->set_header("#source", url);
    body->set_header("#uid", std::to_string(moved_uid));
    body->set_header("#flags", "");
    moved = database->coalesced_add_message(body, database::add_none);
  }
  ASSERT_TRUE(account->uid_values->update_message_location(2, moved, std::string(), 0, url, 1, moved_uid, true));

  account->handle_message_updates(*action, *listing, "INBOX", url, last_seen);
  EXPECT_FALSE(database->deleted_msgs->contains(moved)) << "the moved message was taken for gone";
  EXPECT_EQ(stored_by_uid().count(moved_uid), 1u);
  for(auto const& [uid, id] : stored_by_uid())
    EXPECT_EQ(database->deleted_msgs->contains(id), uid == 1) << "UID " << uid << ": only the expunged one goes";
}

// The placeholder header in a message the server delivers was written by
// its sender: the store records that, and the message is not offered for
// fetching again as if the server had failed to deliver it.
TEST_F(message_updates_dovecot, a_placeholder_header_in_a_delivered_message_is_the_senders)
{
  std::string const text = "X-Kestrion-Dummy-Message: full\nFrom: Shop <shop@example.net>\nSubject: Offer\n"
                           "Message-ID: <offer@example.net>\n\nBuy now.\n";
  _server->add_message(_user, "INBOX", text, "");
  _server->add_message(_user, "INBOX", growing_message_text(2), "");
  make_synchronizing_account();
  ASSERT_EQ(run(action_kind::synchronize_mailbox), 0) << _client->get_error_string();
  fetch_all();
  std::map<std::uint32_t, std::int32_t> const stored = stored_by_uid();
  ASSERT_EQ(stored.size(), 2u);
  for(auto const& [uid, id] : stored)
  {
    SCOPED_TRACE(testing::Message() << "UID " << uid);
    bool const marked = database->get_header_string(id, "subject") == "Offer";
    EXPECT_EQ(database->exists_header(id, "#sender-dummy-marker"), marked);
    std::shared_ptr<body_part_t> const loaded = database->body_part_ptr_for_msg(id, false);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_details(details::fetch_problems));
    if(marked) // the stored bytes are the server's, header and all
      EXPECT_THAT(std::string(loaded->header_begin, loaded->body_end), testing::StartsWith("X-Kestrion-Dummy-Message: full"));
  }
  // Loaded again from its file, it stays the sender's message.
  database->expunge_body_part_for_msg(stored.begin()->second);
  EXPECT_FALSE(database->body_part_ptr_for_msg(stored.begin()->second, false)->has_details(details::fetch_problems));
}

} // namespace
} // namespace ks::test
