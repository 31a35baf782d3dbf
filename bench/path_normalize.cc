// Normalisation runs on nearly every path operation.
#include <foundation/path.h>

#include <benchmark/benchmark.h>

#include <string>

// Times path::normalize on a path that is already in order and on one that needs collapsing, then
// a join followed by taking the name, with each result passed to DoNotOptimize so the calls are
// not dropped.
static void normalize_clean(benchmark::State& state)
{
  std::string const input = "/home/user/.local/share/Kestrion/Mailboxes/Inbox.mailbox/Messages/12345.eml";
  for(auto _ : state)
    benchmark::DoNotOptimize(path::normalize(input));
}
BENCHMARK(normalize_clean);

static void normalize_messy(benchmark::State& state)
{
  // Resolved segment by segment this leads to the same file as the input of normalize_clean, so
  // the gap between the two timings is the price of the untidy segments.
  std::string const input = "/home//user/./.local/share/../share/Kestrion/Mailboxes/x/../Inbox.mailbox/./Messages//12345.eml/";
  for(auto _ : state)
    benchmark::DoNotOptimize(path::normalize(input));
}
BENCHMARK(normalize_messy);

static void join_and_name(benchmark::State& state)
{
  std::string const folder = "/home/user/.local/share/Kestrion/Mailboxes";
  for(auto _ : state)
    benchmark::DoNotOptimize(path::name(path::join(folder, "Inbox.mailbox/Messages/12345.eml")));
}
BENCHMARK(join_and_name);

BENCHMARK_MAIN();
