// (Named to run after the window tests that assume no shared mailbox tree:
// this one adds mailboxes to it, and removes them again.)
// The windows the user left come back at the next start: saved front to
// back as the program ends, made again back to front from "KsWindows", each
// on its own mailbox, with what cannot come back passed over.
#include "window_fixture.h"
#include "../grab_style.h"

#include <shell/saved_windows.h>

#include <viewers/message_viewers.h>

#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/sources_manager.h>

#include <accounts/source_callback.h>
#include <foundation/user_defaults.h>

#include <gmock/gmock.h>

#include <QtWidgets/QListWidget>
#include <QtWidgets/QScrollBar>

#include <thread>

namespace ks::test {
namespace {

// Mailboxes of the case in the model's account.
std::string const feed = model_account;
char const* const case_mailboxes[] = { "Alpha", "Beta", "Gamma", "Later" };

std::string mailbox_url(std::string const& name)
{
  return feed + "/" + name;
}

// What the preferences file on disk held each time a window's viewers were
// made.
std::vector<bool>& file_had_windows_at_build()
{
  static std::vector<bool> seen;
  return seen;
}

KsViewerRegistry const& saved_registry()
{
  static KsViewerRegistry* made = [] {
    auto* registry = new KsViewerRegistry(window_registry());
    registry->add("KsFileProbeView", [](plist::dictionary_t const& node) {
      plist::dictionary_t const file = plist::load(vez::defaults::preferences_path());
      file_had_windows_at_build().push_back(file.count("KsWindows") > 0);
      return std::make_unique<KsMessageSummaryViewController>(node);
    });
    return registry;
  }();
  return *made;
}

class SavedWindows : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    vez::defaults::remove("KsWindows");
    for(char const* name : case_mailboxes)
      report(name, ks::source_change::added);
    settle();
    // The cases that fall back on the inbox bring it when no case before
    // them left one in the shared tree.
    if(!KsMailboxUUIDs::sharedInstance().firstInbox()) {
      report("INBOX", ks::source_change::added);
      settle();
      _reported_inbox = true;
    }
    write_layout("mailboxes", layout());
    write_layout("message", plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{ message_view({}) } } });
  }
  void TearDown() override
  {
    for(QPointer<KsMessagesWindowController> const& window : _made)
      delete window.data();
    for(char const* name : case_mailboxes)
      report(name, ks::source_change::removed);
    if(_reported_inbox)
      report("INBOX", ks::source_change::removed);
    settle();
    vez::defaults::remove("KsWindows");
    file_had_windows_at_build().clear();
    window_test_t::TearDown();
  }

  static plist::dictionary_t layout()
  {
    return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsMailboxSelectionView", "mailboxSelection"),
      viewer("KsFileProbeView", "mainOutline", { "mailboxSelection" }) } } };
  }
  static void report(std::string const& name, int kind)
  {
    KsSourcesManager& sources = KsMailboxManager::sharedInstance().sources();
    if(kind == ks::source_change::removed)
      sources.didChange(plist::dictionary_t{ { "uuid", mailbox_url(name) } }, kind);
    else
      sources.didChange(plist::dictionary_t{ { "uuid", mailbox_url(name) }, { "parent_uuid", feed }, { "name", name },
                          { "query", "$AllMessages.filter(#source = '" + mailbox_url(name) + "')" } }, kind);
  }

  // A mailbox window shown on the mailbox, kept for the case's end.
  KsMessagesWindowController* mailbox_window(std::string const& name)
  {
    KsMessagesWindowController* const window = adopt(KsNewMessagesWindowController({ { "layoutType", "mailboxes" } }, saved_registry(), sources()));
    EXPECT_TRUE(window->mailboxes_outline_controller()->select_mailbox_with_uuid(QString::fromStdString(mailbox_url(name))));
    return window;
  }
  static void activate(KsWindowController* window)
  {
    window->window()->activateWindow();
    EXPECT_TRUE(pump_both([&] { return QApplication::activeWindow() == window->window(); }, std::chrono::seconds(2)));
  }
  static std::string shown_mailbox(KsWindowController* window)
  {
    auto* const outline = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
    if(!outline || outline->selected_mailboxes().size() != 1)
      return "(none)";
    return outline->selected_mailboxes().front()->URL().toStdString();
  }
  static std::vector<std::string> shown_front_to_back()
  {
    std::vector<std::string> shown;
    for(KsWindowController* window : KsWindowController::front_to_back())
      shown.push_back(window->layout_type() == "mailboxes" ? shown_mailbox(window) : window->layout_type());
    return shown;
  }
  // Restores what "KsWindows" holds into windows of the case.
  KsSavedWindows& restore(KsSavedWindows::prepare_t const& prepare = {})
  {
    _saved = std::make_unique<KsSavedWindows>(saved_registry(), sources());
    _saved->restore(prepare);
    for(QPointer<KsWindowController> const& window : _saved->windows())
      _made.emplace_back(dynamic_cast<KsMessagesWindowController*>(window.data()));
    settle();
    return *_saved;
  }
  void close_all()
  {
    for(KsWindowController* window : KsWindowController::front_to_back())
      window->window()->close();
    settle();
  }
  static plist::dictionary_t mailbox_state(std::string const& name)
  {
    return { { "layoutType", "mailboxes" }, { "viewerStates",
      plist::dictionary_t{ { "mailboxSelection", plist::dictionary_t{ { "selectedMailboxes", plist::array_t{ mailbox_url(name) } } } } } } };
  }
  static plist::dictionary_t message_state(plist::array_t const& ids, plist::dictionary_t viewer_states = {})
  {
    if(viewer_states.empty())
      viewer_states = { { "messageView", plist::dictionary_t{ { "selectedBodyPartIDs", ids } } } };
    return { { "layoutType", "message" }, { "viewerStates", viewer_states } };
  }
  // The one mailbox a saved mailbox window state selects.
  static std::string selected_in(plist::dictionary_t const& state)
  {
    using namespace vez::toolkit::dict;
    std::optional<plist::dictionary_t> const viewers = dictionary_for_key(state, "viewerStates");
    std::optional<plist::dictionary_t> const outline = viewers ? dictionary_for_key(*viewers, "mailboxSelection") : std::nullopt;
    std::optional<plist::array_t> const mailboxes = outline ? array_for_key(*outline, "selectedMailboxes") : std::nullopt;
    if(!mailboxes || mailboxes->size() != 1 || mailboxes->front().index() != plist::kind_string)
      return "(none)";
    return std::get<std::string>(mailboxes->front());
  }
  static std::vector<std::string> stored_types()
  {
    std::vector<std::string> types;
    std::optional<plist::any_t> const stored = vez::defaults::get("KsWindows");
    if(!stored || stored->index() != plist::kind_array)
      return { "(no list)" };
    for(plist::any_t const& state : std::get<plist::array_t>(*stored))
      types.push_back(state.index() == plist::kind_dictionary
        ? vez::toolkit::dict::string_for_key(std::get<plist::dictionary_t>(state), "layoutType").toStdString() : "(not a dictionary)");
    return types;
  }

  std::vector<QPointer<KsMessagesWindowController>> _made;
  bool _reported_inbox = false;

