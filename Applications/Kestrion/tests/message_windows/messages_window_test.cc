// The messages window: its title, its undoable moves, copies and tag
// changes with their inverse requests, the question before large moves,
// large moves carried out in slices, and the stress test behind its switch.
#include "window_fixture.h"

#include <shell/shell_delegate.h>
#include <viewers/message_selection_controller.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message_actions.h>
#include <model/viewer_queries.h>

#include <store/coalesce.h>
#include <store/database.h>

#include <toolkit/main_loop_qt.h>
#include <toolkit/text_cut.h>
#include <toolkit/toolbar_controller.h>

#include <QtWidgets/QToolBar>
#include <viewers/layout_build.h>

#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace ks::test {
namespace {

using testing::ElementsAre;

std::string const filed = std::string(model_account) + "/Filed";

KsMessages messages_of(std::vector<int32_t> const& ids)
{
  KsMessages result;
  for(int32_t id : ids)
    result.push_back(KsMessagesManager::sharedInstance().messageForMsgID(id));
  return result;
}

std::string source_of(int32_t id)
{
  return KsMessagesManager::sharedInstance().messageForMsgID(id)->value(QStringLiteral("#source")).toStdString();
}

class MessagesWindow : public window_test_t {
protected:
  // A window of the mailboxes and a message summary that shows `id`, its
  // mailbox "Inbox" with the messages of `filter`.
  KsMessagesWindowController* open_summary_showing(int32_t id, std::string const& filter)
  {
    plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
      viewer("KsFakeOutline", "mailboxSelection"), viewer("KsMessageSummaryView", "messageView", { "mailboxSelection" }) } } };
    KsMessagesWindowController* const window = open(layout);
    outline(window)->choose({ "Inbox" }, QString::fromStdString("$Msgs.filter(" + filter + ")"));
    settle();
    window->message_view_controller()->set_selected_body_parts(messages_of({ id }));
    settle();
    return window;
  }
};

TEST_F(MessagesWindow, TitleTexts)
{
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(KsMessagesWindowController::formatted_integer(1204).toStdString(), "1,204");
  int32_t const plans = add_simple("TitlePlans");
  int32_t const second = add_simple("TitleBudget");
  int32_t const third = add_simple("TitleAgenda");
  KsMessagesWindowController* const window = open();
  EXPECT_EQ(title(window), "No mailbox selected");

  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject = 'TitlePlans' or subject = 'TitleBudget' or subject = 'TitleAgenda')");
  settle();
  EXPECT_EQ(title(window), "Inbox (3 messages)");
  EXPECT_EQ(window->window_menu_title().toStdString(), "Inbox");

  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  list->set_selected_body_parts(messages_of({ plans }));
  settle();
  EXPECT_EQ(title(window), "TitlePlans — Inbox (3 messages)");
  EXPECT_EQ(window->window_menu_title().toStdString(), "Inbox: TitlePlans");

  list->set_selected_body_parts(messages_of({ plans, second, third }));
  settle();
  EXPECT_EQ(title(window), "3 messages selected — Inbox (3 messages)");

  outline(window)->choose({ "Inbox", "Work" }, "$Msgs.filter(subject = 'TitlePlans')");
  settle();
  EXPECT_EQ(title(window), "Multiple mailboxes selected (1 message)");
  QLocale::setDefault(QLocale::c());
}

TEST_F(MessagesWindow, ACollapsedThreadCountsItsHiddenMessagesInTheTitle)
{
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Subjects no other test of the binary uses: the store is shared.
  int32_t const root = add_simple("Counted");
  int32_t const reply = add_simple("Counted-reply");
  int32_t const later = add_simple("Counted-later");
  add_simple("Counted-other");
  plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
    viewer("KsFakeOutline", "mailboxSelection"), viewer("KsUnexpandingList", "mainOutline", { "mailboxSelection" }) } } };
  KsMessagesWindowController* const window = open(layout);
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'Counted')");
  settle();
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unexpanded_set_name().toStdString(), "mainOutlineSet" + std::to_string(list->unique_id()) + ":unexpanded");
  list->set_selected_body_parts(messages_of({ root }));
  KsViewerQueries::setSetIDs(*list->additional_selection_set_query(), { reply, later });
  settle();
  EXPECT_THAT(make_vector(list->selected_body_parts_including_unexpanded_children()), ElementsAre(root, reply, later));
  EXPECT_EQ(title(window), "Counted — Inbox (3 of 4 messages)");
  KsViewerQueries::setSetIDs(*list->additional_selection_set_query(), {});
  QLocale::setDefault(QLocale::c());
}

TEST_F(MessagesWindow, TitleCountsComeFromTheMessageViewWithoutAMainList)
{
  int32_t const only = add_simple("Lonely");
  KsMessagesWindowController* const window = open_summary_showing(only, "subject = 'Lonely'");
  EXPECT_EQ(title(window), "Lonely — Inbox (1 message)");

  // A main list that is no selection viewer gives no counts at all.
  plist::dictionary_t const other{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
    viewer("KsFakeOutline", "mailboxSelection"), viewer("KsLabelView", "mainOutline"), viewer("KsMessageSummaryView", "messageView", { "mailboxSelection" }) } } };
  KsMessagesWindowController* const second = open(other);
  outline(second)->choose({ "Inbox" }, "$Msgs.filter(subject = 'Lonely')");
  settle();
  EXPECT_EQ(second->main_selection_controller(), nullptr);
  EXPECT_EQ(title(second), "Inbox (0 messages)");

  // A server's mailbox name with a right-to-left override leaves the count in its order.
  outline(second)->choose({ QString::fromUtf16(u"\u202Elive") }, "$Msgs.filter(subject = 'Lonely')");
  settle();
  EXPECT_EQ(QString::fromStdString(title(second)), QString::fromUtf16(u"\u202Elive\u202C (0 messages)"));
}

