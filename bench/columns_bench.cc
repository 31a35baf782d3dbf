// Header columns at the size of a large mailbox: 5 million values over 40
// stored columns (125,000 messages), generated deterministically. The phases
// run once each, in order, on one store folder: bulk append, save, reopen,
// lookups by id along ascending walks, and the first reverse lookup by value
// (which builds the column's reverse map). Heap growth per value is reported
// as a counter ("heap/value").
#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/text.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

// Generates header values as a pure function of column and message id, so the lookups can compute
// the text they search for instead of remembering it. One `state_t`, created on first use, carries
// the scratch folder, the open store and its column pointers from benchmark to benchmark.
// Appending fills the columns, saving writes them out, and reopening replaces the store with a new
// one on the same folder, which the lookups then query. The benchmarks therefore depend on their
// registration order and on `columns` having been filled by `open`.
constexpr int column_count = 40;
constexpr int32_t message_count = 125000; // 40 x 125,000 = 5,000,000 values

// How the values of a column repeat: unique per message (message-id), a
// few thousand senders, a handful of flags ...
struct column_kind_t {
  char const* name;
  uint32_t distinct; // 0: every value unique
};

// Forty columns go round these 20 kinds twice: column 22 repeats the kind of column 2, "from",
// under another name and with its own picks.
std::vector<column_kind_t> const kinds = {
  { "message-id", 0 }, { "subject", 60000 }, { "from", 2000 }, { "to", 800 }, { "cc", 300 },
  { "date", 0 }, { "#flags", 12 }, { "#size", 0 }, { "#date-received", 0 }, { "#source", 40 },
  { "references", 0 }, { "in-reply-to", 50000 }, { "content-type", 25 }, { "#relay", 0 },
  { "x-mailer", 150 }, { "list-id", 90 }, { "#uid", 0 }, { "reply-to", 500 }, { "#unquoted", 0 },
  { "subject#lc", 60000 },
};

