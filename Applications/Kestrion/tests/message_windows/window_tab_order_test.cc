// The shipped mailboxes window as a keyboard user meets it: Tab leaves every
// part of it (the tags editor, the search bar) and reaches the list and the
// toolbar, and every control it stops at has a name.
#include "window_fixture.h"
#include "menu_letters.h"

#include "../control_names.h"
#include "../grab_style.h"
#include "../qt_harness.h"

#include <shell/main_menu_submenus.h>
#include <shell/message_io_menus.h>

#include <viewers/layout_files.h>
#include <viewers/main_menu_delegates.h>
#include <viewers/message_list_view_controller.h>
#include <viewers/message_io_hooks.h>
#include <viewers/path_control_view_controller.h>
#include <viewers/single_message_window_controller.h>

#include <message_list/message_list.h>

#include <toolkit/resources.h>
#include <toolkit/toolbar_controller.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QContextMenuEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

namespace ks::test {
namespace {

class ShippedWindowKeyboard : public window_test_t {
protected:
  // The shipped layout and toolbar, the sidebar's place taken by the test's
  // outline listing this case's one message, selected, unless `own_sidebar`;
  // with `every_toolbar_item` the toolbar holds every item the user may put
  // there.
  KsMessagesWindowController* open_shipped(bool own_sidebar = false, bool every_toolbar_item = false)
  {
    std::string const number = std::to_string(++_cases);
    int32_t const id = add_message("From: Anna <anna@example.com>\nSubject: KeyboardCase " + number +
      "\nMessage-ID: <keyboard-" + number + "@example.com>\n\nHello.\n");
    std::optional<plist::dictionary_t> const layout = ks::layouts::read_dictionary(
      ks::layouts::layout_path(ks::layouts::default_sources().shipped_root, "mailboxes", "default.plist"));
    if(!layout)
      return nullptr;
    plist::dictionary_t root = std::get<plist::dictionary_t>(layout->at("rootViewer"));
    if(!own_sidebar)
      std::get<plist::dictionary_t>(std::get<plist::array_t>(root.at("children")).at(0))["viewerType"] = std::string("KsFakeOutline");
    std::string const toolbar = ks::layouts::toolbar_name("mailboxes") + ".plist";
    std::filesystem::create_directories(temp_root() + "/shipped");
    std::filesystem::copy_file(vez::application_t::resources(toolbar), temp_root() + "/shipped/" + toolbar,
      std::filesystem::copy_options::overwrite_existing);
    if(every_toolbar_item) {
      std::optional<plist::dictionary_t> settings = ks::layouts::read_dictionary(temp_root() + "/shipped/" + toolbar);
      if(!settings || !settings->count("allowedIdentifiers"))
        return nullptr;
      (*settings)["defaultIdentifiers"] = settings->at("allowedIdentifiers");
      if(!plist::save(temp_root() + "/shipped/" + toolbar, *settings, plist::plist_format_xml))
        return nullptr;
    }
    KsMessagesWindowController* const window = open(root);
    window->window()->resize(900, 600);
    window->window()->activateWindow();
    if(!own_sidebar)
      select_in_inbox(window, { id }, QStringLiteral("subject = 'KeyboardCase %1'").arg(_cases));
    settle();
    _last = id;
    return window;
  }

  // The widgets the focus stops at over `presses` presses of Tab (or
  // Shift+Tab) from `start`.
  static std::vector<QWidget*> stops_from(QWidget* start, int presses, bool backwards = false)
  {
    start->setFocus(Qt::TabFocusReason);
    settle();
    std::vector<QWidget*> stops;
    for(int i = 0; i < presses && QApplication::focusWidget(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
      stops.push_back(QApplication::focusWidget());
    }
    return stops;
  }
  static bool stops_at(std::vector<QWidget*> const& stops, QWidget const* widget)
  {
    return std::find(stops.begin(), stops.end(), widget) != stops.end();
  }

  int _cases = 0;
  int32_t _last = 0; // the message of the window opened last
};

TEST_F(ShippedWindowKeyboard, TabLeavesTheTagsEditorAndTheSearchBarAndReachesTheToolbar)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  QWidget* const message = window->view_controller_for_identifier("messageView")->view();
  auto* const path = dynamic_cast<KsPathControlViewController*>(window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(list && message && path && window->toolbar_controller());
  QLineEdit* const search_field = window->toolbar_controller()->toolbar()->findChild<QLineEdit*>();
  ASSERT_TRUE(search_field);

  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty()) << "as it opens";

