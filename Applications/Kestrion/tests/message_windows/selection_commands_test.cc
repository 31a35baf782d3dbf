// The selection controller's commands in a messages window: the reply
// family, forwards and redirections made by the real core and opened by the
// recording delegate, the questions on the way (replying to all, digests),
// detaching an embedded message, and the desktop's counterparts of the
// other platform's file manager and mail application.
#include "window_fixture.h"

#include <viewers/message_selection_controller.h>

#include <model/message_actions.h>
#include <model/query_text.h>

#include <toolkit/file_manager.h>

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

// The tests share one pattern: store messages, open a window, select by filter, perform a command
// by name, then see what the recording delegate was asked to open. Its list grows through a test
// unless the test clears it, so the counts given to opened() are running totals, not new openings
// per command.
class SelectionCommands : public window_test_t {
protected:
  // The filter must match exactly the given ids; a filter that also catches a draft or another
  // message shows up here as a wrong count. The check is an EXPECT because gtest's fatal
  // assertions need a function returning void, so after a mismatch the test goes on with the
  // returned controller.
  KsMessageSelectionViewController* list_selecting(KsMessagesWindowController* window, std::vector<int32_t> const& ids,
    QString const& filter)
  {
    KsMessageSelectionViewController* const list = select_in_inbox(window, ids, filter);
    EXPECT_EQ(list->number_of_collected_body_parts(), ids.size()) << filter.toStdString();
    return list;
  }
  static id_set_t all_ids()
  {
    // The query object is made on the first call and then reused, while its ids are asked for
    // again each time. The detach test depends on that when it compares the sizes before and after
    // a command.
    static KsQuery::Ref const all = KsQuery::queryWithNameAndQueryString(QStringLiteral("allMessages"), QStringLiteral("$Msgs"));
    return all->bodyPartIDs();
  }
  // Pumps until the running total is reached, for at most five seconds. More openings than asked
  // for also satisfy it, so tests that need an exact result compare delegate.opened itself.
  bool opened(size_t count) { return pump_both([&] { return delegate.opened.size() >= count; }, std::chrono::seconds(5)); }

  static std::string digest_text(std::string const& name)
  {
    return "From: list@example.org\nSubject: " + name + "\nMessage-ID: <" + name + "@example.org>\nMIME-Version: 1.0\n"
           "Content-Type: multipart/digest; boundary=\"b\"\n\n--b\n\nFrom: ada@example.org\nSubject: Inner of " + name +
           "\nMessage-ID: <inner-" + name + "@example.org>\n\nInner.\n--b--\n";
  }
};

TEST_F(SelectionCommands, ReplyFamilyMakesMessagesThroughTheCoreAndOpensThem)
{
  int32_t const original = add_message("From: bert@example.org\nTo: anna@example.com\nSubject: Question\nMessage-ID: <question@example.org>\n\nWell?\n");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = list_selecting(window, { original }, "subject = 'Question'");
  ASSERT_TRUE(list->command("replySender:"));
  EXPECT_TRUE(list->command("replySender:")->can());

  // A true result from perform does not show that anything was made: detachMessage: on a top-level
  // message also returns true and changes nothing. The effect is therefore checked separately
  // after each command.
  ASSERT_TRUE(window->perform("replySender:"));
  // Fatal on purpose, since back() on an empty vector is undefined.
  ASSERT_TRUE(opened(1));
  KsMessageRef const reply = message(delegate.opened.back());
  EXPECT_EQ(reply->value("in-reply-to").toStdString(), "<question@example.org>");
  EXPECT_THAT(reply->value("to").toStdString(), HasSubstr("bert@example.org"));

  // No one else in Cc: "reply" answers all without asking.
  ASSERT_TRUE(window->perform("reply:"));
  ASSERT_TRUE(opened(2));
  EXPECT_EQ(list->open_sheet(), nullptr);

  ASSERT_TRUE(window->perform("forwardMessage:"));
  ASSERT_TRUE(opened(3));
  EXPECT_THAT(message(delegate.opened.back())->value("subject").toStdString(), HasSubstr("Question"));
  ASSERT_TRUE(window->perform("forwardAsAttachment:"));
  ASSERT_TRUE(opened(4));
  ASSERT_TRUE(window->perform("redirectMessage:"));
  ASSERT_TRUE(opened(5));

  // The recipient is given directly instead of being taken from the original, so only Carl may
  // appear and Cc has to stay empty.
  list->reply_to(QStringLiteral("carl@example.net"), QStringLiteral("Carl"));
  ASSERT_TRUE(opened(6));
  EXPECT_THAT(message(delegate.opened.back())->value("to").toStdString(), HasSubstr("carl@example.net"));
  EXPECT_EQ(message(delegate.opened.back())->value("cc").toStdString(), "");

  // A text selected in the message viewer is kept for the reply and let go after it.
  std::vector<std::string> quoting;
  window->register_command("storeSelectedString:", { [&] { quoting.push_back("store"); }, {}, {}, {} });
  window->register_command("clearSelectedString:", { [&] { quoting.push_back("clear"); }, {}, {}, {} });
  ASSERT_TRUE(window->perform("replySender:"));
  ASSERT_TRUE(opened(7));
  EXPECT_EQ(quoting, (std::vector<std::string>{ "store", "clear" }));

  // Opening goes to the delegate; the menu title counts.
  EXPECT_EQ(list->open_messages_menu_title().toStdString(), "Open Message");
  // Emptied so that the whole list can be compared: the id handed over must be the selected
  // message itself, not a new one.
  delegate.opened.clear();
  ASSERT_TRUE(window->perform("openMessages:"));
  EXPECT_EQ(delegate.opened, std::vector<int32_t>{ original });
}

