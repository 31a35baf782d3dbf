#pragma once
// Importing message files: KsMessagesImporter asks for files and folders, a
// destination mailbox and the sub-mailbox mode, starts the core's import
// jobs (KsMessageFiles::KsImportJob) and shows them in a progress window,
// KsMessagesImportWindow: what was imported, the time left, the file being
// read and the job's log, refreshed ten times a second.
//
// Only what the user chose is read: the chosen paths go to the job as they
// are (a folder: the message files below it). A message or file the job
// cannot read is a line of its log, shown in the window, and the job goes
// on. Closing the window (Cancel, OK or the close box) stops every job
// still running after its current message; what was stored stays.
//
// Main thread only; the jobs run on their own threads and their counters
// are read without locks, their log lines under the job's lock.
#include <model/message_files.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vez::toolkit {
class named_timer_t;
}

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

// The progress window.
class KsMessagesImportWindow : public QWidget {
  Q_OBJECT
public:
  explicit KsMessagesImportWindow(QWidget* parent = nullptr);

  void setStatusString(QString const& status);
  void setFilepath(QString const& path);
  void appendLogData(QString const& text);
  void setActive(bool active);
  void setProgressValue(double percent);
  // Shows or hides the log part; the window keeps its top edge and can be
  // resized only horizontally.
  void setLogShown(bool shown);
  bool isLogShown() const;

  QLabel* statusLabel() const { return _status; }
  QLabel* filepathLabel() const { return _filepath; }
  QPlainTextEdit* logView() const { return _log; }
  QProgressBar* progressBar() const { return _progress; }
  QPushButton* cancelButton() const { return _cancel; }
  QPushButton* okButton() const { return _ok; }

Q_SIGNALS:
  void willClose();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  QLabel* _status = nullptr;
  QLabel* _filepath = nullptr;
  QProgressBar* _progress = nullptr;
  QToolButton* _disclosure = nullptr;
  QPlainTextEdit* _log = nullptr;
  QPushButton* _cancel = nullptr;
  QPushButton* _ok = nullptr;
  bool _closing = false;
  bool _log_shown = true;
};

class KsMessagesImporter : public QObject {
  Q_OBJECT
public:
  explicit KsMessagesImporter(QObject* parent = nullptr);
  ~KsMessagesImporter() override;

  // Shows the open dialog (files and folders, several at once) with the
  // destination and sub-mailbox choices; imports what the user confirms.
  void import(QWidget* parent);
  // Starts one job for the paths into the mailbox (its URL; `fullName` is
  // what the window calls it). False when nothing was started.
  bool importFiles(QStringList const& paths, QString const& mailboxURL, QString const& fullName);
  // Watches a job (the rebuild of the store, when no destination is set).
  void watchImport(std::shared_ptr<KsMessageFiles::KsImportJob> job);
  // The timer's work; public for tests, which call it at their own pace.
  void updateProgress();
  // Stops the timer and forgets the jobs.
  void reset();

  KsMessagesImportWindow* window() const { return _window; }
  size_t jobCount() const { return _imports.size(); }
  // Called with whether some job was stopped, when the window of a watch
  // without destination (the rebuild) closes.
  std::function<void(bool stopped)> rebuildWindowClosed;
  // The clock, in seconds since 1970 (tests move it).
  std::function<double()> clock;

  // The texts the window shows.
  static QString remainingText(int64_t seconds);
  static QString statusText(uint64_t messages, uint64_t bytes, int64_t remainingSeconds);
  static QString rebuildLine(QString const& path);

private:
  void windowWillClose();

  std::vector<std::shared_ptr<KsMessageFiles::KsImportJob>> _imports;
  QPointer<KsMessagesImportWindow> _window;
  QString _destination; // full name; empty for the rebuild
  bool _hasDestination = false;
  // A main-queue timer: it takes its turn between the pieces of work the
  // import hands to the main thread (Qt's own timers can wait behind them).
  std::unique_ptr<vez::toolkit::named_timer_t> _timer;
};
