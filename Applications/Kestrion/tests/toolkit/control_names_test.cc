// The check the window tests use: what it counts as a named control.
#include "../control_names.h"
#include "../qt_harness.h"

#include <shell/main_window.h>

#include <toolkit/chooser.h>
#include <toolkit/command_router.h>
#include <toolkit/help_viewer.h>
#include <toolkit/sheet.h>
#include <toolkit/font_manager.h>
#include <toolkit/font_panel.h>
#include <toolkit/symbol_panel.h>

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>
#include <QtGui/QShortcut>
#include <QtWidgets/QWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks::test {
namespace {

// Builds small windows with known gaps and checks what the helpers of control_names.h report:
// unnamed controls, controls Tab does not reach, clashing keys and menu entries without a letter.
// The helpers that look for gaps return lines of text, and an empty list means nothing was found,
// so the tests match parts of the lines and in several places mend the window and ask again. Later
// tests turn the same helpers on the toolkit's own windows, which must give empty lists. Windows
// are shown before they are asked about, since visibility and focus take part in the answers.
TEST(ControlNames, NamesComeFromTheControlItsTextOrItsLabel)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* unnamed_field = new QLineEdit;
  auto* unnamed_list = new QListView;
  auto* named_field = new QLineEdit;
  named_field->setAccessibleName(QStringLiteral("Subject"));
  auto* label = new QLabel(QStringLiteral("&To:"));
  auto* labelled_field = new QLineEdit;
  label->setBuddy(labelled_field);
  auto* button = new QPushButton(QStringLiteral("&Save"));
  auto* hidden = new QLineEdit;
  auto* quiet = new QLineEdit;
  // Has no name either, but takes no focus, so it must stay out of the report.
  quiet->setFocusPolicy(Qt::NoFocus);
  for(QWidget* widget : std::initializer_list<QWidget*>{ unnamed_field, unnamed_list, named_field, label, labelled_field, button, hidden, quiet })
    layout->addWidget(widget);
  // The object name only helps to find the control in the report; it does not count as a name, so
  // this field is still listed.
  unnamed_field->setObjectName(QStringLiteral("first"));
  window.show();
  hidden->hide();

  // The letter's mark is dropped while the colon stays: "&To:" is spoken as "To:".
  EXPECT_EQ(spoken_name(labelled_field), "To:");
  EXPECT_EQ(spoken_name(button), "Save");
  EXPECT_EQ(spoken_name(named_field), "Subject");
  std::vector<std::string> const unnamed = unnamed_focusable_controls(&window);
  // Two of the eight widgets are left. One field has its own name, one its label's, the button has
  // its text, one field is hidden, one takes no focus, and a plain label takes none either. The
  // assertion guards the indexing below.
  ASSERT_EQ(unnamed.size(), 2u) << testing::PrintToString(unnamed);
  EXPECT_THAT(unnamed[0], testing::StartsWith("QLineEdit 'first'"));
  EXPECT_THAT(unnamed[1], testing::StartsWith("QListView"));
}

// A pair of fields that hand the focus only to each other, as a control
// that overrides its focus moves badly would.
class trap_t final : public QWidget {
public:
  trap_t()
  {
    auto* layout = new QVBoxLayout(this);
    // The layout makes the fields children of this widget, which deletes them; the members only
    // point to them.
    layout->addWidget(_first = new QLineEdit);
    layout->addWidget(_second = new QLineEdit);
    _first->setAccessibleName(QStringLiteral("First"));
    _second->setAccessibleName(QStringLiteral("Second"));
  }

protected:
  // A field that gets Tab passes the request up to its parent, so it ends here and the window
  // never has its turn. The direction can be ignored: with two fields, forward and backward both
  // lead to the other one. If neither has the focus, the first gets it.
  bool focusNextPrevChild(bool) override
  {
    (_first->hasFocus() ? _second : _first)->setFocus(Qt::TabFocusReason);
    // True tells Qt that the focus has moved, so it looks no further.
    return true;
  }

private:
  QLineEdit* _first;
  QLineEdit* _second;
};