private:
  std::unique_ptr<KsSavedWindows> _saved;
};

// Made X, Y, Z but last activated Z, then Y, then X: X is in front, and
// the order saved is the order of activation, not of making.
TEST_F(SavedWindows, WindowsLeftFrontToBackComeBackInThatOrderEachOnItsMailbox)
{
  KsMessagesWindowController* const x = mailbox_window("Alpha");
  KsMessagesWindowController* const y = mailbox_window("Beta");
  KsMessagesWindowController* const z = mailbox_window("Gamma");
  for(KsMessagesWindowController* window : { z, y, x })
    activate(window);
  x->window()->setGeometry(QRect(30, 40, 700, 500));
  settle();
  EXPECT_EQ(KsMailboxWindowController::frontmost(), x);
  KsSavedWindows(saved_registry(), sources()).save();
  std::optional<plist::any_t> const stored = vez::defaults::get("KsWindows");
  ASSERT_TRUE(stored && stored->index() == plist::kind_array);
  plist::array_t const& states = std::get<plist::array_t>(*stored);
  ASSERT_EQ(states.size(), 3u);
  std::vector<std::string> saved_mailboxes;
  for(plist::any_t const& state : states)
    saved_mailboxes.push_back(vez::toolkit::dict::string_for_key(std::get<plist::dictionary_t>(state), "layoutType").toStdString() + " " +
                              selected_in(std::get<plist::dictionary_t>(state)));
  EXPECT_THAT(saved_mailboxes, testing::ElementsAre("mailboxes " + mailbox_url("Alpha"), "mailboxes " + mailbox_url("Beta"),
                                 "mailboxes " + mailbox_url("Gamma")));
  close_all();
  ASSERT_TRUE(KsWindowController::front_to_back().empty());

  KsSavedWindows& saved = restore();
  EXPECT_EQ(saved.windows().size(), 3u);
  EXPECT_THAT(shown_front_to_back(), testing::ElementsAre(mailbox_url("Alpha"), mailbox_url("Beta"), mailbox_url("Gamma")));
  ASSERT_TRUE(KsMailboxWindowController::frontmost());
  EXPECT_EQ(KsMailboxWindowController::frontmost()->window()->geometry().topLeft(), QPoint(30, 40)) << "X keeps its frame";
  EXPECT_TRUE(saved.gave_a_selection());
  EXPECT_TRUE(saved.show_start_mailboxes(false)) << "nothing waits: every mailbox was there";
  EXPECT_EQ(shown_mailbox(KsMailboxWindowController::frontmost()), mailbox_url("Alpha")) << "not the inbox";
}

