// First paint and memory of message web views: 1, 10 and 30 views of a 1 MB
// HTML message, with the renderer processes capped (--renderer-process-limit),
// beside the peer, the engine's own view fed the same HTML through setHtml on
// its default profile (no interceptor, no scheme handler).
// Not a test; run from build/release/bench: web_view_bench [limit].
#include <web/web_view.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

long rss_kib(qint64 pid)
{
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if(!file.open(QIODevice::ReadOnly))
    return 0;
  for(QByteArray const& line : file.readAll().split('\n'))
    if(line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}

QString message_html()
{
  QString html = QStringLiteral("<!DOCTYPE html><html><body style='font-family:sans-serif'>");
  int n = 0;
  while(html.size() < 1024 * 1024)
    html += QStringLiteral("<p>Paragraph %1 of the message, with <b>some</b> <a href='https://example.com/%1'>links</a> and text to lay out over the width.</p>").arg(++n);
  return html + QStringLiteral("</body></html>");
}

bool wait(QApplication& app, std::function<bool()> const& done, int ms)
{
  QElapsedTimer t;
  t.start();
  while(!done() && t.elapsed() < ms)
    app.processEvents(QEventLoop::AllEvents, 5);
  return done();
}

struct result_t {
  double median_ms = 0, max_ms = 0;
  long memory_kib = 0;
};

template<typename view_t, typename load_t>
result_t run(QApplication& app, int count, load_t load)
{
  QString const html = message_html();
  std::vector<std::unique_ptr<view_t>> views;
  std::vector<double> times;
  for(int i = 0; i < count; ++i) {
    auto view = std::make_unique<view_t>();
    view->resize(800, 600);
    view->show();
    bool finished = false;
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
    QElapsedTimer t;
    t.start();
    // Unique text per view, so no cache serves it.
    load(*view, html + QStringLiteral("<p>%1</p>").arg(i));
    wait(app, [&] { return finished; }, 60000);
    times.push_back(t.nsecsElapsed() / 1e6);
    views.push_back(std::move(view));
  }
  wait(app, [] { return false; }, 500);
  QSet<qint64> pids;
  long memory = rss_kib(QCoreApplication::applicationPid());
  for(auto const& view : views)
    if(qint64 const pid = view->page()->renderProcessPid(); pid > 0 && !pids.contains(pid)) {
      pids.insert(pid);
      memory += rss_kib(pid);
    }
  std::sort(times.begin(), times.end());
  return { times[times.size() / 2], times.back(), memory };
}

} // namespace

int main(int argc, char** argv)
{
  QByteArray const limit = argc > 1 ? QByteArray(argv[1]) : QByteArray("4");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", ("--disable-gpu --renderer-process-limit=" + limit).constData(), 1);
  vez::web::register_schemes();
  QApplication app(argc, argv);
  std::printf("views | ours: median / max load-to-finished ms, RSS MiB | peer (setHtml): median / max ms, RSS MiB | ratio median\n");
  for(int count : { 1, 10, 30 }) {
    result_t const ours = run<vez::web::VezWebView>(app, count, [](vez::web::VezWebView& v, QString const& h) { v.load_html(h); });
    result_t const peer = run<QWebEngineView>(app, count, [](QWebEngineView& v, QString const& h) { v.setHtml(h); });
    std::printf("%d | %.0f / %.0f, %.0f | %.0f / %.0f, %.0f | %.2f\n", count, ours.median_ms, ours.max_ms, ours.memory_kib / 1024.0,
      peer.median_ms, peer.max_ms, peer.memory_kib / 1024.0, ours.median_ms / peer.median_ms);
    std::fflush(stdout);
  }
  return 0;
}