// The first window carries four faults of known kinds and the second one an editor that keeps Tab,
// which is then mended to give an empty report.
TEST(ControlNames, TheWalkFindsWhatTabNeverReachesAndKeysThatClash)
{
  QWidget window;
  window.setAccessibleName(QStringLiteral("Walked"));
  auto* layout = new QVBoxLayout(&window);
  auto* trap = new trap_t;
  auto* beyond = new QPushButton(QStringLiteral("Beyond"));
  beyond->setObjectName(QStringLiteral("beyond"));
  layout->addWidget(trap);
  layout->addWidget(beyond);
  auto* one = new QAction(QStringLiteral("One"), &window);
  auto* two = new QAction(QStringLiteral("Two"), &window);
  auto* super = new QAction(QStringLiteral("Super"), &window);
  one->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  two->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  // No other action uses this key; a shortcut with Meta is reported for itself.
  super->setShortcut(QKeySequence(Qt::META | Qt::Key_J));
  // Being the parent of an action does not make its shortcut work in the window; the action has to
  // be added to it as well.
  window.addActions({ one, two, super });
  // A menu's marked letter against a button's.
  auto* bar = new QMenuBar;
  bar->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Close"));
  layout->setMenuBar(bar);
  auto* find = new QPushButton(QStringLiteral("&Find"));
  // Without focus the button is no stop for Tab, so it adds no "not reached" line. Its letter
  // still counts: "&Find" and "&File" both claim Alt+F.
  find->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(find);
  window.show();
  // The focus starts inside the trap, from where Tab only goes back and forth between its two
  // fields and never gets to the button beyond.
  trap->findChild<QLineEdit*>()->setFocus();

  std::vector<std::string> const faults = keyboard_faults(&window);
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("not reached: QPushButton 'beyond'")));
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("clash: Ctrl+K of action 'One' and action 'Two'")));
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("Meta: Meta+J of action 'Super'")));
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("clash: Alt+F of menu 'File' and button QPushButton")));
  // The four lines above are the whole report; a fifth would be a false alarm.
  EXPECT_EQ(faults.size(), 4u) << testing::PrintToString(faults);

  // Without the trap every control is reached, and a text editor that keeps
  // Tab for its text is named as such.
  QWidget plain;
  plain.setAccessibleName(QStringLiteral("Plain"));
  auto* column = new QVBoxLayout(&plain);
  auto* field = new QLineEdit;
  field->setAccessibleName(QStringLiteral("Field"));
  auto* text = new QPlainTextEdit;
  text->setAccessibleName(QStringLiteral("Text"));
  column->addWidget(field);
  column->addWidget(new QPushButton(QStringLiteral("Go")));
  column->addWidget(text);
  plain.show();
  field->setFocus();
  EXPECT_THAT(keyboard_faults(&plain), testing::ElementsAre(testing::StartsWith("keeps Tab: QPlainTextEdit"), testing::StartsWith("keeps Tab: QPlainTextEdit")))
    << "each way";
  // Tab now moves the focus instead of going into the text, which takes away both lines at once.
  text->setTabChangesFocus(true);
  // The walk before may have left the focus elsewhere, so it is put back at the start.
  field->setFocus();
  EXPECT_THAT(keyboard_faults(&plain), testing::IsEmpty());
  EXPECT_FALSE(text->toPlainText().contains(QLatin1Char('\t'))) << "the walk typed nothing";
}