// The last mailbox window closed ends the program: it is what comes back.
TEST_F(SavedWindows, TheLastMailboxWindowClosedComesBack)
{
  KsSavedWindows watching(saved_registry(), sources());
  KsMessagesWindowController* const window = mailbox_window("Beta");
  watching.watch(window);
  close_all();
  watching.save();
  std::optional<plist::any_t> const stored = vez::defaults::get("KsWindows");
  ASSERT_TRUE(stored && stored->index() == plist::kind_array);
  ASSERT_EQ(std::get<plist::array_t>(*stored).size(), 1u);
  restore();
  EXPECT_THAT(shown_front_to_back(), testing::ElementsAre(mailbox_url("Beta")));
}

// A message window whose message was deleted, a type this program does not
// know and a main window: only the main window, one warning naming the
// type; the saved list leaves the defaults file before any window is made,
// and what is kept afterwards is only the mailbox and activity states.
TEST_F(SavedWindows, OnlyTheWindowsThatCanComeBackAreMadeAndOnlyMainStatesAreKept)
{
  int32_t const gone = add_simple("gone");
  KsController::controller()->force_delete_message(gone);
  settle();
  ASSERT_FALSE(store().is_part_of_msgs(gone) || store().is_part_of_new_msgs(gone));
  plist::array_t const states = { message_state({ gone }), plist::dictionary_t{ { "layoutType", "Frobnicator" } },
    plist::dictionary_t{ { "layoutType", "Activity Viewer" } }, mailbox_state("Beta") };
  vez::defaults::set("KsWindows", states);
  ASSERT_TRUE(vez::defaults::flush());
  ASSERT_TRUE(plist::load(vez::defaults::preferences_path()).count("KsWindows"));

  // A slow disk: the file is written half a second after each change.
  vez::defaults::set_write_hook_for_testing([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  testing::internal::CaptureStderr();
  KsSavedWindows& saved = restore();
  std::string const err = testing::internal::GetCapturedStderr();
  vez::defaults::set_write_hook_for_testing({});
  EXPECT_THAT(shown_front_to_back(), testing::ElementsAre(mailbox_url("Beta")));
  EXPECT_EQ(saved.windows().size(), 1u);
  EXPECT_THAT(err, testing::HasSubstr("Warning: Unknown window type in saved states (ignored): 'Frobnicator'."));
  size_t warnings = 0;
  for(size_t at = err.find("Warning: "); at != std::string::npos; at = err.find("Warning: ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << err;
  EXPECT_THAT(file_had_windows_at_build(), testing::ElementsAre(false)) << "removed from the file before the first window";
  EXPECT_THAT(stored_types(), testing::ElementsAre("Activity Viewer", "mailboxes"));
}

// Which message windows come back: all but those of an older layout format
// (one whose one message has gone is the case above).
TEST_F(SavedWindows, AMessageWindowComesBackUnlessItsOneMessageHasGone)
{
  int32_t const kept = add_simple("kept");
  int32_t const other = add_simple("other");
  settle();
  struct case_t {
    char const* what;
    plist::dictionary_t state;
    bool made;
  } const cases[] = {
    { "its message is stored", message_state({ kept }), true },
    { "two messages", message_state({ kept, other }), true },
    { "message id 0", message_state({ 0 }), true },
    { "no message", message_state({}), true },
    { "empty viewer states", plist::dictionary_t{ { "layoutType", "message" }, { "viewerStates", plist::dictionary_t{} } }, false },
    { "an older layout's separator", message_state({}, { { "messageView", plist::dictionary_t{ { "selectedBodyPartIDs", plist::array_t{ kept } } } },
      { "splitKsSeparatorView", plist::dictionary_t{ { "x", 1 } } } }), false },
  };
  for(case_t const& c : cases) {
    vez::defaults::set("KsWindows", plist::array_t{ c.state });
    testing::internal::CaptureStderr();
    restore();
    std::string const err = testing::internal::GetCapturedStderr();
    std::vector<std::string> const shown = shown_front_to_back();
    EXPECT_EQ(shown, c.made ? std::vector<std::string>{ "message" } : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(err.find("Warning"), std::string::npos) << c.what << ": " << err;
    EXPECT_THAT(stored_types(), testing::IsEmpty()) << c.what;
    close_all();
  }
}

// Every window made gets what the shell adds before it shows (its menus:
// Close Window and Quit among them), the message window as the mailbox one.
TEST_F(SavedWindows, EveryWindowMadeIsPreparedBeforeItShows)
{
  int32_t const kept = add_simple("kept");
  settle();
  vez::defaults::set("KsWindows", plist::array_t{ message_state({ kept }), mailbox_state("Beta") });
  std::vector<std::pair<std::string, bool>> prepared;
  restore([&](KsMessagesWindowController& window) { prepared.emplace_back(window.layout_type(), window.window()->isVisible()); });
  EXPECT_THAT(prepared, testing::ElementsAre(std::pair<std::string, bool>("mailboxes", false), std::pair<std::string, bool>("message", false)));
}

// A saved value that is no list, or entries that are no dictionaries: a
// warning, no window (the program opens its default one).
TEST_F(SavedWindows, ABrokenSavedValueIsReportedAndMakesNoWindow)
{
  struct case_t {
    char const* what;
    plist::any_t value;
    std::vector<std::string> kept;
  } const cases[] = {
    { "a string", plist::any_t(std::string("windows")), { "(no list)" } },
    { "a dictionary", plist::any_t(mailbox_state("Beta")), { "(no list)" } },
    { "entries that are no dictionaries", plist::any_t(plist::array_t{ 42, std::string("mailboxes") }), {} },
  };
  for(case_t const& c : cases) {
    vez::defaults::set("KsWindows", c.value);
    testing::internal::CaptureStderr();
    KsSavedWindows& saved = restore();
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("Warning: ")) << c.what;
    EXPECT_TRUE(KsWindowController::front_to_back().empty()) << c.what;
    EXPECT_FALSE(saved.gave_a_selection()) << c.what;
    EXPECT_EQ(stored_types(), c.kept) << c.what;
    ASSERT_TRUE(vez::defaults::flush());
    EXPECT_EQ(plist::load(vez::defaults::preferences_path()).count("KsWindows"), c.kept.size() == 1 && c.kept[0] == "(no list)" ? 0u : 1u) << c.what;
  }
}

// The accounts make the saved mailbox only after the start: the window
// takes it when it appears, and the inbox, there from the start, is not
// selected over it.
TEST_F(SavedWindows, ASavedMailboxThatAppearsAfterTheStartIsSelectedWhenItAppearsNotTheInbox)
{
  ASSERT_TRUE(KsMailboxUUIDs::sharedInstance().firstInbox()) << "the case's inbox";
  report("Later", ks::source_change::removed);
  vez::defaults::set("KsWindows", plist::array_t{ mailbox_state("Later") });
  KsSavedWindows& saved = restore();
  ASSERT_EQ(KsWindowController::front_to_back().size(), 1u);
  KsWindowController* const window = KsWindowController::front_to_back().front();
  EXPECT_EQ(shown_mailbox(window), "(none)");
  EXPECT_FALSE(saved.show_start_mailboxes(false)) << "it waits for the mailbox";
  EXPECT_EQ(shown_mailbox(window), "(none)") << "not the inbox meanwhile";

  report("Later", ks::source_change::added);
  settle();
  EXPECT_TRUE(saved.show_start_mailboxes(false));
  EXPECT_EQ(shown_mailbox(window), mailbox_url("Later"));
  EXPECT_TRUE(saved.show_start_mailboxes(false));
  EXPECT_EQ(shown_mailbox(window), mailbox_url("Later")) << "and stays";
}

// A window too short for its list of mailboxes shows the one it comes back
// on, whether that exists at once or only once the accounts make it.
TEST_F(SavedWindows, TheMailboxAWindowComesBackOnIsScrolledIntoView)
{
  for(bool const made_later : { false, true }) {
    if(made_later)
      report("Later", ks::source_change::removed);
    plist::dictionary_t state = mailbox_state("Later");
    state["frame"] = std::string("{{20, 40}, {480, 120}}");
    vez::defaults::set("KsWindows", plist::array_t{ state });
    KsSavedWindows& saved = restore();
    if(made_later) {
      report("Later", ks::source_change::added);
      settle();
      EXPECT_TRUE(saved.show_start_mailboxes(false));
      settle();
    }
    ASSERT_EQ(KsWindowController::front_to_back().size(), 1u) << made_later;
    KsWindowController* const window = KsWindowController::front_to_back().front();
    ASSERT_EQ(shown_mailbox(window), mailbox_url("Later")) << made_later;
    auto* const list = window->window()->findChild<QListWidget*>();
    ASSERT_TRUE(list);
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0) << "the case needs a list taller than its window";
    QList<QListWidgetItem*> const selected = list->selectedItems();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(selected.front()))) << made_later;
    close_all();
  }
}

// The program ends before the accounts made the saved mailbox: the window
// is saved with it still, not with the nothing it shows meanwhile.
TEST_F(SavedWindows, AWindowStillWaitingForItsMailboxIsSavedWithIt)
{
  report("Later", ks::source_change::removed);
  plist::dictionary_t state = mailbox_state("Later");
  state["frame"] = std::string("{{50, 60}, {500, 400}}");
  vez::defaults::set("KsWindows", plist::array_t{ state });
  KsSavedWindows& saved = restore();
  ASSERT_EQ(KsWindowController::front_to_back().size(), 1u);
  KsWindowController* const window = KsWindowController::front_to_back().front();
  ASSERT_EQ(shown_mailbox(window), "(none)");
  window->window()->move(70, 80);
  settle();
  saved.save();
  std::optional<plist::any_t> const stored = vez::defaults::get("KsWindows");
  ASSERT_TRUE(stored && stored->index() == plist::kind_array && std::get<plist::array_t>(*stored).size() == 1);
  plist::dictionary_t const kept = std::get<plist::dictionary_t>(std::get<plist::array_t>(*stored).front());
  EXPECT_EQ(selected_in(kept), mailbox_url("Later"));
  EXPECT_EQ(vez::toolkit::dict::string_for_key(kept, "frame").toStdString(),
    KsWindowController::frame_string(window->window_frame_for_saving())) << "the frame as it is now";
}

// The user chose a mailbox while the saved one was awaited: that choice stays.
TEST_F(SavedWindows, AMailboxChosenWhileTheSavedOneIsAwaitedStays)
{
  report("Later", ks::source_change::removed);
  vez::defaults::set("KsWindows", plist::array_t{ mailbox_state("Later") });
  KsSavedWindows& saved = restore();
  ASSERT_EQ(KsWindowController::front_to_back().size(), 1u);
  KsWindowController* const window = KsWindowController::front_to_back().front();
  ASSERT_TRUE(dynamic_cast<KsMessagesWindowController*>(window)->mailboxes_outline_controller()->select_mailbox_with_uuid(
    QString::fromStdString(mailbox_url("Gamma"))));
  report("Later", ks::source_change::added);
  settle();
  EXPECT_TRUE(saved.show_start_mailboxes(false));
  EXPECT_EQ(shown_mailbox(window), mailbox_url("Gamma"));
}

// Without a saved selection the front mailbox window selects the inbox.
TEST_F(SavedWindows, WithoutASavedSelectionTheFrontWindowSelectsTheInbox)
{
  vez::defaults::set("KsWindows", plist::array_t{ plist::dictionary_t{ { "layoutType", "mailboxes" } } });
  KsSavedWindows& saved = restore();
  ASSERT_EQ(KsWindowController::front_to_back().size(), 1u);
  EXPECT_FALSE(saved.gave_a_selection());
  EXPECT_TRUE(saved.show_start_mailboxes(false));
  KsMailboxRef const inbox = KsMailboxUUIDs::sharedInstance().firstInbox();
  ASSERT_TRUE(inbox);
  EXPECT_EQ(shown_mailbox(KsWindowController::front_to_back().front()), inbox->URL().toStdString());
}

// KS_SAVED_WINDOWS_GRAB=<file.png> renders two restored windows of the
// shipped layout side by side, the front one on the right, to look at them
// (KS_GRAB_DARK=1 dark, QT_SCALE_FACTOR=2 twice the size).
TEST_F(SavedWindows, RendersTwoRestoredWindows)
{
  char const* const grab = std::getenv("KS_SAVED_WINDOWS_GRAB");
  if(!grab)
    GTEST_SKIP() << "KS_SAVED_WINDOWS_GRAB names no file";
  QPalette const palette = ks::grab::use_test_style();
  for(char const* subject : { "Plans for the garden", "Tickets for Friday", "Invoice 2041" })
    add_message(std::string("From: Marta Olsen <marta@example.com>\nSubject: ") + subject + "\nMessage-ID: <" + subject +
      "@example.com>\n\nHello.\n", "", mailbox_url("Alpha"));
  add_message("From: Jonas Weber <jonas@example.org>\nSubject: Lunch?\nMessage-ID: <lunch@example.com>\n\nHello.\n");
  settle();
  plist::dictionary_t front = mailbox_state("Alpha"), back = { { "layoutType", "mailboxes" }, { "viewerStates",
    plist::dictionary_t{ { "mailboxSelection", plist::dictionary_t{ { "selectedMailboxes", plist::array_t{ std::string(model_inbox) } } } } } } };
  front["frame"] = std::string("{{420, 60}, {640, 420}}");
  back["frame"] = std::string("{{20, 40}, {640, 420}}");
  vez::defaults::set("KsWindows", plist::array_t{ front, back });
  KsSavedWindows saved(KsViewerRegistry::standard(), ks::layouts::default_sources());
  saved.restore();
  for(QPointer<KsWindowController> const& window : saved.windows())
    _made.emplace_back(dynamic_cast<KsMessagesWindowController*>(window.data()));
  pump_both([] { return false; }, std::chrono::milliseconds(300));
  std::vector<KsWindowController*> const shown = KsWindowController::front_to_back();
  ASSERT_EQ(shown.size(), 2u);
  QPixmap const beside = ks::grab::side_by_side(shown[1]->window()->grab(), shown[0]->window()->grab());
  EXPECT_TRUE(beside.save(QString::fromUtf8(grab))) << grab;
  QApplication::setPalette(palette);
}

} // namespace
} // namespace ks::test
