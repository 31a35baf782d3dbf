// The main menu's submenus that fill themselves when they open, over the
// temporary store and its accounts: Columns copies the main window's
// message list column menu (and its copies act on the list), Message Body
// Parts keeps its four fixed items and asks the shown message's viewer for
// the alternatives, Synchronize lists the accounts (disabled while the
// store is rebuilt) and starts a synchronisation of the item's source.
// (Named to run after the window tests that assume no shared mailbox tree.)
#include "window_fixture.h"
#include "menu_letters.h"

#include <viewers/main_menu_delegates.h>
#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>
#include <model/mailbox_manager.h>
#include <model/sources_manager.h>
#include <shell/main_menu_submenus.h>
#include <shell/main_window.h>
#include <message_io/attachment_preview.h>
#include <message_io/preview_panel_window.h>

#include "../grab_style.h"

#include <accounts/source_callback.h>

#include <QtCore/QBuffer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtTest/QTest>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;

// A viewer that lists two alternatives of what it shows, as the message
// viewer does.
class alternatives_viewer_t final : public KsViewController, public KsAlternativesMenuSource {
public:
  explicit alternatives_viewer_t(plist::dictionary_t const& node) : KsViewController(node)
  {
    register_command("updateMenuWithAlternatives:", { [] {}, {}, {}, {} });
  }
  void update_menu_with_alternatives(QMenu* menu) override
  {
    ++asked;
    menu->addSeparator();
    menu->addAction(QStringLiteral("Plain Text"))->setCheckable(true);
    QAction* const html = menu->addAction(QStringLiteral("HTML"));
    html->setCheckable(true);
    html->setChecked(true);
  }
  int asked = 0;
};

plist::dictionary_t menu_list_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), viewer("KsAlternatives", "messageView", { "mainOutline" }) } } } } } };
}

// Titles of a menu's items, separators as "-", disabled items in brackets
// and checked ones with a leading "✓".
std::vector<std::string> shown(QMenu* menu)
{
  std::vector<std::string> items;
  for(QAction* item : menu->actions()) {
    std::string title = item->isSeparator() ? "-" : item->text().toStdString();
    if(item->isChecked())
      title = "✓" + title;
    if(!item->isEnabled())
      title = "[" + title + "]";
    items.push_back(title);
  }
  return items;
}

