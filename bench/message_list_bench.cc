// The message list over 1,000,000 stored messages (KS_BENCH_MESSAGES sets
// another size) with the shipped column set, scrolled from end to end one
// screen per frame offscreen: each frame is the scroll and the paint of the
// list's viewport into an image. Measured: the frame times (mean, 99th
// percentile, maximum, against the 16 ms budget) and the resident memory at
// the start, the middle and the end of the scroll, which must not grow with
// the rows scrolled past. Twice: the default single-line columns and the
// two-line "messages" column.
//
// Then the list as a mailbox window uses it, over a live query of every
// message: opened (made, given the collection in id order, ordered by its
// default sort key, first painted), sorted by another column with a header
// click (every frame while the order is made: the events of one turn of the
// loop and a paint), scrolled end to end, then 1,000 messages arriving in
// one store batch (the reloads they cost, and the time from the end of the
// batch to the newest message painted in its row), a selection made
// elsewhere at the far end of the list shown and the place kept as the list
// viewer keeps it, large selections set and read as the viewer does beside
// Qt's own row selection (every row, 10,000 scattered rows), and a flag
// changed on a row on screen (the time to its row's redraw), and the view's
// own cost of a change of the rows (the order changed, the frame after).
// KS_BENCH_LIVE_ONLY=1 runs this part alone (KS_BENCH_NO_SCROLL=1 without
// its scroll); KS_BENCH_THREADING names a threading for its list.
//
// KS_BENCH_THREADED=1 instead times opening a threaded list: the messages
// answer one another and are in the store's global threading; a flat list
// and a reference-threaded one are each made, given a live collection of
// the million messages and painted once, then 1,000 replies arrive in one
// store batch.
// KS_BENCH_GRAB=<folder> (with KS_BENCH_GRAB_DARK=1 for the dark palette)
// also saves the threaded list as first shown, ordered and after the
// arrivals, as PNG files there.
//
// The peer: Qt's own QTreeView with its default delegate over a model that
// answers fixed texts for the same rows and columns: the floor of Qt's
// painting without any message values.
//
// The store is the real one of the core controller, started in a fresh
// support folder; its columns are filled directly, without message files.
#include <message_list/message_list.h>
#include <model/core_facade.h>
#include <model/threading.h>
#include <toolkit/main_loop_qt.h>

#include <controller/controller.h>
#include <query/query_manager.h>
#include <store/database.h>
#include <store/coalesce.h>
#include <store/database_header_oracle.h>

#include <foundation/application.h>

#include "../Applications/Kestrion/tests/grab_style.h"

#include <QtCore/QAbstractItemModel>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

