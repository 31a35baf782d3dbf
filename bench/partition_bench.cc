// Header partitioning over a store of 100,000 messages (KS_BENCH_MESSAGES
// sets another size) from about 10,000 senders (KS_BENCH_SENDERS): a node
// over all messages is partitioned by "from.address", then one message from
// a known sender is added at a time. Measured: the partitioning (all
// partition submailboxes built), and one added message until its partition
// holds it and was checked, with "partitions/add" the partitions one
// addition touched (goal: 1, at the same cost at any store size). The peer
// is the same addition with no partitioned node.
//
// The store is the real one of the core controller in a fresh support
// folder, filled by real additions.
#include <model/core_facade.h>
#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>

#include <controller/controller.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <platform/main_loop.h>

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <cstdint>
#include <cstdlib>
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

std::string sender(uint64_t n)
{
  return "Sender " + std::to_string(n) + " <sender" + std::to_string(n) + "@example.com>";
}

class bench_store_t {
public:
  bench_store_t()
  {
    char folder_template[] = "/tmp/ks-partition-bench-XXXXXX";
    folder = std::string(::mkdtemp(folder_template)) + "/";
    vez::application_t::set_support_path(folder);
    ks::controller_t* const core = KsController::controller();
    core->init(folder);
    core->init_managers_1();
    core->init_managers(); // new messages reach "Msgs" through them
    database_t& store = *KsController::database();
    messages = from_environment("KS_BENCH_MESSAGES", 100000);
    senders = from_environment("KS_BENCH_SENDERS", 10000);
    // Real additions, one scope per thousand, as an import makes them.
    for(int32_t first = 0; first < messages; first += 1000) {
      database::coalesce_t const scope(store, "bench fill");
      for(int32_t n = first; n < std::min(messages, first + 1000); ++n)
        add_one(uint64_t(n), mix(uint64_t(n)) % uint64_t(senders));
    }
    vez::dispatch::main_loop::run_ready();
  }

  void add_one(uint64_t round)
  {
    add_one(round, mix(round) % uint64_t(senders));
  }
  void add_one(uint64_t round, uint64_t from)
  {
    database_t& store = *KsController::database();
    database::coalesce_t const scope(store, "bench add");
    std::string const text = "From: " + sender(from) + "\nSubject: bench " + std::to_string(round)
      + "\nMessage-ID: <" + std::to_string(round) + "@bench.example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", "imap://bench%40example.com@mail.example.com/INBOX");
    store.add_message(message, database::add_none);
  }

  // With the work the addition queued on the main queue (the partition
  // check among it).
  void add_one_delivered(uint64_t round)
  {
    add_one(round);
    vez::dispatch::main_loop::run_ready();
  }

  std::string folder;
  int32_t messages = 0;
  int senders = 0;
};

bench_store_t& bench()
{
  static bench_store_t* const instance = new bench_store_t();
  return *instance;
}

KsMailboxRef& partitioned_slot()
{
  static KsMailboxRef node;
  return node;
}

KsMailboxRef partitioned()
{
  KsMailboxRef& node = partitioned_slot();
  if(!node) {
    node = KsMailbox::mailboxWithDictionary({ { "name", "By sender" }, { "uuid", "BENCH-PARTITIONED" }, { "query", "$Msgs" } }, nullptr);
    node->setPartitioningHeader(QStringLiteral("from.address"));
  }
  return node;
}

void BM_PartitionAll(benchmark::State& state)
{
  bench_store_t& b = bench();
  for(auto _ : state) {
    KsMailboxRef const node = KsMailbox::mailboxWithDictionary(
      { { "name", "By sender" }, { "uuid", "BENCH-ONCE" }, { "query", "$Msgs" } }, nullptr);
    node->setPartitioningHeader(QStringLiteral("from.address"));
    state.PauseTiming();
    state.counters["partitions"] = double(node->numberOfSubmailboxes());
    node->setPartitioningHeader(std::nullopt);
    node->exitCleanup();
    state.ResumeTiming();
  }
  state.counters["messages"] = double(b.messages);
}
BENCHMARK(BM_PartitionAll)->Unit(benchmark::kMillisecond)->Iterations(1);

// The peer: the same addition without a partitioned node.
void BM_AddOneNoPartitions(benchmark::State& state)
{
  bench_store_t& b = bench();
  uint64_t round = 1u << 20;
  for(auto _ : state)
    b.add_one_delivered(++round);
}
BENCHMARK(BM_AddOneNoPartitions)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_AddOneIntoPartitions(benchmark::State& state)
{
  bench_store_t& b = bench();
  KsMailboxRef const node = partitioned();
  uint64_t round = 1u << 24;
  uint64_t const before = node->numberOfPartitionSetChanges();
  for(auto _ : state)
    b.add_one_delivered(++round);
  uint64_t const touched = node->numberOfPartitionSetChanges() - before;
  state.counters["partitions/add"] = double(touched) / double(state.iterations());
  state.counters["partitions"] = double(node->numberOfSubmailboxes());
  state.counters["messages"] = double(b.messages);
}
BENCHMARK(BM_AddOneIntoPartitions)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  bench();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if(KsMailboxRef const node = partitioned_slot()) {
    node->setPartitioningHeader(std::nullopt);
    node->exitCleanup();
  }
  KsController::controller()->cleanup();
  std::string const command = "rm -rf '" + bench().folder + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
