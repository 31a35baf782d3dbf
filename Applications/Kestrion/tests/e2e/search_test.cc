// Searching the mailboxes window from the shipped layout and toolbar over
// the account synchronised from the binary's Dovecot: text typed into the
// toolbar field goes through the shipped search command, and the list then
// shows the messages the test shell put on the server that match, and
// nothing else.
#include "test_shell.h"

#include "../qt_harness.h"

#include <viewers/message_selection_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_search_view_controller.h>
#include <viewers/messages_window_controller.h>
#include <viewers/path_control_view_controller.h>

#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <toolkit/application_window.h>

#include <foundation/user_defaults.h>

#include <QtTest/QTest>

#include <gmock/gmock.h>

namespace ks::test::e2e {
namespace {

using testing::UnorderedElementsAreArray;

std::vector<std::string> listed_message_ids(KsMessageSelectionViewController* list)
{
  std::vector<std::string> ids;
  for(KsMessageRef const& message : KsMessagesManager::sharedInstance().messagesForMsgIDs(list->collected_body_part_ids()))
    ids.push_back(message->value("message-id").toStdString());
  return ids;
}

TEST_F(e2e_test, a_search_typed_into_the_toolbar_finds_the_synchronised_messages_and_nothing_else)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  // Searches stay in the mailbox shown (by default they go to all messages,
  // which other cases add to).
  vez::defaults::set("KsDefaultSearchMailbox", std::string("CURRENT_MAILBOX"));
  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  EXPECT_EQ(window->alerts_shown(), 0);
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  ASSERT_TRUE(inbox);
  mailboxes->select_mailboxes({ inbox });
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));

  KsMessagesSearchViewController* const field = KsMessagesSearchViewController::controllerForWindow(window);
  ASSERT_TRUE(field) << "the shipped toolbar has the search field";
  KsPathControlViewController* const path = KsPathBarFor(window);
  ASSERT_TRUE(path) << "the shipped layout has the path bar";

  struct case_t {
    QString typed;
    std::vector<std::string> found;
  };
  std::vector<case_t> const cases{
    { QStringLiteral("plans"), { "<plans@example.org>" } },
    { QStringLiteral("from:ada"), { "<welcome@example.org>" } },
    { QStringLiteral("example.org"), { "<welcome@example.org>", "<plans@example.org>" } },
    { QStringLiteral("subject:Welcome"), { "<welcome@example.org>" } },
    { QStringLiteral("nothing like this"), {} },
    { QStringLiteral("') or subject ~ ('"), {} },
    { QStringLiteral("Plans\\"), {} },
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.typed.toStdString());
    field->search_field()->clear();
    field->search_field()->setFocus();
    QTest::keyClicks(field->search_field(), test.typed);
    QTest::keyClick(field->search_field(), Qt::Key_Return);
    EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == test.found.size(); }, std::chrono::seconds(5)));
    EXPECT_THAT(listed_message_ids(list), UnorderedElementsAreArray(test.found));
    EXPECT_EQ(path->count(), 1u);
    EXPECT_TRUE(path->problem().isEmpty());
  }

  // Escape ends the search: the whole inbox again.
  QTest::keyClick(field->search_field(), Qt::Key_Escape);
  EXPECT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(path->count(), 0u);
  vez::defaults::remove("KsDefaultSearchMailbox");
}

} // namespace
} // namespace ks::test::e2e
