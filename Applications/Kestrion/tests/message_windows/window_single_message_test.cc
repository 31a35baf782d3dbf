// (Named to run after the list viewer's tests: a painted list makes the
// shared mailbox tree.)
// The single-message window from the shipped layout and toolbar as a remote
// control of the mailbox window it was opened from: next, previous and the
// moves act on that window's list, and the window follows the list. On its
// own, a move acts on its message and closes it.
#include "window_fixture.h"

#include <viewers/action_sequence.h>

#include <viewers/message_list_view_controller.h>
#include <viewers/single_message_window_controller.h>

#include <message_list/message_list.h>

#include <toolkit/toolbar_controller.h>

#include "../grab_style.h"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;

// The cases drive a second window through its commands and keys, then compare the message it shows
// with the one selected in the mailbox window's list. SetUp fills the mailbox window with four
// messages and must finish before open_message_window, which reads the rows and passes that window
// on as the related one. Commands and selections take effect across the event loop, so the checks
// come after settle(). Moves are read from the fixture's delegate, which records their ids and
// destination, and undo is checked on the mailbox window's manager.
plist::dictionary_t remote_layout()
{
  // SetUp looks the list up by the identifier "mainOutline", so the name here and the one there
  // must change together.
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

// googletest builds a new object of this class for each case, so the pointers are set afresh by
// SetUp, while the two static counters run on from case to case.
class SingleMessageWindow : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    struct sample_t {
      char const* from;
      char const* subject;
      char const* date;
    };
    // The case number goes into each subject in parentheses, so the filter below can tell these
    // four messages from those of earlier cases.
    for(sample_t const& sample : { sample_t{ "Marta Olsen <marta@example.com>", "Remote: quarterly figures", "Mon, 14 Dec 2026 09:12:00 +0000" },
           sample_t{ "Jonas Weber <jonas@example.org>", "Remote: lunch on Friday?", "Tue, 15 Dec 2026 12:40:00 +0000" },
           sample_t{ "Priya Raman <priya@example.net>", "Remote: garden plans", "Wed, 16 Dec 2026 18:05:00 +0000" },
           sample_t{ "Box Office <tickets@example.com>", "Remote: tickets for the concert", "Thu, 17 Dec 2026 08:30:00 +0000" } })
      add_message(std::string("From: ") + sample.from + "\nTo: Anna <anna@example.com>\nSubject: " + sample.subject + " (" +
        std::to_string(cases) + ")\nDate: " + sample.date + "\nMessage-ID: <remote-" + std::to_string(++made) + "@example.com>\n\nHello.\n");
    mailbox = open(remote_layout());
    list = dynamic_cast<KsMessageListViewController*>(mailbox->view_controller_for_identifier("mainOutline"));
    ASSERT_TRUE(list);
    inbox = KsMailbox::mailboxWithName(QStringLiteral("Inbox"));
    inbox->setUUID(QStringLiteral("REMOTE-INBOX"));
    // The messages of this case only: the store outlives the case.
    outline(mailbox)->select_nodes({ inbox }, QStringLiteral("$Msgs.filter(subject ~ '(%1)')").arg(cases++));
    // Waiting ends as soon as the four rows are there, or after three seconds. The assertion that
    // follows stops the case if they never came, because the cases index rows 0 to 3 without
    // checking.
    pump_both([&] { return rows().size() == 4; }, std::chrono::seconds(3));
    ASSERT_EQ(rows().size(), 4u);
  }
  void TearDown() override
  {
    window_test_t::TearDown();
    inbox->setUUID(QString());
  }

  // Returns a copy in row order. A caller that needs the order from before a move must keep its
  // own copy, because another call reads the model again.
  std::vector<int32_t> rows() const { return list->message_list()->model()->messageIDs(); }
  // Gives 0 both when nothing is selected and when several are, so a match with a row's id also
  // shows that the selection is that single one.
  int32_t list_selection() const
  {
    id_set_t const& ids = list->selected_body_part_ids();
    return ids.size() == 1 ? *ids.begin() : 0;
  }
  // Gives 0 when the window shows no message, so the checks need not test for null themselves.
  static int32_t shown(KsMessagesWindowController* window)
  {
    KsMessageRef const message = window->selected_message();
    return message ? message->msgID() : 0;
  }
  // A single-message window from the shipped files showing the row's
  // message, opened from the mailbox window (or from none).
  KsSingleMessageWindowController* open_message_window(int row, bool related = true)
  {
    // The list is put on the row first, because the new window steers the list only while both are
    // on the same message.
    list->set_selected_body_part_ids({ rows()[size_t(row)] });
    settle();
    // This local pointer hides the static counter of the same name for the rest of the function.
    // It is null if the factory made another kind of window, and the cases assert on that.
    auto* made = dynamic_cast<KsSingleMessageWindowController*>(
      KsNewMessagesWindowController({ { "layoutType", "message" } }, KsViewerRegistry::standard(), ks::layouts::default_sources()));
    if(!made)
      return nullptr;
    if(related)
      made->set_related_window_controller(mailbox);
    adopt(made);
    made->select_messages({ KsMessagesManager::sharedInstance().messageForMsgID(rows()[size_t(row)]) }, false);
    settle();
    return made;
  }
  // False when no target takes the command or the target does not know it. A command without a can
  // function counts as enabled; otherwise its answer decides.
  bool enabled(KsMessagesWindowController* window, std::string const& command)
  {
    VezCommandTarget* const target = window->target_for(command);
    VezCommandTarget::command_t const* found = target ? target->command(command) : nullptr;
    return found && (!found->can || found->can());
  }

  KsMessagesWindowController* mailbox = nullptr;
  KsMessageListViewController* list = nullptr;
  KsMailboxRef inbox;

