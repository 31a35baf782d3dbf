// The selection's attachment and sending commands in a messages window:
// opening asks first for documents that could run (by name or by content),
// opens on the main thread and never leaves an execute bit; the commands
// are offered only for messages with attachments; attachments that could
// not be saved or written for opening are said on the window; removing
// attachments asks for several messages and undoes under one name; drafts
// taken back from the queue, and received messages made new drafts.
#include "../grab_style.h"
#include "window_fixture.h"

#include <viewers/message_attachment_commands.h>
#include <viewers/message_selection_controller.h>

#include <toolkit/text_cut.h>

#include <model/attachment_files.h>
#include <model/core_facade.h>
#include <model/pasteboard.h>

#include <accounts/smtp_account_manager.h>
#include <controller/controller.h>
#include <store/database.h>

#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStyle>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

struct launched_t {
  QStringList documents;
  bool on_main_thread = false;
};

std::string attachment_message(std::string const& subject, std::string const& name, std::string const& content)
{
  return "From: bert@example.org\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.org>\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee the file.\n--b\n"
         "Content-Type: application/octet-stream; name=\"" + name + "\"\nContent-Disposition: attachment; filename=\"" + name +
         "\"\n\n" + content + "\n--b--\n";
}

class AttachmentCommands : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    KsAttachmentOpener::set_launch([this](QStringList const& documents, bool) {
      launched.push_back({ documents, QThread::currentThread() == qApp->thread() });
    });
    vez::defaults::remove("KsSuppressRemoveAttachmentsAlert");
    _folder = make_temp_dir("ks-attachments");
  }
  void TearDown() override
  {
    KsAttachmentOpener::set_launch(nullptr);
    KsAttachmentOpener::set_preview_panel(nullptr);
    vez::defaults::remove("KsSuppressRemoveAttachmentsAlert");
    remove_tree(_folder);
    window_test_t::TearDown();
  }
  KsMessageSelectionViewController* choosing(KsMessagesWindowController* window, std::vector<int32_t> const& ids, QString const& filter)
  {
    return select_in_inbox(window, ids, filter);
  }
  QString document(std::string const& name, std::string const& content)
  {
    std::string const file = _folder + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), 0755);
    return QString::fromStdString(file);
  }
  static bool executable(QString const& file)
  {
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 && (st.st_mode & 0111) != 0;
  }

  std::vector<launched_t> launched;

private:
  std::string _folder;
};

// Documents that could run as programs are opened only after the user says
// so, whether their name or their content gives them away; others open at
// once. None keeps an execute bit.
TEST_F(AttachmentCommands, OpeningAsksFirstForDocumentsThatCouldRunByKind)
{
  int32_t const a = add_simple("Open kinds");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = choosing(window, { a }, "subject = 'Open kinds'");
  struct row_t {
    char const* name;
    std::string content;
    bool asks;
  };
  std::vector<row_t> const rows{
    { "notes.txt", "Plain words.\n", false },
    { "photo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false },
    { "report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", false },
    { "launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'echo owned'\n", true },
    { "readme.txt", "[Desktop Entry]\nType=Application\nExec=true\n", true },
    { "install.sh", "echo hi\n", true },
    { "invoice.pdf", "#!/bin/sh\necho owned\n", true },
    { "tool", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16), true },
    { "setup.exe", "MZ\x90\0\x03\0\0\0", true },
    { "macro.py", "print('owned')\n", true },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    QString const file = document(row.name, row.content);
    for(char const* const reply : { "Cancel", "Open" }) {
      launched.clear();
      KsMessageAttachmentCommands::open_documents(*list, { file }, true);
      EXPECT_FALSE(executable(file));
      QMessageBox* const box = sheet_of(window->window());
      if(!row.asks) {
        EXPECT_FALSE(box);
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].documents, QStringList{ file });
        break;
      }
      ASSERT_TRUE(box);
      EXPECT_THAT(box->informativeText().toStdString(), HasSubstr(row.name));
      ASSERT_TRUE(box->defaultButton());
      EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Cancel"));
      EXPECT_TRUE(launched.empty()) << "nothing opens before the answer";
      answer(box, QString::fromLatin1(reply));
      if(std::string(reply) == "Cancel") {
        EXPECT_TRUE(launched.empty());
      } else {
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_TRUE(launched[0].on_main_thread);
      }
    }
  }
}

