// Throughput of convert_to_utf8 over a mixed-charset corpus of header values,
// built in memory from a fixed seed so every run measures the same ~10 MB.
#include <VezMIME/charset.h>

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct item_t {
  std::string bytes;
  std::string charset; // as declared in the message
};

// Encodes UTF-8 text with glibc; empty when the charset cannot hold it.
std::string encode(std::string const& utf8, char const* charset)
{
  iconv_t const cd = iconv_open(charset, "UTF-8");
  if(cd == reinterpret_cast<iconv_t>(-1))
    return {};
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  std::size_t const rc = iconv(cd, &in, &in_left, &o, &out_left);
  if(rc != static_cast<std::size_t>(-1))
    iconv(cd, nullptr, nullptr, &o, &out_left);
  iconv_close(cd);
  if(rc == static_cast<std::size_t>(-1))
    return {};
  out.resize(o - out.data());
  return out;
}

struct source_t {
  char const* text;    // UTF-8
  char const* encode_as;
  char const* declare; // what the message claims
  int weight;
};

// Roughly the mix of a European and East Asian mailbox, with the usual faults:
// undeclared 8-bit text, UTF-8 under a Latin-1 label, vendor characters.
source_t const sources[] = {
  { "Re: Meeting notes for the quarterly planning review", "UTF-8", "us-ascii", 30 },
  { "Fwd: Your order has shipped", "UTF-8", "", 15 },
  { "Réunion de l'équipe — ordre du jour révisé", "UTF-8", "utf-8", 12 },
  { "Grüße aus Köln, Straße und Ähnliches", "ISO-8859-1", "iso-8859-1", 8 },
  { "Café crème et pâtisseries", "ISO-8859-1", "", 4 },
  { "“Quoted” prices in € for Müller’s café", "WINDOWS-1252", "windows-1252", 4 },
  { "Überprüfung der Änderungen für Größenänderung öffentlich", "UTF-8", "iso-8859-1", 4 },
  { "会议记录：第三季度计划审查", "GB2312", "gb2312", 5 },
  { "お問い合わせありがとうございます", "SHIFT_JIS", "shift_jis", 4 },
  { "①番の会議室にお越しください", "CP932", "shift_jis", 1 },
  { "本日の打ち合わせについて", "ISO-2022-JP", "iso-2022-jp", 5 },
  { "회의 일정 안내드립니다", "EUC-KR", "ks_c_5601-1987", 3 },
  { "Отчёт о проделанной работе", "KOI8-R", "koi8-r", 3 },
  { "Broken \xE9t\xE9 text in a UTF-8 label, clearly Latin-1 instead", "UTF-8", "utf-8", 2 },
};

std::vector<item_t> const& corpus()
{
  static std::vector<item_t> const items = [] {
    std::vector<item_t> result;
    std::vector<item_t> prototypes;
    std::vector<int> weights;
    for(auto const& source : sources)
    {
      std::string text = source.text;
      // A few sources are deliberately not valid in their encoding; keep them raw.
      std::string bytes = encode(text, source.encode_as);
      if(bytes.empty())
        bytes = text;
      prototypes.push_back({ bytes, source.declare });
      weights.push_back(source.weight);
    }
    std::mt19937 random(20240601);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> repeat(1, 3);
    std::size_t total = 0;
    while(total < 10 * 1024 * 1024)
    {
      item_t const& prototype = prototypes[pick(random)];
      item_t item{ {}, prototype.charset };
      for(int n = repeat(random); n > 0; --n)
      {
        if(!item.bytes.empty())
          item.bytes += ' ';
        item.bytes += prototype.bytes;
      }
      total += item.bytes.size();
      result.push_back(std::move(item));
    }
    return result;
  }();
  return items;
}

void BM_convert_to_utf8_mixed_headers(benchmark::State& state)
{
  auto const& items = corpus();
  std::size_t bytes = 0;
  for(auto const& item : items)
    bytes += item.bytes.size();

  auto const latin1 = [] { return std::string("iso-8859-1"); };
  std::string out;
  for(auto _ : state)
  {
    for(auto const& item : items)
    {
      out.clear();
      vez::error::handler_t collector;
      convert_to_utf8(item.bytes.begin(), item.bytes.end(), std::back_inserter(out), item.charset, latin1, &collector);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["values"] = static_cast<double>(items.size());
}
BENCHMARK(BM_convert_to_utf8_mixed_headers)->Unit(benchmark::kMillisecond);

// One long text per charset, to separate the per-call cost from the per-byte cost.
void BM_convert_to_utf8_one_megabyte(benchmark::State& state)
{
  source_t const& source = sources[state.range(0)];
  std::string unit = encode(source.text, source.encode_as);
  if(unit.empty())
    unit = source.text;
  std::string text;
  while(text.size() < 1024 * 1024)
    text += unit + "\r\n";

  auto const latin1 = [] { return std::string("iso-8859-1"); };
  std::string out;
  out.reserve(text.size() * 2);
  for(auto _ : state)
  {
    out.clear();
    convert_to_utf8(text.begin(), text.end(), std::back_inserter(out), source.declare, latin1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.SetLabel(source.declare[0] ? source.declare : "(none)");
}
BENCHMARK(BM_convert_to_utf8_one_megabyte)->Arg(0)->Arg(2)->Arg(3)->Arg(7)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
