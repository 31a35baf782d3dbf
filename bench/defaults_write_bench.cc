// A user-defaults write as the caller (the main thread) pays for it, beside
// a write that waits until the file is replaced (temporary file, fsync,
// rename), which is what every write cost the caller before the writer thread.
// The file lives in a fresh XDG_CONFIG_HOME under /tmp with 30 other keys,
// about the size of a used preferences file.
#include <foundation/user_defaults.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

void use_fresh_config()
{
  static std::string const folder = [] {
    std::string pattern = "/tmp/ks-defaults-bench-XXXXXX";
    char const* made = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", made ? made : "/tmp", 1);
    return std::string(made ? made : "/tmp");
  }();
  vez::defaults::reset();
  for(int i = 0; i < 30; ++i)
    vez::defaults::set("KsOther" + std::to_string(i), "a value of a plausible length " + std::to_string(i));
  vez::defaults::flush();
}

plist::array_t recent_searches(int64_t round)
{
  plist::array_t searches;
  for(int64_t i = 0; i < 10; ++i)
    searches.emplace_back("from:name" + std::to_string(round + i));
  return searches;
}

void BM_SetReturns(benchmark::State& state)
{
  use_fresh_config();
  int64_t round = 0;
  for(auto _ : state)
    vez::defaults::set("MainSearchField", recent_searches(++round));
  vez::defaults::flush(); // after the timed loop
}

void BM_SetAndWaitForTheFile(benchmark::State& state)
{
  use_fresh_config();
  int64_t round = 0;
  for(auto _ : state)
  {
    vez::defaults::set("MainSearchField", recent_searches(++round));
    vez::defaults::flush();
  }
}

} // namespace

BENCHMARK(BM_SetReturns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetAndWaitForTheFile)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