// From the selection: the attachments are written in the background and
// opened on the main thread, the runnable one only after the question.
TEST_F(AttachmentCommands, OpenAttachmentsWritesInTheBackgroundAndOpensOnTheMainThread)
{
  int32_t const text = add_message(attachment_message("Open text", "list.txt", "milk\neggs"));
  int32_t const runnable = add_message(attachment_message("Open entry", "game.desktop", "[Desktop Entry]\nExec=true"));
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = choosing(window, { text }, "subject = 'Open text'");
  ASSERT_TRUE(window->perform("openAttachments:"));
  ASSERT_TRUE(pump_both([&] { return !launched.empty(); }, std::chrono::seconds(5)));
  ASSERT_EQ(launched[0].documents.size(), 1);
  EXPECT_TRUE(launched[0].documents[0].endsWith(QStringLiteral("list.txt"))) << launched[0].documents[0].toStdString();
  EXPECT_TRUE(launched[0].on_main_thread);

  launched.clear();
  list->set_selected_body_parts({ message(runnable) });
  outline(window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject = 'Open entry')"));
  settle();
  list->set_selected_body_parts({ message(runnable) });
  settle();
  ASSERT_TRUE(window->perform("openAttachments:"));
  ASSERT_TRUE(pump_both([&] { return sheet_of(window->window()) != nullptr; }, std::chrono::seconds(5)));
  EXPECT_TRUE(launched.empty());
  answer(sheet_of(window->window()), QStringLiteral("Open"));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(launched[0].documents[0].endsWith(QStringLiteral("game.desktop")));
  EXPECT_TRUE(launched[0].on_main_thread);
  EXPECT_FALSE(executable(launched[0].documents[0]));

  // With the preview panel in front only its part opens, whatever is selected.
  int32_t const previewed = *KsAttachmentFiles::attachmentPartIDs(text).begin();
  KsAttachmentOpener::set_preview_panel([previewed] { return KsAttachmentOpener::previewing_t{ true, previewed }; });
  outline(window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ 'Open ')"));
  settle();
  list->set_selected_body_parts({ message(text), message(runnable) });
  settle();
  launched.clear();
  ASSERT_TRUE(window->perform("openAttachments:"));
  ASSERT_TRUE(pump_both([&] { return !launched.empty(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(sheet_of(window->window()));
  ASSERT_EQ(launched[0].documents.size(), 1);
  EXPECT_TRUE(launched[0].documents[0].endsWith(QStringLiteral("list.txt")));
  // Previewing nothing opens nothing.
  KsAttachmentOpener::set_preview_panel([] { return KsAttachmentOpener::previewing_t{ true, 0 }; });
  launched.clear();
  ASSERT_TRUE(window->perform("openAttachments:"));
  settle();
  EXPECT_TRUE(launched.empty());
  KsAttachmentOpener::set_preview_panel(nullptr);
}

// Attachments that could not be written for opening (their message's
// folder in the attachment cache cannot be made, here a file stands in its
// place) are said on the window; those that could be written still open.
TEST_F(AttachmentCommands, OpeningAttachmentsThatCannotBeWrittenIsToldOnTheWindow)
{
  int32_t const blocked = add_message(attachment_message("Unopened blocked", "blocked.txt", "b"));
  int32_t const free = add_message(attachment_message("Unopened free", "free.txt", "f"));
  std::string const cache = KsController::database()->get_message_attachment_path(blocked, false);
  ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(cache).parent_path()) ||
    std::filesystem::is_directory(std::filesystem::path(cache).parent_path()));
  std::ofstream(cache) << "not a folder\n";
  KsMessagesWindowController* const window = open();
  struct case_t {
    std::vector<int32_t> ids;
    char const* filter;
    char const* header;
    char const* counted;
    char const* opened;
  } const cases[] = {
    { { blocked }, "subject = 'Unopened blocked'", "The attachment could not be opened", "1 of 1", nullptr },
    { { blocked, free }, "subject ~ 'Unopened '", "Some attachments could not be opened", "1 of 2", "free.txt" },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.header);
    launched.clear();
    choosing(window, c.ids, QString::fromUtf8(c.filter));
    ASSERT_TRUE(window->perform("openAttachments:"));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(pump_both([&] { return (box = sheet_of(window->window())) != nullptr; }, std::chrono::seconds(10)));
    // KS_OPEN_ALERT_GRAB=<folder> writes each sheet as shown (with
    // KS_OPEN_ALERT_GRAB_STYLE=dark in the dark palette).
    if(char const* const grab = std::getenv("KS_OPEN_ALERT_GRAB")) {
      ks::grab::use_style(std::getenv("KS_OPEN_ALERT_GRAB_STYLE"));
      box->style()->unpolish(box);
      box->style()->polish(box);
      box->adjustSize();
      settle();
      EXPECT_TRUE(box->grab().save(QStringLiteral("%1/unopened-%2.png").arg(QString::fromLocal8Bit(grab)).arg(c.ids.size())));
    }
    EXPECT_EQ(box->text(), QString::fromUtf8(c.header));
    EXPECT_TRUE(box->informativeText().contains(QString::fromUtf8(c.counted))) << box->informativeText().toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    answer(box, QStringLiteral("OK"));
    EXPECT_EQ(sheet_of(window->window()), nullptr);
    settle();
    if(!c.opened) {
      EXPECT_TRUE(launched.empty());
      continue;
    }
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_EQ(launched[0].documents.size(), 1);
    EXPECT_TRUE(launched[0].documents[0].endsWith(QString::fromUtf8(c.opened))) << launched[0].documents[0].toStdString();
  }
  std::filesystem::remove(cache);
}

// The attachment commands are offered for one message only when it has
// attachments, and for several without looking.
TEST_F(AttachmentCommands, AttachmentCommandsAreOfferedOnlyWhereThereAreAttachments)
{
  int32_t const plain_a = add_simple("Offer plain A");
  int32_t const plain_b = add_simple("Offer plain B");
  int32_t const with = add_message(attachment_message("Offer with", "a.txt", "a"));
  KsMessagesWindowController* const window = open();
  struct row_t {
    std::vector<int32_t> ids;
    QString filter;
    bool offered;
  };
  for(row_t const& row : std::vector<row_t>{ { { plain_a }, QStringLiteral("subject = 'Offer plain A'"), false },
         { { plain_a, plain_b }, QStringLiteral("subject ~ 'Offer plain'"), true },
         { { with }, QStringLiteral("subject = 'Offer with'"), true } }) {
    SCOPED_TRACE(row.filter.toStdString());
    KsMessageSelectionViewController* const list = choosing(window, row.ids, row.filter);
    for(char const* command : { "saveAttachments:", "saveAttachmentsInDownloads:", "openAttachments:", "removeAttachments:" }) {
      ASSERT_TRUE(list->command(command)) << command;
      EXPECT_EQ(list->command(command)->can(), row.offered) << command;
    }
  }
}

// Saving into a folder writes every attachment in the background and never
// replaces a file: the second copy gets " 2" before its extension.
TEST_F(AttachmentCommands, SavingTwiceIntoOneFolderKeepsBothCopies)
{
  int32_t const with = add_message(attachment_message("Save twice", "minutes.txt", "Agreed."));
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = choosing(window, { with }, "subject = 'Save twice'");
  std::string const folder = make_temp_dir("ks-save-attachments");
  for(int round = 0; round < 2; ++round)
    KsMessageAttachmentCommands::save_attachments_in_folder(*list, QString::fromStdString(folder));
  EXPECT_TRUE(pump_both([&] { return std::filesystem::exists(folder + "/minutes 2.txt"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(std::filesystem::exists(folder + "/minutes.txt"));
  std::ifstream first(folder + "/minutes.txt");
  std::string const text((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 7), "Agreed.");
  settle();
  remove_tree(folder);
}

// Attachments that could not be saved (the folder cannot be made, here a
// file stands where its parent should be) are said on the window, counted
// over all the selected messages; a save that wrote them says nothing.
TEST_F(AttachmentCommands, SavingAttachmentsThatCannotBeWrittenIsToldOnTheWindow)
{
  int32_t const one = add_message(attachment_message("Unsaved one", "one.txt", "1"));
  int32_t const two = add_message(attachment_message("Unsaved two", "two.txt", "2"));
  KsMessagesWindowController* const window = open();
  std::string const base = make_temp_dir("ks-unsaved-attachments");
  std::ofstream(base + "/a-file") << "not a folder\n";
  struct case_t {
    std::string folder;
    bool written;
  } const cases[] = { { base + "/a-file/chosen", false }, { base + "/chosen", true } };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.folder);
    KsMessageSelectionViewController* const list = select_in_inbox(window, { one, two }, QStringLiteral("subject ~ 'Unsaved '"));
    QString const folder = QString::fromStdString(c.folder);
    KsMessageAttachmentCommands::save_attachments_in_folder(*list, folder);
    if(c.written) {
      EXPECT_TRUE(pump_both([&] { return std::filesystem::exists(c.folder + "/one.txt") && std::filesystem::exists(c.folder + "/two.txt"); },
        std::chrono::seconds(10)));
      pump_both([] { return false; }, std::chrono::milliseconds(500));
      EXPECT_EQ(sheet_of(window->window()), nullptr);
      continue;
    }
    QMessageBox* box = nullptr;
    ASSERT_TRUE(pump_both([&] { return (box = sheet_of(window->window())) != nullptr; }, std::chrono::seconds(10)));
    // KS_SAVE_ALERT_GRAB=<file.png> writes the sheet as shown (with
    // KS_SAVE_ALERT_GRAB_STYLE=dark in the dark palette).
    if(char const* const grab = std::getenv("KS_SAVE_ALERT_GRAB")) {
      ks::grab::use_style(std::getenv("KS_SAVE_ALERT_GRAB_STYLE"));
      box->style()->unpolish(box);
      box->style()->polish(box);
      box->adjustSize();
      settle();
      EXPECT_TRUE(box->grab().save(QString::fromLocal8Bit(grab)));
    }
    EXPECT_EQ(box->text(), QStringLiteral("The attachments could not be saved"));
    // As read: a long path is made breakable to wrap inside the box.
    QString const said = vez::toolkit::unbroken_text(box->informativeText());
    EXPECT_TRUE(said.contains(QStringLiteral("2 of 2"))) << said.toStdString();
    EXPECT_TRUE(said.contains(folder)) << said.toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    answer(box, QStringLiteral("OK"));
    EXPECT_EQ(sheet_of(window->window()), nullptr);
  }
  settle();
  remove_tree(base);
}

// Removing: one message goes at once, several after the question; the
// undo step is named with both counts, and undo puts the parts back.
TEST_F(AttachmentCommands, RemovingAttachmentsAsksForSeveralMessagesAndUndoesUnderOneName)
{
  int32_t const one = add_message(attachment_message("Remove one", "one.txt", "first"));
  int32_t const two = add_message(attachment_message("Remove two", "two.txt", "second"));
  int32_t const draft = add_message(attachment_message("Remove draft", "draft.txt", "kept"), "\\Draft");
  KsMessagesWindowController* const window = open();

  // A stripped part stays as a short placeholder that keeps its former fields.
  auto stripped = [&](int32_t id) {
    id_set_t const parts = KsAttachmentFiles::attachmentPartIDs(id);
    return parts.size() == 1 && !message(*parts.begin())->value("removed-content-type").isEmpty();
  };
  KsMessageSelectionViewController* list = choosing(window, { one }, "subject = 'Remove one'");
  ASSERT_EQ(KsAttachmentFiles::attachmentPartIDs(one).size(), 1u);
  ASSERT_TRUE(window->perform("removeAttachments:"));
  settle();
  EXPECT_FALSE(sheet_of(window->window()));
  EXPECT_EQ(window->undo_manager().undo_text(), QStringLiteral("Remove Attachment"));
  EXPECT_TRUE(stripped(one));
  window->undo_manager().undo();
  settle();
  EXPECT_FALSE(stripped(one)) << "undo puts the attachment back";

  list = choosing(window, { one, two, draft }, "subject ~ 'Remove '");
  ASSERT_TRUE(window->perform("removeAttachments:"));
  settle();
  QMessageBox* box = sheet_of(window->window());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), QStringLiteral("Do you want to permanently remove the attachments of 3 messages."));
  answer(box, QStringLiteral("Cancel"));
  EXPECT_FALSE(stripped(two)) << "Cancel changes nothing";

  ASSERT_TRUE(window->perform("removeAttachments:"));
  settle();
  box = sheet_of(window->window());
  ASSERT_TRUE(box);
  answer(box, QStringLiteral("Remove Attachments"));
  EXPECT_EQ(window->undo_manager().undo_text(), QStringLiteral("Remove 2 Attachments From 2 Messages"));
  EXPECT_TRUE(stripped(one));
  EXPECT_TRUE(stripped(two));
  EXPECT_FALSE(stripped(draft)) << "drafts keep their attachments";
  (void)list;
}

// The answer is about the messages the question counted: the selection
// that moved on while the question was open (another client took one of
// them, the next message was selected) loses nothing.
TEST_F(AttachmentCommands, RemovingAttachmentsTakesTheMessagesItAskedAbout)
{
  int32_t const one = add_message(attachment_message("Asked one", "one.txt", "first"));
  int32_t const two = add_message(attachment_message("Asked two", "two.txt", "second"));
  int32_t const next = add_message(attachment_message("Asked next", "next.txt", "third"));
  KsMessagesWindowController* const window = open();
  auto stripped = [&](int32_t id) {
    id_set_t const parts = KsAttachmentFiles::attachmentPartIDs(id);
    return parts.size() == 1 && !message(*parts.begin())->value("removed-content-type").isEmpty();
  };
  KsMessageSelectionViewController* const list = choosing(window, { one, two }, "subject ~ 'Asked '");
  ASSERT_TRUE(window->perform("removeAttachments:"));
  settle();
  QMessageBox* const box = sheet_of(window->window());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), QStringLiteral("Do you want to permanently remove the attachments of 2 messages."));
  {
    database::coalesce_t const scope(store(), "test");
    store().delete_messages_with_delay({ one });
  }
  settle();
  list->set_selected_body_part_ids({ next });
  settle();
  answer(box, QStringLiteral("Remove Attachments"));
  settle();
  EXPECT_TRUE(stripped(two));
  EXPECT_FALSE(stripped(next)) << "never asked about";
  EXPECT_EQ(window->undo_manager().undo_text(), QStringLiteral("Remove Attachment"));
}

