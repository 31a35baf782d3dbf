// Set comparisons over 100,000 messages: the senders of the store ("from",
// drawn from 20,000 addresses) against the recipients of 5,000 sent messages
// ("to", from the same addresses). Measured per comparison kind: the full
// evaluation, one message arriving in the store (tested alone against the
// sent set) and one message arriving in the sent set (by value for exact
// equality, a full evaluation with a difference for the others).
//
// Exact equality is the reference: a set join. The others summarise the sent
// set once per evaluation ("<" and ">" by its least and greatest value, "="
// ignoring case and "~" by its distinct values) and then test each sender.
#include "bench_query_host.h"

#include <query/field_query.h>
#include <query/keep_alive.h>
#include <query/persistent_set_query.h>
#include <query/set_comparison_query.h>
#include <query/set_query.h>

#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int32_t messages = 100000;
constexpr int32_t sent_messages = 5000;
constexpr uint64_t addresses = 20000;

using bench::mix;

std::string address(uint64_t r)
{
  return "person" + std::to_string(r % addresses) + "@example.org";
}

class bench_store_t : public bench::query_host_t {
public:
  bench_store_t() : query_host_t("ks-setcmp-bench")
  {
    from = manager.oracle_for_persistent_header("x-from");
    to = manager.oracle_for_persistent_header("x-to");

    std::vector<int32_t> all;
    std::vector<int32_t> sent_ids;
    for(int32_t id = 1; id <= messages; ++id)
    {
      all.push_back(id);
      from->silent_add_header(id, address(mix(uint64_t(id))));
    }
    // Sent messages: ids after the store's, one or two recipients each.
    for(int32_t i = 0; i < sent_messages; ++i)
    {
      int32_t const id = messages + 1 + i;
      uint64_t const r = mix(uint64_t(id) * 7);
      to->silent_add_header(id, address(r));
      if(r % 3 == 0)
        to->silent_add_header(id, address(r >> 20));
      sent_ids.push_back(id);
    }
    next_id = messages + sent_messages + 1;
    msgs = make<query::persistent_set_query_t>(&manager, "Msgs", manager.changes_callback_info());
    msgs->add_msg_ids(id_set_t(ks::sorted_unique, std::move(all)), query::change_silently);
    sent = make<query::temporary_set_query_t>(&manager, "Sent");
    hold = std::make_unique<query::keep_alive_t>(sent);
    sent->add_msg_ids(id_set_t(ks::sorted_unique, std::move(sent_ids)), query::change_silently);
    left = make<query::field_query_t>(&manager, field_path_t{ "x-from" }, msgs);
    right = make<query::field_query_t>(&manager, field_path_t{ "x-to" }, sent);
  }

  ~bench_store_t() override { hold.reset(); }

  // A new message with a value: into the store (`to_sent` false) or the sent set.
  void arrive(bool to_sent)
  {
    int32_t const id = next_id++;
    uint64_t const r = mix(uint64_t(id));
    database::coalesce_t const scope(*this, "arrive");
    if(to_sent)
    {
      to->add_header(id, address(r));
      sent->add_msg_id(id, query::change_with_callbacks);
    }
    else
    {
      from->add_header(id, address(r));
      msgs->add_msg_id(id, query::change_with_callbacks);
    }
  }

  database_header_oracle_t* from = nullptr;
  database_header_oracle_t* to = nullptr;
  query::persistent_set_query_t* msgs = nullptr;
  query::temporary_set_query_t* sent = nullptr;
  query::field_query_t* left = nullptr;
  query::field_query_t* right = nullptr;
  std::unique_ptr<query::keep_alive_t> hold;
  int32_t next_id = 0;
};

bench_store_t& store()
{
  static std::unique_ptr<bench_store_t> instance;
  if(!instance)
  {
    field_parsers_singleton.init();
    instance = std::make_unique<bench_store_t>();
  }
  return *instance;
}

struct kind_t {
  char const* name;
  query::ComparisonType type;
  bool negated;
  bool exact;
};
kind_t const kinds[] = {
  { "=[c]", query::comparison_equal, false, true },
  { "=", query::comparison_equal, false, false },
  { "!=", query::comparison_equal, true, false },
  { "<", query::comparison_less, false, true },
  { ">", query::comparison_greater, false, true },
  { "~[c]", query::comparison_contains, false, true },
  { "~", query::comparison_contains, false, false },
  { "!~", query::comparison_contains, true, false },
};

query::set_comparison_query_t* query_of(kind_t const& kind)
{
  bench_store_t& s = store();
  return s.make<query::set_comparison_query_t>(s.left, s.right, kind.type, kind.negated, kind.exact, false);
}

void BM_FullEvaluation(benchmark::State& state)
{
  kind_t const& kind = kinds[state.range(0)];
  state.SetLabel(kind.name);
  query::set_comparison_query_t* query = query_of(kind);
  size_t matches = 0;
  for(auto _ : state)
  {
    id_set_t result;
    query->perform_full_query(result);
    matches = result.size();
  }
  state.counters["matches"] = double(matches);
}
BENCHMARK(BM_FullEvaluation)->DenseRange(0, int(std::size(kinds)) - 1)->Unit(benchmark::kMillisecond);

// One message arriving while the query is live; range(1): 0 in the store,
// 1 in the sent set.
void BM_Arrival(benchmark::State& state)
{
  kind_t const& kind = kinds[state.range(0)];
  bool const to_sent = state.range(1) != 0;
  state.SetLabel(std::string(kind.name) + (to_sent ? " sent" : " store"));
  query::set_comparison_query_t* query = query_of(kind);
  query->add_report_change_callback("bench", [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { },
    query::query_t::deferred_callback);
  for(auto _ : state)
    store().arrive(to_sent);
  query->remove_report_change_callback("bench", query::query_t::deferred_callback);
  query->cleanup_decrease_timer(query::query_t::release_now);
}
// A fixed number of arrivals, so that the store stays near its size.
BENCHMARK(BM_Arrival)->ArgsProduct({ benchmark::CreateDenseRange(0, int(std::size(kinds)) - 1, 1), { 0, 1 } })
  ->Iterations(50)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