// The clashes Qt's shortcut map would find, by the contexts of the keys:
// a menu bar's application key of one window reaches every other window,
// a window key stays in its own, and a widget's key needs the focus there.
TEST(ControlNames, KeysClashByTheirContextsAcrossTheApplication)
{
  // A window with a menu bar and two fields. One field can carry a key of its own, while the other
  // holds the focus, so that the first one's key is judged without being live at the time.
  struct window_with_bar_t {
    QMainWindow window;
    // Made without a parent; the central widget's layout adopts both fields, and they go with the
    // window.
    QLineEdit* field = new QLineEdit;
    QLineEdit* other_field = new QLineEdit;
    explicit window_with_bar_t(QString const& name)
    {
      window.setAccessibleName(name);
      auto* centre = new QWidget;
      auto* layout = new QVBoxLayout(centre);
      field->setAccessibleName(QStringLiteral("Field"));
      other_field->setAccessibleName(QStringLiteral("Other field"));
      layout->addWidget(field);
      layout->addWidget(other_field);
      window.setCentralWidget(centre);
    }
    // Puts an action with the given key and context into View > Parts. The first call makes both
    // menus and later ones find them as the front entries. The action thus lies two menus deep,
    // where the search for keys has to go too.
    QAction* item(QString const& title, QKeySequence const& key, Qt::ShortcutContext context)
    {
      QMenu* const menu = window.menuBar()->actions().isEmpty() ? window.menuBar()->addMenu(QStringLiteral("&View"))
                                                                 : window.menuBar()->actions().front()->menu();
      QMenu* const submenu = menu->actions().isEmpty() ? menu->addMenu(QStringLiteral("&Parts")) : menu->actions().front()->menu();
      QAction* const action = submenu->addAction(title);
      action->setShortcut(key);
      action->setShortcutContext(context);
      return action;
    }
  };
  // The two results are not exclusive: a clash that needs no particular focus also holds on the
  // field, so clash_on_the_field is true wherever clash_anywhere is.
  struct case_t {
    char const* what;
    Qt::ShortcutContext first;
    Qt::ShortcutContext second;
    bool second_on_the_field; // else in the second window's menu bar
    bool clash_anywhere;      // with no focus in particular
    bool clash_on_the_field;
  };
  // The question is always asked of the front window. In the second row the window key belongs to
  // the window behind and does not work in front, so nothing clashes. In the last two rows the
  // front window's key meets the field's own, but only while the focus is on that field.
  case_t const cases[] = {
    { "application keys of two windows' menus", Qt::ApplicationShortcut, Qt::ApplicationShortcut, false, true, true },
    { "an application key against a window key", Qt::ApplicationShortcut, Qt::WindowShortcut, false, false, false },
    { "window keys of two windows' menus", Qt::WindowShortcut, Qt::WindowShortcut, false, false, false },
    { "a window key against the field's own", Qt::WindowShortcut, Qt::WidgetShortcut, true, false, true },
    { "a window key against the field's with its children", Qt::WindowShortcut, Qt::WidgetWithChildrenShortcut, true, false, true },
  };
  for(case_t const& test : cases) {
    // New windows for each row, so that no key of an earlier row is left to clash.
    window_with_bar_t front(QStringLiteral("Front"));
    window_with_bar_t behind(QStringLiteral("Behind"));
    front.item(QStringLiteral("&Next"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_BracketRight), test.first);
    if(test.second_on_the_field) {
      auto* const own = new QAction(QStringLiteral("Own"), front.field);
      own->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_BracketRight));
      own->setShortcutContext(test.second);
      // Adding the action to the field ties the key to it; the two widget contexts need the focus
      // on the field or, for the second, on one of its children.
      front.field->addAction(own);
    } else {
      behind.item(QStringLiteral("&Next"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_BracketRight), test.second);
    }
    behind.window.show();
    front.window.show();
    // The front window has to be the active one, since window keys work only there; the wait stops
    // the test if it does not become so.
    front.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&front.window)) << test.what;
    // The focus is kept off the field with the key, so a clash there has to be found by looking at
    // more than the present focus.
    front.other_field->setFocus();
    std::vector<std::string> const faults = shortcut_clashes(&front.window);
    std::vector<std::string> anywhere;
    std::vector<std::string> on_the_field;
    // A line that names a focus holds only there; the others hold wherever the focus is. The two
    // lists are compared with the two expected results.
    for(std::string const& fault : faults)
      (fault.find("with the focus on") == std::string::npos ? anywhere : on_the_field).push_back(fault);
    EXPECT_EQ(!anywhere.empty(), test.clash_anywhere) << test.what << ": " << testing::PrintToString(faults);
    // With the focus on the field both sorts of clash apply, hence either list will do. For the
    // fourth row the first list is empty and the second is not.
    EXPECT_EQ(!anywhere.empty() || !on_the_field.empty(), test.clash_on_the_field) << test.what << ": " << testing::PrintToString(faults);
    for(std::string const& fault : faults) {
      EXPECT_THAT(fault, testing::StartsWith("clash: Ctrl+Alt+]")) << test.what;
      // The front window's action takes part in every expected clash, and its title is given
      // without the mark: "&Next" becomes 'Next'.
      EXPECT_THAT(fault, testing::HasSubstr("action 'Next'")) << test.what;
    }
    for(std::string const& fault : on_the_field)
      EXPECT_THAT(fault, testing::HasSubstr("with the focus on QLineEdit")) << test.what;
  }

  // A label's letter, a button's and a shortcut object's in one window.
  QWidget window;
  window.setAccessibleName(QStringLiteral("Letters"));
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel(QStringLiteral("&Destination:"));
  auto* field = new QLineEdit;
  // The label's letter is a key only with a buddy; with it, "&Destination:" claims Alt+D just as
  // "&Done" does.
  label->setBuddy(field);
  auto* button = new QPushButton(QStringLiteral("&Done"));
  for(QWidget* widget : std::initializer_list<QWidget*>{ label, field, button })
    layout->addWidget(widget);
  auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  // The text has no marked letter, so the key is set by hand. This has to follow the text, because
  // setting a button's text replaces its shortcut.
  cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  layout->addWidget(cancel);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  std::vector<std::string> const letters = shortcut_clashes(&window);
  // One line for each key, in either order: Esc of the shortcut object and the Cancel button, and
  // Alt+D of the label and the Done button.
  EXPECT_THAT(letters, testing::UnorderedElementsAre(testing::StartsWith("clash: Esc of shortcut of QWidget"),
    testing::AllOf(testing::StartsWith("clash: Alt+D of "), testing::HasSubstr("label QLabel"), testing::HasSubstr("button QPushButton"))))
    << testing::PrintToString(letters);
  // A disabled shortcut no longer takes its key, which leaves Esc to the Cancel button.
  close->setEnabled(false);
  // Moves the button's letter from D to O, so Alt+D belongs to the label alone.
  button->setText(QStringLiteral("D&one"));
  EXPECT_THAT(shortcut_clashes(&window), testing::IsEmpty());
}