private:
  // Raised only after the filter has used it: the first case writes "(0)" into its subjects,
  // filters on 0 and leaves 1 for the next. As an ordinary member it would start at 0 every time.
  static inline int cases = 0;
  // Keeps the Message-IDs distinct in a store that outlives the case: the first case makes
  // remote-1 to remote-4, the second remote-5 to remote-8.
  static inline int made = 0;
};

TEST_F(SingleMessageWindow, TheShippedWindowBuildsWithItsToolbar)
{
  KsSingleMessageWindowController* const single = open_message_window(0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->alerts_shown(), 0);
  EXPECT_EQ(single->layout_filename(), "default.plist");
  ASSERT_TRUE(single->message_view_controller()) << "the shipped layout has the message view";
  ASSERT_TRUE(single->toolbar_controller());
  EXPECT_THAT(single->toolbar_controller()->default_identifiers(), testing::Contains("deleteMessages"));
  plist::dictionary_t const& catalogue = VezToolbarItemsManager::sharedInstance().toolbar_items();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Identifiers beginning with NSToolbar need no entry in the catalogue.
  for(std::string const& identifier : single->toolbar_controller()->allowed_identifiers())
    if(identifier.rfind("NSToolbar", 0) != 0)
      EXPECT_TRUE(catalogue.count(identifier)) << identifier;
  EXPECT_EQ(shown(single), rows()[0]);
  EXPECT_THAT(title(single), testing::HasSubstr("Remote:"));
  // Qt keeps this per window, so the answer does not depend on which window is active on the
  // desktop.
  QWidget* const focus = single->window()->focusWidget();
  EXPECT_EQ(focus, single->message_view_controller()->view()) << "the message takes the focus, not the first toolbar button: "
                                                               << (focus ? focus->metaObject()->className() : "none");
}

