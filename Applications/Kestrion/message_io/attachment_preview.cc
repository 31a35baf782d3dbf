/*
 * Shows one attachment at a time in a window: images in a label, text and PDF in web views, and a
 * note with an Open With button for the rest. showFile picks the page from the file's MIME type;
 * each page is made at first use and then reused through the stacked layout. PDF bytes sit in a
 * table shared by all windows, and a scheme handler serves them from there to a locked-down web
 * profile. loaded() is emitted at once for images and notes about a file, and when the view
 * finishes for text and PDF. The owner drives the list: the navigation buttons only emit requests.
 */
#include "attachment_preview.h"

#include <toolkit/control_factories.h>
#include <toolkit/key_mapping.h>
#include <toolkit/open_with_menu.h>
#include <toolkit/text_cut.h>
#include <web/engine_sandbox.h>
#include <web/request_policy.h>
#include <web/web_view.h>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QUuid>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>
#include <QtGui/QImageReader>
#include <QtGui/QShortcut>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>
#include <QtWebEngineCore/QWebEngineUrlRequestJob>
#include <QtWebEngineCore/QWebEngineUrlScheme>
#include <QtWebEngineCore/QWebEngineUrlSchemeHandler>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

// Text larger than this shows its beginning only.
constexpr qint64 text_limit = 4 * 1024 * 1024;
// A larger file is refused and not cut short, since the whole document is held in memory while it
// is shown.
constexpr qint64 pdf_limit = 256 * 1024 * 1024;

// The PDF viewer's profile: the engine's viewer on, no disk, and every
// request refused but the document itself (served from memory) and the
// viewer's own resources.
class pdf_interceptor_t : public QWebEngineUrlRequestInterceptor {
public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  // Only the scheme is compared. An "https" or "file" address is blocked here, while an internal
  // address with no stored document passes and then fails in the scheme handler.
  void interceptRequest(QWebEngineUrlRequestInfo& info) override
  {
    QString const scheme = info.requestUrl().scheme();
    bool const ours = scheme == QLatin1String(vez::web::internal_scheme) || scheme == QLatin1String("chrome-extension") ||
      scheme == QLatin1String("chrome") || scheme == QLatin1String("blob");
    if(!ours)
      info.block(true);
  }
};

// The documents the viewer shows, by their page URL; served from memory.
QHash<QUrl, QByteArray>& pdf_documents()
{
  // showPdf adds an entry; the window's next PDF or its destructor takes it out. Windows share the
  // table, so their addresses must differ.
  static QHash<QUrl, QByteArray> documents;
  return documents;
}

class pdf_scheme_handler_t : public QWebEngineUrlSchemeHandler {
public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override
  {
    // The whole address has to match, including the random part that showPdf puts in it.
    auto const found = pdf_documents().constFind(job->requestUrl());
    if(found == pdf_documents().cend()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The job owns the buffer, which must stay alive and open while the engine reads from it. The
    // buffer has its own hold on the bytes, so dropping the table entry during a request does no
    // harm.
    auto* buffer = new QBuffer(job);
    buffer->setData(*found);
    buffer->open(QIODevice::ReadOnly);
    job->reply("application/pdf", buffer);
  }
};

QWebEngineProfile* pdf_profile()
{
  // One profile for all preview windows, never deleted, because a profile has to outlive the pages
  // that use it.
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile; // off the record
    p->installUrlSchemeHandler(vez::web::internal_scheme, new pdf_scheme_handler_t(p));
    p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    p->setUrlRequestInterceptor(new pdf_interceptor_t(p));
    QWebEngineSettings* s = p->settings();
    // Qt's built-in viewer needs both this and the plugins setting; with either one off a PDF is
    // not displayed.
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false); // the document's own scripts
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    s->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    return p;
  }();
  return profile;
}

