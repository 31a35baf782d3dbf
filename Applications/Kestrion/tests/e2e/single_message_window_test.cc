// The single-message window from the shipped layout, opened from the mailbox
// window over the binary's Dovecot account: next and previous step through
// the mailbox window's list, a move takes the message out of the list, and
// the window follows the list each time. (The server side of moves and their
// undo is the messages window's own end-to-end case.)
#include "test_shell.h"

#include "../qt_harness.h"

#include <viewers/mailbox_window_controller.h>
#include <viewers/message_selection_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/single_message_window_controller.h>

#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <toolkit/application_window.h>

#include "../grab_style.h"

#include <QtCore/QDir>
#include <QtWidgets/QToolButton>

#include <gmock/gmock.h>

namespace ks::test::e2e {
namespace {

int32_t selected_id(KsMessageSelectionViewController* list)
{
  id_set_t const& ids = list->selected_body_part_ids();
  return ids.size() == 1 ? *ids.begin() : 0;
}

int32_t shown_id(KsMessagesWindowController* window)
{
  KsMessageRef const message = window->selected_message();
  return message ? message->msgID() : 0;
}

TEST_F(e2e_test, the_single_message_window_steers_its_mailbox_windows_list_and_follows_it)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  KsMessagesWindowController* const mailbox = KsNewMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  ASSERT_TRUE(dynamic_cast<KsMailboxWindowController*>(mailbox));
  mailbox->show_window();
  ASSERT_TRUE(pump_both([&] { return mailbox->window()->isVisible(); }, std::chrono::seconds(2)));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(mailbox->view_controller_for_identifier("mailboxSelection"));
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  KsMailboxRef const filed = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().account_url + "/Filed"));
  ASSERT_TRUE(mailboxes && inbox && filed);
  mailboxes->select_mailboxes({ inbox });
  KsMessageSelectionViewController* const list = mailbox->main_selection_controller();
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  std::vector<int32_t> const ids(list->collected_body_part_ids().begin(), list->collected_body_part_ids().end());

  // Opened on the list's first message, as a double click would.
  KsMessageRef const first = KsMessagesManager::sharedInstance().messageForMsgID(ids[0]);
  list->set_selected_body_parts({ first });
  auto* single = dynamic_cast<KsSingleMessageWindowController*>(
    KsNewMessagesWindowController({ { "layoutType", "message" } }, registry(), ks::layouts::default_sources()));
  ASSERT_TRUE(single);
  single->set_related_window_controller(mailbox);
  single->show_window();
  ASSERT_TRUE(pump_both([&] { return single->window()->isVisible(); }, std::chrono::seconds(2)));
  EXPECT_EQ(single->alerts_shown(), 0);
  single->select_messages({ first }, false);
  ASSERT_EQ(shown_id(single), ids[0]);

  // Whichever row the list shows first, one step forward and back reaches
  // the other message and returns.
  int32_t const listed_first = selected_id(list);
  std::string const forward = single->can_related_window_perform("nextMessage:") ? "nextMessage:" : "previousMessage:";
  std::string const back = forward == "nextMessage:" ? "previousMessage:" : "nextMessage:";
  ASSERT_TRUE(single->perform(forward));
  EXPECT_EQ(selected_id(list), ids[1]);
  EXPECT_EQ(shown_id(single), ids[1]);
  EXPECT_FALSE(single->can_related_window_perform(forward)) << "two messages: the other end";
  ASSERT_TRUE(single->perform(back));
  EXPECT_EQ(selected_id(list), listed_first);
  EXPECT_EQ(shown_id(single), ids[0]);

  // A move to Filed: the list selects the other message, and the window shows it.
  QPointer<KsMessagesWindowController> const alive(single);
  single->perform_move_to_mailbox(filed, false);
  EXPECT_EQ(first->value("#source").toStdString(), session().account_url + "/Filed");
  EXPECT_EQ(shown_id(single), ids[1]);
  EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 1; }, std::chrono::seconds(5)));
  ASSERT_TRUE(alive) << "the window stays open";
  EXPECT_EQ(shown_id(single), ids[1]);

  // Undone from the single-message window, in the mailbox window.
  ASSERT_TRUE(single->perform("undo:"));
  EXPECT_EQ(first->value("#source").toStdString(), session().inbox_url);
  EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(mailbox->undo_manager().can_redo());
}

// Renders the single-message window beside its mailbox window, both from
// the shipped layouts and toolbars, to "kestrion_e2e_single_message_window.png"
// beside the binary for looking at it; KS_GRAB_DARK=1 with the dark palette,
// QT_SCALE_FACTOR=2 at twice the size.
TEST_F(e2e_test, renders_the_single_message_window_beside_its_mailbox_window)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  QPalette const palette = ks::grab::use_test_style();

  KsMessagesWindowController* const mailbox = KsNewMessagesWindowController(
    { { "layoutType", "mailboxes" }, { "frame", "{{40, 40}, {860, 540}}" } }, registry(), ks::layouts::default_sources());
  mailbox->show_window();
  ASSERT_TRUE(pump_both([&] { return mailbox->window()->isVisible(); }, std::chrono::seconds(2)));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(mailbox->view_controller_for_identifier("mailboxSelection"));
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  ASSERT_TRUE(mailboxes && inbox);
  mailboxes->restore_state({ { "selectedMailboxes", plist::array_t{ session().inbox_url } } }, false);
  KsMessageSelectionViewController* const list = mailbox->main_selection_controller();
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  KsMessageRef shown;
  for(KsMessageRef const& message : KsMessagesManager::sharedInstance().messagesForMsgIDs(list->collected_body_part_ids()))
    if(message->value("message-id") == "<plans@example.org>")
      shown = message;
  ASSERT_TRUE(shown);
  list->set_selected_body_parts({ shown });

  auto* single = dynamic_cast<KsSingleMessageWindowController*>(KsNewMessagesWindowController(
    { { "layoutType", "message" }, { "frame", "{{920, 40}, {640, 460}}" } }, registry(), ks::layouts::default_sources()));
  ASSERT_TRUE(single);
  single->set_related_window_controller(mailbox);
  single->show_window();
  ASSERT_TRUE(pump_both([&] { return single->window()->isVisible(); }, std::chrono::seconds(2)));
  single->select_messages({ shown }, false);
  // The pointer rests on the message, not on a toolbar item.
  for(QToolButton* button : single->window()->findChildren<QToolButton*>())
    button->setAttribute(Qt::WA_UnderMouse, false);
  pump_both([] { return false; }, std::chrono::milliseconds(150));
  mailbox->update_window_title();
  single->update_window_title();
  EXPECT_EQ(single->window()->windowTitle().toStdString(), "Plans");

  QPixmap const beside = ks::grab::side_by_side(mailbox->window()->grab(), single->window()->grab());
  QString const path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_single_message_window.png"));
  EXPECT_TRUE(beside.save(path)) << path.toStdString();
  std::fprintf(stderr, "Note: rendered %s\n", path.toUtf8().constData());
  QApplication::setPalette(palette);
}

} // namespace
} // namespace ks::test::e2e