TEST_F(SingleMessageWindow, NavigationActsOnTheListAndTheWindowFollows)
{
  KsSingleMessageWindowController* const single = open_message_window(1);
  ASSERT_TRUE(single);
  struct step_t {
    char const* command;
    bool enabled;
    int row;  // selected in the list, and shown, afterwards
  };
  // Each step starts where the one before ended, so their order matters: from row 1 to 2, 3, 3, 2,
  // 1, 0 and 0.
  step_t const steps[] = {
    { "nextMessage:", true, 2 },
    { "selectNextMessageRow:", true, 3 },
    { "nextMessage:", false, 3 },  // the last row
    { "previousMessage:", true, 2 },
    { "selectPreviousMessageRow:", true, 1 },
    { "previousMessage:", true, 0 },
    { "previousMessage:", false, 0 },  // the first row
  };
  for(step_t const& step : steps) {
    EXPECT_EQ(enabled(single, step.command), step.enabled) << step.command << " to row " << step.row;
    // Performed even when the command is disabled, to show that it then leaves both the list and
    // the window where they were.
    single->perform(step.command);
    settle();
    EXPECT_EQ(list_selection(), rows()[size_t(step.row)]) << step.command << " to row " << step.row;
    EXPECT_EQ(shown(single), rows()[size_t(step.row)]) << step.command << " to row " << step.row;
  }
  // The keys: Ctrl+Down and Ctrl+Up.
  QTest::keyClick(single->message_view_controller()->view(), Qt::Key_Down, Qt::ControlModifier);
  settle();
  EXPECT_EQ(shown(single), rows()[1]) << "Ctrl+Down";
  EXPECT_EQ(list_selection(), rows()[1]) << "Ctrl+Down";
  QTest::keyClick(single->message_view_controller()->view(), Qt::Key_Up, Qt::ControlModifier);
  settle();
  EXPECT_EQ(shown(single), rows()[0]) << "Ctrl+Up";

  std::string const subject = KsMessagesManager::sharedInstance().messageForMsgID(rows()[0])->value("subject").toStdString();
  EXPECT_THAT(title(single), testing::HasSubstr(subject)) << "the title follows";
  EXPECT_EQ(inbox->recentlySelectedMessage ? inbox->recentlySelectedMessage->msgID() : 0, rows()[0]) << "the mailbox remembers it";

  // The mailbox window shows another message: the window no longer steers it.
  list->set_selected_body_part_ids({ rows()[3] });
  settle();
  EXPECT_FALSE(enabled(single, "nextMessage:"));
  EXPECT_FALSE(enabled(single, "previousMessage:"));
  // Called directly instead of through perform, so the window's own action must also leave the
  // list on row 3.
  single->do_related_window_action("previousMessage:");
  settle();
  EXPECT_EQ(list_selection(), rows()[3]);
  EXPECT_EQ(shown(single), rows()[0]);
}

TEST_F(SingleMessageWindow, NewerMessagesActOnTheListUnlessMovesCloseTheWindow)
{
  KsSingleMessageWindowController* const single = open_message_window(1);
  ASSERT_TRUE(single);
  // The list is sorted ascending: newer mail is the next row.
  ASSERT_EQ(shown(single), rows()[1]);
  single->perform("newerMessage:");
  settle();
  EXPECT_EQ(list_selection(), rows()[2]);
  EXPECT_EQ(shown(single), rows()[2]);
  // While moves close the window, newer messages would take it away from
  // the message it was opened for: nothing happens.
  vez::defaults::set("KsSingleMessageWindowClosesAfterMove", true);
  single->perform("newerMessage:");
  single->perform("newerUnreadMessage:");
  settle();
  EXPECT_EQ(list_selection(), rows()[2]);
  EXPECT_EQ(shown(single), rows()[2]);
  vez::defaults::remove("KsSingleMessageWindowClosesAfterMove");
}

TEST_F(SingleMessageWindow, AMoveActsOnTheListTheWindowFollowsAndUndoRunsInTheMailboxWindow)
{
  KsSingleMessageWindowController* const single = open_message_window(1);
  ASSERT_TRUE(single);
  // Turns null when the window is destroyed, so the case can ask whether it is still there without
  // touching a dead pointer.
  QPointer<KsMessagesWindowController> const guard(single);
  // Taken before the move: the message at index 1 is deleted and the one at index 2 must follow,
  // however the rows shift meanwhile.
  std::vector<int32_t> const before = rows();
  ASSERT_TRUE(single->perform("deleteMessage:"));
  settle();
  ASSERT_FALSE(delegate.moves.empty());
  EXPECT_THAT(delegate.moves.back().ids, ElementsAre(before[1]));
  ASSERT_TRUE(guard) << "the window stays open";
  EXPECT_TRUE(single->window()->isVisible());
  EXPECT_EQ(list_selection(), before[2]) << "the next message takes its place";
  EXPECT_EQ(shown(single), before[2]);
  EXPECT_TRUE(mailbox->undo_manager().can_undo()) << "the move is the mailbox window's";
  // Comparing addresses shows that both windows share one manager, which is why an undo performed
  // in the single window can be redone from the mailbox window.
  EXPECT_EQ(&single->undo_manager(), &mailbox->undo_manager());
  ASSERT_TRUE(single->perform("undo:"));
  settle();
  EXPECT_TRUE(mailbox->undo_manager().can_redo());

  // Archiving from the last row: the row before takes its place.
  list->set_selected_body_part_ids({ rows().back() });
  settle();
  // The list's selection has just been moved by hand, so the window is put on the same message to
  // steer the list again.
  single->select_messages({ KsMessagesManager::sharedInstance().messageForMsgID(rows().back()) }, false);
  // Read before the archive changes the rows. With four rows this is index 2; it needs at least
  // two, since the size is unsigned.
  int32_t const before_last = rows()[rows().size() - 2];
  ASSERT_TRUE(single->perform("archive:"));
  settle();
  EXPECT_EQ(delegate.moves.back().destination.toStdString(), "archive");
  EXPECT_EQ(shown(single), before_last);

  // A key binding's mailbox takes the same road.
  size_t const moves = delegate.moves.size();
  ks::actions::perform(single->router(), plist::array_t{ "moveToMailbox:", "junk" });
  settle();
  // Exactly one more move than before, so the binding is neither ignored nor carried out twice.
  ASSERT_EQ(delegate.moves.size(), moves + 1);
  EXPECT_THAT(delegate.moves.back().ids, ElementsAre(before_last));
  EXPECT_EQ(delegate.moves.back().destination.toStdString(), "junk");
}

