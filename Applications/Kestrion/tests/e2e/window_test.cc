// Layout windows offscreen: which viewer performs and validates a command,
// switching layouts with the viewers' state kept, the window state round
// trip, frames on the screens present, the one alert of a broken layout, the
// layout menu, containers, swipes and the toolbar from the shipped catalogue.
#include "test_shell.h"

#include "../qt_harness.h"

#include <model/mailbox.h>
#include <model/mailbox_uuids.h>

#include <viewers/containers.h>
#include <viewers/layout_menu.h>
#include <viewers/mailbox_selection.h>

#include <toolkit/application_window.h>
#include <toolkit/resources.h>
#include <toolkit/text_cut.h>
#include <toolkit/toolbar_controller.h>

#include <foundation/application.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <test_support/stderr_capture.h>

#include <QtGui/QNativeGestureEvent>
#include <QtGui/QPointingDevice>
#include <QtGui/QScreen>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

#include <gmock/gmock.h>

#include <QtTest/QTest>

#include <filesystem>
#include <fstream>

namespace ks::test::e2e {
namespace {

using plist::array_t;
using plist::dictionary_t;
using testing::ElementsAre;
using testing::HasSubstr;

// The two keys are written over whatever `extra` brings, so a caller cannot set "children" or
// "orientation" through it; it is there for further keys. Both dictionaries and the array are
// taken by value and moved on, which lets a caller pass temporaries or reuse a named dictionary
// for several layouts.
dictionary_t split(array_t children, std::string const& orientation = "horizontal", dictionary_t extra = {})
{
  extra["children"] = std::move(children);
  extra["orientation"] = orientation;
  return node("KsSplitView", std::move(extra));
}

// Works on a copy of `base`, and a key present in both takes the value from `extra`. So
// `with(probe("pane"), { { "identifier", "pane" } })` sets that key whether or not the probe had
// it. The merge is shallow: a nested dictionary or array is replaced whole.
dictionary_t with(dictionary_t base, dictionary_t const& extra)
{
  for(auto const& [key, value] : extra)
    base[key] = value;
  return base;
}

// Merges as `with` does: the limits win over keys of the same name, and the dictionary passed in
// stays as it was. Values go in unconverted, so a test can give a width as a string and see how
// the viewer reads it.
dictionary_t with_limits(dictionary_t base, dictionary_t const& limits)
{
  for(auto const& [key, value] : limits)
    base[key] = value;
  return base;
}

// The cast gives null for a viewer of another kind, such as a tab container. Callers use the
// result straight away, so the identifier has to name a probe in the layout loaded at that moment.
// A pointer kept from before a layout switch must not be used after it; the tests look the probe
// up again.
KsProbeViewController* probe_of(KsWindowController* window, std::string const& identifier)
{
  return dynamic_cast<KsProbeViewController*>(window->view_controller_for_identifier(identifier));
}

// The window is activated first because Qt reports a focus widget for the active window alone.
// Activation and focus may arrive through events, so the loop is pumped until
// `QApplication::focusWidget()` is the probe's field, for a second at most. The probe's own page
// must be showing: Qt does not focus a hidden widget until it is shown.
void focus(KsWindowController* window, std::string const& identifier)
{
  window->window()->activateWindow();
  QWidget* field = probe_of(window, identifier)->field();
  field->setFocus(Qt::OtherFocusReason);
  pump_both([&] { return QApplication::focusWidget() == field; }, std::chrono::seconds(1));
}

TEST(session, one_account_is_synchronised_once_for_the_binary)
{
  // GTEST_SKIP returns from the test body, so everything below may take for granted that the
  // account has been synchronised.
  if(!session().synchronised)
    GTEST_SKIP() << "no Dovecot here";
  KsMailboxRef inbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(session().inbox_url));
  // An assertion rather than an expectation, since the next two lines go through the reference.
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->numberOfMessages(), 2u);
  EXPECT_EQ(inbox->count(), 1u);
}

// Probe "a" offers shared: and early:, "b" offers shared: and toggleToolbarShown: and answers
// refused: with a refusal, "c" offers shared: and refused:. With these overlaps each step of the
// route can be told from the next by who writes to the probe log.
TEST_F(e2e_test, commands_go_to_the_toolbar_the_focused_viewer_the_deepest_viewer_then_the_window)
{
  layouts_t layouts;
  // Sorted: split, box, a, b, c.
  layouts.layout("mailboxes", "default.plist",
    split({ node("KsBoxView", { { "children", array_t{ probe("a", { "shared:", "early:" }), probe("b", { "shared:", "toggleToolbarShown:" }, { "refused:" }) } } }),
      probe("c", { "shared:", "refused:" }) }));
  layouts.toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", array_t{ "deleteMessages" } }, { "allowedIdentifiers", array_t{ "deleteMessages" } } });
  KsWindowController* window = open_window({}, layouts);
  // The window offers shared: too, so that an entry "window shared:" would show a viewer being
  // passed over. The log checked further down has no such entry. Of the four callbacks in a
  // command just the first, the action, is filled in here.
  window->register_command("shared:", { [] { probe_log().push_back("window shared:"); }, {}, {}, {} });
  window->register_command("windowOnly:", { [] { probe_log().push_back("window windowOnly:"); }, {}, {}, {} });

  focus(window, "b");
  EXPECT_TRUE(window->perform("shared:"));      // the focused viewer
  EXPECT_TRUE(window->perform("early:"));       // no answer there: the deepest, last that has it
  EXPECT_TRUE(window->perform("windowOnly:"));  // no viewer: the window
  EXPECT_FALSE(window->perform("nobody:"));
  EXPECT_FALSE(window->perform("refused:"));    // the focused viewer answers and refuses
  // The focused probe "b" offers this command as well, and still the toolbar controller is the
  // target: it comes before the focused viewer.
  EXPECT_EQ(window->target_for("toggleToolbarShown:"), window->toolbar_controller()); // the toolbar before all
  // Focus outside every viewer: the last viewer in the tree wins over its
  // containers and the window.
  window->toolbar_controller()->toolbar()->setFocus();
  // The toolbar may or may not have taken the focus, so whichever widget holds it gives it up, and
  // with no focus widget nothing happens. The `void()` gives both arms of the conditional the same
  // type.
  QApplication::focusWidget() ? QApplication::focusWidget()->clearFocus() : void();
  EXPECT_TRUE(window->perform("shared:"));
  // Six calls of perform leave four entries: nobody: finds no target, and refused: stops at "b".
  // Although "c" offers refused: and would accept it, a refusal by the focused viewer ends the
  // search and is not passed on.
  EXPECT_THAT(probe_log(), ElementsAre("b shared:", "a early:", "window windowOnly:", "c shared:"));

  // Validation takes the same road.
  QAction item;
  // Validation reads the command's name from the action's data, so one QAction can stand for
  // several commands in turn. With the focus in "b" the answer is its refusal; with no focus the
  // search ends at "c", which accepts; a name without a target gives false.
  item.setData(QStringLiteral("refused:"));
  focus(window, "b");
  EXPECT_FALSE(window->validate(&item));
  QApplication::focusWidget()->clearFocus();
  EXPECT_TRUE(window->validate(&item)); // now c answers, and does not refuse
  item.setData(QStringLiteral("nobody:"));
  EXPECT_FALSE(window->validate(&item));
}

// Both layouts hold the viewers "list", "notes" and "drafts" in a different order and under a
// different split, so their state can find its way back by identifier but not by position. The
// second layout also adds a label, which has no state to take over.
TEST_F(e2e_test, a_layout_switch_keeps_the_viewers_state_and_the_focus)
{
  layouts_t layouts;
  dictionary_t const tabs = node("KsTabView", { { "identifier", "panes" }, { "children", array_t{
    with(probe("notes"), { { "label", "Notes" } }), with(probe("drafts"), { { "label", "Drafts" }, { "symbol", "doc.text" } }) } } });
  layouts.layout("mailboxes", "default.plist", split({ probe("list"), tabs }));
  layouts.layout("mailboxes", "Stacked/tall.plist", split({ tabs, probe("list"), node("KsLabelView", { { "label", "Tall" } }) }, "vertical"));
  KsWindowController* window = open_window({}, layouts);
  probe_of(window, "notes")->field()->setText("remember me");
  probe_of(window, "list")->field()->setText("list text");
  // The second tab is chosen because a rebuilt container that lost its state could well show the
  // first, and the test would not notice. It has to come before the focus call, since the field of
  // "drafts" sits on a page that is hidden until then.
  static_cast<KsTabViewController*>(window->view_controller_for_identifier("panes"))->set_selected_identifier("drafts");
  focus(window, "drafts");
  // Taken before the switch: a higher build number and another identity prove that the viewers
  // were really rebuilt, so the texts found afterwards were carried over and are not simply the
  // old widgets.
  std::int64_t const before = window->build_number();
  std::string const identity = window->unique_identity();

  window->change_layout("Stacked/tall.plist");
  EXPECT_EQ(window->layout_filename(), "Stacked/tall.plist");
  EXPECT_GT(window->build_number(), before);
  EXPECT_NE(window->unique_identity(), identity);
  EXPECT_FALSE(window->in_layout_update());
  EXPECT_EQ(probe_of(window, "notes")->field()->text(), "remember me");
  EXPECT_EQ(probe_of(window, "list")->field()->text(), "list text");
  EXPECT_EQ(static_cast<KsTabViewController*>(window->view_controller_for_identifier("panes"))->selected_identifier(), "drafts");
  // The field is looked up anew, as the rebuilt window has a new probe under the old identifier.
  // The focus must be back without pumping the loop, so it is restored within the switch itself.
  EXPECT_EQ(QApplication::focusWidget(), probe_of(window, "drafts")->field());
  // The default identifier is made from the direction and the number of children: a split with
  // orientation "vertical" and three children is SplitH3, while a horizontal one with three
  // children is SplitV3. The letter is the opposite of the orientation's first letter.
  EXPECT_EQ(window->root_controller()->identifier(), "SplitH3");
  EXPECT_EQ(window->alerts_shown(), 0);

  // The layout in use again: nothing is rebuilt.
  std::int64_t const built = window->build_number();
  window->change_layout("Stacked/tall.plist");
  EXPECT_EQ(window->build_number(), built);
}

