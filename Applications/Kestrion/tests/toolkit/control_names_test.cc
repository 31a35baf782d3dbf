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
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks::test {
namespace {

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
  quiet->setFocusPolicy(Qt::NoFocus);
  for(QWidget* widget : std::initializer_list<QWidget*>{ unnamed_field, unnamed_list, named_field, label, labelled_field, button, hidden, quiet })
    layout->addWidget(widget);
  unnamed_field->setObjectName(QStringLiteral("first"));
  window.show();
  hidden->hide();

  EXPECT_EQ(spoken_name(labelled_field), "To:");
  EXPECT_EQ(spoken_name(button), "Save");
  EXPECT_EQ(spoken_name(named_field), "Subject");
  std::vector<std::string> const unnamed = unnamed_focusable_controls(&window);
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
    layout->addWidget(_first = new QLineEdit);
    layout->addWidget(_second = new QLineEdit);
    _first->setAccessibleName(QStringLiteral("First"));
    _second->setAccessibleName(QStringLiteral("Second"));
  }

protected:
  bool focusNextPrevChild(bool) override
  {
    (_first->hasFocus() ? _second : _first)->setFocus(Qt::TabFocusReason);
    return true;
  }

private:
  QLineEdit* _first;
  QLineEdit* _second;
};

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
  super->setShortcut(QKeySequence(Qt::META | Qt::Key_J));
  window.addActions({ one, two, super });
  // A menu's marked letter against a button's.
  auto* bar = new QMenuBar;
  bar->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Close"));
  layout->setMenuBar(bar);
  auto* find = new QPushButton(QStringLiteral("&Find"));
  find->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(find);
  window.show();
  trap->findChild<QLineEdit*>()->setFocus();

  std::vector<std::string> const faults = keyboard_faults(&window);
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("not reached: QPushButton 'beyond'")));
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("clash: Ctrl+K of action 'One' and action 'Two'")));
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("Meta: Meta+J of action 'Super'")));
  EXPECT_THAT(faults, testing::Contains(testing::StartsWith("clash: Alt+F of menu 'File' and button QPushButton")));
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
  text->setTabChangesFocus(true);
  field->setFocus();
  EXPECT_THAT(keyboard_faults(&plain), testing::IsEmpty());
  EXPECT_FALSE(text->toPlainText().contains(QLatin1Char('\t'))) << "the walk typed nothing";
}

class names_chooser_t final : public VezChooser {
public:
  names_chooser_t() { update_items(); }

protected:
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }

private:
  vez::toolkit::name_ranker_t _ranker{ { "Inbox", "Archive", "Receipts" } };
};

// The toolkit's own windows, as they open.
TEST(ControlNames, TheToolkitsWindowsNameEveryControl)
{
  names_chooser_t chooser;
  chooser.show_window();
  VezSymbolPanel::shared_instance().show_window();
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
  VezCommandRouter router([] { return std::vector<VezCommandTarget*>{}; });
  struct window_t {
    char const* name;
    std::function<QWidget*()> open;
    std::function<void(QWidget*)> close;
  };
  names_chooser_t chooser;
  std::unique_ptr<KsMainWindow> main;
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
    entry.close(window);
    pump_for(std::chrono::milliseconds(20));
  }
}

// The help window closes from the keyboard by Escape and by the Close
// Window key, which no menu bar carries in it, wherever the focus is.
TEST(ControlNames, TheHelpWindowClosesByEscapeAndCloseWindow)
{
  for(QKeyCombination key : { QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W) }) {
    QPointer<QDialog> const help = VezShowHelpPage(QStringLiteral("search"), QString());
    ASSERT_TRUE(help);
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    QWidget* const page = VezHelpBrowser();
    ASSERT_TRUE(page);
    page->setFocus();
    QTest::keyClick(page, key.key(), key.keyboardModifiers());
    EXPECT_TRUE(pump_both([&] { return !help || !help->isVisible(); }, std::chrono::seconds(1)))
      << QKeySequence(key).toString().toStdString();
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
  std::sort(lists.begin(), lists.end(), [](QListView* a, QListView* b) { return a->mapTo(a->window(), QPoint()).x() < b->mapTo(b->window(), QPoint()).x(); });
  std::vector<std::string> names;
  for(QListView* list : lists)
    names.push_back(spoken_name(list));
  EXPECT_THAT(names, testing::ElementsAre("Font", "Font style", "Size")) << "left to right, as the fields";
  VezFontManager::shared().set_target(nullptr);
  fonts->hide();
}

} // namespace
} // namespace ks::test