TEST_F(SingleMessageWindow, MovesCloseTheWindowWhenSetOrWhenItSteersNoList)
{
  struct case_t {
    char const* name;
    bool related;
    bool closes_after_move;
    bool stays_open;
  };
  // The first row closes because of the setting. The second closes with the setting off, because
  // it has no related window.
  case_t const cases[] = {
    { "related, closing after a move", true, true, false },
    { "on its own", false, false, false },
  };
  for(case_t const& row : cases) {
    vez::defaults::set("KsSingleMessageWindowClosesAfterMove", row.closes_after_move);
    KsSingleMessageWindowController* const single = open_message_window(0, row.related);
    ASSERT_TRUE(single) << row.name;
    // Remembered now, since the window may be gone once the move is done.
    int32_t const message = shown(single);
    QPointer<KsMessagesWindowController> const guard(single);
    size_t const moves = delegate.moves.size();
    ASSERT_TRUE(single->perform("moveToJunk:")) << row.name;
    settle();
    ASSERT_EQ(delegate.moves.size(), moves + 1) << row.name;
    EXPECT_THAT(delegate.moves.back().ids, ElementsAre(message)) << row.name;
    // A destroyed window and a merely hidden one both count as closed.
    EXPECT_EQ(guard && guard->window()->isVisible(), row.stays_open) << row.name;
    // Without a mailbox window it has nothing to step through.
    if(!row.related && guard)
      EXPECT_FALSE(enabled(single, "nextMessage:")) << row.name;
    // Asked of the mailbox window, because the single window may no longer exist here.
    mailbox->undo_manager().undo();
    settle();
  }
}

// KS_SINGLE_WINDOW_GRAB=<prefix> renders the mailbox window and the
// single-message window beside it to <prefix>-beside.png
// (KS_SINGLE_WINDOW_GRAB_STYLE=dark for the dark palette).
TEST_F(SingleMessageWindow, RendersBesideItsMailboxWindow)
{
  char const* const grab = std::getenv("KS_SINGLE_WINDOW_GRAB");
  if(!grab)
    GTEST_SKIP() << "KS_SINGLE_WINDOW_GRAB not set";
  ks::grab::use_style(std::getenv("KS_SINGLE_WINDOW_GRAB_STYLE"));
  // The two windows do not overlap: this one spans 40 to 860 across, and the other begins at 880.
  mailbox->window()->setGeometry(40, 40, 820, 520);
  KsSingleMessageWindowController* const single = open_message_window(2);
  ASSERT_TRUE(single);
  single->window()->setGeometry(880, 40, 620, 460);
  // The pointer rests on the message, not on a toolbar item.
  for(QToolButton* button : single->window()->findChildren<QToolButton*>())
    button->setAttribute(Qt::WA_UnderMouse, false);
  QTest::mouseMove(single->message_view_controller()->view(), QPoint(40, 40));
  settle();
  single->update_window_title();
  mailbox->update_window_title();
  // Side by side on the desktop's background, as the user sees them.
  QPixmap const beside = ks::grab::side_by_side(mailbox->window()->grab(), single->window()->grab());
  EXPECT_TRUE(beside.save(QString::fromUtf8(grab) + "-beside.png"));
  std::fprintf(stderr, "Note: %s — %s\n", mailbox->window()->windowTitle().toUtf8().constData(),
    single->window()->windowTitle().toUtf8().constData());
}

} // namespace
} // namespace ks::test
