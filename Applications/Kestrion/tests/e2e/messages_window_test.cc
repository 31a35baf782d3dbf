// The messages window from the shipped layout over the account synchronised
// from the binary's Dovecot: messages moved to another mailbox through the
// window reach it on the server, and undo brings them back there.
#include "test_shell.h"

#include "../qt_harness.h"

#include <viewers/message_selection_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_window_controller.h>

#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>
#include <model/message_actions.h>

#include <controller/controller.h>
#include <model/core_facade.h>

#include <toolkit/application_window.h>
#include <toolkit/toolbar_controller.h>

#include <accounts/account.h>
#include <accounts/arbiter.h>
#include <accounts/imap_account_manager.h>
#include <query/persistent_set_query.h>
#include <store/database.h>
#include <test_support/dovecot.h>
#include <test_support/stderr_capture.h>

#include <foundation/text.h>

#include "../grab_style.h"

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>

#include <algorithm>

#include <unistd.h>

#include <gmock/gmock.h>

namespace ks::test::e2e {
namespace {

using testing::HasSubstr;

// Whether doveadm finds the message in the mailbox (undeleted).
bool on_server(std::string const& user, std::string const& mailbox, std::string const& message_id)
{
  std::optional<std::string> const found = dovecot_t::shared()->doveadm(
    { "search", "-u", user, "mailbox", mailbox, "header", "Message-ID", message_id, "undeleted" });
  return found && !found->empty();
}

// Synchronises the account until the server shows the message only in `there`.
bool server_shows_only_in(std::string const& user, std::string const& there, std::string const& not_there, std::string const& message_id)
{
  return synchronise_until([&] { return on_server(user, there, message_id) && !on_server(user, not_there, message_id); },
    std::chrono::seconds(1));
}

TEST_F(e2e_test, messages_moved_through_the_window_reach_the_server_and_undo_brings_them_back)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const filed = session().account_url + "/Filed";

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  EXPECT_EQ(window->alerts_shown(), 0);
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes) << "the shipped layout has the mailbox list";
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  ASSERT_TRUE(inbox);
  mailboxes->select_mailboxes({ inbox });
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));

  KsMessageRef plans;
  for(KsMessageRef const& message : KsMessagesManager::sharedInstance().messagesForMsgIDs(list->collected_body_part_ids()))
    if(message->value("message-id") == "<plans@example.org>")
      plans = message;
  ASSERT_TRUE(plans);
  list->set_selected_body_parts({ plans });
  ASSERT_TRUE(pump_both([&] { return list->number_of_selected_body_parts() == 1; }, std::chrono::seconds(2)));
  window->update_window_title();
  EXPECT_THAT(window->window()->windowTitle().toStdString(), HasSubstr("Plans — "));
  EXPECT_THAT(window->window()->windowTitle().toStdString(), HasSubstr("(2 messages)"));

  // Moved through the window: it leaves the list at once and the server follows.
  list->move_messages({ plans }, QString::fromStdString(filed));
  EXPECT_EQ(plans->value("#source").toStdString(), filed);
  EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 1; }, std::chrono::seconds(2)));
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Move Message to Filed (Dovecot)");
  EXPECT_TRUE(server_shows_only_in(user, "Filed", "INBOX", "plans@example.org")) << "doveadm does not find the message in Filed";

  // Undo: back in the inbox, here and on the server.
  ASSERT_TRUE(window->perform("undo:"));
  EXPECT_EQ(plans->value("#source").toStdString(), session().inbox_url);
  EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(server_shows_only_in(user, "INBOX", "Filed", "plans@example.org")) << "doveadm does not find the message back in INBOX";
  EXPECT_TRUE(window->undo_manager().can_redo());
}

