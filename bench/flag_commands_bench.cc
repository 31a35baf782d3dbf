// Flagging, then tagging, 10,000 selected messages through a messages
// window (the message list viewer showing them, all selected), beside
// `ks-core flag set FLAG --query '$Msgs'` on a copy of the same store.
//
// The window, per command:
//  - answer: from the command's start until it returns and the window takes
//    events again (the store's change, the undo registration, the
//    announcements the lists hear), goal 100 ms;
//  - rows: from the return until the list's viewport has painted the rows on
//    screen again, goal one frame (16.7 ms);
//  - store work: the answer plus the save that follows it (save_now).
// The peer, per command: the whole child (start, open, change, save) minus
// the same child over a query that matches nothing (start, open, save): its
// store work. Goal: ours at most 1.2 times the peer's.
//
// Each pair runs both sides once, the side going first alternating; after a
// pair both stores are put back (undo in the window, `flag clear` for the
// peer), untimed. The server work is not part of this: the account's host
// does not answer.
//
//   flag_commands_bench [--messages N] [--pairs N] [--ks-core PATH]
//
// The scratch folder is removed.
#include "peer_pairs.h"

#include <viewers/message_flag_commands.h>
#include <viewers/message_list_view_controller.h>
#include <viewers/message_selection_controller.h>
#include <viewers/messages_window_controller.h>
#include <viewers/viewer_registry.h>

#include <message_list/message_list.h>
#include <message_list/message_list_outline_view.h>
#include <model/core_facade.h>
#include <model/live_query.h>
#include <model/message.h>
#include <model/viewer_queries.h>

#include <toolkit/application_window.h>
#include <toolkit/main_loop_qt.h>

#include <controller/controller.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <VezMIME/body_part.h>

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <test_support/temp_home.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

char const* const account_url = "imap://bench%40bench.example@127.0.0.1:1";
char const* const inbox = "imap://bench%40bench.example@127.0.0.1:1/INBOX";

// The window's source of messages: every stored message is "selected" in
// it, as a mailbox of them would be.
class bench_source_t final : public KsMessageViewController {
public:
  explicit bench_source_t(plist::dictionary_t const& node) : KsMessageViewController(node) { }
  void setup_special_queries() override
  {
    set_selection_query(KsQuery::queryWithNameAndQueryString(QStringLiteral("benchInbox"), QStringLiteral("$Msgs")));
  }
};

// Counts the paints of a widget.
class paint_counter_t final : public QObject {
public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override
  {
    if(event->type() == QEvent::Paint)
      ++paints;
    return false;
  }
};

void write_layout(std::string const& root)
{
  plist::dictionary_t const source{ { "viewerType", "KsBenchSource" }, { "identifier", "mailboxSelection" } };
  plist::dictionary_t const list{ { "viewerType", "KsMessageListView" }, { "identifier", "mainOutline" },
    { "sources", plist::array_t{ plist::dictionary_t{ { "sourceIdentifier", "mailboxSelection" } } } } };
  plist::dictionary_t const layout{ { "name", "Bench" },
    { "rootViewer", plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{ source, list } } } } };
  std::filesystem::create_directories(root + "/Mailboxes");
  std::vector<char> const bytes = plist::create_vector(layout, plist::plist_format_xml);
  std::ofstream(root + "/Mailboxes/default.plist") << std::string(bytes.begin(), bytes.end());
}

// Runs ks-core on the support folder; its seconds, or a negative number.
double run_ks_core(std::string const& ks_core, std::string const& support, QStringList const& arguments)
{
  QElapsedTimer timer;
  timer.start();
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QString::fromStdString(ks_core), QStringList{ QStringLiteral("--support"), QString::fromStdString(support) } + arguments);
  if(!child.waitForFinished(600000) || child.exitCode() != 0) {
    std::fprintf(stderr, "Error: ks-core %s failed: %s\n", qPrintable(arguments.join(' ')), child.readAllStandardOutput().constData());
    return -1;
  }
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

