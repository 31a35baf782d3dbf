// A header search typed into the toolbar search field of a mailboxes window
// over 1,000,000 messages (--messages N for another size), beside
// `ks-core find` of the same filter:
//
//  1. ours: the window (its mailbox list stand-in selecting every message,
//     the path bar, the real message list, the toolbar's search field) with
//     "from:<name>" typed into the field; timed from Return until the list
//     holds the narrowed messages and the event loop has run once (its
//     reload): the shipped search command as a child process, the checks
//     of the filter, the path bar's query and the list's collection;
//  2. peer: `ks-core --support COPY find --query <the same filter>` over a
//     copy of the same store, its own query time ("Note: query time" with
//     KS_CORE_QUERY_TIME set): the compilation of the filter and its first
//     evaluation, without opening the store.
//
// Pairs alternate which side goes first; each pair searches for another
// name, so no side finds its query already made. The summary is the median
// over the pairs and the ratio ours / peer.
//
//   search_field_bench [--messages N] [--pairs P] [--ks-core PATH]
#include "peer_pairs.h"

#include <model/core_facade.h>
#include <model/search_command.h>
#include <viewers/messages_search_view_controller.h>
#include <viewers/messages_window_controller.h>
#include <viewers/path_control_view_controller.h>
#include <viewers/viewer_registry.h>

#include <controller/controller.h>
#include <query/persistent_set_query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <toolkit/application_window.h>
#include <foundation/plist.h>
#include <toolkit/main_loop_qt.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr uint64_t names = 50000;

uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The mailbox list of the bench: every stored message is selected.
class all_messages_outline_t final : public KsMessageViewController, public KsMailboxesOutline {
public:
  explicit all_messages_outline_t(plist::dictionary_t const& node) : KsMessageViewController(node) { }
  void setup_special_queries() override
  {
    set_selection_query(KsQuery::queryWithNameAndQueryString(QStringLiteral("benchAllMessages"), QStringLiteral("$Msgs")));
  }
  size_t number_of_selected_mailboxes() const override { return 1; }
  QString selected_mailbox_display_name() const override { return QStringLiteral("All Messages"); }
  QString selected_account_url() const override { return {}; }
  std::shared_ptr<KsMailbox> context_mailbox() const override { return nullptr; }
  bool select_mailbox_with_uuid(QString const&) override { return false; }
};

plist::dictionary_t viewer(std::string const& type, std::string const& identifier, std::string const& source = {})
{
  plist::dictionary_t node{ { "viewerType", type }, { "identifier", identifier } };
  if(!source.empty())
    node["sources"] = plist::array_t{ plist::dictionary_t{ { "sourceIdentifier", source } } };
  return node;
}

void fill_store(uint64_t messages)
{
  database_t& store = *KsController::database();
  auto* const from = store.oracle_manager.oracle_for_persistent_header("from");
  auto* const subject = store.oracle_manager.oracle_for_persistent_header("subject");
  auto* const to = store.oracle_manager.oracle_for_persistent_header("to");
  // Their lower-cased companions, which searches without "c" compare.
  auto* const from_lc = store.oracle_manager.oracle_for_persistent_header("from#lc");
  auto* const subject_lc = store.oracle_manager.oracle_for_persistent_header("subject#lc");
  auto* const to_lc = store.oracle_manager.oracle_for_persistent_header("to#lc");
  std::vector<int32_t> all;
  all.reserve(messages);
  for(int32_t id = 1; id <= int32_t(messages); ++id)
  {
    uint64_t const r = mix(uint64_t(id));
    std::string const name = "name" + std::to_string(r % names);
    std::string const sender = "Person " + name + " <" + name + "@example.com>";
    std::string const title = "Subject " + std::to_string((r >> 20) % 100000);
    std::string const team = "team" + std::to_string((r >> 40) % 100) + "@example.org";
    from->silent_add_header(id, sender);
    from_lc->silent_add_header(id, "person " + name + " <" + name + "@example.com>");
    subject->silent_add_header(id, title);
    subject_lc->silent_add_header(id, "subject " + std::to_string((r >> 20) % 100000));
    to->silent_add_header(id, team);
    to_lc->silent_add_header(id, team);
    all.push_back(id);
  }
  database::coalesce_t const scope(store, "bench");
  id_set_t const ids(ks::sorted_unique, std::move(all));
  // Each message is its own one body part, as a message of one text part.
  store.msgs->add_remove_msg_ids(ids, id_set_t(), query::change_silently);
  store.parts->add_remove_msg_ids(ids, id_set_t(), query::change_silently);
  // Threaded when the scope ends, as added messages are (the list shows
  // threads).
  store.pending_threading_ids.insert(ids.begin(), ids.end());
  store.largest_used_body_part_id = int32_t(messages);
}

