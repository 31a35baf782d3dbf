// What a messages window keeps of itself between runs in the user defaults,
// read back on the screens present and from stored values that are
// damaged or hostile: its frame, the dividers of its splits and its
// toolbar's items.
#include "window_fixture.h"

#include <viewers/containers.h>

#include <toolkit/toolbar_controller.h>

#include <QtCore/QDataStream>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

#include <cstring>
#include <sstream>

namespace ks::test {
namespace {

class window_frame_state_test_t : public window_test_t {
protected:
  // The cases start from the default frame and dividers: a window another
  // test closed (a short one, say) saved its own under the same keys.
  void SetUp() override
  {
    forget_saved_arrangement();
    window_test_t::SetUp();
  }
  void TearDown() override
  {
    forget_saved_arrangement();
    window_test_t::TearDown();
  }
  static void forget_saved_arrangement()
  {
    vez::defaults::remove(list_key);
    vez::defaults::remove(frame_key);
    vez::defaults::remove(toolbar_key);
  }

  // The inner split of the standard layout: the list above the message,
  // with a one-point divider.
  static QSplitter* list_split(KsMessagesWindowController* window)
  {
    for(KsViewController* viewer : window->sorted_viewers())
      if(auto* split = dynamic_cast<KsSplitViewController*>(viewer); split && split->autosave_name() == "Mailboxes:SplitH2SplitV")
        return split->splitter();
    return nullptr;
  }

  static constexpr char const* frame_key = "NSWindow Frame KsMailboxes";
  static constexpr char const* list_key = "KsSplitView Subview Frames Mailboxes:SplitH2SplitV";
  static constexpr char const* toolbar_key = "KsToolbar Configuration Mailboxes";
};


// What a split saves: a marker, a version, the pane sizes, and then the
// splitter's own settings (collapsible, handle width, opaque resize, the
// orientation).
QByteArray split_state(QList<int> const& sizes, qint32 handle, qint32 orientation)
{
  QByteArray bytes;
  QDataStream stream(&bytes, QIODevice::WriteOnly);
  stream.setVersion(QDataStream::Qt_5_0);
  stream << qint32(0xff) << qint32(1) << sizes << false << handle << true << orientation << true;
  return bytes;
}

TEST_F(window_frame_state_test_t, damaged_divider_state_keeps_the_layouts_split)
{
  QByteArray const whole = split_state({ 200, 400 }, 1, Qt::Vertical);
  QByteArray huge_count;
  {
    QDataStream stream(&huge_count, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_0);
    stream << qint32(0xff) << qint32(1) << quint32(0x0fffffff);
  }
  struct case_t {
    char const* name;
    QByteArray stored;
  };
  case_t const cases[] = {
    { "cut after the version", whole.left(8) },
    { "cut inside the sizes", whole.left(16) },
    { "cut after the sizes", whole.left(20) },
    { "the other orientation and a huge divider", split_state({ 200, 400 }, 100000, Qt::Horizontal) },
    { "no orientation at all", split_state({ 200, 400 }, 1, 0) },
    { "negative and huge sizes", split_state({ -500, 2000000000 }, 1, Qt::Vertical) },
    { "a count of sizes beyond the data", huge_count },
  };
  for(case_t const& one : cases) {
    SCOPED_TRACE(one.name);
    vez::defaults::set(list_key, plist::data_t(one.stored.begin(), one.stored.end()));
    testing::internal::CaptureStderr();
    KsMessagesWindowController* const window = open();
    settle();
    std::string const said = testing::internal::GetCapturedStderr();
    QSplitter* const split = list_split(window);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->orientation(), Qt::Vertical);
    EXPECT_EQ(split->handleWidth(), 1);
    QList<int> const sizes = split->sizes();
    ASSERT_EQ(sizes.size(), 2);
    // Both panes stay in sight, within the window.
    EXPECT_GT(sizes[0], 0);
    EXPECT_GT(sizes[1], 0);
    EXPECT_LE(sizes[0] + sizes[1] + split->handleWidth(), split->height());
    EXPECT_NE(said.find("Warning: "), std::string::npos) << said;
    EXPECT_NE(said.find(list_key), std::string::npos) << said;
    delete window;
    settle();
  }
}

// A layout that gained or lost a pane since (a newer version's, or the
// user's own file edited): the sizes saved are another split's.
TEST_F(window_frame_state_test_t, dividers_saved_for_another_number_of_panes_take_their_default_places)
{
  // The list, a strip below it and the message, stacked.
  plist::dictionary_t list = viewer("KsMessageSummaryView", "mainOutline", { "mailboxSelection" });
  list["defaultSize"] = 240;
  plist::dictionary_t strip = viewer("KsMessageSummaryView", "strip", { "mainOutline" });
  strip["defaultSize"] = 40;
  plist::dictionary_t const three{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      list, strip, message_view({ "mainOutline" }) } } } } } };
  std::string const key = "KsSplitView Subview Frames Mailboxes:SplitH32SplitV";
  struct case_t {
    char const* name;
    QList<int> sizes;
  };
  auto const sizes_of = [&key](KsMessagesWindowController* window) {
    for(KsViewController* viewer : window->sorted_viewers())
      if(auto* found = dynamic_cast<KsSplitViewController*>(viewer); found && "KsSplitView Subview Frames " + found->autosave_name() == key)
        return found->splitter()->sizes();
    return QList<int>();
  };
  // Where the dividers go with nothing saved.
  vez::defaults::remove(key);
  KsMessagesWindowController* const fresh = open(three);
  settle();
  QList<int> const placed = sizes_of(fresh);
  delete fresh;
  settle();
  case_t const cases[] = {
    { "saved before the strip came", { 240, 355 } },
    { "saved with a pane more", { 200, 40, 150, 200 } },
  };
  for(case_t const& one : cases) {
    SCOPED_TRACE(one.name);
    QByteArray const stored = split_state(one.sizes, 1, Qt::Vertical);
    vez::defaults::set(key, plist::data_t(stored.begin(), stored.end()));
    testing::internal::CaptureStderr();
    KsMessagesWindowController* const window = open(three);
    settle();
    std::string const said = testing::internal::GetCapturedStderr();
    QList<int> const sizes = sizes_of(window);
    ASSERT_EQ(sizes.size(), 3);
    // The default places, every pane in sight.
    EXPECT_EQ(sizes, placed);
    EXPECT_GT(sizes[0], 0);
    EXPECT_GT(sizes[1], 0);
    EXPECT_GT(sizes[2], 0);
    EXPECT_NE(said.find("Note: "), std::string::npos) << said;
    EXPECT_NE(said.find(key), std::string::npos) << said;
    delete window;
    settle();
  }
  vez::defaults::remove(key);
}

