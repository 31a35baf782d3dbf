// Import through the import window, beside `ks-core import` of the same file:
//  1. an mbox of N messages (100,000 by default, about 5 KB each, every
//     seventh with quoted ">From " lines) is generated once;
//  2. peer: `ks-core --support DIR import INBOX FILE` in a fresh support
//     folder, timed from the start of the child until it exits (it saves
//     before it prints its count);
//  3. the window: the program's own set-up (Qt's loop driving the core's main
//     loop, the model's controller in a fresh support folder) imports the
//     same file through KsMessagesImporter, whose window refreshes its
//     counters every 0.1 s; timed from importFiles until the last refresh
//     and the save. A probe timer asks for a frame every 16 ms and records
//     how late each came (the main thread's longest stall and its 99th
//     percentile), and the refreshes of the window's counters are timed.
//
//   import_window_bench [--messages N] [--ks-core PATH] [--account offline]
//
// With KS_BENCH_TRACE=<ms> in the environment, every gap between two probes
// longer than that goes to stderr with its time on the monotonic clock (the
// clock of `perf record -k CLOCK_MONOTONIC`), to find it in a trace.
//
// The destination is the INBOX of an IMAP account whose server never
// answers (port 1), so the account tries to upload what was imported and
// fails each time; with "--account offline" the account starts taken
// offline (as the user leaves it while away from the network) and uploads
// nothing, which shows the import's and the window's own share of the main
// thread.
//
// The scratch folder is removed.
#include <message_io/import_window.h>
#include <model/core_facade.h>
#include <toolkit/main_loop_qt.h>
#include <toolkit/named_timer.h>
#include <web/web_view.h>

#include <controller/controller.h>
#include <query/persistent_set_query.h>
#include <store/database.h>

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

