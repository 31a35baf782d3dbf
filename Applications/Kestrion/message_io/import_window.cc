/*
 * Runs message imports from the choice in a dialog to the last line of the log. import() collects
 * paths and a mailbox, importFiles() starts a job for them, and watchImport() adds it to the
 * watched jobs and starts one repeating timer for them all. A tick calls updateProgress(), which
 * sums the jobs' counters, fills the window's texts, log and bar, and calls reset() after showing
 * that no job runs any more. The window knows nothing of the jobs: its closing, by button or key,
 * reaches the importer as willClose, and windowWillClose() stops what still runs.
 */
#include "import_window.h"

#include "file_dialogs.h"

#include <mailboxes/mailbox_menu.h>
#include <model/mailbox_uuids.h>
#include <toolkit/control_factories.h>
#include <toolkit/key_mapping.h>
#include <toolkit/named_timer.h>

#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QCloseEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// Read when a window is built and written only on a click of the disclosure button, so a call of
// setLogShown() from elsewhere leaves the stored choice alone.
char const* const show_log_key = "KsImportShowLog";
// This key and the next preset the import dialog; both are written only when the user confirms it.
char const* const mailbox_key = "KsMessagesImportMailbox";
char const* const creation_key = "KsMessagesImportMailboxCreation";

} // namespace

// --- the window -------------------------------------------------------------

KsMessagesImportWindow::KsMessagesImportWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
  setWindowTitle(QStringLiteral("Import Messages"));
  setAccessibleName(QStringLiteral("Import Messages"));
  _status = VezCreateLabel(QString());
  _status->setAccessibleName(QStringLiteral("Import status"));
  QFont bold = _status->font();
  bold.setBold(true);
  _status->setFont(bold);
  // Elided in the middle, so that a long path keeps both its beginning and its file name.
  _filepath = VezCreateLabel(QString(), std::nullopt, Qt::AlignLeft, Qt::ElideMiddle);
  _filepath->setAccessibleName(QStringLiteral("File being imported"));
  _progress = new QProgressBar;
  // Tenths of a percent; setProgressValue() converts to this scale.
  _progress->setRange(0, 1000);
  _progress->setTextVisible(false);
  _progress->setAccessibleName(QStringLiteral("Import progress"));

  _disclosure = new QToolButton;
  _disclosure->setText(QStringLiteral("Import Log"));
  _disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _disclosure->setArrowType(Qt::RightArrow);
  _disclosure->setAutoRaise(true);
  _disclosure->setAccessibleName(QStringLiteral("Show Import Log"));
  _log = new QPlainTextEdit;
  _log->setReadOnly(true);
  _log->setAccessibleName(QStringLiteral("Import log"));
  _log->setMinimumHeight(160);
  _log->setMaximumBlockCount(20000); // a long import keeps its latest lines

  _cancel = VezCreateButton(QStringLiteral("Cancel"));
  _ok = VezCreateButton(QStringLiteral("OK"));
  _ok->setDefault(true);
  connect(_cancel, &QPushButton::clicked, this, &QWidget::close);
  // Close Window's key too: the window has no menu bar to carry it.
  for(QKeySequence const& keys : { QKeySequence(Qt::Key_Escape), vez::toolkit::key_sequence_for_event_string("@w") })
    connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
  // A plain window has no default button of its own: Return and Enter are
  // OK's, as in a dialog.
  for(Qt::Key key : { Qt::Key_Return, Qt::Key_Enter })
    connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, _ok, [this] {
      if(_ok->isVisible() && _ok->isEnabled())
        _ok->click();
    });
  connect(_ok, &QPushButton::clicked, this, &QWidget::close);
  connect(_disclosure, &QToolButton::clicked, this, [this] {
    // The user's choice is where the next window starts.
    setLogShown(!_log_shown);
    vez::defaults::set(show_log_key, _log_shown);
  });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(_disclosure);
  buttons->addStretch(1);
  buttons->addWidget(_cancel);
  buttons->addWidget(_ok);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 16, 20, 16);
  layout->setSpacing(8);
  layout->addWidget(_status);
  layout->addWidget(_progress);
  layout->addWidget(_filepath);
  layout->addLayout(buttons);
  layout->addWidget(_log, 1);
  // The width has to be set before setLogShown(), which keeps the present width and settles the
  // height itself.
  resize(480, sizeHint().height());
  setLogShown(vez::defaults::get_bool(show_log_key, false));
}

