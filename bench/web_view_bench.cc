// First paint and memory of message web views: 1, 10 and 30 views of a 1 MB
// HTML message under the program's renderer limit (or the one given), beside
// the peer, the engine's own view fed the same HTML through setHtml on its
// default profile (no interceptor, no scheme handler).
// First paint is the page's own paint timing ("first-paint", else
// "first-contentful-paint"), taken against the wall clock at the load call.
// The views sit in one window, as a viewer's do (a window of its own would
// give each view a backing store of its own: 1.8 MiB at 800 x 600).
// Not a test; run from build/release/bench: web_view_bench [limit|0] [hide]
// [views] [pool] [ours] ("ours": no peer rounds, its figures print as 0;
// "hide": each view is hidden when the next one opens; a
// number of views runs only that many, in a process of its own, so that
// memory given back by an earlier round cannot hide the growth of this one;
// "pool": our views are message views from the view cache's pool, as the
// viewer takes them). Each view's first paint and renderer process id go to
// stderr in load order.
#include <toolkit/view_cache.h>
#include <web/message_web_view.h>
#include <web/web_view.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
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

// Runs the event loop until `done` or `ms` pass. The loop sleeps while it
// has nothing to do, as the program's does (a loop that spins would take a
// core from the renderer on a busy machine); a tick every 2 ms looks again.
bool wait(QApplication& app, std::function<bool()> const& done, int ms)
{
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(2);
  while(!done() && t.elapsed() < ms)
    app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return done();
}

struct result_t {
  double median_ms = 0, max_ms = 0;   // load call to load finished
  double paint_median_ms = 0, paint_max_ms = 0; // load call to first paint
  long memory_kib = 0;
  std::vector<long> memory_steps;      // RSS after each added view
  std::vector<long> process_steps;     // of this process alone
  std::vector<double> paints_in_order; // first paint per view, as loaded
  std::vector<qint64> renderer_pids;   // the renderer each view loaded in
  // Per view, ms from the load call: navigation start, first byte, last
  // byte, parsing done, first paint, load event end, first contentful paint
  // (-1 where unknown).
  std::vector<std::vector<double>> phases;
};

// Milliseconds since the epoch of the page's first paint; 0 when the page
// has none yet. `phases` gets the document's own navigation timing, in ms
// since the epoch: navigation start, response start (first byte from the
// scheme handler), response end (last byte), parsing done (DOM
// interactive), load event end; then the first contentful paint (text
// painted, where the first paint may be a background alone).
double first_paint_epoch_ms(QApplication& app, QWebEnginePage* page, std::vector<double>* phases = nullptr)
{
  double out = 0;
  bool done = false;
  page->runJavaScript(QStringLiteral("(function() { let p = performance.getEntriesByName('first-paint')[0] || performance.getEntriesByName('first-contentful-paint')[0];"
                                     " let n = performance.getEntriesByType('navigation')[0]; let o = performance.timeOrigin;"
                                     " let c = performance.getEntriesByName('first-contentful-paint')[0];"
                                     " return [p ? o + p.startTime : 0].concat(n ? [o, o + n.responseStart, o + n.responseEnd, o + n.domInteractive, o + n.loadEventEnd, c ? o + c.startTime : 0] : []); })()"),
    QWebEngineScript::ApplicationWorld, [&](QVariant const& r) {
      QVariantList const list = r.toList();
      out = list.value(0).toDouble();
      if(phases) {
        phases->clear();
        for(int i = 1; i < list.size(); ++i)
          phases->push_back(list[i].toDouble());
      }
      done = true;
    });
  wait(app, [&] { return done; }, 10000);
  return out;
}

long total_rss(std::vector<QWebEnginePage*> const& pages)
{
  QSet<qint64> pids;
  long memory = rss_kib(QCoreApplication::applicationPid());
  for(QWebEnginePage* page : pages)
    if(qint64 const pid = page->renderProcessPid(); pid > 0 && !pids.contains(pid)) {
      pids.insert(pid);
      memory += rss_kib(pid);
    }
  return memory;
}

// With `hide_earlier` each view is hidden when the next one opens, as a
// viewer keeps the views of messages shown before; otherwise all stay shown.
template<typename view_t, typename load_t>
result_t run(QApplication& app, int count, load_t load, bool hide_earlier,
  std::function<std::unique_ptr<view_t>(QWidget*)> const& make = [](QWidget* parent) { return std::make_unique<view_t>(parent); })
{
  QString const html = message_html();
  QWidget window;
  window.resize(800, 600);
  window.show();
  std::vector<std::unique_ptr<view_t>> views;
  std::vector<QWebEnginePage*> pages;
  std::vector<double> times, paints;
  result_t result;
  for(int i = 0; i < count; ++i) {
    if(hide_earlier && !views.empty())
      views.back()->hide();
    std::unique_ptr<view_t> view = make(&window);
    view->resize(800, 600);
    view->show();
    bool finished = false;
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
    QElapsedTimer t;
    t.start();
    double const start_epoch = double(QDateTime::currentMSecsSinceEpoch());
    // Unique text per view, so no cache serves it.
    load(*view, html + QStringLiteral("<p>%1</p>").arg(i));
    wait(app, [&] { return finished; }, 60000);
    times.push_back(t.nsecsElapsed() / 1e6);
    double painted = 0;
    std::vector<double> phases;
    wait(app, [&] { return (painted = first_paint_epoch_ms(app, view->page(), &phases)) > 0; }, 5000);
    paints.push_back(painted > 0 ? painted - start_epoch : -1);
    std::vector<double> from_start;
    for(size_t k = 0; k < 6; ++k) {
      if(k == 4)
        from_start.push_back(paints.back());
      from_start.push_back(k < phases.size() && phases[k] > 0 ? phases[k] - start_epoch : -1);
    }
    result.phases.push_back(from_start);
    result.paints_in_order.push_back(paints.back());
    result.renderer_pids.push_back(view->page()->renderProcessPid());
    pages.push_back(view->page());
    views.push_back(std::move(view));
    if(hide_earlier)
      wait(app, [] { return false; }, 200); // the hidden page is given up
    result.memory_steps.push_back(total_rss(pages));
    result.process_steps.push_back(rss_kib(QCoreApplication::applicationPid()));
  }
  wait(app, [] { return false; }, 500);
  result.memory_kib = total_rss(pages);
  std::sort(times.begin(), times.end());
  std::sort(paints.begin(), paints.end());
  result.median_ms = times[times.size() / 2];
  result.max_ms = times.back();
  result.paint_median_ms = paints[paints.size() / 2];
  result.paint_max_ms = paints.back();
  return result;
}

