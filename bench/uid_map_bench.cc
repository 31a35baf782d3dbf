// The UID map of the IMAP accounts over a synthetic store of 1,000,000
// messages in 50 mailboxes (UIDs ascending with gaps): building the map from
// the store, the per-UID questions on a primary mailbox, and the removal of
// 50,000 entries from one mailbox of 200,000 (the rebuilding pass) and of a
// few entries (closing gaps). The "bytes" counter is the memory of the
// tables (8 bytes per entry plus the spare capacity).
#include "bench_query_host.h"

#include <query/persistent_set_query.h>
#include <query/values_map.h>

#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bench::mix;
using uid_map_t = query::values_map_t<uint32_t>;

constexpr int mailbox_count = 50;

std::string mailbox(int n)
{
  return "imap://ann@mail.example/Folder" + std::to_string(n);
}

class uid_store_t : public bench::query_host_t {
public:
  explicit uid_store_t(int32_t count) : query_host_t("ks-uid-bench")
  {
    field_parsers_singleton.init();
    source = manager.oracle_for_persistent_header("#source");
    uid = manager.oracle_for_persistent_header("#uid");
    std::vector<std::string> names;
    for(int m = 0; m < mailbox_count; ++m)
      names.push_back(mailbox(m));
    std::vector<uint32_t> next(mailbox_count, 0);
    std::vector<int32_t> all;
    for(int32_t id = 1; id <= count; ++id)
    {
      int const m = int(mix(uint64_t(id)) % mailbox_count);
      next[size_t(m)] += 1 + uint32_t(mix(uint64_t(id) << 8) % 3);
      source->silent_add_header(id, names[size_t(m)]);
      uid->silent_add_header(id, std::to_string(next[size_t(m)]));
      all.push_back(id);
    }
    msgs = make<query::persistent_set_query_t>(&manager, "Msgs", manager.changes_callback_info());
    msgs->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)), query::change_silently);
  }
  std::unique_ptr<uid_map_t> build() { return std::make_unique<uid_map_t>(*msgs, *source, *uid); }

  database_header_oracle_t* source = nullptr;
  database_header_oracle_t* uid = nullptr;
  query::persistent_set_query_t* msgs = nullptr;
};

size_t table_bytes(uid_map_t const& map)
{
  size_t bytes = 0;
  for(auto const& [name, table] : map.values())
    bytes += table.capacity() * sizeof(uid_map_t::entry_t) + name.capacity();
  return bytes;
}

void BM_BuildUidMap(benchmark::State& state)
{
  uid_store_t store(int32_t(state.range(0)));
  size_t bytes = 0;
  for(auto _ : state)
  {
    auto const map = store.build();
    bytes = table_bytes(*map);
    benchmark::DoNotOptimize(map.get());
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_BuildUidMap)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LookupByUid(benchmark::State& state)
{
  uid_store_t store(1000000);
  auto const map = store.build();
  map->set_primary_value(mailbox(7));
  uint32_t const last = map->primary_map()->back().first;
  uint64_t n = 0;
  for(auto _ : state)
    benchmark::DoNotOptimize(map->msg_id_for_value(uint32_t(mix(++n) % last) + 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LookupByUid);

// Removing `range(0)` entries spread over a mailbox of 200,000.
void BM_RemoveEntries(benchmark::State& state)
{
  uid_store_t store(1);
  auto const map = store.build();
  std::string const box = mailbox(0);
  size_t const removed = size_t(state.range(0));
  for(auto _ : state)
  {
    state.PauseTiming();
    map->remove_mailbox(box);
    id_set_t ids;
    std::vector<uint32_t> uids;
    for(int32_t id = 1; id <= 200000; ++id)
    {
      ids.insert(id);
      uids.push_back(uint32_t(id));
    }
    map->did_add_msg_ids(box, ids, uids);
    benchmark::DoNotOptimize(map->values().size()); // the additions merged outside the timing
    id_set_t gone;
    std::vector<uint32_t> gone_uids;
    size_t const step = 200000 / removed;
    for(size_t i = 0; i < removed; ++i)
    {
      gone.insert(int32_t(1 + i * step));
      gone_uids.push_back(uint32_t(1 + i * step));
    }
    state.ResumeTiming();
    if(!map->did_remove_msg_ids(box, gone, gone_uids))
      state.SkipWithError("removal refused");
    // Read as a whole, so that the merge of the removals is timed too.
    benchmark::DoNotOptimize(map->values().size());
  }
}
BENCHMARK(BM_RemoveEntries)->Arg(50000)->Arg(3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
