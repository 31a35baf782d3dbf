// Synchronising real Dovecot mailboxes with the IMAP actions: a first full
// synchronisation and the bodies of 2,000 messages, changes and deletions by
// another client, quick synchronisations with and without changes, messages
// that arrive or vanish while a mailbox is selected, a UIDVALIDITY change, and
// mailboxes below the top level. After every step the mailbox as an account
// would keep it from the results is compared with what Dovecot holds.
#include "dovecot_account.h"

#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>

#include <VezMIME/body_part.h>
#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <test_support/dovecot.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>

namespace ks {
namespace {

using test::log_text;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Message i: its size grows with i, so that sizes tell messages apart.
std::string sized_message(int i)
{
  std::string text = "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: Message " + std::to_string(i)
    + "\nMessage-ID: <s" + std::to_string(i) + "@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\n";
  for(int line = 0; line <= i % 40; ++line)
    text += "Line " + std::to_string(line) + " of message " + std::to_string(i) + ".\n";
  return text;
}

// Maildir flag letters of message i.
std::string maildir_flags(int i)
{
  std::string flags;
  if(i % 13 == 0)
    flags += "D";
  if(i % 5 == 0)
    flags += "F";
  if(i % 7 == 0)
    flags += "R";
  if(i % 4 == 0 || i % 5 == 0)
    flags += "S";
  return flags;
}

name_set_t imap_flags(std::string const& maildir)
{
  name_set_t flags;
  for(char const letter : maildir)
  {
    switch(letter)
    {
      case 'D': flags.insert("\\Draft"); break;
      case 'F': flags.insert("\\Flagged"); break;
      case 'R': flags.insert("\\Answered"); break;
      case 'S': flags.insert("\\Seen"); break;
    }
  }
  return flags;
}

// The number in "<s17@example.org>" of a message's text; -1 without one.
int number_of(std::string const& raw)
{
  std::size_t const start = raw.find("Message-ID: <s");
  if(start == std::string::npos)
    return -1;
  return std::atoi(raw.c_str() + start + 14);
}

std::time_t parse_time(std::string const& text, char const* format, bool local)
{
  std::tm parts{};
  char const* end = ::strptime(text.c_str(), format, &parts);
  if(!end)
    return -1;
  parts.tm_isdst = -1;
  return local ? std::mktime(&parts) : ::timegm(&parts);
}

// "17-Jul-1996 02:44:25 -0700" as seconds since 1970.
std::time_t internal_date_time(std::string const& text)
{
  std::tm parts{};
  char const* end = ::strptime(text.c_str(), "%d-%b-%Y %H:%M:%S", &parts);
  if(!end)
    return -1;
  int sign = 1;
  int zone = 0;
  if(std::sscanf(end, " %*c%4d", &zone) == 1 && std::strchr(end, '-'))
    sign = -1;
  return ::timegm(&parts) - sign * ((zone / 100) * 3600 + (zone % 100) * 60);
}

struct local_message_t {
  name_set_t flags;
  std::uint32_t size = 0;
  std::string raw;
  std::string date;
  bool failed = false;
};

// A mailbox as the account keeps it from the results it is handed.
struct local_mailbox_t {
  std::uint32_t uidvalidity = 0;
  std::uint32_t last_seen_uid = 0;
  std::uint64_t highest_modseq = 0;
  std::map<std::uint32_t, local_message_t> messages;
  std::set<std::uint32_t> to_fetch;

  void apply(imap_result_t const& result, imap_action_t const& action)
  {
    if(result.complete)
    {
      for(auto it = messages.begin(); it != messages.end();)
      {
        if(result.message_updates.count(it->first) == 0)
        {
          to_fetch.erase(it->first);
          it = messages.erase(it);
        }
        else
          ++it;
      }
    }
    for(auto const& [uid, records] : result.message_updates)
    {
      if(records.empty())
      {
        // A message learnt of without data: new ones are to be fetched.
        if(messages.count(uid) == 0 || messages[uid].raw.empty())
          to_fetch.insert(uid);
        messages[uid];
        continue;
      }
      if(std::any_of(records.begin(), records.end(), [](auto const& record) { return record->is_expunged(); }))
      {
        messages.erase(uid);
        to_fetch.erase(uid);
        continue;
      }
      local_message_t& local = messages[uid];
      for(auto const& record : records)
      {
        if(record->has_flags())
          local.flags = record->get_flags();
        if(record->has_size())
          local.size = record->get_size();
        if(record->has_body_part())
        {
          auto const body = record->get_body_part();
          local.raw.assign(body->header_begin, body->body_end);
          to_fetch.erase(uid);
        }
        local.failed = local.failed || record->did_fail();
      }
    }
    for(auto const& [uid, date] : result.internal_dates)
    {
      if(messages.count(uid) != 0)
        messages[uid].date = date;
    }
    if(result.highest_modseq != 0)
      highest_modseq = result.highest_modseq;
    uidvalidity = action.uidvalidity;
    last_seen_uid = action.last_seen_uid;
  }