TEST_F(MessagesWindow, ASendersHugeSubjectReachesTheTitleAndTheSummaryCut)
{
  std::string const subject = "HugeSubject " + std::string(200000, 'w');
  int32_t const huge = add_message("From: anna@example.com\nSubject: " + subject + "\nMessage-ID: <huge-subject@example.com>\n\nHi.\n");
  KsMessagesWindowController* const window = open_summary_showing(huge, "subject ~ 'HugeSubject'");
  QString const cut = QString::fromStdString(subject).left(vez::toolkit::maximum_title_length) + QChar(0x2026);
  EXPECT_EQ(title(window), (cut + QStringLiteral(" — Inbox (1 message)")).toStdString());
  EXPECT_EQ(window->window_menu_title(), QStringLiteral("Inbox: ") + cut);
  std::vector<QString> shown;
  for(QLabel const* label : window->message_view_controller()->view()->findChildren<QLabel*>())
    shown.push_back(vez::toolkit::unbroken_text(label->text()));
  EXPECT_THAT(shown, testing::Contains(cut));
  for(QString const& text : shown)
    EXPECT_LE(text.size(), vez::toolkit::maximum_title_length + 1);
}

// A title is one line the desktop draws as it is given: a sender's break
// (a line or paragraph separator, a tab) in a subject reaches it as a
// space, any other control as the replacement character, so that a title
// holding an escape does not look like one without; a server's mailbox
// name likewise. A cut subject keeps its length and its closed direction.
TEST_F(MessagesWindow, ASendersBreaksAndControlsReachTheTitleOnOneLine)
{
  struct case_t {
    char const* encoded; // the subject's encoded word, for bytes a header line cannot hold
    char16_t const* shown;
  };
  case_t const cases[] = {
    { "=?utf-8?q?TitleSep_Plans=E2=80=A8Ctrl+Q?=", u"TitleSep Plans Ctrl+Q" },
    { "=?utf-8?q?TitlePara_Plans=E2=80=A9Budget?=", u"TitlePara Plans Budget" },
    { "=?utf-8?q?TitleTab_Plans=09Budget?=", u"TitleTab Plans Budget" },
    { "=?utf-8?q?TitleTerm_Invoice=C2=9CAccount_locked?=", u"TitleTerm Invoice\uFFFDAccount locked" },
    { "=?utf-8?q?TitleEsc_Invoice=1B]0;x=07=7F?=", u"TitleEsc Invoice\uFFFD]0;x\uFFFD\uFFFD" },
    { "=?utf-8?q?TitleBell_a=01b=C2=85c?=", u"TitleBell a\uFFFDb\uFFFDc" },
  };
  int index = 0;
  for(case_t const& c : cases) {
    std::string const id_header = "Message-ID: <title-controls-" + std::to_string(index++) + "@example.com>\n";
    int32_t const id = add_message(std::string("From: anna@example.com\nSubject: ") + c.encoded + "\n" + id_header + "\nHi.\n");
    std::string const word = QString::fromUtf16(c.shown).section(QLatin1Char(' '), 0, 0).toStdString();
    KsMessagesWindowController* const window = open_summary_showing(id, "subject ~ '" + word + "'");
    EXPECT_EQ(QString::fromStdString(title(window)), QString::fromUtf16(c.shown) + QStringLiteral(" — Inbox (1 message)")) << c.encoded;
    EXPECT_EQ(window->window_menu_title(), QStringLiteral("Inbox: ") + QString::fromUtf16(c.shown)) << c.encoded;
  }

  // Cut to its length, the override it opened closed after the replacements.
  std::string const huge = "=?utf-8?q?TitleCut_=E2=80=AEx=E2=80=A8" + std::string(300, 'w') + "?=";
  int32_t const cut = add_message("From: anna@example.com\nSubject: " + huge + "\nMessage-ID: <title-controls-cut@example.com>\n\nHi.\n");
  KsMessagesWindowController* const window = open_summary_showing(cut, "subject ~ 'TitleCut'");
  QString const shown = (QString::fromUtf16(u"TitleCut \u202Ex ") + QString(300, 'w')).left(vez::toolkit::maximum_title_length)
    + QChar(0x2026) + QChar(0x202C);
  EXPECT_EQ(QString::fromStdString(title(window)), shown + QStringLiteral(" — Inbox (1 message)"));

  // A server's mailbox name: its separator and its control.
  outline(window)->choose({ QString::fromUtf16(u"Lists\u2028Work\u001B") }, "$Msgs.filter(subject ~ 'TitleCut')");
  settle();
  window->message_view_controller()->set_selected_body_parts({});
  settle();
  EXPECT_EQ(QString::fromStdString(title(window)), QString::fromUtf16(u"Lists Work\uFFFD (1 message)"));
}

TEST_F(MessagesWindow, ASendersMarkupIsShownAsTextInTheSummary)
{
  std::string const subject = "<h1><font color=red>MarkupSubject</font></h1><img src=\"file:///etc/hostname\">";
  std::string const from = "\"<b>Bank</b>\" <bank@example.com>";
  int32_t const marked = add_message("From: " + from + "\nSubject: " + subject + "\nMessage-ID: <markup-subject@example.com>\n\nHi.\n");
  plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
    viewer("KsFakeOutline", "mailboxSelection"), viewer("KsMessageSummaryView", "messageView") } } };
  KsMessagesWindowController* const window = open(layout);
  window->message_view_controller()->set_selected_body_parts(messages_of({ marked }));
  settle();
  std::vector<std::string> shown;
  for(QLabel const* label : window->message_view_controller()->view()->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    shown.push_back(vez::toolkit::unbroken_text(label->text()).toStdString());
  }
  EXPECT_THAT(shown, testing::IsSupersetOf({ subject, std::string("\"<b>Bank</b>\" <bank@example.com>") }));
}