  // The tags editor open on the message: the focus is in its field.
  ASSERT_TRUE(window->perform("toggleTagsEditor:"));
  settle();
  QWidget* const tags = QApplication::focusWidget();
  ASSERT_TRUE(tags && window->window()->isAncestorOf(tags));
  EXPECT_TRUE(unnamed_focusable_controls(window->window()).empty()) << testing::PrintToString(unnamed_focusable_controls(window->window()));
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty()) << "with the tags editor";
  EXPECT_THAT(name_faults(window->window()), testing::IsEmpty()) << "with the tags editor";
  EXPECT_THAT(shortcut_clashes(window->window()), testing::IsEmpty()) << "with the tags editor";
  for(bool backwards : { false, true }) {
    std::vector<QWidget*> const stops = stops_from(tags, 20, backwards);
    EXPECT_NE(stops.front(), tags) << "Tab stays in the tags field" << (backwards ? " (backwards)" : "");
    for(QWidget* reached : { list, message, static_cast<QWidget*>(search_field), tags })
      EXPECT_TRUE(stops_at(stops, reached)) << spoken_name(reached) << (backwards ? " (backwards)" : "");
  }

  // A search shows the bar with its buttons above the list.
  path->perform_search({ { "type", std::string("searchField") }, { "filter", std::string("subject ~ 'KeyboardCase'") },
    { "title", std::string("KeyboardCase") } });
  settle();
  ASSERT_TRUE(path->cancel_button()->isVisible());
  EXPECT_TRUE(unnamed_focusable_controls(window->window()).empty()) << testing::PrintToString(unnamed_focusable_controls(window->window()));
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty()) << "with the search bar";
  EXPECT_THAT(name_faults(window->window()), testing::IsEmpty()) << "with the search bar";
  EXPECT_THAT(shortcut_clashes(window->window()), testing::IsEmpty()) << "with the search bar";
  std::vector<QWidget*> const stops = stops_from(path->cancel_button(), 20);
  for(QWidget* reached : { list, message, static_cast<QWidget*>(search_field), static_cast<QWidget*>(path->details_button()) })
    EXPECT_TRUE(stops_at(stops, reached)) << spoken_name(reached);

  // A second search makes the bar's buttons of the path again: the new ones
  // are Tab stops as the first were.
  path->perform_search({ { "type", std::string("from") }, { "filter", std::string("from ~ 'anna'") },
    { "title", std::string("From is anna") } });
  settle();
  ASSERT_EQ(path->path_control()->components().size(), 2u);
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty()) << "with two searches";
}

// The search path's items are made again as the path changes: a key on a
// focused item leaves the focus on a shown control of the window (an item
// of the new path, else the list once the bar hides), never nowhere.
TEST_F(ShippedWindowKeyboard, TheFocusStaysOnShownControlsAsThePathChanges)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  auto* const path = dynamic_cast<KsPathControlViewController*>(window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(path);
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  window->perform_search({ { "type", std::string("searchField") }, { "filter", std::string("subject ~ 'KeyboardCase'") },
    { "title", std::string("KeyboardCase") } });
  settle();
  window->perform_search({ { "type", std::string("from") }, { "filter", std::string("from ~ 'anna'") },
    { "title", std::string("From is anna") } });
  settle();
  window->perform_search({ { "type", std::string("searchField") }, { "filter", std::string("subject ~ 'Case'") },
    { "title", std::string("Case") }, { "operator", std::string("or") } });
  settle();
  ASSERT_EQ(path->path_control()->components().size(), 3u);

  struct step_t { char const* what; std::size_t item; Qt::Key key; std::size_t items; bool on_an_item; };
  step_t const steps[] = {
    { "Space on the second item goes back to the path before it", 1, Qt::Key_Space, 1, true },
    { "Escape on the item closes the search", 0, Qt::Key_Escape, 0, false },
  };
  for(step_t const& step : steps) {
    QToolButton* const item = path->path_control()->components().at(step.item);
    item->setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), item) << step.what;
    QTest::keyClick(QApplication::focusWidget(), step.key);
    // A shortcut's click comes after the button's short flash.
    pump_both([&] { return path->path_control()->components().size() == step.items; }, std::chrono::seconds(2));
    settle();
    ASSERT_EQ(path->path_control()->components().size(), step.items) << step.what;
    QWidget* const focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << step.what;
    EXPECT_TRUE(focus->isVisible() && window->window()->isAncestorOf(focus)) << step.what << ": " << spoken_name(focus);
    if(step.on_an_item)
      EXPECT_EQ(focus, path->path_control()->components().front()) << step.what;
    else
      EXPECT_EQ(focus, list) << step.what;
  }
}

