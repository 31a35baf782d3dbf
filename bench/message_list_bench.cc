// The message list over 1,000,000 stored messages (KS_BENCH_MESSAGES sets
// another size) with the shipped column set, scrolled from end to end one
// screen per frame offscreen: each frame is the scroll and the paint of the
// list's viewport into an image. Measured: the frame times (mean, 99th
// percentile, maximum, against the 16 ms budget) and the resident memory at
// the start, the middle and the end of the scroll, which must not grow with
// the rows scrolled past. Twice: the default single-line columns and the
// two-line "messages" column.
//
// The peer: Qt's own QTreeView with its default delegate over a model that
// answers fixed texts for the same rows and columns: the floor of Qt's
// painting without any message values.
//
// The store is the real one of the core controller, started in a fresh
// support folder; its columns are filled directly, without message files.
#include <message_list/message_list.h>
#include <model/core_facade.h>

#include <controller/controller.h>
#include <query/query_manager.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <model/threading.h>

#include <foundation/application.h>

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
#include <fstream>
#include <numeric>
#include <string>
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

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows while it runs
  QApplication app(argc, argv);
  char folder_template[] = "/tmp/ks-list-bench-XXXXXX";
  std::string const folder = std::string(::mkdtemp(folder_template)) + "/";
  vez::application_t::set_support_path(folder);
  ks::controller_t* const core = KsController::controller();
  core->init(folder);
  core->init_managers_1();
  database_t& store = *KsController::database();

  char const* const size = std::getenv("KS_BENCH_MESSAGES");
  int32_t const messages = size ? std::atoi(size) : 1000000;
  auto* const subject = store.oracle_manager.oracle_for_persistent_header("subject");
  auto* const from = store.oracle_manager.oracle_for_persistent_header("from");
  auto* const date = store.oracle_manager.oracle_for_persistent_header("#date");
  auto* const flags = store.oracle_manager.oracle_for_persistent_header("#flags");
  auto* const bytes = store.oracle_manager.oracle_for_persistent_header("#size");
  std::vector<int32_t> ids;
  ids.reserve(size_t(messages));
  auto const filled = std::chrono::steady_clock::now();
  for(int32_t id = 1; id <= messages; ++id) {
    uint64_t const r = mix(uint64_t(id));
    ids.push_back(id);
    subject->silent_add_header(id, "Subject " + std::to_string((r >> 32) % 50000) + " about the quarterly figures");
    from->silent_add_header(id, "Sender " + std::to_string(r % 900) + " <sender" + std::to_string(r % 900) + "@example.org>");
    // One message a minute from 2025-01-01 on, in id order.
    time_t const when = 1735689600 + time_t(id) * 60;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", std::gmtime(&when));
    date->silent_add_header(id, text);
    flags->silent_add_header(id, (r >> 8) % 10 ? "\\Seen" : ((r >> 16) % 5 ? "\\Answered" : "\\Flagged"));
    bytes->silent_add_header(id, std::to_string(1000 + (r >> 20) % 200000));
  }
  // KS_BENCH_THREADED=1: the messages answer one another (Message-ID,
  // In-Reply-To; about 60 % are replies to one of the 50 messages before
  // them), and only the opening of a threaded list is timed.
  bool const threaded = std::getenv("KS_BENCH_THREADED") != nullptr;
  if(threaded) {
    auto* const mid = store.oracle_manager.oracle_for_persistent_header("message-id");
    auto* const reply = store.oracle_manager.oracle_for_persistent_header("in-reply-to");
    for(int32_t id = 1; id <= messages; ++id) {
      uint64_t const r = mix(uint64_t(id) * 7919);
      mid->silent_add_header(id, "<m" + std::to_string(id) + "@bench.example>");
      if(r % 10 < 6 && id > 1)
        reply->silent_add_header(id, "<m" + std::to_string(std::max<int64_t>(1, id - 1 - int64_t(r >> 8) % 50)) + "@bench.example>");
    }
    store.threading.add_msg_ids(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids)));
  }
  store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids)),
    query::change_silently);
  std::printf("%d messages stored in %.1f s; RSS %.1f MiB\n", messages,
    std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count(), resident_mib());

  if(threaded) {
    using clock = std::chrono::steady_clock;
    auto const ms = [](clock::time_point from) { return std::chrono::duration<double, std::milli>(clock::now() - from).count(); };
    // Flat first (the baseline: the global threading is not asked), then threaded.
    for(QString const& type : { KsThreading::flatThreading(), KsThreading::referenceThreading() }) {
      KsMessageList list;
      list.outlineView()->resize(1000, 700);
      auto const opened = clock::now();
      list.setThreadingType(type);
      double const typed = ms(opened);
      list.setMessageIDs(ids, true);
      double const fed = ms(opened);
      list.outlineView()->show();
      QApplication::processEvents();
      QImage frame(list.outlineView()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
      list.outlineView()->viewport()->render(&frame);
      double const first = ms(opened);
      std::printf("%s open: threading made %.0f ms (global threading loaded: %s), rows fed %.0f ms, first frame %.0f ms; "
                  "%d top-level rows; RSS %.1f MiB\n", type.toUtf8().constData(), typed, store.threading.loaded() ? "yes" : "no",
        fed, first, list.model()->rowCount(), resident_mib());
      if(type == KsThreading::referenceThreading()) {
        auto const next = clock::now();
        list.setAllExpanded(true);
        std::printf("expand all: %.0f ms, %d rows\n", ms(next), list.model()->rowCount());
      }
    }
    core->cleanup();
    std::string const command = "rm -rf '" + folder + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
  }
  {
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
    std::printf("header click, sort by subject: %.2f s; RSS %.1f MiB\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sorting).count(), resident_mib());
  }
  {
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