TEST_F(window_frame_state_test_t, saved_dividers_come_back)
{
  KsMessagesWindowController* const window = open();
  settle();
  QSplitter* const split = list_split(window);
  ASSERT_NE(split, nullptr);
  int const total = split->sizes()[0] + split->sizes()[1];
  split->setSizes({ 230, total - 230 });
  // The user's drag is what saves them.
  split->splitterMoved(230, 1);
  delete window;
  settle();
  testing::internal::CaptureStderr();
  KsMessagesWindowController* const again = open();
  settle();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Warning: "), std::string::npos);
  EXPECT_EQ(list_split(again)->sizes()[0], 230);
  EXPECT_EQ(list_split(again)->orientation(), Qt::Vertical);
}

// A toolbar configuration written by hand that lists items more than once:
// each shows once, with one warning naming it, and the rest of the
// configuration, its spaces repeated as they may be, is kept as written.
TEST_F(window_frame_state_test_t, a_toolbar_configuration_listing_an_item_twice_shows_it_once)
{
  write_toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", plist::array_t{ "getNewMessages" } },
    { "allowedIdentifiers", plist::array_t{ "getNewMessages", "deleteMessages", "archiveMessages", "search", "NSToolbarSpaceItem",
      "NSToolbarFlexibleSpaceItem" } } });
  plist::array_t const written{ "deleteMessages", "NSToolbarSpaceItem", "search", "deleteMessages", "NSToolbarSpaceItem", "archiveMessages",
    "NSToolbarFlexibleSpaceItem", "search", "deleteMessages" };
  vez::defaults::set(toolbar_key, written);
  testing::internal::CaptureStderr();
  KsMessagesWindowController* const window = open();
  settle();
  std::string const said = testing::internal::GetCapturedStderr();
  VezToolbarController* const toolbar = window->toolbar_controller();
  ASSERT_TRUE(toolbar);
  EXPECT_EQ(toolbar->item_identifiers(), (std::vector<std::string>{ "deleteMessages", "NSToolbarSpaceItem", "search", "NSToolbarSpaceItem",
    "archiveMessages", "NSToolbarFlexibleSpaceItem" }));
  // One Delete button and one search field in the toolbar itself.
  int deletes = 0;
  for(QToolButton* button : toolbar->toolbar()->findChildren<QToolButton*>())
    if(button->defaultAction() && button->defaultAction()->data().toString() == "deleteMessages:" && button->isVisible())
      ++deletes;
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(toolbar->toolbar()->findChildren<QLineEdit*>(QStringLiteral("search")).size(), 1);
  // One warning for each item listed again, naming it and the configuration.
  std::vector<std::string> warned;
  std::istringstream lines(said);
  for(std::string line; std::getline(lines, line);)
    if(line.rfind("Warning: ", 0) == 0 && line.find(toolbar_key) != std::string::npos)
      warned.push_back(line);
  ASSERT_EQ(warned.size(), 2u) << said;
  EXPECT_NE(warned[0].find("“deleteMessages”"), std::string::npos) << said;
  EXPECT_NE(warned[1].find("“search”"), std::string::npos) << said;
  EXPECT_EQ(vez::defaults::get(toolbar_key), std::optional<plist::any_t>(written));
  // KS_TOOLBAR_GRAB=<file.png> writes the window (KS_TOOLBAR_GRAB_STYLE=dark
  // for the dark palette).
  EXPECT_TRUE(grab_when_asked(window->window(), "KS_TOOLBAR_GRAB"));
}