double resident_mib()
{
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct run_t {
  double mean = 0, p99 = 0, max = 0;
  size_t frames = 0, over = 0;
  double rss_start = 0, rss_middle = 0, rss_end = 0;
};

// One screen per frame from the top to the bottom.
run_t scroll_end_to_end(QAbstractItemView& view)
{
  run_t run;
  QScrollBar* bar = view.verticalScrollBar();
  int const step = view.viewport()->height();
  std::vector<double> times;
  QImage image(view.viewport()->size() * view.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(view.devicePixelRatio());
  int const maximum = bar->maximum();
  for(int value = 0;; value = std::min(maximum, value + step)) {
    auto const start = std::chrono::steady_clock::now();
    bar->setValue(value);
    view.viewport()->render(&image);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if(times.size() == 20)
      run.rss_start = resident_mib();
    if(value >= maximum / 2 && run.rss_middle == 0)
      run.rss_middle = resident_mib();
    if(value == maximum)
      break;
  }
  run.rss_end = resident_mib();
  run.frames = times.size();
  run.mean = std::accumulate(times.begin(), times.end(), 0.0) / double(times.size());
  run.over = size_t(std::count_if(times.begin(), times.end(), [](double t) { return t > 16.0; }));
  std::sort(times.begin(), times.end());
  run.p99 = times[size_t(double(times.size() - 1) * 0.99)];
  run.max = times.back();
  return run;
}

void print(char const* what, run_t const& run)
{
  std::printf("%-34s frames %6zu  mean %6.2f ms  p99 %6.2f ms  max %6.2f ms  over 16 ms %4zu  RSS %7.1f -> %7.1f -> %7.1f MiB\n",
    what, run.frames, run.mean, run.p99, run.max, run.over, run.rss_start, run.rss_middle, run.rss_end);
}

// The peer's model: fixed texts, no message values.
class fixed_model_t final : public QAbstractItemModel {
public:
  fixed_model_t(int rows, int columns) : _rows(rows), _columns(columns) {}
  QModelIndex index(int row, int column, QModelIndex const& parent) const override
  {
    return parent.isValid() ? QModelIndex() : createIndex(row, column);
  }
  QModelIndex parent(QModelIndex const&) const override { return QModelIndex(); }
  int rowCount(QModelIndex const& parent) const override { return parent.isValid() ? 0 : _rows; }
  int columnCount(QModelIndex const& parent) const override { return parent.isValid() ? 0 : _columns; }
  QVariant data(QModelIndex const& index, int role) const override
  {
    if(role != Qt::DisplayRole)
      return QVariant();
    return QStringLiteral("Subject %1 of column %2").arg(index.row()).arg(index.column());
  }

private:
  int _rows, _columns;
};

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One frame as the window makes it: the events of one turn, then the paint
// that the view's update requests make (a request posted by those events,
// a reset among them, is painted before the loop waits again). Only a
// hidden view, which no window paints, is painted into the image instead:
// painting a shown one again counted a second paint a window does not make.
double frame(QAbstractItemView& view, QImage& image)
{
  auto const start = clock_type::now();
  QApplication::processEvents();
  if(view.isVisible())
    QApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  else
    view.viewport()->render(&image);
  return ms_since(start);
}

// Counts the paints of a view's viewport, to tell that a frame painted the
// rows once.
class paint_counter_t final : public QObject {
public:
  explicit paint_counter_t(QAbstractItemView& view) : _viewport(view.viewport()) { _viewport->installEventFilter(this); }
  ~paint_counter_t() override { _viewport->removeEventFilter(this); }
  size_t count = 0;
  // "" after exactly one paint since the last call, otherwise a warning
  // for the printed line.
  char const* once()
  {
    size_t const paints = std::exchange(count, 0);
    return paints == 1 ? "" : paints == 0 ? " NOT PAINTED" : " PAINTED MORE THAN ONCE";
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if(watched == _viewport && event->type() == QEvent::Paint)
      ++count;
    return false;
  }

private:
  QWidget* _viewport;
};

// The processor time of the calling thread: a frame that is long on the
// clock but short here was preempted on a loaded machine, not busy.
double thread_cpu_ms()
{
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// KS_BENCH_MARKS=1 prints the monotonic clock around each frame over the
// budget and the last frame of each step, to find them in a profile taken
// with `perf record -k CLOCK_MONOTONIC`.
double monotonic_s()
{
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct frames_t {
  size_t count = 0, over = 0, longest = 0;
  double max = 0, max_cpu = 0, total = 0;
  // The last frame (the one that brought what was waited for): clock and
  // processor.
  double last = 0, last_cpu = 0;
  // Each frame over the budget: its time on the clock and on the processor.
  std::vector<std::pair<double, double>> long_frames;
  void add(double t, double cpu)
  {
    ++count;
    last = t;
    last_cpu = cpu;
    if(t > 16.0) {
      ++over;
      long_frames.emplace_back(t, cpu);
    }
    if(t > max) {
      longest = count;
      max_cpu = cpu;
    }
    max = std::max(max, t);
  }
  // "wall/cpu" of each frame over the budget (the first few).
  std::string long_list() const
  {
    std::string text;
    char item[48];
    for(size_t i = 0; i < long_frames.size() && i < 12; ++i) {
      std::snprintf(item, sizeof item, "%s%.1f/%.1f", i ? " " : "", long_frames[i].first, long_frames[i].second);
      text += item;
    }
    if(long_frames.size() > 12)
      text += " ...";
    return text.empty() ? "none" : text;
  }
};

// Frames until `done` holds (at most `seconds`).
template<typename F>
frames_t frames_until(QAbstractItemView& view, F done, double seconds)
{
  QImage image(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  frames_t frames;
  auto const start = clock_type::now();
  bool const marks = std::getenv("KS_BENCH_MARKS") != nullptr;
  while(!done() && ms_since(start) < seconds * 1000) {
    double const cpu = thread_cpu_ms();
    double const began = monotonic_s();
    double const wall = frame(view, image);
    frames.add(wall, thread_cpu_ms() - cpu);
    if(marks && (wall > 16.0 || done()))
      std::printf("mark: frame %zu %.6f-%.6f %.1f ms\n", frames.count, began, monotonic_s(), wall);
  }
  frames.total = ms_since(start);
  return frames;
}

void fill(database_t& store, int32_t first, int32_t last)
{
  auto* const subject = store.oracle_manager.oracle_for_persistent_header("subject");
  auto* const from = store.oracle_manager.oracle_for_persistent_header("from");
  auto* const date = store.oracle_manager.oracle_for_persistent_header("#date");
  auto* const date_sent = store.oracle_manager.oracle_for_persistent_header("#date-sent");
  auto* const flags = store.oracle_manager.oracle_for_persistent_header("#flags");
  auto* const bytes = store.oracle_manager.oracle_for_persistent_header("#size");
  for(int32_t id = first; id <= last; ++id) {
    uint64_t const r = mix(uint64_t(id));
    subject->silent_add_header(id, "Subject " + std::to_string((r >> 32) % 50000) + " about the quarterly figures");
    from->silent_add_header(id, "Sender " + std::to_string(r % 900) + " <sender" + std::to_string(r % 900) + "@example.org>");
    // One message a minute from 2025-01-01 on, in id order.
    time_t const when = 1735689600 + time_t(id) * 60;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", std::gmtime(&when));
    date->silent_add_header(id, text);
    // The moment in UTC, which lists sort by.
    date_sent->silent_add_header(id, std::string(text, 19));
    flags->silent_add_header(id, (r >> 8) % 10 ? "\\Seen" : ((r >> 16) % 5 ? "\\Answered" : "\\Flagged"));
    bytes->silent_add_header(id, std::to_string(1000 + (r >> 20) % 200000));
  }
}

// The list over a live query of every message, as a window shows a mailbox.
void live_list(database_t& store, int32_t messages)
{
  std::printf("\n-- the list over a live collection of %d messages --\n", messages);
  KsQuery::Ref const all = KsQuery::queryWithNameAndQueryString(QStringLiteral("BenchAllMessages"), QStringLiteral("$Msgs"));
  auto const opening = clock_type::now();
  KsMessageList list;
  // KS_BENCH_THREADING=flatThreading or referenceThreading: ordered by a
  // threading, as the list viewer's list is.
  if(char const* threading = std::getenv("KS_BENCH_THREADING")) {
    list.setThreadingType(QString::fromUtf8(threading));
    std::printf("threading: %s\n", threading);
  }
  size_t resets = 0;
  QObject::connect(list.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  list.setCollection(all);
  list.outlineView()->resize(1000, 700);
  list.outlineView()->show();
  // The window's first paint, made by its first events.
  QApplication::processEvents();
  QImage image(list.outlineView()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  double const open = ms_since(opening);
  bool const ordering = list.model()->isSorting();
  frames_t const ordered = frames_until(*list.outlineView(), [&] { return !list.model()->isSorting(); }, 120);
  std::printf("open, first paint: %.1f ms (rows in id order%s); ordered by date after %.2f s, %zu frames, longest %.1f ms (frame %zu, processor %.1f ms), %zu over 16 ms [wall/processor ms: %s]; the frame that brings the order %.1f ms (processor %.1f ms); RSS %.1f MiB\n",
    open, ordering ? ", ordered later" : "", (open + ordered.total) / 1000, ordered.count, ordered.max, ordered.longest, ordered.max_cpu, ordered.over,
    ordered.long_list().c_str(), ordered.last, ordered.last_cpu, resident_mib());

  // A header click on the subject column.
  list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "unread", "flagged", "from", "subject", "date" } } });
  QApplication::processEvents();
  auto const clicking = clock_type::now();
  list.didClickTableColumn(list.model()->columnOfIdentifier(QStringLiteral("subject")));
  double const click = ms_since(clicking);
  frames_t const sorting = frames_until(*list.outlineView(), [&] { return !list.model()->isSorting(); }, 120);
  std::printf("header click, sort by subject: the click %.1f ms; ordered after %.2f s, %zu frames, longest %.1f ms (frame %zu, processor %.1f ms), %zu over 16 ms [wall/processor ms: %s]; the frame that brings the order %.1f ms (processor %.1f ms)\n",
    click, (click + sorting.total) / 1000, sorting.count, sorting.max, sorting.longest, sorting.max_cpu, sorting.over, sorting.long_list().c_str(),
    sorting.last, sorting.last_cpu);

  // KS_BENCH_NO_SCROLL=1 leaves the scroll out (minutes at a million rows)
  // when only the changes are timed.
  if(!std::getenv("KS_BENCH_NO_SCROLL"))
    print("scroll, sorted by subject", scroll_end_to_end(*list.outlineView()));

  // Back to the date order, at the bottom where the new messages come.
  list.didClickTableColumn(list.model()->columnOfIdentifier(QStringLiteral("date")));
  frames_until(*list.outlineView(), [&] { return !list.model()->isSorting(); }, 120);
  list.outlineView()->scrollToBottom();
  QApplication::processEvents();

  // 1,000 arrivals in one batch.
  int32_t const first = messages + 1, last = messages + 1000;
  fill(store, first, last);
  std::vector<int32_t> added;
  for(int32_t id = first; id <= last; ++id)
    added.push_back(id);
  size_t const resets_before = resets;
  clock_type::time_point committed;
  {
    database::coalesce_t const scope(store, "arrivals");
    store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::move(added)),
      query::change_with_callbacks);
    committed = clock_type::now();
  }
  double const batch = ms_since(committed);
  if(std::getenv("KS_BENCH_MARKS"))
    std::printf("mark: arrivals %.6f\n", monotonic_s());
  auto const newest_painted = [&] {
    std::vector<int32_t> const& ids = list.model()->messageIDs();
    return !ids.empty() && ids.back() == last;
  };
  frames_t const arriving = frames_until(*list.outlineView(), newest_painted, 10);
  // The list stays at its bottom: the frame that shows the newest row
  // (the tree view lays its rows out again there).
  auto const painting = clock_type::now();
  list.outlineView()->scrollToBottom();
  paint_counter_t paints(*list.outlineView());
  double const shown = frame(*list.outlineView(), image);
  char const* const painted_once = paints.once();
  bool const visible = list.outlineView()->indexAt(QPoint(0, list.outlineView()->viewport()->height() - 2)).row() == list.model()->rowCount() - 1;
  std::printf("1,000 arrivals in one batch: %zu reload(s); the newest row painted %.1f ms after the batch (%.1f ms in the batch's end, %zu frame(s) until reloaded, then the frame that shows it %.1f ms)%s%s\n",
    resets - resets_before, batch + arriving.total + ms_since(painting), batch, arriving.count, shown, visible ? "" : " NOT VISIBLE", painted_once);

  // A selection made elsewhere at the other end of the list, as the list
  // viewer follows one (a search, the next unread): the row selected, made
  // current, looked for on screen and scrolled to, after the view last
  // looked up a row at the top; then the user's place kept as a reload
  // keeps it (found again and put back where it stood).
  {
    KsMessageListOutlineView& view = *list.outlineView();
    int const rows = list.model()->rowCount();
    view.scrollTo(list.model()->index(0, 0));
    QApplication::processEvents();
    QModelIndex const index = list.model()->index(rows - 4, list.model()->columnOfIdentifier(QStringLiteral("subject")));
    auto const selecting = clock_type::now();
    view.selectionModel()->select(QItemSelection(index, index), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view.selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    if(!view.viewport()->rect().contains(view.visualRect(index)))
      view.scrollTo(index, QAbstractItemView::PositionAtCenter);
    double const selected = ms_since(selecting);
    double const shown_selected = frame(view, image);
    view.scrollTo(list.model()->index(0, 0));
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() - 3 * view.viewport()->height() / 4);
    QApplication::processEvents();
    auto const keeping = clock_type::now();
    int const stood = view.visualRect(index).top();
    view.scrollTo(index, QAbstractItemView::PositionAtTop);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + view.visualRect(index).top() - stood);
    double const kept = ms_since(keeping);
    std::printf("a selection made elsewhere at the far end: selected and shown %.2f ms, then the frame %.1f ms; the place kept %.2f ms%s\n",
      selected, shown_selected, kept, view.visualRect(index).top() == stood ? "" : " NOT IN PLACE");
  }

  // Large selections as the list viewer reads and sets them at every
  // reload, beside Qt's own calls for the same (the peer): every message
  // selected, and 10,000 scattered runs of one row.
  {
    KsMessageListOutlineView& view = *list.outlineView();
    QItemSelectionModel& selection = *view.selectionModel();
    int const rows = list.model()->rowCount();
    int const last = list.model()->columnCount() - 1;
    std::vector<std::pair<int, int>> scattered;
    for(int row = 0; row < rows && scattered.size() < 10000; row += std::max(2, rows / 10000))
      scattered.emplace_back(row, row);
    for(auto const& [what, runs] : { std::pair<char const*, std::vector<std::pair<int, int>>>{ "every row selected", { { 0, rows - 1 } } },
           std::pair<char const*, std::vector<std::pair<int, int>>>{ "10,000 scattered rows", scattered } }) {
      selection.clear();
      auto started = clock_type::now();
      view.selectRowRuns(runs);
      double const set = ms_since(started);
      started = clock_type::now();
      size_t const read = view.selectedRowRuns().size();
      double const got = ms_since(started);
      QItemSelection rowsOnly;
      for(auto const& [first, end] : runs)
        rowsOnly.append(QItemSelectionRange(list.model()->index(first, 0), list.model()->index(end, 0)));
      selection.clear();
      started = clock_type::now();
      selection.select(rowsOnly, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      double const peerSet = ms_since(started);
      started = clock_type::now();
      qsizetype const peerRead = selection.selectedRows().size();
      double const peerGot = ms_since(started);
      std::printf("selection, %s: set %.2f ms, read %.2f ms (%zu runs); peer, Qt's row selection: set %.1f ms, selected rows %.1f ms "
                  "(%lld rows)%s\n",
        what, set, got, read, peerSet, peerGot, static_cast<long long>(peerRead), last >= 0 ? "" : " NO COLUMNS");
    }
    selection.clear();
  }

  // A flag changed on a row on screen.
  QModelIndex const top = list.outlineView()->indexAt(QPoint(0, 0));
  int32_t const flagged = list.model()->idAtRow(top.row() + 2);
  int redraws = 0;
  QObject::connect(list.model(), &QAbstractItemModel::dataChanged, [&](QModelIndex const& a, QModelIndex const& b) {
    if(list.model()->idAtRow(a.row()) == flagged || list.model()->idAtRow(b.row()) == flagged)
      ++redraws;
  });
  size_t const resets_flag = resets;
  auto const flagging = clock_type::now();
  {
    database::coalesce_t const scope(store, "flag");
    store.set_column_value(flagged, "#flags", "\\Flagged");
  }
  frames_t const flag = frames_until(*list.outlineView(), [&] { return redraws > 0; }, 10);
  double const repaint = frame(*list.outlineView(), image);
  std::printf("a flag changed on screen: its row painted %.1f ms after the change (%zu frame(s) until redrawn, then a frame of %.1f ms), %zu reload(s)\n",
    ms_since(flagging), flag.count, repaint, resets - resets_flag);

  // The view's own cost of a change of the rows: the rows told their order
  // changed (nothing moved, so only the view works) and the frame after,
  // twenty times.
  std::vector<double> changes;
  for(int i = 0; i < 20; ++i) {
    auto const start = clock_type::now();
    Q_EMIT list.model()->layoutAboutToBeChanged();
    Q_EMIT list.model()->layoutChanged();
    frame(*list.outlineView(), image);
    changes.push_back(ms_since(start));
  }
  std::sort(changes.begin(), changes.end());
  std::printf("a change of the rows' order and the frame after it (the view's own cost, %d rows): median %.1f ms, max %.1f ms\n",
    list.model()->rowCount(), changes[changes.size() / 2], changes.back());
}

// Message-ID and In-Reply-To of the messages: about 60 % are replies to one
// of the 50 messages before them.
void fill_references(database_t& store, int32_t first, int32_t last)
{
  auto* const mid = store.oracle_manager.oracle_for_persistent_header("message-id");
  auto* const reply = store.oracle_manager.oracle_for_persistent_header("in-reply-to");
  for(int32_t id = first; id <= last; ++id) {
    uint64_t const r = mix(uint64_t(id) * 7919);
    mid->silent_add_header(id, "<m" + std::to_string(id) + "@bench.example>");
    if(r % 10 < 6 && id > 1)
      reply->silent_add_header(id, "<m" + std::to_string(std::max<int64_t>(1, id - 1 - int64_t(r >> 8) % 50)) + "@bench.example>");
  }
}

// The list's window as it looks now, into KS_BENCH_GRAB's folder.
void grab(QWidget& view, char const* name)
{
  if(char const* folder = std::getenv("KS_BENCH_GRAB"))
    view.grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QString::fromUtf8(name) + QStringLiteral(".png"));
}