// The shipped window with its own sidebar of mailboxes: Tab reaches the
// sidebar as it reaches the list and the toolbar.
TEST_F(ShippedWindowKeyboard, TabReachesTheSidebar)
{
  KsMessagesWindowController* const window = open_shipped(true);
  ASSERT_TRUE(window);
  KsViewController* const sidebar = window->view_controller_for_identifier("mailboxSelection");
  ASSERT_TRUE(sidebar && sidebar->view() && sidebar->view()->isVisible());
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty());
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  for(bool backwards : { false, true })
    EXPECT_TRUE(stops_at(stops_from(list, 12, backwards), sidebar->view())) << (backwards ? "Shift+Tab" : "Tab");
  // In the order they stand, left to right.
  EXPECT_EQ(stops_from(sidebar->view(), 1).front(), list);
  // KS_SIDEBAR_FOCUS_GRAB=<file.png> writes the window with the focus on the
  // sidebar (KS_SIDEBAR_FOCUS_GRAB_STYLE=dark for the dark palette).
  sidebar->view()->setFocus(Qt::TabFocusReason);
  settle();
  EXPECT_TRUE(grab_when_asked(window->window(), "KS_SIDEBAR_FOCUS_GRAB"));
}

// Escape in the tags editor's field closes the editor, as it does without
// a search: the search bar's Cancel, which answers Escape in the rest of
// the window, is left alone, and the keyboard goes back to the list.
TEST_F(ShippedWindowKeyboard, EscapeInTheTagsEditorLeavesTheSearch)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  auto* const path = dynamic_cast<KsPathControlViewController*>(window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(path);
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  path->perform_search({ { "type", std::string("searchField") }, { "filter", std::string("subject ~ 'KeyboardCase'") },
    { "title", std::string("KeyboardCase") } });
  settle();
  window->main_selection_controller()->set_selected_body_parts({ message(_last) });
  settle();
  ASSERT_TRUE(window->perform("toggleTagsEditor:"));
  settle();
  QWidget* const tags = QApplication::focusWidget();
  ASSERT_TRUE(tags && tags != list && window->window()->isAncestorOf(tags));
  QTest::keyClick(tags, Qt::Key_Escape);
  pump_for(std::chrono::milliseconds(300)); // a shortcut's click would follow its flash
  EXPECT_FALSE(tags->isVisible()) << "the editor closed";
  EXPECT_EQ(path->path_control()->components().size(), 1u) << "the search stays";
  EXPECT_EQ(QApplication::focusWidget(), list);
}

// The mailboxes window with the menus the application gives it: its
// menus' keys and its controls' keys answer one item each, and no key
// needs Meta.
TEST_F(ShippedWindowKeyboard, TheApplicationsMenusAddNoClashingKey)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  settle();
  ASSERT_FALSE(window->window()->menuBar()->actions().isEmpty());
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty());
}

// A menu asks the router for its items as it opens and turns off those that
// cannot run; a disabled item's key is dead in Qt, so after the File menu
// was opened with nothing selected, Ctrl+P did nothing once a message was
// selected. The keys run whatever the menu last showed.
TEST_F(ShippedWindowKeyboard, AMenusKeysWorkAfterItOpenedWhileTheyCouldNotRun)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  std::vector<KsMessageIOHooks::parts_t> printed;
  KsMessageIOHooks hooks;
  hooks.print_messages = [&](QWidget*, KsMessageIOHooks::parts_t const& parts) { printed.push_back(parts); };
  KsMessageIOHooks::install(std::move(hooks));
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  QMenu* file = nullptr;
  QAction* print = nullptr;
  for(QAction* top : window->window()->menuBar()->actions())
    for(QAction* item : top->menu()->actions())
      if(item->data().toString() == QLatin1String("printDocument:")) {
        file = top->menu();
        print = item;
      }
  ASSERT_TRUE(file && print);

  window->main_selection_controller()->set_selected_body_parts({});
  settle();
  Q_EMIT file->aboutToShow();
  EXPECT_FALSE(print->isEnabled()) << "nothing to print while the menu is open";
  Q_EMIT file->aboutToHide();
  // With nothing selected the key does nothing.
  list->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(list, Qt::Key_P, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(printed.empty());

  window->main_selection_controller()->set_selected_body_parts({ message(_last) });
  settle();
  list->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(list, Qt::Key_P, Qt::ControlModifier);
  settle();
  ASSERT_EQ(printed.size(), 1u) << "Ctrl+P prints the selected message";
  EXPECT_EQ(printed[0].size(), 1u);
  KsMessageIOHooks::install({});
}