// A window of tabs is titled with its mailbox's name, which a server
// makes: on one line, its breaks as spaces and its controls as the
// replacement character, cut to a title's length, and a direction it
// opens closed before the end.
TEST_F(e2e_test, a_tab_windows_title_shows_its_mailboxs_name_on_one_line)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", split({ probe("list"), node("KsTabView", { { "identifier", "panes" },
    { "children", array_t{ with(probe("notes"), { { "label", "Notes" } }) } } }) }));
  KsWindowController* window = open_window({}, layouts);
  auto* const tabs = static_cast<KsTabViewController*>(window->view_controller_for_identifier("panes"));
  ASSERT_TRUE(tabs);
  struct case_t {
    QString name;
    QString shown;
  };
  // Starts with U+202E, which opens a right-to-left override, and is longer than a title may be.
  // The cut keeps the opening character and drops whatever might have closed it, so the expected
  // title ends with the ellipsis U+2026 and then U+202C, which closes the override before any text
  // that follows.
  QString const long_name = QString::fromUtf16(u"\u202E") + QString(1000, 'n');
  // In the first name the line separator, the paragraph separator and the tab each become one
  // space. In the second, U+009C, the escape and the bell each become U+FFFD, one for one, while
  // the printable characters between them stay.
  case_t const cases[] = {
    { QString::fromUtf16(u"Lists\u2028Work\u2029Plans\tQ"), QStringLiteral("Lists Work Plans Q") },
    { QString::fromUtf16(u"Invoice\u009CLocked\u001B]0;x\u0007"), QString::fromUtf16(u"Invoice\uFFFDLocked\uFFFD]0;x\uFFFD") },
    { long_name, long_name.left(vez::toolkit::maximum_title_length) + QChar(0x2026) + QChar(0x202C) },
  };
  for(case_t const& c : cases) {
    // The title is read right after the call with no pumping between, so the container has to pass
    // the name to its window at once. Comparing UTF-8 strings makes a failure print readable text.
    tabs->set_represented_object(KsSelectedMailbox{ QStringLiteral("TAB-UUID"), c.name, QStringLiteral("Mailbox"), nullptr });
    EXPECT_EQ(window->window()->windowTitle().toStdString(), c.shown.toStdString()) << c.name.left(40).toStdString();
  }
  // No mailbox is a state of its own with its own title, not an empty name.
  tabs->set_represented_object(std::nullopt);
  EXPECT_EQ(window->window()->windowTitle().toStdString(), "No mailbox selected");
}

// The state taken from the first window is the sole argument of the second, so whatever the second
// shows beyond the layout's defaults came from that dictionary or from the saved settings. The
// first window is destroyed in between, and nothing can be read from it by accident.
TEST_F(e2e_test, the_window_state_comes_back_with_its_frame_viewers_and_dividers)
{
  layouts_t layouts;
  // "list" and "side" have default sizes and the tab container between them has none, so it takes
  // what is left. In the frame 640 wide used below, the two outer panes get exactly 200 and 150.
  layouts.layout("mailboxes", "wide.plist",
    split({ with(probe("list"), { { "defaultSize", 200 } }), node("KsTabView", { { "children", array_t{ with(probe("pane"), { { "label", "Pane" }, { "identifier", "pane" } }), with(probe("other"), { { "label", "Other" } }) } } }), with(probe("side"), { { "defaultSize", 150 } }) }));
  // Offsets from the available geometry keep the frame inside the screen, whatever its size or
  // origin. Were it outside, it would be moved when the window opens and the comparisons with
  // `frame` would fail.
  QRect const screen = QGuiApplication::primaryScreen()->availableGeometry();
  QRect const frame(screen.left() + 40, screen.top() + 30, 640, 420);
  KsWindowController* first = open_window({ { "layoutFilename", "wide.plist" }, { "frame", KsWindowController::frame_string(frame) } }, layouts);
  EXPECT_EQ(first->window()->geometry(), frame);
  probe_of(first, "pane")->field()->setText("pane text");
  auto* tabs = dynamic_cast<KsTabViewController*>(first->root_controller()->children()[1]);
  ASSERT_TRUE(tabs);
  tabs->set_selected_identifier("other");
  // The first show placed the dividers from the default sizes and the split
  // saved them under its autosave name.
  auto* split_viewer = static_cast<KsSplitViewController*>(first->root_controller());
  EXPECT_EQ(split_viewer->autosave_name(), "Mailboxes:SplitV3");
  QList<int> const sizes = split_viewer->splitter()->sizes();
  EXPECT_EQ(sizes.front(), 200);
  EXPECT_EQ(sizes.back(), 150);
  split_viewer->splitter()->setSizes({ 250, 240, 148 });
  // QSplitter::setSizes emits no splitterMoved, so sizes set in code are saved by hand here. They
  // add up to 638, which is the 640 of the window less two for its two dividers.
  split_viewer->save_dividers();
  // Read back instead of using the numbers given, because QSplitter may adjust them to the room
  // and the minimum sizes it has. The second window is compared with what was really on the
  // screen.
  QList<int> const moved = split_viewer->splitter()->sizes();

  dictionary_t const state = first->current_state(false);
  EXPECT_EQ(std::get<std::string>(state.at("layoutType")), "mailboxes");
  EXPECT_EQ(std::get<std::string>(state.at("layoutFilename")), "wide.plist");
  EXPECT_EQ(KsWindowController::parse_frame(std::get<std::string>(state.at("frame"))), frame);
  auto const& viewer_states = std::get<dictionary_t>(state.at("viewerStates"));
  EXPECT_EQ(viewer_states.count("list"), 0u); // an empty state leaves no entry
  // With `true` the state leaves out the frame, the layout type and the layout's file name and
  // keeps the viewers' part. Adding the three counts checks in one line that none of the keys is
  // there.
  dictionary_t const history = first->current_state(true);
  EXPECT_EQ(history.count("frame") + history.count("layoutType") + history.count("layoutFilename"), 0u);
  EXPECT_EQ(history.count("viewerStates"), 1u);
  first->window()->close();
  // Qt holds a deferred delete back until control returns to a suitable event loop, which may not
  // happen inside a test body. The condition therefore sends those events itself, and the wait
  // ends when the controller has left the list of open ones.
  pump_both([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); return KsWindowController::open_controllers().empty(); });

  KsWindowController* second = open_window(state, layouts);
  EXPECT_EQ(second->layout_filename(), "wide.plist");
  EXPECT_EQ(second->window()->geometry(), frame);
  EXPECT_EQ(probe_of(second, "pane")->field()->text(), "pane text");
  EXPECT_EQ(dynamic_cast<KsTabViewController*>(second->root_controller()->children()[1])->selected_identifier(), "other");
  EXPECT_EQ(static_cast<KsSplitViewController*>(second->root_controller())->splitter()->sizes(), moved);
}

// A frame off the screens keeps its size if it fits and is moved the shortest way back: each axis
// is settled for itself, so a frame lost to the right keeps its top. Text that holds no usable
// frame gives an empty optional, and the caller does not get a half-read rectangle.
TEST_F(e2e_test, saved_frames_are_moved_onto_the_screens_present)
{
  QRect const screen = QGuiApplication::primaryScreen()->availableGeometry();
  struct row_t {
    char const* name;
    QRect saved;
    QRect expected;
  };
  // QRect::right() is left + width - 1, hence the 499 for a frame 500 wide. On a screen from 0 to
  // 799 the unplugged row starts at 3799 and comes back at 799 - 499 = 300, and 300 + 500 - 1 is
  // 799 again. A frame larger than the screen is cut to the screen's own rectangle.
  std::vector<row_t> const rows = {
    { "on the screen", QRect(screen.left() + 10, screen.top() + 10, 500, 400), QRect(screen.left() + 10, screen.top() + 10, 500, 400) },
    { "on a screen since unplugged", QRect(screen.right() + 3000, screen.top() + 50, 500, 400), QRect(screen.right() - 499, screen.top() + 50, 500, 400) },
    { "above and left of every screen", QRect(screen.left() - 4000, screen.top() - 4000, 500, 400), QRect(screen.left(), screen.top(), 500, 400) },
    { "larger than the screen", QRect(screen.left(), screen.top(), screen.width() + 900, screen.height() + 700), screen },
    { "half over the edge", QRect(screen.right() - 100, screen.top() + 20, 500, 400), QRect(screen.right() - 499, screen.top() + 20, 500, 400) },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(KsWindowController::clamp_to_screens(row.saved), row.expected);
  }
  // A saved state's frame and the type's saved frame both pass through it.
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("only"));
  KsWindowController* window = open_window({ { "frame", KsWindowController::frame_string(rows[1].saved) } }, layouts);
  // Shown, its borders stay on the screen as well, at the edge it was past.
  QRect const shown = window->window()->frameGeometry();
  // frameGeometry() counts the borders and the title bar, geometry() does not. A window whose
  // inner part just fits could still hang over the edge, so the position is corrected once more
  // after showing, and the inner size stays as it was.
  EXPECT_TRUE(screen.contains(shown));
  EXPECT_EQ(shown.right(), screen.right());
  EXPECT_EQ(window->window()->size(), rows[1].expected.size());
  // What a broken settings file may hold is no frame, and no crash.
  for(char const* text : { "{{1, 2}, {0, 5}}", "not a frame", "{{., 0}, {100, 100}}", "{{0, 0}, {1.2.3, 100}}",
        "{{0, 0}, {100, 99999999999999999999999999999999999999999999}}", "{{-2000000, 0}, {100, 100}}",
        "{{0, 0}, {-100, 100}}", "{{0, 0}, {100, 100}} and more" })
    EXPECT_FALSE(KsWindowController::parse_frame(text)) << text;
  // Very long input in two forms: a number of a million digits, and a million spaces before an
  // unfinished brace. Both must come back as no frame.
  EXPECT_FALSE(KsWindowController::parse_frame("{{" + std::string(1'000'000, '1') + ", 0}, {100, 100}}"));
  EXPECT_FALSE(KsWindowController::parse_frame(std::string(1'000'000, ' ') + "{{"));
  // Spaces are accepted around every brace, comma and number of this text.
  EXPECT_EQ(KsWindowController::parse_frame(" { {0,0},{ 800 , 600 } } "), QRect(0, 0, 800, 600));
  // Fractions are cut off towards zero: -20.5 becomes -20, where rounding down would give -21, and
  // 640.9 becomes 640.
  EXPECT_EQ(KsWindowController::parse_frame("{{-20.5, 10}, {640.9, 480}}"), QRect(-20, 10, 640, 480));
}