// A small deterministic generator (no library state, same text everywhere).
uint64_t mix(uint64_t x)
{
  // Unsigned arithmetic wraps modulo 2^64, and the addition, xor-shifts and odd multipliers are
  // all invertible, so different inputs give different results.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string value_for(int column, int32_t id)
{
  column_kind_t const& kind = kinds[size_t(column) % kinds.size()];
  // Numbers the value within its column. For "from" the picks lie in 0..1999, so 125,000 messages
  // share a sender about 62 at a time; with `distinct` 0 the id itself is the pick.
  uint64_t const pick = kind.distinct ? mix(uint64_t(column) * 1000003 + uint64_t(id)) % kind.distinct : uint64_t(id);
  // Derived from the pick and not from the id, so that messages with the same pick get exactly the
  // same text.
  uint64_t const shape = mix(pick * 31 + uint64_t(column));
  std::string const name = kind.name;
  if(name == "#flags")
  {
    // The 12 picks fold onto six texts, one of them empty, so empty values are stored and looked
    // up too.
    static char const* const flags[] = { "\\Seen", "\\Seen \\Flagged", "\\Answered \\Seen", "", "$Junk", "\\Seen $NotJunk" };
    return flags[pick % 6];
  }
  if(name == "#size" || name == "#uid")
    return std::to_string(1000 + shape % 5000000);
  // The fields take different bits of `shape`, so they vary independently; days stop at 28 to be
  // valid in every month.
  if(name == "date" || name == "#date-received")
    return text::format("2024-%02d-%02d %02d:%02d:%02d +0000", int(1 + shape % 12), int(1 + (shape >> 8) % 28),
      int((shape >> 16) % 24), int((shape >> 24) % 60), int((shape >> 32) % 60));
  if(name == "message-id" || name == "references" || name == "in-reply-to")
    return text::format("<%016llx.%u@mail%u.example.org>", static_cast<unsigned long long>(shape), unsigned(pick), unsigned(shape % 97));
  std::string text = std::string(name) + " " + std::to_string(pick) + " ";
  // Gives a tail of 8 to 55 letters. The pick written before it already keeps different values
  // apart.
  size_t const extra = 8 + shape % 48;
  for(size_t i = 0; i < extra; ++i)
    text += char('a' + (mix(shape + i) % 26));
  return text;
}

std::string column_name(int column)
{
  std::string const name = kinds[size_t(column) % kinds.size()].name;
  // Column 0 is "message-id" and column 20 is "x-bench-20-message-id"; the number keeps the second
  // round from reopening the columns of the first.
  return column < int(kinds.size()) ? name : "x-bench-" + std::to_string(column) + "-" + name;
}

size_t heap_in_use()
{
  struct mallinfo2 const info = mallinfo2();
  // Large blocks that malloc maps directly are counted only in `hblkhd`, so both fields are needed
  // to see big arrays.
  return info.uordblks + info.hblkhd;
}

class bench_store_t : public database::coalescing_host_t {
public:
  explicit bench_store_t(std::string const& database_path)
  {
    std::set<std::string> names_to_build;
    manager.init(database_path, names_to_build);
  }
  oracle_manager_t& get_oracle_manager() override { return manager; }
  void did_complete_coalescing() override { }

  oracle_manager_t manager;
};

struct state_t {
  std::string support;
  std::string database;
  std::unique_ptr<bench_store_t> store;
  // Raw pointers obtained from the current store's manager. They must be fetched again whenever
  // the store is replaced, as `open` does.
  std::vector<database_header_oracle_t*> columns;

  state_t()
  {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/ks-columns-bench-XXXXXX";
    support = ::mkdtemp(pattern);
    database = support + "/Database.noindex/";
    vez::application_t::set_support_path(support);
    field_parsers_singleton.init();
  }
  ~state_t()
  {
    // The store is destroyed first, while its folder still exists.
    store.reset();
    std::system(("rm -rf '" + support + "'").c_str());
  }

  void open()
  {
    // The assignment would build the new store before destroying an old one; `reopen_store` resets
    // the pointer beforehand, so two stores never share the folder.
    store = std::make_unique<bench_store_t>(database);
    columns.clear();
    for(int column = 0; column < column_count; ++column)
      columns.push_back(store->manager.oracle_for_persistent_header(column_name(column)));
  }
};

state_t& state()
{
  static state_t instance;
  return instance;
}

// Closes the store untimed and opens it again, timed; returns the heap in
// use before the opening.
size_t reopen_store(benchmark::State& bench, state_t& s)
{
  bench.PauseTiming();
  s.store.reset();
  // Read after the old store is gone, so the later difference covers the whole new store and not
  // just its growth over the previous one.
  size_t const heap_before = heap_in_use();
  bench.ResumeTiming();
  s.open();
  return heap_before;
}

void BM_BulkAppend(benchmark::State& bench)
{
  state_t& s = state();
  size_t heap_before = 0;
  for(auto _ : bench)
  {
    heap_before = reopen_store(bench, s);
    for(int32_t id = 1; id <= message_count; ++id)
    {
      // All columns of a message are filled before the next id, so each column receives its ids in
      // ascending order. Generating the text is part of the measured time.
      for(int column = 0; column < column_count; ++column)
        s.columns[size_t(column)]->silent_add_header(id, value_for(column, id));
    }
  }
  double const values = double(column_count) * message_count;
  bench.counters["values"] = values;
  bench.counters["heap/value"] = double(heap_in_use() - heap_before) / values;
  bench.counters["values/s"] = benchmark::Counter(values, benchmark::Counter::kIsRate);
}

void BM_Save(benchmark::State& bench)
{
  state_t& s = state();
  for(auto _ : bench)
  {
    // One saving takes all forty columns and is committed inside the loop, so the commit is timed
    // as well.
    atomic_saving::atomic_saving_t saving(s.support + "/");
    for(database_header_oracle_t* column : s.columns)
      column->save(saving);
    saving.commit();
  }
  size_t bytes = 0;
  for(database_header_oracle_t* column : s.columns)
    bytes += column->strings_bytes();
  // Calculated, not read from disk: the string bytes plus 12 bytes for each of the 5,000,000
  // values, which adds 60 MB.
  bench.counters["file MB"] = double(bytes + size_t(column_count) * message_count * 12) / 1e6;
}

void BM_Reopen(benchmark::State& bench)
{
  state_t& s = state();
  size_t heap_before = 0;
  for(auto _ : bench)
    heap_before = reopen_store(bench, s);
  double const values = double(column_count) * message_count;
  // Only the store of the last iteration is still open here, and `heap_before` is the baseline of
  // that same iteration.
  bench.counters["heap/value"] = double(heap_in_use() - heap_before) / values;
}

void BM_LookupById(benchmark::State& bench)
{
  state_t& s = state();
  uint64_t found = 0;
  for(auto _ : bench)
  {
    for(database_header_oracle_t* column : s.columns)
    {
      for(int32_t id = 1; id <= message_count; ++id)
      {
        auto const range = column->get_values_for_msg_id(id);
        // The range is a pair of ends, so their distance is the number of values found for the id.
        found += size_t(range.second - range.first);
      }
    }
  }
  benchmark::DoNotOptimize(found);
  bench.counters["lookups/s"] = benchmark::Counter(double(column_count) * message_count, benchmark::Counter::kIsRate);
}

void BM_WalkAllIds(benchmark::State& bench)
{
  state_t& s = state();
  std::vector<int32_t> all;
  for(int32_t id = 1; id <= message_count; ++id)
    all.push_back(id);
  // The ids were pushed in ascending order without repeats, as the `sorted_unique` tag requires.
  id_set_t const ids(ks::sorted_unique, std::move(all));
  uint64_t bytes = 0;
  for(auto _ : bench)
  {
    for(database_header_oracle_t* column : s.columns)
      column->apply_no_return(ids, [&](body_header_string_t const& slot) { bytes += slot.len; }, header::apply_first_only);
  }
  benchmark::DoNotOptimize(bytes);
  bench.counters["values/s"] = benchmark::Counter(double(column_count) * message_count, benchmark::Counter::kIsRate);
}

void BM_FirstReverseLookup(benchmark::State& bench)
{
  state_t& s = state();
  size_t heap_before = 0;
  size_t hits = 0;
  for(auto _ : bench)
  {
    bench.PauseTiming();
    heap_before = heap_in_use();
    bench.ResumeTiming();
    // Message 4242 lies within the appended ids, so the value sought was stored in each column.
    for(int column = 0; column < column_count; ++column)
      hits += s.columns[size_t(column)]->get_unsorted_msg_ids_for_value(value_for(column, 4242)).size();
  }
  benchmark::DoNotOptimize(hits);
  double const values = double(column_count) * message_count;
  bench.counters["heap/value"] = double(heap_in_use() - heap_before) / values;
}

void BM_LaterReverseLookup(benchmark::State& bench)
{
  state_t& s = state();
  size_t hits = 0;
  int32_t id = 1;
  for(auto _ : bench)
  {
    int const column = id % column_count;
    hits += s.columns[size_t(column)]->get_unsorted_msg_ids_for_value(value_for(column, id)).size();
    // Runs through 1..125,000 and wraps: 125,000 is followed by 1. As `column` is id % 40, column
    // 3 is asked for the values of messages 3, 43, 83 and so on.
    id = id % message_count + 1;
  }
  benchmark::DoNotOptimize(hits);
}

} // namespace

BENCHMARK(BM_BulkAppend)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reopen)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupById)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAllIds)->Iterations(3)->Unit(benchmark::kMillisecond);
// A single iteration, since a second would find the reverse maps already built.
BENCHMARK(BM_FirstReverseLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterReverseLookup)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