// The message commands answer their keys from the list: the window had no
// item for them, so Backspace, Ctrl+Z, Ctrl+Shift+Z and Ctrl+Shift+U did
// nothing and a message could be deleted or marked only with the mouse.
// In the search field Backspace and Delete stay the field's.
TEST_F(ShippedWindowKeyboard, TheMessageCommandsAnswerTheirKeys)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  settle();
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  ASSERT_TRUE(list);
  auto press = [&](QWidget* at, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    at->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(at, key, modifiers);
    settle();
  };
  auto read = [&] { return store().get_header_string(_last, "#flags").find("\\Seen") != std::string::npos; };

  ASSERT_FALSE(read());
  press(list, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(read()) << "Ctrl+Shift+U marks the message read";
  press(list, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(read()) << "and unread again";

  // In the toolbar's search field Backspace takes back a typed letter and
  // Delete the letter after the caret.
  QLineEdit* const search_field = window->toolbar_controller()->toolbar()->findChild<QLineEdit*>();
  ASSERT_TRUE(search_field);
  search_field->setText(QStringLiteral("abc"));
  press(search_field, Qt::Key_Backspace, Qt::NoModifier);
  EXPECT_EQ(search_field->text().toStdString(), "ab");
  search_field->setCursorPosition(0);
  press(search_field, Qt::Key_Delete, Qt::NoModifier);
  EXPECT_EQ(search_field->text().toStdString(), "b");
  EXPECT_TRUE(delegate.moves.empty()) << "nothing was deleted from the search field";
  search_field->clear();
  settle();
  window->main_selection_controller()->set_selected_body_parts({ message(_last) });
  settle();

  struct step_t {
    char const* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  step_t const steps[] = {
    { "Backspace deletes the selected message", Qt::Key_Backspace, Qt::NoModifier },
    { "Ctrl+Z puts it back", Qt::Key_Z, Qt::ControlModifier },
    { "Ctrl+Shift+Z deletes it again", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier },
    { "Ctrl+Z puts it back again", Qt::Key_Z, Qt::ControlModifier },
    // A PC keyboard has a Delete key beside Backspace: it deletes as well.
    { "Delete deletes it", Qt::Key_Delete, Qt::NoModifier },
  };
  std::size_t moved = 0;
  for(step_t const& step : steps) {
    press(list, step.key, step.modifiers);
    ASSERT_EQ(delegate.moves.size(), ++moved) << step.what;
    EXPECT_EQ(delegate.moves.back().ids, std::vector<int32_t>{ _last }) << step.what;
  }
  // The undo went where the message came from, the redo where the delete sent it.
  EXPECT_NE(delegate.moves[0].destination, delegate.moves[1].destination);
  EXPECT_EQ(delegate.moves[2].destination, delegate.moves[0].destination);
  EXPECT_EQ(delegate.moves[4].destination, delegate.moves[0].destination);
}

// Ctrl+Alt+F (Edit ▸ Find ▸ Search All Messages) takes the keyboard to the
// toolbar's search field from anywhere in the window, showing a hidden
// toolbar for the search; before, the field was reached only by Tab or
// the mouse.
TEST_F(ShippedWindowKeyboard, CtrlAltFTakesTheKeyboardToTheSearchField)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window && window->toolbar_controller());
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  settle();
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  QToolBar* const toolbar = window->toolbar_controller()->toolbar();
  QLineEdit* const search_field = toolbar->findChild<QLineEdit*>(QStringLiteral("search"));
  ASSERT_TRUE(list && search_field);

  struct case_t { char const* what; bool toolbar_shown; };
  for(case_t const& test : { case_t{ "with the toolbar shown", true }, case_t{ "with the toolbar hidden", false } }) {
    toolbar->setVisible(test.toolbar_shown);
    list->setFocus(Qt::OtherFocusReason);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), list) << test.what;
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
    // A toolbar shown for the search lays its items out on a later turn.
    pump_both([&] { return QApplication::focusWidget() == search_field; }, std::chrono::seconds(2));
    EXPECT_EQ(QApplication::focusWidget(), search_field) << test.what;
    EXPECT_TRUE(toolbar->isVisible()) << test.what;
  }

  // The key's item stands in Edit ▸ Find, named and with its letter.
  QAction* item = nullptr;
  for(QAction* top : window->window()->menuBar()->actions())
    if(top->text() == QLatin1String("&Edit"))
      for(QAction* entry : top->menu()->actions())
        if(entry->menu() && entry->text() == QLatin1String("&Find"))
          for(QAction* found : entry->menu()->actions())
            if(found->data().toString() == QLatin1String("searchAllMessages:"))
              item = found;
  ASSERT_TRUE(item);
  EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F));
  EXPECT_EQ(QKeySequence::mnemonic(item->text()), QKeySequence(Qt::ALT | Qt::Key_S));
}

