// The interface's mailbox tree over a store of 100,000 messages
// (KS_BENCH_MESSAGES sets another size): an account node with 5,000 server
// mailboxes (KS_BENCH_MAILBOXES) is built from its dictionary form, every
// node publishes its alias and count alias, and every count query is read
// and watched. Measured: the build (goal: under 200 ms), and one coalescing
// scope that flips the read flag of one message until every count that
// changed has been told (goal: microseconds; only the one mailbox's count
// hears, shown as "heard/scope"). The peer is the same scope with no tree.
//
// The store is the real one of the core controller in a fresh support
// folder; its "Msgs" set and columns are filled directly, deterministically.
// The account is in that folder's "Sources.plist", so the account layer
// knows it as at a real start and the mailboxes' kind questions take the
// real path; the network is a quiet one, so nothing connects.
#include <model/core_facade.h>
#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/query_text.h>

#include <controller/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <network/reachability.h>

#include <foundation/application.h>
#include <foundation/plist_writer.h>

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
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

int from_environment(char const* name, int fallback)
{
  char const* const value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

char const* const bench_account = "imap://bench%40example.com@mail.example.com";

// Network facts nobody asks for: no route, no link, no name resolves.
struct quiet_network_t : ks::net::network_source_t {
  ks::net::route_lookup_t route_to(ks::net::address_t const&, ks::net::route_t&) override
  {
    return ks::net::route_lookup_t::unreachable;
  }
  std::optional<bool> link_is_running(int) override { return false; }
  std::vector<ks::net::address_t> resolve(std::string const&) override { return {}; }
  bool start_watching(std::function<void()>) override { return true; }
  void stop_watching() override {}
};

struct counter_t : KsQueryDelegate {
  void didChangeQuery(KsQuery&) override { ++heard; }
  uint64_t heard = 0;
};

class bench_tree_t {
public:
  bench_tree_t()
  {
    char folder_template[] = "/tmp/ks-mailbox-bench-XXXXXX";
    folder = std::string(::mkdtemp(folder_template)) + "/";
    vez::application_t::set_support_path(folder);
    ks::net::set_reachability_source(std::make_shared<quiet_network_t>());
    plist::array_t const sources = { plist::dictionary_t{ { "serverURL", bench_account }, { "name", "Bench" } } };
    plist::save(folder + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml);
    ks::controller_t* const core = KsController::controller();
    core->init(folder);
    core->init_managers_1();
    database_t& store = *KsController::database();
    messages = from_environment("KS_BENCH_MESSAGES", 100000);
    mailboxes = from_environment("KS_BENCH_MAILBOXES", 5000);
    flags = store.oracle_manager.oracle_for_persistent_header("#flags");
    auto* const where = store.oracle_manager.oracle_for_persistent_header("x-box");
    std::vector<int32_t> all;
    for(int32_t id = 1; id <= messages; ++id) {
      uint64_t const r = mix(uint64_t(id));
      all.push_back(id);
      bool const read = (r >> 8) % 10 != 0;
      if(read)
        flags->silent_add_header(id, "\\Seen");
      where->silent_add_header(id, "box" + std::to_string(r % uint64_t(mailboxes)));
      read_state.push_back(read);
    }
    store.query_manager.implementation().default_context()->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)),
      query::change_silently);
  }

  // The account dictionary with its mailboxes nested, as the account layer
  // gives it; each mailbox's query selects its messages.
  plist::dictionary_t account_dictionary() const
  {
    std::string const account = bench_account;
    plist::array_t children;
    for(int m = 0; m < mailboxes; ++m) {
      std::string const name = "box" + std::to_string(m);
      children.push_back(plist::dictionary_t{ { "uuid", account + "/" + name }, { "name", name },
        { "query", "x-box = " + KsQueryText::quoted(name) } });
    }
    return plist::dictionary_t{ { "uuid", account }, { "name", "Bench" }, { "mailboxes", children } };
  }

  void flip_one(uint64_t round)
  {
    database::coalesce_t const scope(*KsController::database(), "flip_read");
    int32_t const id = int32_t(1 + mix(round * 1000003) % uint64_t(messages));
    char& read = read_state[size_t(id - 1)];
    read = !read;
    if(!read) {
      flags->clear_header(id, header::with_callbacks);
      return;
    }
    flags->add_header(id, "\\Seen");
  }

  std::string folder;
  int32_t messages = 0;
  int mailboxes = 0;
  database_header_oracle_t* flags = nullptr;
  std::vector<char> read_state;
};

bench_tree_t& tree()
{
  static bench_tree_t* const instance = new bench_tree_t();
  return *instance;
}

struct built_t {
  KsMailboxRef top;
  KsMailboxRef sources;
  std::vector<std::unique_ptr<counter_t>> counters;
};

// The start-up build: nodes from the dictionary, aliases, count aliases,
// and every count read once and watched (as the sidebar shows them).
built_t build(plist::dictionary_t const& account)
{
  built_t built;
  built.top = KsMailbox::mailboxWithName(QString());
  built.top->setUUID(QString());
  built.sources = KsMailbox::mailboxWithName(QStringLiteral("SOURCES"));
  built.sources->setUUID(QStringLiteral("SOURCES"));
  built.top->addMailbox(built.sources);
  KsMailboxRef const node = KsMailbox::mailboxWithDictionary(account, built.sources);
  built.top->updateCountFilterQueryRecursively(true);
  for(KsMailboxRef const& child : node->submailboxes()) {
    built.counters.push_back(std::make_unique<counter_t>());
    child->countQueryMade()->setDelegate(built.counters.back().get());
    benchmark::DoNotOptimize(child->count());
  }
  return built;
}

void tear_down(built_t& built)
{
  for(KsMailboxRef const& account : built.sources->submailboxes())
    for(KsMailboxRef const& child : account->submailboxes())
      child->countQueryMade()->setDelegate(nullptr);
  built.top->exitCleanup();
}

void BM_BuildTree(benchmark::State& state)
{
  bench_tree_t& t = tree();
  plist::dictionary_t const account = t.account_dictionary();
  for(auto _ : state) {
    built_t built = build(account);
    state.PauseTiming();
    tear_down(built);
    state.ResumeTiming();
  }
  state.counters["mailboxes"] = double(t.mailboxes);
  state.counters["messages"] = double(t.messages);
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer: the same scope without a tree.
void BM_OneFlagNoTree(benchmark::State& state)
{
  bench_tree_t& t = tree();
  uint64_t round = 0;
  for(auto _ : state)
    t.flip_one(++round);
}
BENCHMARK(BM_OneFlagNoTree)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_OneFlagWithTree(benchmark::State& state)
{
  bench_tree_t& t = tree();
  built_t built = build(t.account_dictionary());
  uint64_t round = 1000000;
  for(auto _ : state)
    t.flip_one(++round);
  uint64_t heard = 0;
  for(auto const& counter : built.counters)
    heard += counter->heard;
  tear_down(built);
  state.counters["heard/scope"] = double(heard) / double(state.iterations());
}
BENCHMARK(BM_OneFlagWithTree)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KsController::controller()->cleanup();
  std::string const command = "rm -rf '" + tree().folder + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