// Qt takes a string terminator (U+009C) for the mark between the variants
// of a label's text and draws only the first: the summary of a subject
// "Invoice<U+009C>Account locked" showed "Invoice". It shows the whole
// text, the terminator as the replacement character; screen readers get
// the text as it is.
TEST_F(MessagesWindow, TheSummaryShowsAllOfASubjectHoldingAStringTerminator)
{
  int32_t const id = add_message("From: anna@example.com\nSubject: TerminatedSubject 2291\xC2\x9C" "Account locked\n"
    "Message-ID: <terminated-subject@example.com>\n\nHi.\n");
  KsMessagesWindowController* const window = open_summary_showing(id, "subject ~ 'TerminatedSubject'");
  std::vector<QString> shown, heard;
  for(QLabel const* label : window->message_view_controller()->view()->findChildren<QLabel*>()) {
    shown.push_back(vez::toolkit::unbroken_text(label->text()));
    heard.push_back(label->accessibleName());
  }
  EXPECT_THAT(shown, testing::Contains(QString::fromUtf16(u"TerminatedSubject 2291\uFFFDAccount locked")));
  EXPECT_THAT(heard, testing::Contains(QString::fromUtf16(u"TerminatedSubject 2291\u009CAccount locked")));
  EXPECT_TRUE(grab_when_asked(window->window(), "KS_SUMMARY_GRAB"));
}

TEST_F(MessagesWindow, RequestsAndTheirInverses)
{
  KsMessages const some = messages_of({ 900001, 900002 });
  KsMoveRequest const forward{ { { some, "imap://a@h/INBOX", "archive" } }, false, true, false };
  KsTagChangeRequest const flag{ "\\Flagged", some, true };
  struct row_t {
    KsMoveRequest request;
    bool reverse;
  };
  // A move's inverse only turns its direction; twice is the request again.
  for(row_t const& row : { row_t{ forward, true }, row_t{ KsMessagesWindowController::undo_request(forward), false } }) {
    KsMoveRequest const inverse = KsMessagesWindowController::undo_request(row.request);
    EXPECT_EQ(inverse.reverse, row.reverse);
    EXPECT_EQ(inverse.groups, row.request.groups);
    EXPECT_TRUE(inverse.skip_warning);
    EXPECT_EQ(KsMessagesWindowController::undo_request(inverse), row.request);
  }
  // A tag change's inverse holds only the messages that changed, the other way.
  KsTagChangeRequest const inverse = KsMessagesWindowController::undo_request(flag, messages_of({ 900002 }));
  EXPECT_EQ(inverse.tag, "\\Flagged");
  EXPECT_FALSE(inverse.enable);
  EXPECT_EQ(make_vector(inverse.messages), std::vector<int32_t>{ 900002 });
  EXPECT_EQ(KsMessagesWindowController::undo_request(inverse, inverse.messages).enable, true);
}

TEST_F(MessagesWindow, UndoAndRedoRunTheSameMoveWithTheInvertedRequest)
{
  int32_t const one = add_simple("undo-one");
  int32_t const two = add_simple("undo-two");
  std::string const home = source_of(one);
  KsMessagesWindowController* const window = open();
  std::vector<KsMoveRequest> seen;
  KsSubscription const moves = KsMessagesWindowController::observe_did_move_messages(
    [&](KsMessages const&, KsMoveRequest const& request) { seen.push_back(request); });

  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'undo-')");
  settle();
  window->main_outline_controller()->move_messages(messages_of({ one, two }), QString::fromStdString(filed));
  settle();
  EXPECT_EQ(source_of(one), filed);
  EXPECT_EQ(source_of(two), filed);
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Move 2 Messages to Filed (Home)");
  EXPECT_EQ(window->recent_move_destination().toStdString(), filed);

  ASSERT_TRUE(window->perform("undo:"));
  settle();
  EXPECT_EQ(source_of(one), home);
  EXPECT_EQ(source_of(two), home);
  ASSERT_TRUE(window->perform("redo:"));
  settle();
  EXPECT_EQ(source_of(one), filed);
  ASSERT_TRUE(window->perform("undo:"));
  settle();
  EXPECT_EQ(source_of(two), home);

  // Every step went through the same command: forward, back, forward, back.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].reverse);
  EXPECT_TRUE(seen[1].reverse);
  EXPECT_FALSE(seen[2].reverse);
  EXPECT_TRUE(seen[3].reverse);
  ASSERT_EQ(delegate.moves.size(), 4u);
  EXPECT_EQ(delegate.moves[1].destination.toStdString(), home);
  EXPECT_EQ(delegate.moves[2].destination.toStdString(), filed);
}

// A move of many messages in slices of 4: the window answers between them,
// and whatever comes while the move goes on (an undo, another move, the
// window's end) meets it finished.
class SlicedMove : public MessagesWindow {
protected:
  void SetUp() override
  {
    MessagesWindow::SetUp();
    for(int index = 0; index < 30; ++index)
      ids.push_back(add_simple("sliced-" + std::to_string(index)));
    home = source_of(ids.front());
    KsMessagesWindowController::set_moving_step_for_testing(4);
  }
  void TearDown() override
  {
    delegate.after_move = nullptr;
    KsMessagesWindowController::set_moving_step_for_testing(0);
    KsMessagesWindowController::set_move_chunk_for_testing(0);
    MessagesWindow::TearDown();
  }
  size_t count_in(std::string const& place) const
  {
    return size_t(std::count_if(ids.begin(), ids.end(), [&](int32_t id) { return source_of(id) == place; }));
  }
  bool settle_move(KsMessagesWindowController* window)
  {
    return pump_both([&] { return !window->is_moving_messages(); }, std::chrono::seconds(10));
  }
  // A window whose list shows the case's messages.
  KsMessagesWindowController* open_on_the_case()
  {
    KsMessagesWindowController* const window = open();
    outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'sliced-')");
    settle();
    return window;
  }
  std::vector<int32_t> ids;
  std::string home;
};

