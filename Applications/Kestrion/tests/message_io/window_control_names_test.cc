// The windows of messages as files as a screen reader meets them: every
// control Tab stops at has a name, and Escape closes what it should.
#include "../control_names.h"
#include "../qt_harness.h"

#include <message_io/attachment_preview.h>
#include <message_io/export_panel.h>
#include <message_io/file_dialogs.h>
#include <message_io/import_window.h>
#include <message_io/print_panel.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ks::test {
namespace {

// The chooser of files and folders an import opened, once it shows; null
// when it did not come within the wait.
KsFilesAndFoldersDialog* shown_files_and_folders_dialog()
{
  KsFilesAndFoldersDialog* dialog = nullptr;
  pump_both([&] {
    for(QWidget* top : QApplication::topLevelWidgets())
      if(auto* shown = qobject_cast<KsFilesAndFoldersDialog*>(top); shown && shown->isVisible())
        dialog = shown;
    return dialog != nullptr;
  });
  return dialog;
}

TEST(window_control_names, every_control_tab_stops_at_has_a_name)
{
  {
    KsMessagesImportWindow window;
    window.setStatusString(QStringLiteral("Imported 12 messages"));
    window.setFilepath(QStringLiteral("/home/anna/Archive/letters.mbox"));
    window.setActive(true);
    window.setLogShown(true);
    window.show();
    pump_for(std::chrono::milliseconds(50));
    EXPECT_THAT(unnamed_focusable_controls(&window), testing::IsEmpty()) << "import";
    EXPECT_THAT(keyboard_faults(&window), testing::IsEmpty()) << "import";
    EXPECT_THAT(name_faults(&window), testing::IsEmpty()) << "import";
    EXPECT_THAT(shortcut_clashes(&window), testing::IsEmpty()) << "import";
    EXPECT_THAT(held_menu_letter_faults(&window), testing::IsEmpty()) << "import";
  }
  {
    auto* accessory = new KsExportAccessoryView(true, QString(), QString(), QString());
    KsFolderDialog dialog(nullptr, QStringLiteral("Export"), QStringLiteral("Export"), accessory);
    dialog.show();
    pump_for(std::chrono::milliseconds(50));
    EXPECT_THAT(unnamed_focusable_controls(&dialog), testing::IsEmpty()) << "export";
    EXPECT_THAT(keyboard_faults(&dialog), testing::IsEmpty()) << "export";
    EXPECT_THAT(name_faults(&dialog), testing::IsEmpty()) << "export";
    EXPECT_THAT(shortcut_clashes(&dialog), testing::IsEmpty()) << "export";
    EXPECT_THAT(held_menu_letter_faults(&dialog), testing::IsEmpty()) << "export";
  }
  {
    KsMessagesImporter importer;
    importer.import(nullptr);
    KsFilesAndFoldersDialog* const dialog = shown_files_and_folders_dialog();
    ASSERT_TRUE(dialog);
    pump_for(std::chrono::milliseconds(50));
    EXPECT_THAT(unnamed_focusable_controls(dialog), testing::IsEmpty()) << "import files";
    EXPECT_THAT(keyboard_faults(dialog), testing::IsEmpty()) << "import files";
    EXPECT_THAT(name_faults(dialog), testing::IsEmpty()) << "import files";
    EXPECT_THAT(shortcut_clashes(dialog), testing::IsEmpty()) << "import files";
    EXPECT_THAT(held_menu_letter_faults(dialog), testing::IsEmpty()) << "import files";
    dialog->reject();
    pump_for(std::chrono::milliseconds(20));
  }
  {
    KsPrintPanelAccessory accessory;
    accessory.show();
    pump_for(std::chrono::milliseconds(20));
    EXPECT_THAT(unnamed_focusable_controls(&accessory), testing::IsEmpty()) << "print options";
    EXPECT_THAT(keyboard_faults(&accessory), testing::IsEmpty()) << "print options";
    EXPECT_THAT(name_faults(&accessory), testing::IsEmpty()) << "print options";
    EXPECT_THAT(shortcut_clashes(&accessory), testing::IsEmpty()) << "print options";
    EXPECT_THAT(held_menu_letter_faults(&accessory), testing::IsEmpty()) << "print options";
  }
  {
    QString const file = QDir::tempPath() + QStringLiteral("/ks-names-archive.bin");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("\x00\x01\x02", 3);
    out.close();
    auto* window = new KsAttachmentPreviewWindow;
    window->showFile(file);
    // One of several attachments: the steps to the others are stops too.
    window->setNavigation(1, 3);
    window->show();
    pump_for(std::chrono::milliseconds(100));
    EXPECT_THAT(unnamed_focusable_controls(window), testing::IsEmpty()) << "preview";
    EXPECT_THAT(keyboard_faults(window), testing::IsEmpty()) << "preview";
    EXPECT_THAT(name_faults(window), testing::IsEmpty()) << "preview";
    EXPECT_THAT(shortcut_clashes(window), testing::IsEmpty()) << "preview";
    EXPECT_THAT(held_menu_letter_faults(window), testing::IsEmpty()) << "preview";
    window->close();
    delete window;
    QFile::remove(file);
  }
}

// The choices the export and import dialogs add below the file chooser
// are reached by Alt and a letter of their labels, as the chooser's own
// "File name" is, and no two of a dialog's labels and buttons share one;
// before, their labels had none, and the keyboard reached them only by
// going round with Tab.
TEST(window_control_names, the_dialogs_choices_have_letters_of_their_own)
{
  auto check = [](QWidget* dialog, std::vector<QWidget*> const& controls, char const* name) {
    SCOPED_TRACE(name);
    std::map<QKeySequence, std::string> letters;
    std::vector<std::string> faults;
    auto take = [&](QString const& text) {
      QKeySequence const letter = QKeySequence::mnemonic(text);
      if(!letter.isEmpty() && !letters.emplace(letter, QString(text).remove(u'&').toStdString()).second)
        faults.push_back("the letter of " + letters[letter] + " again: " + QString(text).remove(u'&').toStdString());
    };
    for(QLabel* label : dialog->findChildren<QLabel*>())
      if(label->isVisible() && label->buddy())
        take(label->text());
    for(QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
      if(button->isVisible())
        take(button->text());
    EXPECT_THAT(faults, testing::IsEmpty());
    for(QWidget* control : controls) {
      QLabel* label = nullptr;
      for(QLabel* candidate : dialog->findChildren<QLabel*>())
        if(candidate->buddy() == control)
          label = candidate;
      ASSERT_TRUE(label) << spoken_name(control);
      QKeySequence const letter = QKeySequence::mnemonic(label->text());
      ASSERT_FALSE(letter.isEmpty()) << "no letter: " << label->text().toStdString();
      // A pop-up button opens its menu at its letter, as a click would:
      // the menu's own loop runs until it is closed.
      bool opened = false;
      QTimer::singleShot(150, dialog, [&opened] {
        if(QWidget* const menu = QApplication::activePopupWidget()) {
          opened = true;
          menu->close();
        }
      });
      QTest::keyClick(dialog, static_cast<Qt::Key>(letter[0].key()), Qt::AltModifier);
      pump_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(control->hasFocus()) << letter.toString().toStdString() << " goes to " << spoken_name(control);
      if(qobject_cast<QAbstractButton*>(control))
        EXPECT_TRUE(opened) << letter.toString().toStdString() << " opens the menu of " << spoken_name(control);
    }
  };
  {
    auto* accessory = new KsExportAccessoryView(true, QString(), QString(), QString());
    KsFolderDialog dialog(nullptr, QStringLiteral("Export"), QStringLiteral("Export"), accessory);
    dialog.show();
    dialog.activateWindow();
    pump_for(std::chrono::milliseconds(50));
    std::vector<QWidget*> controls;
    for(QComboBox* box : accessory->findChildren<QComboBox*>())
      controls.push_back(box);
    ASSERT_EQ(controls.size(), 3u);
    check(&dialog, controls, "export");
  }
  {
    KsMessagesImporter importer;
    importer.import(nullptr);
    KsFilesAndFoldersDialog* const dialog = shown_files_and_folders_dialog();
    ASSERT_TRUE(dialog);
    dialog->activateWindow();
    pump_for(std::chrono::milliseconds(50));
    std::vector<QWidget*> controls;
    for(QWidget* control : dialog->findChildren<QWidget*>())
      if(control->accessibleName() == QLatin1String("Destination") || control->accessibleName() == QLatin1String("Submailbox creation"))
        controls.push_back(control);
    ASSERT_EQ(controls.size(), 2u);
    check(dialog, controls, "import");
    dialog->reject();
    pump_for(std::chrono::milliseconds(20));
  }
}

// The print dialog's page of the program's own choices: each check box has
// a letter no other control of the dialog shown with it takes, and Alt and
// the letter turns it over, as the dialog's own fields answer theirs.
TEST(window_control_names, the_print_options_have_letters_of_their_own)
{
  QPrinter printer;
  QPrintDialog dialog(&printer);
  auto* const accessory = new KsPrintPanelAccessory;
  dialog.setOptionTabs({ accessory });
  dialog.show();
  dialog.activateWindow();
  pump_for(std::chrono::milliseconds(100));
  // Our page is the last tab of the options, shown with the options.
  for(QPushButton* button : dialog.findChildren<QPushButton*>())
    if(button->text().remove(u'&').startsWith(QStringLiteral("Options")) && !accessory->isVisible())
      button->click();
  if(auto* tabs = dialog.findChild<QTabWidget*>())
    tabs->setCurrentWidget(accessory);
  pump_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accessory->isVisible());
  std::map<QKeySequence, std::string> letters;
  std::vector<std::string> faults;
  for(QWidget* widget : dialog.findChildren<QWidget*>()) {
    QString text;
    if(auto* button = qobject_cast<QAbstractButton*>(widget))
      text = button->text();
    else if(auto* label = qobject_cast<QLabel*>(widget); label && label->buddy())
      text = label->text();
    if(!widget->isVisible() || text.isEmpty())
      continue;
    QKeySequence const letter = QKeySequence::mnemonic(text);
    if(letter.isEmpty()) {
      if(accessory->isAncestorOf(widget))
        faults.push_back("no letter: " + text.toStdString());
    } else if(!letters.emplace(letter, QString(text).remove(u'&').toStdString()).second) {
      faults.push_back("the letter of " + letters[letter] + " again: " + QString(text).remove(u'&').toStdString());
    }
  }
  EXPECT_THAT(faults, testing::IsEmpty());
  for(QCheckBox* box : accessory->findChildren<QCheckBox*>()) {
    QKeySequence const letter = QKeySequence::mnemonic(box->text());
    ASSERT_FALSE(letter.isEmpty()) << box->text().toStdString();
    bool const before = box->isChecked();
    QTest::keyClick(&dialog, static_cast<Qt::Key>(letter[0].key()), Qt::AltModifier);
    pump_for(std::chrono::milliseconds(300)); // a mnemonic's click follows its flash
    EXPECT_NE(box->isChecked(), before) << letter.toString().toStdString() << " turns over " << box->text().toStdString();
  }
  dialog.reject();
}

} // namespace
} // namespace ks::test