// A window too narrow for its toolbar puts the last items (the search
// field among them) behind the toolbar's "more" button, which Tab passed
// by: from the keyboard the search field could not be reached at all. The
// button is a named Tab stop, Space opens it, and Tab then goes on to the
// items it showed.
TEST_F(ShippedWindowKeyboard, ANarrowWindowsHiddenToolbarItemsAreReachedByTab)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  QToolBar* const toolbar = window->toolbar_controller()->toolbar();
  QLineEdit* const search_field = toolbar->findChild<QLineEdit*>();
  ASSERT_TRUE(search_field);
  window->window()->resize(560, 600);
  settle();
  QToolButton* more = nullptr;
  for(QToolButton* button : toolbar->findChildren<QToolButton*>())
    if(button->inherits("QToolBarExtension"))
      more = button;
  ASSERT_TRUE(more && more->isVisible()) << "the window is narrow enough to hide items";
  ASSERT_FALSE(search_field->isVisible());
  EXPECT_THAT(keyboard_faults(window->window()), testing::IsEmpty());
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  std::vector<QWidget*> const stops = stops_from(list, 30);
  ASSERT_TRUE(stops_at(stops, more)) << "Tab comes to the button";
  EXPECT_FALSE(spoken_name(more).empty());
  more->setFocus(Qt::TabFocusReason);
  QTest::keyClick(more, Qt::Key_Space);
  // The toolbar opens out on a later turn.
  pump_both([&] { return search_field->isVisible(); }, std::chrono::seconds(2));
  ASSERT_TRUE(search_field->isVisible()) << "Space shows the hidden items";
  EXPECT_TRUE(stops_at(stops_from(more, 30), search_field)) << "and Tab reaches the search field";
}

// Every item of the window's menus has a letter of its own to choose it
// with while its menu is open, as the menus' titles have; only the View
// menu's had, and an item could be chosen only by stepping to it. A title
// that changes as the menu opens ("Undo Delete") keeps its letter.
TEST_F(ShippedWindowKeyboard, EveryMenuItemHasALetterOfItsOwn)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  settle();
  window->main_selection_controller()->set_selected_body_parts({ message(_last) });
  settle();
  QWidget* const list = window->view_controller_for_identifier("mainOutline")->main_responder();
  list->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(list, Qt::Key_Backspace);
  settle();
  ASSERT_EQ(delegate.moves.size(), 1u) << "a deletion to undo";

  QMenu* edit = nullptr;
  std::vector<std::string> const faults = ks::test::menu_letter_faults(*window->window()->menuBar(), QLatin1String("undo:"), edit);
  EXPECT_THAT(faults, testing::IsEmpty());

  // U in the open Edit menu undoes the deletion.
  ASSERT_TRUE(edit);
  edit->popup(window->window()->mapToGlobal(QPoint(40, 20)));
  settle();
  QTest::keyClick(edit, Qt::Key_U);
  settle();
  ASSERT_EQ(delegate.moves.size(), 2u) << "the deletion was undone";
  EXPECT_NE(delegate.moves[1].destination, delegate.moves[0].destination);
  EXPECT_FALSE(edit->isVisible());
}

// The columns' menu, as the list header's context menu and as View ▸
// Columns (the keyboard's way to it: Alt+V, C): each item has a letter of
// its own, in the Outline Column submenu too, and the letter shows or
// hides its column while the menu is open; before, no column item had one,
// and the keyboard could reach them only by stepping down the menu.
TEST_F(ShippedWindowKeyboard, TheColumnsMenusItemsHaveLettersOfTheirOwn)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window);
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  ks::main_menu::set_main_window([window] { return window; });
  settle();
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  ASSERT_TRUE(list && list->message_list());
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  auto submenu = [](QMenu* in, QString const& title) -> QMenu* {
    for(QAction* item : in->actions())
      if(item->menu() && (title.isEmpty() || item->text().remove(u'&') == title))
        return item->menu();
    return nullptr;
  };
  QMenu* columns = nullptr;
  for(QAction* top : window->window()->menuBar()->actions())
    if(top->text().remove(u'&') == QLatin1String("View"))
      columns = submenu(top->menu(), QStringLiteral("Columns"));
  ASSERT_TRUE(columns);
  Q_EMIT columns->aboutToShow();

  struct menu_t { char const* path; QMenu* menu; };
  for(menu_t const& shown : { menu_t{ "header", view->headerMenu() }, menu_t{ "View > Columns", columns } }) {
    ASSERT_TRUE(shown.menu) << shown.path;
    EXPECT_GT(shown.menu->actions().size(), 10) << shown.path;
    EXPECT_THAT(ks::test::menu_letter_faults(*shown.menu, shown.path), testing::IsEmpty());
    QMenu* const outline = submenu(shown.menu, QString());
    ASSERT_TRUE(outline) << shown.path;
    Q_EMIT outline->aboutToShow();
    EXPECT_FALSE(outline->isEmpty()) << shown.path;
    EXPECT_EQ(outline->accessibleName().toStdString(), "Outline Column") << shown.path;
    EXPECT_THAT(ks::test::menu_letter_faults(*outline, std::string(shown.path) + " > Outline Column"), testing::IsEmpty());
  }

  // The sender's column, hidden by its letter from the open menu, then
  // shown again.
  QString const column = QStringLiteral("from");
  int const section = view->logicalIndexOfIdentifier(column);
  ASSERT_GE(section, 0);
  ASSERT_FALSE(view->header()->isSectionHidden(section));
  for(bool const hidden : { true, false }) {
    // Alt+V opens the View menu, C its Columns.
    window->window()->activateWindow();
    QTest::keyClick(window->window(), Qt::Key_V, Qt::AltModifier);
    settle();
    QWidget* const view_menu = QApplication::activePopupWidget();
    ASSERT_TRUE(view_menu) << "Alt+V opens the View menu";
    QTest::keyClick(view_menu, Qt::Key_C);
    settle();
    ASSERT_TRUE(columns->isVisible()) << "C opens Columns";
    QAction* item = nullptr;
    for(QAction* entry : columns->actions())
      if(KsColumnsMenuDelegate::column_of(entry) == column)
        item = entry;
    ASSERT_TRUE(item);
    QKeySequence const letter = QKeySequence::mnemonic(item->text());
    ASSERT_FALSE(letter.isEmpty()) << item->text().toStdString();
    QTest::keyClick(columns, letter[0].key());
    settle();
    EXPECT_EQ(view->header()->isSectionHidden(section), hidden) << item->text().toStdString();
    EXPECT_FALSE(columns->isVisible());
    EXPECT_FALSE(QApplication::activePopupWidget()) << "the chosen item closes the menus";
  }
  ks::main_menu::set_main_window(nullptr);
}