// Three ways to fail are tried in one window: a viewer type that does not exist, a file that is no
// property list, and a path leading out of the folder. After each the window must have a usable
// layout, so the fallback and the limit on alerts are checked together.
TEST_F(e2e_test, a_broken_layout_alerts_once_per_window_and_the_window_opens_with_the_default)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("fine"));
  layouts.layout("mailboxes", "old.plist", split({ probe("x"), node("KsRemovedView") }));
  layouts.write(layouts.sources().user_root + "/Mailboxes/mine.plist", "not a property list {");
  std::vector<std::string> alerts;
  KsWindowController::set_alert_presenter([&](KsWindowController*, KsLayoutFailure const& failure) {
    // Reason, file name and missing type are joined with spaces even when the last is empty. That
    // is why the expected entry for gone.plist, where no type is at fault, ends with a space.
    alerts.push_back(failure.reason + " " + failure.filename + " " + failure.missing_type);
  });
  stderr_capture_t log;
  KsWindowController* window = open_window({ { "layoutFilename", "old.plist" } }, layouts);
  // An alert may be presented from the event loop and not from within open_window. The loop runs
  // for a while before the list is read, so that a late second alert would be counted too.
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(window->layout_filename(), "default.plist");
  EXPECT_TRUE(window->view_controller_for_identifier("fine"));
  // Further broken layouts in the same window are logged, never alerted again.
  layouts.write(layouts.sources().user_root + "/Mailboxes/wide.plist", "{ broken");
  // Written under the same name as the broken user's file. That file is tried first and fails, and
  // the loader then goes on to this copy before it thinks of default.plist.
  layouts.layout("mailboxes", "wide.plist", probe("wide"));
  window->change_layout("wide.plist");
  EXPECT_EQ(window->layout_filename(), "wide.plist"); // the shipped copy of that name
  EXPECT_TRUE(window->view_controller_for_identifier("wide"));
  window->change_layout("mine.plist");
  window->change_layout("../../../../etc/passwd");
  window->reload_layout();
  pump_for(std::chrono::milliseconds(50));
  EXPECT_THAT(alerts, ElementsAre("type old.plist KsRemovedView"));
  EXPECT_EQ(window->alerts_shown(), 1);
  // The last requests named a broken file and a path outside the folder, so the window is back at
  // the default layout, although "wide" was shown in between.
  EXPECT_TRUE(window->view_controller_for_identifier("fine"));
  EXPECT_THAT(log.text(), HasSubstr("Warning: Class type does not exist: KsRemovedView"));
  EXPECT_THAT(log.text(), HasSubstr("outside the Layouts folder"));
  // A second window has its own one alert.
  open_window({ { "layoutFilename", "gone.plist" } }, layouts);
  pump_for(std::chrono::milliseconds(50));
  EXPECT_THAT(alerts, ElementsAre("type old.plist KsRemovedView", "missing gone.plist "));
}

// The alert about a broken layout changes nothing (the window already uses
// the default): it stays up over its window, application-modal, while the
// core's work (mail coming in and going out) goes on; the core waited for
// its answer before.
TEST_F(e2e_test, a_broken_layouts_alert_leaves_the_cores_work_going)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("fine"));
  KsWindowController::set_alert_presenter({}); // the program's own
  std::vector<std::string> log;
  QPointer<QMessageBox> seen;
  QTimer poll;
  // The alert comes up at a moment the test cannot know, so it is looked for every 10
  // milliseconds. The checks on visibility and on `seen` make sure that one box is handled once.
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if(!box || !box->isVisible() || seen)
      return;
    seen = box;
    poll.stop();
    // Posted while the box is up. The block can run before the click 300 milliseconds later only
    // if the main queue is served during the modal alert, so the order "core", "answered" is the
    // proof.
    vez::dispatch::main_queue().async([&] { log.push_back("core"); });
    // A user takes a while to read it.
    QTimer::singleShot(300, box, [&, box] {
      log.push_back("answered");
      box->buttons().front()->click();
    });
  });
  poll.start();
  stderr_capture_t quiet;
  KsWindowController* window = open_window({ { "layoutFilename", "gone.plist" } }, layouts);
  // Waiting for both entries also means the box has been clicked; the window itself opened with
  // the default layout without waiting for that.
  EXPECT_TRUE(pump_both([&] { return log.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(log, (std::vector<std::string>{ "core", "answered" }));
  EXPECT_EQ(window->layout_filename(), "default.plist");
  // `seen` is a QPointer and turns null when the box is destroyed, so this waits for deletion and
  // not just for hiding.
  EXPECT_TRUE(pump_both([&] { return !seen; }, std::chrono::seconds(5))) << "the answered alert goes";
  // Puts a silent presenter in place. With the program's own left there, a broken layout in a
  // later test would bring up a modal box that nobody answers.
  KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});
}

TEST_F(e2e_test, the_layout_menu_lists_show_hide_items_and_layouts_and_switches)
{
  layouts_t layouts;
  // "body" toggles its preview through a command of its own; "notes" names
  // a command but keeps no preview.
  dictionary_t const panes = split({ with(probe("list"), { { "toggleMenuTitle", "Message List" }, { "toggleKeyEquivalent", "@l" } }),
    with(probe("body", { "togglePreview:", "shouldShowPreview" }), { { "toggleMenuTitle", "Preview" }, { "toggleSelector", "togglePreview:" } }),
    with(probe("notes", { "toggleNotes:" }), { { "toggleMenuTitle", "Notes" }, { "toggleSelector", "toggleNotes:" } }) });
  // All five files hold the same panes, so differences in the menu come from their settings alone.
  // Shipped layouts and the one written with `true` form two groups, and the shortcut numbers run
  // on across the separator: Classic 1, Wide 2, compact 3.
  layouts.layout("mailboxes", "default.plist", panes, false, { { "name", "Classic" } });
  layouts.layout("mailboxes", "wide.plist", panes, false, { { "name", "Wide" } });
  // A layout with "enabled" false is left out of the menu, as is the next one with an empty name.
  // Neither uses up a number, or compact could not have Ctrl+3.
  layouts.layout("mailboxes", "hidden.plist", panes, false, { { "name", "Hidden" }, { "enabled", false } });
  layouts.layout("mailboxes", "nameless.plist", panes, false, { { "name", "" } });
  layouts.layout("mailboxes", "Mine/compact.plist", panes, true, { { "name", "compact" } });
  KsWindowController* window = open_window({}, layouts);
  QMenu menu;
  QAction parent_item(QStringLiteral("Layout"));
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, window);
  // Turns the menu into comparable text: "-" for a separator, "* " before a checked item, then the
  // title, a space and the shortcut. The space is there without a shortcut too, hence the expected
  // "Notes " with a blank at its end.
  auto titles = [&] {
    std::vector<std::string> result;
    for(QAction* item : menu.actions())
      result.push_back(item->isSeparator() ? "-" : (item->isChecked() ? "* " : "") + item->text().toStdString() + " " + item->shortcut().toString().toStdString());
    return result;
  };
  // "list" names no command, so the window hides it and the title starts with Hide. "body" also
  // answers shouldShowPreview, which gives Toggle; "notes" does not, and its title stands alone.
  // The "@l" of the layout arrives as Ctrl+L.
  EXPECT_THAT(titles(), ElementsAre("Hide Message List Ctrl+L", "Toggle Preview ", "Notes ", "-", "* Classic Ctrl+1", "Wide Ctrl+2", "-", "compact Ctrl+3"));
  menu.actions()[1]->trigger();
  EXPECT_THAT(probe_log(), ElementsAre("body togglePreview:"));

  // Hiding the pane collapses it; the rebuilt menu offers to show it.
  menu.actions().front()->trigger();
  EXPECT_TRUE(window->view_controller_for_identifier("list")->collapsed());
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, window);
  EXPECT_EQ(menu.actions().front()->text(), "Show Message List");
  menu.actions().front()->trigger();
  EXPECT_FALSE(window->view_controller_for_identifier("list")->collapsed());

  // Unchanged window: the menu is left as it is.
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, window);
  // The update before this line has taken in the hiding and showing done above. Nothing changes
  // until the next one, and finding the very same QAction shows that the menu was not cleared and
  // filled again, which would have deleted the item.
  QAction* const kept = menu.actions().back();
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, window);
  EXPECT_EQ(menu.actions().back(), kept);
  // Choosing a layout switches the window; the menu then checks it.
  kept->trigger();
  // The last item is compact, since the user's group comes last, and the layout's name includes
  // its subfolder.
  EXPECT_EQ(window->layout_filename(), "Mine/compact.plist");
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, window);
  EXPECT_THAT(titles(), ElementsAre("Hide Message List Ctrl+L", "Toggle Preview ", "Notes ", "-", "Classic Ctrl+1", "Wide Ctrl+2", "-", "* compact Ctrl+3"));
  // Without a window there is nothing to list, and the old items go, as they refer to a window
  // that may no longer be in front.
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, nullptr);
  EXPECT_TRUE(menu.isEmpty());
}

