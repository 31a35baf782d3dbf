// 200 KsQuery objects of the interface model over a store of 1,000,000
// messages (KS_BENCH_MESSAGES sets another size), against their peer: the
// same 200 core queries, each with a deferred callback of its own, as
// query_bench keeps them. Measured: one coalescing scope that flips the read
// flag of one message, until every delegate (or callback) has heard.
//
// The store is the real one of the core controller, started in a fresh
// support folder; its "Msgs" set and columns are filled directly, without
// message files, deterministically.
#include <model/core_facade.h>
#include <model/live_query.h>
#include <model/query_text.h>

#include <controller/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/application.h>

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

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

std::string box(int m)
{
  return KsQueryText::quoted("box" + std::to_string(m % boxes));
}

// Ten mailbox-like queries per box, as the mailbox list keeps them.
std::vector<std::string> query_strings()
{
  std::vector<std::string> result;
  for(int m = 0; m < boxes; ++m) {
    std::string const here = "x-box = " + box(m);
    std::string const pair = "(x-box = " + box(m) + " or x-box = " + box(m + 1) + ")";
    result.push_back(here + " and #flags.flag !=[x] '\\Seen'");
    result.push_back(here + " and #flags.flag = '\\Flagged'");
    result.push_back("(" + here + " and #flags.flag !=[x] '\\Seen') or (" + here + " and #flags.flag = '\\Flagged')");
    result.push_back(here + " and #flags.flag !=[x] '\\Flagged'");
    result.push_back(here + " and subject exists");
    result.push_back(here + " and x-label !exists");
    result.push_back(pair);
    result.push_back(pair + " and #flags.flag !=[x] '\\Seen'");
    result.push_back(here + " and #flags.flag = '\\Seen'");
    result.push_back("x-box != " + box(m));
  }
  return result;
}

struct delegate_t : KsQueryDelegate {
  void didChangeQuery(KsQuery& query) override { heard += query.addedIDs().size() + query.removedIDs().size(); }
  uint64_t heard = 0;
};

class bench_store_t {
public:
  bench_store_t()
  {
    char folder_template[] = "/tmp/ks-model-bench-XXXXXX";
    folder = std::string(::mkdtemp(folder_template)) + "/";
    vez::application_t::set_support_path(folder);
    ks::controller_t* const core = KsController::controller();
    core->init(folder);
    core->init_managers_1();
    database_t& store = *KsController::database();

    char const* const size = std::getenv("KS_BENCH_MESSAGES");
    messages = size ? std::atoi(size) : 1000000;
    flags = store.oracle_manager.oracle_for_persistent_header("#flags");
    auto* const subject = store.oracle_manager.oracle_for_persistent_header("subject");
    auto* const label = store.oracle_manager.oracle_for_persistent_header("x-label");
    auto* const where = store.oracle_manager.oracle_for_persistent_header("x-box");
    std::vector<int32_t> all;
    for(int32_t id = 1; id <= messages; ++id) {
      uint64_t const r = mix(uint64_t(id));
      all.push_back(id);
      bool const read = (r >> 8) % 10 != 0;
      bool const flagged = (r >> 16) % 50 == 0;
      std::string value = read ? "\\Seen" : "";
      if(flagged)
        value += value.empty() ? "\\Flagged" : " \\Flagged";
      if(!value.empty())
        flags->silent_add_header(id, value);
      where->silent_add_header(id, "box" + std::to_string(r % boxes));
      if((r >> 24) % 100 != 0)
        subject->silent_add_header(id, "Subject " + std::to_string((r >> 32) % 50000));
      if((r >> 40) % 7 == 0)
        label->silent_add_header(id, "work");
      read_state.push_back(read);
    }
    store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)),
      query::change_silently);
    for(std::string const& text : query_strings())
      cores.push_back(store.query_manager.query_for_query_string(text));
  }

  // Toggles the read flag of one message spread over the store, in one scope.
  void flip_one(uint64_t round)
  {
    database::coalesce_t const scope(*KsController::database(), "flip_read");
    int32_t const id = int32_t(1 + mix(round * 1000003) % uint64_t(messages));
    char& read = read_state[size_t(id - 1)];
    read = !read;
    bool const flagged = flags->get_value_for_msg_id(id).find("\\Flagged") != std::string::npos;
    std::string const value = read ? (flagged ? "\\Seen \\Flagged" : "\\Seen") : (flagged ? "\\Flagged" : "");
    if(value.empty()) {
      flags->clear_header(id, header::with_callbacks);
      return;
    }
    flags->silent_clear_header(id);
    flags->add_header(id, value);
  }

  std::string folder;
  int32_t messages = 0;
  database_header_oracle_t* flags = nullptr;
  std::vector<char> read_state;
  std::vector<query::query_t*> cores;
};

bench_store_t& store()
{
  static bench_store_t* const instance = new bench_store_t();
  return *instance;
}

// The peer: the core queries' own deferred callbacks.
void BM_CoreCallbacksOneFlag(benchmark::State& state)
{
  bench_store_t& s = store();
  uint64_t heard = 0;
  for(size_t i = 0; i < s.cores.size(); ++i)
    s.cores[i]->add_report_change_callback("bench", [&heard](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      heard += (added ? added->size() : 0) + (removed ? removed->size() : 0);
    }, query::query_t::deferred_callback);
  uint64_t round = 0;
  for(auto _ : state)
    s.flip_one(++round);
  for(query::query_t* query : s.cores)
    query->remove_report_change_callback("bench", query::query_t::deferred_callback);
  state.counters["messages"] = double(s.messages);
  state.counters["heard/scope"] = double(heard) / double(state.iterations());
}
BENCHMARK(BM_CoreCallbacksOneFlag)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The model: one KsQuery with a delegate per query string.
void BM_KsQueryDelegatesOneFlag(benchmark::State& state)
{
  bench_store_t& s = store();
  std::vector<KsQuery::Ref> queries;
  std::vector<std::unique_ptr<delegate_t>> delegates;
  int index = 0;
  for(query::query_t* core : s.cores) {
    queries.push_back(KsQuery::queryWithNameAndQuery(QString("bench-%1").arg(index++), core));
    delegates.push_back(std::make_unique<delegate_t>());
    queries.back()->setDelegate(delegates.back().get());
  }
  uint64_t round = 0;
  for(auto _ : state)
    s.flip_one(++round);
  uint64_t heard = 0;
  for(auto const& delegate : delegates)
    heard += delegate->heard;
  for(KsQuery::Ref const& query : queries)
    query->setDelegate(nullptr);
  state.counters["messages"] = double(s.messages);
  state.counters["heard/scope"] = double(heard) / double(state.iterations());
}
BENCHMARK(BM_KsQueryDelegatesOneFlag)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Both again in the other order, so a warm-up of either side shows.
BENCHMARK(BM_CoreCallbacksOneFlag)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  store();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KsController::controller()->cleanup();
  std::string const command = "rm -rf '" + store().folder + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
