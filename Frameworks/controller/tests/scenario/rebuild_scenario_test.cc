// A store rebuilt from its message files, and a store kept in a folder named
// by a relative path, against a real IMAP server: each server message stored
// once, with the flags the server holds, and nothing sent back to the server
// that the user did not do.
#include "scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ks::test {
namespace {

using scenario::lines;
using scenario::server_locations;
using scenario::without_recent;

std::string const fetch_fields = "mailbox uid flags hdr.message-id";

// Messages with every kind of flag the user sets: unread ones, read ones,
// flagged, answered, and keywords, in two mailboxes; `bulk` more unread ones
// in the INBOX make a rebuild take a while.
void fill_server(dovecot_t& server, std::string const& user, int bulk = 0)
{
  struct message_t {
    char const* mailbox;
    char const* subject;
    char const* flags;   // Maildir letters
    char const* keyword; // set afterwards with doveadm; empty for none
  };
  message_t const messages[] = {
    { "INBOX", "Unread note", "", "" },
    { "INBOX", "Read note", "S", "" },
    { "INBOX", "Flagged unread", "F", "" },
    { "INBOX", "Answered", "RS", "" },
    { "INBOX", "Flagged read", "FS", "" },
    { "INBOX", "Labelled read", "S", "$Label1" },
    { "INBOX", "Labelled unread", "", "$Important" },
    { "Archive", "Archived unread", "", "" },
    { "Archive", "Archived flagged", "FS", "" },
  };
  int number = 0;
  for(message_t const& message : messages)
  {
    ++number;
    server.add_message(user, message.mailbox,
      text::format("From: Bob <bob@example.org>\r\nTo: rebuild@example.org\r\nSubject: %s\r\n"
                   "Message-ID: <m%d@example.org>\r\nDate: Mon, 14 Dec 2026 10:%02d:00 +0000\r\n\r\nText %d.\r\n",
        message.subject, number, number, number),
      message.flags);
  }
  for(int i = 0; i < bulk; ++i)
  {
    server.add_message(user, "INBOX",
      text::format("From: Carol <carol@example.org>\r\nTo: rebuild@example.org\r\nSubject: Bulk %d\r\n"
                   "Message-ID: <bulk%d@example.org>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nMore.\r\n",
        i, i));
  }
  // The account synchronises subscribed mailboxes.
  ASSERT_TRUE(server.doveadm({ "mailbox", "subscribe", "-u", user, "Archive" }));
  for(message_t const& message : messages)
  {
    if(*message.keyword)
    {
      ASSERT_TRUE(server.doveadm({ "flags", "add", "-u", user, message.keyword, "mailbox", message.mailbox, "header", "Subject",
        message.subject }));
    }
  }
}

// The account's state file of the store's message tree; empty when none.
std::string state_file(std::string const& support)
{
  std::string const accounts = support + "Messages/IMAP";
  for(dirent const* entry : path::entries(accounts))
  {
    std::string const file = path::join({ accounts, entry->d_name, "State.plist" });
    if(path::exists(file))
      return file;
  }
  return std::string();
}

// The user's ways into a rebuild: the store folder deleted by hand (the old
// flags are gone with it) or not, the account's state deleted with it or
// not, and the account taken online before the rebuild ran or after it
// finished.
struct rebuild_order_t {
  char const* name;
  bool delete_store;
  bool delete_state;
  bool online_first;
};

class rebuild_scenario_t : public scenario_t {
protected:
  // A run that must end with status 0 and say nothing fatal; its output.
  std::string step(std::vector<std::string> const& words, int seconds = 90)
  {
    step_t const result = run(words, seconds);
    EXPECT_EQ(result.status, 0) << text::join(words, " ") << "\n" << result.out << result.err;
    EXPECT_EQ(result.err.find("Fatal: "), std::string::npos) << text::join(words, " ") << "\n" << result.err;
    return result.out;
  }

