#include "web_view.h"

#include "page_delivery.h"
#include "request_policy.h"
#include "script_text.h"

#include <foundation/user_defaults.h>
#include <toolkit/defaults_signals.h>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtGui/QFontDatabase>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QHideEvent>
#include <QtGui/QShowEvent>
#include <QtWebEngineCore/QWebEngineContextMenuRequest>
#include <QtWidgets/QMenu>
#include <QtWebEngineCore/QWebEngineFileSystemAccessRequest>
#include <QtWebEngineCore/QWebEngineNewWindowRequest>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineQuotaRequest>
#include <QtWebEngineCore/QWebEngineRegisterProtocolHandlerRequest>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineCore/QWebEngineUrlRequestInfo>
#include <QtWebEngineCore/QWebEngineUrlRequestJob>
#include <QtWebEngineCore/QWebEngineUrlScheme>

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstdio>
#include <cstdlib>

namespace vez::web {

namespace {

// The page of a view: its URL and HTML. While the page rests (discarded) the
// HTML is kept compressed when that is smaller: it is all that stays of a
// resting view, and it is read only when the page comes back.
struct page_t {
  QUrl url;
  QByteArray html;
  bool compressed = false;

  QByteArray text() const { return compressed ? qUncompress(html) : html; }
  void compress()
  {
    if(compressed || html.size() < 4096)
      return;
    QByteArray smaller = qCompress(html, 1); // fast; text still shrinks severalfold
    if(smaller.size() < html.size() * 3 / 4) {
      html = std::move(smaller);
      compressed = true;
    }
  }
};

// Pages and resolvers by view identity; the handler is shared by the profile.
struct registry_t {
  QHash<QString, page_t> pages;
  QHash<QString, resource_resolver_t> resolvers;
};

registry_t& registry()
{
  static registry_t* shared = new registry_t; // lives as long as the profile
  return *shared;
}

QString view_id_of_page(QUrl const& url)
{
  QStringList const parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return parts.isEmpty() ? QString() : parts.first();
}

class scheme_handler_t : public QWebEngineUrlSchemeHandler {
public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override
  {
    QUrl const url = job->requestUrl();
    if(url.scheme() == QLatin1String(internal_scheme) && url.host() == QLatin1String("web-view")) {
      auto const it = registry().pages.constFind(view_id_of_page(url));
      if(it == registry().pages.cend() || it->url != url) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
      }
      QByteArray page = it->text();
      qsizetype const first = first_part_size(page);
      if(first >= page.size()) {
        reply(job, "text/html;charset=utf-8", page);
        return;
      }
      // A large page: its beginning is painted before the rest is parsed
      // (page_delivery.h).
      auto* device = new paced_page_device_t(std::move(page), first, job);
      device->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
      job->reply("text/html;charset=utf-8", device);
      QTimer::singleShot(paced_page_rest_delay_ms, device, [device] { device->release_rest(); });
      return;
    }
    // Everything else belongs to the owner of the view that asked, and to
    // no other: every page shares one origin, so only the view's own
    // interceptor can say whose request it is. A "cid" URL names whatever
    // Content-ID the sender chose, another message's parts too.
    QString const owner = QString::fromLatin1(job->requestHeaders().value(view_header));
    auto const found = owner.isEmpty() ? registry().resolvers.cend() : registry().resolvers.constFind(owner);
    QByteArray data, mime;
    if(found != registry().resolvers.cend() && *found && (*found)(url, data, mime)) {
      reply(job, mime, data);
      return;
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  }

private:
  static void reply(QWebEngineUrlRequestJob* job, QByteArray const& mime, QByteArray const& data)
  {
    auto* buffer = new QBuffer(job);
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime, buffer);
  }
};

// Every web view alive, to know whether a shown one is loading. Never
// destroyed: a view may outlive the statics at exit.
QSet<VezWebView*>& live_views()
{
  static auto* views = new QSet<VezWebView*>;
  return *views;
}

// How often and how long a spare waits for the shown views' loads (ms).
constexpr int quiet_check_ms = 50;
constexpr int longest_quiet_wait_ms = 3000;

// A link the user opens into a window of its own (target "_blank" or a
// named one, a middle or Ctrl click) reaches us as a request for a new page,
// not as a navigation of ours: this page takes it, refuses everything it
// would load, tells a clicked link from a sent form, hands the link over and
// goes away.
class link_catcher_t : public QWebEnginePage {
public:
  link_catcher_t(std::function<void(QUrl const&)> hand_over, QObject* parent)
    : QWebEnginePage(shared_profile(), parent), _hand_over(std::move(hand_over))
  {
    // No identity: no URL at all is allowed.
    setUrlRequestInterceptor(new request_interceptor_t(QString(), this));
    // A window asked for with nothing to load never navigates.
    QTimer::singleShot(link_catcher_life_ms, this, &QObject::deleteLater);
  }

protected:
  bool acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame) override
  {
    if(is_main_frame && type == NavigationTypeLinkClicked && !_handed_over) {
      _handed_over = true;
      _hand_over(url);
    }
    QTimer::singleShot(0, this, &QObject::deleteLater);
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, QString const&, int, QString const&) override {}

private:
  static constexpr int link_catcher_life_ms = 10000;
  std::function<void(QUrl const&)> _hand_over;
  bool _handed_over = false;
};