void KsMessagesImportWindow::setStatusString(QString const& status) { _status->setText(status); }
void KsMessagesImportWindow::setFilepath(QString const& path) { _filepath->setText(path); }

void KsMessagesImportWindow::appendLogData(QString const& text)
{
  // Appended at the end without moving the reader's place unless they were
  // following the end.
  QTextCursor cursor(_log->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
}

// Only Cancel follows the running state. OK stays enabled and closes the window too, so pressing
// it during an import stops the jobs just as Cancel does.
void KsMessagesImportWindow::setActive(bool active)
{
  _cancel->setEnabled(active);
}

void KsMessagesImportWindow::setProgressValue(double percent)
{
  // Values outside 0 to 100 are clamped first, and the cast drops what is finer than a tenth:
  // 45.67 becomes 456 of 1000, 120 becomes 1000.
  _progress->setValue(static_cast<int>(std::clamp(percent, 0.0, 100.0) * 10));
}

bool KsMessagesImportWindow::isLogShown() const { return _log_shown; }

// Sets the size limits as well as the log's visibility. With the log shown the window may grow
// freely; without it the minimum and maximum height are equal, which leaves only the width to the
// user. It does not store the choice.
void KsMessagesImportWindow::setLogShown(bool shown)
{
  _log_shown = shown;
  _disclosure->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
  _disclosure->setAccessibleName(shown ? QStringLiteral("Hide Import Log") : QStringLiteral("Show Import Log"));
  _log->setVisible(shown);
  // The size hints read below must already count the log in or out, so the layout is brought up to
  // date right after the visibility changes.
  layout()->activate();
  // Never so narrow that the buttons lose their text.
  int const narrowest = std::max(300, minimumSizeHint().width());
  int const width = std::max(this->width(), narrowest);
  if(shown) {
    // The log may be made taller; the window grows downwards to show it.
    setMinimumSize(narrowest, minimumSizeHint().height());
    // The fixed height of the folded state has to be lifted before the resize, which would
    // otherwise be held to it.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(width, std::max(height(), sizeHint().height()));
  } else {
    // Without the log only the width can change.
    int const height = minimumSizeHint().height();
    setMinimumSize(narrowest, height);
    setMaximumSize(QWIDGETSIZE_MAX, height);
    resize(width, height);
  }
}

void KsMessagesImportWindow::closeEvent(QCloseEvent* event)
{
  // A window can receive more than one close event; the flag lets willClose go out once, so the
  // jobs are stopped and the rebuild callback runs a single time.
  if(!_closing) {
    _closing = true;
    Q_EMIT willClose();
  }
  event->accept();
}

// --- the importer -------------------------------------------------------------

KsMessagesImporter::KsMessagesImporter(QObject* parent) : QObject(parent)
{
  // Must count like the jobs' startTime, in seconds since 1970, because updateProgress() subtracts
  // one from the other.
  clock = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
}

// Deletes the window outright instead of closing it, so windowWillClose() does not run and
// rebuildWindowClosed is not called. Running jobs are therefore told to stop here.
KsMessagesImporter::~KsMessagesImporter()
{
  for(auto const& job : _imports)
    if(job->isRunning())
      job->terminate();
  delete _window;
}

// Picks the largest unit that fits and drops the rest: 7200 gives "2 hours", 3599 gives "59
// minutes", 90 gives "1 minute". A month counts 31 days, so 30 days come out as "4 weeks". Zero
// and negative values match no unit and give an empty string.
QString KsMessagesImporter::remainingText(int64_t r)
{
  struct unit_t {
    int64_t from;
    char const* name;
    int64_t size;
  };
  // Must stay sorted from large to small, since the first match wins. No `from` may be below its
  // `size`, or the count could come out as 0.
  static unit_t const units[] = { { 31536000, "year", 31536000 }, { 2678400, "month", 2678400 }, { 604800, "week", 604800 },
    { 86400, "day", 86400 }, { 3600, "hour", 3600 }, { 60, "minute", 60 }, { 1, "second", 1 } };
  for(unit_t const& unit : units) {
    if(r >= unit.from) {
      int64_t const count = r / unit.size;
      return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(unit.name)).arg(count == 1 ? QString() : QStringLiteral("s"));
    }
  }
  return QString();
}