// "Send" on a message queued for now takes it back as a draft (its menu
// title says "Cancel Send"); on a received message it makes a new draft.
TEST_F(AttachmentCommands, SendTakesAQueuedMessageBackAndEditsAReceivedOneAsNew)
{
  int32_t const queued = add_simple("Send queued");
  message(queued)->setStringForHeader(QStringLiteral("smtp://anna%40example.com@mail.example.com"), QStringLiteral("#relay"));
  int32_t const received = add_simple("Send received", "\\Seen");
  KsMessagesWindowController* const window = open();

  KsMessageSelectionViewController* list = choosing(window, { queued }, "subject = 'Send queued'");
  // While the queue sends it, it cannot be taken back.
  auto const smtp = std::dynamic_pointer_cast<ks::smtp_account_manager_t>(KsController::controller()->smtp_account_manager);
  ASSERT_TRUE(smtp);
  smtp->sending.insert(queued);
  EXPECT_TRUE(window->perform("send:"));
  smtp->sending.erase(queued);
  EXPECT_TRUE(message(queued)->isPending());
  EXPECT_TRUE(delegate.opened.empty());
  ASSERT_TRUE(list->command("send:"));
  EXPECT_TRUE(list->command("send:")->can());
  EXPECT_EQ(list->command("send:")->menu_title(), QStringLiteral("Cancel Send"));
  ASSERT_TRUE(window->perform("send:"));
  EXPECT_FALSE(message(queued)->isPending());
  EXPECT_TRUE(message(queued)->isDraft());
  EXPECT_FALSE(KsController::controller()->save_pending()) << "taken back on the disk, not only in memory";
  ASSERT_EQ(delegate.opened, std::vector<int32_t>{ queued });

  list = choosing(window, { received }, "subject = 'Send received'");
  EXPECT_EQ(list->command("send:")->menu_title(), QStringLiteral("Send"));
  ASSERT_TRUE(window->perform("send:"));
  ASSERT_TRUE(pump_both([&] { return delegate.opened.size() == 2; }, std::chrono::seconds(5)));
  KsMessageRef const draft = message(delegate.opened.back());
  EXPECT_NE(draft->msgID(), received);
  EXPECT_TRUE(draft->isDraft());
  EXPECT_EQ(draft->value(QStringLiteral("subject")), QStringLiteral("Send received"));

  // Drafts of this program go to the delegate's sending, with the mailbox
  // their parents move to.
  int32_t const mine = add_message("From: anna@example.com\nSubject: Send mine\nX-Mailer: Kestrion 1.0\nMessage-ID: <mine@example.com>\n\nDraft.\n",
    "\\Draft");
  list = choosing(window, { mine }, "subject = 'Send mine'");
  ASSERT_TRUE(message(mine)->isKestrionDraft());
  ASSERT_TRUE(window->perform("sendAndArchiveParent:"));
  ASSERT_TRUE(window->perform("sendNow:"));
  ASSERT_EQ(delegate.sent.size(), 2u);
  EXPECT_EQ(delegate.sent[0].ids, std::vector<int32_t>{ mine });
  EXPECT_EQ(delegate.sent[0].mailbox, QStringLiteral("archive"));
  EXPECT_TRUE(delegate.sent[1].mailbox.isEmpty());
  // "Send" outside a composer opens the draft instead.
  size_t const opened_before = delegate.opened.size();
  ASSERT_TRUE(window->perform("send:"));
  ASSERT_EQ(delegate.opened.size(), opened_before + 1);
  EXPECT_EQ(delegate.opened.back(), mine);
  EXPECT_EQ(delegate.sent.size(), 2u);
}

