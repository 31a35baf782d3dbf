// The text buffer under a small grammar: a 10 MB text loaded and parsed in
// full by the repair cycle (one line per background job, results merged on
// the main loop), then single-character edits at its start, middle and end.
// What we want to see: an edit costs the lines it touches, not the buffer,
// each within a 16 ms frame, and no merge holds the main loop over 16 ms.
// No outside peer does this; the ratio is against the 16 ms frame.
#include <bundles/buffer.h>
#include <bundles/index.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

char const* const grammar_text = R"g({
  scopeName = "source.bench"; uuid = "B5B5B5B5-0000-4000-8000-000000000001";
  patterns = (
    { match = "//.*$"; name = "comment.line"; },
    { begin = "/\\*"; end = "\\*/"; name = "comment.block"; },
    { begin = "\""; end = "\""; name = "string.quoted"; patterns = ( { match = "\\\\."; name = "constant.character.escape"; } ); },
    { match = "\\b(int|return|if|else)\\b"; name = "keyword.control"; },
    { match = "\\b\\d+\\b"; name = "constant.numeric"; },
    { begin = "\\("; end = "\\)"; name = "meta.group"; patterns = ( { include = "$self"; } ); }
  ); })g";

struct stats_t {
  double max_hold_ms = 0;
  size_t applied = 0;
  size_t over_frame = 0; // merges that held the main loop over 16 ms
  double max_cpu_ms = 0;  // the same merges by the main thread's own CPU time
};

// The calling thread's CPU time: on a loaded machine it tells the work a
// merge did from the time the thread waited for a core.
double thread_cpu_ms()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The standard executor, with every merge on the main loop timed.
ng::executor_t timed_executor(stats_t& stats)
{
  ng::executor_t standard = ng::executor_t::standard();
  return { standard.background, [&stats, deliver = standard.deliver](std::function<void()> block) {
            deliver([&stats, block = std::move(block)] {
              auto const started = clock_type::now();
              double const cpu_started = thread_cpu_ms();
              block();
              stats.max_cpu_ms = std::max(stats.max_cpu_ms, thread_cpu_ms() - cpu_started);
              double const ms = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
              stats.max_hold_ms = std::max(stats.max_hold_ms, ms);
              stats.over_frame += ms > 16.0;
              ++stats.applied;
            });
          } };
}

struct fixture_t {
  fixture_t()
  {
    char folder[] = "/tmp/ks-buffer-bench-XXXXXX";
    if(!mkdtemp(folder))
      std::abort();
    file = path::join(folder, "grammar.plist");
    auto plist = plist::get<plist::dictionary_t>(plist::parse(grammar_text));
    plist::save(file, plist, plist::plist_format_xml);
    item = std::make_shared<bundles::item_t>(vez::uuid_t("B5B5B5B5-0000-4000-8000-000000000001"), nullptr, bundles::kItemTypeGrammar);
    item->add_path(file);
    item->initialize(plist);
    bundles::set_index({ bundles::item_t::menu_item_separator(), item }, {});

    std::string const line = "int x = f(a, 42) + \"s\\n\" /* c */ ; // note\n";
    while(text.size() < 10 * 1024 * 1024)
      text += line;
  }

  std::string file;
  bundles::item_ptr item;
  std::string text;
};

fixture_t& fixture()
{
  static fixture_t instance;
  return instance;
}

bool wait_until_parsed(ng::buffer_t& buffer)
{
  return vez::dispatch::main_loop::pump_until([&] { return !buffer.parse_in_flight() && buffer.dirty().empty(); }, std::chrono::minutes(30));
}

void BM_LoadAndFullParse(benchmark::State& state)
{
  for(auto _ : state)
  {
    stats_t stats;
    ng::buffer_t buffer;
    buffer.set_executor(timed_executor(stats));
    auto const started = clock_type::now();
    buffer.insert(0, fixture().text);
    buffer.set_grammar(fixture().item);
    buffer.set_async_parsing(true);
    if(!wait_until_parsed(buffer))
      state.SkipWithError("the parse did not finish");
    state.counters["full_parse_s"] = std::chrono::duration<double>(clock_type::now() - started).count();
    state.counters["lines"] = double(buffer.lines());
    state.counters["max_hold_ms"] = stats.max_hold_ms;
    state.counters["hold_vs_frame"] = stats.max_hold_ms / 16.0;
    state.counters["holds_over_16ms"] = double(stats.over_frame);
    state.counters["max_hold_cpu_ms"] = stats.max_cpu_ms;
  }
}
BENCHMARK(BM_LoadAndFullParse)->Iterations(1)->Unit(benchmark::kSecond);

// One buffer, parsed once; each iteration changes one digit and waits until
// the cycle is idle again.
void BM_SingleCharacterEdit(benchmark::State& state)
{
  static stats_t stats;
  static ng::buffer_t* buffer = [] {
    auto* b = new ng::buffer_t;
    b->set_executor(timed_executor(stats));
    b->insert(0, fixture().text);
    b->set_grammar(fixture().item);
    b->set_async_parsing(true);
    wait_until_parsed(*b);
    return b;
  }();

  size_t const line = state.range(0) == 0 ? 0 : (state.range(0) == 1 ? buffer->lines() / 2 : buffer->lines() - 2);
  size_t const digit = buffer->begin(line) + 14; // the 4 of 42
  double worst_ms = 0;
  size_t over_frame = 0;
  size_t lines_before = stats.applied;
  bool odd = false;
  for(auto _ : state)
  {
    stats.max_hold_ms = 0;
    auto const started = clock_type::now();
    buffer->replace(digit, digit + 1, (odd = !odd) ? "5" : "4");
    wait_until_parsed(*buffer);
    double const ms = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
    worst_ms = std::max(worst_ms, ms);
    over_frame += ms > 16.0;
  }
  state.counters["lines_per_edit"] = double(stats.applied - lines_before) / double(state.iterations());
  state.counters["worst_edit_ms"] = worst_ms;
  state.counters["edit_vs_frame"] = worst_ms / 16.0;
  state.counters["edits_over_16ms"] = double(over_frame);
  state.counters["max_hold_ms"] = stats.max_hold_ms;
}
BENCHMARK(BM_SingleCharacterEdit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