TEST_F(SlicedMove, TheWindowAnswersBetweenTheSlicesAndTheUndoTakesTheWholeMoveBack)
{
  KsMessagesWindowController* const window = open_on_the_case();
  std::vector<KsMoveRequest> seen;
  KsSubscription const moves = KsMessagesWindowController::observe_did_move_messages(
    [&](KsMessages const&, KsMoveRequest const& request) { seen.push_back(request); });
  // The event goes with the test, wherever the loop stands then.
  QObject const events;
  std::optional<size_t> home_when_answered;
  QTimer::singleShot(0, &events, [&] { home_when_answered = count_in(home); });
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  // The undo is there at once, named for the whole move.
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Move 30 Messages to Filed (Home)");
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(settle_move(window));
  ASSERT_TRUE(home_when_answered.has_value());
  EXPECT_GT(*home_when_answered, 0u) << "the window answered only once every message had moved";
  EXPECT_LT(*home_when_answered, ids.size());
  EXPECT_EQ(count_in(filed), ids.size());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(make_vector(seen[0].groups.at(0).messages), ids);

  // The undo goes in slices too, and so does the redo.
  home_when_answered.reset();
  QTimer::singleShot(0, &events, [&] { home_when_answered = count_in(home); });
  ASSERT_TRUE(window->perform("undo:"));
  ASSERT_TRUE(settle_move(window));
  ASSERT_TRUE(home_when_answered.has_value());
  EXPECT_GT(*home_when_answered, 0u);
  EXPECT_LT(*home_when_answered, ids.size());
  EXPECT_EQ(count_in(home), ids.size());
  ASSERT_TRUE(window->perform("redo:"));
  ASSERT_TRUE(settle_move(window));
  EXPECT_EQ(count_in(filed), ids.size());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].reverse);
  EXPECT_FALSE(seen[2].reverse);
}

TEST_F(SlicedMove, WhatComesWhileTheMoveGoesOnMeetsItFinished)
{
  KsMessagesWindowController* const window = open_on_the_case();
  std::string const other = std::string(model_account) + "/Other";

  // An undo at once: every message comes back, none goes on moving.
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(window->is_moving_messages());
  ASSERT_TRUE(window->perform("undo:"));
  ASSERT_TRUE(settle_move(window));
  settle();
  EXPECT_EQ(count_in(home), ids.size());

  // A second move of the same messages: the first ends before it starts,
  // and one undo takes back the second alone.
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(window->is_moving_messages());
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(other));
  ASSERT_TRUE(settle_move(window));
  settle();
  EXPECT_EQ(count_in(other), ids.size());
  ASSERT_TRUE(window->perform("undo:"));
  ASSERT_TRUE(settle_move(window));
  EXPECT_EQ(count_in(filed), ids.size());

  // A tag changed meanwhile, then the window closed: the move is finished.
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(home));
  ASSERT_TRUE(window->is_moving_messages());
  window->change_tag({ QStringLiteral("$label1"), messages_of({ ids.back() }), true });
  EXPECT_FALSE(window->is_moving_messages());
  EXPECT_EQ(count_in(home), ids.size());
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(window->is_moving_messages());
  delete window;
  EXPECT_EQ(count_in(filed), ids.size());
}

// A move begun while another goes on finishes the first: the first's next
// slice, already on its way, must not go on with the second, which would
// then take two slices in every turn.
TEST_F(SlicedMove, AMoveBegunWhileAnotherGoesOnTakesOneSliceATurn)
{
  KsMessagesWindowController* const window = open_on_the_case();
  std::string const other = std::string(model_account) + "/Other";
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(window->is_moving_messages());
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(other));
  ASSERT_TRUE(window->is_moving_messages());
  size_t most = 0;
  auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for(int turn = 0; turn < 10000 && window->is_moving_messages() && std::chrono::steady_clock::now() < limit; ++turn) {
    size_t const before = delegate.moves.size();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    most = std::max(most, delegate.moves.size() - before);
  }
  ASSERT_FALSE(window->is_moving_messages());
  EXPECT_EQ(count_in(other), ids.size());
  EXPECT_EQ(most, 1u) << "a turn of the loop took several slices";
}

// What a slice's changes leave to the loop (the list's reload, its
// painting) runs right after it, and Qt's loop serves those posted events
// before the input that came meanwhile: the user waits for both. Each
// message here takes a millisecond to move, and each slice leaves 24 ms of
// work behind it; the next slice's 40 ms must leave that room, in a move
// and in its undo alike.
TEST_F(SlicedMove, ASliceLeavesRoomForWhatTheSliceBeforeLeftToTheLoop)
{
  for(int index = 0; index < 150; ++index)
    ids.push_back(add_simple("sliced-more-" + std::to_string(index)));
  KsMessagesWindowController* const window = open_on_the_case();
  KsMessagesWindowController::set_moving_step_for_testing(0);
  KsMessagesWindowController::set_move_chunk_for_testing(1);
  QObject const events;
  // Messages moved between two runs of the work left behind.
  std::vector<size_t> slices;
  bool left = false; // the work is waiting to run
  delegate.after_move = [&](size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(count));
    if(!left) {
      left = true;
      slices.push_back(0);
      QTimer::singleShot(0, &events, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(24));
        left = false;
      });
    }
    slices.back() += count;
  };
  auto const later_slices = [&] {
    // The first is the action's own, the last what was left over.
    return slices.size() > 3 ? std::vector<size_t>(slices.begin() + 1, slices.end() - 1) : std::vector<size_t>{};
  };
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(settle_move(window));
  ASSERT_EQ(count_in(filed), ids.size());
  EXPECT_THAT(later_slices(), testing::Not(testing::IsEmpty())) << testing::PrintToString(slices);
  EXPECT_THAT(later_slices(), testing::Each(testing::Le(24u))) << "a slice took its whole budget after the work left to the loop";

  slices.clear();
  left = false;
  ASSERT_TRUE(window->perform("undo:"));
  ASSERT_TRUE(settle_move(window));
  EXPECT_EQ(count_in(home), ids.size());
  EXPECT_THAT(later_slices(), testing::Not(testing::IsEmpty())) << testing::PrintToString(slices);
  EXPECT_THAT(later_slices(), testing::Each(testing::Le(24u))) << "a slice of the undo took its whole budget after the work left to the loop";
}

TEST_F(SlicedMove, AMoveInAnotherWindowMeetsTheFirstFinished)
{
  KsMessagesWindowController* const first = open();
  outline(first)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'sliced-')");
  KsMessagesWindowController* const second = open();
  outline(second)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'sliced-')");
  settle();
  std::string const other = std::string(model_account) + "/Other";
  first->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(first->is_moving_messages());
  second->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(other));
  EXPECT_FALSE(first->is_moving_messages()) << "two moves of the same messages went on side by side";
  ASSERT_TRUE(settle_move(second));
  settle();
  EXPECT_EQ(count_in(other), ids.size());
  // The second window's undo takes its own move back: to where the first
  // window's move had put them.
  ASSERT_TRUE(second->perform("undo:"));
  ASSERT_TRUE(settle_move(second));
  EXPECT_EQ(count_in(filed), ids.size());
}