QString KsMessagesImporter::statusText(uint64_t messages, uint64_t bytes, int64_t remaining)
{
  QString status = QStringLiteral("Imported %1 %2 (%3)")
                     .arg(messages)
                     .arg(messages == 1 ? QStringLiteral("message") : QStringLiteral("messages"))
                     .arg(QString::fromStdString(text::format_size(bytes)));
  // Without an estimate the sentence ends after the size, which also keeps the empty string of
  // remainingText() out of it.
  if(remaining > 0)
    status += QStringLiteral(" \u2014 %1 remaining").arg(remainingText(remaining));
  return status;
}

// Turns the path of a message file into the name of its mailbox. For
// "/data/IMAP/a.b/Work.mbox/7/12.eml" the parts after "IMAP" are a.b, Work.mbox, 7 and 12.eml;
// suffixes are cut, the last two parts dropped, and the line reads "Rebuilding a.b/Work". Without
// an "IMAP" part the whole path is used.
QString KsMessagesImporter::rebuildLine(QString const& path)
{
  QStringList const components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  qsizetype const imap = components.indexOf(QStringLiteral("IMAP"));
  QStringList kept = imap < 0 ? components : components.mid(imap + 1);
  // Starts at 1 because the first part is kept whole: its dots belong to the name and do not begin
  // a suffix.
  for(qsizetype i = 1; i < kept.size(); ++i) {
    qsizetype const dot = kept[i].lastIndexOf(QLatin1Char('.'));
    // Above 0 and not just found, so that a name whose only dot is its first character is not cut
    // to nothing.
    if(dot > 0)
      kept[i].truncate(dot);
  }
  // The message file and its folder of numbers are not the mailbox.
  for(int i = 0; i < 2 && !kept.isEmpty(); ++i)
    kept.removeLast();
  return QStringLiteral("Rebuilding ") + kept.join(QLatin1Char('/'));
}

bool KsMessagesImporter::importFiles(QStringList const& paths, QString const& mailboxURL, QString const& fullName)
{
  if(paths.isEmpty() || mailboxURL.isEmpty())
    return false;
  std::shared_ptr<KsMessageFiles::KsImportJob> job = KsMessageFiles::KsImportJob::start(paths, mailboxURL);
  if(!job)
    return false;
  // Both fields must be set before watchImport(), which may call updateProgress() at once; that
  // reads them to tell an import from a rebuild.
  _destination = fullName;
  _hasDestination = true;
  // Every import shows its window, a single large mailbox file too: its
  // progress, its log (the messages that could not be read) and Cancel.
  watchImport(std::move(job));
  return true;
}

