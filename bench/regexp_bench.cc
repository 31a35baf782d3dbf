// regexp::search over a mixed ASCII and non-ASCII text of about 64 KiB.
#include <foundation/regexp.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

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
    while(res.size() < 64 * 1024) {
      for(char const* line : lines)
        res += line;
    }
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
      regexp::match_t const m = regexp::search(ptrn, first, last, from, nullptr);
      if(!m)
        break;
      ++words;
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
  static regexp::pattern_t const ptrn("(?<name>[^<\\n]+) <(?<user>[^@>]+)@(?<host>[^>]+)>");
  std::string const& text = sample_text();
  for(auto _ : state) {
    regexp::match_t const m = regexp::search(ptrn, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(m.captures().size());
  }
}
BENCHMARK(BM_Captures);

} // namespace

BENCHMARK_MAIN();