// Deleted in the trash, a message is marked for expunging where it is: undo
// takes that deletion back (there is no other place to move it back to),
// and the server keeps it; redo deletes it again.
TEST_F(e2e_test, undo_of_a_deletion_in_the_trash_keeps_the_message_on_the_server)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const message_id = "trashed-" + std::to_string(::getpid()) + "@example.org";
  dovecot_t::shared()->add_message(user, "Trash", "From: Ann <ann@example.org>\nSubject: Deleted twice\nMessage-ID: <"
    + message_id + ">\nDate: Mon, 7 Feb 2026 10:00:00 +0000\n\nHello.\n", "F");
  auto stored_copy = [&]() -> KsMessageRef {
    database_t& store = KsController::store();
    for(int32_t const id : store.msgs->current_set())
      if(!store.deleted_msgs->contains(id) && store.get_header_string(id, "message-id") == "<" + message_id + ">")
        return KsMessagesManager::sharedInstance().messageForMsgID(id);
    return nullptr;
  };
  ASSERT_TRUE(synchronise_until([&] { return stored_copy() != nullptr; }, std::chrono::milliseconds(300)));
  KsMessageRef const trashed = stored_copy();
  std::string const trash = session().account_url + "/Trash";
  ASSERT_EQ(trashed->value("#source").toStdString(), trash);

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);

  list->move_messages({ trashed }, QStringLiteral("trash"));
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Delete Message");
  EXPECT_TRUE(trashed->isScheduledForDeletion());
  ASSERT_TRUE(window->perform("undo:"));
  EXPECT_FALSE(trashed->isScheduledForDeletion()) << "undo left the message to be erased";
  EXPECT_TRUE(trashed->flag());

  // Whatever reached the server before the undo, the message stays stored
  // and on the server, in the trash, with its flag.
  auto kept = [&] {
    KsMessageRef const now = stored_copy();
    return now && now->value("#source").toStdString() == trash && on_server(user, "Trash", message_id)
      && !KsController::store().exists_header(now->msgID(), "#imap-expunge");
  };
  ASSERT_TRUE(synchronise_until([&] {
    return kept() && KsController::controller()->imap_manager()->candidates_query->current_set().empty();
  }, std::chrono::milliseconds(300))) << "the message the user took back was erased";
  pump_both([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(kept());
  std::optional<std::string> const flags = dovecot_t::shared()->doveadm(
    { "-f", "flow", "fetch", "-u", user, "flags", "mailbox", "Trash", "header", "Message-ID", message_id });
  EXPECT_THAT(flags.value_or(""), HasSubstr("\\Flagged"));

  // Redo deletes it again.
  ASSERT_TRUE(window->undo_manager().can_redo());
  ASSERT_TRUE(window->perform("redo:"));
  EXPECT_TRUE(trashed->isScheduledForDeletion());
  EXPECT_TRUE(synchronise_until([&] { return !on_server(user, "Trash", message_id); }, std::chrono::milliseconds(300)));
}

// A move into a junk mailbox marks the message as junk, one out of it as not
// junk (and no longer phishing): undoing such a move gives the message back
// its verdict keywords as they were, here and on the server.
TEST_F(e2e_test, undo_of_a_junk_move_gives_back_the_verdict_keywords_it_had)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const pid = std::to_string(::getpid());
  std::string const other = "Verdicts" + pid;
  std::string const other_url = session().account_url + "/" + other;
  std::string const junk_url = session().account_url + "/Junk";
  ASSERT_TRUE(dovecot_t::shared()->doveadm({ "mailbox", "create", "-s", "-u", user, other }));
  ASSERT_TRUE(dovecot_t::shared()->doveadm({ "mailbox", "subscribe", "-u", user, "Junk" }));
  struct case_t {
    char const* name;
    char const* mailbox;   // where it starts, on the server
    char const* keywords;  // its verdict keywords there
    std::string target;    // where it is moved
  };
  case_t const cases[] = {
    { "into", other.c_str(), "", "junk" },
    { "out-of", "Junk", "$Junk $Phishing", other_url },
  };
  auto stored_copy = [](std::string const& message_id) -> KsMessageRef {
    database_t& store = KsController::store();
    for(int32_t const id : store.msgs->current_set())
      if(!store.deleted_msgs->contains(id) && store.get_header_string(id, "message-id") == "<" + message_id + ">")
        return KsMessagesManager::sharedInstance().messageForMsgID(id);
    return nullptr;
  };
  // The verdict keywords of the message on the server, sorted.
  auto server_verdicts = [&](char const* mailbox, std::string const& message_id) {
    std::optional<std::string> const flags = dovecot_t::shared()->doveadm(
      { "-f", "flow", "fetch", "-u", user, "flags", "mailbox", mailbox, "header", "Message-ID", message_id });
    std::vector<std::string> found;
    for(std::string const& word : text::split(flags.value_or(""), " "))
      for(char const* keyword : { "$Junk", "$NotJunk", "$Phishing", "NotJunk", "Junk" })
        if(text::trim(word, " \t\r\n") == keyword)
          found.push_back(keyword);
    std::sort(found.begin(), found.end());
    return text::join(found, " ");
  };

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const message_id = std::string("verdict-") + c.name + "-" + pid + "@example.org";
    dovecot_t::shared()->add_message(user, c.mailbox, "From: Ann <ann@example.org>\nSubject: Verdict " + std::string(c.name)
      + "\nMessage-ID: <" + message_id + ">\nDate: Mon, 7 Feb 2026 10:00:00 +0000\n\nHello.\n", "F");
    if(*c.keywords)
      ASSERT_TRUE(dovecot_t::shared()->doveadm(
        { "flags", "add", "-u", user, c.keywords, "mailbox", c.mailbox, "header", "Message-ID", message_id }));
    ASSERT_TRUE(synchronise_until([&] { return stored_copy(message_id) != nullptr; }, std::chrono::milliseconds(300)));
    KsMessageRef const moved = stored_copy(message_id);
    std::string const home = moved->value("#source").toStdString();
    ASSERT_EQ(home, session().account_url + "/" + c.mailbox);
    ASSERT_EQ(server_verdicts(c.mailbox, message_id), c.keywords);

    list->move_messages({ moved }, QString::fromStdString(c.target));
    ASSERT_NE(moved->value("#source").toStdString(), home);
    ASSERT_TRUE(window->perform("undo:"));
    EXPECT_EQ(moved->value("#source").toStdString(), home);
    std::vector<std::string> local;
    for(QString const& keyword : { "$Junk", "$NotJunk", "$Phishing" })
      if(KsMessageActions::flagState(*moved, keyword))
        local.push_back(keyword.toStdString());
    EXPECT_EQ(text::join(local, " "), c.keywords) << "undo changed the verdict";
    EXPECT_TRUE(moved->flag());

    // The server follows: the message back where it was, with its verdict.
    EXPECT_TRUE(synchronise_until([&] {
      return KsController::controller()->imap_manager()->candidates_query->current_set().empty()
        && server_verdicts(c.mailbox, message_id) == c.keywords;
    }, std::chrono::milliseconds(300))) << "the server holds: " << server_verdicts(c.mailbox, message_id);
  }
}