// Covers three containers in one split: a vertical box of three probes, a horizontal box with a
// filler and a disabled child, and a border around one child. Separators are counted and then
// watched while a child is hidden.
TEST_F(e2e_test, boxes_place_separators_between_children_that_are_shown)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", split({
    node("KsBoxView", { { "identifier", "three" }, { "children", array_t{ probe("one"), probe("two"), probe("last") } } }),
    node("KsBoxView", { { "identifier", "filled" }, { "orientation", "horizontal" }, { "children", array_t{ probe("left"), node("KsFillerView"), node("KsLabelView"), dictionary_t{ { "viewerType", "KsLabelView" }, { "enabled", 0 } } } } }),
    node("KsBorderView", { { "child", probe("framed", {}, {}) }, { "margin", 8 } }) }));
  KsWindowController* window = open_window({}, layouts);
  auto* three = static_cast<KsBoxViewController*>(window->view_controller_for_identifier("three"));
  auto* filled = static_cast<KsBoxViewController*>(window->view_controller_for_identifier("filled"));
  // Three children shown give two separators, one between each pair. In the other box the single
  // one stands between "left" and the filler.
  EXPECT_EQ(three->separators().size(), 2u);
  EXPECT_EQ(filled->separators().size(), 1u); // none after the filler, none for the disabled label
  EXPECT_EQ(three->default_identifier(), "BoxV");
  EXPECT_EQ(filled->default_identifier(), "BoxH");
  // "two" touches both separators, and both go with it: a separator is shown while the children on
  // its two sides are. "one" and "last" then stand next to each other without a line, and toggling
  // the child back brings both lines back.
  window->view_controller_for_identifier("two")->disable_view();
  EXPECT_TRUE(three->separators()[0]->isHidden());
  EXPECT_TRUE(three->separators()[1]->isHidden());
  window->view_controller_for_identifier("two")->toggle_view();
  EXPECT_FALSE(three->separators()[0]->isHidden());
  EXPECT_FALSE(three->separators()[1]->isHidden());
  auto* label = dynamic_cast<KsLabelViewController*>(filled->children()[2]);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "Untitled");
  // The margin belongs to the border's own view, and the framed child keeps none. Set on both, the
  // child would be inset by 16 instead of 8.
  EXPECT_EQ(window->view_controller_for_identifier("framed")->view()->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(window->root_controller()->children()[2]->view()->contentsMargins(), QMargins(8, 8, 8, 8));
}

TEST_F(e2e_test, split_default_sizes_fill_from_both_ends)
{
  // The arguments are the default sizes, with 0 for a pane that has none, the total length and the
  // thickness of a divider. Two dividers of 1 leave 998 of 1000, and less 200 and 300 the middle
  // gets 498.
  EXPECT_EQ(KsSplitViewController::default_placement({ 200, 0, 300 }, 1000, 1), (std::vector<int>{ 200, 498, 300 }));
  // One divider of 6 leaves 594, and less 250 the first pane gets 344. The sized pane is at the
  // end here, so its size has to be honoured from that side.
  EXPECT_EQ(KsSplitViewController::default_placement({ 0, 250 }, 600, 6), (std::vector<int>{ 344, 250 }));
  // Two dividers leave 499, less 100 are 399 for two panes without a size. Each gets 199, and the
  // odd point is not handed out by this function.
  EXPECT_EQ(KsSplitViewController::default_placement({ 100, 0, 0 }, 501, 1), (std::vector<int>{ 100, 199, 199 }));
}

// Deltas run against the arrows: -1 vertically gives the down key, -1 horizontally the right key.
// A swipe with no direction is not handled and sends no key. The gesture event is sent to the
// window, not to the field, so the window must find the focused viewer itself.
TEST_F(e2e_test, swipes_become_arrow_keys_for_the_focused_viewer)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("list"));
  KsWindowController* window = open_window({}, layouts);
  focus(window, "list");
  EXPECT_TRUE(window->swipe(0, -1));
  EXPECT_TRUE(window->swipe(-1, 0));
  EXPECT_FALSE(window->swipe(0, 0));
  // As the desktop delivers them: an angle, 180 being a swipe to the left.
  QNativeGestureEvent gesture(Qt::SwipeNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(), QPointF(), QPointF(),
    180.0, QPointF());
  QApplication::sendEvent(window->window(), &gesture);
  EXPECT_THAT(probe_log(), ElementsAre("list key ↓", "list key →", "list key ←"));
}

TEST_F(e2e_test, toolbar_items_come_from_the_shipped_catalogue)
{
  // Every identifier the shipped catalogue's segmented rows name has a row.
  plist::dictionary_t const& catalogue = VezToolbarItemsManager::sharedInstance().toolbar_items();
  // With an empty catalogue the loop below would pass without checking anything.
  ASSERT_FALSE(catalogue.empty());
  for(auto const& [identifier, row] : catalogue) {
    auto const& settings = std::get<dictionary_t>(row);
    if(auto segments = settings.find("segmentedItems"); segments != settings.end())
      for(plist::any_t const& segment : std::get<array_t>(segments->second))
        EXPECT_TRUE(catalogue.count(std::get<std::string>(segment))) << identifier << " names " << std::get<std::string>(segment);
  }

  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("list", { "deleteMessages:", "toolbarToggleFilter:" }));
  // "bogusItem" has no row in the catalogue and must vanish from the toolbar with a warning.
  // "search" is shown by default but missing from the allowed list, which matters for the count in
  // the dialog further down.
  array_t const shown{ "replyGroup", "deleteMessages", "NSToolbarFlexibleSpaceItem", "toggleFilter", "bogusItem", "search" };
  layouts.toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", shown },
    { "allowedIdentifiers", array_t{ "replyGroup", "deleteMessages", "toggleFilter", "archiveMessages", "NSToolbarFlexibleSpaceItem" } } });
  // Started before the window opens, because the warnings about unknown items are written while
  // the toolbar is built.
  stderr_capture_t log;
  KsWindowController* window = open_window({}, layouts);
  VezToolbarController* toolbar = window->toolbar_controller();
  ASSERT_TRUE(toolbar);
  EXPECT_EQ(toolbar->identifier(), "Mailboxes");
  // One item may stand for several actions: a group gives one per segment, a plain item gives one.
  EXPECT_EQ(toolbar->actions_for_item("replyGroup").size(), 3u);
  std::vector<QAction*> const remove = toolbar->actions_for_item("deleteMessages");
  ASSERT_EQ(remove.size(), 1u);
  // Enabled because the probe "list" offers deleteMessages:. An item's state comes from asking the
  // window's command route whether someone would perform it.
  EXPECT_TRUE(remove[0]->isEnabled());
  EXPECT_EQ(remove[0]->toolTip(), "Delete the selected messages");
  // Reply, Reply All and Forward name commands nothing here performs: shown
  // disabled, each logged once however often the toolbar validates.
  for(QAction* segment : toolbar->actions_for_item("replyGroup"))
    EXPECT_FALSE(segment->isEnabled());
  toolbar->validate_visible_items();
  toolbar->validate_visible_items();
  std::string const text = log.text();
  EXPECT_THAT(text, HasSubstr("Warning: The toolbar item “replyGroup” sends “replySender:”, which nothing in this window performs"));
  // The search for a second warning starts one character behind the first. The expectation above
  // has already shown that there is a first, so `first` is a real position.
  std::size_t const first = text.find("sends “replySender:”");
  EXPECT_EQ(text.find("sends “replySender:”", first + 1), std::string::npos);
  EXPECT_THAT(text, HasSubstr("“bogusItem” has no row"));
  // A hosted view is made by the view the application registered: the
  // search field.
  EXPECT_THAT(text, Not(HasSubstr("names an unknown view")));
  // The order is that of the defaults, with the unknown item simply missing and the hosted search
  // field kept.
  EXPECT_EQ(toolbar->item_identifiers(),
    (std::vector<std::string>{ "replyGroup", "deleteMessages", "NSToolbarFlexibleSpaceItem", "toggleFilter", "search" }));
  EXPECT_NE(window->window()->findChild<QLineEdit*>("search"), nullptr);
  EXPECT_TRUE(window->perform("makeSearchFirstResponder:"));
  // Clicking performs through the window's route.
  remove[0]->trigger();
  QAction* filter = toolbar->actions_for_item("toggleFilter").front();
  EXPECT_TRUE(filter->isCheckable());
  filter->trigger();
  EXPECT_THAT(probe_log(), ElementsAre("list deleteMessages:", "list toolbarToggleFilter:"));

  // Items the program inserts go after the first flexible space, once.
  EXPECT_EQ(toolbar->index_of_item_identifier("toggleFilter"), 3u);
  toolbar->insert_item_with_item_identifier("archiveMessages");
  toolbar->insert_item_with_item_identifier("archiveMessages");
  EXPECT_EQ(toolbar->item_identifiers(),
    (std::vector<std::string>{ "replyGroup", "deleteMessages", "NSToolbarFlexibleSpaceItem", "archiveMessages", "toggleFilter", "search" }));
  toolbar->remove_item_with_item_identifier("archiveMessages");
  // An optional comes back, so a missing item is an empty one and cannot be mistaken for position
  // 0.
  EXPECT_FALSE(toolbar->index_of_item_identifier("archiveMessages"));
  toolbar->set_state_for_item(false, "toggleFilter");
  EXPECT_FALSE(toolbar->actions_for_item("toggleFilter").front()->isChecked());
  toolbar->set_state_for_item(true, "toggleFilter");
  EXPECT_TRUE(toolbar->actions_for_item("toggleFilter").front()->isChecked());
  toolbar->set_state_for_item(true, "deleteMessages"); // not a two-state button
  EXPECT_FALSE(toolbar->actions_for_item("deleteMessages").front()->isChecked());
  // Items put in, taken out or switched by the program are not the user's choice, and so nothing
  // has been saved under the toolbar's key up to here.
  EXPECT_FALSE(vez::defaults::get(toolbar->defaults_key()));

  // Customising: the dialog lists the allowed items; its choice is saved
  // under the toolbar's identifier and the next window shows it.
  QTimer::singleShot(0, [] {
    // Queued before the dialog is run, because that call returns only once the dialog is finished;
    // the timer fires in the dialog's own event loop. An ASSERT in here leaves the lambda, not the
    // test.
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_TRUE(dialog);
    auto* list = dialog->findChild<QListWidget*>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(), 6); // the five shown (the search field among them), then Archive
    for(int i = 0; i < list->count(); ++i) {
      QString const identifier = list->item(i)->data(Qt::UserRole).toString();
      // Sets every row, not just the two wanted: items already in the toolbar start as part of the
      // choice and have to be unticked to go.
      list->item(i)->setCheckState(identifier == "deleteMessages" || identifier == "archiveMessages" ? Qt::Checked : Qt::Unchecked);
    }
    dialog->accept();
  });
  toolbar->run_customization_dialog(window->window());
  EXPECT_EQ(toolbar->item_identifiers(), (std::vector<std::string>{ "deleteMessages", "archiveMessages" }));
  EXPECT_TRUE(vez::defaults::get(toolbar->defaults_key()));
  KsWindowController* second = open_window({}, layouts);
  EXPECT_EQ(second->toolbar_controller()->item_identifiers(), (std::vector<std::string>{ "deleteMessages", "archiveMessages" }));
}

