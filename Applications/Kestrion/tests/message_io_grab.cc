// Renders the windows of messages as files to PNGs offscreen, for looking at
// them: kestrion_message_io_grab OUT_FOLDER [dark]. Writes import.png (with
// its log open and a finished job's texts), import-closed.png, export.png
// (the folder dialog with the export choices), print-options.png and
// preview-image.png, preview-text.png, preview-other.png (and at its
// smallest, preview-other-smallest.png) and preview-unavailable.png; with
// KS_GRAB_IMPORT_DIALOG set also import-dialog.png. The file dialogs keep the
// size they open with; the offscreen screen (800 by 600) bounds it, so for
// QT_SCALE_FACTOR=2 give the platform a larger screen with
// QT_QPA_PLATFORM=offscreen:configfile=<json with "screens">.
#include "grab_style.h"
#include "model/model_fixture.h"

#include <message_io/attachment_preview.h>
#include <message_io/export_panel.h>
#include <message_io/file_dialogs.h>
#include <message_io/import_window.h>
#include <message_io/print_panel.h>
#include <web/web_view.h>

#include <test_support/temp_home.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPalette>
#include <QtGui/QPdfWriter>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QStyleFactory>

#include <cstdio>
#include <cstdlib>

// Puts each window, dialog or sheet into a fixed state with made-up texts and files, in a block of
// its own in main, and writes a picture of it. The blocks share only the output folder, the
// samples folder and the private home; save does the showing, waiting and writing for all of them.
// The start has a fixed order: environment first, then the web schemes, then the application. A
// picture that cannot be written is reported on stderr and the run goes on. AddressSanitizer calls
// the hook here by name at start-up, so its options hold without an environment variable.
extern "C" char const* __asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

// Waits by wall clock, not by condition. processEvents returns as soon as its queue is empty, so
// the loop keeps calling it until the time is up, and timers and deferred layouts get their turn.
void settle(int ms)
{
  QElapsedTimer timer;
  timer.start();
  while(timer.elapsed() < ms)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The wait between show and grab lets layout and first paint finish; a grab straight after show
// could catch a half-built window. The widget is still shown on return, so closing it is left to
// the caller or to the end of its scope.
void save(QWidget* widget, QString const& file)
{
  widget->show();
  settle(300);
  if(!widget->grab().save(file))
    std::fprintf(stderr, "Error: could not write %s\n", qPrintable(file));
}


} // namespace