[[noreturn]] void fatal(char const* message)
{
  std::fprintf(stderr, "Fatal: %s\n", message);
  std::abort();
}

} // namespace

void register_schemes()
{
  for(char const* name : { internal_scheme, cid_scheme, remote_scheme, blocked_remote_scheme }) {
    QWebEngineUrlScheme scheme(name);
    // Without a host every page would be an origin of its own and each load
    // a new site: the engine would start a renderer per view and per
    // document, and drop our scripts when a page changed renderer.
    bool const hosted = QByteArray(name) == internal_scheme;
    scheme.setSyntax(hosted ? QWebEngineUrlScheme::Syntax::Host : QWebEngineUrlScheme::Syntax::Path);
    if(hosted)
      scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
}

QByteArray chromium_flags_with_renderer_limit(QByteArray const& flags)
{
  QByteArray out = flags.trimmed();
  auto const add = [&out](QByteArray const& flag) { out = out.isEmpty() ? flag : out + ' ' + flag; };
  // Any process model the user chose is theirs.
  if(!out.contains("--process-per-") && !out.contains("--single-process") && !out.contains("--site-per-process"))
    add("--process-per-site");
  if(!out.contains("--renderer-process-limit"))
    add("--renderer-process-limit=" + QByteArray::number(renderer_process_limit));
  // Views sharing a renderer would otherwise share its memory cache: a page
  // naming another view's private URL would get that view's copy without a
  // request, past its own interceptor. Joined to the user's feature list,
  // since only the last list counts.
  QByteArray const feature = "ScopeMemoryCachePerContext";
  qsizetype const features = out.indexOf("--enable-features=");
  if(features < 0)
    add("--enable-features=" + feature);
  else if(!out.contains(feature)) {
    qsizetype const end = out.indexOf(' ', features);
    out.insert(end < 0 ? out.size() : end, ',' + feature);
  }
  return out;
}

void prepare_engine()
{
  register_schemes();
  QByteArray const flags = chromium_flags_with_renderer_limit(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

QWebEngineProfile* shared_profile()
{
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile(); // off the record: nothing written to disk
    p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    p->setSpellCheckEnabled(false);
    auto* handler = new scheme_handler_t(p);
    for(char const* name : { internal_scheme, cid_scheme, remote_scheme, blocked_remote_scheme })
      p->installUrlSchemeHandler(name, handler);
    QWebEngineSettings* s = p->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false); // the page's own scripts
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    s->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    s->setAttribute(QWebEngineSettings::LinksIncludedInFocusChain, true);
    return p;
  }();
  return profile;
}

request_interceptor_t::request_interceptor_t(QString view_id, QObject* parent)
  : QWebEngineUrlRequestInterceptor(parent), _view_id(std::move(view_id))
{
}

void request_interceptor_t::interceptRequest(QWebEngineUrlRequestInfo& info)
{
  if(!is_request_allowed(info.requestUrl(), _view_id)) {
    info.block(true);
    ++_refused;
    return;
  }
  // Set here, after whatever the page asked for: the handler serves the
  // request from this view's owner alone.
  info.setHttpHeader(view_header, _view_id.toLatin1());
}

VezWebPage::VezWebPage(QString view_id, QObject* parent)
  : QWebEnginePage(shared_profile(), parent), _view_id(std::move(view_id))
{
  // Before any load: the page asks the interceptor for every request.
  setUrlRequestInterceptor(new request_interceptor_t(_view_id, this));
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](QUrl const& origin, Feature feature) {
    setFeaturePermission(origin, feature, PermissionDeniedByUser);
  });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this, [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this, [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::lifecycleStateChanged, this, [this](LifecycleState state) {
    if(state == LifecycleState::Discarded)
      _coming_back = true;
  });
  connect(this, &QWebEnginePage::loadFinished, this, [this] {
    if(lifecycleState() == LifecycleState::Active)
      _coming_back = false;
  });
  connect(this, &QWebEnginePage::quotaRequested, this, [](QWebEngineQuotaRequest request) { request.reject(); });
  // Only what the user opened: a window asked for by a script (our own
  // world's) gets nothing and stays closed.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    if(!request.isUserInitiated())
      return;
    QPointer<VezWebPage> self(this);
    request.openIn(new link_catcher_t([self](QUrl const& url) {
      if(self)
        Q_EMIT self->link_clicked(url, true);
    }, this));
  });

  // Before the markup of every document, frames too: name lookups stay off.
  QWebEngineScript lookups;
  lookups.setName(QStringLiteral("noNameLookups.js"));
  lookups.setSourceCode(script_text(lookups.name()));
  lookups.setInjectionPoint(QWebEngineScript::DocumentCreation);
  lookups.setWorldId(QWebEngineScript::ApplicationWorld);
  lookups.setRunsOnSubFrames(true);
  scripts().insert(lookups);
  // Our scripts, in the isolated application world, main frame only.
  for(QString const name : { QStringLiteral("updateHeight.js"), QStringLiteral("selectionMessageHandler.js") }) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(script_text(name));
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    scripts().insert(script);
  }
}

