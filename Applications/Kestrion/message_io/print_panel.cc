/*
 * Shows Qt's print dialog for the chosen messages and hands a confirmed choice to a
 * KsMessagesPrintJob. The option boxes write straight to the user defaults, which the job reads
 * while building its document, so no option is passed between them. The printer lives on the heap
 * and travels from KsPrintMessages through the dialog's finished handler to the job's completion;
 * the handler deletes it on a cancel, the completion after a print.
 */
#include "print_panel.h"

#include "print_job.h"

#include <model/message.h>
#include <model/message_files.h>
#include <toolkit/control_factories.h>
#include <toolkit/sheet.h>
#include <platform/alert.h>
#include <web/engine_sandbox.h>

#include <foundation/user_defaults.h>

#include <QtCore/QPointer>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QVBoxLayout>

namespace {

// The print job reads the defaults under these same names, so renaming one here alone would cut
// the box off from the printout.
char const* const headers_key = "KsPrintingIncludeMessageHeaders";
char const* const page_break_key = "KsPrintingPageBreakBetweenMessages";

// An unset key counts as on. Storing true under an unset key therefore writes nothing and returns
// false, while storing false writes it and returns true.
bool store_if_changed(char const* key, bool on)
{
  if(vez::defaults::get_bool(key, true) == on)
    return false;
  vez::defaults::set(key, on);
  return true;
}

// The print dialog's printout did not come out: the user must not go
// looking for paper or a file that never came. (The desktop's print system
// reports only what happens after it has taken a job.)
void tell_print_failed(QWidget* window, QPrinter const& printer)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  // A PDF format with a file name means the user printed to a file, so the text names that file;
  // otherwise it names the printer.
  if(printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty()) {
    request.header = "The printout could not be saved";
    request.message = QStringLiteral("Kestrion could not write the file “%1”. Check that its folder exists and that the disk has room, then print again.")
                        .arg(printer.outputFileName()).toStdString();
  }
  else {
    request.header = "The messages could not be printed";
    request.message = QStringLiteral("The printer “%1” did not take the printout.").arg(printer.printerName()).toStdString();
  }
  request.buttons = { "OK" };
  vez::toolkit::show_sheet(window, request, std::string(), [](vez::toolkit::sheet_answer_t const&) {});
}

} // namespace

KsPrintPanelAccessory::KsPrintPanelAccessory(QWidget* parent) : QWidget(parent)
{
  setWindowTitle(QStringLiteral("Kestrion"));
  _headers = VezCreateCheckBox(QStringLiteral("Include Message &Headers"));
  _page_break = VezCreateCheckBox(QStringLiteral("Page &Break between Messages"));
  _headers->setAccessibleName(QStringLiteral("Include Message Headers"));
  _page_break->setAccessibleName(QStringLiteral("Page Break between Messages"));
  // The boxes get their stored state before the toggled signals are connected, so opening the
  // panel writes nothing to the defaults.
  _headers->setChecked(includeMessageHeaders());
  _page_break->setChecked(pageBreakBetweenMessages());
  // Each toggle is stored at once and does not wait for the dialog's answer, so a change stays
  // even when the dialog is then cancelled.
  connect(_headers, &QCheckBox::toggled, this, [this](bool on) { setIncludeMessageHeaders(on); });
  connect(_page_break, &QCheckBox::toggled, this, [this](bool on) { setPageBreakBetweenMessages(on); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(_headers);
  layout->addWidget(_page_break);
  layout->addStretch(1);
}

bool KsPrintPanelAccessory::includeMessageHeaders() const { return vez::defaults::get_bool(headers_key, true); }
bool KsPrintPanelAccessory::pageBreakBetweenMessages() const { return vez::defaults::get_bool(page_break_key, true); }
bool KsPrintPanelAccessory::setIncludeMessageHeaders(bool on) { return store_if_changed(headers_key, on); }
bool KsPrintPanelAccessory::setPageBreakBetweenMessages(bool on) { return store_if_changed(page_break_key, on); }

QStringList KsPrintPanelAccessory::summaryItems() const
{
  auto word = [](bool on) { return on ? QStringLiteral("On") : QStringLiteral("Off"); };
  return { QStringLiteral("Include message headers: ") + word(includeMessageHeaders()),
    QStringLiteral("Page break between messages: ") + word(pageBreakBetweenMessages()) };
}

void KsPrintMessages(QWidget* parent, std::vector<ks::model::part_id_t> const& messages)
{
  if(messages.empty())
    return;
  // A printout is laid out by the web engine; said before the printer is chosen.
  if(!vez::web::pages_allowed()) {
    vez::alert::request_t refusal;
    refusal.level = vez::alert::level_t::note;
    refusal.header = "Printing is not available";
    refusal.message = vez::web::pages_refused_text().toStdString();
    refusal.buttons = { "OK" };
    vez::toolkit::show_sheet(parent ? parent->window() : nullptr, refusal, std::string(), [](vez::toolkit::sheet_answer_t const&) {});
    return;
  }
  // On the heap because this function returns while the dialog is still open, and the job needs
  // the printer until its completion has run.
  auto* printer = new QPrinter(QPrinter::HighResolution);
  // The job's name in the printer's queue: the first message's subject.
  QString const subject = KsMessagesManager::sharedInstance().messageForMsgID(messages.front().value)->value(QStringLiteral("subject.body"));
  printer->setDocName(KsMessageFiles::printJobName(subject));
  auto* dialog = new QPrintDialog(printer, parent);
  dialog->setWindowTitle(QStringLiteral("Print"));
  dialog->setOptionTabs({ new KsPrintPanelAccessory });
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Window modality needs a parent window to block; without one the dialog blocks the whole
  // application.
  dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  // The window may be closed while the dialog or the job is still busy; the QPointer then turns
  // null instead of dangling.
  QPointer<QWidget> const window(parent ? parent->window() : nullptr);
  // The messages are captured by copy, since the caller's vector may be gone when the user
  // answers.
  QObject::connect(dialog, &QDialog::finished, dialog, [printer, messages, window](int result) {
    if(result != QDialog::Accepted) {
      delete printer;
      return;
    }
    auto* job = new KsMessagesPrintJob(messages);
    job->printer = printer;
    // The failure text is built from the printer's name or file, so it has to come before the
    // delete.
    job->completion = [printer, window](bool printed, QString const&) {
      if(!printed)
        tell_print_failed(window, *printer);
      delete printer;
    };
    // Printer and completion must be set before this call; afterwards the job owns itself, and the
    // pointer must not be used once the completion has run.
    job->run();
  });
  dialog->open();
}
