#include "script_runner.h"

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

// The page side of a controller: a hidden page, the script's messages
// collected in our world and drained while anything waits for them.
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
    // The timer belongs to the page and touches only it and the controller,
    // so a page that outlives this engine for a moment is harmless.
    _poll = new QTimer(_page);
    _poll->setInterval(15);
    QObject::connect(_poll, &QTimer::timeout, _page, [page = QPointer<QWebEnginePage>(_page), poll = QPointer<QTimer>(_poll), weak = _controller] { drain(page, poll, weak); });
  }
  ~page_engine_t() override
  {
    _poll->stop();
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

private:
  // Hands the script's messages to the controller; stops polling once the
  // controller waits for nothing (initialised, no request queued).
  static void drain(QPointer<QWebEnginePage> page, QPointer<QTimer> poll, std::weak_ptr<script_controller_t> weak)
  {
    if(!page)
      return;
    page->runJavaScript(QStringLiteral("(function() { var m = window.__ks_messages || []; window.__ks_messages = []; return m; })()"),
      QWebEngineScript::ApplicationWorld, [weak, page, poll](QVariant const& messages) {
        auto controller = weak.lock();
        if(!controller || !page)
          return;
        for(QVariant const& message : messages.toList())
          controller->state_message(message);
        if(poll && controller->is_initialized() && controller->queued() == 0)
          poll->stop();
      });
  }

  std::weak_ptr<script_controller_t> _controller;
  QWebEnginePage* _page = nullptr;
  QTimer* _poll = nullptr;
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

} // namespace vez::web
