/*
 * Prints messages, or writes them as PDF or PNG, by way of a web view that is never visible. run()
 * starts a chain of callbacks: collect() and filter_documents() take one message after the other,
 * did_merge() joins the bodies, fetch_allowed_then_load() gets the permitted remote pictures, and
 * did_finish_loading() picks the output. The callbacks hold the job by QPointer, since it may be
 * gone when they are called. Each way out ends in finish(), which reports the result and deletes
 * the job, so a job has to be made with new.
 */
#include "print_job.h"

#include <model/message_files.h>
#include <web/request_policy.h>
#include <web/web_view.h>

#include <display/image_blocking.h>
#include <foundation/user_defaults.h>

#include <QtCore/QBuffer>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QPageLayout>
#include <QtGui/QPageSize>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtPrintSupport/QPrinter>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

// What the job fetched of the allowed remote URLs, by resource number.
struct KsMessagesPrintJob::remote_t {
  QHash<quint64, QPair<QByteArray, QByteArray>> resources; // number → (bytes, MIME type)
  // The resolver refuses a private URL that names any other view.
  QString view_id;
};

KsMessagesPrintJob::KsMessagesPrintJob(std::vector<ks::model::part_id_t> messages) : _messages(std::move(messages)) { }

KsMessagesPrintJob::~KsMessagesPrintJob()
{
  // The web view is a child of this window and goes with it.
  delete _body_window;
}

QString KsMessagesPrintJob::separator(bool page_break)
{
  return page_break ? QStringLiteral("\n<div style='page-break-after: always;'></div>\n")
                    : QStringLiteral("\n<hr style='margin-top: 1em; margin-bottom: 1em; border: 1px solid gray;'/>\n");
}

// The message's own styles would win without !important: long preformatted lines have to wrap, as
// paper cannot be scrolled.
QString const& KsMessagesPrintJob::style_head()
{
  static QString const head = QStringLiteral(
    "<style>\npre {\n\twhite-space: pre-wrap !important;\n\twidth: auto !important;\n\tmax-width: 100vw !important;\n}\n"
    "hr {\n\tborder-top: 1px solid rgba(0, 0, 0, 0.5) !important;\n}\n</style>\n");
  return head;
}

// Messages {a, b} and {c} give "ab", a separator, "c". As long as nothing was merged no separator
// is added, so empty messages at the front do not produce blank pages.
QString KsMessagesPrintJob::merge(std::vector<QStringList> const& messages, bool page_break)
{
  QString merged;
  for(QStringList const& bodies : messages) {
    QString const message = bodies.join(QString());
    // Messages are separated; the parts inside one message are not.
    if(!merged.isEmpty())
      merged += separator(page_break);
    merged += message;
  }
  return merged;
}

void KsMessagesPrintJob::run()
{
  // One slot for each message, filled by index in filter_documents().
  _bodies.assign(_messages.size(), QStringList());
  if(_messages.empty()) {
    finish(false);
    return;
  }
  collect(0);
}

// One step of a loop spread over callbacks: the next message is asked for only when the present
// one is complete, and an index equal to the count ends the loop.
void KsMessagesPrintJob::collect(size_t index)
{
  if(index == _messages.size()) {
    did_merge();
    return;
  }
  QPointer<KsMessagesPrintJob> self(this);
  KsMessageFiles::printDocuments(_messages[index], [self, index](QStringList const& documents) {
    if(self)
      self->filter_documents(index, documents);
  });
}