  std::string on_server() const { return doveadm({ "-f", "tab", "fetch", "-u", user, fetch_fields, "all" }); }
};

TEST_F(rebuild_scenario_t, a_rebuild_keeps_the_server_flags_and_stores_each_message_once)
{
  KS_REQUIRE_DOVECOT(imap);
  rebuild_order_t const orders[] = {
    { "the store folder deleted", true, false, false },
    { "taken online before the rebuild ran", false, false, true },
    { "the store folder deleted, taken online before the rebuild ran", true, false, true },
    { "the store folder and the account state deleted", true, true, false },
    { "the store folder and the account state deleted, taken online first", true, true, true },
  };
  std::string const first_support = support;
  int number = 0;
  for(rebuild_order_t const& order : orders)
  {
    SCOPED_TRACE(order.name);
    if(number > 0)
      support = make_memory_temp_dir("ks-scenario") + "/";
    set_up_account(imap, nullptr, "scenario-rebuild-" + std::to_string(++number), "correct horse", "rebuild@example.org");
    ASSERT_FALSE(HasFatalFailure());
    // Going online early meets a rebuild still at work.
    int const bulk = order.online_first ? 400 : 0;
    std::string const count = "messages: " + std::to_string(9 + bulk) + "\n";
    fill_server(*server, user, bulk);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_NE(step({ "sync", "120" }).find(count), std::string::npos);
    // A second look: the server's messages are no longer new to anyone,
    // as in an account used for a while.
    step({ "sync", "60" });
    std::string const stored = step({ "locations" });
    std::string const served = on_server();
    ASSERT_EQ(server_locations(served, account_url), without_recent(stored)) << served;

    if(order.delete_store)
      remove_tree(support + "Database.noindex");
    if(order.delete_state)
    {
      std::string const state = state_file(support);
      ASSERT_FALSE(state.empty());
      ASSERT_EQ(::unlink(state.c_str()), 0);
    }
    EXPECT_EQ(step({ "rebuild" }).rfind("requested ", 0), 0u);
    if(!order.online_first)
    {
      EXPECT_EQ(step({ "wait-rebuild", "60" }), count);
      // The rebuild queued nothing for the server.
      EXPECT_EQ(step({ "find", "$Msgs.filter(#server-flags exists or #uid !exists)" }), "");
    }
    step({ "online", account_url });
    step({ "sync", "120" });
    step({ "sync", "60" });
    EXPECT_EQ(step({ "wait-rebuild", "60" }), count);

    EXPECT_EQ(without_recent(step({ "locations" })), without_recent(stored));
    std::string const after = on_server();
    EXPECT_EQ(server_locations(after, account_url), server_locations(served, account_url)) << after;
    if(number > 1)
      remove_tree(support);
  }
  support = first_support;
}

TEST_F(rebuild_scenario_t, a_relative_support_folder_keeps_the_same_store_as_an_absolute_one)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "scenario-relative", "correct horse", "rebuild@example.org");
  ASSERT_FALSE(HasFatalFailure());
  fill_server(*server, user);
  ASSERT_FALSE(HasFatalFailure());
  std::string const absolute = support;
  std::string const other = make_memory_temp_dir("ks-scenario-relative") + "/";
  for(char const* file : { "Sources.plist", "Identities.plist" })
    ASSERT_TRUE(path::set_content(other + file, path::content(absolute + file)));

  EXPECT_NE(step({ "sync", "60" }).find("messages: 9\n"), std::string::npos);
  std::string const stored = step({ "locations" });
  std::string const listed = step({ "list" });

  // The folder by its name alone, as a user types it where it lies.
  std::string const current = path::cwd();
  ASSERT_EQ(::chdir(path::parent(path::normalize(other)).c_str()), 0);
  support = path::name(path::normalize(other)) + "/";
  ASSERT_FALSE(path::is_absolute(support)) << support;
  EXPECT_NE(step({ "sync", "60" }).find("messages: 9\n"), std::string::npos);
  EXPECT_EQ(step({ "verify-files" }), "messages: 9, missing files: 0\n");
  // A later start finds the store as it was left: no damage to report.
  step_t const again = run({ "locations" });
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(without_recent(again.out), without_recent(stored));
  EXPECT_EQ(without_recent(step({ "list" })), without_recent(listed));
  EXPECT_EQ(step({ "sync", "60" }).find("messages: 9\n") != std::string::npos, true);
  EXPECT_EQ(server_locations(on_server(), account_url), without_recent(stored));

  ASSERT_EQ(::chdir(current.c_str()), 0);
  support = absolute;
  remove_tree(other);
}

} // namespace
} // namespace ks::test
