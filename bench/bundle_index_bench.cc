// The bundle index: a warm rebuild of 100 bundles with 2,000 items after one
// item file changed, and the key-equivalent query that runs on every key
// press nothing else claimed. Goals: the rebuild reads only the changed file
// (counted by the property-list cache's content filter, reported as
// "files_read"); a query takes well under a millisecond.
#include <bundles/index.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr int bundle_count = 100;
constexpr int items_per_bundle = 20;

std::string uuid(int bundle, int item)
{
  char text[40];
  std::snprintf(text, sizeof(text), "B0B0B0B0-%04X-4000-8000-%012X", bundle, item);
  return text;
}

// 100 bundles of 20 commands in one bundle folder; every command has a key
// equivalent, shared by one command in each bundle ("@1" ... "@20").
struct tree_t {
  std::string root;
  std::string folder;
  std::string changed;

  tree_t()
  {
    char pattern[] = "/tmp/ks-bundle-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    folder = root + "/Bundles";
    for(int b = 0; b < bundle_count; ++b)
    {
      std::string const bundle = folder + "/Bundle " + std::to_string(b) + ".ksBundle";
      path::make_dir(bundle + "/Commands");
      plist::save(bundle + "/info.plist", plist::dictionary_t{ { "uuid", uuid(b, 0) }, { "name", "Bundle " + std::to_string(b) },
        { "mainMenu", plist::dictionary_t{ { "items", plist::array_t{ uuid(b, 1), uuid(b, 2) } } } } }, plist::plist_format_xml);
      for(int i = 1; i <= items_per_bundle; ++i)
      {
        std::string const file = bundle + "/Commands/Command " + std::to_string(i) + ".ksCommand";
        plist::save(file, plist::dictionary_t{ { "uuid", uuid(b, i) }, { "name", "Command " + std::to_string(i) },
          { "keyEquivalent", "@" + std::to_string(i) }, { "scope", b % 2 ? "message.html" : "message" },
          { "input", "canonical" }, { "output", "actions" },
          { "script", "#!/bin/sh\n# a script of some length, as real commands have\n" + std::string(2000, '#') + "\n" } }, plist::plist_format_xml);
        if(b == bundle_count / 2 && i == items_per_bundle / 2)
          changed = file;
      }
    }
  }

  ~tree_t() { std::filesystem::remove_all(root); }
};

tree_t& tree()
{
  static tree_t instance;
  return instance;
}

void BM_WarmRebuildAfterOneChange(benchmark::State& state)
{
  size_t reads = 0;
  plist::cache_t cache([&](plist::dictionary_t const& plist) { ++reads; return bundles::prune_dictionary(plist); });
  bundles::create_bundle_index({ tree().folder }, cache);
  time_t stamp = ::time(nullptr);
  size_t items = 0;
  reads = 0;
  for(auto _ : state)
  {
    state.PauseTiming();
    // The cache compares modification times in seconds.
    struct timespec const times[2] = { { ++stamp, 0 }, { stamp, 0 } };
    ::utimensat(AT_FDCWD, tree().changed.c_str(), times, 0);
    state.ResumeTiming();

    cache.reload(tree().changed);
    auto [list, menus] = bundles::create_bundle_index({ tree().folder }, cache);
    items = list.size();
    bundles::set_index(list, menus);
  }
  state.counters["items"] = double(items);
  state.counters["files_read"] = benchmark::Counter(double(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WarmRebuildAfterOneChange)->Unit(benchmark::kMillisecond);

void install_index()
{
  plist::cache_t cache(bundles::prune_dictionary);
  auto [list, menus] = bundles::create_bundle_index({ tree().folder }, cache);
  bundles::set_index(list, menus);
}

// A key that 100 commands claim, ranked by scope.
void BM_KeyEquivalentQuery(benchmark::State& state)
{
  install_index();
  scope::context_t const context("message.html");
  size_t found = 0;
  for(auto _ : state)
  {
    auto const items = bundles::query(bundles::kFieldKeyEquivalent, "@7", context);
    found = items.size();
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["found"] = double(found);
}
BENCHMARK(BM_KeyEquivalentQuery)->Unit(benchmark::kMicrosecond);

// The common case: a key press no command claims.
void BM_KeyEquivalentMiss(benchmark::State& state)
{
  install_index();
  scope::context_t const context("message.html");
  for(auto _ : state)
  {
    auto const items = bundles::query(bundles::kFieldKeyEquivalent, "^~@x", context);
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_KeyEquivalentMiss)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