TEST_F(SlicedMove, NoSliceRunsWhileTheCoreHoldsTheLoop)
{
  KsMessagesWindowController* const window = open_on_the_case();
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(window->is_moving_messages());
  size_t const moved = count_in(filed);
  {
    // The core shows an alert in the middle of a batch of its own, or waits
    // in a nested turn: Qt's loop turns, the store must not be entered.
    vez::toolkit::main_loop_hold_t const hold(vez::toolkit::main_loop_hold_t::input_t::defer);
    ks::test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_in(filed), moved) << "a slice of the move ran while the core held the loop";
  }
  ASSERT_TRUE(settle_move(window));
  EXPECT_EQ(count_in(filed), ids.size());
}

// A message that leaves the store while the move goes on (the server
// expunged it) is not handed on with a later slice, and neither the move
// as its observers hear of it nor its undo names it.
TEST_F(SlicedMove, AMessageThatLeavesTheStoreMeanwhileIsLeftOutOfTheMoveAndItsUndo)
{
  KsMessagesWindowController* const window = open_on_the_case();
  std::vector<KsMoveRequest> seen;
  std::vector<std::vector<int32_t>> moved;
  KsSubscription const moves = KsMessagesWindowController::observe_did_move_messages(
    [&](KsMessages const& messages, KsMoveRequest const& request) {
      seen.push_back(request);
      moved.push_back(make_vector(messages));
    });
  window->main_outline_controller()->move_messages(messages_of(ids), QString::fromStdString(filed));
  ASSERT_TRUE(window->is_moving_messages());
  int32_t const gone = ids.back();
  ASSERT_EQ(source_of(gone), home) << "the last message moved with the first slice";
  {
    database::coalesce_t const scope(KsController::store(), "test");
    KsController::store().delete_messages_with_delay({ gone });
  }
  size_t const handed_before = delegate.moves.size();
  ASSERT_TRUE(settle_move(window));
  std::vector<int32_t> const kept(ids.begin(), ids.end() - 1);
  for(size_t index = handed_before; index < delegate.moves.size(); ++index)
    EXPECT_THAT(delegate.moves[index].ids, testing::Not(testing::Contains(gone))) << "handed on with slice " << index;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(make_vector(seen[0].groups.at(0).messages), kept);
  EXPECT_EQ(moved[0], kept);
  EXPECT_EQ(make_vector(window->recently_moved_messages()), kept);

  size_t const handed_forward = delegate.moves.size();
  ASSERT_TRUE(window->perform("undo:"));
  ASSERT_TRUE(settle_move(window));
  EXPECT_EQ(count_in(home), kept.size());
  for(size_t index = handed_forward; index < delegate.moves.size(); ++index)
    EXPECT_THAT(delegate.moves[index].ids, testing::Not(testing::Contains(gone))) << "taken back with slice " << index;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(make_vector(seen[1].groups.at(0).messages), kept);
}

// A counter's menu asks for a mailbox, or a message in it, from outside any
// window: the mailboxes window shows it and comes forward.
TEST_F(MessagesWindow, TheShellShowsAMailboxAndItsMessageAskedForFromOutsideAWindow)
{
  int32_t const asked = add_simple("outside-asked");
  add_simple("outside-other");
  QString const home = QString::fromStdString(source_of(asked));
  KsMessagesWindowController* const window = open();
  outline(window)->choose({ "Nothing" }, "$Msgs.filter(subject ~ 'no such subject')");
  settle();
  QWidget elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  settle();

  // The inbox node, as the mailbox tree makes it.
  KsMailboxRef const inbox = KsMailbox::mailboxWithName(QStringLiteral("INBOX"));
  if(!KsMailboxUUIDs::sharedInstance().mailboxForUUID(home))
    inbox->setUUID(home);
  KsShellDelegate shell;
  shell.open_messages_at_source(messages_of({ asked }));
  settle();
  ASSERT_FALSE(outline(window)->chosen_uuids.empty());
  EXPECT_EQ(outline(window)->chosen_uuids.back(), home);
  EXPECT_THAT(make_vector(window->main_selection_controller()->selected_body_parts()), ElementsAre(asked));
  EXPECT_TRUE(pump_both([&] { return window->window()->isActiveWindow(); })) << "the window did not come forward";

  // The mailbox alone: shown with nothing chosen for it.
  shell.open_body_part_in_mailbox(nullptr, KsMailboxUUIDs::sharedInstance().mailboxForUUID(home));
  settle();
  EXPECT_EQ(outline(window)->chosen_uuids.size(), 2u);

  // A click on the notification of new mail: its message in its mailbox,
  // from the core's queue, never while the core holds the loop.
  outline(window)->choose({ "Nothing" }, "$Msgs.filter(subject ~ 'no such subject')");
  settle();
  KsApplicationDelegate::set_shared(&shell);
  {
    vez::toolkit::main_loop_hold_t const hold(vez::toolkit::main_loop_hold_t::input_t::defer);
    KsOpenNotifiedMessage({ { "msgID", asked }, { "mailboxUUID", home.toStdString() } });
    pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outline(window)->chosen_uuids.size(), 2u) << "the click reached the store while the core held the loop";
  }
  EXPECT_TRUE(pump_both([&] { return outline(window)->chosen_uuids.size() == 3u; }));
  settle();
  EXPECT_THAT(make_vector(window->main_selection_controller()->selected_body_parts()), ElementsAre(asked));
  KsApplicationDelegate::set_shared(&delegate);
}