TEST_F(SelectionCommands, ReplyToAllAsksWithTheFirstThreeRecipients)
{
  // Five Cc recipients are two more than the question lists: c1 to c3 are named, and c4 and c5
  // become "and 2 more."
  int32_t const original = add_message(
    "From: bert@example.org\nTo: anna@example.com\nCc: c1@example.org, c2@example.org, c3@example.org, c4@example.org, c5@example.org\n"
    "Subject: Meeting\nMessage-ID: <meeting@example.org>\n\nAll of you.\n");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = list_selecting(window, { original }, "subject = 'Meeting'");
  ASSERT_TRUE(window->perform("reply:"));
  settle();
  // The cast gives null both when no sheet is open and when the sheet is not a message box, so the
  // assertion after it covers both cases.
  auto* box = qobject_cast<QMessageBox*>(list->open_sheet());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Reply to All Recipients?");
  std::string const text = box->informativeText().toStdString();
  EXPECT_THAT(text, HasSubstr("\tc1@example.org\n\tc2@example.org\n\tc3@example.org\nand 2 more."));
  EXPECT_THAT(text, testing::Not(HasSubstr("c4@example.org")));
  // The default button is the narrower choice, so accepting the question unread answers the sender
  // alone; the empty Cc below confirms what "Reply" does.
  EXPECT_EQ(box->defaultButton()->text().toStdString(), "Reply");
  answer(box, "Reply");
  ASSERT_TRUE(opened(1));
  KsMessageRef const reply = message(delegate.opened.back());
  EXPECT_EQ(reply->value("cc").toStdString(), "");

  // Cancel makes nothing.
  ASSERT_TRUE(window->perform("reply:"));
  settle();
  answer(qobject_cast<QMessageBox*>(list->open_sheet()), "Cancel");
  settle();
  // Still the one reply from the first round.
  EXPECT_EQ(delegate.opened.size(), 1u);
}

TEST_F(SelectionCommands, SuppressedDigestWarningProceedsAsContinue)
{
  int32_t const digest = add_message(digest_text("weekly"));
  // Checks the premise first: if the core did not take this message for a digest, a missing
  // question below would wrongly point at the controller.
  ASSERT_TRUE(message(digest)->isDigest());
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = list_selecting(window, { digest }, "subject = 'weekly'");

  // Asked: "Cancel" ends the command.
  ASSERT_TRUE(window->perform("replySender:"));
  settle();
  auto* box = qobject_cast<QMessageBox*>(list->open_sheet());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Do you want to act on the entire message?");
  answer(box, "Cancel");
  EXPECT_TRUE(delegate.opened.empty());

  // Suppressed ("Continue" with the box ticked): no question, the reply is made.
  ASSERT_TRUE(window->perform("replySender:"));
  settle();
  // The last argument ticks the box, which is what stores the default read below. The earlier
  // "Cancel" left it unticked, so the question came a second time.
  answer(qobject_cast<QMessageBox*>(list->open_sheet()), "Continue", true);
  ASSERT_TRUE(opened(1));
  EXPECT_TRUE(vez::defaults::get_bool("KsSuppressDigestWarning"));
  ASSERT_TRUE(window->perform("replySender:"));
  settle();
  EXPECT_EQ(list->open_sheet(), nullptr);
  ASSERT_TRUE(opened(2));
}

