#include "script_runner.h"

#include "engine_sandbox.h"
#include "web_view.h"

#include <toolkit/script_controller.h>

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineCore/QWebEngineUrlRequestInfo>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>

#include <csignal>
#include <cstdio>
#include <memory>

namespace vez::web {

namespace {

using vez::toolkit::script_controller_t;

// Refuses every request but those whose whole URL the filter matches.
class filter_interceptor_t : public QWebEngineUrlRequestInterceptor {
public:
  filter_interceptor_t(QString const& filter, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent)
  {
    if(!filter.isEmpty())
      _filter = QRegularExpression(QRegularExpression::anchoredPattern(filter));
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override
  {
    QString const url = info.requestUrl().toString(QUrl::FullyEncoded);
    if(!_filter || !_filter->isValid() || !_filter->match(url).hasMatch())
      info.block(true);
  }

private:
  std::optional<QRegularExpression> _filter;
};

QString json_literal(QVariant const& value)
{
  QJsonValue const json = QJsonValue::fromVariant(value);
  if(json.isString())
    return QString::fromUtf8(QJsonDocument(QJsonArray{ json }).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
  return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

// Collects the script's messages from its page while the controller awaits
// any, one collection at a time: the next starts an interval after the last
// one answered. The renderer of a hidden page may be slow to answer (busy
// with the script, shared with other pages, given little processor time), and
// a collection started on a fixed beat would queue up there without bound,
// in front of the script's own work and of every other page in that renderer.
class message_poll_t : public QObject {
public:
  message_poll_t(QWebEnginePage* page, std::weak_ptr<script_controller_t> controller)
    : QObject(page), _page(page), _controller(std::move(controller))
  {
    _timer.setSingleShot(true);
    _timer.setInterval(interval_ms);
    connect(&_timer, &QTimer::timeout, this, [this] { collect(); });
  }
  // Collects until the controller awaits nothing more.
  void start()
  {
    if(!_closed && !_in_flight && !_timer.isActive())
      _timer.start();
  }
  // The engine is going: answers still on their way are dropped.
  void close()
  {
    _closed = true;
    _timer.stop();
  }
  script_collections_t const& collections() const { return _collections; }

private:
  static constexpr int interval_ms = 15;
  void collect()
  {
    if(_closed)
      return;
    _in_flight = true;
    ++_collections.started;
    ++_collections.waiting;
    _page->runJavaScript(QStringLiteral("(function() { var m = window.__ks_messages || []; window.__ks_messages = []; return m; })()"),
      QWebEngineScript::ApplicationWorld, [self = QPointer<message_poll_t>(this)](QVariant const& messages) {
        if(self)
          self->collected(messages);
      });
  }
  void collected(QVariant const& messages)
  {
    _in_flight = false;
    --_collections.waiting;
    auto controller = _controller.lock();
    if(_closed || !controller)
      return;
    for(QVariant const& message : messages.toList())
      controller->state_message(message);
    if(controller->awaits_messages())
      start();
  }

  QWebEnginePage* _page; // our parent
  std::weak_ptr<script_controller_t> _controller;
  QTimer _timer;
  bool _in_flight = false;
  bool _closed = false;
  script_collections_t _collections;
};

// The page side of a controller: a hidden page, the script's messages
// collected in our world while anything waits for them.
class page_engine_t : public script_controller_t::engine_t {
public:
  page_engine_t(script_controller_t& controller, QString const& filter)
    : _controller(controller.weak_from_this())
  {
    _page = new QWebEnginePage(shared_profile());
    _page->setUrlRequestInterceptor(new filter_interceptor_t(filter, _page));
    // Timers and promises of the script need scripting on; the page itself is
    // the empty document and holds no script of its own.
    _page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    QObject::connect(_page, &QWebEnginePage::renderProcessTerminated, _page, [weak = _controller](QWebEnginePage::RenderProcessTerminationStatus, int) {
      // Not from inside the page's own signal: the controller replaces it.
      QTimer::singleShot(0, [weak] {
        if(auto controller = weak.lock())
          controller->engine_crashed();
      });
    });
    // The poll belongs to the page and touches only it and the controller,
    // so a page that outlives this engine for a moment is harmless.
    _poll = new message_poll_t(_page, _controller);
  }
  ~page_engine_t() override
  {
    _poll->close();
    _page->deleteLater();
  }

  void load(QString const& script, std::function<void(QString const&)> done) override
  {
    QString const source = QStringLiteral(
      "(function() {\n"
      "  window.__ks_messages = [];\n"
      "  var post = function(m) { window.__ks_messages.push(m); };\n"
      "  window.webkit = { messageHandlers: { stateHandler: { postMessage: post } } };\n"
      "  try {\n"
      "    var AsyncFunction = Object.getPrototypeOf(async function() {}).constructor;\n"
      "    new AsyncFunction(%1)().catch(function(e) { post({ type: 'error', message: String(e) }); });\n"
      "  } catch(e) { post({ type: 'error', message: String(e) }); }\n"
      "  return true;\n"
      "})()").arg(json_literal(script));
    QObject::connect(_page, &QWebEnginePage::loadFinished, _page, [this, source, done](bool) {
      _page->runJavaScript(source, QWebEngineScript::ApplicationWorld, [done](QVariant const& r) {
        if(r.toBool() != true)
          done(QStringLiteral("the page did not run the script"));
      });
      _poll->start();
    }, Qt::SingleShotConnection);
    _page->load(QUrl(QStringLiteral("about:blank")));
  }

  void perform(QVariant const& input, std::function<void(QVariant const&, QString const&)> done) override
  {
    QString const call = QStringLiteral(
      "(function(x) {\n"
      "  var post = window.webkit.messageHandlers.stateHandler.postMessage;\n"
      "  try {\n"
      "    Promise.resolve(ks_perform_action(x)).then(function(r) {\n"
      "      if(r !== null && r !== undefined) post({ type: 'result', result: String(r) });\n"
      "    }, function(e) { post({ type: 'error', message: String(e) }); });\n"
      "  } catch(e) { post({ type: 'error', message: String(e) }); }\n"
      "  return null;\n"
      "})(%1)").arg(json_literal(input));
    // Answers, immediate or delayed, arrive as messages; `done` only sees a failed start.
    _page->runJavaScript(call, QWebEngineScript::ApplicationWorld, [](QVariant const&) {});
    _poll->start();
    Q_UNUSED(done);
  }

  QWebEnginePage* page() const { return _page; }
  message_poll_t const& poll() const { return *_poll; }

private:
  std::weak_ptr<script_controller_t> _controller;
  QWebEnginePage* _page = nullptr;
  message_poll_t* _poll = nullptr; // a child of the page
};

struct runner_entry_t {
  std::shared_ptr<script_controller_t> controller;
  page_engine_t* engine = nullptr; // owned by the controller
};

QHash<QString, runner_entry_t>& controllers()
{
  static auto* shared = new QHash<QString, runner_entry_t>;
  return *shared;
}

} // namespace

void run_javascript(QString const& identifier, QString const& script_path, QString const& filter, QVariant const& input, script_completion_t completion)
{
  if(!pages_allowed()) {
    QTimer::singleShot(0, [completion = std::move(completion)] {
      if(completion)
        completion(false, QString());
    });
    return;
  }
  auto it = controllers().find(identifier);
  if(it == controllers().end()) {
    std::optional<QString> script;
    QFile file(script_path);
    if(file.open(QIODevice::ReadOnly))
      script = QString::fromUtf8(file.readAll());
    else
      std::fprintf(stderr, "Warning: Failed to load file (%s): %s\n", qPrintable(script_path), qPrintable(file.errorString()));
    it = controllers().insert(identifier, {});
    it->controller = script_controller_t::make(identifier, std::move(script), [identifier, filter](script_controller_t& controller) {
      auto engine = std::make_unique<page_engine_t>(controller, filter);
      controllers()[identifier].engine = engine.get();
      return engine;
    });
  }
  it->controller->perform(input, std::move(completion));
}

bool kill_script_renderer_for_testing(QString const& identifier)
{
  auto const it = controllers().constFind(identifier);
  if(it == controllers().cend() || !it->engine)
    return false;
  qint64 const pid = it->engine->page()->renderProcessPid();
  return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
}

bool script_request_running_for_testing(QString const& identifier)
{
  auto const it = controllers().constFind(identifier);
  return it != controllers().cend() && it->controller->is_initialized() && it->controller->queued() > 0;
}

script_collections_t script_collections_for_testing(QString const& identifier)
{
  auto const it = controllers().constFind(identifier);
  return it != controllers().cend() && it->engine ? it->engine->poll().collections() : script_collections_t{};
}

} // namespace vez::web