// Whether a window has a toolbar is settled when it is first built. A window opened with
// displayToolbar false stays without one after switching to a layout that would show it, and one
// opened with a toolbar keeps it in a layout that would not.
TEST_F(e2e_test, display_toolbar_false_gives_no_toolbar_and_a_switch_keeps_what_the_first_build_made)
{
  layouts_t layouts;
  layouts.toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", array_t{ "deleteMessages" } } });
  layouts.layout("mailboxes", "default.plist", probe("a"));
  layouts.layout("mailboxes", "bare.plist", probe("a"), false, { { "displayToolbar", false } });
  KsWindowController* plain = open_window({ { "layoutFilename", "bare.plist" } }, layouts);
  EXPECT_FALSE(plain->toolbar_controller());
  plain->change_layout("default.plist");
  EXPECT_FALSE(plain->toolbar_controller());
  KsWindowController* with_toolbar = open_window({}, layouts);
  ASSERT_TRUE(with_toolbar->toolbar_controller());
  // This toolbar names default items but no allowed ones, so there is nothing to choose from and
  // it cannot be customised.
  EXPECT_FALSE(with_toolbar->toolbar_controller()->customizable());
  with_toolbar->change_layout("bare.plist");
  EXPECT_TRUE(with_toolbar->toolbar_controller());
}

} // namespace
} // namespace ks::test::e2e

namespace ks::test::e2e {
namespace {

using plist::array_t;
using plist::dictionary_t;

// Counts the title updates it is asked for.
class counting_window_t final : public KsWindowController {
public:
  using KsWindowController::KsWindowController;
  // Counts and then hands on to the base class, so the title is still set as usual and the count
  // shows how often the work was really done.
  void update_window_title() override
  {
    ++updates;
    KsWindowController::update_window_title();
  }
  int updates = 0;
};

TEST_F(e2e_test, size_limits_tab_menus_titles_and_first_focus)
{
  layouts_t layouts;
  array_t twelve;
  // The labels have no identifier of their own; the label serves as one, which is why the tabs can
  // be chosen as "Pane 11" below.
  for(int i = 1; i <= 12; ++i)
    twelve.push_back(dictionary_t{ { "viewerType", "KsLabelView" }, { "label", "Pane " + std::to_string(i) } });
  layouts.layout("mailboxes", "default.plist", node("KsSplitView", { { "children", array_t{
    with_limits(probe("mainOutline"), { { "minWidth", 300 }, { "maxWidth", 200 } }),
    with_limits(probe("narrow"), { { "maxWidth", "200" }, { "minHeight", 40 } }),
    node("KsTabView", { { "identifier", "tabs" }, { "children", twelve } }) } } }), false, { { "displayToolbar", false } });
  // Made directly and not by open_window, since the window must be of the counting class. Showing
  // it is then up to the test.
  auto* window = new counting_window_t({}, registry(), layouts.sources());
  window->show_window();
  pump_both([&] { return window->window()->isVisible(); });
  QWidget* outline = window->view_controller_for_identifier("mainOutline")->view();
  QWidget* narrow = window->view_controller_for_identifier("narrow")->view();
  // A maximum below its minimum is dropped; a string counts as its number.
  EXPECT_EQ(outline->minimumWidth(), 300);
  EXPECT_EQ(outline->maximumWidth(), QWIDGETSIZE_MAX);
  EXPECT_EQ(narrow->maximumWidth(), 200);
  EXPECT_EQ(narrow->minimumHeight(), 40);
  // A mailbox window focuses the last viewer that names a first responder,
  // else the message list.
  EXPECT_EQ(window->window()->focusWidget(), outline);
  {
    // The block ends the capture before the rest of the test goes on. The two leading spaces
    // expected before QWidget show that children are indented under their parent.
    stderr_capture_t log;
    ASSERT_TRUE(window->perform("dumpViews:"));
    EXPECT_THAT(log.text(), HasSubstr("window frame: {{"));
    EXPECT_THAT(log.text(), HasSubstr("  QWidget"));
    EXPECT_THAT(log.text(), HasSubstr("QTabWidget"));
  }

  // Twelve tabs: the first nine have Ctrl+1 to Ctrl+9, the selected one is
  // checked, choosing an item selects its tab.
  auto* tabs = static_cast<KsTabViewController*>(window->view_controller_for_identifier("tabs"));
  QMenu menu;
  tabs->update_show_tab_menu(&menu);
  ASSERT_EQ(menu.actions().size(), 12);
  // Index 8 is the ninth tab and the last with a shortcut; index 9 has none.
  EXPECT_EQ(menu.actions()[8]->shortcut().toString(), "Ctrl+9");
  EXPECT_TRUE(menu.actions()[9]->shortcut().isEmpty());
  EXPECT_TRUE(menu.actions()[0]->isChecked());
  // Index 10 is Pane 11, a tab without a shortcut, so choosing by the menu does not depend on
  // having one.
  menu.actions()[10]->trigger();
  EXPECT_EQ(tabs->selected_identifier(), "Pane 11");
  // An identifier that no pane has leaves the selection alone.
  tabs->set_selected_identifier("no such pane");
  EXPECT_EQ(tabs->selected_identifier(), "Pane 11");
  // From Pane 11 the first call goes to Pane 12 and the second wraps round to Pane 1.
  ASSERT_TRUE(window->perform("nextMode:"));
  ASSERT_TRUE(window->perform("nextMode:"));
  EXPECT_EQ(tabs->selected_identifier(), "Pane 1"); // after the last, the first

  // Title requests in one turn of the loop give one update.
  pump_for(std::chrono::milliseconds(20));
  // The loop has run just before, so updates still pending from showing the window and changing
  // tabs are done and not counted below. Two requests then add one, and a request withdrawn with
  // `false` in the same turn adds none.
  int const before = window->updates;
  window->set_needs_window_title_update(true);
  window->set_needs_window_title_update(true);
  pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(window->updates, before + 1);
  window->set_needs_window_title_update(true);
  window->set_needs_window_title_update(false);
  pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(window->updates, before + 1);
}

} // namespace
} // namespace ks::test::e2e

namespace ks::test::e2e {
namespace {

using plist::array_t;
using plist::dictionary_t;

// Both probes claim "@k" and just the outer one "@j". The focus stays in the outer field, so a key
// that goes to "inner" shows that depth in the tree decides here and not the focus.
TEST_F(e2e_test, key_equivalents_reach_the_deepest_viewer_and_tab_follows_the_key_view_loop)
{
  layouts_t layouts;
  dictionary_t outer = probe("outer");
  dictionary_t inner = probe("inner");
  outer["keys"] = array_t{ "@k", "@j" };
  inner["keys"] = array_t{ "@k" };
  layouts.layout("mailboxes", "default.plist", node("KsSplitView", { { "children", array_t{ outer, node("KsBoxView", { { "children", array_t{ inner } } }),
    node("KsTabView", { { "children", array_t{ probe("third") } } }) } } }));
  KsWindowController* window = open_window({}, layouts);
  QWidget* field = static_cast<KsProbeViewController*>(window->view_controller_for_identifier("outer"))->field();
  field->setFocus();
  // Sent as real key events to the field, so they pass through Qt's own delivery before the window
  // sees them. Ctrl arrives as the "@" of the layout's notation.
  QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_J, Qt::ControlModifier);
  // A key nobody claims is reported as not handled, which leaves it to others.
  EXPECT_FALSE(window->perform_key_equivalent("@x"));
  EXPECT_THAT(probe_log(), ElementsAre("inner key @k", "outer key @j"));

