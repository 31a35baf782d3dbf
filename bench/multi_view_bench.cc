// Opening and scrolling a conversation of 100 messages in the multi-view (one
// message web view per message, from the view cache and its pool, stacked
// in the find bar's scroll view) beside the peer: one web view holding the
// same 100 message documents, one after the other, scrolling its own page.
// The documents are what the display generator makes of the test corpus's
// messages.
//
// Measured, with the renderer processes capped (--renderer-process-limit):
//   - first message shown: from the start of opening until the first view has
//     loaded and laid out its message (its height is known), ms;
//   - all shown: until every view did, ms;
//   - scrolling: 120 wheel steps of 120 (3 lines) over the stack, each handed
//     to the web view under the pointer and the events it caused processed;
//     main-thread time per step, p50 / p95 / max ms (the frame budget is 16);
//     and the longest single event the main thread handled while scrolling,
//     in a step or between them (work that waits for a slot of its own,
//     such as views waking, still holds up a frame when it is that long);
//   - memory: resident set of this process and of every renderer, MiB.
// Both start warm, as in a running viewer: the renderers are up (and our
// pool holds a spare) from a message shown before.
// Not a test; run from build/release/bench: multi_view_bench [limit]
// [screenful] ("screenful": the first five messages start loading at once).
#include <web/message_web_view.h>

#include <toolkit/find_bar.h>
#include <toolkit/multi_view.h>
#include <toolkit/scroll_view.h>
#include <toolkit/view_cache.h>

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <platform/main_loop.h>
#include <test_support/message_corpus.h>
#include <test_support/no_scripts.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int message_count = 100;
constexpr int scroll_steps = 120;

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

// Times the events the application dispatches: the longest top-level one
// while `recording`. With "KS_TRACE" in the environment, the slow ones are
// printed (for finding what a slow step spent its time on).
class timed_app_t : public QApplication {
public:
  using QApplication::QApplication;
  bool recording = false;
  double longest_ms = 0;

  bool notify(QObject* receiver, QEvent* event) override
  {
    QElapsedTimer timer;
    timer.start();
    // The event may delete the receiver.
    QByteArray const name = QByteArray(receiver->metaObject()->className()) + (receiver->objectName().isEmpty() ? QByteArray() : " " + receiver->objectName().toUtf8());
    int const type = int(event->type());
    ++_depth;
    bool const result = QApplication::notify(receiver, event);
    --_depth;
    double const ms = timer.nsecsElapsed() / 1e6;
    if(recording && _depth == 0)
      longest_ms = std::max(longest_ms, ms);
    // Layout requests (76) are shown whatever they cost; 77 is a window's
    // repaint (an update request), not a layout.
    if(_trace && recording && type == int(QEvent::LayoutRequest))
      std::fprintf(stderr, "trace: %*slayout %.2f ms %s\n", _depth * 2, "", ms, name.constData());
    if(ms > 2.0 && _depth < 3 && _trace)
      std::fprintf(stderr, "trace: %*s%.1f ms %s, event %d\n", _depth * 2, "", ms, name.constData(), type);
    return result;
  }

private:
  int _depth = 0;
  bool const _trace = std::getenv("KS_TRACE") != nullptr;
};

timed_app_t* timed_app()
{
  return static_cast<timed_app_t*>(QCoreApplication::instance());
}

bool pump(std::function<bool()> const& done, int milliseconds)
{
  QElapsedTimer timer;
  timer.start();
  while(!done() && timer.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(0));
  }
  return done();
}

std::vector<QString> conversation()
{
  ks::test::no_scripts_t scripts;
  std::vector<QString> documents;
  for(int i = 0; i < message_count; ++i) {
    std::string const text = ks::test::corpus_message(2026, uint64_t(i)).text;
    byte_vector_t bytes(text.begin(), text.end());
    auto root = create_body_part(bytes, true);
    int32_t id = 1;
    foreach_body_part(*root, [&id](body_part_t& part, bool&) { part.unique_id = id++; });
    html::generator_t generator;
    generator.details_mask = ~0xd00u;
    generator.event_callback = &scripts;
    for(auto const& part : generator.run(*root))
      if(part->type == html::type_t::body && !part->html.empty()) {
        documents.push_back(QString::fromStdString(part->html));
        break;
      }
  }
  return documents;
}

// The body of a document, for putting documents one after the other.
QString body_of(QString const& html)
{
  qsizetype const open = html.indexOf(QLatin1String("<body"));
  qsizetype const start = open < 0 ? 0 : html.indexOf(QLatin1Char('>'), open) + 1;
  qsizetype const end = html.lastIndexOf(QLatin1String("</body>"));
  return html.mid(start, (end < 0 ? html.size() : end) - start);
}

struct result_t {
  double first_ms = 0, all_ms = 0;
  double p50 = 0, p95 = 0, max = 0;
  double longest_event_ms = 0;
  long memory_kib = 0;
  int views = 0;
};

