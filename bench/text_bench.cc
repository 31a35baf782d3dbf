// Costs of the text functions the message list and the header code call per
// message: splitting header values and case-folding names and subjects.
#include <foundation/text.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeat(std::string const& piece, size_t times)
{
  std::string result;
  for(size_t i = 0; i < times; ++i)
    result += piece;
  return result;
}

std::string const ascii_line = repeat("Re: Meeting notes for the quarterly review, ", 8);
// The literals are split because a hex escape takes in every hex digit after it: \xBC directly
// followed by the c would read as one longer escape.
std::string const latin_line = repeat("Re: R\xC3\xBC" "ckmeldung zur Stra\xC3\x9F" "enplanung, ", 8);
// Five characters of three bytes each plus the separator, 272 bytes in all. The script has no
// case, so there are no letters to convert.
std::string const cjk_line = repeat("\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE3\x83\xA1\xE3\x83\xA2, ", 16);
// The separator also ends the list, so 32 addresses come with 32 separators.
std::string const address_list = repeat("Someone Else <someone@example.org>, ", 32);

void split_addresses(benchmark::State& state)
{
  // DoNotOptimize keeps the compiler from dropping the unused result and the work behind it.
  for(auto _ : state)
    benchmark::DoNotOptimize(text::split(address_list, ", "));
  state.SetBytesProcessed(state.iterations() * address_list.size());
}
BENCHMARK(split_addresses);

void split_at_most_three(benchmark::State& state)
{
  // Same input as split_addresses, so the difference in time shows the effect of the limit.
  for(auto _ : state)
    benchmark::DoNotOptimize(text::split(address_list, ", ", 3));
  state.SetBytesProcessed(state.iterations() * address_list.size());
}
BENCHMARK(split_at_most_three);

void convert(benchmark::State& state, std::string const& text, bool upper)
{
  for(auto _ : state)
    benchmark::DoNotOptimize(upper ? text::uppercase(text) : text::lowercase(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK_CAPTURE(convert, uppercase_ascii, ascii_line, true);
BENCHMARK_CAPTURE(convert, lowercase_ascii, ascii_line, false);
// Only 23 bytes, so the fixed cost of a call weighs more in this rate than with the 352 bytes of
// ascii_line.
BENCHMARK_CAPTURE(convert, lowercase_ascii_unchanged, std::string("already lower case text"), false);
BENCHMARK_CAPTURE(convert, uppercase_latin, latin_line, true);
BENCHMARK_CAPTURE(convert, lowercase_latin, latin_line, false);
BENCHMARK_CAPTURE(convert, uppercase_cjk, cjk_line, true);
BENCHMARK_CAPTURE(convert, lowercase_cjk, cjk_line, false);

} // namespace

BENCHMARK_MAIN();
