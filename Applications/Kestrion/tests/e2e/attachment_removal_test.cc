// Removing attachments through the messages window over the binary's
// Dovecot: the stripped message replaces the original on the server (one
// copy, without the attachment's content, seen by doveadm).
#include "test_shell.h"

#include "../qt_harness.h"

#include <viewers/message_selection_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_window_controller.h>

#include <model/attachment_files.h>
#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>

#include <toolkit/application_window.h>

#include <test_support/dovecot.h>

#include <sstream>

#include <gmock/gmock.h>

namespace ks::test::e2e {
namespace {

// What doveadm finds of the message in the mailbox: one text per copy.
std::vector<std::string> removal_copies_on_server(std::string const& user, std::string const& mailbox, std::string const& message_id)
{
  // `undeleted` leaves out copies already marked \Deleted, even if not yet expunged. The flow
  // format gives one line per message, such as "uid=12".
  std::optional<std::string> const found = dovecot_t::shared()->doveadm(
    { "-f", "flow", "fetch", "-u", user, "uid", "mailbox", mailbox, "header", "Message-ID", message_id, "undeleted" });
  std::vector<std::string> texts;
  // A failed doveadm run looks the same to the caller as no copy: an empty list.
  if(!found)
    return texts;
  std::istringstream lines(*found);
  for(std::string line; std::getline(lines, line);) {
    if(line.rfind("uid=", 0) != 0)
      continue;
    // The four characters of "uid=" are cut off, so "uid=12" fetches the text of UID 12.
    std::optional<std::string> const text = dovecot_t::shared()->doveadm(
      { "fetch", "-u", user, "text", "mailbox", mailbox, "uid", line.substr(4) });
    // A copy whose text could not be fetched still counts, as an empty string, so the number of
    // copies stays right.
    texts.push_back(text.value_or(std::string()));
  }
  return texts;
}

TEST_F(e2e_test, removing_attachments_replaces_the_message_on_the_server)
{
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot account";
  std::string const user = session().account_url.substr(std::string("imap://").size(), session().account_url.find('@') - 7);
  std::string const files_url = session().account_url + "/Files";
  ASSERT_EQ(removal_copies_on_server(user, "Files", "report@example.org").size(), 1u);

  // Looked up anew on each use, since the mailbox may not be known until a synchronisation has
  // brought it; the callers below allow for null.
  auto files = [&] { return KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(files_url)); };
  bool const arrived = pump_both([&] {
    KsController::controller()->imap_manager()->synchronize(session().account_url, false, true);
    // A predicate that never holds makes this a plain 300 ms wait with the loop running, before
    // the count is read.
    pump_both([] { return false; }, std::chrono::milliseconds(300));
    return files() && files()->numberOfMessages() == 1;
  }, std::chrono::seconds(30));
  if(!arrived)
    for(KsMailboxRef const& mailbox : KsMailboxUUIDs::sharedInstance().allMailboxes())
      std::fprintf(stderr, "Note: mailbox %s\n", mailbox->UUID().toUtf8().constData());
  ASSERT_TRUE(arrived) << "the Files mailbox did not synchronise: " << (files() ? std::to_string(files()->numberOfMessages()) : std::string("no mailbox"));

  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry(), ks::layouts::default_sources());
  window->show_window();
  ASSERT_TRUE(pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2)));
  auto* mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
  ASSERT_TRUE(mailboxes);
  mailboxes->select_mailboxes({ files() });
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  ASSERT_TRUE(pump_both([&] { return list->number_of_collected_body_parts() == 1; }, std::chrono::seconds(5)));
  KsMessageRef const report = list->collected_body_part();
  ASSERT_TRUE(report);
  list->set_selected_body_parts({ report });
  ASSERT_TRUE(pump_both([&] { return list->number_of_selected_body_parts() == 1; }, std::chrono::seconds(2)));
  // Exactly one attachment, which matches the singular in the undo text expected below.
  ASSERT_EQ(KsAttachmentFiles::attachmentPartIDs(report->msgID()).size(), 1u);

  // One message: no question, one undo step.
  ASSERT_TRUE(window->perform("removeAttachments:"));
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Remove Attachment");

  // Kept outside the lambda so the checks after the wait see the last round's result, even after a
  // timeout.
  std::vector<std::string> copies;
  bool const replaced = pump_both([&] {
    KsController::controller()->imap_manager()->synchronize(session().account_url, false, true);
    pump_both([] { return false; }, std::chrono::milliseconds(500));
    copies = removal_copies_on_server(user, "Files", "report@example.org");
    // One copy alone is not enough, as the untouched original is also one; the payload must be
    // gone from it in the same round.
    return copies.size() == 1 && copies[0].find(report_attachment_payload) == std::string::npos;
  }, std::chrono::seconds(45));
  EXPECT_TRUE(replaced) << "doveadm still finds the attachment (" << copies.size() << " copies)";
  ASSERT_EQ(copies.size(), 1u);
  // An empty text would lack the payload too, so the body's sentence shows that the message itself
  // is still there.
  EXPECT_THAT(copies[0], testing::HasSubstr("The report is attached."));
  EXPECT_EQ(copies[0].find(report_attachment_payload), std::string::npos);
}

} // namespace
} // namespace ks::test::e2e