TEST_F(MessagesWindow, GoingToTheLastDestinationSelectsTheMovedMessagesThere)
{
  int32_t const one = add_simple("destination-one");
  int32_t const two = add_simple("destination-two");
  KsMessagesWindowController* const window = open();
  EXPECT_FALSE(window->command("goToDestinationMailbox:")->can());
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject ~ 'destination-')");
  settle();
  window->main_outline_controller()->move_messages(messages_of({ one, two }), QString::fromStdString(filed));
  settle();
  ASSERT_TRUE(window->perform("goToDestinationMailbox:"));
  settle();
  ASSERT_EQ(outline(window)->chosen_uuids.size(), 1u);
  EXPECT_EQ(outline(window)->chosen_uuids.front().toStdString(), filed);
  EXPECT_THAT(make_vector(window->main_selection_controller()->selected_body_parts()), ElementsAre(one, two));
  // No context mailbox with rules: nothing to apply.
  EXPECT_FALSE(window->command("applyRules:")->can());
  EXPECT_FALSE(window->command("applyRulesToMailbox:")->can());
  window->undo_manager().undo();
}

TEST_F(MessagesWindow, AnUndoWhoseMessagesHaveGoneDoesNothingToThem)
{
  int32_t const kept = add_simple("gone-kept");
  int32_t const gone = add_simple("gone-deleted");
  std::string const home = source_of(kept);
  KsMessagesWindowController* const window = open();
  window->main_outline_controller()->move_messages(messages_of({ kept, gone }), QString::fromStdString(filed));
  settle();
  ASSERT_EQ(source_of(kept), filed);
  KsController::controller()->force_delete_message(gone);
  settle();
  ASSERT_FALSE(KsMessageActions::isStoredMessage(*message(gone)));

  ASSERT_TRUE(window->perform("undo:"));
  settle();
  EXPECT_EQ(source_of(kept), home);
  ASSERT_EQ(delegate.moves.size(), 2u);
  EXPECT_EQ(delegate.moves[1].ids, std::vector<int32_t>{ kept });
  // Redo and undo again still leave the gone message alone.
  ASSERT_TRUE(window->perform("redo:"));
  ASSERT_TRUE(window->perform("undo:"));
  settle();
  EXPECT_EQ(delegate.moves[3].ids, std::vector<int32_t>{ kept });
  EXPECT_FALSE(KsMessageActions::isStoredMessage(*message(gone)));
}

TEST_F(MessagesWindow, MoreThanFiveHundredMessagesAskFirst)
{
  KsMessagesWindowController* const window = open();
  std::vector<int32_t> ids;
  for(int32_t id = 800000; id < 800501; ++id)
    ids.push_back(id);
  auto request = [&](size_t count, bool copy) {
    KsMoveRequest made;
    made.groups.push_back({ messages_of(std::vector<int32_t>(ids.begin(), ids.begin() + static_cast<long>(count))), "local:A", QString::fromStdString(filed) });
    made.make_copy = copy;
    return made;
  };
  window->move_messages(request(500, false));
  EXPECT_EQ(window->move_question(), nullptr);
  ASSERT_EQ(delegate.moves.size(), 1u);

  // 501: the question; cancelling with the box ticked records nothing.
  window->move_messages(request(501, false));
  QMessageBox* box = window->move_question();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text().toStdString(), "Do you really want to move 501 messages?");
  answer(box, "Cancel", true);
  EXPECT_EQ(delegate.moves.size(), 1u);
  EXPECT_FALSE(vez::defaults::get_bool("KsSuppressMoveAlert"));

  // Confirmed with the box ticked: the move runs and the key is set.
  window->move_messages(request(501, false));
  ASSERT_TRUE(window->move_question());
  answer(window->move_question(), "Move", true);
  EXPECT_EQ(delegate.moves.size(), 2u);
  EXPECT_TRUE(vez::defaults::get_bool("KsSuppressMoveAlert"));

  // Suppressed for moves, not for copies; the undo of a large move never asks.
  window->move_messages(request(501, false));
  EXPECT_EQ(window->move_question(), nullptr);
  EXPECT_EQ(delegate.moves.size(), 3u);
  window->move_messages(request(501, true));
  ASSERT_TRUE(window->move_question());
  EXPECT_EQ(window->move_question()->text().toStdString(), "Do you really want to copy 501 messages?");
  answer(window->move_question(), "Cancel");
  vez::defaults::remove("KsSuppressMoveAlert");
  window->undo_manager().undo();
  EXPECT_EQ(window->move_question(), nullptr);
  EXPECT_EQ(delegate.moves.size(), 4u);
}

TEST_F(MessagesWindow, DeleteBehavioursNameTheUndo)
{
  KsMessagesWindowController* const window = open();
  KsMessageViewController* const list = window->main_outline_controller();
  struct row_t {
    char const* behavior;
    std::vector<std::string> subjects;
    char const* title;
  };
  row_t const rows[] = {
    { nullptr, { "del-1", "del-2", "del-3", "del-4", "del-5" }, "Delete 5 Messages" },
    { "archive", { "arch-1" }, "Archive Message" },
    { "markAsDeleted", { "mark-1", "mark-2" }, "Mark 2 Messages as Deleted" },
  };
  for(row_t const& row : rows) {
    if(row.behavior)
      vez::defaults::set("KsDeleteBehavior", std::string(row.behavior));
    std::vector<int32_t> ids;
    for(std::string const& subject : row.subjects)
      ids.push_back(add_simple(subject));
    list->move_messages(messages_of(ids), "trash");
    settle();
    EXPECT_EQ(window->undo_manager().undo_text().toStdString(), row.title) << row.title;
    if(row.behavior && std::string(row.behavior) == "markAsDeleted") {
      EXPECT_TRUE(KsMessageActions::flagState(*message(ids[0]), "\\Deleted"));
      // Both carry the flag now: deleting again clears it.
      list->move_messages(messages_of(ids), "trash");
      settle();
      EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Mark 2 Messages as Not Deleted");
      EXPECT_FALSE(KsMessageActions::flagState(*message(ids[1]), "\\Deleted"));
      window->undo_manager().undo();
      EXPECT_TRUE(KsMessageActions::flagState(*message(ids[1]), "\\Deleted"));
    }
  }
  // Copies open no group and name nothing.
  int const steps = window->undo_manager().count();
  list->move_messages(messages_of({ add_simple("copied") }), QString::fromStdString(filed), true);
  EXPECT_EQ(window->undo_manager().count(), steps);
}