  // A mailbox window's Tab follows its viewers' key views, round, past
  // the tab bar Qt's own chain would stop at.
  QWidget* inner_field = static_cast<KsProbeViewController*>(window->view_controller_for_identifier("inner"))->field();
  QWidget* third_field = static_cast<KsProbeViewController*>(window->view_controller_for_identifier("third"))->field();
  // The way round is outer, inner, third and back to outer. The expected widget is checked after
  // each step, since one stop at a tab bar would put all later steps off by one.
  QTest::keyClick(field, Qt::Key_Tab);
  EXPECT_EQ(window->window()->focusWidget(), inner_field);
  QTest::keyClick(inner_field, Qt::Key_Tab);
  EXPECT_EQ(window->window()->focusWidget(), third_field);
  QTest::keyClick(third_field, Qt::Key_Tab);
  EXPECT_EQ(window->window()->focusWidget(), field);
}

TEST_F(e2e_test, a_frame_is_saved_only_while_its_window_is_the_only_one_of_its_type)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("list"));
  // The key depends on the window's type, so windows of other types keep their own frame.
  std::string const key = KsWindowController::frame_defaults_key("KsMailboxes");
  QRect const screen = QGuiApplication::primaryScreen()->availableGeometry();
  KsWindowController* first = open_window({ { "frame", KsWindowController::frame_string(QRect(screen.topLeft() + QPoint(10, 10), QSize(400, 300))) } }, layouts);
  // A second window without a frame takes the first one's, cascaded.
  KsWindowController* second = open_window({}, layouts);
  // A new window without a frame starts from the open one of its type, moved by 22 to the right
  // and 22 down, so that it does not cover it exactly.
  EXPECT_EQ(second->window()->geometry(), first->window()->geometry().translated(22, 22));
  // Opening the windows may have saved a frame already. With the key removed, whatever is found
  // later was written by the move that follows.
  vez::defaults::remove(key);
  first->window()->move(first->window()->pos() + QPoint(5, 5));
  pump_for(std::chrono::milliseconds(20));
  // Two windows of the type are open, so the move is not saved: with both writing to one key the
  // last moved would win.
  EXPECT_FALSE(vez::defaults::get(key));
  second->window()->close();
  // The closed window counts until its controller is gone, so the next move has to wait for that.
  pump_both([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); return KsWindowController::open_controllers().size() == 1; });
  vez::defaults::remove(key);
  first->window()->move(first->window()->pos() + QPoint(5, 5));
  pump_for(std::chrono::milliseconds(20));
  auto const saved = vez::defaults::get_string(key);
  ASSERT_TRUE(saved);
  // Read after the move and not worked out from it, since a window system may place a window a
  // little differently.
  QRect const kept = first->window()->geometry();
  // The settings hold four numbers with spaces between them: left, top, width, height. This is not
  // the braced form that a window state uses for its frame.
  EXPECT_EQ(*saved, std::to_string(kept.x()) + " " + std::to_string(kept.y()) + " " + std::to_string(kept.width()) + " " + std::to_string(kept.height()));
  // A new window with no frame and no open window of its type uses it.
  first->window()->close();
  pump_both([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); return KsWindowController::open_controllers().empty(); });
  KsWindowController* third = open_window({}, layouts);
  // Neither a frame was passed nor is a window open to cascade from, so the saved one is used,
  // without the offset of 22.
  EXPECT_EQ(third->window()->geometry(), kept);
}

} // namespace
} // namespace ks::test::e2e

namespace ks::test::e2e {
namespace {

using plist::array_t;
using plist::dictionary_t;

// A window that edits a document and answers the save question as told.
class editing_window_t final : public KsWindowController {
public:
  using KsWindowController::KsWindowController;
  // Answers at once, within the call, and so a test can check the outcome on the next line. `true`
  // lets the switch or the closing go on, `false` stops it.
  void ask_to_save(std::function<void(bool)> completion) override
  {
    ++asked;
    completion(answer);
  }
  // Starts as a refusal, so the first switch of an edited window in the test is stopped without
  // further setup.
  bool answer = false;
  // Tells a switch that was refused from one where the question was not put at all.
  int asked = 0;
};

TEST_F(e2e_test, composers_toggle_their_preview_and_edited_windows_ask_before_a_switch_or_close)
{
  layouts_t layouts;
  layouts.layout("composer", "default.plist", probe("messageView", { "togglePreviewLocation:" }));
  layouts.layout("composer", "previewer.plist", probe("messageView", { "togglePreviewLocation:" }));
  layouts.layout("composer", "plain.plist", probe("messageView"));
  auto* window = new editing_window_t({ { "layoutType", "composer" } }, registry(), layouts.sources());
  window->show_window();
  std::int64_t const built = window->build_number();
  // For a composer the step from default.plist to previewer.plist is done by the command
  // togglePreviewLocation:, sent to the message view, in place of a rebuild. The new name is still
  // taken over and saved as the composer's layout, and the build number stays.
  window->change_layout("previewer.plist");
  EXPECT_EQ(window->build_number(), built); // no rebuild
  EXPECT_EQ(window->layout_filename(), "previewer.plist");
  EXPECT_EQ(vez::defaults::get_string("KsComposerLayoutFilename"), "previewer.plist");
  EXPECT_THAT(probe_log(), ElementsAre("messageView togglePreviewLocation:"));

  // Edited: the answer decides; no leaves everything as it was.
  window->window()->setWindowModified(true);
  window->change_layout("plain.plist");
  EXPECT_EQ(window->asked, 1);
  EXPECT_EQ(window->layout_filename(), "previewer.plist");
  // The update flag must be down again after a refusal; left up, the window would look as if it
  // were still being rebuilt.
  EXPECT_FALSE(window->in_layout_update());
  window->answer = true;
  // With the answer yes the same request goes through. plain.plist is no preview variant, so here
  // the window really is rebuilt and the number rises.
  window->change_layout("plain.plist");
  EXPECT_EQ(window->layout_filename(), "plain.plist");
  EXPECT_GT(window->build_number(), built);
  EXPECT_EQ(vez::defaults::get_string("KsComposerLayoutFilename"), "plain.plist");

  window->answer = false;
  // QWidget::close() returns false when the close event is refused, and the window stays open and
  // visible.
  EXPECT_FALSE(window->window()->close());
  EXPECT_TRUE(window->window()->isVisible());
  window->answer = true;
  // Becomes null when the controller is destroyed. Closing an edited window after a yes must end
  // in its deletion, and the raw pointer must not be used from there on.
  QPointer<KsWindowController> guard(window);
  window->window()->close();
  pump_both([&] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); return guard.isNull(); });
  EXPECT_TRUE(guard.isNull());
  vez::defaults::remove("KsComposerLayoutFilename");
}

} // namespace
} // namespace ks::test::e2e

namespace ks::test::e2e {
namespace {

using plist::array_t;

TEST_F(e2e_test, value_items_show_their_remembered_value_and_fill_their_menus)
{
  // The key is built from the item's identifier: its first letter is raised and it is set between
  // "Ks" and "DefaultValue".
  EXPECT_EQ(VezToolbarDefaultValueKey("toggleTag"), "KsToggleTagDefaultValue");
  // An empty title means that the value is not known, which a single value item takes as a reason
  // to keep the title it has.
  VezRegisterToolbarTitleFormatter("tagNameForValue:", [](std::string const& value) {
    return value == "$label1" ? QStringLiteral("Important") : QString();
  });
  VezRegisterToolbarMenuFiller("updateMenuForTagSelection:", [](QMenu* menu) { menu->addAction(QStringLiteral("Important")); });
  // Set before the window opens, because the item's first title is read while the toolbar is made.
  vez::defaults::set("KsToggleTagDefaultValue", "$label1");
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("list", { "toolbarToggleTag:" }));
  layouts.toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", array_t{ "toggleTag", "toggleFlag" } } });
  stderr_capture_t log;
  KsWindowController* window = open_window({}, layouts);
  VezToolbarController* toolbar = window->toolbar_controller();
  ASSERT_TRUE(toolbar);
  QAction* tag = toolbar->actions_for_item("toggleTag").front();
  EXPECT_EQ(tag->text(), "Important");
  // A new value reaches the item at once; a value without a title leaves it.
  vez::defaults::set("KsToggleTagDefaultValue", "$unknown");
  // "$unknown" gets no title from the formatter, so the old text stays instead of going blank.
  EXPECT_EQ(tag->text(), "Important");
  vez::defaults::set("KsToggleTagDefaultValue", "$label1");

  // Each value item has a menu segment; its menu is filled when it opens.
  std::vector<QToolButton*> menus;
  for(QToolButton* button : toolbar->toolbar()->findChildren<QToolButton*>())
    if(button->menu())
      menus.push_back(button);
  ASSERT_EQ(menus.size(), 2u);
  for(QToolButton* button : menus) {
    // The signal is sent twice for each menu, as if it were opened twice. A filler just adds its
    // items, so the menu has to be emptied before each filling or the tag would be there two
    // times.
    Q_EMIT button->menu()->aboutToShow();
    Q_EMIT button->menu()->aboutToShow();
  }
  // Counted over both menus, because the buttons are found in no promised order: one item from the
  // tag menu and none from the flag menu.
  std::size_t filled = 0;
  for(QToolButton* button : menus)
    filled += static_cast<std::size_t>(button->menu()->actions().size());
  // The tag menu, once; the flag menu's code finds no message list in this
  // window and leaves it empty.
  EXPECT_EQ(filled, 1u);
  // An empty flag menu is fine as long as some code was found for it; the warning is for menus
  // without a filler.
  EXPECT_THAT(log.text(), testing::Not(HasSubstr("No code fills the toolbar menu")));
  vez::defaults::remove("KsToggleTagDefaultValue");
}

} // namespace
} // namespace ks::test::e2e

