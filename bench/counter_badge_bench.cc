// A counter of the window icon, the launcher and the tray over a store of
// 1,000,000 messages (KS_BENCH_MESSAGES sets another size) while 1,000 flags
// change, one coalescing scope each: half of the changes mark a message read
// or unread (the unread count moves), half flag or unflag it (the count stays).
// Measured per scope: from the change to the icon and tray item showing the
// new number (the counter hears the query at the end of the scope and
// refreshes at once). Counted: repaints, which must equal the number of
// changes that moved the count. The peer is the same changes heard by the
// core query's own deferred callback with nothing drawn.
//
// The store is the real one of the core controller in a fresh support
// folder; its "Msgs" set and "#flags" column are filled directly.
#include <model/core_facade.h>
#include <model/live_query.h>

#include <toolkit/application_icon.h>
#include <toolkit/status_bar_counters.h>

#include <controller/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/application.h>

#include <benchmark/benchmark.h>

#include <QtWidgets/QApplication>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr char const unread_text[] = "#flags.flag !=[x] '\\Seen' and #flags.flag !=[x] '\\Deleted'";
constexpr int changes = 1000;

uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class bench_store_t {
public:
  bench_store_t()
  {
    char folder_template[] = "/tmp/ks-counter-bench-XXXXXX";
    folder = std::string(::mkdtemp(folder_template)) + "/";
    vez::application_t::set_support_path(folder);
    ks::controller_t* const core = KsController::controller();
    core->init(folder);
    core->init_managers_1();
    database_t& store = *KsController::database();
    char const* const size = std::getenv("KS_BENCH_MESSAGES");
    messages = size ? std::atoi(size) : 1000000;
    flags = store.oracle_manager.oracle_for_persistent_header("#flags");
    std::vector<int32_t> all;
    for(int32_t id = 1; id <= messages; ++id) {
      uint64_t const r = mix(uint64_t(id));
      all.push_back(id);
      state.push_back({ (r >> 8) % 10 != 0, (r >> 16) % 50 == 0 });
      if(std::string const value = value_of(state.back()); !value.empty())
        flags->silent_add_header(id, value);
    }
    store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)),
      query::change_silently);
  }

  struct flags_t {
    bool read;
    bool flagged;
  };
  static std::string value_of(flags_t const& f)
  {
    std::string value = f.read ? "\\Seen" : "";
    if(f.flagged)
      value += value.empty() ? "\\Flagged" : " \\Flagged";
    return value;
  }

  // One change in one scope: even rounds toggle read, odd ones flagged.
  void change(uint64_t round)
  {
    database::coalesce_t const scope(*KsController::database(), "flag");
    int32_t const id = int32_t(1 + mix(round * 1000003) % uint64_t(messages));
    flags_t& f = state[size_t(id - 1)];
    if(round % 2 == 0)
      f.read = !f.read;
    else
      f.flagged = !f.flagged;
    std::string const value = value_of(f);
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
  std::vector<flags_t> state;
};

bench_store_t& store()
{
  static bench_store_t* const instance = new bench_store_t();
  return *instance;
}

uint64_t round_counter = 0;

// The peer: the core query's deferred callback, nothing shown.
void BM_CoreCallbackOnly(benchmark::State& state)
{
  bench_store_t& s = store();
  query::query_t* const unread = KsController::database()->query_manager.query_for_query_string(unread_text);
  uint64_t heard = 0;
  unread->add_report_change_callback("bench", [&](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { ++heard; },
    query::query_t::deferred_callback);
  for(auto _ : state)
    s.change(++round_counter);
  unread->remove_report_change_callback("bench", query::query_t::deferred_callback);
  state.counters["messages"] = double(s.messages);
  state.counters["reports"] = double(heard);
}
BENCHMARK(BM_CoreCallbackOnly)->Unit(benchmark::kMicrosecond)->Iterations(changes);

struct counter_delegate_t : KsQueryDelegate {
  KsQuery* query = nullptr;
  void didChangeQuery(KsQuery&) override
  {
    VezApplicationIconController::shared().did_update_counter();
    VezStatusBarCountersController::shared().did_update_counter();
  }
};

// The counter on the icon, the launcher and the tray.
void BM_IconAndTrayCounter(benchmark::State& state)
{
  bench_store_t& s = store();
  KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("unread counter", unread_text);
  counter_delegate_t delegate;
  query->setDelegate(&delegate);
  auto const source = [&] {
    vez::toolkit::counter_t counter;
    counter.count = query->numberOfBodyParts();
    counter.position = QStringLiteral("bottomRight"); // painted into the icon
    counter.color = QColor(0xe0393e);
    return std::vector<vez::toolkit::counter_t>{ counter };
  };
  uint64_t launcher_updates = 0;
  VezApplicationIconController& icon = VezApplicationIconController::shared();
  icon.set_launcher_sink([&](std::optional<std::uint64_t>) { ++launcher_updates; });
  icon.set_data_source(source);
  VezStatusBarCountersController& tray = VezStatusBarCountersController::shared();
  tray.set_data_source(source);
  uint64_t const icon_before = icon.paint_count(), tray_before = tray.paint_count(), launcher_before = launcher_updates;
  uint64_t moved = 0;
  for(auto _ : state) {
    std::size_t const before = query->numberOfBodyParts();
    s.change(++round_counter);
    moved += query->numberOfBodyParts() != before;
  }
  query->setDelegate(nullptr);
  icon.set_data_source(nullptr);
  tray.set_data_source(nullptr);
  state.counters["messages"] = double(s.messages);
  state.counters["count changes"] = double(moved);
  state.counters["icon repaints"] = double(icon.paint_count() - icon_before);
  state.counters["tray repaints"] = double(tray.paint_count() - tray_before);
  state.counters["launcher updates"] = double(launcher_updates - launcher_before);
}
BENCHMARK(BM_IconAndTrayCounter)->Unit(benchmark::kMicrosecond)->Iterations(changes);

// The peer again, so a warm-up of either side shows.
BENCHMARK(BM_CoreCallbackOnly)->Unit(benchmark::kMicrosecond)->Iterations(changes);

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