TEST_F(SelectionCommands, AnExistingDraftReplyIsOfferedFirst)
{
  int32_t const original = add_message("From: bert@example.org\nTo: anna@example.com\nSubject: Offer\nMessage-ID: <offer@example.org>\n\nSo?\n");
  // In-Reply-To repeats the original's Message-ID, which ties the draft to it. The subject "Re:
  // Offer" serves the alias below and keeps the draft out of the selection, whose filter wants
  // exactly 'Offer'.
  int32_t const draft = add_message("From: anna@example.com\nTo: bert@example.org\nSubject: Re: Offer\nIn-Reply-To: <offer@example.org>\n"
    "Message-ID: <draft-offer@example.com>\n\nDraft.\n", "\\Draft");
  // The drafts of this test stand for the Drafts mailbox.
  KsQueryText::setAlias("Drafts", "$Msgs.filter(subject = 'Re: Offer')", "the test");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = list_selecting(window, { original }, "subject = 'Offer'");

  ASSERT_TRUE(window->perform("replySender:"));
  settle();
  auto* box = qobject_cast<QMessageBox*>(list->open_sheet());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), "Open composer with existing draft?");
  ASSERT_TRUE(box->checkBox());
  EXPECT_EQ(box->checkBox()->text().toStdString(), "Always open an existing draft if possible");
  answer(box, "Use Existing Draft", true);
  EXPECT_EQ(delegate.opened, std::vector<int32_t>{ draft });
  EXPECT_TRUE(vez::defaults::get_bool("KsSuppressReuseDraftAlert"));

  // Remembered: the draft opens without a question, and no reply is made.
  ASSERT_TRUE(window->perform("replySender:"));
  settle();
  EXPECT_EQ(list->open_sheet(), nullptr);
  EXPECT_EQ(delegate.opened, (std::vector<int32_t>{ draft, draft }));
  // Without this the next command would open the draft silently again, and there would be no sheet
  // to answer.
  vez::defaults::remove("KsSuppressReuseDraftAlert");

  // "Create New Reply" makes one; forwards never look for a draft.
  ASSERT_TRUE(window->perform("replySender:"));
  settle();
  answer(qobject_cast<QMessageBox*>(list->open_sheet()), "Create New Reply");
  // Two openings of the draft plus the new reply make three.
  ASSERT_TRUE(opened(3));
  EXPECT_NE(delegate.opened.back(), draft);
  ASSERT_TRUE(window->perform("forwardMessage:"));
  settle();
  EXPECT_EQ(list->open_sheet(), nullptr);
  ASSERT_TRUE(opened(4));
  // The alias is set through a static function and not on this window, so it is pointed at the
  // empty set before the test ends.
  KsQueryText::setAlias("Drafts", "$EmptySet", "the test");
}