// Drafts the core cannot queue (their account has no outgoing server) are
// not sent: the window says so, per message, instead of looking as if they
// went.
TEST_F(AttachmentCommands, DraftsThatCannotBeQueuedAreToldOnTheirWindow)
{
  auto draft = [](std::string const& subject) {
    return add_message("From: anna@example.com\nSubject: " + subject + "\nX-Mailer: Kestrion 1.0\nMessage-ID: <" + subject +
      "@example.com>\n\nDraft.\n", "\\Draft");
  };
  int32_t const one = draft("Unsendable one");
  int32_t const two = draft("Unsendable two");
  KsMessagesWindowController* const window = open();
  // The application's own sending, as the program runs it.
  KsApplicationDelegate::set_shared(nullptr);
  struct case_t {
    std::vector<int32_t> ids;
    char const* filter;
    char const* header;
  } const cases[] = {
    { { one }, "subject = 'Unsendable one'", "The message “Unsendable one” was not sent" },
    { { one, two }, "subject ~ 'Unsendable '", "2 messages were not sent" },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.header);
    for(int32_t id : c.ids)
      message(id)->setDraftState(true);
    choosing(window, c.ids, QString::fromUtf8(c.filter));
    ASSERT_TRUE(window->perform("sendNow:"));
    QMessageBox* const box = sheet_of(window->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QString::fromUtf8(c.header));
    QString const said = box->informativeText();
    EXPECT_EQ(said.count(QStringLiteral("No outgoing server is set up for the account")), static_cast<int>(c.ids.size()))
      << said.toStdString();
    if(c.ids.size() > 1)
      EXPECT_TRUE(said.contains(QStringLiteral("“Unsendable two”"))) << said.toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // KS_SEND_ALERT_GRAB=<folder> writes each sheet as shown (with
    // KS_SEND_ALERT_GRAB_STYLE=dark in the dark palette).
    if(char const* const folder = std::getenv("KS_SEND_ALERT_GRAB")) {
      ks::grab::use_style(std::getenv("KS_SEND_ALERT_GRAB_STYLE"));
      box->style()->unpolish(box);
      box->style()->polish(box);
      box->adjustSize();
      settle();
      EXPECT_TRUE(box->grab().save(QStringLiteral("%1/not-sent-%2.png").arg(QString::fromLocal8Bit(folder)).arg(c.ids.size())));
    }
    answer(box, QStringLiteral("OK"));
    EXPECT_EQ(sheet_of(window->window()), nullptr);
    for(int32_t id : c.ids)
      EXPECT_FALSE(message(id)->isPending());
  }
  KsApplicationDelegate::set_shared(&delegate);
}