TEST_F(MessagesWindow, TagChangesAreUndoableForTheMessagesThatChanged)
{
  int32_t const flagged = add_simple("tag-flagged", "\\Flagged");
  int32_t const plain = add_simple("tag-plain");
  KsMessagesWindowController* const window = open();
  window->change_messages(messages_of({ flagged, plain }), { "\\Flagged" }, {});
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Change Tag");
  EXPECT_TRUE(KsMessageActions::flagState(*message(plain), "\\Flagged"));
  window->undo_manager().undo();
  // Only the message that changed comes back.
  EXPECT_FALSE(KsMessageActions::flagState(*message(plain), "\\Flagged"));
  EXPECT_TRUE(KsMessageActions::flagState(*message(flagged), "\\Flagged"));
  window->undo_manager().redo();
  EXPECT_TRUE(KsMessageActions::flagState(*message(plain), "\\Flagged"));

  window->change_messages(messages_of({ plain }), { "$Label1" }, { "\\Flagged" });
  EXPECT_EQ(window->undo_manager().undo_text().toStdString(), "Change Tags");
  EXPECT_TRUE(KsMessageActions::flagState(*message(plain), "$Label1"));
  EXPECT_FALSE(KsMessageActions::flagState(*message(plain), "\\Flagged"));
  window->undo_manager().undo();
  EXPECT_FALSE(KsMessageActions::flagState(*message(plain), "$Label1"));
  EXPECT_TRUE(KsMessageActions::flagState(*message(plain), "\\Flagged"));
  int const steps = window->undo_manager().count();
  window->change_messages(messages_of({ plain }), {}, {});
  EXPECT_EQ(window->undo_manager().count(), steps);
}

TEST_F(MessagesWindow, CopiesNotifyWithoutAnUndoAndOnlyForRegisteredMailboxes)
{
  int32_t const one = add_simple("copy-one");
  int32_t const two = add_simple("copy-two");
  KsMessagesWindowController* const window = open();
  KsMailboxRef const target = KsMailbox::mailboxWithName(QStringLiteral("Filed"));
  target->setUUID(QString::fromStdString(filed));
  int const steps = window->undo_manager().count();
  window->main_outline_controller()->move_messages(messages_of({ one, two }), QString::fromStdString(filed), true);
  settle();
  EXPECT_EQ(window->undo_manager().count(), steps);
  ASSERT_EQ(delegate.notifications.size(), 1u);
  EXPECT_EQ(delegate.notifications[0].first.toStdString(), "Copied 2 messages");
  // Once an earlier test of this process made the shared mailbox tree, the
  // account's own "Filed" answers for the UUID: the notification names it.
  KsMailboxRef const registered = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(filed));
  ASSERT_TRUE(registered);
  EXPECT_EQ(delegate.notifications[0].second.toStdString(), "The destination mailbox was “" + registered->fullName().toStdString() + "”");
  // The originals stay where they were.
  EXPECT_EQ(source_of(one), model_inbox);

  // Off by the user's choice, or to a mailbox nobody registered: no notification.
  vez::defaults::set("KsCopyMessagesNotificationEnabled", false);
  window->main_outline_controller()->move_messages(messages_of({ one }), QString::fromStdString(filed), true);
  vez::defaults::remove("KsCopyMessagesNotificationEnabled");
  window->main_outline_controller()->move_messages(messages_of({ one }), QStringLiteral("imap://nobody@unknown.invalid/Elsewhere"), true);
  settle();
  EXPECT_EQ(delegate.notifications.size(), 1u);
}

TEST_F(MessagesWindow, StickyMessagesSurviveALayoutRebuildAndGoWithTheMailbox)
{
  int32_t const unread = add_simple("sticky-window-unread", "\\Answered");
  KsMessagesWindowController* const window = open();
  window->window()->activateWindow();
  ASSERT_TRUE(pump_both([&] { return QApplication::activeWindow() == window->window(); }, std::chrono::seconds(2)));
  outline(window)->choose({ "Unread" }, "$Msgs.filter(subject = 'sticky-window-unread' and #flags !~ 'Seen')");
  settle();
  ASSERT_EQ(window->main_outline_controller()->number_of_collected_body_parts(), 1u);
  KsMessageActions::changeKeyword({ message(unread) }, QStringLiteral("\\Seen"), true);
  settle();
  EXPECT_EQ(window->main_outline_controller()->number_of_collected_body_parts(), 1u);

  // A new layout (the same window) keeps what is sticky.
  window->reload_layout();
  settle();
  outline(window)->choose({ "Unread" }, "$Msgs.filter(subject = 'sticky-window-unread' and #flags !~ 'Seen')");
  settle();
  EXPECT_EQ(window->main_outline_controller()->number_of_collected_body_parts(), 1u);
  window->clear_sticky_messages();
  settle();
  EXPECT_EQ(window->main_outline_controller()->number_of_collected_body_parts(), 0u);
}

TEST_F(MessagesWindow, RemovedAttachmentsComeBackOnUndoAndGoAgainOnRedo)
{
  int32_t const mail = add_message("From: ada@example.org\nSubject: attach-1\nMessage-ID: <attach-1@example.org>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee attached.\n--b\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoKdHJhaWxlcgo8PC9Sb290IDEgMCBSPj4KJSVFT0YK\n--b--\n");
  KsMessages const attachments = KsController::attachmentsForMessage(*message(mail));
  ASSERT_EQ(attachments.size(), 1u);
  int32_t const part = attachments.front()->msgID();
  KsMessagesWindowController* const window = open();

  // What the store holds of the part: its type, and whether it was stripped.
  auto stripped = [&] { return !message(part)->value("removed-content-type").isEmpty(); };
  std::vector<bool> heard;
  KsSubscription const attachments_changed = KsMessagesWindowController::observe_did_add_or_remove_attachment(
    [&](KsMessageRef const& changed, KsAttachmentsEntry const& entry) {
      EXPECT_EQ(changed->msgID(), mail);
      heard.push_back(entry.reverse);
    });
  std::vector<KsAttachmentsEntry> entries(1);
  entries[0].message = message(mail);
  entries[0].attachments.push_back({ part, std::string(), false, std::nullopt });
  ASSERT_TRUE(window->remove_attachments_from_messages(entries));
  settle();
  EXPECT_TRUE(stripped());
  EXPECT_EQ(message(part)->MIMEType().toStdString(), "text/plain");
  EXPECT_EQ(window->undo_manager().count(), 1);

  window->undo_manager().undo();
  settle();
  EXPECT_FALSE(stripped());
  EXPECT_EQ(message(part)->MIMEType().toStdString(), "application/pdf");
  window->undo_manager().redo();
  settle();
  EXPECT_TRUE(stripped());
  // Stripped, put back, stripped: each heard with the direction it ran in.
  EXPECT_EQ(heard, (std::vector<bool>{ false, true, false }));

  // Nothing to strip: no undo, and the answer says so.
  std::vector<KsAttachmentsEntry> none(1);
  none[0].message = message(mail);
  EXPECT_FALSE(window->remove_attachments_from_messages(none));
  EXPECT_FALSE(window->remove_attachments_from_messages({}));
}