  void forget()
  {
    *this = local_mailbox_t();
  }
};

struct server_message_t {
  name_set_t flags;
  std::uint32_t size = 0;
  std::time_t received = 0;
};

class SyncDovecot : public test::dovecot_account_t {
protected:
  SyncDovecot() { _user_prefix = "sync-"; }

  std::shared_ptr<imap_action_t> action(std::int32_t kind) const
  {
    auto made = std::make_shared<imap_action_t>(kind, _key);
    made->uidvalidity = _local.uidvalidity;
    made->last_seen_uid = _local.last_seen_uid;
    made->highest_modseq = _local.highest_modseq;
    made->mailbox_size = _local.messages.size();
    return made;
  }

  // Runs one action as the account would and applies its result.
  int run(imap_t& c, std::shared_ptr<imap_action_t> const& made)
  {
    c.set_action(made);
    int const code = c.run_action();
    auto const result = std::static_pointer_cast<imap_result_t>(c.retrieve_and_reset_data());
    if(code == result_code::success)
      _local.apply(*result, *made);
    _last_result = result;
    return code;
  }

  // Body fetches until every message is there, as the account queues them.
  void fetch_all(imap_t& c)
  {
    for(int run_count = 0; run_count < 100 && !_local.to_fetch.empty(); ++run_count)
    {
      auto fetch = action(action_kind::fetch_bodies);
      for(std::uint32_t const uid : _local.to_fetch)
        fetch->uid_sizes.emplace_back(uid, 0);
      ASSERT_EQ(run(c, fetch), 0) << diagnostics(c);
    }
    EXPECT_THAT(_local.to_fetch, IsEmpty());
  }

  std::map<std::uint32_t, server_message_t> server_mailbox() const
  {
    std::map<std::uint32_t, server_message_t> messages;
    auto const output = _server->doveadm({ "-f", "tab", "fetch", "-u", _user, "uid flags size.virtual date.received",
      "mailbox", _server_mailbox, "all" });
    EXPECT_TRUE(output.has_value());
    if(!output)
      return messages;
    std::vector<std::string> lines = text::split(*output, "\n");
    for(std::size_t i = 1; i < lines.size(); ++i)
    {
      std::vector<std::string> const fields = text::split(lines[i], "\t");
      if(fields.size() < 4)
        continue;
      server_message_t& message = messages[std::uint32_t(std::stoul(fields[0]))];
      for(std::string const& flag : text::split(fields[1], " "))
      {
        if(!flag.empty() && flag != "\\Recent")
          message.flags.insert(flag);
      }
      message.size = std::uint32_t(std::stoul(fields[2]));
      message.received = parse_time(fields[3], "%Y-%m-%d %H:%M:%S", true);
    }
    return messages;
  }

  // The local mailbox holds what Dovecot holds: the same UIDs, flags, sizes,
  // dates and every message byte for byte.
  void expect_local_matches_server()
  {
    auto const server = server_mailbox();
    std::vector<std::uint32_t> local_uids;
    std::vector<std::uint32_t> server_uids;
    for(auto const& entry : _local.messages)
      local_uids.push_back(entry.first);
    for(auto const& entry : server)
      server_uids.push_back(entry.first);
    ASSERT_EQ(local_uids, server_uids);
    for(auto const& [uid, local] : _local.messages)
    {
      server_message_t const& expected = server.at(uid);
      name_set_t flags = local.flags;
      flags.erase("\\Recent");
      EXPECT_EQ(flags, expected.flags) << "UID " << uid;
      EXPECT_EQ(local.size, expected.size) << "UID " << uid;
      EXPECT_EQ(internal_date_time(local.date), expected.received) << "UID " << uid << ": " << local.date;
      int const number = number_of(local.raw);
      EXPECT_EQ(local.raw, sized_message(number)) << "UID " << uid;
      EXPECT_FALSE(local.failed);
    }
  }