// Moved out of Junk to its previous mailbox and back by undo before the
// server carried the move out: redo takes the message to that mailbox
// again, not to the inbox (what "previous" names changed with the undo).
TEST_F(e2e_test, redo_of_a_move_to_the_previous_mailbox_goes_there_again)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const pid = std::to_string(::getpid());
  std::string const previous = "Previous" + pid;
  std::string const previous_url = session().account_url + "/" + previous;
  std::string const junk_url = session().account_url + "/Junk";
  std::string const message_id = "previous-" + pid + "@example.org";
  ASSERT_TRUE(dovecot_t::shared()->doveadm({ "mailbox", "create", "-s", "-u", user, previous }));
  ASSERT_TRUE(dovecot_t::shared()->doveadm({ "mailbox", "subscribe", "-u", user, "Junk" }));
  dovecot_t::shared()->add_message(user, previous, "From: Ann <ann@example.org>\nSubject: Back and forth\nMessage-ID: <"
    + message_id + ">\nDate: Mon, 7 Feb 2026 10:00:00 +0000\n\nHello.\n");
  KsMessageRef moved;
  ASSERT_TRUE(synchronise_until([&] {
    database_t& store = KsController::store();
    for(int32_t const id : store.msgs->current_set())
      if(!store.deleted_msgs->contains(id) && store.get_header_string(id, "message-id") == "<" + message_id + ">")
        moved = KsMessagesManager::sharedInstance().messageForMsgID(id);
    return moved != nullptr;
  }, std::chrono::milliseconds(300)));
  auto settled = [] { return KsController::controller()->imap_manager()->candidates_query->current_set().empty(); };

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  list->move_messages({ moved }, QStringLiteral("junk"));
  ASSERT_EQ(moved->value("#source").toStdString(), junk_url);
  ASSERT_TRUE(synchronise_until([&] { return settled() && on_server(user, "Junk", message_id); }, std::chrono::milliseconds(300)));

  list->move_messages({ moved }, QStringLiteral("previousOrInbox"));
  EXPECT_EQ(moved->value("#source").toStdString(), previous_url);
  ASSERT_TRUE(window->perform("undo:"));
  EXPECT_EQ(moved->value("#source").toStdString(), junk_url);
  ASSERT_TRUE(synchronise_until([&] { return settled() && on_server(user, "Junk", message_id); }, std::chrono::milliseconds(300)));
  ASSERT_TRUE(window->perform("redo:"));
  EXPECT_EQ(moved->value("#source").toStdString(), previous_url) << "redo went elsewhere";
  EXPECT_TRUE(synchronise_until([&] {
    return settled() && on_server(user, previous, message_id) && !on_server(user, "Junk", message_id) && !on_server(user, "INBOX", message_id);
  }, std::chrono::milliseconds(300)));

  // Wherever it went, it leaves the inbox the other cases count.
  if(moved->value("#source").toStdString() != previous_url) {
    list->move_messages({ moved }, QString::fromStdString(previous_url));
    synchronise_until([&] { return settled() && !on_server(user, "INBOX", message_id); }, std::chrono::milliseconds(300));
  }
}