void KsMessagesPrintJob::filter_documents(size_t index, QStringList const& documents)
{
  // Each document through the chain, in order; the bodies land in their slots.
  struct state_t {
    // Sized to the number of documents from the start, so answers may come in any order and still
    // land in their place.
    QStringList bodies;
    int waiting = 0;
  };
  auto state = std::make_shared<state_t>();
  state->bodies = QStringList(documents.size(), QString());
  state->waiting = static_cast<int>(documents.size());
  // With no document there is no answer to count down, and the chain would stop here without this
  // step.
  if(documents.isEmpty()) {
    collect(index + 1);
    return;
  }
  QPointer<KsMessagesPrintJob> self(this);
  for(int i = 0; i < documents.size(); ++i) {
    // One flag for each document, shared by its timer and its filter. Whichever comes first
    // delivers; the later one finds the flag set and must not lower the count again.
    auto answered = std::make_shared<bool>(false);
    QString const unfiltered = documents[i];
    auto deliver = [self, state, index, i, answered, unfiltered](std::optional<QString> const& filtered, bool timed_out) {
      if(*answered)
        return;
      *answered = true;
      if(timed_out)
        std::fputs("Note: The \"inline_css\" filter did not answer in time; the document is printed unfiltered.\n", stderr);
      // Without a filtered text, after the time limit or when the filter gives none, the document
      // is used as it was.
      state->bodies[i] = KsMessageFiles::bodyOfDocument(filtered.value_or(unfiltered));
      // With three documents the count goes 3, 2, 1, 0, and only the last answer moves on to the
      // next message.
      if(--state->waiting == 0 && self) {
        self->_bodies[index] = state->bodies;
        self->collect(index + 1);
      }
    };
    QTimer::singleShot(inline_css_time_limit_ms, this, [deliver] { deliver(std::nullopt, true); });
    KsMessageFiles::filterInlineCss(_messages[index], unfiltered, [deliver](std::optional<QString> const& filtered) {
      // Delivered from the event loop, so a filter that answers at once does not run the next
      // steps inside this loop.
      QTimer::singleShot(0, [deliver, filtered] { deliver(filtered, false); });
    });
  }
}

void KsMessagesPrintJob::did_merge()
{
  bool const page_break = vez::defaults::get_bool("KsPrintingPageBreakBetweenMessages", true);
  QString const body = QStringLiteral("<body>\n") + merge(_bodies, page_break) + QStringLiteral("</body>\n");
  fetch_allowed_then_load(KsMessageFiles::simpleDocument(style_head(), body));
}