// The letters of the window's menu bar: its menus and their submenus.
std::vector<std::string> menu_bar_letter_faults(QMainWindow* window)
{
  std::vector<std::string> faults;
  for(QAction* top : window->menuBar()->actions())
    if(QMenu* const menu = top->menu()) {
      std::vector<std::string> const own = menu_letter_tree_faults(*menu, top->text().remove(u'&').toStdString());
      faults.insert(faults.end(), own.begin(), own.end());
    }
  return faults;
}

// The windows the program opens on mailboxes and messages, with the menus
// the application gives each: two mailboxes windows and a message window,
// as saved windows come back.
class MessagesWindowsKeyboard : public ShippedWindowKeyboard {
protected:
  struct window_t {
    char const* name;
    KsMessagesWindowController* window;
  };
  std::vector<window_t> open_all()
  {
    KsMessagesWindowController* const first = open_shipped();
    KsMessagesWindowController* const second = open_shipped();
    if(!first || !second)
      return {};
    auto* const single = dynamic_cast<KsSingleMessageWindowController*>(
      KsNewMessagesWindowController({ { "layoutType", "message" } }, KsViewerRegistry::standard(), ks::layouts::default_sources()));
    if(!single)
      return {};
    adopt(single);
    single->select_messages(first->main_selection_controller()->selected_body_parts(), false);
    std::vector<window_t> const windows = { { "first mailboxes window", first }, { "second mailboxes window", second },
      { "message window", single } };
    for(window_t const& each : windows) {
      ks::shell::add_message_io_menus(*each.window->window(), each.window->router());
      ks::shell::add_main_submenus(*each.window->window(), each.window->router());
    }
    settle();
    return windows;
  }
  // Brings the window in front, as the user would before its keys; null
  // when it never became the active window.
  static QWidget* in_front(window_t const& each)
  {
    QWidget* const window = each.window->window();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window, 2000) ? window : nullptr;
  }
};

// Tab goes round each window and back, every control it stops at and
// every toolbar button announced by a name of its own.
TEST_F(MessagesWindowsKeyboard, TabGoesRoundEveryWindowAndEachControlHasAName)
{
  std::vector<window_t> const windows = open_all();
  ASSERT_EQ(windows.size(), 3u);
  for(window_t const& each : windows) {
    QWidget* const window = in_front(each);
    ASSERT_TRUE(window) << each.name;
    EXPECT_THAT(keyboard_faults(window), testing::IsEmpty()) << each.name;
    EXPECT_THAT(name_faults(window), testing::IsEmpty()) << each.name;
  }
}

// No key answers two commands, whichever window is in front: a key of one
// window's menu bar that reached the other windows too (View > Message
// Body Parts' Ctrl+Alt+] and Ctrl+Alt+[) was ambiguous to Qt as soon as a
// second window was open, and ran in neither.
TEST_F(MessagesWindowsKeyboard, NoKeyAnswersTwoCommandsWhicheverWindowIsInFront)
{
  std::vector<window_t> const windows = open_all();
  ASSERT_EQ(windows.size(), 3u);
  for(window_t const& each : windows) {
    QWidget* const window = in_front(each);
    ASSERT_TRUE(window) << each.name;
    EXPECT_THAT(shortcut_clashes(window), testing::IsEmpty()) << each.name;
  }

  // Qt agrees: the key runs the item of the window in front.
  QWidget* const window = in_front(windows[0]);
  ASSERT_TRUE(window);
  QAction* next = nullptr;
  for(QAction* item : window->findChildren<QAction*>())
    if(item->data().toString() == QLatin1String("nextAlternative:"))
      next = item;
  ASSERT_TRUE(next && next->isEnabled());
  int triggered = 0;
  QObject::connect(next, &QAction::triggered, window, [&triggered] { ++triggered; });
  QWidget* const list = windows[0].window->view_controller_for_identifier("mainOutline")->main_responder();
  list->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(list, Qt::Key_BracketRight, Qt::ControlModifier | Qt::AltModifier);
  settle();
  EXPECT_EQ(triggered, 1);
}

