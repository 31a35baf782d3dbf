// The tracker matcher at list scale: a synthetic 50,000-rule list loaded, then
// 100,000 URLs matched one by one, each timed on its own (p50, p99, max per
// URL). The list and URLs come from a fixed seed (tracker_corpus.h); the rules
// that sit in no table are kept few, as real lists allow. No peer: the issue
// names none.
//   build/release/bench/tracker_bench
#include "tracker_corpus.h"

#include <display/tracker_matcher.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr unsigned rule_count = 50000;
constexpr unsigned url_count = 100000;

std::string const& list_text()
{
  static std::string const text = [] {
    std::string joined;
    for(std::string const& rule : tracker_corpus::maker_t(47).rules(rule_count))
      joined += rule + "\n";
    return joined;
  }();
  return text;
}

void BM_load_rules(benchmark::State& state)
{
  size_t unhashed = 0;
  for(auto _ : state)
  {
    farisvm vm;
    tracker_rules::load(vm, list_text(), "synthetic");
    unhashed = vm.unhashed_rule_count();
    benchmark::DoNotOptimize(vm);
  }
  state.counters["rules"] = rule_count;
  state.counters["rules in no table"] = static_cast<double>(unhashed);
}

void BM_match_urls(benchmark::State& state)
{
  farisvm vm;
  tracker_rules::load(vm, list_text(), "synthetic");
  std::vector<std::string> const urls = tracker_corpus::maker_t(48).urls(url_count, rule_count);
  std::vector<double> nanoseconds(urls.size());
  size_t matched = 0;
  for(auto _ : state)
  {
    matched = 0;
    for(size_t i = 0; i < urls.size(); ++i)
    {
      auto const start = std::chrono::steady_clock::now();
      farisvm::query_uri query;
      query.set_uri(urls[i], "");
      std::vector<farisvm::match_result> results;
      vm.match(&results, &query, 1);
      nanoseconds[i] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      matched += !results.empty();
    }
  }
  std::sort(nanoseconds.begin(), nanoseconds.end());
  auto const at = [&](double fraction) { return nanoseconds[static_cast<size_t>(fraction * (nanoseconds.size() - 1))]; };
  state.counters["p50 ns/URL"] = at(0.50);
  state.counters["p99 ns/URL"] = at(0.99);
  state.counters["max ns/URL"] = nanoseconds.back();
  state.counters["URLs matched"] = static_cast<double>(matched);
}

} // namespace

BENCHMARK(BM_load_rules)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_match_urls)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();
