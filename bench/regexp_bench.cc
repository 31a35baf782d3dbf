// regexp::search over a mixed ASCII and non-ASCII text of about 64 KiB, one
// whose many candidate starts each cost an attempt, and patterns a person
// might put in a rule over hostile lines that hold no match (one search each).
#include <foundation/regexp.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The text is built on the first call and then shared by reference, so pointers into it stay valid
// across iterations.
std::string const& sample_text()
{
  static std::string const text = [] {
    std::string res;
    char const* const lines[] = {
      "From: Zoë Müller <zoe@example.org>\n",
      "Subject: Re: Καλημέρα — meeting notes (draft 3)\n",
      "The quick brown fox jumps over the lazy dog, 1234 times.\n",
      "日本語のテキストも含まれています。\n",
      "Größe, façade, naïve, smörgåsbord; ¿Qué tal?\n",
    };
    // The size is tested only between whole rounds of the five lines, so the text runs slightly
    // past 64 KiB and no UTF-8 sequence is cut.
    while(res.size() < 64 * 1024) {
      for(char const* line : lines)
        res += line;
    }
    // No other line contains "needle", so a search for it must pass over everything before; that
    // is why the byte rates count the whole text.
    res += "needle at the very end\n";
    return res;
  }();
  return text;
}

void BM_Literal(benchmark::State& state)
{
  static regexp::pattern_t const ptrn("needle");
  std::string const& text = sample_text();
  for(auto _ : state) {
    regexp::match_t const m = regexp::search(ptrn, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(m.begin());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Literal);

void BM_WordScan(benchmark::State& state)
{
  static regexp::pattern_t const ptrn("\\w+");
  std::string const& text = sample_text();
  char const* const first = text.data();
  char const* const last = first + text.size();
  for(auto _ : state) {
    size_t words = 0;
    for(char const* from = first; from < last;) {
      // `first` stays the start of the buffer while `from` moves, because the match offsets count
      // from `first`.
      regexp::match_t const m = regexp::search(ptrn, first, last, from, nullptr);
      // This is the usual way out: after the last word, "end", a newline remains, so `from` is
      // still below `last` but nothing matches.
      if(!m)
        break;
      ++words;
      // `\w+` takes at least one character, so `from` always advances; a pattern that can match
      // nothing could loop here forever.
      from = first + m.end();
    }
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WordScan);

void BM_IgnoreCase(benchmark::State& state)
{
  static regexp::pattern_t const ptrn("NEEDLE AT THE", regexp::options::ignore_case);
  std::string const& text = sample_text();
  for(auto _ : state) {
    regexp::match_t const m = regexp::search(ptrn, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(m.begin());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IgnoreCase);

void BM_Captures(benchmark::State& state)
{
  // The first line already matches, with name "From: Zoë Müller", user "zoe" and host
  // "example.org", so the cost is that of one short match with captures and no byte rate is set.
  static regexp::pattern_t const ptrn("(?<name>[^<\\n]+) <(?<user>[^@>]+)@(?<host>[^>]+)>");
  std::string const& text = sample_text();
  for(auto _ : state) {
    regexp::match_t const m = regexp::search(ptrn, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(m.captures().size());
  }
}
BENCHMARK(BM_Captures);

// Attempts at many starts (every run of digits) over 1 MiB of ordinary text:
// what a per-attempt cost of the search adds.
void BM_ManyAttempts(benchmark::State& state)
{
  // The digits in "draft 3" and "1234 times" start attempts, but " PAID, urgent" never follows, so
  // the search runs to the end of the text.
  static regexp::pattern_t const ptrn("\\d+ PAID, urgent");
  static std::string const text = [] {
    std::string res;
    while(res.size() < 1024 * 1024)
      res += sample_text();
    return res;
  }();
  for(auto _ : state) {
    regexp::match_t const m = regexp::search(ptrn, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(m.begin());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ManyAttempts);

// Appends whole pieces until `bytes` is reached, so the result may be longer: 256 KiB of a 26-byte
// piece gives 10,083 copies, 262,158 bytes. An empty `piece` would never end the loop.
std::string repeated(std::string const& piece, size_t bytes)
{
  std::string res;
  while(res.size() < bytes)
    res += piece;
  return res;
}

// The pattern is compiled before the loop, so only the search is timed.
void hostile(benchmark::State& state, char const* pattern, std::string const& text)
{
  regexp::pattern_t const ptrn(pattern);
  for(auto _ : state) {
    regexp::match_t const m = regexp::search(ptrn, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(m.begin());
  }
}

void BM_HostileInvoiceLine(benchmark::State& state)
{
  hostile(state, "invoice.*paid", repeated("invoice ", static_cast<size_t>(state.range(0)) * 1024));
}
// The arguments are KiB. From 64 to 256 the text grows fourfold, so linear search time grows about
// 4 times and quadratic time about 16.
BENCHMARK(BM_HostileInvoiceLine)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostileAlternation(benchmark::State& state)
{
  // Each "fox" offers an x to the first branch, but the text has no y; the second branch never
  // gets past "invoice".
  hostile(state, "x.*y|invoice.*?paid", repeated("the quick brown fox jumps ", static_cast<size_t>(state.range(0)) * 1024));
}
BENCHMARK(BM_HostileAlternation)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostileAddressRun(benchmark::State& state)
{
  // Every a can start the first `\w+`, yet the only @ is the last byte, leaving nothing for the
  // second.
  hostile(state, "\\w+@\\w+\\.com", std::string(static_cast<size_t>(state.range(0)) * 1024, 'a') + "@");
}
BENCHMARK(BM_HostileAddressRun)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostileLazyLine(benchmark::State& state)
{
  // Every byte is a possible start, and with no x the lazy part can extend to the end from each.
  hostile(state, "a.*?x", std::string(static_cast<size_t>(state.range(0)) * 1024, 'a'));
}
BENCHMARK(BM_HostileLazyLine)->Arg(1024)->Arg(10240)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