// A toolbar configuration that is no list (written by hand as text, say):
// the toolbar shows its default items, and the user is told why.
TEST_F(window_frame_state_test_t, a_toolbar_configuration_that_is_no_list_is_warned_about)
{
  write_toolbar("mailboxes", { { "type", "mailboxes" }, { "defaultIdentifiers", plist::array_t{ "getNewMessages", "search" } },
    { "allowedIdentifiers", plist::array_t{ "getNewMessages", "deleteMessages", "search" } } });
  plist::any_t const stored[] = { std::string("(deleteMessages, search)"), plist::dictionary_t{ { "deleteMessages", true } }, int32_t(3) };
  for(plist::any_t const& value : stored) {
    SCOPED_TRACE(plist::to_s(value));
    vez::defaults::set(toolbar_key, value);
    testing::internal::CaptureStderr();
    KsMessagesWindowController* const window = open();
    settle();
    std::string const said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(window->toolbar_controller());
    EXPECT_EQ(window->toolbar_controller()->item_identifiers(), (std::vector<std::string>{ "getNewMessages", "search" }));
    std::size_t const warning = said.find(std::string("Warning: ") + toolbar_key);
    ASSERT_NE(warning, std::string::npos) << said;
    // Once.
    EXPECT_EQ(said.find(toolbar_key, warning + std::strlen("Warning: ") + 1), std::string::npos) << said;
    // Kept for the user to mend.
    EXPECT_EQ(vez::defaults::get(toolbar_key), std::optional<plist::any_t>(value));
    delete window;
    settle();
  }
}

