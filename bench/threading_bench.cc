// The store's global threading over synthetic mail: threading 100,000 and
// 1,000,000 messages from scratch (one batch, as when the store opens), and
// adding 1,000 new messages to an already threaded store of 10,000, 100,000
// and 1,000,000, one message per batch as they arrive and as one batch. The
// goal is that adding a message costs the same whatever the store's size.
//
// The mail: a third start a thread, most others answer a recent message
// (In-Reply-To and References, chains of up to ten), some answer a message
// that is not stored, some name their parent in References only, and one in
// a hundred repeats an earlier Message-ID. Only the header columns the
// threading reads are filled: an oracle manager of our own, no message files.
#include "bench_query_host.h"

#include <query/reference_threading.h>

#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int32_t new_messages = 1000;

using bench::mix;

class bench_store_t : public bench::query_host_t {
public:
  // `messages` threaded ones and `new_messages` more with headers only.
  explicit bench_store_t(int32_t messages) : query_host_t("ks-threading-bench"), messages(messages)
  {
    database_header_oracle_t* message_id = manager.oracle_for_persistent_header("message-id");
    database_header_oracle_t* in_reply_to = manager.oracle_for_persistent_header("in-reply-to");
    database_header_oracle_t* references = manager.oracle_for_persistent_header("references");
    int32_t const total = messages + new_messages;
    std::vector<std::string> ids(size_t(total) + 1);
    std::vector<std::string> chains(size_t(total) + 1);
    for(int32_t id = 1; id <= total; ++id)
    {
      uint64_t const r = mix(uint64_t(id));
      ids[size_t(id)] = "<" + std::to_string(r % 1000000007) + "." + std::to_string(id) + "@bench.example>";
      if(id > 100 && (r >> 56) % 100 == 0)
        ids[size_t(id)] = ids[size_t(id - 1 - int32_t((r >> 8) % 100))]; // a copy
      message_id->silent_add_header(id, ids[size_t(id)]);
      unsigned const kind = unsigned((r >> 16) % 100);
      if(id == 1 || kind < 33)
        continue;
      int32_t const parent = id - 1 - int32_t((r >> 24) % uint64_t(std::min(id - 1, 200)));
      std::string chain = chains[size_t(parent)];
      if(std::count(chain.begin(), chain.end(), '<') >= 9)
        chain.erase(0, chain.find('<', 1));
      chain += (chain.empty() ? "" : " ") + ids[size_t(parent)];
      chains[size_t(id)] = chain;
      if(kind < 90)
        in_reply_to->silent_add_header(id, ids[size_t(parent)]);
      else if(kind < 95)
        in_reply_to->silent_add_header(id, "<gone." + std::to_string(id) + "@bench.example>");
      references->silent_add_header(id, chain);
    }
    std::vector<int32_t> stored(static_cast<size_t>(messages));
    for(int32_t id = 1; id <= messages; ++id)
      stored[size_t(id - 1)] = id;
    all = id_set_t(ks::sorted_unique, std::move(stored));
  }
  int32_t messages;
  id_set_t all;
};

bench_store_t& store_of(int32_t messages)
{
  static std::map<int32_t, std::unique_ptr<bench_store_t>> stores;
  std::unique_ptr<bench_store_t>& store = stores[messages];
  if(!store)
  {
    field_parsers_singleton.init();
    store = std::make_unique<bench_store_t>(messages);
  }
  return *store;
}

void BM_ThreadFromScratch(benchmark::State& state)
{
  bench_store_t& store = store_of(int32_t(state.range(0)));
  size_t roots = 0;
  for(auto _ : state)
  {
    ks::reference_threading_t threading(store.manager);
    threading.add_msg_ids(store.all);
    roots = threading.roots().size();
  }
  state.counters["messages"] = double(store.all.size());
  state.counters["roots"] = double(roots);
  state.counters["us/message"] = benchmark::Counter(double(store.all.size()) * 1e-6,
    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ThreadFromScratch)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The threaded store is kept across iterations; the new messages are taken
// out again (untimed) after each round.
void add_new_messages(benchmark::State& state, bool one_by_one)
{
  bench_store_t& store = store_of(int32_t(state.range(0)));
  ks::reference_threading_t threading(store.manager);
  threading.add_msg_ids(store.all);
  std::vector<int32_t> fresh;
  for(int32_t id = store.messages + 1; id <= store.messages + new_messages; ++id)
    fresh.push_back(id);
  id_set_t const batch(ks::sorted_unique, fresh);
  for(auto _ : state)
  {
    if(one_by_one)
    {
      for(int32_t id : fresh)
        threading.add_msg_ids(id_set_t{ id });
    }
    else
    {
      threading.add_msg_ids(batch);
    }
    state.PauseTiming();
    threading.remove_msg_ids(batch);
    state.ResumeTiming();
  }
  state.counters["messages"] = double(store.messages);
  state.counters["us/new message"] = benchmark::Counter(double(new_messages) * 1e-6,
    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AddOneByOne(benchmark::State& state)
{
  add_new_messages(state, true);
}
BENCHMARK(BM_AddOneByOne)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AddAsOneBatch(benchmark::State& state)
{
  add_new_messages(state, false);
}
BENCHMARK(BM_AddAsOneBatch)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