int main(int argc, char** argv)
{
  if(argc < 2) {
    std::fprintf(stderr, "usage: kestrion_message_io_grab OUT_FOLDER [dark]\n");
    return 2;
  }
  // Declared first, so it is destroyed last, after the application and the windows. The variables
  // set next must be in place before QApplication reads them; a last argument of 0 keeps a value
  // the caller has set, which lets a larger offscreen screen be configured.
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  // Qt WebEngine takes custom schemes only before the application object exists, so this cannot
  // move below the next line.
  vez::web::register_schemes();
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  bool const dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("dark");
  if(dark)
    QApplication::setPalette(ks::grab::dark_palette());
  QString const out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);

  {
    // One window serves two pictures: first a running job at 62.5 percent with the log open, then
    // the same object with the log closed, activity off and progress at 100.
    KsMessagesImportWindow window;
    window.setStatusString(KsMessagesImporter::statusText(12840, 734003200, 200));
    window.setFilepath(QStringLiteral("/home/anna/Archive/2019/Project Lindqvist/letters-from-the-board.mbox"));
    window.setProgressValue(62.5);
    window.setActive(true);
    window.appendLogData(QStringLiteral("Imported 4210 messages (240.1 MB)\nNote: An entry of /home/anna/Archive/2019/old.mbox has no header block and was stored as it is\n"
                                        "Warning: Unable to read /home/anna/Archive/2019/broken.eml\n"));
    window.setLogShown(true);
    save(&window, out + QStringLiteral("/import.png"));
    window.setLogShown(false);
    window.setActive(false);
    window.setProgressValue(100);
    window.setFilepath(QStringLiteral("Destination mailbox: \u201CHome/INBOX\u201D"));
    window.setStatusString(KsMessagesImporter::statusText(20512, 1203003200, 0));
    save(&window, out + QStringLiteral("/import-closed.png"));
  }
  {
    auto* accessory = new KsExportAccessoryView(true, QString(QLatin1String("")), QString(QLatin1String("")),
      QStringLiteral("D726EFE7-9C91-481B-B434-27A9B74CD626"));
    KsFolderDialog dialog(nullptr, QStringLiteral("Export"), QStringLiteral("Export"), accessory);
    // The private home keeps the listing independent of the folder the tool was started from.
    dialog.setDirectory(QDir::homePath());
    save(&dialog, out + QStringLiteral("/export.png"));
  }
  if(qEnvironmentVariableIsSet("KS_GRAB_IMPORT_DIALOG")) {
    // The dialog's destinations are the core's mailboxes: a core of its own
    // with the tests' two accounts, in a support folder that goes with it.
    ks::test::model_environment_t core;
    // No test runner is at work here, so SetUp and TearDown are called by hand. The inner block
    // ends the importer's life before the core it works on is torn down.
    core.SetUp();
    {
      KsMessagesImporter importer;
      importer.import(nullptr);
      settle(300);
      // The importer hands back no pointer to its dialog, so it is looked up by type among the
      // top-level widgets. Rejecting it ends the import without a choice.
      for(QWidget* top : QApplication::topLevelWidgets())
        if(auto* dialog = qobject_cast<KsFilesAndFoldersDialog*>(top)) {
          dialog->setDirectory(QDir::homePath());
          save(dialog, out + QStringLiteral("/import-dialog.png"));
          dialog->reject();
        }
      settle(100);
    }
    core.TearDown();
  }
  {
    QPrinter printer;
    QPrintDialog dialog(&printer);
    dialog.setOptionTabs({ new KsPrintPanelAccessory });
    dialog.show();
    settle(300);
    // Our page is the last tab of the options.
    if(auto* tabs = dialog.findChild<QTabWidget*>())
      tabs->setCurrentIndex(tabs->count() - 1);
    // The mnemonic mark is taken out before comparing, so a button text such as "&Options >>"
    // matches. Clicking it unfolds the part of the dialog that holds the tabs.
    for(QPushButton* button : dialog.findChildren<QPushButton*>())
      if(button->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Options")))
        button->click();
    settle(200);
    // Selected again after the click, so that our page is in front even if unfolding changed the
    // current tab. With three tabs the index is 2.
    if(auto* tabs = dialog.findChild<QTabWidget*>())
      tabs->setCurrentIndex(tabs->count() - 1);
    save(&dialog, out + QStringLiteral("/print-dialog.png"));
  }
  {
    QWidget parent;
    parent.resize(600, 400);
    KsCopyData(&parent, { ks::model::part_id_t{ 1 } });
    settle(200);
    // The sheet is recognised by its exact title. If that title changes, nothing matches and
    // copy.png is left out without a message.
    for(QWidget* top : QApplication::topLevelWidgets())
      if(auto* sheet = qobject_cast<QDialog*>(top); sheet && sheet->windowTitle() == QStringLiteral("Copy to Clipboard")) {
        save(sheet, out + QStringLiteral("/copy.png"));
        if(qEnvironmentVariableIsSet("KS_GRAB_DEBUG"))
          for(QComboBox* box : sheet->findChildren<QComboBox*>())
            std::fprintf(stderr, "sheet %dx%d hint %d; combo %s hint %d geometry %d+%d\n", sheet->width(), sheet->height(), sheet->sizeHint().width(),
              qPrintable(box->accessibleName()), box->sizeHint().width(), box->x(), box->width());
        sheet->close();
      }
  }
  {
    KsPrintPanelAccessory accessory;
    // expandedTo takes the larger value per dimension: a hint of 280 by 120 becomes 320 by 120.
    accessory.resize(accessory.sizeHint().expandedTo(QSize(320, 90)));
    save(&accessory, out + QStringLiteral("/print-options.png"));
  }
  QString const samples = QDir::homePath() + QStringLiteral("/samples");
  QDir().mkpath(samples);
  {
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 400);
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(220, 140, 60));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    painter.setFont(QFont(QStringLiteral("Sans"), 28));
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("holiday-photo.png"));
    painter.end();
    image.save(samples + QStringLiteral("/holiday-photo.png"));
    auto* window = new KsAttachmentPreviewWindow;
    window->showFile(samples + QStringLiteral("/holiday-photo.png"));
    save(window, out + QStringLiteral("/preview-image.png"));
    window->close();
  }
  {
    QFile text(samples + QStringLiteral("/notes.txt"));
    text.open(QIODevice::WriteOnly);
    text.write("Meeting notes, 7 December\n\n- Budget review <b>not markup</b>\n- Quarterly figures: see attachment\n\nA long line that should wrap inside the preview window rather than run off to the right edge where nobody can read it.\n");
    text.close();
    auto* window = new KsAttachmentPreviewWindow;
    window->showFile(samples + QStringLiteral("/notes.txt"));
    window->show();
    QElapsedTimer timer;
    timer.start();
    // Text loads asynchronously, so the loop polls until the window reports it loaded. After 20
    // seconds it gives up and the picture is taken as things stand.
    while(!window->isLoaded() && timer.elapsed() < 20000)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    save(window, out + QStringLiteral("/preview-text.png"));
    window->close();
  }
  {
    QString const pdf = samples + QStringLiteral("/report.pdf");
    {
      // The painter is declared after the writer and so destroyed before it, which completes the
      // file before the window opens it. At the writer's default of 1200 dots per inch, the point
      // (400, 800) is a third of an inch from the left and two thirds from the top.
      QPdfWriter writer(pdf);
      QPainter painter(&writer);
      painter.setFont(QFont(QStringLiteral("Sans"), 24));
      painter.drawText(QPointF(400, 800), QStringLiteral("Quarterly report"));
    }
    auto* window = new KsAttachmentPreviewWindow;
    window->show();
    window->showFile(pdf);
    QElapsedTimer timer;
    timer.start();
    while(!window->isLoaded() && timer.elapsed() < 20000)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Being loaded does not mean the pages are drawn, hence a further wait. An unset, non-numeric
    // or negative KS_PDF_SETTLE falls back to 1500 ms.
    settle(qEnvironmentVariableIntValue("KS_PDF_SETTLE") > 0 ? qEnvironmentVariableIntValue("KS_PDF_SETTLE") : 1500);
    save(window, out + QStringLiteral("/preview-pdf.png"));
    window->close();
  }
  {
    QFile other(samples + QStringLiteral("/archive.bin"));
    other.open(QIODevice::WriteOnly);
    other.write(QByteArray(64, '\x01'));
    other.close();
    auto* window = new KsAttachmentPreviewWindow;
    window->showFile(samples + QStringLiteral("/archive.bin"));
    save(window, out + QStringLiteral("/preview-other.png"));
    window->close();
  }
  {
    // As small as it goes, with a name that wraps to several lines.
    QString const name = samples + QStringLiteral("/minutes of the annual general meeting of the allotment society.bin");
    QFile other(name);
    other.open(QIODevice::WriteOnly);
    other.write(QByteArray(64, '\x01'));
    other.close();
    auto* window = new KsAttachmentPreviewWindow;
    window->showFile(name);
    window->show();
    settle(100);
    // Qt bounds the request by the window's minimum size, so asking for one pixel gives the
    // smallest size allowed. The window is shown and settled first so that the minimum already
    // reckons with the wrapped name.
    window->resize(1, 1);
    save(window, out + QStringLiteral("/preview-other-smallest.png"));
    window->close();
  }
  {
    auto* window = new KsAttachmentPreviewWindow;
    window->showUnavailable(QStringLiteral("quarterly-report.pdf"));
    save(window, out + QStringLiteral("/preview-unavailable.png"));
    window->close();
  }
  settle(200);
  return 0;
}