long memory_of(std::vector<QWebEngineView*> const& views)
{
  QSet<qint64> pids;
  long memory = rss_kib(QCoreApplication::applicationPid());
  for(auto* view : views)
    if(qint64 const pid = view->page()->renderProcessPid(); pid > 0 && !pids.contains(pid)) {
      pids.insert(pid);
      memory += rss_kib(pid);
    }
  std::fprintf(stderr, "memory: %lld renderer processes\n", (long long)pids.size());
  return memory;
}

// Wheel steps at the middle of `area`, each to the widget under the pointer.
void scroll(QWidget* area, std::function<QWidget*(QPoint)> const& target_at, result_t& result, QScrollBar* bar = nullptr)
{
  std::vector<double> steps, moving; // moving: the steps that moved `bar`
  QPoint const middle(area->width() / 2, area->height() / 2);
  timed_app()->longest_ms = 0;
  timed_app()->recording = true;
  for(int i = 0; i < scroll_steps; ++i) {
    if(std::getenv("KS_TRACE"))
      std::fprintf(stderr, "trace: step %d begins\n", i);
    QElapsedTimer timer;
    timer.start();
    int const before = bar ? bar->value() : 0;
    QWidget* target = target_at(middle);
    if(target) {
      QPointF const local = target->mapFrom(area, middle);
      QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(target, &wheel);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    vez::dispatch::main_loop::run_once(std::chrono::milliseconds(0));
    steps.push_back(timer.nsecsElapsed() / 1e6);
    if(bar && bar->value() != before)
      moving.push_back(steps.back());
    if(std::getenv("KS_TRACE"))
      std::fprintf(stderr, "trace: step %d, %.1f ms\n", i, steps.back());
    // The next wheel event of a gesture comes a frame later.
    pump([] { return false; }, 16);
  }
  timed_app()->recording = false;
  result.longest_event_ms = timed_app()->longest_ms;
  if(bar && !moving.empty()) {
    // A step the page under the pointer took moves nothing and costs little.
    std::sort(moving.begin(), moving.end());
    std::fprintf(stderr, "scroll: %zu of %d steps moved the stack; their p50 / p95 / max %.1f / %.1f / %.1f ms\n", moving.size(), scroll_steps,
      moving[moving.size() / 2], moving[std::min(moving.size() - 1, moving.size() * 95 / 100)], moving.back());
  }
  std::sort(steps.begin(), steps.end());
  result.p50 = steps[steps.size() / 2];
  result.p95 = steps[std::min(steps.size() - 1, steps.size() * 95 / 100)];
  result.max = steps.back();
}

result_t run_multi_view(std::vector<QString> const& documents, bool screenful_first)
{
  result_t result;
  VezFindMultiScrollView window;
  window.resize(900, 700);
  window.show();
  pump([] { return false; }, 200);
  VezViewCache cache;
  {
    // A running viewer: the renderers are up and the pool holds a spare.
    auto* warm = static_cast<vez::web::VezMessageWebView*>(cache.make_view(vez::web::VezMessageWebView::view_class(), { { QStringLiteral("warm"), 1 } }, 900).first);
    bool done = false;
    QObject::connect(warm, &vez::web::VezWebView::finished_loading, [&] { done = true; });
    warm->load_html(documents[0]);
    pump([&] { return done; }, 20000);
    delete warm;
    pump([] { return false; }, 300);
  }
  QElapsedTimer opening;
  opening.start();
  std::vector<vez::web::VezMessageWebView*> views;
  int finished = 0;
  std::vector<bool> counted(documents.size(), false); // a view that rested finishes again when it wakes
  // The viewer's order: the first message alone until it shows (the views
  // after it would share the engine's and the renderers' time with it),
  // then the rest of the first screenful, then the rest a few per turn of
  // the event loop. With `screenful_first` the whole first screenful starts
  // at once (the order before).
  constexpr int batch = 5;
  for(int i = 0; i < int(documents.size()); ++i) {
    auto made = cache.make_view(vez::web::VezMessageWebView::view_class(), { { QStringLiteral("message"), i } }, 900);
    auto* view = static_cast<vez::web::VezMessageWebView*>(made.first);
    QObject::connect(view, &vez::web::VezWebView::finished_loading, [&, i] {
      if(i == 0 && result.first_ms == 0)
        result.first_ms = opening.nsecsElapsed() / 1e6;
      if(!counted[std::size_t(i)]) {
        counted[std::size_t(i)] = true;
        ++finished;
      }
    });
    views.push_back(view);
    if(i == 0)
      window.multi_view()->set_views({ view });
    else
      window.multi_view()->insert_view(view, i);
    view->load_html(documents[std::size_t(i)]);
    if(i == 0 && !screenful_first)
      pump([&] { return result.first_ms > 0; }, 10000);
    if(i == batch - 1) // the first screenful shows before more are made
      pump([&] { return result.first_ms > 0; }, 10000);
    else if(i % batch == batch - 1) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      vez::dispatch::main_loop::run_once(std::chrono::milliseconds(0));
    }
  }
  pump([&] { return finished == int(views.size()); }, 120000);
  result.all_ms = opening.nsecsElapsed() / 1e6;
  if(finished != int(views.size()))
    for(std::size_t i = 0; i < views.size(); ++i)
      if(!*views[i]->is_finished_loading_including_resources(false))
        std::fprintf(stderr, "Warning: view %zu never finished loading (%s)\n", i, qPrintable(views[i]->page()->url().toString()));
  pump([] { return false; }, 500);
  result.views = int(views.size());

  QWidget* viewport = window.scroll_view()->viewport();
  scroll(viewport, [&](QPoint at) -> QWidget* {
    QWidget* child = viewport->childAt(at);
    for(QWidget* w = child; w; w = w->parentWidget())
      if(auto* web = qobject_cast<vez::web::VezWebView*>(w))
        return web->focusProxy() ? web->focusProxy() : web;
    // A hand-sent wheel event is not passed on to the parents as the
    // system's is: where no view takes it, the area's viewport would.
    return viewport;
  }, result, window.scroll_view()->verticalScrollBar());
  std::fprintf(stderr, "multi-view: scrolled to %d of %d\n", window.scroll_view()->verticalScrollBar()->value(), window.multi_view()->height());
  std::vector<QWebEngineView*> engines(views.begin(), views.end());
  result.memory_kib = memory_of(engines);
  std::fprintf(stderr, "multi-view: this process %ld MiB\n", rss_kib(QCoreApplication::applicationPid()) / 1024);
  std::fprintf(stderr, "multi-view: %d of %zu pages discarded\n",
    int(std::count_if(views.begin(), views.end(), [](auto* v) { return v->is_discarded(); })), views.size());
  window.multi_view()->set_views({});
  for(auto* view : views)
    delete view;
  VezViewCache::drain_pool();
  return result;
}