namespace ks::test::e2e {
namespace {

using plist::array_t;

TEST_F(e2e_test, a_pane_that_does_not_autoresize_keeps_its_width_when_the_window_grows)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", node("KsSplitView", { { "children", array_t{
    with_limits(probe("mailboxSelection"), { { "autoresize", false }, { "splitViewItemType", "sidebar" }, { "defaultSize", 180 } }),
    probe("list") } } }));
  // The frame is fixed at 600 wide, which leaves room for the sidebar's 180 and for growing by
  // 150.
  QRect const screen = QGuiApplication::primaryScreen()->availableGeometry();
  KsWindowController* window = open_window({ { "frame", KsWindowController::frame_string(QRect(screen.topLeft(), QSize(600, 400))) } }, layouts);
  auto* split = static_cast<KsSplitViewController*>(window->root_controller());
  pump_for(std::chrono::milliseconds(20));
  // Measured after a short run of the loop, when the first layout has settled, and used as the
  // base for the comparison after the resize.
  int const sidebar = split->splitter()->sizes().front();
  int const list = split->splitter()->sizes().back();
  EXPECT_EQ(sidebar, 180);
  window->window()->resize(750, 400);
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(split->splitter()->sizes().front(), sidebar);
  // The whole gain of 750 - 600 = 150 goes to the other pane, as the sidebar takes no part. Shared
  // out by Qt's usual stretching, both panes would have grown.
  EXPECT_EQ(split->splitter()->sizes().back(), list + 150);
}

TEST_F(e2e_test, views_relate_through_their_viewer_and_windows_take_the_tabbing_mode_as_they_load)
{
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", split({ probe("list"), probe("body") }));
  layouts.layout("composer", "default.plist", probe("messageView"));

  // The mode is set back right after the window has opened. The window still reports 1, so it took
  // the value while loading and does not look it up later.
  KsWindowController::set_explicit_tabbing_mode(1);
  KsWindowController* mailboxes = open_window({}, layouts);
  KsWindowController::set_explicit_tabbing_mode(0);
  EXPECT_EQ(mailboxes->tabbing_mode(), 1);
  // A type can have a mode of its own in the settings. The composer opened while the key exists
  // keeps 2, and the next one, opened after its removal, gets 0.
  vez::defaults::set("KsComposerWindowTabbingMode", 2);
  KsWindowController* composer = open_window({ { "layoutType", "composer" } }, layouts);
  vez::defaults::remove("KsComposerWindowTabbingMode");
  EXPECT_EQ(composer->tabbing_mode(), 2);
  EXPECT_EQ(open_window({ { "layoutType", "composer" } }, layouts)->tabbing_mode(), 0);

  // A viewer's widget and a child of it belong together; two viewers, a
  // widget of no viewer or none at all do not.
  QWidget* list = mailboxes->view_controller_for_identifier("list")->view();
  QWidget* body = mailboxes->view_controller_for_identifier("body")->view();
  // Owned by the list's view through Qt's parent, so it goes with the window. The relation is
  // found by walking up from a widget to the viewer it lies in.
  auto* inside = new QWidget(list);
  QWidget stray;
  EXPECT_TRUE(mailboxes->is_view_related_to_view(list, inside));
  EXPECT_TRUE(mailboxes->is_view_related_to_view(inside, inside));
  EXPECT_FALSE(mailboxes->is_view_related_to_view(list, body));
  // A widget is not related even to itself when no viewer holds it. Equality is not the question;
  // a common viewer is.
  EXPECT_FALSE(mailboxes->is_view_related_to_view(&stray, &stray));
  EXPECT_FALSE(mailboxes->is_view_related_to_view(nullptr, nullptr));
}