// Opening a flat and a threaded list over the messages, then a burst of
// arrivals into the threaded one.
void threaded_open(database_t& store, std::vector<int32_t> const& ids)
{
  // Flat first (the baseline: the global threading is not asked), then threaded.
  for(QString const& type : { KsThreading::flatThreading(), KsThreading::referenceThreading() }) {
    KsMessageList list;
    list.outlineView()->resize(1000, 700);
    bool const loadedBefore = store.threading.loaded();
    // The collection is a live query of every message, as a mailbox's.
    KsQuery::Ref const all = KsQuery::queryWithNameAndQueryString(QStringLiteral("BenchThreaded") + type, QStringLiteral("$Msgs"));
    auto const opened = clock_type::now();
    list.setThreadingType(type);
    double const typed = ms_since(opened);
    list.setCollection(all);
    double const fed = ms_since(opened);
    list.outlineView()->show();
    // The window's first paint, made by its first events.
    QApplication::processEvents();
    QImage image(list.outlineView()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    double const first = ms_since(opened);
    std::printf("%s open: threading made %.0f ms (global threading %s), rows fed %.0f ms, first frame %.0f ms; "
                "%d top-level rows; RSS %.1f MiB\n",
      type.toUtf8().constData(), typed,
      loadedBefore ? "loaded before" : (store.threading.loaded() ? "loaded here" : (store.threading.loading() ? "loading in the background" : "not loaded")), fed,
      first, list.model()->rowCount(), resident_mib());
    bool const ordering = list.model()->isSorting();
    bool const threaded = type == KsThreading::referenceThreading();
    if(threaded)
      grab(*list.outlineView(), "list-first-frame");
    frames_t const ordered = frames_until(*list.outlineView(), [&] { return !list.model()->isSorting(); }, 120);
    if(threaded)
      grab(*list.outlineView(), "list-ordered");
    if(ordering)
      std::printf("  ordered %.2f s after the first frame: %zu frames, longest %.1f ms (frame %zu, processor %.1f ms), %zu over 16 ms [wall/processor ms: %s]; the frame that brings the order %.1f ms (processor %.1f ms)\n",
        ordered.total / 1000, ordered.count, ordered.max, ordered.longest, ordered.max_cpu, ordered.over, ordered.long_list().c_str(),
        ordered.last, ordered.last_cpu);
    if(type != KsThreading::referenceThreading())
      continue;

    // 1,000 arrivals in one batch (replies among them), at the bottom of a
    // date-ordered list: into the store's threading, then the list.
    list.outlineView()->scrollToBottom();
    QApplication::processEvents();
    int32_t const first_new = ids.back() + 1, last_new = ids.back() + 1000;
    fill(store, first_new, last_new);
    fill_references(store, first_new, last_new);
    std::vector<int32_t> fresh;
    for(int32_t id = first_new; id <= last_new; ++id)
      fresh.push_back(id);
    id_set_t const added(ks::sorted_unique, std::move(fresh));
    size_t resets = 0;
    QObject::connect(list.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    if(std::getenv("KS_BENCH_MARKS"))
      std::printf("mark: arrivals %.6f\n", monotonic_s());
    auto const arriving = clock_type::now();
    {
      // The store's batch: its threading and its queries, the list's
      // collection among them, told when the scope ends.
      database::coalesce_t const scope(store, "arrivals");
      store.threading.add_msg_ids(added);
      store.query_manager.implementation().default_context()->add_msg_ids(added, query::change_with_callbacks);
    }
    double const merged = ms_since(arriving);
    if(std::getenv("KS_BENCH_MARKS"))
      std::printf("mark: arrivals end %.6f\n", monotonic_s());
    list.outlineView()->scrollToBottom();
    paint_counter_t paints(*list.outlineView());
    double const shown = frame(*list.outlineView(), image);
    char const* const painted_once = paints.once();
    grab(*list.outlineView(), "list-arrivals");
    std::printf("  1,000 arrivals in one batch: %zu reload(s); the newest rows painted %.1f ms after the batch (the batch's end with the list's merge %.1f ms, "
                "the frame %.1f ms)%s\n",
      resets, merged + shown, merged, shown, painted_once);

    auto const expanding = clock_type::now();
    list.setAllExpanded(true);
    std::printf("  expand all: %.0f ms, %d rows\n", ms_since(expanding), list.model()->rowCount());
  }
}

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows while it runs
  QApplication app(argc, argv);
  if(std::getenv("KS_BENCH_GRAB"))
    ks::grab::use_style(std::getenv("KS_BENCH_GRAB_DARK") ? "dark" : nullptr);
  vez::toolkit::install_qt_main_loop();
  char folder_template[] = "/tmp/ks-list-bench-XXXXXX";
  std::string const folder = std::string(::mkdtemp(folder_template)) + "/";
  vez::application_t::set_support_path(folder);
  ks::controller_t* const core = KsController::controller();
  core->init(folder);
  core->init_managers_1();
  database_t& store = *KsController::database();

  char const* const size = std::getenv("KS_BENCH_MESSAGES");
  int32_t const messages = size ? std::atoi(size) : 1000000;
  std::vector<int32_t> ids;
  ids.reserve(size_t(messages));
  for(int32_t id = 1; id <= messages; ++id)
    ids.push_back(id);
  auto const filled = std::chrono::steady_clock::now();
  fill(store, 1, messages);
  // KS_BENCH_THREADED=1: the messages answer one another, and only the
  // opening of a threaded list and a burst of arrivals into it are timed.
  bool const threaded = std::getenv("KS_BENCH_THREADED") != nullptr;
  if(threaded) {
    fill_references(store, 1, messages);
    store.threading.add_msg_ids(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids)));
  }
  store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids)),
    query::change_silently);
  // The filled columns are written now: otherwise the core's deferred save
  // writes a million values in the middle of a timed frame.
  core->save_now();
  std::printf("%d messages stored in %.1f s; RSS %.1f MiB\n", messages,
    std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count(), resident_mib());
  if(threaded) {
    threaded_open(store, ids);
    core->cleanup();
    std::string const command = "rm -rf '" + folder + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
  }

  // KS_BENCH_LIVE_ONLY=1: only the list over the live collection.
  bool const live_only = std::getenv("KS_BENCH_LIVE_ONLY") != nullptr;
  if(!live_only) {
    KsMessageList list;
    list.setMessageIDs(ids, true);
    list.outlineView()->resize(1000, 700);
    list.outlineView()->show();
    QApplication::processEvents();
    std::printf("list built; RSS %.1f MiB; row height %d\n", resident_mib(), list.outlineView()->rowHeight());
    print("shipped default columns", scroll_end_to_end(*list.outlineView()));
    std::printf("message objects alive after the scroll: %zu\n", KsMessagesManager::sharedInstance().count());
    list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "messages" } } });
    QApplication::processEvents();
    print("two-line \"messages\" column", scroll_end_to_end(*list.outlineView()));
    std::printf("message objects alive after the scroll: %zu\n", KsMessagesManager::sharedInstance().count());
    // A header click on the subject column re-sorts the whole collection.
    list.setColumnState(plist::dictionary_t{ { "enabledColumns", plist::array_t{ "from", "subject", "date" } } });
    auto const sorting = std::chrono::steady_clock::now();
    list.didClickTableColumn(list.model()->columnOfIdentifier(QStringLiteral("subject")));
    QApplication::processEvents();
    while(list.model()->isSorting())
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("header click, sort by subject: %.2f s until ordered; RSS %.1f MiB\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sorting).count(), resident_mib());
  }
  live_list(store, messages);
  if(!live_only) {
    fixed_model_t model(messages, 6);
    QTreeView peer;
    peer.setUniformRowHeights(true);
    peer.setRootIsDecorated(false);
    peer.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    peer.setModel(&model);
    peer.resize(1000, 700);
    peer.show();
    QApplication::processEvents();
    print("peer: QTreeView, fixed texts", scroll_end_to_end(peer));
  }

  core->cleanup();
  std::string const command = "rm -rf '" + folder + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