// A PDF page that follows no link and opens no window.
class pdf_page_t : public QWebEnginePage {
public:
  using QWebEnginePage::QWebEnginePage;

protected:
  bool acceptNavigationRequest(QUrl const& url, NavigationType, bool main_frame) override
  {
    // Frames inside the page may load, though their requests still pass the interceptor. The main
    // frame stays on the internal scheme, so clicking a web link in a PDF leads nowhere.
    return !main_frame || url.scheme() == QLatin1String(vez::web::internal_scheme);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

} // namespace

KsAttachmentPreviewWindow::KsAttachmentPreviewWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
  // Closing deletes the window, so an owner that keeps a pointer to it must notice when it goes.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* content = new QWidget;
  // The pages have a widget of their own, so the navigation bar stays below whichever one is
  // current.
  _stack = new QStackedLayout(content);
  _stack->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(content, 1);
  // The foot bar of a list of files: previous, "2 of 5", next.
  _navigation = new QWidget;
  _navigation->setAccessibleName(QStringLiteral("Preview navigation"));
  auto* bar = new QHBoxLayout(_navigation);
  bar->setContentsMargins(8, 4, 8, 6);
  _previous = VezCreateButton(QStringLiteral("Previous"));
  _previous->setIcon(QIcon::fromTheme(QStringLiteral("go-previous")));
  _previous->setAccessibleName(QStringLiteral("Previous attachment"));
  _previous->setToolTip(QStringLiteral("Previous attachment (Left)"));
  _next = VezCreateButton(QStringLiteral("Next"));
  _next->setIcon(QIcon::fromTheme(QStringLiteral("go-next")));
  _next->setAccessibleName(QStringLiteral("Next attachment"));
  _next->setToolTip(QStringLiteral("Next attachment (Right)"));
  for(QAbstractButton* button : { _previous, _next })
    button->setFocusPolicy(Qt::NoFocus); // the arrow keys stay with the window
  // "2 of 13" is short and says nothing cut: the window keeps room for it.
  _position = VezCreateLabel(QString(), std::nullopt, Qt::AlignCenter, Qt::ElideNone);
  _position->setAccessibleName(QStringLiteral("Position"));
  bar->addWidget(_previous);
  bar->addStretch(1);
  bar->addWidget(_position);
  bar->addStretch(1);
  bar->addWidget(_next);
  outer->addWidget(_navigation);
  // Hidden until setNavigation reports more than one file.
  _navigation->hide();
  // The buttons change nothing here. Whoever receives the signals is expected to show the next
  // file and update the position.
  connect(_previous, &QAbstractButton::clicked, this, &KsAttachmentPreviewWindow::previousRequested);
  connect(_next, &QAbstractButton::clicked, this, &KsAttachmentPreviewWindow::nextRequested);
  resize(document_size);
  // A look, not a document: Escape puts it away, as does Close Window's key,
  // which no menu bar carries in this window.
  for(QKeySequence const& keys : { QKeySequence(Qt::Key_Escape), vez::toolkit::key_sequence_for_event_string("@w") })
    connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
}

KsAttachmentPreviewWindow::~KsAttachmentPreviewWindow()
{
  // Frees the document's bytes, which would otherwise stay in the shared table for the rest of the
  // process.
  if(!_pdf_url.isEmpty())
    pdf_documents().remove(_pdf_url);
}

KsAttachmentPreviewWindow::kind_t KsAttachmentPreviewWindow::kindForMimeType(QString const& mime_type)
{
  QMimeType const type = QMimeDatabase().mimeTypeForName(mime_type);
  if(mime_type == QLatin1String("application/pdf"))
    return kind_t::pdf;
  // An image type counts only if Qt has a reader for it. One without a reader goes on to the text
  // test and may end up as text or as other.
  if(mime_type.startsWith(QLatin1String("image/")) && QImageReader::supportedMimeTypes().contains(mime_type.toLatin1()))
    return kind_t::image;
  // The second half catches types outside "text/" that the MIME database derives from plain text,
  // such as application/x-shellscript.
  if(mime_type.startsWith(QLatin1String("text/")) || type.inherits(QStringLiteral("text/plain")))
    return kind_t::text;
  return kind_t::other;
}

void KsAttachmentPreviewWindow::showFile(QString const& path)
{
  // Taken before the show methods run, since they overwrite _kind.
  kind_t const previous = _kind;
  _path = path;
  _loaded = false;
  QFileInfo const info(path);
  setWindowTitle(info.fileName());
  setAccessibleName(QStringLiteral("Preview of %1").arg(info.fileName()));
  // Kept in a member because showOther names the type in its note.
  _mime_type = QMimeDatabase().mimeTypeForFile(path).name();
  kind_t const kind = kindForMimeType(_mime_type);
  // Text and PDF are both drawn by the web engine, so when pages are not allowed they get a note
  // with the reason. showOther sets the size itself, which makes the early return enough.
  if((kind == kind_t::text || kind == kind_t::pdf) && !vez::web::pages_allowed()) {
    showOther(path, vez::web::pages_refused_text());
    return;
  }
  switch(kind) {
  case kind_t::image: showImage(path); break;
  case kind_t::text: showText(path); break;
  case kind_t::pdf: showPdf(path); break;
  default: showOther(path, QString()); break;
  }
  // A page needs room to be read, more than the picture or the note shown
  // before it; from one page to the next the window keeps the size it was given.
  bool const page = _kind == kind_t::text || _kind == kind_t::pdf;
  // Uses _kind and not the local `kind`, because a show method that failed has changed it to a
  // note. Going from an image to text resizes the window; going from text to PDF does not.
  if(page && previous != kind_t::text && previous != kind_t::pdf)
    resizeContent(document_size);
  fitMinimumHeight();
}

