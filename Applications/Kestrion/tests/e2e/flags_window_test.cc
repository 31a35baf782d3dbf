// Flags, tags and junk set through the shipped messages window reach the
// binary's Dovecot: a coloured flag is "\Flagged" with its colour keywords,
// a tag typed into the tags editor is a keyword, a junk verdict is "$Junk"
// and the move to junk lands in the Junk mailbox. Each is read back with
// doveadm.
#include "test_shell.h"

#include "../qt_harness.h"

#include <viewers/message_flag_commands.h>
#include <viewers/message_selection_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_window_controller.h>
#include <viewers/tags_editor.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <controller/controller.h>
#include <query/tags_manager.h>
#include <test_support/dovecot.h>
#include <toolkit/application_window.h>
#include <toolkit/token_field.h>

#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include <gmock/gmock.h>

#include <functional>
#include <sstream>

namespace ks::test::e2e {
namespace {

// The flags doveadm reports for the message in the mailbox; nothing when it
// finds no such message there.
std::optional<std::set<std::string>> server_flags(std::string const& user, std::string const& mailbox, std::string const& message_id)
{
  std::optional<std::string> const found = dovecot_t::shared()->doveadm(
    { "fetch", "-u", user, "flags", "mailbox", mailbox, "header", "Message-ID", message_id, "undeleted" });
  if(!found || found->find("flags:") == std::string::npos)
    return std::nullopt;
  std::istringstream stream(found->substr(found->find("flags:") + 6));
  std::set<std::string> flags;
  for(std::string word; stream >> word;)
    flags.insert(word);
  return flags;
}

// Synchronises the account until doveadm's answer satisfies `wanted`.
bool server_shows(std::string const& user, std::string const& mailbox, std::string const& message_id,
  std::function<bool(std::set<std::string> const&)> const& wanted)
{
  return synchronise_until([&] {
    std::optional<std::set<std::string>> const flags = server_flags(user, mailbox, message_id);
    return flags && wanted(*flags);
  }, std::chrono::milliseconds(700));
}

TEST_F(e2e_test, flags_tags_and_junk_from_the_window_reach_the_server)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  tags::manager_t* const tags = KsController::controller()->get_tags_manager();
  if(!tags->is_tag("Errands"))
    tags->add_tag("Errands");

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  ASSERT_TRUE(inbox);
  mailboxes->select_mailboxes({ inbox });
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  KsMessageRef welcome;
  for(KsMessageRef const& message : KsMessagesManager::sharedInstance().messagesForMsgIDs(list->collected_body_part_ids()))
    if(message->value("message-id") == "<welcome@example.org>")
      welcome = message;
  ASSERT_TRUE(welcome);
  list->set_selected_body_parts({ welcome });
  ASSERT_TRUE(pump_both([&] { return list->number_of_selected_body_parts() == 1; }, std::chrono::seconds(2)));

  // Purple from the flag menu: "\Flagged" with bits 0 and 2.
  list->flag_commands().toolbar_menu_toggle_flag(5, false);
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Add Flag");
  EXPECT_TRUE(server_shows(user, "INBOX", "welcome@example.org", [](std::set<std::string> const& flags) {
    return flags.count("\\Flagged") && flags.count("$MailFlagBit0") && flags.count("$MailFlagBit2") && !flags.count("$MailFlagBit1");
  })) << "doveadm does not show the purple flag";

  // The toolbar's flag menu shows the colour of the selection.
  QMenu* flag_menu = nullptr;
  for(QToolButton* button : window->window()->findChildren<QToolButton*>())
    if(button->accessibleName() == QLatin1String("Flag menu"))
      flag_menu = button->menu();
  ASSERT_TRUE(flag_menu) << "the shipped toolbar has the flag item's menu";
  Q_EMIT flag_menu->aboutToShow();
  std::vector<std::string> checked;
  for(QAction* action : flag_menu->actions())
    if(action->isChecked())
      checked.push_back(action->text().remove(u'&').toStdString());
  EXPECT_EQ(checked, std::vector<std::string>{ "Purple" });

  // A tag typed by name into the shipped window's tags editor.
  auto* const editor = dynamic_cast<KsTagsEditorController*>(window->view_controller_for_identifier("tagsEditor"));
  ASSERT_TRUE(editor) << "the shipped layout has the tags editor";
  ASSERT_TRUE(window->perform("toggleTagsEditor:"));
  ASSERT_TRUE(editor->is_open());
  QLineEdit* const typing = editor->main_view()->tags_field()->line_edit();
  QTest::keyClicks(typing, QStringLiteral("errands"));
  // For looking at: the window with the editor open under the list.
  QString const path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_tags_editor.png"));
  EXPECT_TRUE(window->window()->grab().save(path)) << path.toStdString();
  QTest::keyClick(typing, Qt::Key_Return);
  if(editor->is_open()) // Return first closed the completion list
    QTest::keyClick(typing, Qt::Key_Return);
  EXPECT_FALSE(editor->is_open());
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Change Tag");
  EXPECT_TRUE(server_shows(user, "INBOX", "welcome@example.org", [](std::set<std::string> const& flags) {
    return flags.count("Errands") && flags.count("\\Flagged");
  })) << "doveadm does not show the tag's keyword";

  // Junk: the verdict, then the move to the junk mailbox.
  ASSERT_TRUE(window->perform("markAsJunk:"));
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Mark as Junk");
  EXPECT_TRUE(server_shows(user, "INBOX", "welcome@example.org", [](std::set<std::string> const& flags) { return flags.count("$Junk") != 0; }))
    << "doveadm does not show the junk verdict";
  list->move_messages({ welcome }, QStringLiteral("junk"));
  EXPECT_TRUE(server_shows(user, "Junk", "welcome@example.org", [](std::set<std::string> const& flags) { return flags.count("$Junk") != 0; }))
    << "doveadm does not find the message in Junk";

  // Back where it was, for the other cases of this binary.
  window->undo_manager().undo();
  EXPECT_TRUE(server_shows(user, "INBOX", "welcome@example.org", [](std::set<std::string> const&) { return true; }));
  EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
}

} // namespace
} // namespace ks::test::e2e
