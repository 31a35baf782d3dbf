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
#include <QtWidgets/QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks::test {
namespace {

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
  }
  {
    auto* accessory = new KsExportAccessoryView(true, QString(), QString(), QString());
    KsFolderDialog dialog(nullptr, QStringLiteral("Export"), QStringLiteral("Export"), accessory);
    dialog.show();
    pump_for(std::chrono::milliseconds(50));
    EXPECT_THAT(unnamed_focusable_controls(&dialog), testing::IsEmpty()) << "export";
    EXPECT_THAT(keyboard_faults(&dialog), testing::IsEmpty()) << "export";
  }
  {
    KsMessagesImporter importer;
    importer.import(nullptr);
    KsFilesAndFoldersDialog* dialog = nullptr;
    ASSERT_TRUE(pump_both([&] {
      for(QWidget* top : QApplication::topLevelWidgets())
        if(auto* shown = qobject_cast<KsFilesAndFoldersDialog*>(top); shown && shown->isVisible())
          dialog = shown;
      return dialog != nullptr;
    }));
    pump_for(std::chrono::milliseconds(50));
    EXPECT_THAT(unnamed_focusable_controls(dialog), testing::IsEmpty()) << "import files";
    EXPECT_THAT(keyboard_faults(dialog), testing::IsEmpty()) << "import files";
    dialog->reject();
    pump_for(std::chrono::milliseconds(20));
  }
  {
    KsPrintPanelAccessory accessory;
    accessory.show();
    pump_for(std::chrono::milliseconds(20));
    EXPECT_THAT(unnamed_focusable_controls(&accessory), testing::IsEmpty()) << "print options";
    EXPECT_THAT(keyboard_faults(&accessory), testing::IsEmpty()) << "print options";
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
    window->close();
    delete window;
    QFile::remove(file);
  }
}

} // namespace
} // namespace ks::test