// The names the window's mailbox list shows, in order.
std::vector<std::string> listed(KsMailboxSelectionViewController& mailboxes)
{
  std::vector<std::string> names;
  if(auto* list = qobject_cast<QListWidget*>(mailboxes.view()))
    for(int row = 0; row < list->count(); ++row)
      names.push_back(list->item(row)->text().toStdString());
  return names;
}

// Synchronises the account until the list shows the name or, without
// `shown`, no longer shows it.
bool list_follows(KsMailboxSelectionViewController& mailboxes, std::string const& name, bool shown)
{
  return synchronise_until([&] {
    std::vector<std::string> const names = listed(mailboxes);
    return (std::find(names.begin(), names.end(), name) != names.end()) == shown;
  }, std::chrono::milliseconds(500));
}

// Whether the store holds a message with the Message-ID.
bool stored(std::string const& message_id)
{
  database_t& store = KsController::store();
  for(int32_t const id : store.msgs->current_set())
    if(store.get_header_string(id, "message-id") == message_id)
      return true;
  return false;
}

// Get Mail (the shipped toolbar's first item) synchronises the account: a
// message another client put in a mailbox no connection idles on comes.
TEST_F(e2e_test, get_mail_brings_what_another_client_put_in_a_mailbox_nobody_idles_on)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const message_id = "<get-mail-" + std::to_string(::getpid()) + "@example.org>";
  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  ASSERT_TRUE(window->toolbar_controller());
  std::vector<QAction*> const get_mail = window->toolbar_controller()->actions_for_item("getNewMessages");
  ASSERT_FALSE(get_mail.empty());
  window->toolbar_controller()->validate_visible_items();
  ASSERT_TRUE(get_mail.front()->isEnabled());

  // What the start and the earlier cases asked of the account is done.
  auto quiet = [] {
    for(auto const& [key, account] : KsController::controller()->imap_manager()->accounts)
      if(!account->waiting_actions.empty() || account->arbiter->get_number_of_active_connections(account->get_server_url(), false))
        return false;
    return true;
  };
  ASSERT_TRUE(pump_both(quiet, std::chrono::seconds(30)));
  dovecot_t::shared()->add_message(user, "Files", "From: Ann <ann@example.org>\nSubject: Fetched by Get Mail\nMessage-ID: "
    + message_id + "\nDate: Mon, 7 Feb 2026 10:00:00 +0000\n\nHello.\n");
  pump_both([] { return false; }, std::chrono::seconds(1));
  ASSERT_FALSE(stored(message_id)) << "came without being asked for";
  get_mail.front()->trigger();
  EXPECT_TRUE(pump_both([&] { return stored(message_id); }, std::chrono::seconds(20)));
}

TEST_F(e2e_test, the_mailbox_list_shows_a_mailbox_the_server_lists_later_and_lets_a_removed_one_go)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const later = "Later" + std::to_string(::getpid());

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  std::vector<std::string> const before = listed(*mailboxes);
  ASSERT_FALSE(before.empty());

  // Made by another client after the window opened.
  ASSERT_TRUE(dovecot_t::shared()->doveadm({ "mailbox", "create", "-s", "-u", user, later }));
  ASSERT_TRUE(list_follows(*mailboxes, later, true)) << "the list does not show the new mailbox";
  EXPECT_EQ(listed(*mailboxes).size(), before.size() + 1) << "the list lost or doubled rows when it was made again";

  KsMailboxRef const node = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().account_url + "/" + later));
  ASSERT_TRUE(node);
  mailboxes->select_mailboxes({ node });
  window->update_window_title();
  EXPECT_THAT(window->window()->windowTitle().toStdString(), HasSubstr(later));

  // Deleted and unsubscribed by the other client while it is selected: it
  // leaves the list and the selection, and the window says so.
  ASSERT_TRUE(dovecot_t::shared()->doveadm({ "mailbox", "delete", "-s", "-u", user, later }));
  testing::internal::CaptureStderr();
  bool const gone = list_follows(*mailboxes, later, false);
  std::string const said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gone) << "the list still shows the removed mailbox";
  EXPECT_THAT(said, testing::Not(HasSubstr("Fatal:"))) << "the mailbox left was treated as one to come back to";
  EXPECT_TRUE(mailboxes->selected_mailboxes().empty());
  window->update_window_title();
  EXPECT_THAT(window->window()->windowTitle().toStdString(), HasSubstr("No mailbox selected"));
  EXPECT_EQ(listed(*mailboxes), before);
}