// A control announced by its object name is as good as unnamed; a toolbar
// button is looked at even when Tab passes it by.
TEST(ControlNames, ObjectNamesAndToolbarButtonsAreNoNames)
{
  QMainWindow window;
  auto* toolbar = window.addToolBar(QStringLiteral("Tools"));
  toolbar->setAccessibleName(QStringLiteral("Tools"));
  // With neither text nor image the button made for this action has nothing to be called by.
  QAction* const bare = toolbar->addAction(QIcon(), QString());
  toolbar->addAction(QIcon(), QStringLiteral("Archive"));
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("searchField"));
  // The accessible name is set, but it only repeats the object name, which is reported as a fault
  // of its own kind.
  field->setAccessibleName(QStringLiteral("searchField"));
  window.setCentralWidget(field);
  window.show();
  for(QToolButton* button : toolbar->findChildren<QToolButton*>())
    button->setFocusPolicy(Qt::NoFocus);
  std::vector<std::string> const faults = name_faults(&window);
  EXPECT_THAT(faults, testing::UnorderedElementsAre(testing::StartsWith("unnamed: QToolButton"),
    testing::StartsWith("object name: QLineEdit 'searchField'")))
    << testing::PrintToString(faults);
  // The toolbar's button follows its action, so naming the action names the button.
  bare->setText(QStringLiteral("Delete"));
  field->setAccessibleName(QStringLiteral("Search"));
  EXPECT_THAT(name_faults(&window), testing::IsEmpty());
}

