// A window's five message viewers joined by live queries over a store of
// 1,000,000 messages (KS_BENCH_MESSAGES sets another size): a mailbox list
// whose selection is one of 20 boxes (about 50,000 messages), the main list
// (its collection the box, its own selection set), the message view, thread
// arcs and a preview (their collections the list's selection), wired as a
// layout build wires them. Measured, each in one coalescing scope until
// every dependent viewer has heard of its new collection:
//
// - the list's selection changed to another message;
// - the mailbox changed (the list's source replaced its selection query),
//   which rebuilds the list's collection and empties its selection.
//
// The peer is the queries' own cost: the same core queries (the selection
// set inside the box, deferred callbacks on the set and on the box) changed
// the same way without viewers.
#include <model/core_facade.h>
#include <model/live_query.h>
#include <model/query_text.h>
#include <model/viewer_queries.h>

#include <viewers/message_selection_controller.h>

#include <controller/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/selection_set_query.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/application.h>

#include <benchmark/benchmark.h>

#include <QtWidgets/QApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int boxes = 20;

uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string box_query(int m)
{
  return "$Msgs.filter(x-box = " + KsQueryText::quoted("box" + std::to_string(m)) + ")";
}

class bench_store_t {
public:
  bench_store_t()
  {
    char folder_template[] = "/tmp/ks-viewer-bench-XXXXXX";
    folder = std::string(::mkdtemp(folder_template)) + "/";
    vez::application_t::set_support_path(folder);
    ks::controller_t* const core = KsController::controller();
    core->init(folder);
    core->init_managers_1();
    database_t& store = *KsController::database();
    char const* const size = std::getenv("KS_BENCH_MESSAGES");
    messages = size ? std::atoi(size) : 1000000;
    auto* const where = store.oracle_manager.oracle_for_persistent_header("x-box");
    auto* const subject = store.oracle_manager.oracle_for_persistent_header("subject");
    std::vector<int32_t> all;
    for(int32_t id = 1; id <= messages; ++id) {
      uint64_t const r = mix(uint64_t(id));
      all.push_back(id);
      where->silent_add_header(id, "box" + std::to_string(r % boxes));
      subject->silent_add_header(id, "Subject " + std::to_string((r >> 32) % 50000));
      if(r % boxes == 3 && in_box.size() < 64)
        in_box.push_back(id);
    }
    store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)),
      query::change_silently);
    for(int m : { 3, 4 })
      box_cores.push_back(store.query_manager.query_for_query_string(box_query(m)));
  }

  std::string folder;
  int32_t messages = 0;
  std::vector<int32_t> in_box; // messages of box 3 to select
  std::vector<query::query_t*> box_cores;
};

bench_store_t& store()
{
  static bench_store_t* const instance = new bench_store_t();
  return *instance;
}

// A viewer that counts the collections it was told of.
class counting_viewer_t final : public KsMessageSelectionViewController {
public:
  counting_viewer_t(plist::dictionary_t const& node, bool selectable, uint64_t& heard)
    : KsMessageSelectionViewController(node), _selectable(selectable), _heard(heard)
  {
  }
  bool selection_possible() const override { return _selectable; }
  void did_change_collection() override { ++_heard; }

private:
  bool _selectable;
  uint64_t& _heard;
};

plist::dictionary_t node(std::string const& identifier, std::string const& source)
{
  plist::dictionary_t made{ { "identifier", identifier } };
  if(!source.empty())
    made["sources"] = plist::array_t{ plist::dictionary_t{ { "sourceIdentifier", source } } };
  return made;
}

struct window_t {
  uint64_t heard = 0;
  std::vector<std::unique_ptr<counting_viewer_t>> viewers;
  counting_viewer_t* mailboxes = nullptr;
  counting_viewer_t* list = nullptr;

  window_t()
  {
    // "mainOutline" would wrap its collection for sticky messages: the bench
    // names its list otherwise, so both sides do the same query work.
    struct row_t {
      char const* identifier;
      char const* source;
      bool selectable;
    };
    for(row_t const& row : { row_t{ "mailboxSelection", "", true }, row_t{ "list", "mailboxSelection", true },
           row_t{ "messageView", "list", false }, row_t{ "threadArcs", "list", false }, row_t{ "preview", "list", false } })
      viewers.push_back(std::make_unique<counting_viewer_t>(node(row.identifier, row.source), row.selectable, heard));
    mailboxes = viewers[0].get();
    list = viewers[1].get();
    KsViewerTable table;
    for(auto const& viewer : viewers) {
      viewer->set_unique_id(1);
      table[viewer->identifier()] = viewer.get();
    }
    for(auto const& viewer : viewers)
      viewer->setup_special_queries();
    for(auto const& viewer : viewers)
      viewer->update_observers(table);
  }
  ~window_t()
  {
    for(auto it = viewers.rbegin(); it != viewers.rend(); ++it)
      (*it)->cleanup();
  }
};