  std::string _server_mailbox = "INBOX";
  local_mailbox_t _local;
  std::shared_ptr<imap_result_t> _last_result;
};

std::size_t records_with_flags(imap_result_t const& result)
{
  std::size_t count = 0;
  for(auto const& [uid, records] : result.message_updates)
  {
    if(std::any_of(records.begin(), records.end(), [](auto const& record) { return record->has_flags(); }))
      ++count;
  }
  return count;
}

TEST_F(SyncDovecot, TwoThousandMessagesThroughChangesByAnotherClient)
{
  int const count = 2000;
  for(int i = 1; i <= count; ++i)
    _server->add_message(_user, "INBOX", sized_message(i), maildir_flags(i));

  // The first synchronisation learns every UID and date; the bodies follow.
  auto c = client();
  auto first = action(action_kind::synchronize_mailbox);
  ASSERT_EQ(run(*c, first), 0) << diagnostics(*c);
  EXPECT_TRUE(_last_result->complete);
  EXPECT_EQ(_last_result->message_updates.size(), std::size_t(count));
  EXPECT_EQ(_last_result->internal_dates.size(), std::size_t(count));
  EXPECT_EQ(_local.to_fetch.size(), std::size_t(count));
  EXPECT_NE(_local.uidvalidity, 0u);
  EXPECT_EQ(_local.last_seen_uid, std::uint32_t(count));
  fetch_all(*c);
  expect_local_matches_server();
  // Fetching read nothing: every message has the flags it was given.
  for(auto const& [uid, local] : _local.messages)
  {
    name_set_t flags = local.flags;
    flags.erase("\\Recent");
    EXPECT_EQ(flags, imap_flags(maildir_flags(number_of(local.raw)))) << "UID " << uid;
  }

  // Another client changes flags, deletes 50 messages; 5 arrive.
  std::size_t changed = 10;
  for(std::uint32_t uid = 20; uid <= 29; ++uid)
    changed += _local.messages.at(uid).flags.count("\\Seen");
  auto other = client();
  ASSERT_EQ(other->authorize(), 0) << diagnostics(*other);
  ASSERT_EQ(other->write_command_and_read_responses("SELECT INBOX"), 0) << diagnostics(*other);
  other->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  ASSERT_EQ(other->write_command_and_read_responses("UID STORE 10:19 +FLAGS (\\Flagged $Work)"), 0) << diagnostics(*other);
  ASSERT_EQ(other->write_command_and_read_responses("UID STORE 20:29 -FLAGS (\\Seen)"), 0) << diagnostics(*other);
  ASSERT_EQ(other->write_command_and_read_responses("UID STORE 100:149 +FLAGS (\\Deleted)"), 0) << diagnostics(*other);
  ASSERT_EQ(other->write_command_and_read_responses("UID EXPUNGE 100:149"), 0) << diagnostics(*other);
  for(int i = count + 1; i <= count + 5; ++i)
    _server->add_message(_user, "INBOX", sized_message(i), maildir_flags(i));

  // A quick synchronisation on a new connection: the modification sequence
  // moved, so the table is read whole and only changed flags come.
  auto quick = client();
  ASSERT_EQ(run(*quick, action(action_kind::quick_synchronize_mailbox)), 0) << diagnostics(*quick);
  EXPECT_TRUE(_last_result->complete);
  EXPECT_EQ(_last_result->message_updates.size(), std::size_t(count - 50 + 5));
  EXPECT_EQ(records_with_flags(*_last_result), changed) << "CHANGEDSINCE reports the changed messages only";
  EXPECT_THAT(log_text(*quick), HasSubstr("(CHANGEDSINCE "));
  EXPECT_EQ(_local.to_fetch.size(), 5u);
  fetch_all(*quick);
  expect_local_matches_server();

  // Nothing changed: SELECT and one look past the highest UID.
  auto unchanged = client();
  auto again = action(action_kind::quick_synchronize_mailbox);
  ASSERT_EQ(run(*unchanged, again), 0) << diagnostics(*unchanged);
  EXPECT_FALSE(_last_result->complete);
  EXPECT_THAT(_last_result->message_updates, IsEmpty());
  std::string const log = log_text(*unchanged);
  EXPECT_THAT(log, HasSubstr("Attempting fast synchronization."));
  EXPECT_THAT(log, Not(HasSubstr("Performing full synchronization.")));
  expect_local_matches_server();

  // A message arrives while the mailbox is selected: the next action learns
  // its UID after its NOOP.
  _server->add_message(_user, "INBOX", sized_message(count + 6));
  ASSERT_EQ(run(*quick, action(action_kind::fetch_bodies)), 0) << diagnostics(*quick);
  ASSERT_EQ(_local.to_fetch.size(), 1u);
  std::uint32_t const arrived = *_local.to_fetch.begin();
  EXPECT_EQ(_local.last_seen_uid, arrived);
  // ... and is deleted by the other client before its body is fetched.
  ASSERT_EQ(other->write_command_and_read_responses("NOOP"), 0) << diagnostics(*other);
  ASSERT_EQ(other->write_command_and_read_responses("UID STORE %u +FLAGS (\\Deleted)", arrived), 0) << diagnostics(*other);
  ASSERT_EQ(other->write_command_and_read_responses("UID EXPUNGE %u", arrived), 0) << diagnostics(*other);
  fetch_all(*quick);
  EXPECT_EQ(_local.messages.count(arrived), 0u);
  expect_local_matches_server();
  other->disconnect();
  quick->disconnect();
}

TEST_F(SyncDovecot, ChangedUidValidityStartsAgainFromNothing)
{
  for(int i = 1; i <= 20; ++i)
    _server->add_message(_user, "INBOX", sized_message(i), maildir_flags(i));
  auto c = client();
  ASSERT_EQ(run(*c, action(action_kind::synchronize_mailbox)), 0) << diagnostics(*c);
  fetch_all(*c);
  expect_local_matches_server();
  std::uint32_t const old_validity = _local.uidvalidity;

  ASSERT_TRUE(_server->doveadm({ "mailbox", "update", "-u", _user, "--uid-validity", std::to_string(old_validity + 1),
    "INBOX" }));
  auto quick = client();
  EXPECT_EQ(run(*quick, action(action_kind::quick_synchronize_mailbox)), imap_code::uidvalidity_changed);
  EXPECT_FALSE(quick->is_connected());

  // The account forgets the mailbox and synchronises it from nothing.
  _local.forget();
  ASSERT_EQ(run(*quick, action(action_kind::synchronize_mailbox)), 0) << diagnostics(*quick);
  EXPECT_EQ(_local.uidvalidity, old_validity + 1);
  EXPECT_EQ(_local.to_fetch.size(), 20u);
  fetch_all(*quick);
  expect_local_matches_server();
  quick->disconnect();
}

TEST_F(SyncDovecot, MailboxesBelowTheTopLevel)
{
  _key = "Projekte/Entwürfe";
  _server_mailbox = "Projekte.Entwürfe";
  auto c = client();
  ASSERT_EQ(c->authorize(), 0) << diagnostics(*c);
  ASSERT_EQ(c->read_namespaces(), 0) << diagnostics(*c);
  EXPECT_THAT(c->get_personal_namespaces(), ElementsAre(std::pair<std::string, char>("", '.')));

  // The mailbox made as the mailbox management makes it.
  std::string name;
  ASSERT_EQ(c->resolve_mailbox_name(_key, name), 0) << diagnostics(*c);
  EXPECT_EQ(name, "\"Projekte.Entw&APw-rfe\"");
  ASSERT_EQ(c->create_mailbox_name(_key, name), 0) << diagnostics(*c);
  EXPECT_TRUE(c->result().mailboxes.at(_key).subscribed);
  auto const listed = _server->doveadm({ "mailbox", "list", "-u", _user });
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, HasSubstr("Projekte.Entwürfe"));

  for(int i = 1; i <= 3; ++i)
    _server->add_message(_user, "Projekte.Entw&APw-rfe", sized_message(i), maildir_flags(i));
  ASSERT_EQ(run(*c, action(action_kind::synchronize_mailbox)), 0) << diagnostics(*c);
  EXPECT_EQ(_local.to_fetch.size(), 3u);
  fetch_all(*c);
  expect_local_matches_server();
  c->disconnect();
}

} // namespace
} // namespace ks
