// The shipped mailboxes window (its layout, toolbar and viewers) over a
// store of 100,000 messages in the Inbox and 10,000 in the Archive of one
// IMAP account whose host does not answer: every action a user waits for,
// timed as a user meets it.
//
// The messages are the test corpus's (test_support/message_corpus.h: real
// headers, threads of replies, attachments), 70% read and 3% flagged, added
// through the store as a download adds them. Each action runs as a user's
// would (a key, a click on the header, a command of the menus, text typed
// into the search field) and is timed from its start until what it shows is
// there and an event posted then has run ("answer"); "longest turn" is the
// longest single turn of the event loop meanwhile (the longest time the
// window did not answer), the action's own turn included ("first": the
// action's own alone; "turns": how many the loop took). Goal: 100 ms for
// both, and no action growing faster than the list. "Input waited" is the
// longest a key would have: a thread makes a descriptor ready every 3 ms
// while an action runs, and the loop reads it as it reads the display's
// connection, after the events posted before (a turn counted by the loop's
// 5 ms calls can hide two pieces of work a key waits for together).
//
//   mailbox_window_bench [--inbox N] [--archive N] [--store FOLDER] [--only NAME] [--moved N]
//
// --store keeps the filled support folder there (made on the first run,
// copied for every later one, since deletions and moves change it). --only
// runs the named actions (scroll, sort, thread, select, read, delete, move,
// search, switch; several with commas between); the opening always runs.
// --moved gives how many rows (with their threads' hidden replies) the
// deletion and the move take, 10,000 unless told.
#include <viewers/mailbox_selection.h>
#include <viewers/message_list_interaction.h>
#include <viewers/message_list_view_controller.h>
#include <viewers/message_selection_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_search_view_controller.h>
#include <viewers/messages_window_controller.h>
#include <viewers/viewer_registry.h>

#include <message_list/message_list.h>
#include <message_list/message_list_outline_view.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>

#include <toolkit/application_window.h>
#include <toolkit/main_loop_qt.h>
#include <web/web_view.h>

#include <controller/controller.h>
#include <network/reachability.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <VezMIME/body_part.h>

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <test_support/message_corpus.h>
#include <test_support/temp_home.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

char const* const account_url = "imap://bench%40bench.example@mail.bench.invalid";

class no_network_t final : public ks::net::network_source_t {
public:
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override { return ks::net::route_lookup_t::unreachable; }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return {}; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override { }
};

uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

double ms(QElapsedTimer const& timer)
{
  return double(timer.nsecsElapsed()) / 1e6;
}

// One action's figures.
struct timing_t {
  double answer = 0;
  double longest_turn = 0;
  bool done = false;
  double first_turn = 0; // the action's own
  int turns = 0;
  double second_turn = 0; // the turn after the action's own
  double later_turn = 0;  // the longest of those after the second
  double input_wait = 0;  // the longest a descriptor made ready waited to be read
};