TEST_F(MessagesWindow, RenamingAMailboxIsUndoable)
{
  KsMailboxRef const box = KsMailbox::mailboxWithName(QStringLiteral("Projects"));
  box->setUUID(QStringLiteral("RENAME-TEST-UUID"));
  KsMessagesWindowController* const window = open();
  window->change_name({ QStringLiteral("Plans"), QStringLiteral("RENAME-TEST-UUID") });
  EXPECT_EQ(box->name().toStdString(), "Plans");
  window->undo_manager().undo();
  EXPECT_EQ(box->name().toStdString(), "Projects");
  window->undo_manager().redo();
  EXPECT_EQ(box->name().toStdString(), "Plans");
  // A mailbox nobody registered: nothing, and nothing to undo.
  int const steps = window->undo_manager().count();
  window->change_name({ QStringLiteral("Other"), QStringLiteral("NO-SUCH-UUID") });
  EXPECT_EQ(window->undo_manager().count(), steps);
}

TEST_F(MessagesWindow, PrintingNoViewerAnswersFallsToTheSecondForm)
{
  KsMessagesWindowController* const window = open();
  EXPECT_FALSE(window->perform("printDocument:"));
  std::vector<std::string> done;
  // Each viewer of a selection answers the second form (disabled while
  // nothing prints); the one the window routes to runs it.
  for(KsViewController* viewer : window->sorted_viewers())
    if(auto* selection = dynamic_cast<KsMessageSelectionViewController*>(viewer))
      selection->register_command("secondaryPrintDocument:", { [&] { done.push_back("secondary"); }, {}, {}, {} });
  window->main_outline_controller()->register_command("loadFocusedImage:", { [&] { done.push_back("image"); }, {}, {}, {} });
  EXPECT_TRUE(window->perform("printDocument:"));
  EXPECT_TRUE(window->perform("loadImage:"));
  EXPECT_EQ(done, (std::vector<std::string>{ "secondary", "image" }));
}

// Get Mail, the toolbar's first item, synchronises every account through
// the application.
TEST_F(MessagesWindow, GetMailSynchronisesTheAccounts)
{
  write_toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", plist::array_t{ "getNewMessages" } } });
  KsMessagesWindowController* const window = open();
  ASSERT_TRUE(window->toolbar_controller());
  std::vector<QAction*> const get_mail = window->toolbar_controller()->actions_for_item("getNewMessages");
  ASSERT_FALSE(get_mail.empty());
  window->toolbar_controller()->validate_visible_items();
  EXPECT_TRUE(get_mail.front()->isEnabled());
  get_mail.front()->trigger();
  settle();
  EXPECT_EQ(delegate.synchronizations, 1);
}

TEST_F(MessagesWindow, StressTestExistsOnlyBehindItsDebugSwitch)
{
  KsMessagesWindowController* const plain = open();
  EXPECT_EQ(plain->command("stressTest:"), nullptr);
  EXPECT_EQ(plain->command("stressTest2:"), nullptr);
  EXPECT_FALSE(plain->perform("stressTest:"));

  vez::defaults::set("KsDebugStressTest", true);
  KsMessagesWindowController* const debugging = open();
  ASSERT_NE(debugging->command("stressTest:"), nullptr);
  EXPECT_TRUE(debugging->perform("stressTest:"));
  EXPECT_TRUE(debugging->stress_test_running());
  EXPECT_TRUE(debugging->perform("stressTest:"));
  EXPECT_FALSE(debugging->stress_test_running());
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST(ShippedMailboxesWindow, LayoutBuildsAndEveryToolbarItemIsInTheCatalogue)
{
  std::optional<plist::dictionary_t> const toolbar = ks::layouts::read_toolbar(ks::layouts::default_sources(), "mailboxes");
  ASSERT_TRUE(toolbar);
  plist::dictionary_t const& catalogue = VezToolbarItemsManager::sharedInstance().toolbar_items();
  ASSERT_FALSE(catalogue.empty());
  for(char const* key : { "defaultIdentifiers", "allowedIdentifiers" }) {
    auto const list = toolbar->find(key);
    ASSERT_NE(list, toolbar->end()) << key;
    for(plist::any_t const& item : std::get<plist::array_t>(list->second)) {
      std::string const identifier = std::get<std::string>(item);
      if(identifier.rfind("NSToolbar", 0) == 0)
        continue;
      EXPECT_TRUE(catalogue.count(identifier)) << identifier << " of " << key;
    }
  }
  std::optional<plist::dictionary_t> const layout =
    ks::layouts::read_dictionary(ks::layouts::layout_path(ks::layouts::default_sources().shipped_root, "mailboxes", "default.plist"));
  ASSERT_TRUE(layout);
  KsLayoutBuilder const builder(KsViewerRegistry::standard(), ks::layouts::default_sources());
  KsLayoutBuild const build = builder.build("mailboxes", "default.plist", nullptr);
  EXPECT_TRUE(build.failures.empty());
  for(char const* identifier : { "mailboxSelection", "mainOutline", "messageView" })
    EXPECT_TRUE(build.table.count(identifier)) << identifier;
}

} // namespace
} // namespace ks::test