result_t run_peer(std::vector<QString> const& documents)
{
  result_t result;
  QString html = QStringLiteral("<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>");
  for(QString const& document : documents)
    html += QStringLiteral("<section style='border-bottom:1px solid grey'>") + body_of(document) + QStringLiteral("</section>");
  html += QStringLiteral("</body></html>");
  vez::web::VezWebView view;
  view.resize(900, 700);
  view.show();
  bool finished = false;
  QObject::connect(&view, &vez::web::VezWebView::finished_loading, [&] { finished = true; });
  view.load_html(documents[0]); // a running viewer: the renderer is up
  pump([&] { return finished; }, 20000);
  pump([] { return false; }, 300);
  finished = false;
  QElapsedTimer opening;
  opening.start();
  view.load_html(html);
  pump([&] { return finished; }, 120000);
  result.first_ms = result.all_ms = opening.nsecsElapsed() / 1e6;
  pump([] { return false; }, 500);
  result.views = 1;
  scroll(&view, [&](QPoint) -> QWidget* { return view.focusProxy() ? view.focusProxy() : &view; }, result);
  result.memory_kib = memory_of({ &view });
  return result;
}

} // namespace

int main(int argc, char** argv)
{
  QByteArray const limit = argc > 1 ? QByteArray(argv[1]) : QByteArray("4");
  bool const screenful_first = argc > 2 && QByteArray(argv[2]) == "screenful";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // Switches already in the environment stay (to try the engine's others);
  // the program's own come from prepare_engine, as in main().
  QByteArray const flags = (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --renderer-process-limit=" + limit).trimmed();
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.constData(), 1);
  vez::web::prepare_engine();
  std::printf("flags: %s\n", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").constData());
  timed_app_t app(argc, argv);
  std::vector<QString> const documents = conversation();
  qsizetype bytes = 0;
  for(QString const& document : documents)
    bytes += document.size();
  std::printf("%zu messages, %lld KiB of documents; renderer limit %s; web-view pool %zu per class; height cap %d px\n", documents.size(),
    (long long)(bytes / 1024), limit.constData(), VezViewCache::web_view_pool_size, vez::web::VezMessageWebView::maximum_full_height);
  std::printf("what | views | first shown ms | all shown ms | scroll step p50 / p95 / max ms | longest event while scrolling ms | RSS MiB\n");
  result_t const ours = run_multi_view(documents, screenful_first);
  std::printf("multi-view | %d | %.0f | %.0f | %.1f / %.1f / %.1f | %.1f | %.0f\n", ours.views, ours.first_ms, ours.all_ms, ours.p50, ours.p95, ours.max,
    ours.longest_event_ms, ours.memory_kib / 1024.0);
  std::fflush(stdout);
  result_t const peer = run_peer(documents);
  std::printf("peer (one view) | %d | %.0f | %.0f | %.1f / %.1f / %.1f | %.1f | %.0f\n", peer.views, peer.first_ms, peer.all_ms, peer.p50, peer.p95, peer.max,
    peer.longest_event_ms, peer.memory_kib / 1024.0);
  std::printf("ratio ours/peer: first shown %.2f, scroll p95 %.2f, memory %.2f\n", ours.first_ms / peer.first_ms, ours.p95 / std::max(0.01, peer.p95),
    double(ours.memory_kib) / double(std::max(1L, peer.memory_kib)));
  return 0;
}