double milliseconds(QElapsedTimer const& timer)
{
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
  size_t messages = 10000;
  size_t pairs = 5;
  std::string ks_core = "build/release/tools/ks-core";
  for(int i = 1; i + 1 < argc; i += 2) {
    if(std::strcmp(argv[i], "--messages") == 0)
      messages = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--pairs") == 0)
      pairs = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--ks-core") == 0)
      ks_core = argv[i + 1];
  }
  ks_core = std::filesystem::absolute(ks_core).string();
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  vez::toolkit::install_qt_main_loop();

  std::string const scratch = path::join(home.path(), "bench");
  std::string const support = scratch + "/window/";
  std::string const peer_support = scratch + "/peer/";
  path::make_dir(scratch);
  path::make_dir(support);
  plist::dictionary_t const account{ { "serverURL", account_url } };
  plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml);

  vez::application_t::set_support_path(support);
  ks::controller_t* const controller = KsController::controller();
  controller->init(support);
  controller->init_managers_1();
  controller->get_all_sources();
  controller->init_managers();
  controller->init_scripts_manager();
  database_t& store = *controller->database;
  {
    database::coalesce_t const scope(store, "bench");
    for(size_t index = 0; index < messages; ++index) {
      std::string const text = text::format("From: Sender %zu <s%zu@bench.example>\nTo: bench@bench.example\nSubject: Message %zu\n"
                                            "Message-ID: <flags%zu@bench.example>\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nHello.\n",
        index % 300, index % 300, index, index);
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> message = copy_body_part(bytes);
      message->set_header("#source", inbox);
      int32_t const id = store.add_message(message, database::add_none);
      store.set_column_value(id, "#flags", "\\Seen");
    }
  }
  controller->save_now();
  std::filesystem::copy(support, peer_support, std::filesystem::copy_options::recursive);

  // The window: the list of every message, all selected.
  KsViewerRegistry registry(KsViewerRegistry::standard());
  registry.add("KsBenchSource", [](plist::dictionary_t const& node) { return std::make_unique<bench_source_t>(node); });
  ks::layouts::sources_t layouts;
  layouts.shipped_root = scratch + "/Layouts";
  layouts.user_root = scratch + "/UserLayouts";
  layouts.toolbar_root = scratch;
  write_layout(layouts.shipped_root);
  auto* window = new KsMessagesWindowController({ { "layoutType", "mailboxes" }, { "frame", "{{0, 0}, {1000, 700}}" } }, registry, layouts);
  window->show_window();
  KsMessageSelectionViewController* const list = window->main_selection_controller();
  auto* const list_viewer = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  QElapsedTimer wait;
  wait.start();
  while((!list || list->number_of_collected_body_parts() < messages) && wait.elapsed() < 60000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  if(!list || !list_viewer || list->number_of_collected_body_parts() != messages) {
    std::fprintf(stderr, "Error: the window's list does not show the %zu messages\n", messages);
    return 1;
  }
  list->set_selected_body_part_ids(list->collected_body_part_ids());
  wait.start();
  while(list->number_of_selected_body_parts() < messages && wait.elapsed() < 60000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  QWidget* const viewport = list_viewer->message_list()->outlineView()->viewport();
  paint_counter_t counter;
  viewport->installEventFilter(&counter);
  for(int turn = 0; turn < 20; ++turn)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  std::printf("messages: %zu, selected in the window: %zu\n", messages, list->number_of_selected_body_parts());

  struct command_t {
    char const* name;
    QString keyword;
    std::function<void()> run;
  };
  std::vector<command_t> const commands = {
    { "flag", QStringLiteral("\\Flagged"), [&] { window->perform("toggleFlag:"); } },
    { "tag", QStringLiteral("Work"), [&] { list->flag_commands().toggle_tag(QStringLiteral("Work")); } },
  };
  int status = 0;
  for(command_t const& command : commands) {
    std::vector<double> answers, rows, ours, peer_full, peer_empty, peer_net;
    bench::pairs_t ratios;
    auto window_side = [&] {
      int const painted = counter.paints;
      QElapsedTimer timer;
      timer.start();
      command.run();
      double const answer = milliseconds(timer);
      QElapsedTimer frame;
      frame.start();
      while(counter.paints == painted && frame.elapsed() < 1000)
        QApplication::processEvents(QEventLoop::AllEvents, 1);
      rows.push_back(milliseconds(frame));
      QElapsedTimer save;
      save.start();
      controller->save_now();
      answers.push_back(answer);
      ours.push_back((answer + milliseconds(save)) / 1000.0);
      if(!KsMessagesManager::sharedInstance().messageForMsgID(*list->selected_body_part_ids().begin())->hasTag(command.keyword)) {
        std::fprintf(stderr, "Error: the %s command changed nothing\n", command.name);
        status = 1;
      }
    };
    auto peer_side = [&] {
      double const full = run_ks_core(ks_core, peer_support, { QStringLiteral("flag"), QStringLiteral("set"), command.keyword,
        QStringLiteral("--query"), QStringLiteral("$Msgs") });
      double const empty = run_ks_core(ks_core, peer_support, { QStringLiteral("flag"), QStringLiteral("set"), command.keyword,
        QStringLiteral("--query"), QStringLiteral("$Msgs.filter(subject = 'no such message')") });
      if(full < 0 || empty < 0)
        status = 1;
      peer_full.push_back(full);
      peer_empty.push_back(empty);
      peer_net.push_back(std::max(1e-6, full - empty));
    };
    for(size_t pair = 0; pair < std::max<size_t>(pairs, 5); ++pair) {
      if(pair % 2 == 0) {
        window_side();
        peer_side();
      } else {
        peer_side();
        window_side();
      }
      ratios.ratios.push_back(ours.back() / peer_net.back());
      // Both stores back as they were, untimed.
      window->undo_manager().undo();
      controller->save_now();
      for(int turn = 0; turn < 5; ++turn)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
      run_ks_core(ks_core, peer_support, { QStringLiteral("flag"), QStringLiteral("clear"), command.keyword, QStringLiteral("--query"),
        QStringLiteral("$Msgs") });
    }
    std::printf("%s %zu messages: window answers in %.1f ms (max %.1f, goal 100), rows painted %.1f ms after (max %.1f, goal 16.7); "
                "store work %.3f s; ks-core %.3f s whole, %.3f s without its start and open (empty run %.3f s); "
                "ratio window / ks-core store work %.2fx (range %.2f-%.2fx, goal <= 1.2x), %zu alternating pairs\n",
      command.name, messages, bench::pairs_t::median(answers), *std::max_element(answers.begin(), answers.end()),
      bench::pairs_t::median(rows), *std::max_element(rows.begin(), rows.end()), bench::pairs_t::median(ours),
      bench::pairs_t::median(peer_full), bench::pairs_t::median(peer_net), bench::pairs_t::median(peer_empty), ratios.median_ratio(),
      ratios.min_ratio(), ratios.max_ratio(), ratios.ratios.size());
    std::fflush(stdout);
  }
  delete window;
  controller->cleanup();
  vez::toolkit::uninstall_qt_main_loop();
  std::filesystem::remove_all(scratch);
  return status;
}