// The peer: a selection set inside the box, with deferred callbacks on it
// and on the box, its ids changed in one scope.
void BM_QueriesSelectionChanged(benchmark::State& state)
{
  bench_store_t& s = store();
  database_t& db = *KsController::database();
  auto* const selection = dynamic_cast<query::selection_set_query_t*>(db.query_manager.query_for_query_string("$$benchSelection"));
  uint64_t heard = 0;
  auto count = [&heard](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { ++heard; };
  selection->add_report_change_callback("bench", count, query::query_t::deferred_callback);
  s.box_cores[0]->add_report_change_callback("bench", count, query::query_t::deferred_callback);
  selection->set_collection_query(s.box_cores[0]);
  size_t round = 0;
  for(auto _ : state) {
    database::coalesce_t const scope(db, "select");
    selection->set_msg_ids({ s.in_box[++round % s.in_box.size()] }, query::change_with_callbacks);
  }
  selection->set_collection_query(nullptr);
  selection->remove_report_change_callback("bench", query::query_t::deferred_callback);
  s.box_cores[0]->remove_report_change_callback("bench", query::query_t::deferred_callback);
  state.counters["messages"] = double(s.messages);
  state.counters["heard/scope"] = double(heard) / double(state.iterations());
}
BENCHMARK(BM_QueriesSelectionChanged)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The window: the list's selection changed; three viewers follow.
void BM_ViewersSelectionChanged(benchmark::State& state)
{
  bench_store_t& s = store();
  database_t& db = *KsController::database();
  window_t window;
  window.mailboxes->set_selection_query(KsQuery::queryWithNameAndQuery("box3", s.box_cores[0]));
  size_t round = 0;
  uint64_t const before = window.heard;
  for(auto _ : state) {
    database::coalesce_t const scope(db, "select");
    window.list->set_selected_body_part_ids({ s.in_box[++round % s.in_box.size()] });
  }
  state.counters["messages"] = double(s.messages);
  state.counters["collections/scope"] = double(window.heard - before) / double(state.iterations());
}
BENCHMARK(BM_ViewersSelectionChanged)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The peer of a mailbox change: the selection set moved to the other box.
void BM_QueriesMailboxChanged(benchmark::State& state)
{
  bench_store_t& s = store();
  database_t& db = *KsController::database();
  auto* const selection = dynamic_cast<query::selection_set_query_t*>(db.query_manager.query_for_query_string("$$benchSelection2"));
  uint64_t heard = 0;
  auto count = [&heard](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { ++heard; };
  selection->add_report_change_callback("bench", count, query::query_t::deferred_callback);
  for(query::query_t* box : s.box_cores)
    box->add_report_change_callback("bench", count, query::query_t::deferred_callback);
  size_t round = 0;
  for(auto _ : state) {
    database::coalesce_t const scope(db, "mailbox");
    selection->set_collection_query(s.box_cores[++round % 2]);
    selection->set_msg_ids(id_set_t(), query::change_with_callbacks);
  }
  selection->set_collection_query(nullptr);
  selection->remove_report_change_callback("bench", query::query_t::deferred_callback);
  for(query::query_t* box : s.box_cores)
    box->remove_report_change_callback("bench", query::query_t::deferred_callback);
  state.counters["messages"] = double(s.messages);
}
BENCHMARK(BM_QueriesMailboxChanged)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The window: the mailbox changed; the list's collection is rebuilt and its
// selection emptied, which the three viewers after it hear.
void BM_ViewersMailboxChanged(benchmark::State& state)
{
  bench_store_t& s = store();
  database_t& db = *KsController::database();
  window_t window;
  KsQuery::Ref const choices[] = { KsQuery::queryWithNameAndQuery("box3", s.box_cores[0]),
    KsQuery::queryWithNameAndQuery("box4", s.box_cores[1]) };
  size_t round = 0;
  uint64_t const before = window.heard;
  for(auto _ : state) {
    database::coalesce_t const scope(db, "mailbox");
    window.mailboxes->set_selection_query(choices[++round % 2]);
  }
  state.counters["messages"] = double(s.messages);
  state.counters["collections/scope"] = double(window.heard - before) / double(state.iterations());
}
BENCHMARK(BM_ViewersMailboxChanged)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  store();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KsController::controller()->cleanup();
  std::string const command = "rm -rf '" + store().folder + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