// Ignores a null job and one whose identity is already watched, so the same job is not counted
// twice in the sums. A job added while the timer runs is first shown at the next tick.
void KsMessagesImporter::watchImport(std::shared_ptr<KsMessageFiles::KsImportJob> job)
{
  if(!job)
    return;
  for(auto const& watched : _imports)
    if(watched->identity() == job->identity())
      return;
  _imports.push_back(std::move(job));
  // A steady order by identity decides whose file the window names: the first job in the list that
  // has one.
  std::sort(_imports.begin(), _imports.end(), [](auto const& a, auto const& b) { return a->identity() < b->identity(); });
  if(!_timer) {
    updateProgress();
    // The update just made may have found the job finished and called reset(), which empties the
    // list; a timer would then have nothing to do.
    if(!_imports.empty()) {
      QPointer<KsMessagesImporter> self(this);
      _timer = vez::toolkit::named_timer_t::schedule("MessageImport", 0.1, true, [self](vez::toolkit::named_timer_t&) {
        if(self)
          self->updateProgress();
      });
    }
  }
}

void KsMessagesImporter::updateProgress()
{
  // Read before the counters and log lines are taken. A job that ends in between still counts as
  // running in this pass, so the next one collects its last lines before reset() forgets it.
  bool running = false;
  for(auto const& job : _imports)
    running = running || job->isRunning();
  if(!_window && (running || !_hasDestination)) {
    _window = new KsMessagesImportWindow;
    _window->setAttribute(Qt::WA_DeleteOnClose);
    connect(_window, &KsMessagesImportWindow::willClose, this, &KsMessagesImporter::windowWillClose);
    _window->show();
    _window->raise();
    _window->activateWindow();
  }
  if(!_window)
    return;

  uint64_t messages = 0, imported = 0, total = 0, done = 0;
  int64_t remaining = 0;
  QString current;
  bool have_current = false;
  QString log;
  double const now = clock();
  for(auto const& job : _imports) {
    KsMessageFiles::KsImportProgress const p = job->progress();
    messages += p.messages;
    imported += p.messageBytes;
    total += p.totalBytes;
    done += p.processedBytes;
    double const elapsed = now - static_cast<double>(p.startTime);
    // Keeps the division below from a zero, and skips the estimate when the clock is not past the
    // job's start.
    if(p.processedBytes > 0 && elapsed > 0) {
      // The time for the whole at the present rate, less the time spent: 25 of 100 MB in 30
      // seconds gives 100 * 30 / 25 - 30 = 90 seconds.
      double const estimate = static_cast<double>(p.totalBytes) * elapsed / static_cast<double>(p.processedBytes) - elapsed;
      // The largest estimate counts, not the sum, because the jobs run side by side. A job that
      // processed more than its announced total would give a negative value and is taken as 0.
      remaining = std::max(remaining, static_cast<int64_t>(std::max(0.0, estimate)));
    }
    // An index past the last file means the job names none now; a negative one is taken as the
    // first file.
    if(!have_current && p.fileIndex < static_cast<int64_t>(p.files.size()) && !p.files.isEmpty()) {
      current = p.files[static_cast<qsizetype>(std::max<int64_t>(p.fileIndex, 0))];
      have_current = true;
    }
    for(QString const& line : job->takeLogLines())
      log += line + QLatin1Char('\n');
  }
  if(!running)
    remaining = 0;

  _window->setStatusString(statusText(messages, imported, remaining));
  // An import names its mailbox or the number of jobs once nothing runs. A rebuild has no
  // destination to name, so its last line simply stays.
  if(_hasDestination) {
    if(!have_current || !running)
      _window->setFilepath(_imports.size() == 1 ? QStringLiteral("Destination mailbox: \u201C%1\u201D").arg(_destination)
                                                : QStringLiteral("Completed %1 import jobs").arg(_imports.size()));
    else
      _window->setFilepath(current);
  } else if(have_current) {
    _window->setFilepath(rebuildLine(current));
  }
  if(!log.isEmpty())
    _window->appendLogData(log);
  _window->setActive(running);
  // The jobs' bytes are summed before dividing, so large jobs weigh more: 10 of 40 and 30 of 40
  // make 50 percent. A finished run shows a full bar whatever the counters say.
  _window->setProgressValue(running && total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0);
  // Comes last because the texts above still need the job list. The window stays open with its
  // final texts until the user closes it.
  if(!running)
    reset();
}