void VezWebPage::setUrlRequestInterceptor(QWebEngineUrlRequestInterceptor* interceptor)
{
  auto* ours = qobject_cast<request_interceptor_t*>(interceptor);
  _interceptor = ours && ours->view_id() == _view_id ? ours : nullptr;
  QWebEnginePage::setUrlRequestInterceptor(interceptor);
}

bool VezWebPage::acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame)
{
  if(!is_main_frame)
    return false;
  // A discarded page coming back reloads its own URL, which is ours.
  if(type == NavigationTypeReload || type == NavigationTypeBackForward)
    return _coming_back && !_page_url.isEmpty() && url == _page_url;
  if(type == NavigationTypeLinkClicked) {
    // An in-page anchor of our own page scrolls; anything else is the owner's.
    QUrl without_fragment = url;
    without_fragment.setFragment(QString());
    if(without_fragment == _page_url && url.hasFragment())
      return true;
    Q_EMIT link_clicked(url, true);
    return false;
  }
  // Only the exact page URL, as our own load; never a form, reload, redirect
  // (meta refresh) or history step.
  return (type == NavigationTypeTyped || type == NavigationTypeOther) && !_page_url.isEmpty() && url == _page_url;
}

VezWebView::VezWebView(QWidget* parent)
  : QWebEngineView(parent)
  , _queue([this](QString const& script, vez::toolkit::web_eval_queue_t::done_t done) {
    // The queue holds itself weakly; the page outlives no view. A discarded
    // page runs nothing and never answers: the script ends with no result.
    if(is_discarded()) {
      QTimer::singleShot(0, this, [done = std::move(done)] { done(QVariant(), false); });
      return;
    }
    _page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [done = std::move(done)](QVariant const& result) { done(result, false); });
  })
{
  live_views().insert(this);
  _page = new VezWebPage(QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(), this);
  setPage(_page);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setAccessibleName(tr("Message content"));
  setFocusPolicy(Qt::StrongFocus);
  connect(_page, &VezWebPage::link_clicked, this, &VezWebView::link_clicked);
  connect(_page, &VezWebPage::link_clicked, this, [this] { handle_hovered_values(QVariant()); });
  // The engine reports the link under the pointer as text the page chose.
  connect(_page, &QWebEnginePage::linkHovered, this, &VezWebView::hovered_link_changed);
  connect(_page, &QWebEnginePage::loadFinished, this, &VezWebView::did_finish_load);
  connect(_page, &QWebEnginePage::lifecycleStateChanged, this, &VezWebView::did_change_lifecycle_state);
  // Every message view lives in one renderer: when it dies, each loads its
  // message again (into a new one) instead of staying blank.
  connect(_page, &QWebEnginePage::renderProcessTerminated, this, [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
    if(status != QWebEnginePage::NormalTerminationStatus)
      QTimer::singleShot(0, this, [this] { reload_after_crash(); });
  });
  _defaults = new VezUserDefaults(this);
  _defaults->observe("KsMessagesWebViewMinimumFontSize");
  connect(_defaults, &VezUserDefaults::changed, this, [this](QString const& key) {
    if(key == QLatin1String("KsMessagesWebViewMinimumFontSize"))
      apply_minimum_font_size();
  });
  apply_minimum_font_size();
  register_command("copySelectionToFindPboard:", { [this] { copy_selection_to_find_pasteboard(); }, {}, {}, {} });
  register_command("copySelectionToReplacePboard:", { [this] { copy_selection_to_replace_pasteboard(); }, {}, {}, {} });
  // The engine tells us that the selection changed; the page's script then
  // says what it is.
  connect(_page, &QWebEnginePage::selectionChanged, this, [this] {
    if(!_has_displayed || !_displays_content)
      return;
    ordered_evaluate(QStringLiteral("selectionMessageHandler"), QStringLiteral("kestrionSelectionReport()"), [this](QVariant const& body) { handle_selection_report(body); });
  });
}