void KsAttachmentPreviewWindow::showImage(QString const& path)
{
  // The limit applies to the whole process and must be set before the read. An image that needs
  // more memory comes back null and gets the note below.
  QImageReader::setAllocationLimit(image_allocation_limit_mb);
  QImageReader reader(path);
  // Applies the orientation stored in the file, so a photo stands upright and the size used below
  // is that of the turned picture.
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if(image.isNull()) {
    std::fprintf(stderr, "Warning: Unable to show the image %s: %s\n", qPrintable(path), qPrintable(reader.errorString()));
    showOther(path, QStringLiteral("The image could not be read."));
    // Has to follow showOther, which sets the kind to other.
    _kind = kind_t::unreadable;
    return;
  }
  _kind = kind_t::image;
  _image = std::move(image);
  if(!_image_label) {
    _image_label = new QLabel;
    _image_label->setAlignment(Qt::AlignCenter);
    _image_label->setAccessibleName(QStringLiteral("Image"));
    auto* scroll = new QScrollArea;
    scroll->setWidget(_image_label);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAlignment(Qt::AlignCenter);
    _stack->addWidget(scroll);
  }
  // Larger images are shown at the window's size, sharp on a dense screen;
  // smaller ones one image pixel to a point, as a browser shows them, so a
  // picture is not halved on a dense screen.
  QSize const fit = QSize(1200, 900);
  QPixmap pixmap = QPixmap::fromImage(_image);
  if(_image.width() > fit.width() || _image.height() > fit.height()) {
    // At a ratio of 2, a 4000 by 3000 image is scaled to 2400 by 1800 pixels and then counts as
    // 1200 by 900 points. An 800 by 600 image skips this and takes 800 by 600 points.
    pixmap = QPixmap::fromImage(_image.scaled(fit * devicePixelRatioF(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(devicePixelRatioF());
  }
  _image_label->setPixmap(pixmap);
  // The label's parent is the scroll area's viewport, and the viewport's parent is the scroll
  // area, which is the page the stack knows.
  _stack->setCurrentWidget(_image_label->parentWidget()->parentWidget());
  // Keeps tiny images from making a tiny window: a 16 by 16 icon asks for 242 by 162 once the
  // margin is added.
  QSize const shown = pixmap.deviceIndependentSize().toSize().expandedTo(QSize(240, 160));
  resizeContent(shown + QSize(2, 2));
  _loaded = true;
  // Emitted while showFile is still running, so a listener must be connected before that call.
  Q_EMIT loaded();
}

void KsAttachmentPreviewWindow::showText(QString const& path)
{
  QFile file(path);
  if(!file.open(QIODevice::ReadOnly)) {
    showOther(path, QStringLiteral("The file could not be read."));
    _kind = kind_t::unreadable;
    return;
  }
  _kind = kind_t::text;
  // The cut is made by bytes and can fall inside a multi-byte character, which then shows as a
  // replacement mark at the end.
  QByteArray const bytes = file.read(text_limit);
  // Whatever the text says is shown as text, never as markup.
  QString const text = QString::fromUtf8(bytes).toHtmlEscaped();
  if(!_text_view) {
    _text_view = new vez::web::VezWebView;
    _text_view->discard_when_hidden = false;
    _text_view->setAccessibleName(QStringLiteral("Text"));
    // The text counts as loaded only once the view has finished, so _loaded stays false when
    // showText returns.
    connect(_text_view, &vez::web::VezWebView::finished_loading, this, [this] { did_load(true); });
    _stack->addWidget(_text_view);
  }
  _stack->setCurrentWidget(_text_view);
  // The colours go into the page as it is built, so a later change of palette shows only when a
  // text is loaded again.
  bool const dark = palette().color(QPalette::Window).lightness() < 128;
  QString const colors = dark ? QStringLiteral("background:#1e1e1e;color:#e6e6e6;") : QStringLiteral("background:#ffffff;color:#1a1a1a;");
  // Both values are filled in one pass, so a "%1" in the file's own text is left as it stands.
  _text_view->load_html(QStringLiteral("<!DOCTYPE html><html><head><meta charset='utf-8'><style>html,body{margin:0;%1}"
                                       "pre{margin:16px;font:13px monospace;white-space:pre-wrap;word-wrap:break-word;}</style></head>"
                                       "<body><pre>%2</pre></body></html>")
                          .arg(colors, text));
}

void KsAttachmentPreviewWindow::showPdf(QString const& path)
{
  QFile file(path);
  // The size is checked before anything is read, so an oversized file costs no memory.
  if(!file.open(QIODevice::ReadOnly) || file.size() > pdf_limit) {
    showOther(path, QStringLiteral("The document could not be read."));
    _kind = kind_t::unreadable;
    return;
  }
  _kind = kind_t::pdf;
  if(!_pdf_view) {
    _pdf_view = new QWebEngineView;
    // The view owns the page, while the profile is the shared one and lives on after both.
    auto* page = new pdf_page_t(pdf_profile(), _pdf_view);
    _pdf_view->setPage(page);
    _pdf_view->setAccessibleName(QStringLiteral("Document"));
    connect(_pdf_view, &QWebEngineView::loadFinished, this, &KsAttachmentPreviewWindow::did_load);
    _stack->addWidget(_pdf_view);
  }
  _stack->setCurrentWidget(_pdf_view);
  // Served from memory under a private address that ends in the file's name
  // (the viewer's title): nothing is fetched from anywhere else.
  if(!_pdf_url.isEmpty())
    pdf_documents().remove(_pdf_url);
  // A fresh UUID each time keeps windows apart and stops the engine from reusing a cached copy of
  // the same file. The name is encoded so that "a#b.pdf" becomes "a%23b.pdf" and does not end the
  // path at the "#". All three parts are filled in one call, so that "%23" is not read as a place
  // marker.
  _pdf_url = QUrl(QStringLiteral("%1://preview/%2/%3")
                    .arg(QLatin1String(vez::web::internal_scheme), QUuid::createUuid().toString(QUuid::WithoutBraces),
                      QString::fromUtf8(QUrl::toPercentEncoding(QFileInfo(path).fileName()))));
  // Must come before load(), because the scheme handler looks the address up when the request
  // arrives.
  pdf_documents().insert(_pdf_url, file.readAll());
  _pdf_view->load(_pdf_url);
}

// An empty `why` means the type has no preview, and the note names the type. Otherwise the reason
// comes first and the file's name below it.
void KsAttachmentPreviewWindow::showOther(QString const& path, QString const& why)
{
  _kind = kind_t::other;
  if(!_other) {
    _other = new QWidget;
    auto* layout = new QVBoxLayout(_other);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addStretch(1);
    _other_label = VezCreateLabel(QString(), std::nullopt, Qt::AlignCenter);
    _other_label->setWordWrap(true);
    _other_label->set_elide_mode(Qt::ElideNone); // wrapped, never shortened
    layout->addWidget(_other_label);
    _open_with = VezCreateButton(QStringLiteral("Open With\u2026"));
    _open_with->setAccessibleName(QStringLiteral("Open With"));
    layout->addWidget(_open_with, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    _stack->addWidget(_other);
  }
  // The menu opens this file: the page is kept from one attachment to the next.
  QMenu* const previous = _open_with->menu();
  // Built anew for each file, because the delegate is given its path when it is made.
  auto* menu = new QMenu(_open_with);
  auto* delegate = new VezOpenWithMenuDelegate({ path }, menu);
  delegate->attach(menu);
  _open_with->setMenu(menu);
  // Deleted only after the button has its new menu, so the button never points at a deleted one.
  delete previous;
  QString const name = QFileInfo(path).fileName();
  QString const note = why.isEmpty() ? QStringLiteral("There is no preview of \u201C%1\u201D (%2).").arg(name, _mime_type)
                                     : QStringLiteral("%1\n\u201C%2\u201D").arg(why, name);
  // A name without a blank to wrap at would widen the window past the screen.
  _other_label->setText(vez::toolkit::breakable_text(note));
  // Takes the plain note, without what breakable_text does to the shown one, so assistive tools
  // get the name as it is.
  _other_label->setAccessibleName(note);
  _stack->setCurrentWidget(_other);
  resizeContent(note_size);
  _loaded = true;
  Q_EMIT loaded();
}

void KsAttachmentPreviewWindow::showPending(QString const& title)
{
  // Leaves _loaded false and emits nothing, so the window counts as waiting until showFile or
  // showUnavailable follows. The size stays as it was.
  showNote(title, QStringLiteral("Preparing \u201C%1\u201D\u2026").arg(title));
}

void KsAttachmentPreviewWindow::showUnavailable(QString const& title)
{
  showNote(title, QStringLiteral("\u201C%1\u201D could not be prepared for a preview.").arg(title));
  // These are set after showNote, which resets the kind to other and _loaded to false.
  _kind = kind_t::unreadable;
  _loaded = true;
  resizeContent(note_size);
  Q_EMIT loaded();
}

void KsAttachmentPreviewWindow::showNothing()
{
  QString const title = QStringLiteral("No Attachments");
  // No loaded() is emitted here; only the flag is set.
  showNote(title, title);
  // Nothing comes to load, and a note needs no page's room.
  _loaded = true;
  resizeContent(note_size);
}

void KsAttachmentPreviewWindow::showNote(QString const& title, QString const& note)
{
  // A note belongs to no file, so the path of the one shown before must not linger.
  _path.clear();
  _loaded = false;
  _kind = kind_t::other;
  setWindowTitle(title);
  setAccessibleName(QStringLiteral("Preview of %1").arg(title));
  if(!_pending_label) {
    _pending_label = VezCreateLabel(QString(), std::nullopt, Qt::AlignCenter);
    _pending_label->setWordWrap(true);
    _pending_label->set_elide_mode(Qt::ElideNone);
    // The margins of the note beside Open With, so a long note keeps clear
    // of the window's edges.
    _pending_label->setContentsMargins(32, 32, 32, 32);
    _stack->addWidget(_pending_label);
  }
  _pending_label->setText(vez::toolkit::breakable_text(note));
  _pending_label->setAccessibleName(note);
  _stack->setCurrentWidget(_pending_label);
  fitMinimumHeight();
}

void KsAttachmentPreviewWindow::setNavigation(int index, int count)
{
  // With no file or a single one there is nowhere to go, and the bar disappears.
  _navigation->setVisible(count > 1);
  // The index counts from zero: index 1 of 5 reads "2 of 5" with both buttons on. At index 4, 4 +
  // 1 is not below 5 and Next is off.
  _position->setText(QStringLiteral("%1 of %2").arg(index + 1).arg(count));
  _previous->setEnabled(index > 0);
  _next->setEnabled(index + 1 < count);
  fitMinimumHeight();
}

bool KsAttachmentPreviewWindow::hasNavigation() const
{
  // isHidden() tells whether the bar itself was hidden. isVisible() would also be false while the
  // window has not been shown yet, and the sizes worked out before that would leave the bar out.
  return !_navigation->isHidden();
}

QString KsAttachmentPreviewWindow::navigationText() const
{
  return hasNavigation() ? _position->text() : QString();
}

void KsAttachmentPreviewWindow::resizeContent(QSize size)
{
  if(hasNavigation())
    size += QSize(0, _navigation->sizeHint().height());
  // With the bar shown the width is at least 320. A content size of 242 by 162 and a bar 40 high
  // give a window of 320 by 202.
  resize(size.expandedTo(QSize(hasNavigation() ? 320 : 0, 0)));
  fitMinimumHeight();
}

void KsAttachmentPreviewWindow::fitMinimumHeight()
{
  QWidget* const page = _stack->currentWidget();
  int height = layout()->totalMinimumSize().height();
  // A wrapped note needs more height as the window narrows, which the layout's plain minimum does
  // not tell. The layout has no margins, so the page is as wide as the window and width() can be
  // used directly.
  if(page && page->hasHeightForWidth()) {
    int const bar = hasNavigation() ? _navigation->sizeHint().height() : 0;
    height = std::max(height, page->heightForWidth(width()) + bar);
  }
  // Setting the minimum can resize the window and so lead back here through resizeEvent; the test
  // ends that round once the height has settled.
  if(height != minimumHeight())
    setMinimumHeight(height);
}

void KsAttachmentPreviewWindow::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  // A new width changes how notes wrap, so the minimum is worked out again.
  fitMinimumHeight();
}

// The success flag is ignored: a failed load also counts as finished, so a listener waiting for
// loaded() is not left hanging.
void KsAttachmentPreviewWindow::did_load(bool)
{
  _loaded = true;
  Q_EMIT loaded();
}

QWebEngineView* KsAttachmentPreviewWindow::documentView() const
{
  // Goes by the current kind, because both views can exist at once after texts and PDFs have been
  // shown. Images and notes have no web view and give null.
  if(_kind == kind_t::text)
    return _text_view;
  if(_kind == kind_t::pdf)
    return _pdf_view;
  return nullptr;
}