// The messages window of the shipped layout at the size its grabs are made
// at, shown; null when it did not show.
KsMessagesWindowController* open_grab_sized_window()
{
  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" }, { "frame", "{{40, 40}, {900, 560}}" } }, registry(),
    ks::layouts::default_sources());
  window->show_window();
  return pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)) ? window : nullptr;
}

// Every item the shipped toolbar shows is one the window performs (or
// turns off while it cannot): an item no command answers stays grey for
// good and is told as a warning at every start.
TEST_F(e2e_test, the_shipped_toolbar_shows_only_items_the_window_performs)
{
  ks::test::stderr_capture_t const log;
  KsMessagesWindowController* const window = open_grab_sized_window();
  ASSERT_TRUE(window);
  VezToolbarController* const toolbar = window->toolbar_controller();
  ASSERT_TRUE(toolbar);
  toolbar->validate_visible_items();
  EXPECT_THAT(log.text(), testing::Not(HasSubstr("which nothing in this window performs")));
  EXPECT_FALSE(toolbar->actions_for_item("deleteMessages").empty()) << "the shipped items are there";
  window->window()->close();
}

// A server of a thousand mailboxes, one chain of them 40 levels deep: the
// list shows every one, each under its parent, soon after the server lists
// them, and lets them all go again when another client deletes the folder
// holding them. Rendered to "kestrion_e2e_many_mailboxes.png" beside the
// binary (KS_GRAB_DARK=1, QT_SCALE_FACTOR=2 as below), scrolled to the
// deepest mailbox.
TEST_F(e2e_test, the_mailbox_list_shows_a_thousand_server_mailboxes_and_lets_them_go)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const root = "Many" + std::to_string(::getpid());
  constexpr int siblings = 960, depth = 40;
  std::vector<std::string> names;
  for(int i = 0; i < siblings; ++i)
    names.push_back(root + "." + text::format("Box%04d", i)); // the server's separator
  std::string chain = root;
  for(int level = 1; level < depth; ++level)
    names.push_back(chain += text::format(".L%02d", level)); // one folder name of the server: short levels
  // As another client would, 500 names to a command.
  auto const for_all = [&](char const* verb) {
    for(size_t first = 0; first < names.size(); first += 500) {
      std::vector<std::string> arguments = { "mailbox", verb, "-s", "-u", user };
      arguments.insert(arguments.end(), names.begin() + first, names.begin() + std::min(names.size(), first + 500));
      if(!dovecot_t::shared()->doveadm(arguments))
        return false;
    }
    return true;
  };
  ASSERT_TRUE(for_all("create")) << "doveadm could not make the mailboxes";

  QPalette const palette = ks::grab::use_test_style();
  auto* window = open_grab_sized_window();
  ASSERT_TRUE(window);
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  auto* list = qobject_cast<QListWidget*>(mailboxes->view());
  ASSERT_TRUE(list);
  int const before = list->count();

  std::string const deepest = "L" + std::to_string(depth - 1);
  auto const started = std::chrono::steady_clock::now();
  ASSERT_TRUE(list_follows(*mailboxes, deepest, true)) << "the list does not show the deepest mailbox";
  ASSERT_TRUE(synchronise_until([&] { return list->count() == before + int(names.size()) + 1; }, std::chrono::milliseconds(200)))
    << list->count() << " rows, " << before << " before";
  auto const shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::fprintf(stderr, "Note: %zu mailboxes shown after %lld ms\n", names.size() + 1, static_cast<long long>(shown_after.count()));
  EXPECT_LT(shown_after, std::chrono::seconds(30));

  // Each level below the one before it.
  int chain_row = -1;
  for(int row = 0; row < list->count() && chain_row < 0; ++row)
    if(list->item(row)->text().toStdString() == root)
      chain_row = row;
  ASSERT_GE(chain_row, 0);
  int const root_depth = list->item(chain_row)->data(Qt::UserRole).toInt();
  std::vector<int> depths;
  for(int row = 0; row < list->count(); ++row)
    if(list->item(row)->text().size() == 3 && list->item(row)->text().startsWith(QLatin1Char('L')))
      depths.push_back(list->item(row)->data(Qt::UserRole).toInt() - root_depth);
  ASSERT_EQ(depths.size(), size_t(depth - 1));
  for(int level = 1; level < depth; ++level)
    EXPECT_EQ(depths[level - 1], level);

  QListWidgetItem* deepest_item = nullptr;
  for(int row = 0; row < list->count(); ++row)
    if(list->item(row)->text().toStdString() == deepest)
      deepest_item = list->item(row);
  ASSERT_TRUE(deepest_item);
  list->scrollToItem(deepest_item);
  pump_both([] { return false; }, std::chrono::milliseconds(150));
  // Its name is drawn where the list shows it: indented by its level alone,
  // it started far beyond the list's right edge, and the row was blank.
  QImage const drawn = list->viewport()->grab().toImage();
  qreal const ratio = drawn.devicePixelRatio();
  QRect const row = list->visualItemRect(deepest_item);
  QRect const pixels(QPoint(int(row.left() * ratio), int(row.top() * ratio)), QPoint(int(row.right() * ratio), int(row.bottom() * ratio)));
  QRgb const background = drawn.pixel(pixels.left(), pixels.center().y());
  int ink = 0;
  for(int y = pixels.top(); y <= pixels.bottom() && y < drawn.height(); ++y)
    for(int x = pixels.left(); x <= pixels.right() && x < drawn.width(); ++x)
      ink += drawn.pixel(x, y) != background;
  EXPECT_GT(ink, 20) << "the row of the deepest mailbox shows no name";
  QString const path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_many_mailboxes.png"));
  EXPECT_TRUE(window->window()->grab().save(path)) << path.toStdString();
  std::fprintf(stderr, "Note: rendered %s\n", path.toUtf8().constData());
  QApplication::setPalette(palette);

  // Another client deletes them all, the deepest first. They go in one
  // list, all at once, but on two busy cores that list was seen to come
  // more than six seconds after the deletion: as much time as showing
  // them had, asking again every 200 ms.
  std::reverse(names.begin(), names.end());
  ASSERT_TRUE(for_all("delete")) << "doveadm could not delete the mailboxes";
  EXPECT_TRUE(synchronise_until([&] { return list->count() == before; }, std::chrono::milliseconds(200), 150))
    << list->count() << " rows, " << before << " before";
}