VezWebView::~VezWebView()
{
  live_views().remove(this);
  registry().pages.remove(view_id());
  registry().resolvers.remove(view_id());
}

void VezWebView::set_resource_resolver(resource_resolver_t resolver)
{
  registry().resolvers.insert(view_id(), std::move(resolver));
}

void VezWebView::load_html(QString const& html)
{
  // The message is kept once, as the bytes the handler serves (a discarded
  // page loads them again); the view keeps no copy of its own.
  QByteArray bytes = html.toUtf8();
  if(skip_load_if_unchanged && _has_displayed && (_page_waits ? _waiting_page : registry().pages.value(view_id()).text()) == bytes)
    return;
  // Without our interceptor (or with another page put in ours' place) the
  // page could fetch whatever the markup names.
  if(!_page->interceptor() || page() != _page)
    fatal("Using the web view with no request interceptor");
  // A discarded page is made active first, or the engine would not load.
  if(is_discarded())
    _page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  ++_generation;
  _queue.new_generation();
  _ready_for_display = false;
  _js_code_loaded = false; // the search code lives with the page
  _displays_content = !bytes.isEmpty();
  _has_displayed = true;
  _entered_site = true;
  _loading = true;
  // Two loads in flight at once end with one report; the message waits for
  // the empty page to be in.
  if(_entering_site) {
    _waiting_page = std::move(bytes);
    _page_waits = true;
    return;
  }
  start_load(std::move(bytes));
}

void VezWebView::load_empty_page_when_quiet()
{
  auto* timer = new QTimer(this);
  timer->setInterval(quiet_check_ms);
  QElapsedTimer waited;
  waited.start();
  connect(timer, &QTimer::timeout, this, [this, timer, waited] {
    bool const busy = std::any_of(live_views().cbegin(), live_views().cend(), [](VezWebView const* view) { return view->_loading && view->isVisible(); });
    if(busy && waited.elapsed() < longest_quiet_wait_ms)
      return;
    timer->stop();
    timer->deleteLater();
    if(!_entered_site)
      load_html(QString());
  });
  timer->start();
}

void VezWebView::start_load(QByteArray bytes)
{
  QUrl const url = page_url_for(view_id(), _generation);
  registry().pages.insert(view_id(), { url, std::move(bytes), false });
  _page->set_page_url(url);
  _page->load(url);
}