// The messages whose From holds the name, as the filter finds them.
size_t expected_count(uint64_t messages, uint64_t name)
{
  std::string const wanted = "name" + std::to_string(name);
  size_t count = 0;
  for(uint64_t id = 1; id <= messages; ++id)
  {
    std::string const text = "Person name" + std::to_string(mix(id) % names) + " <name" + std::to_string(mix(id) % names) + "@example.com>";
    if(text.find(wanted) != std::string::npos)
      ++count;
  }
  return count;
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t messages = 1000000;
  size_t pairs = 5;
  std::string ks_core = "build/release/tools/ks-core";
  if(char const* size = std::getenv("KS_BENCH_MESSAGES"))
    messages = std::strtoull(size, nullptr, 10);
  for(int i = 1; i + 1 < argc; i += 2)
  {
    if(std::strcmp(argv[i], "--messages") == 0)
      messages = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--pairs") == 0)
      pairs = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--ks-core") == 0)
      ks_core = argv[i + 1];
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char folder_template[] = "/tmp/ks-search-field-bench-XXXXXX";
  std::string const root = ::mkdtemp(folder_template);
  std::string const support = root + "/support";
  std::string const peer_support = root + "/peer";
  path::make_dir(support);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);

  QApplication app(argc, argv);
  vez::toolkit::install_qt_main_loop();
  vez::application_t::set_support_path(support);
  ks::controller_t* const core = KsController::controller();
  core->init(support);
  core->init_managers_1();

  QElapsedTimer filling;
  filling.start();
  fill_store(messages);
  core->save_now();
  atomic_saving::wait_for_pending_saves();
  std::printf("store: %llu messages, filled and saved in %.1f s\n", static_cast<unsigned long long>(messages),
    double(filling.elapsed()) / 1000.0);
  std::fflush(stdout);
  if(std::system(("cp -a '" + support + "' '" + peer_support + "'").c_str()) != 0)
  {
    std::fprintf(stderr, "Error: cannot copy the store for the peer\n");
    return 2;
  }

  // The window: layout and toolbar files of the bench's own.
  ks::layouts::sources_t sources;
  sources.user_root = root + "/user/Layouts";
  sources.shipped_root = root + "/shipped/Layouts";
  sources.toolbar_root = root + "/shipped";
  path::make_dir(sources.shipped_root + "/Mailboxes");
  plist::dictionary_t const box{ { "viewerType", "KsBoxView" }, { "orientation", "vertical" },
    { "children", plist::array_t{ viewer("KsPathControlView", "pathControl", "mailboxSelection"),
                    viewer("KsMessageListView", "mainOutline", "pathControl") } } };
  plist::dictionary_t const layout{ { "name", "Bench" }, { "rootViewer", plist::dictionary_t{ { "viewerType", "KsSplitView" },
    { "children", plist::array_t{ viewer("KsBenchOutline", "mailboxSelection"), box } } } } };
  plist::save(sources.shipped_root + "/Mailboxes/default.plist", layout, plist::plist_format_xml);
  plist::save(sources.toolbar_root + "/" + ks::layouts::toolbar_name("mailboxes") + ".plist",
    plist::dictionary_t{ { "type", "mailboxes" }, { "defaultIdentifiers", plist::array_t{ "search" } } }, plist::plist_format_xml);
  KsViewerRegistry registry(KsViewerRegistry::standard());
  registry.add("KsBenchOutline", [](plist::dictionary_t const& node) { return std::make_unique<all_messages_outline_t>(node); });
  auto* const window = new KsMessagesWindowController({ { "layoutType", "mailboxes" } }, registry, sources);
  window->show_window();
  QElapsedTimer opening;
  opening.start();
  while(!window->window()->isVisible() && opening.elapsed() < 10000)
    QApplication::processEvents();
  KsMessagesSearchViewController* const field = KsMessagesSearchViewController::controllerForWindow(window);
  KsPathControlViewController* const path = KsPathBarFor(window);
  KsMessageViewController* const list = window->main_outline_controller();
  if(!field || !path || !list || list->number_of_collected_body_parts() != messages)
  {
    std::fprintf(stderr, "Error: the window did not come up with the search field, the path bar and the list\n");
    return 2;
  }

  // KS_BENCH_WARM_UP=1: one search over another field first (to tell the
  // first search's one-time costs from those of every search).
  if(std::getenv("KS_BENCH_WARM_UP"))
  {
    for(int round = 0; round < 2; ++round)
    {
      QElapsedTimer step;
      step.start();
      KsSearchCommand::KsSearchAnswer const answer = KsSearchCommand::run(QStringLiteral("from:name%1").arg(round + 1));
      double const command = double(step.nsecsElapsed()) / 1e6;
      step.restart();
      KsSearchCommand::problemWithFilter(QString::fromStdString(std::get<std::string>(answer.searches.front().at("filter"))));
      double const checked = double(step.nsecsElapsed()) / 1e6;
      step.restart();
      path->perform_search(answer.searches.front());
      double const added = double(step.nsecsElapsed()) / 1e6;
      std::printf("(the filter's check alone: %.1f ms)\n", checked);
      step.restart();
      QApplication::processEvents();
      double const events = double(step.nsecsElapsed()) / 1e6;
      std::printf("search %d in steps: command %.1f ms, path bar and list %.1f ms, events %.1f ms\n", round + 1, command,
        added, events);
      path->cancel_search();
      QTest::qWait(500);
    }
    field->search_field()->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    field->search_field()->setText(QStringLiteral("subject:Subject 123"));
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(field->search_field(), Qt::Key_Return);
    QApplication::processEvents();
    std::printf("warm-up search over the subjects: %.1f ms\n", double(timer.nsecsElapsed()) / 1e6);
    path->cancel_search();
    QTest::qWait(500);
  }
  QTest::qWait(500);

  std::vector<double> refinements;
  size_t pair = 0;
  uint64_t name = 0;
  size_t expected = 0;
  std::string filter;
  bool wrong = false;
  bench::pairs_t const result = bench::run_pairs(pairs,
    [&] {
      // A person clicks into the field before typing.
      field->search_field()->setFocus(Qt::MouseFocusReason);
      QApplication::processEvents();
      field->search_field()->setText(QStringLiteral("from:name%1").arg(name));
      QElapsedTimer timer;
      timer.start();
      QTest::keyClick(field->search_field(), Qt::Key_Return);
      QApplication::processEvents();
      double const seconds = double(timer.nsecsElapsed()) / 1e9;
      if(list->number_of_collected_body_parts() != expected || path->count() != 1)
      {
        std::fprintf(stderr, "Error: the list holds %zu messages, not %zu (%zu searches)\n",
          list->number_of_collected_body_parts(), expected, path->count());
        wrong = true;
      }
      // Untimed for the pair: the narrowed search refined by a second
      // component (a sender's exact address, as a high-score row gives it),
      // timed apart.
      QTest::qWait(100);
      QElapsedTimer refining;
      refining.start();
      path->perform_search({ { "type", "from.address" }, { "filter", "from.address = 'name" + std::to_string(name) + "@example.com'" },
        { "title", std::string("refined") } });
      QApplication::processEvents();
      refinements.push_back(double(refining.nsecsElapsed()) / 1e9);
      // Untimed: the list shows every message again and settles.
      path->cancel_search();
      QTest::qWait(500);
      return seconds;
    },
    [&] {
      QProcess peer;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("KS_CORE_QUERY_TIME"), QStringLiteral("1"));
      peer.setProcessEnvironment(environment);
      peer.start(QString::fromStdString(ks_core), { QStringLiteral("--support"), QString::fromStdString(peer_support),
        QStringLiteral("find"), QString::fromStdString(filter) });
      if(!peer.waitForFinished(600000))
        return -1.0;
      QByteArray const errors = peer.readAllStandardError();
      qsizetype const at = errors.indexOf("query time ");
      if(at < 0 || size_t(peer.readAllStandardOutput().count('\n')) != expected)
      {
        std::fprintf(stderr, "Error: ks-core answered differently: %s\n", errors.constData());
        wrong = true;
        return -1.0;
      }
      return errors.mid(at + 11).split(' ').front().toDouble() / 1000.0;
    },
    [&] {
      name = (mix(++pair * 7919) % names);
      expected = expected_count(messages, name);
      filter = "from ~ 'name" + std::to_string(name) + "'";
    });

  for(size_t i = 0; i < result.a.size(); ++i)
    std::printf("pair %zu: typed search %.1f ms, ks-core find %.1f ms\n", i + 1, result.a[i] * 1000.0, result.b[i] * 1000.0);
  std::printf("median: typed search %.1f ms, ks-core find %.1f ms, ours/peer %.2f (pairs %.2f to %.2f)\n",
    result.median_a() * 1000.0, result.median_b() * 1000.0, result.median_a() / result.median_b(),
    1.0 / result.max_ratio(), 1.0 / result.min_ratio());
  std::printf("refining the narrowed search by a second component: median %.1f ms\n",
    bench::pairs_t::median(refinements) * 1000.0);
  if(wrong)
    std::printf("Error: a side found other messages than expected\n");
  delete window;
  std::system(("rm -rf '" + root + "'").c_str());
  return wrong ? 1 : 0;
}