TEST_F(SelectionCommands, DetachMakesAStandAloneCopyOfAnEmbeddedMessage)
{
  // Multipart/mixed rather than a digest, so the embedded message is one part beside a text. The
  // flag is set on the outer message only, to be looked for on the copy later.
  int32_t const digest = add_message("From: list@example.org\nSubject: monthly\nMessage-ID: <monthly@example.org>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee below.\n--b\n"
    "Content-Type: message/rfc822\n\nFrom: ada@example.org\nSubject: Inner of monthly\nMessage-ID: <inner-monthly@example.org>\n\nInner.\n--b--\n",
    "\\Flagged");
  // A depth-first search that returns the first match or null, so the test need not know how deep
  // the core places the embedded message. It is a std::function because the lambda has to call
  // itself.
  std::function<KsMessageRef(KsMessageRef const&)> find_inner = [&](KsMessageRef const& part) -> KsMessageRef {
    for(KsMessageRef const& child : part->subParts()) {
      if(child->value("message-id") == "<inner-monthly@example.org>")
        return child;
      if(KsMessageRef found = find_inner(child))
        return found;
    }
    return nullptr;
  };
  KsMessageRef const inner = find_inner(message(digest));
  ASSERT_TRUE(inner);
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = list_selecting(window, { digest }, "subject ~ 'monthly'");

  // A top-level message is not embedded: nothing happens.
  size_t const before = all_ids().size();
  ASSERT_TRUE(window->perform("detachMessage:"));
  EXPECT_EQ(all_ids().size(), before);

  // The selection stays on the digest; the context message is what points the command at the inner
  // part. It is taken back before settle(), so the command must have picked its message by the
  // time perform returns.
  list->set_context_message(inner);
  ASSERT_TRUE(window->perform("detachMessage:"));
  list->set_context_message(nullptr);
  settle();
  ASSERT_EQ(all_ids().size(), before + 1);
  // Takes the last id in the set for the new message, which relies on later messages getting
  // higher ids.
  int32_t const detached = *std::prev(all_ids().end());
  EXPECT_EQ(message(detached)->value("subject").toStdString(), "Inner of monthly");
  EXPECT_EQ(store().get_header_string(detached, "#source"), model_inbox);
  // The inner message's text carries no flag, so this one must come from the message that
  // contained it.
  EXPECT_TRUE(KsMessageActions::flagState(*message(detached), "\\Flagged"));
}

TEST_F(SelectionCommands, FileManagerStandsForTheOtherPlatformsAndItsMailApplicationHasNone)
{
  int32_t const original = add_simple("file-manager");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = list_selecting(window, { original }, "subject = 'file-manager'");
  // The other platform's mail application has no counterpart: no command.
  EXPECT_EQ(list->command("openInAppleMail:"), nullptr);
  EXPECT_EQ(window->target_for("openInAppleMail:"), nullptr);
  ASSERT_TRUE(list->command("showInFinder:"));
  EXPECT_TRUE(list->command("showInFinder:")->can());

  // Without a file manager on the bus, the message's folder opens.
  std::vector<std::string> folders;
  // Records the request and reports success, so no real folder window opens during the test.
  vez::toolkit::set_folder_opener([&](std::string const& folder) {
    folders.push_back(folder);
    return true;
  });
  std::string const folder = make_temp_dir("ks-file-manager");
  QString const path = QString::fromStdString(folder + "/message.eml");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before it is shown.
  std::ofstream(path.toStdString()) << "Subject: file-manager\n\nHello.\n";
  vez::toolkit::shown_in_t const shown = vez::toolkit::show_in_file_manager(path.toStdString());
  // Reset before the assertions, because the opener refers to a local vector and a fatal failure
  // would leave the test early.
  vez::toolkit::set_folder_opener({});
  // The outcome depends on the machine: where a file manager answers, the folder opener has
  // nothing to record, so these checks apply only to the fallback.
  if(shown != vez::toolkit::shown_in_t::file_manager) {
    EXPECT_EQ(shown, vez::toolkit::shown_in_t::folder);
    ASSERT_EQ(folders.size(), 1u);
    // The opener receives the parent directory as a file URL, not as a path and not with the
    // file's name.
    EXPECT_EQ(folders.front(), QUrl::fromLocalFile(QFileInfo(path).absolutePath()).toString().toStdString());
  }
  EXPECT_EQ(vez::toolkit::show_in_file_manager("/nonexistent/file.eml"), vez::toolkit::shown_in_t::nothing);
  remove_tree(folder);
}

TEST_F(SelectionCommands, ReplyCommandsPassTheViewerByInAComposer)
{
  int32_t const original = add_simple("composer-reply");
  KsMessagesWindowController* const window = open(standard_layout(), "composer");
  KsMessageSelectionViewController* const list = list_selecting(window, { original }, "subject = 'composer-reply'");
  // The same list still answers for forwarding, so it is the reply commands that are withheld in a
  // composer, not the controller as a whole.
  EXPECT_EQ(list->target_for("reply:"), nullptr);
  EXPECT_EQ(list->target_for("replyAll:"), nullptr);
  EXPECT_EQ(list->target_for("forwardMessage:"), list);
  // Called directly, past the lookup of a target, to show that the method itself also makes
  // nothing here. Since no opening is expected there is no count to wait for, hence settle().
  list->reply();
  settle();
  EXPECT_TRUE(delegate.opened.empty());
}

} // namespace
} // namespace ks::test
