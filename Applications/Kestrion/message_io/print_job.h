#pragma once
// KsMessagesPrintJob: messages printed, saved as PDF or rendered to a PNG.
// Each message becomes its printable documents (KsMessageFiles::
// printDocuments, the headers block following "KsPrintingIncludeMessageHeaders"),
// each document goes through the "inline_css" filter chain and is reduced to
// its body; the bodies are joined, messages separated by a page break or a
// rule ("KsPrintingPageBreakBetweenMessages"), into one document that a body
// web view loads and lays out for paper.
//
// Remote content: the body view is the message web view, whose request
// interceptor refuses every load outside the program's own schemes; only
// the URLs in `allowed_urls` (what the user allowed for these messages) are
// fetched, by the job, before the page loads, and served to the page under
// its private scheme. Nothing else leaves the program.
//
// A filter chain that does not answer within `inline_css_time_limit` (or
// fails) is passed over: that document is printed unfiltered, with a note on
// standard error, so a hanging bundle command never stops a print.
//
// Ownership: the job owns itself from `run` until its completion has run,
// then deletes itself (deleteLater). Main thread only.
#include <model/ids.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <vector>

#include <web/web_view.h>

class QPrinter;
class QWidget;

class KsMessagesPrintJob : public QObject {
  Q_OBJECT
public:
  explicit KsMessagesPrintJob(std::vector<ks::model::part_id_t> messages);
  ~KsMessagesPrintJob() override;

  // Output: with `file_path` a file is written (a PDF, or a PNG when
  // `snapshot_width` is set, at that width); without it `run` asks nothing
  // and prints to `printer` (the print dialog's).
  QString file_path;
  int snapshot_width = 0;
  QPrinter* printer = nullptr; // not owned; must outlive the job
  // Complete remote URLs the user allowed for these messages.
  QSet<QString> allowed_urls;
  int inline_css_time_limit_ms = 10000;
  // A successful print or PDF gives the messages "KsPrintedKeyword".
  bool tag_printed_messages = true;
  int remote_time_limit_ms = 15000;
  // What one allowed remote picture may bring; a server that sends more
  // (without end) is cut off there and the picture is left out. Far above
  // any real picture, and above the largest message the store takes.
  qint64 remote_size_limit = qint64(256) << 20;
  // Called once with the result (for a file: the path written).
  std::function<void(bool success, QString const& written)> completion;

  // Builds the document and produces the output; returns at once.
  void run();

  // The merged document the body view loaded (tests and the preview).
  QString const& merged_document() const { return _document; }
  // The view that lays the document out; null before it is made.
  vez::web::VezWebView* body_view() const { return _body_view; }

  // The fixed pieces of the merged document.
  static QString separator(bool page_break);
  static QString const& style_head();
  // Joins the bodies of each message's documents; `messages[i]` holds the
  // bodies of message i in order.
  static QString merge(std::vector<QStringList> const& messages, bool page_break);

private:
  void collect(size_t index);
  void filter_documents(size_t index, QStringList const& documents);
  void did_merge();
  void fetch_allowed_then_load(QString const& document);
  void load_body_view();
  void did_finish_loading();
  void write_pdf();
  void write_png();
  void print_to_printer();
  void finish(bool success, QString const& written = QString());

  std::vector<ks::model::part_id_t> _messages;
  std::vector<QStringList> _bodies;
  QString _document;
  QPointer<vez::web::VezWebView> _body_view;
  QWidget* _body_window = nullptr; // owns the view; never shown on screen
  struct remote_t;
  std::shared_ptr<remote_t> _remote;
  bool _finished = false;
  bool _output_started = false;
};

// Installs the print job as the store's print-to-file hook (the export's
// "Messages (.pdf)" and "Messages (.png)"). Main thread.
void KsInstallPrintToFileHook();