void VezWebView::enter_message_site()
{
  // Shown and left without a message, the engine would start the page in a
  // renderer of its own for its blank document and keep it there: an empty
  // page of ours, before that renderer is up, puts it into the message
  // views' shared renderer.
  if(_entered_site)
    return;
  _entered_site = true;
  _entering_site = true;
  QUrl const url = page_url_for(view_id(), 0);
  registry().pages.insert(view_id(), { url, QByteArray(), false });
  _page->set_page_url(url);
  _page->load(url);
}

void VezWebView::reset_view()
{
  if(_has_displayed && _displays_content)
    load_html(QString());
  _has_displayed = false;
  _displays_content = false;
  _number_of_references = 0;
  _selected_html.reset();
  _selected_markdown.reset();
  _recently_selected_plain_text.reset();
}

void VezWebView::hideEvent(QHideEvent* event)
{
  QWebEngineView::hideEvent(event);
  // A minimised window comes back as it was; only the owner's hiding rests.
  if(!event->spontaneous()) {
    _hidden_by_owner = true;
    QTimer::singleShot(0, this, [this] { discard_if_hidden(); });
  }
}

void VezWebView::showEvent(QShowEvent* event)
{
  QWebEngineView::showEvent(event);
  // Not at once: a message loaded right after showing enters by itself.
  if(!_entered_site)
    QTimer::singleShot(0, this, [this] { enter_message_site(); });
  if(!event->spontaneous())
    _hidden_by_owner = false;
}

void VezWebView::discard_if_hidden()
{
  // Only a page that was loaded and measured: its height must stay known, and
  // an empty page (a pooled view) is kept ready for its next message.
  if(!discard_when_hidden || _kept_awake || !_hidden_by_owner || _searching || isVisible() || _page->isVisible() || _loading || !_ready_for_display || !_displays_content)
    return;
  if(_page->lifecycleState() == QWebEnginePage::LifecycleState::Discarded)
    return;
  _page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
  if(auto it = registry().pages.find(view_id()); it != registry().pages.end())
    it->compress();
}

void VezWebView::keep_page_awake(bool awake)
{
  _kept_awake = awake;
  if(!awake)
    discard_if_hidden();
  else if(is_discarded())
    _page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
}

void VezWebView::did_change_lifecycle_state(QWebEnginePage::LifecycleState state)
{
  if(state != QWebEnginePage::LifecycleState::Active || !_displays_content)
    return;
  // The engine loads the discarded page again from our handler: answers of
  // the old document are dropped and the view is loading until measured.
  _restoring = true;
  _queue.new_generation();
  _ready_for_display = false;
  _js_code_loaded = false;
  _loading = true;
}

void VezWebView::reload_after_crash()
{
  // A resting page loads again when it wakes; one never loaded has nothing.
  if(!_has_displayed || is_discarded())
    return;
  _entering_site = false;
  QByteArray bytes;
  if(_page_waits)
    bytes = std::exchange(_waiting_page, QByteArray());
  else if(auto const it = registry().pages.constFind(view_id()); it != registry().pages.cend())
    bytes = it->text();
  _page_waits = false;
  _restoring = true;
  _queue.new_generation();
  _ready_for_display = false;
  _js_code_loaded = false;
  _loading = true;
  ++_generation; // a new address: the same one would be a reload
  start_load(std::move(bytes));
}

void VezWebView::did_finish_load(bool)
{
  if(_entering_site) {
    _entering_site = false;
    if(_page_waits) {
      _page_waits = false;
      start_load(std::exchange(_waiting_page, QByteArray()));
    }
    return;
  }
  if(!_loading)
    return;
  _loading = false;
  if(_restoring) {
    _restoring = false;
    for(QString const* script : { &_font_script, &_zoom_script })
      if(!script->isEmpty())
        ordered_evaluate(script == &_font_script ? QStringLiteral("changeFont") : QStringLiteral("changeZoomFactor"), *script, {});
  }
  measure_after_load();
  index_references();
  Q_EMIT did_update_layout();
}