// Leaves the window and the destination alone. The timer may be missing, since updateProgress()
// can get here from watchImport() before one was made.
void KsMessagesImporter::reset()
{
  if(_timer)
    _timer->stop();
  _timer.reset();
  _imports.clear();
}

void KsMessagesImporter::windowWillClose()
{
  bool stopped = false;
  for(auto const& job : _imports) {
    if(job->isRunning()) {
      job->terminate();
      stopped = true;
    }
  }
  // The stop is logged by the job; the window is going, so say it here too.
  bool const rebuild = !_hasDestination;
  // The list, the timer and the window pointer are cleared before the callback, so a callback that
  // watches a new job begins with an empty list and gets a new window.
  reset();
  _window = nullptr; // deletes itself on close
  if(rebuild && rebuildWindowClosed)
    rebuildWindowClosed(stopped);
}

// Returns as soon as the dialog is open; the import itself starts in the handler of finished.
void KsMessagesImporter::import(QWidget* parent)
{
  auto* accessory = new QWidget;
  auto* destination = new KsSetsPopUpButton;
  destination->allowSmartMailboxes = false;
  destination->allowIMAPMailboxesOnly = true;
  destination->setAllowNoSelection(false); // the default import mailbox, unless one was remembered
  destination->setAccessibleName(QStringLiteral("Destination"));
  // The remembered mailbox may be gone by now; then the lookup gives none and the button keeps its
  // default.
  if(std::optional<std::string> const uuid = vez::defaults::get_string(mailbox_key))
    if(KsMailboxRef const mailbox = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(*uuid)))
      destination->setSelectedMailbox(mailbox);
  auto* creation = new QComboBox;
  creation->setAccessibleName(QStringLiteral("Submailbox creation"));
  // The second argument is the value that is stored, so the visible label can change without
  // losing a remembered choice.
  creation->addItem(QStringLiteral("None"), QStringLiteral("none"));
  creation->addItem(QStringLiteral("Based on folder path"), QStringLiteral("submailboxes"));
  int const chosen = creation->findData(QString::fromStdString(get_cf_preferences_string(creation_key, "none")));
  // findData() gives -1 for a stored value that is not in the list; the first entry, "none", is
  // used then.
  creation->setCurrentIndex(std::max(chosen, 0));
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setVerticalSpacing(8);
  // Alt and the letter choose a pop-up, as the file chooser's own fields.
  form->addRow(QStringLiteral("&Destination:"), destination);
  form->addRow(QStringLiteral("Submailbox &creation:"), creation);
  auto* outer = new QVBoxLayout(accessory);
  outer->setContentsMargins(20, 8, 20, 8);
  // Two whole lines: a shortened hint would say nothing.
  auto* message = new QLabel(QStringLiteral("Choose emails, mailbox files, and folders to be imported.\n(eml, emlx, and mbox files are supported)"));
  message->setAlignment(Qt::AlignHCenter);
  outer->addWidget(message);
  outer->addLayout(form);

  auto* dialog = new KsFilesAndFoldersDialog(parent, QStringLiteral("Import Messages"), QStringLiteral("Import"), accessory);
  QPointer<KsMessagesImporter> self(this);
  connect(dialog, &QDialog::finished, this, [self, dialog, destination, creation](int result) {
    QStringList const paths = dialog->chosenPaths();
    KsMailboxRef const mailbox = destination->selectedMailbox();
    QString const mode = creation->currentData().toString();
    dialog->deleteLater();
    // A cancelled dialog, or one without a mailbox, changes no stored choice.
    if(!self || result != QDialog::Accepted || !mailbox)
      return;
    vez::defaults::set(mailbox_key, mailbox->UUID().toStdString());
    // The mode is not handed to importFiles(); it is only stored, and that before the job starts.
    vez::defaults::set(creation_key, mode.toStdString());
    self->importFiles(paths, mailbox->URL(), mailbox->fullName());
  });
  dialog->open();
}