// Standard-mailbox moves and copies of the selection: "toggleJunk" goes
// into the junk mailbox unless all are there already, copies are copies,
// and the clipboard gets the selected messages.
TEST_F(AttachmentCommands, StandardMailboxMovesAndCopiesTakeTheSelection)
{
  int32_t const a = add_simple("Standard A");
  int32_t const b = add_simple("Standard B");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = choosing(window, { a, b }, "subject ~ 'Standard '");
  EXPECT_EQ(KsMessageAttachmentCommands::toggle_junk_mailbox_menu_title(*list), QStringLiteral("Move to Junk"));
  EXPECT_TRUE(KsMessageAttachmentCommands::can_archive(*list));
  EXPECT_TRUE(KsMessageAttachmentCommands::can_move_to_junk(*list));

  KsMessageAttachmentCommands::copy_to_standard_mailbox(*list, QStringLiteral("archive"));
  ASSERT_EQ(delegate.moves.size(), 1u);
  EXPECT_EQ(delegate.moves[0].ids, (std::vector<int32_t>{ a, b }));
  EXPECT_EQ(delegate.moves[0].destination, QStringLiteral("archive"));
  EXPECT_TRUE(delegate.moves[0].copy);

  KsMessageAttachmentCommands::move_to_standard_mailbox(*list, QStringLiteral("toggleJunk"));
  ASSERT_EQ(delegate.moves.size(), 2u);
  EXPECT_EQ(delegate.moves[1].destination, QStringLiteral("junk"));
  EXPECT_FALSE(delegate.moves[1].copy);
  window->undo_manager().undo();
  settle();

  list->set_selected_body_parts({ message(a), message(b) });
  settle();
  ASSERT_TRUE(window->perform("copyAsLink:"));
  QMimeData const* const data = QApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(KsPasteboard::messagesFromMimeData(*data), (KsMessages{ message(a), message(b) }));
}

} // namespace
} // namespace ks::test