void VezWebView::measure_after_load()
{
  // The engine now and then leaves a new document without the scripts it
  // should have put in when the document was ready (seen after the renderer
  // died and the views loaded again): the view would never report its
  // height, so they are put in by hand and the page is measured again.
  QString const guarded = QStringLiteral("typeof updateHeight === 'function' ? updateHeight() : null");
  ordered_evaluate(QStringLiteral("updateHeight (VezWebView)"), guarded, [this](QVariant const& result) {
    if(!result.toList().isEmpty() || is_discarded()) {
      report_height(result);
      return;
    }
    for(QString const& name : { QStringLiteral("updateHeight.js"), QStringLiteral("selectionMessageHandler.js") })
      evaluate(QStringLiteral("injectScript"), script_text(name), {});
    ordered_evaluate(QStringLiteral("updateHeight (VezWebView)"), QStringLiteral("updateHeight();"), [this](QVariant const& again) { report_height(again); });
  });
}

void VezWebView::index_references()
{
  evaluate(QStringLiteral("indexReferences"), QStringLiteral("document.querySelectorAll('[href]').length"), [this](QVariant const& result) {
    bool ok = false;
    qulonglong const count = result.toULongLong(&ok);
    if(ok)
      _number_of_references = count;
  });
}

void VezWebView::update_height()
{
  if(_has_displayed && !_loading)
    ordered_evaluate(QStringLiteral("updateHeight (VezWebView)"), QStringLiteral("updateHeight();"), [this](QVariant const& r) { report_height(r); });
}

void VezWebView::submit_height_change()
{
  if(!_has_new_height)
    return;
  _has_new_height = false;
  apply_height();
}

void VezWebView::apply_height()
{
  _applied_height = _height;
  updateGeometry();
}

void VezWebView::apply_minimum_font_size()
{
  std::optional<std::string> const text = vez::defaults::get_string("KsMessagesWebViewMinimumFontSize");
  double const size = text ? std::strtod(text->c_str(), nullptr) : 0;
  if(size > 0)
    _page->settings()->setFontSize(QWebEngineSettings::MinimumFontSize, int(std::lround(size)));
  if(_has_displayed && !_loading)
    ordered_evaluate(QStringLiteral("updateHeight (VezWebView)"), QStringLiteral("updateHeight();"), [this](QVariant const& r) { report_height(r); });
}

void VezWebView::set_font_defaults_identifier(std::string key)
{
  delete _font_watcher;
  _font_watcher = nullptr;
  _font_defaults_identifier = std::move(key);
  if(_font_defaults_identifier.empty())
    return;
  _font_watcher = new VezFontTargetWatcher(*this, this, [this] { apply_user_font(); });
}

std::optional<QFont> VezWebView::default_font() const
{
  if(_font_defaults_identifier == "KsMessageViewFixedFont")
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
  return std::nullopt;
}

void VezWebView::apply_user_font()
{
  QFont const font = VezFontManager::font_for_target(*this);
  update_font(font.family(), font.pointSizeF(), _font_defaults_identifier == "KsMessageViewFixedFont");
}

void VezWebView::report_height(QVariant const& value)
{
  QVariantList const list = value.toList();
  if(list.size() > 1)
    _caret = vez::toolkit::web_view_caret(list[1]);
  if(!list.isEmpty()) {
    double const height = vez::toolkit::web_view_height(list[0].toDouble(), minimum_height());
    if(height != _height) {
      _height = height;
      if(coalesce_height_changes)
        _has_new_height = true;
      else
        apply_height();
      Q_EMIT height_changed(height);
    }
    if(!_loading && !_ready_for_display) {
      _ready_for_display = true;
      Q_EMIT finished_loading();
      if(_hidden_by_owner)
        QTimer::singleShot(0, this, [this] { discard_if_hidden(); });
    }
  }
}

QSize VezWebView::sizeHint() const
{
  if(always_full_size)
    return QSize(QWebEngineView::sizeHint().width(), int(std::max(minimum_height(), _applied_height)));
  return QWebEngineView::sizeHint();
}

void VezWebView::ordered_evaluate(QString const& identifier, QString const& script, completion_t completion)
{
  _queue.ordered_evaluate(identifier, script, [completion = std::move(completion)](QVariant const& result, bool) {
    if(completion)
      completion(result);
  });
}

void VezWebView::evaluate(QString const& identifier, QString const& script, completion_t completion)
{
  _queue.safe_evaluate(identifier, script, [completion = std::move(completion)](QVariant const& result, bool) {
    if(completion)
      completion(result);
  });
}

