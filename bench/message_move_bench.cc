// Moving 10,000 selected messages to another mailbox from a messages
// window, and undoing the move. A window with a mailbox list stand-in and
// the message list shows one mailbox of 10,000 messages (beside another of
// 10,000); all are selected and moved to the other mailbox as the
// move-to-mailbox chooser's answer does, then the move is undone.
//
// Measured: from the command until the window answers again, that is until
// an event posted right after the command has run (the list's reload,
// which is posted first, included). The server's side (uploads and
// expunges of an IMAP account) is queued by the move and follows in the
// background; here the network is unreachable, so it waits. Goal: 200 ms.
//
// The peer is the core's own move of the same ids (controller_t::
// move_messages there and back), without a window.
//
// Not a test; run from build/release/bench: message_move_bench [rounds]
// (KS_BENCH_MESSAGES sets the size of each mailbox).
#include <viewers/message_list_interaction.h>
#include <viewers/message_list_view_controller.h>
#include <viewers/messages_window_controller.h>
#include <viewers/viewer_registry.h>

#include <message_list/message_list.h>

#include <model/core_facade.h>
#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/query_text.h>

#include <toolkit/application_window.h>
#include <toolkit/main_loop_qt.h>

#include <controller/controller.h>
#include <network/reachability.h>
#include <query/query_manager.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/application.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

char const* const account = "imap://bench%40example.com@mail.example.invalid";
std::string const box_a = std::string(account) + "/INBOX";
std::string const box_b = std::string(account) + "/Archive";

// No network: the server's side of the moves waits in its queue.
class no_network_t final : public ks::net::network_source_t {
public:
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return {}; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override { }
};

// The mailbox list stand-in: its selection is mailbox A.
class box_viewer_t final : public KsMessageViewController {
public:
  explicit box_viewer_t(plist::dictionary_t const& node) : KsMessageViewController(node) { }
  void setup_special_queries() override
  {
    KsQuery::Ref query = KsQuery::queryWithNameAndQueryString(QStringLiteral("benchBoxA"),
      QStringLiteral("$Msgs.filter(#source = %1)").arg(KsQueryText::quoted(QString::fromStdString(box_a))));
    query->URL = QString::fromStdString(box_a);
    set_selection_query(std::move(query));
  }
};

plist::dictionary_t viewer(std::string const& type, std::string const& identifier, std::string const& source)
{
  plist::dictionary_t node{ { "viewerType", type }, { "identifier", identifier } };
  if(!source.empty())
    node["sources"] = plist::array_t{ plist::dictionary_t{ { "sourceIdentifier", source } } };
  return node;
}

// The messages are filled in directly, past the store's threading: the list
// shows them flat.
plist::dictionary_t flat_list()
{
  plist::dictionary_t node = viewer("KsMessageListView", "mainOutline", "mailboxSelection");
  node["threadingType"] = "flatThreading";
  return node;
}

void write_layout(std::string const& root)
{
  plist::dictionary_t const layout{ { "name", "Bench" },
    { "rootViewer", plist::dictionary_t{ { "viewerType", "KsSplitView" },
                      { "children", plist::array_t{ viewer("BenchBoxes", "mailboxSelection", ""),
                                      flat_list() } } } } };
  std::filesystem::create_directories(root + "/Mailboxes");
  std::vector<char> const bytes = plist::create_vector(layout, plist::plist_format_xml);
  std::ofstream(root + "/Mailboxes/default.plist") << std::string(bytes.begin(), bytes.end());
}

uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Turns both loops until an event posted now has run.
double answer_again_ms(QElapsedTimer const& since)
{
  bool answered = false;
  QTimer::singleShot(0, [&answered] { answered = true; });
  while(!answered)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  return double(since.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double maximum(std::vector<double> const& values)
{
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char const* const size = std::getenv("KS_BENCH_MESSAGES");
  int32_t const per_box = size ? std::max(1, std::atoi(size)) : 10000;
  QApplication app(argc, argv);
  vez::toolkit::install_qt_main_loop();

  char folder_template[] = "/tmp/ks-move-bench-XXXXXX";
  std::string const folder = std::string(::mkdtemp(folder_template)) + "/";
  vez::application_t::set_support_path(folder);
  ks::net::set_reachability_source(std::make_shared<no_network_t>());
  plist::save(folder + "Sources.plist",
    plist::dictionary_t{ { "sources", plist::array_t{ plist::dictionary_t{ { "serverURL", account }, { "name", "Bench" } } } } },
    plist::plist_format_xml);
  ks::controller_t* const core = KsController::controller();
  core->init(folder);
  core->init_managers_1();
  core->init_managers();

  // Two mailboxes of `per_box` messages each, filled directly.
  database_t& store = *KsController::database();
  auto* const source = store.oracle_manager.oracle_for_persistent_header("#source");
  auto* const subject = store.oracle_manager.oracle_for_persistent_header("subject");
  auto* const from = store.oracle_manager.oracle_for_persistent_header("from");
  auto* const date = store.oracle_manager.oracle_for_persistent_header("#date");
  auto* const date_sent = store.oracle_manager.oracle_for_persistent_header("#date-sent");
  auto* const flags = store.oracle_manager.oracle_for_persistent_header("#flags");
  std::vector<int32_t> ids;
  for(int32_t id = 1; id <= 2 * per_box; ++id) {
    uint64_t const r = mix(uint64_t(id));
    ids.push_back(id);
    source->silent_add_header(id, id <= per_box ? box_a : box_b);
    subject->silent_add_header(id, "Subject " + std::to_string((r >> 32) % 50000));
    from->silent_add_header(id, "Sender " + std::to_string(r % 900) + " <sender" + std::to_string(r % 900) + "@example.org>");
    time_t const when = 1735689600 + time_t(id) * 60;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", std::gmtime(&when));
    date->silent_add_header(id, text);
    // The moment in UTC, which lists sort by.
    date_sent->silent_add_header(id, std::string(text, 19));
    flags->silent_add_header(id, "\\Seen");
  }
  store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids)),
    query::change_silently);
  std::vector<int32_t> const in_a(ids.begin(), ids.begin() + per_box);

  // The window.
  ks::layouts::sources_t sources;
  sources.shipped_root = folder + "Layouts";
  write_layout(sources.shipped_root);
  KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});
  KsViewerRegistry registry(KsViewerRegistry::standard());
  registry.add("BenchBoxes", [](plist::dictionary_t const& node) { return std::make_unique<box_viewer_t>(node); });
  // Large moves ask first; the bench answers for the user once and for all.
  vez::defaults::set("KsSuppressMoveAlert", true);
  auto* const window = new KsMessagesWindowController({ { "layoutType", std::string("mailboxes") } }, registry, sources);
  window->show_window();
  window->window()->resize(1200, 800);
  auto* const list = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  if(!list || !list->interaction()) {
    std::fprintf(stderr, "Error: the bench window has no message list\n");
    return 1;
  }
  auto rows = [list] { return list->message_list()->model()->messageIDs().size(); };
  QElapsedTimer waited;
  waited.start();
  while(rows() != size_t(per_box) && waited.elapsed() < 60000)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  std::printf("%d messages in each of two mailboxes; the list shows %zu\n", per_box, rows());
  KsMailboxRef const destination = KsMailbox::mailboxWithName(QStringLiteral("Archive"));
  destination->setUUID(QString::fromStdString(box_b));

  std::vector<double> move_ms, undo_ms, peer_move_ms, peer_back_ms;
  for(int round = 0; round < rounds; ++round) {
    list->set_selected_body_part_ids(list->collected_body_part_ids());
    answer_again_ms(QElapsedTimer());
    if(list->number_of_selected_body_parts() != size_t(per_box)) {
      std::fprintf(stderr, "Error: %zu selected, not %d\n", list->number_of_selected_body_parts(), per_box);
      return 1;
    }
    QElapsedTimer timer;
    timer.start();
    list->interaction()->perform_move_to_mailbox(destination, Qt::NoModifier);
    move_ms.push_back(answer_again_ms(timer));
    if(rows() != 0 || store.get_header_string(in_a.front(), "#source") != box_b) {
      std::fprintf(stderr, "Error: the move did not happen (%zu rows left)\n", rows());
      return 1;
    }
    timer.restart();
    window->undo_manager().undo();
    undo_ms.push_back(answer_again_ms(timer));
    // The list fills again on the next turns.
    while(rows() != size_t(per_box) && waited.elapsed() < 600000)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    if(store.get_header_string(in_a.front(), "#source") != box_a || list->number_of_selected_body_parts() != size_t(per_box)) {
      std::fprintf(stderr, "Error: the undo did not bring the selection back\n");
      return 1;
    }
    std::printf("round %d: move %.1f ms, undo %.1f ms\n", round + 1, move_ms.back(), undo_ms.back());
  }
  delete window;
  QApplication::processEvents();

  id_set_t const moved(ks::sorted_unique, std::vector<int32_t>(in_a));
  for(int round = 0; round < rounds; ++round) {
    QElapsedTimer timer;
    timer.start();
    core->move_messages(moved, box_b);
    peer_move_ms.push_back(answer_again_ms(timer));
    timer.restart();
    core->move_messages(moved, box_a);
    peer_back_ms.push_back(answer_again_ms(timer));
  }

  std::printf("move of %d selected messages until the window answers: median %.1f ms, max %.1f ms (goal 200); "
              "peer median %.1f ms; ratio %.2f\n",
    per_box, median(move_ms), maximum(move_ms), median(peer_move_ms), median(move_ms) / std::max(0.001, median(peer_move_ms)));
  std::printf("undo of the move until the window answers: median %.1f ms, max %.1f ms (goal 200); "
              "peer median %.1f ms; ratio %.2f\n",
    median(undo_ms), maximum(undo_ms), median(peer_back_ms), median(undo_ms) / std::max(0.001, median(peer_back_ms)));
  std::fflush(stdout);
  // The queued server work is dropped with the process (no network).
  std::_Exit(0);
}