std::int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Input coming at any moment of an action: while it runs, a thread writes
// the time into a pipe every 3 ms, and the loop reads the pipe when it
// serves its descriptors; the longest wait from a write to its read.
class input_probe_t {
public:
  input_probe_t()
  {
    if(::pipe2(_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::fprintf(stderr, "Fatal: no pipe for the input probe\n");
      std::exit(1);
    }
    _notifier = new QSocketNotifier(_fds[0], QSocketNotifier::Read);
    QObject::connect(_notifier, &QSocketNotifier::activated, [this] { drain(); });
  }
  void start()
  {
    _longest = 0;
    _running = true;
    _writer = std::thread([this] {
      for(int tick = 0; tick < 60000 / 3 && _running; ++tick) {
        std::int64_t const sent = now_ns();
        (void)!::write(_fds[1], &sent, sizeof sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  // Milliseconds.
  double stop()
  {
    _running = false;
    _writer.join();
    drain();
    return double(_longest) / 1e6;
  }

private:
  void drain()
  {
    std::int64_t sent[64];
    for(int reads = 0; reads < 1000; ++reads) {
      ssize_t const got = ::read(_fds[0], sent, sizeof sent);
      if(got <= 0)
        break;
      std::int64_t const now = now_ns();
      for(size_t k = 0; k < size_t(got) / sizeof(std::int64_t); ++k)
        _longest = std::max(_longest, now - sent[k]);
    }
  }
  int _fds[2] = { -1, -1 };
  QSocketNotifier* _notifier = nullptr; // lives with the process
  std::thread _writer;
  std::atomic<bool> _running{ false };
  std::int64_t _longest = 0;
};

input_probe_t& input_probe()
{
  static input_probe_t* const probe = new input_probe_t;
  return *probe;
}

// Runs `action` and turns the loop until `done` answers true and an event
// posted then has run (60 s at most).
timing_t measure(std::function<void()> const& action, std::function<bool()> const& done)
{
  timing_t result;
  input_probe().start();
  QElapsedTimer timer;
  timer.start();
  action();
  result.longest_turn = ms(timer);
  result.first_turn = result.longest_turn;
  bool posted = false;
  bool marker = false;
  while(timer.elapsed() < 60000) {
    if(!posted && done()) {
      posted = true;
      QTimer::singleShot(0, [&marker] { marker = true; });
    }
    if(marker)
      break;
    QElapsedTimer turn;
    turn.start();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    double const took = ms(turn);
    result.longest_turn = std::max(result.longest_turn, took);
    if(++result.turns == 1)
      result.second_turn = took;
    else
      result.later_turn = std::max(result.later_turn, took);
  }
  result.done = marker;
  result.answer = ms(timer);
  result.input_wait = input_probe().stop();
  return result;
}

// Turns the loop for `milliseconds`; the longest turn.
double settle(int milliseconds)
{
  QElapsedTimer timer;
  timer.start();
  double longest = 0;
  while(timer.elapsed() < milliseconds) {
    QElapsedTimer turn;
    turn.start();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, ms(turn));
  }
  return longest;
}

void report(char const* name, timing_t const& timing, std::string const& note = {})
{
  std::printf("%-44s answer %9.1f ms   longest turn %9.1f ms   first %7.1f ms, %5d turns%s%s%s\n", name, timing.answer,
    timing.longest_turn, timing.first_turn, timing.turns, timing.done ? "" : "   (NOT DONE after 60 s)", note.empty() ? "" : "   ",
    note.c_str());
  // A move carried out in slices: how long the turns after the action's own held the window.
  if(timing.turns > 2 && timing.second_turn > 5)
    std::printf("%-44s second %8.1f ms   longest later %8.1f ms   input waited %6.1f ms\n", "", timing.second_turn, timing.later_turn,
      timing.input_wait);
}

// The support folder with the account and its messages.
void fill_store(std::string const& support, size_t inbox, size_t archive)
{
  QElapsedTimer timer;
  timer.start();
  vez::application_t::set_support_path(support);
  ks::controller_t* const core = KsController::controller();
  core->init(support);
  core->init_managers_1();
  core->get_all_sources();
  core->init_managers();
  database_t& store = *core->database;
  std::string const inbox_url = std::string(account_url) + "/INBOX";
  std::string const archive_url = std::string(account_url) + "/Archive";
  size_t const total = inbox + archive;
  for(size_t first = 0; first < total; first += 5000) {
    database::coalesce_t const scope(store, "bench");
    for(size_t index = first; index < std::min(total, first + 5000); ++index) {
      ks::test::corpus_message_t const made = ks::test::corpus_message(7, index);
      std::vector<char> bytes(made.text.begin(), made.text.end());
      std::shared_ptr<body_part_t> message = copy_body_part(bytes);
      // Every tenth message is in the archive, so threads cross the two.
      bool const archived = archive > 0 && index % (total / archive) == 0 && index / (total / archive) < archive;
      message->set_header("#source", archived ? archive_url : inbox_url);
      int32_t const id = store.add_message(message, database::add_none);
      uint64_t const r = mix(index) % 100;
      store.set_column_value(id, "#flags", r < 3 ? "\\Seen \\Flagged" : r < 70 ? "\\Seen" : "");
    }
  }
  core->save_now();
  std::printf("store filled: %zu messages in %.1f s\n", total, double(timer.elapsed()) / 1000);
}

} // namespace

int main(int argc, char** argv)
{
  size_t inbox = 100000;
  size_t archive = 10000;
  std::string kept;
  std::string only;
  size_t moved = 10000;
  for(int i = 1; i + 1 < argc; i += 2) {
    if(std::strcmp(argv[i], "--inbox") == 0)
      inbox = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--archive") == 0)
      archive = std::strtoull(argv[i + 1], nullptr, 10);
    else if(std::strcmp(argv[i], "--store") == 0)
      kept = std::filesystem::absolute(argv[i + 1]).string();
    else if(std::strcmp(argv[i], "--only") == 0)
      only = argv[i + 1];
    else if(std::strcmp(argv[i], "--moved") == 0)
      moved = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ks::test::temp_home_t home;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  vez::web::prepare_engine();
  QApplication app(argc, argv);
  vez::toolkit::install_qt_main_loop();
  ks::net::set_reachability_source(std::make_shared<no_network_t>());

  std::string const support = path::join(home.path(), "support") + "/";
  plist::dictionary_t const account{ { "serverURL", account_url }, { "name", "Bench" } };
  if(!kept.empty() && std::filesystem::exists(kept + "/Sources.plist")) {
    std::filesystem::copy(kept, support, std::filesystem::copy_options::recursive);
    vez::application_t::set_support_path(support);
    ks::controller_t* const core = KsController::controller();
    core->init(support);
    core->init_managers_1();
    core->get_all_sources();
    core->init_managers();
  } else {
    path::make_dir(support);
    plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml);
    fill_store(support, inbox, archive);
    if(!kept.empty()) {
      std::filesystem::remove_all(kept);
      std::filesystem::copy(support, kept, std::filesystem::copy_options::recursive);
    }
  }
  KsMailboxManager::sharedInstance();
  // The bench answers the large-move and deletion questions once and for all.
  vez::defaults::set("KsSuppressMoveAlert", true);
  vez::defaults::set("KsDefaultSearchMailbox", std::string("CURRENT_MAILBOX"));
  KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});
  KsViewerRegistry registry(KsViewerRegistry::standard());

  // --only names one action or several, with commas between.
  auto wanted = [&](char const* name) {
    if(only.empty())
      return true;
    for(QString const& part : QString::fromStdString(only).split(QLatin1Char(',')))
      if(part == QLatin1String(name))
        return true;
    return false;
  };
  KsMessagesWindowController* window = nullptr;
  KsMailboxSelectionViewController* mailboxes = nullptr;
  KsMessageListViewController* viewer = nullptr;
  KsMessageList* list = nullptr;
  auto rows = [&] { return list ? list->model()->messageIDs().size() : 0; };
  auto collected = [&] { return viewer ? viewer->number_of_collected_body_parts() : 0; };
  auto ordered = [&] { return list && !list->model()->isSorting(); };
  size_t inbox_count = 0;

  // Opening: the window made and shown, the Inbox selected, until its
  // messages are listed in order and painted.
  report("open window, select Inbox", measure(
    [&] {
      window = new KsMessagesWindowController({ { "layoutType", "mailboxes" }, { "frame", "{{0, 0}, {1200, 800}}" } }, registry,
        ks::layouts::default_sources());
      window->show_window();
      mailboxes = dynamic_cast<KsMailboxSelectionViewController*>(window->view_controller_for_identifier("mailboxSelection"));
      viewer = dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
      list = viewer ? viewer->message_list() : nullptr;
      if(mailboxes)
        mailboxes->select_mailbox_with_uuid(QStringLiteral("INBOX"));
    },
    [&] { return collected() >= inbox && ordered(); }));
  if(!list || !mailboxes) {
    std::fprintf(stderr, "Error: the shipped window has no mailbox list or message list\n");
    return 1;
  }
  inbox_count = collected();
  std::printf("the Inbox lists %zu messages in %zu rows (threads)\n", inbox_count, rows());
  report("  settling after the open", timing_t{ 0, settle(2000), true });
  KsMessageListOutlineView* const view = list->outlineView();
  view->setFocus();

  if(wanted("scroll")) {
    QScrollBar* const bar = view->verticalScrollBar();
    double longest = 0;
    double total = 0;
    int frames = 0;
    QElapsedTimer whole;
    whole.start();
    for(int step = 0; step < 100; ++step) {
      timing_t const frame = measure([&] { QTest::keyClick(view, Qt::Key_PageDown); view->viewport()->repaint(); }, [] { return true; });
      longest = std::max(longest, frame.answer);
      total += frame.answer;
      ++frames;
    }
    report("scroll: 100 page downs, longest", timing_t{ longest, longest, true },
      "mean " + std::to_string(total / frames) + " ms, at " + std::to_string(bar->value()));
    report("scroll: to the end (End)", measure([&] { QTest::keyClick(view, Qt::Key_End); view->viewport()->repaint(); }, [] { return true; }));
    report("scroll: to the top (Home)", measure([&] { QTest::keyClick(view, Qt::Key_Home); view->viewport()->repaint(); }, [] { return true; }));
  }

  QHeaderView* const header = view->header();
  auto click_column = [&](QString const& identifier) {
    int const column = list->model()->columnOfIdentifier(identifier);
    if(column < 0) {
      std::fprintf(stderr, "Error: no column %s\n", qPrintable(identifier));
      return;
    }
    int const x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, header->height() / 2));
  };
  if(wanted("sort")) {
    QStringList columns;
    for(int column = 0; column < list->model()->columnCount(); ++column)
      if(auto* c = list->model()->columnAt(column))
        columns << c->identifier();
    std::printf("columns: %s\n", qPrintable(columns.join(", ")));
    for(QString const identifier : { QStringLiteral("subject"), QStringLiteral("subject"), QStringLiteral("from"), QStringLiteral("date"),
          QStringLiteral("date") }) {
      std::string const name = "sort: click " + identifier.toStdString();
      report(name.c_str(), measure([&] { click_column(identifier); }, [&] { return ordered(); }));
      report("  settling", timing_t{ 0, settle(500), true });
    }
  }