// Letters are looked for in submenus too, filled as they open; a line that
// only informs needs none.
TEST(ControlNames, MenuLettersAreLookedForInSubmenus)
{
  QMenu menu(QStringLiteral("&View"));
  menu.addAction(QStringLiteral("&Columns"));
  QMenu* const parts = menu.addMenu(QStringLiteral("Message &Body Parts"));
  // The submenu is empty until it is about to open, so its entries are found only if the check
  // lets it fill itself first.
  QObject::connect(parts, &QMenu::aboutToShow, parts, [parts] {
    // Emptied before each filling, or the entries would double and their letters be reported as
    // repeated.
    parts->clear();
    parts->addAction(QStringLiteral("&Next Alternative"));
    parts->addAction(QStringLiteral("Previous Alternative"));
    // Marks N once more after "&Next Alternative"; the later entry is the one reported, together
    // with the first that uses the letter.
    parts->addAction(QStringLiteral("&Nothing Else"));
    parts->addSeparator();
    parts->addAction(QStringLiteral("No alternatives"))->setEnabled(false);
  });
  // The path starts with the name passed in and shows titles without their marks. Faults come in
  // the order of the entries, and the separator and the disabled line give none.
  EXPECT_THAT(menu_letter_tree_faults(menu, "View"), testing::ElementsAre(
    "no letter: View > Message Body Parts > Previous Alternative",
    "the letter of View > Message Body Parts > Next Alternative again: View > Message Body Parts > Nothing Else"));
}

class names_chooser_t final : public VezChooser {
public:
  // Fills the list at once. The class is final and _ranker is already built when the body runs, so
  // the call reaches the override below with its names in place.
  names_chooser_t() { update_items(); }

protected:
  // Ranks the fixed names by the filter text the base class holds and hands it the result.
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }

private:
  vez::toolkit::name_ranker_t _ranker{ { "Inbox", "Archive", "Receipts" } };
};

// The toolkit's own windows, as they open.
TEST(ControlNames, TheToolkitsWindowsNameEveryControl)
{
  names_chooser_t chooser;
  chooser.show_window();
  // The symbol panel is shared and outlives this test, so it is hidden at the end, while the
  // chooser goes with the scope.
  VezSymbolPanel::shared_instance().show_window();
  // Lets events run for a moment, so the windows are laid out before they are searched.
  pump_for(std::chrono::milliseconds(50));
  EXPECT_THAT(unnamed_focusable_controls(chooser.window()), testing::IsEmpty()) << "chooser";
  EXPECT_THAT(unnamed_focusable_controls(VezSymbolPanel::shared_instance().window()), testing::IsEmpty()) << "symbols";
  VezSymbolPanel::shared_instance().window()->hide();
}

// Every window and sheet of the toolkit as it opens, gone round with Tab and
// Shift+Tab: each control is reached, named, and no two keys clash.
TEST(ControlNames, TheToolkitsWindowsAndSheetsAreGoneRoundByTab)
{
  QWidget owner;
  owner.setAccessibleName(QStringLiteral("Owner"));
  owner.resize(400, 300);
  owner.show();
  // A router without targets: the main window needs one, but no command has to be answered here.
  VezCommandRouter router([] { return std::vector<VezCommandTarget*>{}; });
  // One window to check: open shows it and returns the widget to search, and close undoes that in
  // the way its ownership asks for.
  struct window_t {
    char const* name;
    std::function<QWidget*()> open;
    std::function<void(QWidget*)> close;
  };
  names_chooser_t chooser;
  // Kept outside the table's functions, so the main window lives from open to close. It is
  // declared after the router it is given, and so is destroyed before it.
  std::unique_ptr<KsMainWindow> main;
  // Shared panels and the chooser are only hidden, the main window is destroyed, and the sheet is
  // ended by done().
  std::vector<window_t> const windows = {
    { "help", [] { return static_cast<QWidget*>(VezShowHelpPage(QStringLiteral("search"), QString())); },
      [](QWidget* window) { window->close(); } },
    { "sheet", [&owner] {
        vez::alert::request_t request;
        request.header = "Delete the mailbox “Receipts”?";
        request.message = "Its messages are deleted too.";
        request.buttons = { "Delete", "Cancel" };
        return static_cast<QWidget*>(vez::toolkit::show_sheet(&owner, request, "KsNamesSheetWarning", nullptr));
      }, [](QWidget* window) { static_cast<QMessageBox*>(window)->done(0); } },
    { "main window", [&] { main = std::make_unique<KsMainWindow>(&router); main->show(); return static_cast<QWidget*>(main.get()); },
      [&](QWidget*) { main.reset(); } },
    { "chooser", [&chooser] { chooser.show_window(); return chooser.window(); }, [](QWidget* window) { window->hide(); } },
    { "symbols", [] { VezSymbolPanel::shared_instance().show_window(); return VezSymbolPanel::shared_instance().window(); },
      [](QWidget* window) { window->hide(); } },
    { "fonts", [&owner] {
        // The font manager is shared and outlives owner, so the closing function takes the target
        // back.
        VezFontManager::shared().set_target(&owner);
        VezFontPanel* const fonts = VezFontManager::shared().font_panel(true);
        fonts->show();
        return fonts->window();
      }, [](QWidget* window) { VezFontManager::shared().set_target(nullptr); window->hide(); } },
  };
  for(window_t const& entry : windows) {
    QWidget* const window = entry.open();
    ASSERT_TRUE(window) << entry.name;
    pump_for(std::chrono::milliseconds(50));
    EXPECT_THAT(keyboard_faults(window), testing::IsEmpty()) << entry.name;
    EXPECT_THAT(name_faults(window), testing::IsEmpty()) << entry.name;
    EXPECT_THAT(shortcut_clashes(window), testing::IsEmpty()) << entry.name;
    // (The main window's menus fill themselves from the mailboxes, which
    // this binary has not; their letters are checked with them.)
    EXPECT_THAT(held_menu_letter_faults(window), testing::IsEmpty()) << entry.name;
    entry.close(window);
    // What closing has posted gets time to run before the next window opens.
    pump_for(std::chrono::milliseconds(20));
  }
}