void KsMessagesPrintJob::fetch_allowed_then_load(QString const& document)
{
  // The view exists first: its identity goes into the private URLs.
  _body_window = new QWidget;
  // Lets load_body_view() show the window, as the page needs for its layout, without it appearing
  // on the screen.
  _body_window->setAttribute(Qt::WA_DontShowOnScreen);
  auto* layout = new QVBoxLayout(_body_window);
  layout->setContentsMargins(0, 0, 0, 0);
  _body_view = new vez::web::VezWebView(_body_window);
  _body_view->discard_when_hidden = false;
  _body_view->set_font_defaults_identifier("KsMessageViewFont");
  layout->addWidget(_body_view);
  // A picture is laid out at its requested width from the beginning; other output starts from
  // 1000.
  _body_window->resize(snapshot_width > 0 ? snapshot_width : 1000, 500);

  _remote = std::make_shared<remote_t>();
  _remote->view_id = _body_view->view_id();
  // Every remote reference becomes a private URL of this view: blocked unless
  // the user allowed it (here or by the allowed-URL pattern).
  std::set<std::string> allowed;
  for(QString const& url : std::as_const(allowed_urls))
    allowed.insert(url.toStdString());
  image_blocking::resource_map_t resources;
  image_blocking::private_scheme_t const scheme{ image_blocking::remote_scheme, _remote->view_id.toStdString() };
  // Fills `resources` with the references by number. The rewritten text carries the same numbers,
  // which is how the fetched bytes find their place later.
  std::string const rewritten = image_blocking::rewrite_urls(document.toStdString(), scheme, true, allowed, resources, false,
    [](std::string const&) { return std::string(); });
  _document = QString::fromStdString(rewritten);

  // The job owns the fetched data and the view's resolver holds it only weakly, so a request that
  // comes after the job is gone gets no answer.
  std::weak_ptr<remote_t> weak = _remote;
  _body_view->set_resource_resolver([weak, messages = _messages](QUrl const& url, QByteArray& data, QByteArray& mime) {
    auto const remote = weak.lock();
    if(!remote)
      return false;
    // Pictures of the messages themselves, by part link or content id.
    QString const scheme = url.scheme().toLower();
    if(scheme == QLatin1String(vez::web::internal_scheme) || scheme == QLatin1String(vez::web::cid_scheme))
      return KsMessageFiles::printResource(url.toString(QUrl::FullyEncoded), messages, data, mime);
    std::optional<image_blocking::private_url_t> const parsed = image_blocking::parse_private_url(url.toString().toStdString());
    // Blocked references and those of another view get nothing, even if a message wrote such a URL
    // itself.
    if(!parsed || parsed->blocked || QString::fromStdString(parsed->view) != remote->view_id)
      return false;
    auto const found = remote->resources.constFind(parsed->resource_number);
    if(found == remote->resources.cend())
      return false;
    data = found->first;
    mime = found->second;
    return true;
  });

  // The allowed references, as the rewriter numbered them, found by their
  // number: the URL is the one the rewriter judged, which may hold blanks,
  // parentheses or quotes that no pattern could tell from the end of it.
  // Fetched from the host it was judged on, as the browser would connect to it.
  QHash<quint64, QString> wanted;
  // The lookbehind skips references whose scheme has the "block-" prefix; the captured digits are
  // the resource number.
  QRegularExpression const reference(QStringLiteral("(?<!block-)%1:%2/(\\d+)/")
    .arg(QLatin1String(image_blocking::remote_scheme), QRegularExpression::escape(_remote->view_id)));
  for(auto it = reference.globalMatch(_document); it.hasNext();) {
    quint64 const number = it.next().captured(1).toULongLong();
    auto const found = resources.find(number);
    if(found == resources.end() || (found->second.resource_flags & image_blocking::blocked_reference) ||
      !(found->second.resource_flags & (image_blocking::uses_http | image_blocking::uses_https)))
      continue;
    // Keyed by number, so a picture used several times is fetched once.
    wanted.insert(number, QString::fromStdString(image_blocking::url_as_connected(found->second.url)));
  }
  // The page is otherwise loaded by the last reply to finish, and here there will be none.
  if(wanted.isEmpty()) {
    load_body_view();
    return;
  }
  auto* network = new QNetworkAccessManager(this);
  // Counts replies that ended, not those that succeeded: a failed or aborted one emits finished
  // too, so a missing picture cannot hold up the page.
  auto remaining = std::make_shared<int>(static_cast<int>(wanted.size()));
  QPointer<KsMessagesPrintJob> self(this);
  for(auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
    QNetworkRequest request{ QUrl(it.value()) };
    request.setTransferTimeout(remote_time_limit_ms);
    // Redirects are followed, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network->get(request);
    quint64 const number = it.key();
    // Taken as it arrives, through a small buffer: the reply would hold all
    // a server sends until it ends, and one that sends without end (or
    // announces more than the limit) is cut off at the limit instead.
    reply->setReadBufferSize(qint64(1) << 20);
    auto const body = std::make_shared<QByteArray>();
    qint64 const limit = remote_size_limit;
    auto const cut_off = [reply, limit] {
      std::fprintf(stderr, "Warning: A remote picture from %s is larger than %lld MiB and was left out\n",
        reply->url().host().toUtf8().constData(), static_cast<long long>(limit >> 20));
      reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, limit, cut_off] {
      bool known = false;
      // Without a usable length header `known` is false, and the size is then checked as the data
      // arrives.
      qint64 const announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
      if(known && announced > limit && reply->isRunning())
        cut_off();
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply, body, limit, cut_off] {
      // After the reply has ended, the finished handler takes what is left in the buffer.
      if(!reply->isRunning())
        return;
      body->append(reply->readAll());
      if(body->size() > limit)
        cut_off();
    });
    connect(reply, &QNetworkReply::finished, this, [self, reply, number, remaining, weak, body] {
      reply->deleteLater();
      auto const remote = weak.lock();
      // An aborted reply carries an error, so the part of a picture read before the cut-off is
      // dropped and not stored.
      if(remote && reply->error() == QNetworkReply::NoError) {
        body->append(reply->readAll());
        remote->resources.insert(number, { *body, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray() });
      }
      if(--*remaining == 0 && self)
        self->load_body_view();
    });
  }
}

void KsMessagesPrintJob::load_body_view()
{
  // Connected before the load starts, so that its end cannot be missed.
  connect(_body_view, &vez::web::VezWebView::finished_loading, this, &KsMessagesPrintJob::did_finish_loading);
  _body_window->show();
  _body_view->load_html(_document);
}

void KsMessagesPrintJob::did_finish_loading()
{
  // The view can report a finished load more than once; the output must be made a single time.
  if(_output_started)
    return;
  _output_started = true;
  // A path with a width means PNG, a path alone PDF, and no path the printer.
  if(!file_path.isEmpty() && snapshot_width > 0)
    write_png();
  else if(!file_path.isEmpty())
    write_pdf();
  else
    print_to_printer();
}