// The program ends with its windows open: each keeps what it would keep had
// the user closed it, the arrangement of the mailbox it shows among them.
TEST_F(window_frame_state_test_t, quitting_keeps_the_arrangement_of_the_mailbox_shown)
{
  KsMailboxRef const shown = KsMailbox::mailboxWithName(QStringLiteral("Quitting"));
  shown->setUUID(QStringLiteral("QUIT-SHOWN"));
  plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    viewer("KsArrangingList", "mainOutline", { "mailboxSelection" }) } } };
  KsMessagesWindowController* const window = open(layout);
  outline(window)->select_nodes({ shown }, QStringLiteral("$Msgs.filter(subject ~ 'QuittingNothing')"));
  settle();
  auto* const list = dynamic_cast<arranging_list_t*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_NE(list, nullptr);
  plist::dictionary_t const arranged{ { "sort", std::string("subject") } };
  list->arrangement = arranged;
  // The windows go as they close.
  KsWindowController::close_open_windows();
  settle();
  std::optional<plist::any_t> const stored = vez::defaults::get("KsMailboxRelatedStates");
  ASSERT_TRUE(stored && stored->index() == plist::kind_dictionary);
  std::optional<plist::dictionary_t> const own = vez::toolkit::dict::dictionary_for_key(std::get<plist::dictionary_t>(*stored), "QUIT-SHOWN");
  ASSERT_TRUE(own);
  EXPECT_EQ(vez::toolkit::dict::dictionary_for_key(*own, "mainOutline"), std::optional<plist::dictionary_t>(arranged));
  shown->setUUID(QString());
}

// A frame left on a larger screen, or at another scale (a window twice as
// large in points at scale 1 as at scale 2), is brought onto the screens of
// this run; it stays saved until the user moves or resizes the window, so
// back on that screen the window is as the user left it.
TEST_F(window_frame_state_test_t, a_frame_brought_onto_a_smaller_screen_stays_saved_until_the_user_changes_it)
{
  QRect all;
  for(QScreen* screen : QGuiApplication::screens())
    all |= screen->availableGeometry();
  struct row_t {
    char const* name;
    QRect saved;
  };
  row_t const rows[] = {
    { "larger than every screen", QRect(all.left() + 40, all.top() + 30, all.width() + 900, all.height() + 700) },
    { "on a screen since unplugged", QRect(all.right() + 3000, all.top() + 50, 500, 400) },
  };
  auto const text_of = [](QRect const& frame) {
    return std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " + std::to_string(frame.width()) + " " + std::to_string(frame.height());
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    vez::defaults::set(frame_key, text_of(row.saved));
    KsMessagesWindowController* const window = open();
    settle();
    ASSERT_NE(window->window()->geometry(), row.saved);
    window->window()->close();
    settle();
    EXPECT_EQ(vez::defaults::get_string(frame_key), std::optional<std::string>(text_of(row.saved)));
    // Moved and resized by the user, it is saved as the user left it.
    KsMessagesWindowController* const again = open();
    settle();
    QRect const chosen(all.left() + 20, all.top() + 25, 420, 330);
    again->window()->setGeometry(chosen);
    settle();
    QRect const left = again->window()->geometry();
    again->window()->close();
    settle();
    EXPECT_EQ(vez::defaults::get_string(frame_key), std::optional<std::string>(text_of(left)));
    EXPECT_EQ(left.size(), chosen.size());
  }
}