// A picture to preview: sky, sea and a sail.
std::string grab_png()
{
  QImage image(480, 300, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient sky(0, 0, 0, 180);
  sky.setColorAt(0, QColor(120, 170, 230));
  sky.setColorAt(1, QColor(210, 230, 250));
  painter.fillRect(0, 0, 480, 180, sky);
  painter.fillRect(0, 180, 480, 120, QColor(30, 90, 140));
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  painter.drawPolygon(QPolygon({ QPoint(240, 60), QPoint(240, 170), QPoint(180, 170) }));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

void open_menu(QMenu* menu)
{
  Q_EMIT menu->aboutToShow();
}

class MainMenu : public window_test_t {
protected:
  void TearDown() override
  {
    ks::main_menu::set_main_window(nullptr);
    window_test_t::TearDown();
  }
  // A window of the menu layout, built with the alternatives viewer.
  KsMessagesWindowController* open_with_alternatives(plist::dictionary_t const& root)
  {
    static KsViewerRegistry* const registry = [] {
      auto* made = new KsViewerRegistry(window_registry());
      made->add("KsAlternatives", [](plist::dictionary_t const& node) { return std::make_unique<alternatives_viewer_t>(node); });
      return made;
    }();
    write_layout("mailboxes", root);
    ks::layouts::sources_t sources;
    sources.user_root = temp_root() + "/user/Layouts";
    sources.shipped_root = temp_root() + "/shipped/Layouts";
    sources.toolbar_root = temp_root() + "/shipped";
    return adopt(KsNewMessagesWindowController({ { "layoutType", std::string("mailboxes") } }, *registry, sources));
  }
  static QMenu* body_parts_menu(QWidget* parent)
  {
    auto* menu = new QMenu(parent);
    for(char const* title : { "Next Alternative", "Previous Alternative", "", "Convert Markdown to HTML", "", "plain/text" })
      if(*title)
        menu->addAction(QString::fromUtf8(title));
      else
        menu->addSeparator();
    KsBodyPartsMenuDelegate::attach(menu);
    return menu;
  }
};

TEST_F(MainMenu, ColumnsCopyTheMainListsColumnMenuAndActOnTheList)
{
  QWidget parent;
  auto* columns = new QMenu(&parent);
  KsColumnsMenuDelegate::attach(columns);
  KsMessagesWindowController* window = nullptr;
  ks::main_menu::set_main_window([&] { return window; });

  // No main window, then one without a message list.
  open_menu(columns);
  EXPECT_THAT(shown(columns), ElementsAre("[No Columns Available]"));
  window = open();
  open_menu(columns);
  EXPECT_THAT(shown(columns), ElementsAre("[No Columns Available]"));

  window = open_with_alternatives(menu_list_layout());
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list && list->message_list());
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  QMenu* const original = view->headerMenu();
  open_menu(columns);
  EXPECT_EQ(shown(columns), shown(original));
  ASSERT_GT(columns->actions().size(), 3);
  // Each column item stands for its column by identifier.
  QList<QAction*> const originals = original->actions();
  for(qsizetype i = 0; i < originals.size(); ++i)
    if(!originals[i]->isSeparator() && !originals[i]->menu())
      EXPECT_EQ(KsColumnsMenuDelegate::column_of(columns->actions()[i]), originals[i]->data().toString()) << i;
  // Opening again copies afresh, nothing accumulates.
  open_menu(columns);
  EXPECT_EQ(columns->actions().size(), originals.size());

  // A shown column that may be hidden: the copy hides it in the list.
  QAction* copy = nullptr;
  for(QAction* item : columns->actions())
    if(item->isChecked() && item->isEnabled() && !KsColumnsMenuDelegate::column_of(item).isEmpty())
      copy = item;
  ASSERT_TRUE(copy);
  QString const column = KsColumnsMenuDelegate::column_of(copy);
  ASSERT_TRUE(view->shownColumns().size() > 1);
  copy->trigger();
  EXPECT_TRUE(view->header()->isSectionHidden(view->logicalIndexOfIdentifier(column)));
  open_menu(columns);
  for(QAction* item : columns->actions())
    if(KsColumnsMenuDelegate::column_of(item) == column)
      EXPECT_FALSE(item->isChecked());
  // The "Outline Column" submenu is copied when it opens.
  QMenu* outline = nullptr;
  for(QAction* item : columns->actions())
    if(item->menu())
      outline = item->menu();
  ASSERT_TRUE(outline);
  open_menu(outline);
  EXPECT_FALSE(outline->actions().isEmpty());
  EXPECT_FALSE(KsColumnsMenuDelegate::menu_has_key_equivalent());
}

TEST_F(MainMenu, BodyPartsKeepTheirFixedItemsAndListTheShownMessagesAlternativesOnce)
{
  QWidget parent;
  QMenu* const parts = body_parts_menu(&parent);
  KsMessagesWindowController* window = nullptr;
  ks::main_menu::set_main_window([&] { return window; });
  // Each item with a letter of its own, the fixed ones keeping theirs.
  std::vector<std::string> const fixed{ "&Next Alternative", "&Previous Alternative", "-", "&Convert Markdown to HTML" };

  // No main window: the placeholder after the fixed items goes.
  open_menu(parts);
  EXPECT_EQ(shown(parts), fixed);
  // A window whose viewers list no alternatives.
  window = open();
  open_menu(parts);
  EXPECT_EQ(shown(parts), fixed);

  window = open_with_alternatives(menu_list_layout());
  auto* const viewer = dynamic_cast<alternatives_viewer_t*>(window->view_controller_for_identifier("messageView"));
  ASSERT_TRUE(viewer);
  std::vector<std::string> with = fixed;
  for(char const* item : { "-", "Plain &Text", "✓&HTML" })
    with.emplace_back(item);
  for(int opened = 1; opened <= 2; ++opened) {
    open_menu(parts);
    EXPECT_EQ(shown(parts), with) << opened;
    EXPECT_EQ(viewer->asked, opened);
  }
}

TEST_F(MainMenu, TheMainWindowIsTheActiveMessagesWindow)
{
  KsMessagesWindowController* const first = open();
  KsMessagesWindowController* const second = open();
  for(KsMessagesWindowController* window : { first, second }) {
    window->window()->activateWindow();
    ASSERT_TRUE(pump_both([&] { return QApplication::activeWindow() == window->window(); }, std::chrono::seconds(2)));
    EXPECT_EQ(ks::main_menu::main_window(), window);
  }
}

TEST_F(MainMenu, SynchronizeListsTheAccountsAndSynchronisesTheChosenSource)
{
  QWidget parent;
  auto* menu = new QMenu(&parent);
  menu->addAction(QStringLiteral("All Sources"));
  bool rebuilding = false;
  std::vector<std::shared_ptr<KsMailbox>> synchronised;
  KsSynchronizeMenuDelegate::attach(menu, [&] { return rebuilding; },
    [&](std::shared_ptr<KsMailbox> const& mailbox) { synchronised.push_back(mailbox); });
  KsSourcesManager& sources = KsMailboxManager::sharedInstance().sources();
  KsMailboxRef const root = sources.rootMailbox();
  ASSERT_TRUE(root);
  // The fixture's two accounts, "Home" and "Work"; the tree orders by name.
  // Each item has a letter of its own, an account's name its "&" as it is.

  std::string const added = "imap://sync%40example.com@sync.example.com";
  struct case_t {
    char const* what;
    std::function<void()> change;
    bool rebuilding;
    std::vector<std::string> items;
  };
  std::vector<std::string> const plain{ "&All Sources", "-", "&Home", "&Work" };
  std::vector<case_t> const cases{
    { "the accounts", [] {}, false, plain },
    { "an account added", [&] {
        sources.didChange(plist::dictionary_t{ { "uuid", added }, { "parent_uuid", "SOURCES" }, { "name", "R&D" } }, ks::source_change::added);
      }, false, { "&All Sources", "-", "&Home", "&R&&D", "&Work" } },
    // Accounts that cannot be chosen meanwhile take no letter.
    { "during a rebuild", [] {}, true, { "&All Sources", "-", "[Home]", "[R&&D]", "[Work]" } },
    { "the account removed", [&] { sources.didChange(plist::dictionary_t{ { "uuid", added } }, ks::source_change::removed); }, false, plain },
  };
  for(case_t const& step : cases) {
    step.change();
    rebuilding = step.rebuilding;
    open_menu(menu);
    EXPECT_EQ(shown(menu), step.items) << step.what;
  }

  // "All Sources" synchronises the root, an account item its account.
  QList<QAction*> const items = menu->actions();
  items[0]->trigger();
  items[3]->trigger();
  ASSERT_EQ(synchronised.size(), 2u);
  EXPECT_EQ(synchronised[0], root);
  EXPECT_EQ(synchronised[1], root->submailboxes()[1]);
  EXPECT_EQ(KsSynchronizeMenuDelegate::mailbox_of(items[3]), root->submailboxes()[1]);
}

TEST_F(MainMenu, TheMenuBarsCarryTheThreeSubmenus)
{
  VezCommandTarget application;
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{ &application }; });
  // The titles of a bar's menus and, for each, its items ("▸" for a submenu).
  auto bar = [](QMenuBar* menus) {
    std::vector<std::string> titles;
    for(QAction* top : menus->actions()) {
      std::string line = top->text().remove(u'&').toStdString() + ":";
      for(QAction* item : top->menu()->actions())
        line += " " + (item->isSeparator() ? std::string("-") : item->text().remove(u'&').section(u'\t', 0, 0).toStdString() + (item->menu() ? "▸" : ""));
      titles.push_back(line);
    }
    return titles;
  };
  KsMainWindow main(&router);
  EXPECT_THAT(bar(main.menuBar()), ElementsAre("File: Synchronize▸ - Close Window - Quit Kestrion",
    "Edit: Use Selection for Find Use Selection for Replace", "View: Columns▸ Message Body Parts▸"));

  // A messages window: a File menu it has is joined, the others made.
  char const* const message_menu = "Message: Move to Archive Move to Junk Move to Mailbox… Delete Cancel Deletion - "
    "Mark as Read/Unread - Go to Mailbox… - Quick Look Attachments…";
  KsMessagesWindowController* const window = open();
  window->window()->menuBar()->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Print…"));
  ks::shell::add_main_submenus(*window->window(), window->router());
  EXPECT_THAT(bar(window->window()->menuBar()), ElementsAre("File: Synchronize▸ - Print… - Close Window - Quit Kestrion",
    "Edit: Undo Redo - Find▸", "View: Columns▸ Message Body Parts▸", message_menu));
  // A window without menus gets both.
  KsMessagesWindowController* const bare = open();
  ks::shell::add_main_submenus(*bare->window(), bare->router());
  EXPECT_THAT(bar(bare->window()->menuBar()), ElementsAre("File: Synchronize▸ - Close Window - Quit Kestrion",
    "Edit: Undo Redo - Find▸", "View: Columns▸ Message Body Parts▸", message_menu));
  // The Message menu's item reaches the window's preview command.
  QAction* quick_look = nullptr;
  for(QAction* top : bare->window()->menuBar()->actions())
    for(QAction* item : top->menu()->actions())
      if(item->data().toString() == "quickLookAttachments:")
        quick_look = item;
  ASSERT_TRUE(quick_look);
  EXPECT_EQ(quick_look->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Y));
  VezPreviewPanel::set_factory([] { return std::make_unique<KsPreviewPanelWindow>(); });
  quick_look->trigger();
  ASSERT_TRUE(VezPreviewPanel::shared_if_exists());
  EXPECT_TRUE(VezPreviewPanel::shared_if_exists()->is_visible());
  EXPECT_EQ(VezPreviewPanel::shared_if_exists()->controller(), bare);
  VezPreviewPanel::destroy_shared();
  VezPreviewPanel::set_factory(nullptr);
}