// The help window closes from the keyboard by Escape and by the Close
// Window key, which no menu bar carries in it, wherever the focus is.
TEST(ControlNames, TheHelpWindowClosesByEscapeAndCloseWindow)
{
  for(QKeyCombination key : { QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W) }) {
    // The dialog may be deleted as it closes; the QPointer then turns null instead of dangling. A
    // page is opened for each key, as the first key closes its own.
    QPointer<QDialog> const help = VezShowHelpPage(QStringLiteral("search"), QString());
    ASSERT_TRUE(help);
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    QWidget* const page = VezHelpBrowser();
    ASSERT_TRUE(page);
    // The key is sent to the page and not to the dialog, so it has to work while the focus is
    // inside the text.
    page->setFocus();
    QTest::keyClick(page, key.key(), key.keyboardModifiers());
    // Deleted or merely hidden both count as closed. Up to a second is allowed for it, as closing
    // may need several rounds of events.
    EXPECT_TRUE(pump_both([&] { return !help || !help->isVisible(); }, std::chrono::seconds(1)))
      << QKeySequence(key).toString().toStdString();
    // If the key left the dialog in existence it is closed here, so the next key starts with a
    // fresh one.
    if(help)
      help->close();
    pump_for(std::chrono::milliseconds(20));
  }
}

// The font panel's lists are read by the names of the fields above them.
TEST(ControlNames, TheFontPanelsListsAreNamedAsTheirFields)
{
  QWidget target;
  target.show();
  VezFontManager::shared().set_target(&target);
  VezFontPanel* const fonts = VezFontManager::shared().font_panel(true);
  fonts->show();
  pump_for(std::chrono::milliseconds(50));
  EXPECT_THAT(unnamed_focusable_controls(fonts->window()), testing::IsEmpty());
  QList<QListView*> lists = fonts->findChildren<QListView*>();
  // findChildren() follows the tree of objects and not the places on the screen, so the lists are
  // sorted by their left edge. The positions are taken in the window's coordinates, because the
  // lists may have different parents.
  std::sort(lists.begin(), lists.end(), [](QListView* a, QListView* b) { return a->mapTo(a->window(), QPoint()).x() < b->mapTo(b->window(), QPoint()).x(); });
  std::vector<std::string> names;
  for(QListView* list : lists)
    names.push_back(spoken_name(list));
  EXPECT_THAT(names, testing::ElementsAre("Font", "Font style", "Size")) << "left to right, as the fields";
  // The target is a local widget, so the shared manager must let go of it before the test ends.
  VezFontManager::shared().set_target(nullptr);
  fonts->hide();
}

} // namespace
} // namespace ks::test