// A window closed while maximised comes back maximised, its normal frame
// kept for when the user restores it; the saved text still begins with
// that frame, as older runs read it. A window restored to its normal frame
// before it closes comes back so, and one in full screen saves no frame.
TEST_F(window_frame_state_test_t, a_window_closed_maximised_comes_back_maximised_with_its_normal_frame)
{
  QRect const area = QGuiApplication::primaryScreen()->availableGeometry();
  // Inside the screen at any scale.
  QRect const normal(area.left() + area.width() / 10, area.top() + area.height() / 8, area.width() / 2, area.height() / 2);
  auto const text_of = [](QRect const& frame) {
    return std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " + std::to_string(frame.width()) + " " + std::to_string(frame.height());
  };
  auto const first_frame = [](std::optional<std::string> const& text) {
    std::istringstream numbers(text.value_or(std::string()));
    int x = 0, y = 0, width = 0, height = 0;
    numbers >> x >> y >> width >> height;
    return QRect(x, y, width, height);
  };
  vez::defaults::set(frame_key, text_of(normal));
  KsMessagesWindowController* const window = open();
  settle();
  ASSERT_EQ(window->window()->geometry(), normal);
  window->window()->showMaximized();
  ASSERT_TRUE(pump_both([&] { return window->window()->isMaximized(); }, std::chrono::seconds(2)));
  settle();
  window->window()->close();
  settle();
  EXPECT_EQ(first_frame(vez::defaults::get_string(frame_key)), normal) << vez::defaults::get_string(frame_key).value_or("(none)");
  EXPECT_EQ(vez::defaults::get_string(frame_key), std::optional<std::string>(text_of(normal) + " maximized"));

  KsMessagesWindowController* const again = open();
  settle();
  EXPECT_TRUE(again->window()->isMaximized());
  EXPECT_EQ(again->window()->frameGeometry(), area);
  EXPECT_EQ(again->window()->normalGeometry(), normal);
  // KS_MAXIMISED_GRAB=<file.png> writes the window as it came back
  // (KS_MAXIMISED_GRAB_STYLE=dark for the dark palette).
  EXPECT_TRUE(grab_when_asked(again->window(), "KS_MAXIMISED_GRAB", true));
  again->window()->showNormal();
  ASSERT_TRUE(pump_both([&] { return !again->window()->isMaximized(); }, std::chrono::seconds(2)));
  settle();
  EXPECT_EQ(again->window()->geometry(), normal);
  again->window()->close();
  settle();
  EXPECT_EQ(vez::defaults::get_string(frame_key), std::optional<std::string>(text_of(normal)));

  KsMessagesWindowController* const restored = open();
  settle();
  EXPECT_FALSE(restored->window()->isMaximized());
  EXPECT_EQ(restored->window()->geometry(), normal);
  restored->window()->showFullScreen();
  ASSERT_TRUE(pump_both([&] { return restored->window()->isFullScreen(); }, std::chrono::seconds(2)));
  settle();
  restored->window()->close();
  settle();
  EXPECT_EQ(vez::defaults::get_string(frame_key), std::optional<std::string>(text_of(normal)));
}

// Runs on the one screen of the offscreen platform, and again on two
// screens of different scales (toolkit/two_screens.json).
TEST_F(window_frame_state_test_t, a_saved_frame_opens_wholly_on_a_screen_present_title_bar_included)
{
  QList<QScreen*> const screens = QGuiApplication::screens();
  ASSERT_FALSE(screens.isEmpty());
  QRect all;
  for(QScreen* screen : screens)
    all |= screen->availableGeometry();
  QRect const last = screens.back()->availableGeometry();
  struct row_t {
    char const* name;
    QRect saved;
    bool kept;
  };
  row_t const rows[] = {
    { "on a screen present", QRect(last.left() + 30, last.top() + 40, 500, 400), true },
    { "on a screen since unplugged", QRect(all.right() + 3000, all.top() + 50, 500, 400), false },
    { "above and left of every screen", QRect(all.left() - 4000, all.top() - 4000, 500, 400), false },
    { "at the very top", QRect(last.left() + 30, last.top(), 500, 400), false },
    { "larger than every screen", QRect(all.left(), all.top(), all.width() + 900, all.height() + 700), false },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    // The type's frame (a new window), and the frame of a window's state.
    for(bool const in_state : { false, true }) {
      SCOPED_TRACE(in_state ? "the window's state" : "the type's frame");
      plist::dictionary_t state{ { "layoutType", std::string("mailboxes") } };
      if(in_state)
        state["frame"] = KsWindowController::frame_string(row.saved);
      else
        vez::defaults::set(frame_key, std::to_string(row.saved.x()) + " " + std::to_string(row.saved.y()) + " " +
          std::to_string(row.saved.width()) + " " + std::to_string(row.saved.height()));
      write_layout("mailboxes", standard_layout());
      KsMessagesWindowController* const window = adopt(KsNewMessagesWindowController(state, window_registry(), sources()));
      settle();
      QRect const frame = window->window()->frameGeometry();
      EXPECT_TRUE(std::any_of(screens.begin(), screens.end(), [&](QScreen* screen) { return screen->availableGeometry().contains(frame); }))
        << frame.x() << " " << frame.y() << " " << frame.width() << " " << frame.height();
      if(row.kept)
        EXPECT_EQ(window->window()->geometry(), row.saved);
      delete window;
      settle();
      vez::defaults::remove(frame_key);
    }
  }
}

} // namespace
} // namespace ks::test