  if(wanted("thread")) {
    report("threads: collapse all", measure([&] { viewer->perform("collapseAll:"); }, [] { return true; }), std::to_string(rows()) + " rows");
    report("threads: expand all", measure([&] { viewer->perform("expandAll:"); }, [] { return true; }), std::to_string(rows()) + " rows");
    report("threads: collapse all again", measure([&] { viewer->perform("collapseAll:"); }, [] { return true; }), std::to_string(rows()) + " rows");
  }

  if(wanted("select")) {
    report("select all (Ctrl+A)", measure([&] { QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier); },
                                    [&] { return viewer->number_of_selected_body_parts() > 0; }),
      std::to_string(viewer->number_of_selected_body_parts()) + " selected");
    report("  settling", timing_t{ 0, settle(500), true });
    report("select one (Down)", measure([&] { QTest::keyClick(view, Qt::Key_Down); }, [&] { return viewer->number_of_selected_body_parts() == 1; }));
    report("  settling", timing_t{ 0, settle(500), true });
  }

  auto select_first = [&](size_t count) {
    std::vector<int32_t> ids = list->model()->messageIDs();
    ids.resize(std::min(ids.size(), count));
    std::sort(ids.begin(), ids.end());
    viewer->set_selected_body_part_ids(id_set_t(ks::sorted_unique, std::move(ids)));
    settle(300);
  };
  if(wanted("read")) {
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    settle(500);
    report("mark all as read", measure([&] { window->perform("markAsRead:"); }, [] { return true; }),
      std::to_string(viewer->number_of_selected_body_parts()) + " selected");
    report("  settling", timing_t{ 0, settle(1000), true });
    report("mark all as unread", measure([&] { window->perform("markAsUnread:"); }, [] { return true; }));
    report("  settling", timing_t{ 0, settle(1000), true });
    report("undo mark as unread", measure([&] { window->undo_manager().undo(); }, [] { return true; }));
    report("  settling", timing_t{ 0, settle(1000), true });
    select_first(10000);
    report("toggle flag of 10,000", measure([&] { window->perform("toggleFlag:"); }, [] { return true; }));
    report("  settling", timing_t{ 0, settle(1000), true });
  }

  std::string const moved_count = std::to_string(moved);
  if(wanted("delete")) {
    select_first(moved);
    size_t const selected = viewer->number_of_selected_body_parts();
    size_t const before = collected();
    // The window carries out a large move in slices: the answer waits for its end.
    report(("delete " + moved_count + " rows selected").c_str(),
      measure([&] { window->perform("deleteMessages:"); },
        [&] { return collected() + selected <= before && !window->is_moving_messages(); }),
      std::to_string(selected) + " selected, " + std::to_string(collected()) + " left");
    report("  settling", timing_t{ 0, settle(1000), true });
    report("undo the deletion",
      measure([&] { window->undo_manager().undo(); }, [&] { return collected() >= before && !window->is_moving_messages(); }));
    report("  settling", timing_t{ 0, settle(1000), true });
  }

  if(wanted("move")) {
    select_first(moved);
    size_t const selected = viewer->number_of_selected_body_parts();
    size_t const before = collected();
    KsMailboxRef const destination = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(std::string(account_url) + "/Archive"));
    KsMailboxRef const target = destination ? destination : [] {
      KsMailboxRef made = KsMailbox::mailboxWithName(QStringLiteral("Archive"));
      made->setUUID(QString::fromStdString(std::string(account_url) + "/Archive"));
      return made;
    }();
    report(("move " + moved_count + " rows selected to Archive").c_str(),
      measure([&] { viewer->interaction()->perform_move_to_mailbox(target, Qt::NoModifier); },
        [&] { return collected() + selected <= before && !window->is_moving_messages(); }),
      std::to_string(selected) + " selected, " + std::to_string(collected()) + " left");
    report("  settling", timing_t{ 0, settle(1000), true });
    report("undo the move",
      measure([&] { window->undo_manager().undo(); }, [&] { return collected() >= before && !window->is_moving_messages(); }));
    report("  settling", timing_t{ 0, settle(1000), true });
  }

  if(wanted("search")) {
    KsMessagesSearchViewController* const field = KsMessagesSearchViewController::controllerForWindow(window);
    if(!field) {
      std::fprintf(stderr, "Error: the shipped toolbar has no search field\n");
      return 1;
    }
    size_t const before = collected();
    field->search_field()->setFocus();
    settle(200);
    double typing = 0;
    for(QChar const letter : QStringLiteral("invoice")) {
      timing_t const key = measure([&] { QTest::keyClick(field->search_field(), letter.toLatin1()); }, [] { return true; });
      typing = std::max(typing, key.longest_turn);
    }
    report("search: typing \"invoice\", longest key", timing_t{ typing, typing, true });
    report("search: Return", measure([&] { QTest::keyClick(field->search_field(), Qt::Key_Return); },
                               [&] { return collected() < before && ordered(); }),
      std::to_string(collected()) + " found");
    report("  settling", timing_t{ 0, settle(1000), true });
    report("search: Escape (cleared)", measure([&] { QTest::keyClick(field->search_field(), Qt::Key_Escape); },
                                         [&] { return collected() == before && ordered(); }));
    report("  settling", timing_t{ 0, settle(1000), true });
  }

  if(wanted("switch")) {
    view->setFocus();
    for(char const* uuid : { "ARCHIVE", "ALL_MESSAGES", "INBOX", "ARCHIVE", "INBOX" }) {
      size_t const shown_before = collected();
      std::string const name = std::string("switch to ") + uuid;
      report(name.c_str(), measure([&] { mailboxes->select_mailbox_with_uuid(QString::fromLatin1(uuid)); },
                             [&] { return collected() != shown_before && ordered(); }),
        std::to_string(collected()) + " messages");
      report("  settling", timing_t{ 0, settle(1000), true });
    }
  }

  std::fflush(stdout);
  // The quick exit skips the temporary home's own clean-up, and the home
  // holds a copy of the whole store: left behind, each run kept 2.4 GB.
  ks::test::remove_tree(home.path());
  std::_Exit(0);
}