// Renders the window from the shipped layout and toolbar to
// "kestrion_e2e_messages_window.png" beside the binary (and its question
// before a large move to "kestrion_e2e_move_question.png"), for looking at
// them; KS_GRAB_DARK=1 with the dark palette, QT_SCALE_FACTOR=2 at twice
// the size.
TEST_F(e2e_test, renders_the_messages_window_from_the_shipped_layout)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  QPalette const palette = ks::grab::use_test_style();

  auto* window = open_grab_sized_window();
  ASSERT_TRUE(window);
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  ASSERT_TRUE(inbox);
  mailboxes->restore_state({ { "selectedMailboxes", plist::array_t{ session().inbox_url } } }, false);
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  for(KsMessageRef const& message : KsMessagesManager::sharedInstance().messagesForMsgIDs(list->collected_body_part_ids()))
    if(message->value("message-id") == "<plans@example.org>")
      list->set_selected_body_parts({ message });
  pump_both([] { return false; }, std::chrono::milliseconds(150));
  QString const path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_messages_window.png"));
  EXPECT_TRUE(window->window()->grab().save(path)) << path.toStdString();
  std::fprintf(stderr, "Note: rendered %s\n", path.toUtf8().constData());

  KsMoveRequest large;
  KsMessageGroup group;
  for(int32_t id = 700000; id < 700612; ++id)
    group.messages.push_back(KsMessagesManager::sharedInstance().messageForMsgID(id));
  group.source = QString::fromStdString(session().inbox_url);
  group.destination = QStringLiteral("archive");
  large.groups.push_back(group);
  window->move_messages(large);
  QMessageBox* const question = window->move_question();
  ASSERT_TRUE(question);
  pump_both([] { return false; }, std::chrono::milliseconds(100));
  QString const question_path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_move_question.png"));
  EXPECT_TRUE(question->grab().save(question_path));
  question->reject();
  pump_both([] { return false; }, std::chrono::milliseconds(50));
  QApplication::setPalette(palette);
}

} // namespace
} // namespace ks::test::e2e