namespace {

char const* const account_url = "imap://bench%40bench.example@127.0.0.1:1";
char const* const inbox = "imap://bench%40bench.example@127.0.0.1:1/INBOX";

std::string bench_message(uint64_t index)
{
  std::string text = text::format("From: Sender %llu <s%llu@bench.example>\nTo: bench@bench.example\n"
                                  "Subject: Message %llu\nMessage-ID: <window%llu@bench.example>\n"
                                  "Date: Tue, 15 Dec 2026 10:00:00 +0000\nContent-Type: text/plain; charset=utf-8\n\n",
    static_cast<unsigned long long>(index % 300), static_cast<unsigned long long>(index % 300),
    static_cast<unsigned long long>(index), static_cast<unsigned long long>(index));
  for(int line = 0; text.size() < 5000; ++line) {
    if(index % 7 == 2 && line == 20)
      text += ">From the archive of an earlier list, quoted by its writer\n";
    text += text::format("Line %d of message %llu: the quick brown fox jumps over the lazy dog again.\n", line,
      static_cast<unsigned long long>(index));
  }
  return text;
}

void write_mbox(std::string const& file, uint64_t count)
{
  std::ofstream out(file, std::ios::binary);
  for(uint64_t i = 0; i < count; ++i)
    out << "From s" << i % 300 << "@bench.example Tue Dec 15 10:00:00 2026\n" << bench_message(i) << "\n";
}

void write_account(std::string const& support)
{
  path::make_dir(support);
  plist::dictionary_t const account{ { "serverURL", account_url } };
  plist::save(support + "/Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml);
}

double percentile(std::vector<double> values, double p)
{
  if(values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t messages = 100000;
  std::string ks_core = "build/release/tools/ks-core";
  bool offline = false;
  for(int i = 1; i + 1 < argc; i += 2) {
    if(std::strcmp(argv[i], "--messages") == 0)
      messages = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--ks-core") == 0)
      ks_core = argv[i + 1];
    else if(std::strcmp(argv[i], "--account") == 0)
      offline = std::strcmp(argv[i + 1], "offline") == 0;
  }
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  vez::web::prepare_engine();
  QApplication app(argc, argv);
  vez::toolkit::install_qt_main_loop();

  std::string const scratch = path::join(home.path(), "bench");
  path::make_dir(scratch);
  std::string const mbox = scratch + "/letters.mbox";
  write_mbox(mbox, messages);
  std::printf("mbox: %llu messages, %.1f MiB\n", static_cast<unsigned long long>(messages),
    static_cast<double>(QFileInfo(QString::fromStdString(mbox)).size()) / 1048576.0);
  std::fflush(stdout);

  // The peer: ks-core in a fresh support folder.
  std::string const peer_support = scratch + "/peer";
  write_account(peer_support);
  QElapsedTimer peer_timer;
  peer_timer.start();
  QProcess peer;
  peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  peer.start(QString::fromStdString(ks_core), { QStringLiteral("--support"), QString::fromStdString(peer_support),
    QStringLiteral("import"), QString::fromLatin1(inbox), QString::fromStdString(mbox) });
  if(!peer.waitForFinished(2 * 3600 * 1000)) {
    std::fprintf(stderr, "Error: ks-core did not finish\n");
    return 1;
  }
  double const peer_seconds = static_cast<double>(peer_timer.elapsed()) / 1000.0;
  QByteArray const peer_output = peer.readAllStandardOutput();
  qsizetype const count_at = peer_output.lastIndexOf("messages: ");
  std::printf("ks-core import: %.1f s (%s)\n", peer_seconds,
    count_at >= 0 ? peer_output.mid(count_at).trimmed().constData() : "no count");
  std::fflush(stdout);
  QDir(QString::fromStdString(peer_support)).removeRecursively();

  // The window, in the program's set-up.
  std::string const support = scratch + "/window/";
  write_account(support);
  if(offline)
    vez::defaults::set("KsInitialOfflineStateEnabled", true);
  vez::application_t::set_support_path(support);
  ks::controller_t* const controller = KsController::controller();
  controller->init(support);
  controller->init_managers_1();
  controller->get_all_sources();
  controller->init_managers();
  controller->init_scripts_manager();

  KsMessagesImporter importer;
  std::vector<double> lateness, refreshes, refresh_costs;
  QElapsedTimer probe_clock;
  // KS_BENCH_TRACE=<ms> names every gap between probes longer than that (200
  // ms when it gives no number), with the monotonic clock's time, so that a
  // trace of the main thread can be matched against it.
  qint64 trace_over_ns = 0;
  if(qEnvironmentVariableIsSet("KS_BENCH_TRACE")) {
    double const ms = std::atof(qgetenv("KS_BENCH_TRACE").constData());
    trace_over_ns = static_cast<qint64>((ms > 0 ? ms : 200.0) * 1e6);
  }
  qint64 last = 0;
  QString last_status;
  qint64 last_change = 0;
  // The probe asks for a turn every 16 ms on the main queue, where the
  // import's hand-over and the window's refreshes take theirs.
  auto tick = [&] {
    qint64 const now = probe_clock.nsecsElapsed();
    if(last)
      lateness.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 16.0));
    if(last && trace_over_ns > 0 && now - last > trace_over_ns) {
      timespec monotonic{};
      ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
      std::fprintf(stderr, "gap %.1f ms at %.3f s (monotonic %ld.%06ld)\n", static_cast<double>(now - last) / 1e6,
        static_cast<double>(now) / 1e9, static_cast<long>(monotonic.tv_sec), monotonic.tv_nsec / 1000);
    }
    last = now;
    // The window's own cost: one more refresh, timed (refreshes are idempotent).
    if(importer.jobCount() > 0 && lateness.size() % 6 == 0) {
      QElapsedTimer refresh;
      refresh.start();
      importer.updateProgress();
      refresh_costs.push_back(static_cast<double>(refresh.nsecsElapsed()) / 1e6);
    }
    if(importer.window()) {
      QString const status = importer.window()->statusLabel()->text();
      if(status != last_status) {
        if(last_change)
          refreshes.push_back(static_cast<double>(now - last_change) / 1e6);
        last_status = status;
        last_change = now;
      }
    }
  };
  std::unique_ptr<vez::toolkit::named_timer_t> probe;
  QElapsedTimer timer;
  probe_clock.start();
  probe = vez::toolkit::named_timer_t::schedule("FrameProbe", 0.016, true, [&](vez::toolkit::named_timer_t&) { tick(); });
  // The probe alone first: what an idle main thread gives.
  timer.start();
  while(timer.elapsed() < 1000)
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  std::printf("idle: %zu probes in 1 s\n", lateness.size());
  lateness.clear();
  timer.start();
  if(!importer.importFiles({ QString::fromStdString(mbox) }, QString::fromLatin1(inbox), QStringLiteral("INBOX"))) {
    std::fprintf(stderr, "Error: the import did not start\n");
    return 1;
  }
  while(importer.jobCount() > 0 && timer.elapsed() < 2 * 3600 * 1000)
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  probe->stop();
  double const import_seconds = static_cast<double>(timer.elapsed()) / 1000.0;
  controller->save_now();
  double const window_seconds = static_cast<double>(timer.elapsed()) / 1000.0;
  size_t const stored = controller->database->msgs->current_set().size();
  std::printf("import window: %.1f s, of which the import until the window's last refresh %.1f s (messages: %zu); status: %s\n",
    window_seconds, import_seconds, stored,
    importer.window() ? qPrintable(importer.window()->statusLabel()->text()) : "(no window)");
  std::printf("main queue during the import: %zu probes, lateness p50 %.1f ms, p99 %.1f ms, max %.1f ms; counter refreshes: %zu, median interval %.0f ms, p99 %.0f ms\n",
    lateness.size(), percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0), refreshes.size(),
    percentile(refreshes, 0.5), percentile(refreshes, 0.99));
  std::printf("one refresh of the window: median %.2f ms, p99 %.2f ms, max %.2f ms (%zu timed)\n", percentile(refresh_costs, 0.5),
    percentile(refresh_costs, 0.99), percentile(refresh_costs, 1.0), refresh_costs.size());
  std::printf("ratio window / ks-core: %.2fx (goal <= 1.1x)\n", window_seconds / peer_seconds);
  std::fflush(stdout);
  controller->cleanup();
  vez::toolkit::uninstall_qt_main_loop();
  QDir(QString::fromStdString(scratch)).removeRecursively();
  return 0;
}