// Every item of the menu bars' submenus has a letter of its own, as the
// menus' items have: File > Synchronize (All Sources and each account) and
// View > Message Body Parts (its fixed items and the shown message's
// alternatives) had none.
TEST_F(MessagesWindowsKeyboard, EverySubmenuItemOfTheMenuBarsHasALetter)
{
  std::vector<window_t> const windows = open_all();
  ASSERT_EQ(windows.size(), 3u);
  for(window_t const& each : windows) {
    QWidget* const window = in_front(each);
    ASSERT_TRUE(window) << each.name;
    EXPECT_THAT(menu_bar_letter_faults(each.window->window()), testing::IsEmpty()) << each.name;
  }
}

// The menus of the windows' controls (the toolbar's Flag and Tag menus,
// the search field's options) have a letter for each item, as the menu
// bars' have; the toolbar's menus had none.
TEST_F(MessagesWindowsKeyboard, EveryMenuOfTheWindowsControlsHasLetters)
{
  // KS_MENUS_GRAB=<folder> also renders the first window's toolbar menus
  // and menu bar submenus, open (KS_MENUS_GRAB_STYLE=dark in the dark
  // palette).
  char const* const grab = std::getenv("KS_MENUS_GRAB");
  if(grab)
    ks::grab::use_style(std::getenv("KS_MENUS_GRAB_STYLE"));
  std::vector<window_t> const windows = open_all();
  ASSERT_EQ(windows.size(), 3u);
  for(window_t const& each : windows) {
    QWidget* const window = in_front(each);
    ASSERT_TRUE(window) << each.name;
    EXPECT_THAT(held_menu_letter_faults(window), testing::IsEmpty()) << each.name;
  }
  if(!grab)
    return;
  QWidget* const window = in_front(windows[0]);
  ASSERT_TRUE(window);
  std::vector<std::pair<QString, QMenu*>> menus;
  for(QToolButton* button : window->findChildren<QToolButton*>())
    if(button->menu() && button->isVisible())
      menus.emplace_back(button->accessibleName(), button->menu());
  for(QAction* top : windows[0].window->window()->menuBar()->actions())
    if(top->menu())
      for(QAction* item : top->menu()->actions())
        if(item->menu())
          menus.emplace_back(item->text().remove(u'&'), item->menu());
  for(auto const& [name, menu] : menus) {
    menu->popup(window->mapToGlobal(QPoint(40, 40)));
    settle();
    QString const file = QStringLiteral("%1/menu-%2%3.png").arg(QString::fromUtf8(grab), QString(name).replace(u' ', u'-'),
      QString::fromUtf8(std::getenv("KS_MENUS_GRAB_STYLE") ? std::getenv("KS_MENUS_GRAB_STYLE") : ""));
    EXPECT_TRUE(menu->grab().save(file)) << file.toStdString();
    menu->close();
    settle();
  }
}

// The menus a mailboxes window opens only when asked: the list's context
// menu (from the keyboard's Menu key), a search item's and the search
// field's options; every item has a letter of its own. None had.
TEST_F(ShippedWindowKeyboard, TheMenusOpenedOnDemandHaveLetters)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window && window->toolbar_controller());
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  auto* const path = dynamic_cast<KsPathControlViewController*>(window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(list && list->message_list() && path);
  auto popup_faults = [&](char const* name, std::function<void()> const& open) {
    open();
    QMenu* menu = nullptr;
    pump_both([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, std::chrono::seconds(2));
    if(!menu)
      return std::vector<std::string>{ std::string("not opened: ") + name };
    std::vector<std::string> faults = menu_letter_tree_faults(*menu, name);
    menu->close();
    settle();
    return faults;
  };
  KsMessageListOutlineView* const view = list->message_list()->outlineView();
  view->setFocus(Qt::OtherFocusReason);
  settle();
  ASSERT_TRUE(view->currentIndex().isValid()) << "the selected message is the current row";
  EXPECT_THAT(popup_faults("list", [&] {
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(4, 4));
    QApplication::sendEvent(view->viewport(), &event);
  }), testing::IsEmpty());

  // The search field's options, with a recent search.
  QLineEdit* const search_field = window->toolbar_controller()->toolbar()->findChild<QLineEdit*>(QStringLiteral("search"));
  ASSERT_TRUE(search_field);
  search_field->setText(QStringLiteral("KeyboardCase"));
  QTest::keyClick(search_field, Qt::Key_Return);
  settle();
  QAction* options = nullptr;
  for(QAction* action : search_field->actions())
    if(action->text() == QLatin1String("Search Options"))
      options = action;
  ASSERT_TRUE(options);
  EXPECT_THAT(popup_faults("search field", [&] { options->trigger(); }), testing::IsEmpty());

  path->perform_search({ { "type", std::string("searchField") }, { "filter", std::string("subject ~ 'KeyboardCase'") },
    { "title", std::string("KeyboardCase") } });
  settle();
  ASSERT_FALSE(path->path_control()->components().empty());
  QToolButton* const item = path->path_control()->components().front();
  EXPECT_THAT(popup_faults("search item", [&] { Q_EMIT item->customContextMenuRequested(QPoint(2, 2)); }), testing::IsEmpty());
}