bool VezWebView::keeps_menu_action(QWebEnginePage::WebAction action, QUrl const& image_url)
{
  switch(action) {
  case QWebEnginePage::OpenLinkInThisWindow: // replaced by our "Open Link"
  case QWebEnginePage::OpenLinkInNewWindow:
  case QWebEnginePage::OpenLinkInNewTab:
  case QWebEnginePage::OpenLinkInNewBackgroundTab:
  case QWebEnginePage::Reload:
  case QWebEnginePage::ReloadAndBypassCache:
  case QWebEnginePage::Back:
  case QWebEnginePage::Forward:
  case QWebEnginePage::Stop:
  case QWebEnginePage::ViewSource:
  case QWebEnginePage::SavePage:
  case QWebEnginePage::DownloadLinkToDisk:
  case QWebEnginePage::DownloadImageToDisk:
  case QWebEnginePage::DownloadMediaToDisk:
  case QWebEnginePage::InspectElement:
  case QWebEnginePage::CopyImageUrlToClipboard:
  case QWebEnginePage::CopyMediaUrlToClipboard:
  case QWebEnginePage::ToggleMediaControls:
  case QWebEnginePage::ToggleMediaLoop:
  case QWebEnginePage::ToggleMediaPlayPause:
  case QWebEnginePage::ToggleMediaMute:
    return false;
  case QWebEnginePage::CopyImageToClipboard:
    return image_url.isValid() && !image_url.scheme().startsWith(QLatin1String("block-"));
  default:
    return true;
  }
}

void VezWebView::contextMenuEvent(QContextMenuEvent* event)
{
  QWebEngineContextMenuRequest* request = lastContextMenuRequest();
  QMenu* menu = createStandardContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setAccessibleName(tr("Message content menu"));
  QUrl const link = request ? request->linkUrl() : QUrl();
  QUrl const image = request && request->mediaType() == QWebEngineContextMenuRequest::MediaTypeImage ? request->mediaUrl() : QUrl();
  for(int a = 0; a < QWebEnginePage::WebActionCount; ++a) {
    auto const action = QWebEnginePage::WebAction(a);
    if(!keeps_menu_action(action, image))
      menu->removeAction(_page->action(action));
  }
  if(link.isValid()) {
    QAction* open = new QAction(tr("Open Link"), menu);
    connect(open, &QAction::triggered, this, [this, link] { Q_EMIT link_clicked(link, true); });
    menu->insertAction(menu->actions().value(0), open);
  }
  // Separators left at either end or doubled by the removals go too.
  QAction* previous = nullptr;
  for(QAction* action : menu->actions()) {
    if(action->isSeparator() && (!previous || previous->isSeparator()))
      menu->removeAction(action);
    else
      previous = action;
  }
  if(previous && previous->isSeparator())
    menu->removeAction(previous);
  if(menu->actions().isEmpty()) {
    delete menu;
    return;
  }
  menu->popup(event->globalPos());
}

void VezWebView::update_font(QString const& family, double point_size, bool fixed_pitch_view)
{
  if(family.isEmpty() || !(point_size > 0))
    return;
  QString const target = fixed_pitch_view ? QStringLiteral("document.getElementsByTagName('code')[0]") : QStringLiteral("document.body");
  QString const script = QStringLiteral("var element = %1; if(element) { element.style.fontFamily = '%2'; element.style.fontSize = '%3pt'; }")
    .arg(target, escaped_for_javascript(family), QString::number(point_size * 72.0 / 96.0, 'f', 6));
  _font_script = script;
  ordered_evaluate(QStringLiteral("changeFont"), script, [this](QVariant const&) { ordered_evaluate(QStringLiteral("updateHeight (VezWebView)"), QStringLiteral("updateHeight();"), [this](QVariant const& r) { report_height(r); }); });
}

void VezWebView::update_zoom(double factor)
{
  _zoom_script = QStringLiteral("document.body.style.zoom = %1;").arg(QString::number(factor, 'f', 1));
  ordered_evaluate(QStringLiteral("changeZoomFactor"), _zoom_script, [this](QVariant const&) {
    ordered_evaluate(QStringLiteral("updateHeight (VezWebView)"), QStringLiteral("updateHeight();"), [this](QVariant const& r) { report_height(r); });
  });
}

} // namespace vez::web