TEST_F(e2e_test, segments_show_resource_images_at_the_icon_height_or_only_labels_in_the_old_toolbar)
{
  // Two of the user's images: 16 by 16, and 16 wide by 32 high.
  std::string const folder = vez::application_t::support("Resources");
  std::filesystem::create_directories(folder);
  QImage square(16, 16, QImage::Format_ARGB32);
  square.fill(Qt::darkBlue);
  ASSERT_TRUE(square.save(QString::fromStdString(folder + "/ksTestSquare.png")));
  QImage tall(16, 32, QImage::Format_ARGB32);
  tall.fill(Qt::darkRed);
  ASSERT_TRUE(tall.save(QString::fromStdString(folder + "/ksTestTall.png")));
  // The pictures are new on the disk, and an earlier lookup of such a name might still be
  // remembered.
  vez::toolkit::resources::reset_image_cache();

  layouts_t layouts;
  std::string const catalogue = layouts.sources().toolbar_root + "/toolbarItems.plist";
  std::filesystem::create_directories(layouts.sources().toolbar_root);
  auto row = [](std::string const& image, std::string const& label) {
    return dictionary_t{ { "image", image }, { "label", label }, { "selector", "showSegment:" } };
  };
  // The rows sit under the key "toolbarItems", as the manager expects of a catalogue file. The
  // third row names a picture that does not exist.
  std::vector<char> const bytes = plist::create_vector(dictionary_t{ { "toolbarItems", dictionary_t{
    { "square", row("ksTestSquare", "Square") }, { "tall", row("ksTestTall", "Tall") }, { "missing", row("ksNoSuchImage", "Missing") } } } },
    plist::plist_format_xml);
  std::ofstream(catalogue, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Replaces the rows of the shared manager for the whole program, so the end of the test has to
  // load the shipped catalogue again.
  VezToolbarItemsManager::sharedInstance().load(catalogue);
  layouts.layout("mailboxes", "default.plist", probe("list", { "showSegment:" }));
  layouts.toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", array_t{ "square", "tall", "missing" } } });

  // The buttons are made by the toolbar and have no name to search for, so the match goes by the
  // default action. Null comes back if the item has no button.
  auto button_of = [](VezToolbarController* toolbar, std::string const& identifier) {
    QAction* action = toolbar->actions_for_item(identifier).front();
    for(QToolButton* button : toolbar->toolbar()->findChildren<QToolButton*>())
      if(button->defaultAction() == action)
        return button;
    return static_cast<QToolButton*>(nullptr);
  };
  // What a button looks like in one value, so that a comparison covers all three parts. The title
  // is filled in only for a button that shows text alone; for one with a picture it stays empty.
  struct look_t {
    bool image;
    QSize size;
    std::string title;
    bool operator==(look_t const&) const = default;
  };
  auto look = [&](VezToolbarController* toolbar, std::string const& identifier) {
    QToolButton* button = button_of(toolbar, identifier);
    return look_t{ !button->icon().isNull(), button->iconSize(), button->toolButtonStyle() == Qt::ToolButtonTextOnly ? button->text().toStdString() : "" };
  };

  // A tall image is limited to 19 points first, then every image takes the
  // icon height; a missing image leaves the label.
  vez::defaults::set("KsToolbarIconHeight", 24);
  // The display settings are read when asked for, so the new height has to be taken in before the
  // window opens.
  VezToolbarController::reread_display_defaults();
  KsWindowController* window = open_window({}, layouts);
  EXPECT_EQ(look(window->toolbar_controller(), "square"), (look_t{ true, QSize(24, 24), "" }));
  // 16 by 32 limited to a height of 19 is 9.5 wide. Brought to a height of 24 that gives 9.5 * 24
  // / 19 = 12. The square one goes from 16 straight to 24.
  EXPECT_EQ(look(window->toolbar_controller(), "tall"), (look_t{ true, QSize(12, 24), "" }));
  EXPECT_EQ(look(window->toolbar_controller(), "missing"), (look_t{ false, QSize(20, 20), "Missing" }));
  // The image itself grows: an icon never enlarges its pixmap.
  EXPECT_EQ(button_of(window->toolbar_controller(), "square")->icon().actualSize(QSize(24, 24)), QSize(24, 24));
  vez::defaults::remove("KsToolbarIconHeight");
  KsWindowController* plain = open_window({}, layouts);
  EXPECT_EQ(look(plain->toolbar_controller(), "square"), (look_t{ true, QSize(16, 16), "" }));
  // Without an icon height just the limit applies: 9.5 wide is rounded to 10, at a height of 19.
  // The square picture is below the limit and keeps its 16 by 16.
  EXPECT_EQ(look(plain->toolbar_controller(), "tall"), (look_t{ true, QSize(10, 19), "" }));

  // The old toolbar: labels only.
  vez::defaults::set("KsUseOldToolbar", true);
  VezToolbarController::reread_display_defaults();
  KsWindowController* old = open_window({}, layouts);
  // The picture exists but is not used, and the icon size is the one a button has when its picture
  // is missing.
  EXPECT_EQ(look(old->toolbar_controller(), "square"), (look_t{ false, QSize(20, 20), "Square" }));
  EXPECT_EQ(look(old->toolbar_controller(), "tall"), (look_t{ false, QSize(20, 20), "Tall" }));

  // Beside the binary, for looking at them.
  QString const folder_path = QCoreApplication::applicationDirPath();
  EXPECT_TRUE(window->toolbar_controller()->toolbar()->grab().save(folder_path + "/kestrion_e2e_toolbar_icon_height.png"));
  EXPECT_TRUE(plain->toolbar_controller()->toolbar()->grab().save(folder_path + "/kestrion_e2e_toolbar_images.png"));
  EXPECT_TRUE(old->toolbar_controller()->toolbar()->grab().save(folder_path + "/kestrion_e2e_toolbar_old.png"));

  vez::defaults::remove("KsUseOldToolbar");
  VezToolbarController::reread_display_defaults();
  // Undoes the changes to program-wide state: the shared catalogue, the display settings and the
  // remembered pictures. A later test would otherwise find three items and nothing else.
  VezToolbarItemsManager::sharedInstance().load(vez::application_t::resources("toolbarItems.plist"));
  vez::toolkit::resources::reset_image_cache();
}

// The window's mailbox outline, as far as the tab container sees it.
class selection_double_t final : public KsMailboxSelectionSource {
public:
  // The returned subscription removes the entry when it ends. It holds a plain pointer to this
  // object, so the object must outlive the windows that observe it.
  KsSubscription observe(QWidget* window, observer_t observer) override
  {
    int const id = ++_next;
    _observers[id] = { window, std::move(observer) };
    return KsSubscription([this, id] { _observers.erase(id); });
  }
  // A linear search that returns a copy, or nothing for a mailbox that is not in `known`. Emptying
  // that list is how the test plays a deleted mailbox.
  std::optional<KsSelectedMailbox> mailbox_for_uuid(QString const& uuid) const override
  {
    for(KsSelectedMailbox const& mailbox : known)
      if(mailbox.uuid == uuid)
        return mailbox;
    return std::nullopt;
  }
  // Goes through a copy, as an observer may subscribe or unsubscribe while it is called, which
  // would upset the loop over the map. The second look into the real map skips an observer that an
  // earlier one has removed. An empty optional is passed on like any other value.
  void post(QWidget* window, std::optional<std::vector<KsSelectedMailbox>> const& mailboxes)
  {
    auto const observers = _observers;
    for(auto const& [id, observer] : observers)
      if(observer.first == window && _observers.count(id))
        observer.second(mailboxes);
  }
  std::size_t observers() const { return _observers.size(); }

  // The mailboxes that can be found by UUID, filled and emptied by the test. It has no bearing on
  // what `post` sends.
  std::vector<KsSelectedMailbox> known;

private:
  // Raised before use and not lowered again, so an ended subscription cannot remove an entry made
  // after it.
  int _next = 0;
  // Ordered by number, so observers are called in the order in which they subscribed. The window
  // beside each is the filter that `post` compares with.
  std::map<int, std::pair<QWidget*, observer_t>> _observers;
};

TEST_F(e2e_test, the_tab_container_follows_the_mailbox_selection_of_its_window)
{
  selection_double_t selection;
  KsMailboxSelectionSource::set_shared(&selection);
  // The windows, and their subscriptions, go before the double.
  struct leave_t {
    // Runs on every way out of the test, including a failed ASSERT. The windows go first, since
    // their subscriptions reach into the double; then the shared pointer is cleared; and the
    // double, declared earlier, is destroyed last.
    ~leave_t()
    {
      reset();
      KsMailboxSelectionSource::set_shared(nullptr);
    }
  } const leave;
  KsSelectedMailbox const inbox{ "uuid-inbox", "Inbox", "Mailbox", nullptr };
  KsSelectedMailbox const sent{ "uuid-sent", "Sent", "Mailbox", nullptr };
  selection.known = { inbox, sent };
  layouts_t layouts;
  layouts.layout("Mailbox Editor", "default.plist", node("KsTabView", { { "identifier", "tabs" }, { "children", array_t{
    with(probe("mailboxes"), { { "label", "Mailboxes" } }), with(probe("rules", { "toolbarDisableFilter:" }), { { "label", "Rules" } }) } } }));
  KsWindowController* editor = open_window({ { "layoutType", "Mailbox Editor" } }, layouts);
  auto* tabs = static_cast<KsTabViewController*>(editor->view_controller_for_identifier("tabs"));
  QWidget* window = editor->window();

  // One mailbox: shown, given to every pane, the window titled with it.
  selection.post(window, std::vector{ inbox });
  EXPECT_TRUE(tabs->view()->isVisible());
  EXPECT_EQ(window->windowTitle(), "Inbox");
  EXPECT_EQ(window->accessibleDescription(), "Mailbox");
  EXPECT_THAT(probe_log(), ElementsAre("mailboxes shows Inbox", "rules shows Inbox"));
  QString const folder_path = QCoreApplication::applicationDirPath();
  EXPECT_TRUE(window->grab().save(folder_path + "/kestrion_e2e_editor_mailbox.png"));
  // Several: hidden and untitled; a change that names none changes nothing,
  // nor does another window's.
  selection.post(window, std::vector{ inbox, sent });
  // With two mailboxes chosen there is no single one to show, so the container hides and drops its
  // mailbox, and the window's title falls back.
  EXPECT_FALSE(tabs->view()->isVisible());
  EXPECT_FALSE(tabs->represented_object());
  EXPECT_EQ(window->windowTitle(), "No mailbox selected");
  EXPECT_TRUE(window->grab().save(folder_path + "/kestrion_e2e_editor_none.png"));
  // An empty optional means that the change says nothing about mailboxes, unlike a list with
  // several. The line after it posts a mailbox for another window; if either were taken in,
  // `represented_object` would change.
  selection.post(window, std::nullopt);
  selection.post(nullptr, std::vector{ sent });
  EXPECT_FALSE(tabs->represented_object());

  // Choosing a tab turns the filter off through the window's commands.
  selection.post(window, std::vector{ sent });
  // The post before has written "shows Sent" lines for the panes, which are not the subject here.
  probe_log().clear();
  // Moving to the second tab sends toolbarDisableFilter: through the window. "rules" is the one
  // probe that offers it, so the entry carries its name.
  tabs->tab_widget()->setCurrentIndex(1);
  EXPECT_THAT(probe_log(), ElementsAre("rules toolbarDisableFilter:"));

  // The state keeps the mailbox and the pane; a new window brings both back.
  dictionary_t const state = editor->current_state(false);
  auto const viewer_states = std::get<dictionary_t>(state.at("viewerStates"));
  // The state holds just the UUID. Name and kind are asked of the selection source when the state
  // is restored, so `known` has to contain the mailbox at that time.
  EXPECT_EQ(std::get<dictionary_t>(viewer_states.at("tabs")).at("mailbox"), plist::any_t(std::string("uuid-sent")));
  // Nothing is posted to this window: its mailbox, pane and title come from the state alone.
  KsWindowController* again = open_window(state, layouts);
  auto* restored = static_cast<KsTabViewController*>(again->view_controller_for_identifier("tabs"));
  ASSERT_TRUE(restored->represented_object());
  EXPECT_EQ(restored->represented_object()->name, "Sent");
  EXPECT_EQ(restored->selected_identifier(), "rules");
  EXPECT_EQ(again->window()->windowTitle(), "Sent");
  // A mailbox deleted since: the mailbox stays as it was, the pane is chosen.
  selection.known.clear();
  // Back to the first tab, or the check for "rules" after restoring would pass without anything
  // having been done.
  restored->tab_widget()->setCurrentIndex(0);
  restored->restore_state({ { "mailbox", "uuid-gone" }, { "paneIdentifier", "rules" } }, false);
  EXPECT_EQ(restored->represented_object()->name, "Sent");
  EXPECT_EQ(restored->selected_identifier(), "rules");

  // Closed windows stop listening.
  EXPECT_EQ(selection.observers(), 2u);
  // Closes the windows now, so that the count can be checked while the double still exists.
  // `leave` calls it again on the way out, when there is nothing left to close.
  reset();
  EXPECT_EQ(selection.observers(), 0u);
}

TEST_F(e2e_test, a_value_list_shows_one_segment_per_value_and_each_sends_its_own)
{
  // Built like the key of the remembered value, with "List" at the end.
  EXPECT_EQ(VezToolbarListKey("toggleTag"), "KsToggleTagList");
  VezRegisterToolbarTitleFormatter("tagNameForValue:", [](std::string const& value) {
    return value == "$label1" ? QStringLiteral("Important") : value == "$label2" ? QStringLiteral("Work") : QString();
  });
  vez::defaults::set("KsToggleTagDefaultValue", "$label1");
  // "$label9" has no title from the formatter above, which is the case the first comparison looks
  // at.
  vez::defaults::set("KsToggleTagList", array_t{ "$label1", "$label2", "$label9" });
  layouts_t layouts;
  layouts.layout("mailboxes", "default.plist", probe("list"));
  layouts.toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", array_t{ "toggleTag" } } });
  KsWindowController* window = open_window({}, layouts);
  VezToolbarController* toolbar = window->toolbar_controller();
  ASSERT_TRUE(toolbar);
  std::vector<std::string> sent;
  // No viewer here offers the command, so it arrives at the window. The action asks the toolbar,
  // while it is being performed, which value the clicked segment stands for; without one the
  // command is to use the remembered value.
  window->register_command("toolbarToggleTag:", { [&] { sent.push_back(toolbar->sending_value().value_or("remembered")); }, {}, {}, {} });
  // The command was registered after the toolbar had been built. Validating again lets the
  // segments find it, and a disabled QAction would ignore trigger().
  toolbar->validate_visible_items();
  auto titles = [&] {
    std::vector<std::string> result;
    for(QAction* action : toolbar->actions_for_item("toggleTag"))
      result.push_back(action->text().toStdString());
    return result;
  };
  // A value without a title shows the value itself.
  EXPECT_THAT(titles(), ElementsAre("Important", "Work", "$label9"));
  // The second segment stands for "$label2". The value is set for the length of the command and is
  // gone on the line after next, so a later command from elsewhere cannot pick it up.
  toolbar->actions_for_item("toggleTag")[1]->trigger();
  EXPECT_THAT(sent, ElementsAre("$label2"));
  EXPECT_FALSE(toolbar->sending_value());

  // The list follows its key; without one the remembered value is back.
  vez::defaults::set("KsToggleTagList", array_t{ "$label2" });
  // The segments are rebuilt as soon as the key changes, without pumping. Actions fetched earlier
  // may be gone by then, so each check asks the toolbar for them anew.
  EXPECT_THAT(titles(), ElementsAre("Work"));
  vez::defaults::remove("KsToggleTagList");
  EXPECT_THAT(titles(), ElementsAre("Important"));
  toolbar->actions_for_item("toggleTag")[0]->trigger();
  // With the list removed, the single segment shows the title of the remembered value but sends
  // none of its own, and the handler records its fallback word.
  EXPECT_THAT(sent, ElementsAre("$label2", "remembered"));
  QString const folder_path = QCoreApplication::applicationDirPath();
  vez::defaults::set("KsToggleTagList", array_t{ "$label1", "$label2" });
  // Gives the new buttons time to be laid out before the picture is taken.
  pump_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(toolbar->toolbar()->grab().save(folder_path + "/kestrion_e2e_toolbar_list.png"));
  vez::defaults::remove("KsToggleTagList");
  vez::defaults::remove("KsToggleTagDefaultValue");
}

} // namespace
} // namespace ks::test::e2e