// The window the program opens before any mailbox window: each item of its
// menus has a letter of its own to choose it by while the menu is open, and
// the letter runs the item's command.
TEST_F(MainMenu, TheStartUpWindowsMenuItemsHaveLettersOfTheirOwn)
{
  VezCommandTarget application;
  int finds = 0;
  application.register_command("copySelectionToFindPboard:", {[&] { ++finds; }, {}, {}, {}});
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{ &application }; });
  KsMainWindow window(&router);
  window.show();
  settle();
  QMenu* edit = nullptr;
  std::vector<std::string> const faults = ks::test::menu_letter_faults(*window.menuBar(), QLatin1String("copySelectionToFindPboard:"), edit);
  EXPECT_THAT(faults, testing::IsEmpty());

  ASSERT_TRUE(edit);
  edit->popup(window.mapToGlobal(QPoint(60, 20)));
  settle();
  QTest::keyClick(edit, Qt::Key_F);
  settle();
  EXPECT_EQ(finds, 1) << "F in the open Edit menu uses the selection for Find";
  EXPECT_FALSE(edit->isVisible());
}

// Every messages window's File menu closes it with Ctrl+W, as its close box
// does, and quits the program with Ctrl+Q: one menu bar per window here,
// where the application's items would sit in the one bar of the desktop.
TEST_F(MainMenu, EveryWindowsFileMenuClosesItAndQuits)
{
  auto item = [](QMainWindow* window, char const* command) -> QAction* {
    for(QAction* top : window->menuBar()->actions())
      for(QAction* entry : top->menu()->actions())
        if(entry->data().toString() == QLatin1String(command))
          return entry;
    return nullptr;
  };
  KsMessagesWindowController* const closing = open();
  ks::shell::add_main_submenus(*closing->window(), closing->router());
  QPointer<QMainWindow> const closed = closing->window();
  closed->show();
  QAction* const close = item(closed, "performClose:");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
  ASSERT_TRUE(item(closed, "terminate:"));
  EXPECT_EQ(item(closed, "terminate:")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Opening the menu asks the window's router for its items: both stay usable.
  QMenu* file = nullptr;
  for(QAction* top : closed->menuBar()->actions())
    if(top->menu()->actions().contains(close))
      file = top->menu();
  ASSERT_TRUE(file);
  Q_EMIT file->aboutToShow();
  EXPECT_TRUE(close->isEnabled());
  EXPECT_TRUE(item(closed, "terminate:")->isEnabled());
  close->trigger();
  QCoreApplication::processEvents();
  EXPECT_TRUE(!closed || !closed->isVisible());

  // Quit ends the application's loop, as the main window's item does.
  KsMessagesWindowController* const quitting = open();
  ks::shell::add_main_submenus(*quitting->window(), quitting->router());
  QAction* const quit = item(quitting->window(), "terminate:");
  ASSERT_TRUE(quit);
  bool const last_closes = QApplication::quitOnLastWindowClosed();
  QApplication::setQuitOnLastWindowClosed(false);
  QTimer::singleShot(0, quit, [quit] { quit->trigger(); });
  QTimer bound; // a quit that did nothing ends the loop all the same
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  bound.start(20000);
  EXPECT_EQ(QApplication::exec(), 0);
  QApplication::setQuitOnLastWindowClosed(last_closes);
}

// Renders the main window's menus with their submenus open, over a window
// with a message list, and the preview panel on a message's attachments,
// as PNG files into the folder KS_MAIN_MENU_GRAB names
// (KS_MAIN_MENU_GRAB_STYLE "dark" for the dark palette).
TEST_F(MainMenu, RendersTheSubmenusAndThePreviewPanel)
{
  char const* const folder = std::getenv("KS_MAIN_MENU_GRAB");
  if(!folder)
    GTEST_SKIP() << "KS_MAIN_MENU_GRAB not set";
  ks::grab::use_style(std::getenv("KS_MAIN_MENU_GRAB_STYLE"));
  auto save = [&](QPixmap const& pixmap, char const* name) {
    EXPECT_TRUE(pixmap.save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name))) << name;
  };
  KsMessagesWindowController* const list_window = open_with_alternatives(menu_list_layout());
  ks::main_menu::set_main_window([&] { return list_window; });
  VezCommandTarget application;
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{ &application }; });
  KsMainWindow window(&router);
  window.show();
  settle();
  auto menu_of = [&](QMenu* in, QString const& title) -> QMenu* {
    QList<QAction*> const items = in ? in->actions() : window.menuBar()->actions();
    for(QAction* item : items)
      if(item->text().remove(u'&') == title)
        return item->menu();
    return nullptr;
  };
  // Each menu open beside the one it belongs to, grabbed on its own.
  auto show = [&](QMenu* menu, QPoint at, char const* name) {
    ASSERT_TRUE(menu) << name;
    menu->popup(at);
    settle();
    save(menu->grab(), name);
  };
  QMenu* const file = menu_of(nullptr, "File");
  QMenu* const view = menu_of(nullptr, "View");
  show(file, window.mapToGlobal(QPoint(0, 24)), "menu-file.png");
  show(menu_of(file, "Synchronize"), window.mapToGlobal(QPoint(200, 24)), "menu-synchronize.png");
  file->hide();
  show(view, window.mapToGlobal(QPoint(80, 24)), "menu-view.png");
  show(menu_of(view, "Columns"), window.mapToGlobal(QPoint(280, 24)), "menu-columns.png");
  show(menu_of(view, "Message Body Parts"), window.mapToGlobal(QPoint(280, 60)), "menu-body-parts.png");
  view->hide();
  // The mailbox window with its menu bar, as the program shows it.
  ks::shell::add_main_submenus(*list_window->window(), list_window->router());
  list_window->window()->resize(760, 420);
  settle();
  save(list_window->window()->grab(), "window-menubar.png");
  for(QAction* top : list_window->window()->menuBar()->actions())
    for(auto const& [title, name] : { std::pair{ "File", "menu-window-file.png" }, std::pair{ "Edit", "menu-window-edit.png" } })
      if(top->text().remove(u'&') == QLatin1String(title))
      {
        show(top->menu(), list_window->window()->mapToGlobal(QPoint(0, 24)), name);
        top->menu()->hide();
      }

  VezPreviewPanel::set_factory([] { return std::make_unique<KsPreviewPanelWindow>(); });
  int32_t const id = add_message("From: ada@example.org\nSubject: grab-preview\nMessage-ID: <grab-preview@example.org>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nLook.\n--b\n"
    "Content-Type: image/png\nContent-Disposition: attachment; filename=\"harbour.png\"\nContent-Transfer-Encoding: base64\n\n" +
    grab_png() + "\n--b\n"
    "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"minutes.bin\"\nContent-Transfer-Encoding: base64\n\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n--b--\n");
  KsMessagesWindowController* const previewing = open(standard_layout());
  select_in_inbox(previewing, { id }, "subject = 'grab-preview'");
  previewing->perform("quickLookAttachments:");
  auto* const panel = dynamic_cast<KsPreviewPanelWindow*>(VezPreviewPanel::shared_if_exists());
  ASSERT_TRUE(panel);
  ASSERT_TRUE(pump_both([&] { return !panel->current_item().path.isEmpty() && panel->window()->isLoaded(); }, std::chrono::seconds(5)));
  settle();
  save(panel->window()->grab(), "preview-image.png");
  panel->set_current_preview_item_index(1);
  ASSERT_TRUE(pump_both([&] { return !panel->current_item().path.isEmpty() && panel->window()->isLoaded(); }, std::chrono::seconds(5)));
  settle();
  save(panel->window()->grab(), "preview-other.png");
  VezPreviewPanel::destroy_shared();
  VezPreviewPanel::set_factory(nullptr);
}

} // namespace
} // namespace ks::test