void KsMessagesPrintJob::write_pdf()
{
  QPageLayout const layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(12.7, 12.7, 12.7, 12.7), QPageLayout::Millimeter);
  QPointer<KsMessagesPrintJob> self(this);
  _body_view->print_to_pdf(layout, [self](QByteArray const& pdf) {
    if(!self)
      return;
    // A failed rendering hands over bytes that are no PDF; checking the header keeps them from
    // being written as a file.
    if(!pdf.startsWith("%PDF-")) {
      self->finish(false);
      return;
    }
    std::optional<QString> const written = KsMessageFiles::writeNewFile(self->file_path, pdf);
    // Reports the path that writeNewFile() returned, not the one that was asked for.
    self->finish(written.has_value(), written.value_or(QString()));
  });
}

void KsMessagesPrintJob::write_png()
{
  // The whole page at the snapshot width: the view grows to its content first.
  int const height = std::max(1, static_cast<int>(std::ceil(_body_view->content_height())));
  _body_window->resize(snapshot_width, std::min(height, 16000));
  QPointer<KsMessagesPrintJob> self(this);
  // The web view draws its new size asynchronously; a grab right after the resize could still take
  // the old drawing.
  QTimer::singleShot(100, this, [self] {
    if(!self)
      return;
    QImage const image = self->_body_view->grab().toImage();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if(image.isNull() || !image.save(&buffer, "PNG")) {
      std::fputs("Warning: The message could not be rendered as an image.\n", stderr);
      self->finish(false);
      return;
    }
    std::optional<QString> const written = KsMessageFiles::writeNewFile(self->file_path, bytes);
    self->finish(written.has_value(), written.value_or(QString()));
  });
}

void KsMessagesPrintJob::print_to_printer()
{
  if(!printer) {
    finish(false);
    return;
  }
  if(printer->outputFormat() == QPrinter::PdfFormat && !printer->outputFileName().isEmpty()) {
    // "Print to File": the engine's own PDF keeps the text as text (a
    // printer gets pages drawn as pictures). The user chose this file, so it
    // is replaced as a whole, never left half written.
    QPointer<KsMessagesPrintJob> self(this);
    QString const target = printer->outputFileName();
    _body_view->print_to_pdf(printer->pageLayout(), [self, target](QByteArray const& pdf) {
      if(!self)
        return;
      QSaveFile file(target);
      // The tests run in order and stop at the first failure. Until commit() succeeds the data is
      // in a temporary file, so an existing target keeps its content if any step fails.
      bool const written = pdf.startsWith("%PDF-") && file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size() && file.commit();
      self->finish(written, written ? target : QString());
    });
    return;
  }
  // Printing goes on after print() returns, so the printer object has to live until printFinished
  // arrives.
  connect(_body_view, &QWebEngineView::printFinished, this, [this](bool success) { finish(success); });
  _body_view->print(printer);
}

// Only the first call counts. The completion runs while the job still exists; deleteLater()
// removes it once control is back in the event loop.
void KsMessagesPrintJob::finish(bool success, QString const& written)
{
  if(_finished)
    return;
  _finished = true;
  if(!success)
    std::fputs("Warning: Printing failed\n", stderr);
  else if(tag_printed_messages && snapshot_width == 0)
    KsMessageFiles::tagPrintedMessages(_messages);
  if(completion)
    completion(success, written);
  deleteLater();
}

void KsInstallPrintToFileHook()
{
  KsMessageFiles::setPrintToFileHook([](ks::model::part_id_t message, bool png, int width, QString const& target,
                                       KsMessageFiles::PrintedCompletion finished) {
    auto* job = new KsMessagesPrintJob({ message });
    job->file_path = target;
    // Zero selects PDF in did_finish_loading(): png with width 800 gives 800, and a PDF gives 0
    // whatever width was passed.
    job->snapshot_width = png ? width : 0;
    job->tag_printed_messages = false; // an export is no print
    job->completion = [finished](bool success, QString const& written) {
      // A failure becomes nullopt, so the caller can tell it from any path.
      finished(success ? std::optional<QString>(written) : std::nullopt);
    };
    // Called after all fields are set, because the job may already finish during this call.
    job->run();
  });
}