// MiB per view added after the first `limit` views (the renderers are all
// there by then).
double growth_past_limit(std::vector<long> const& steps, int limit)
{
  size_t const from = size_t(std::max(1, limit));
  if(steps.size() <= from)
    return 0;
  return (steps.back() - steps[from - 1]) / 1024.0 / double(steps.size() - from);
}

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The program's switches (prepare_engine), unless a limit is given here.
  bool const hide_earlier = argc > 2 && std::string(argv[2]) == "hide";
  bool const use_pool = argc > 4 && std::string(argv[4]) == "pool";
  // "ours" anywhere after the limit: our views only, no peer rounds.
  bool const ours_only = std::any_of(argv + std::min(argc, 2), argv + argc, [](char const* a) { return std::string(a) == "ours"; });
  int const limit = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : vez::web::renderer_process_limit;
  // Switches already in the environment stay (to try the engine's others).
  QByteArray flags = (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu").trimmed();
  if(argc > 1 && std::atoi(argv[1]) > 0)
    flags += " --renderer-process-limit=" + QByteArray::number(limit);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.constData(), 1);
  vez::web::prepare_engine();
  std::printf("flags: %s; %s\n", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").constData(), hide_earlier ? "earlier views hidden" : "all views shown");
  QApplication app(argc, argv);
  std::printf("views | ours: first paint median / max ms, finished median / max ms, RSS MiB, MiB per view past the limit"
              " (all; this process alone) | peer (setHtml): the same | ratio first paint median\n");
  std::vector<int> counts { 1, 10, 30 };
  if(argc > 3 && std::atoi(argv[3]) > 0)
    counts = { std::atoi(argv[3]) };
  for(int count : counts) {
    // "pool": our views come from the view cache's web-view pool, as the
    // viewer's message views do (a spare view waits with its page started).
    VezViewCache cache;
    int made = 0;
    auto const pooled = [&cache, &made](QWidget* parent) {
      auto* view = static_cast<vez::web::VezWebView*>(static_cast<vez::web::VezMessageWebView*>(cache.make_view(vez::web::VezMessageWebView::view_class(), { { QStringLiteral("message"), ++made } }, 800).first));
      view->setParent(parent);
      return std::unique_ptr<vez::web::VezWebView>(view);
    };
    auto const load_ours = [](vez::web::VezWebView& v, QString const& h) { v.load_html(h); };
    result_t const ours = use_pool ? run<vez::web::VezWebView>(app, count, load_ours, hide_earlier, pooled)
                                   : run<vez::web::VezWebView>(app, count, load_ours, hide_earlier);
    result_t const peer = ours_only ? result_t {} : run<QWebEngineView>(app, count, [](QWebEngineView& v, QString const& h) { v.setHtml(h); }, hide_earlier);
    std::printf("%d | %.0f / %.0f, %.0f / %.0f, %.0f, %.1f; %.1f | %.0f / %.0f, %.0f / %.0f, %.0f, %.1f; %.1f | %.2f\n", count,
      ours.paint_median_ms, ours.paint_max_ms, ours.median_ms, ours.max_ms, ours.memory_kib / 1024.0, growth_past_limit(ours.memory_steps, limit),
      growth_past_limit(ours.process_steps, limit),
      peer.paint_median_ms, peer.paint_max_ms, peer.median_ms, peer.max_ms, peer.memory_kib / 1024.0, growth_past_limit(peer.memory_steps, limit),
      growth_past_limit(peer.process_steps, limit),
      peer.paint_median_ms > 0 ? ours.paint_median_ms / peer.paint_median_ms : 0.0);
    // Per view, in load order (stderr): which views pay for what.
    for(result_t const* r : { &ours, &peer }) {
      if(r->paints_in_order.empty())
        continue;
      std::fprintf(stderr, "%s %d, first paint per view (ms @ renderer pid):", r == &ours ? "ours" : "peer", count);
      for(size_t i = 0; i < r->paints_in_order.size(); ++i)
        std::fprintf(stderr, " %.0f@%lld", r->paints_in_order[i], (long long)r->renderer_pids[i]);
      std::fprintf(stderr, "\n");
      std::fprintf(stderr, "%s %d, per view ms from the load call (navigation start / first byte / last byte / parsed / first paint / loaded / first contentful paint):", r == &ours ? "ours" : "peer", count);
      for(std::vector<double> const& p : r->phases) {
        std::fprintf(stderr, " ");
        for(size_t k = 0; k < p.size(); ++k)
          std::fprintf(stderr, "%s%.0f", k ? "/" : "", p[k]);
      }
      std::fprintf(stderr, "\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