// A toolbar holding every item the user may put there: each button is
// named, Tab reaches each, no key or letter of theirs clashes, and their
// menus have letters.
TEST_F(ShippedWindowKeyboard, EveryToolbarItemTheUserMayAddAnswersTheKeyboard)
{
  KsMessagesWindowController* const window = open_shipped(false, true);
  ASSERT_TRUE(window && window->toolbar_controller());
  ks::shell::add_message_io_menus(*window->window(), window->router());
  ks::shell::add_main_submenus(*window->window(), window->router());
  window->window()->resize(1400, 600);
  settle();
  EXPECT_GE(window->toolbar_controller()->toolbar()->actions().size(), 13) << "every allowed item";
  QWidget* const shown = window->window();
  for(std::vector<std::string> const& faults : { keyboard_faults(shown), name_faults(shown), shortcut_clashes(shown),
         held_menu_letter_faults(shown) })
    EXPECT_THAT(faults, testing::IsEmpty());
}

// The toolbar's customisation dialog, gone round as it opens; Escape
// closes it.
TEST_F(ShippedWindowKeyboard, TheToolbarsCustomisationDialogIsGoneRoundByTab)
{
  KsMessagesWindowController* const window = open_shipped();
  ASSERT_TRUE(window && window->toolbar_controller());
  std::vector<std::string> faults;
  bool walked = false;
  bool rejected = false;
  QPointer<QDialog> dialog;
  QTimer poll;
  poll.setInterval(10);
  int polls = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // Shown is not yet focused: the dialog takes the focus once the window
    // system activates it, later on a busy machine, and the offscreen
    // platform may leave that to the earlier test's window; it is asked to
    // after a second.
    if(dialog && dialog->isVisible() && polls == 100)
      dialog->activateWindow();
    QWidget* const focus = QApplication::focusWidget();
    bool const focused = dialog && focus && (focus == dialog || dialog->isAncestorOf(focus));
    if(++polls > 300 || (dialog && dialog->isVisible() && focused && !walked)) {
      poll.stop();
      if(!dialog)
        return;
      walked = true;
      faults = keyboard_faults(dialog);
      for(std::vector<std::string> const& more : { name_faults(dialog), shortcut_clashes(dialog), held_menu_letter_faults(dialog) })
        faults.insert(faults.end(), more.begin(), more.end());
      QObject::connect(dialog, &QDialog::rejected, [&] { rejected = true; });
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog.data(), Qt::Key_Escape);
      // A dialog that Escape left open is closed, so the test goes on.
      QTimer::singleShot(500, dialog.data(), [&] { if(dialog) dialog->done(QDialog::Accepted + 1); });
    }
  });
  poll.start();
  window->toolbar_controller()->run_customization_dialog(window->window());
  ASSERT_TRUE(walked);
  EXPECT_THAT(faults, testing::IsEmpty());
  EXPECT_TRUE(rejected) << "Escape closes the dialog";
}

// The single-message window with its shipped toolbar: the message and every
// enabled toolbar control are named Tab stops.
TEST_F(ShippedWindowKeyboard, TheSingleMessageWindowNamesItsControls)
{
  KsMessagesWindowController* const mailbox = open_shipped();
  ASSERT_TRUE(mailbox);
  auto* const single = dynamic_cast<KsSingleMessageWindowController*>(
    KsNewMessagesWindowController({ { "layoutType", "message" } }, KsViewerRegistry::standard(), ks::layouts::default_sources()));
  ASSERT_TRUE(single);
  adopt(single);
  single->select_messages(mailbox->main_selection_controller()->selected_body_parts(), false);
  settle();
  ASSERT_TRUE(single->toolbar_controller());
  EXPECT_THAT(unnamed_focusable_controls(single->window()), testing::IsEmpty());
  EXPECT_THAT(keyboard_faults(single->window()), testing::IsEmpty());
  QWidget* const message = single->message_view_controller()->view();
  std::vector<QWidget*> const stops = stops_from(message, 12);
  EXPECT_TRUE(stops_at(stops, message)) << "Tab comes round to the message";
  EXPECT_GT(std::set<QWidget*>(stops.begin(), stops.end()).size(), 2u) << "and stops on the toolbar on its way";
}

} // namespace
} // namespace ks::test
