// The viewer's documents of large messages: a 5 MB HTML newsletter (5,000
// images with srcset, 2,000 links, half of them written as plain text that
// autolinking turns into links, quotes nested 30 deep) through the whole
// generator and through autolinking alone, and 1 MB of plain text (quoted
// replies, signatures, addresses) through the generator with the composition
// renderer, and the newsletter through the remote-reference rewriter with
// everything blocked. Each is run 20 times; p50 and p95 are reported beside
// the mean.
// The texts are generated from a fixed seed. No peer: the issue names none.
//
// Callgrind counts: run one benchmark once under valgrind, for example
//   valgrind --tool=callgrind build/release/bench/display_bench \
//     --benchmark_filter=newsletter_generator --benchmark_repetitions=1 --benchmark_min_time=0.01
#include "tracker_corpus.h"

#include <display/autolink.h>
#include <display/generator.h>
#include <display/image_blocking.h>
#include <display/tracker_matcher.h>

#include <VezMIME/body_part.h>
#include <VezMIME/event_callback.h>
#include <foundation/user_defaults.h>
#include <test_support/no_scripts.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds large synthetic texts from a seeded random source, wraps them as parsed messages or hands
// them over as raw HTML, and times the display code on them. The maker's draws form one sequence,
// so adding, removing or reordering a pick changes all text after it. Each benchmark prepares its
// input before the timed loop and reports input bytes as throughput, with a counter for the size
// of the result. The big texts are function statics, shared by the repetitions, and the percentile
// helper at the end condenses the repetitions into p50 and p95.
class text_maker_t {
public:
  explicit text_maker_t(uint32_t seed) : _random(seed) { }

  // Yields 0 to bound - 1, so pick(4) gives 0, 1, 2 or 3. The bound must be at least 1, since
  // bound - 1 wraps around for 0. The standard leaves the distribution's algorithm to the library,
  // so compare figures only between builds with the same one.
  unsigned pick(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(_random); }

  std::string words(unsigned count)
  {
    // No word holds a quote mark or angle bracket, because words() also goes unescaped into alt
    // attributes. The ampersand is already an entity for the same reason.
    static char const* const list[] = { "the", "offer", "spring", "collection", "members", "only", "today", "free",
      "shipping", "Grüße", "déjà", "new", "arrivals", "&amp;", "sale", "ends", "sunday", "read", "more" };
    std::string result;
    for(unsigned i = 0; i < count; ++i)
    {
      if(i)
        result += ' ';
      result += list[pick(sizeof(list) / sizeof(list[0]))];
    }
    return result;
  }

  std::string newsletter(std::size_t target)
  {
    std::string html = "<html><head><meta charset=\"utf-8\"><title>Newsletter</title>"
                       "<style>td { padding: 4px; } .hero { width: 100%; }</style></head><body>\n";
    unsigned images = 0, links = 0;
    // The size is tested only between tables, so the result runs past target by up to one table,
    // its quotes and the closing tags.
    while(html.size() < target)
    {
      html += "<table class=\"item\"><tr><td>\n";
      // The count runs on across tables: 1,666 tables take three images each (4,998), the next
      // takes the last two, and later ones have none.
      for(int i = 0; i < 3 && images < 5000; ++i, ++images)
        html += "<img class=\"hero\" src=\"https://cdn.example.com/i/" + std::to_string(images) +
          ".jpg\" srcset=\"https://cdn.example.com/i/" + std::to_string(images) + "@2x.jpg 2x, https://cdn.example.com/i/" +
          std::to_string(images) + "@3x.jpg 3x\" alt=\"" + words(3) + "\" width=\"600\">\n";
      html += "<p>" + words(40) + "</p>\n";
      if(links < 2000)
      {
        ++links;
        // Counted up first, so links 1, 3, 5 are bare text and 2, 4, 6 are anchors: 1,000 of each
        // once 2,000 is reached.
        if(links % 2)
          html += "<p>" + words(6) + " https://shop.example.com/item/" + std::to_string(links) + "?ref=news " +
            words(4) + "</p>\n";
        else
          html += "<p><a href=\"https://shop.example.com/item/" + std::to_string(links) + "\">" + words(3) + "</a></p>\n";
      }
      html += "</td></tr></table>\n";
      // About one table in 40 is followed by a nest of quotes. It is closed in full here, so later
      // tables don't sink deeper.
      if(pick(40) == 0)
      {
        for(int depth = 0; depth < 30; ++depth)
          html += "<blockquote type=\"cite\">" + words(10) + "\n";
        for(int depth = 0; depth < 30; ++depth)
          html += "</blockquote>\n";
      }
    }
    return html + "</body></html>\n";
  }

  std::string plain_text(std::size_t target)
  {
    std::string text;
    while(text.size() < target)
    {
      unsigned const depth = pick(4);
      // The limit is drawn again at every test, so a paragraph has one to six lines: a second
      // follows with a chance of 5/6, a third with 4/6, and a seventh can't, as 1 + pick(6) is at
      // most 6.
      for(unsigned line = 0; line < 1 + pick(6); ++line)
        text += std::string(depth, '>') + (depth ? " " : "") + words(8 + pick(6)) +
          (pick(10) == 0 ? " https://www.example.org/page/" + std::to_string(pick(1000)) : "") + "\n";
      text += "\n";
      // The space after the two dashes belongs to the usual signature separator; trimming it would
      // leave an ordinary line.
      if(pick(30) == 0)
        text += "-- \nAlice Example\nhttps://alice.example.org\n\n";
    }
    return text;
  }

private:
  std::mt19937 _random;
};

std::shared_ptr<body_part_t> message(std::string const& content_type, std::string const& body)
{
  std::string const text = "From: News <news@example.com>\nTo: bob@example.net\nSubject: Large\nMIME-Version: 1.0\n"
                           "Content-Type: " + content_type + "\n\n" + body;
  byte_vector_t bytes(text.begin(), text.end());
  auto root = create_body_part(bytes, true);
  root->unique_id = 1;
  return root;
}

std::string const& newsletter()
{
  // Built on the first call only, and at least 5,242,880 bytes long.
  static std::string const html = text_maker_t(45).newsletter(5 << 20);
  return html;
}

double percentile(std::vector<double> const& values, double fraction)
{
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // Takes the nearest rank without interpolating. For 20 values p50 is 0.50 * 19 + 0.5 = 10, the
  // eleventh smallest, and p95 is 18.55, cut to 18, the nineteenth. There must be at least one
  // value, because size() - 1 wraps around for none.
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * (sorted.size() - 1) + 0.5))];
}

void BM_newsletter_generator(benchmark::State& state)
{
  auto const root = message("text/html; charset=utf-8", newsletter());
  root->canonical_begin(); // decoding is the parser's cost, not the generator's
  vez::defaults::register_defaults({ { "KsShowQuotedTextLimit", int32_t(2) } });
  std::size_t bytes = 0;
  for(auto _ : state)
  {
    // Made and destroyed inside the loop, so no state passes between iterations and both costs are
    // timed.
    html::generator_t generator;
    // Sets every bit except 8, 10 and 11; the plain text benchmark uses the same mask.
    generator.details_mask = ~0xd00u;
    auto const parts = generator.run(*root);
    for(auto const& part : parts)
      bytes += part->html.size();
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(newsletter().size() * state.iterations()));
  // The sum covers all iterations, hence the division; this is output size, while the line above
  // counts input.
  state.counters["document bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}

void BM_newsletter_autolink(benchmark::State& state)
{
  std::string const& html = newsletter();
  std::size_t links = 0;
  for(auto _ : state)
  {
    std::string out;
    html::autolink_html(html.data(), html.data() + html.size(), out);
    // Half the growth in bytes, as the counter's label says, not a number of links. The
    // subtraction is unsigned, so it relies on the output being no shorter than the input.
    links = (out.size() - html.size()) / 2;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(html.size() * state.iterations()));
  state.counters["added bytes/2"] = benchmark::Counter(static_cast<double>(links));
}

void BM_plain_text_generator(benchmark::State& state)
{
  static std::string const text = text_maker_t(46).plain_text(1 << 20);
  auto const root = message("text/plain; charset=utf-8", text);
  root->canonical_begin();
  // Declared outside the loop because each generator is given its address and must not outlive it.
  ks::test::no_scripts_t scripts;
  std::size_t bytes = 0;
  for(auto _ : state)
  {
    html::generator_t generator;
    generator.details_mask = ~0xd00u;
    generator.event_callback = &scripts;
    auto const parts = generator.run(*root);
    for(auto const& part : parts)
      bytes += part->html.size();
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.counters["document bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}

// The newsletter's body through the remote-reference rewriter with
// everything blocked, the tracker rules being the shipped list plus the
// synthetic 50,000-rule list of the tracker benchmark.
void BM_newsletter_rewrite_blocked(benchmark::State& state)
{
  // The function is entered anew for each repetition; the static adds the rules once, before
  // timing, instead of 20 times.
  static bool const loaded = [] {
    for(std::string const& rule : tracker_corpus::maker_t(47).rules(50000))
      image_blocking::tracker_matcher().add_rule(rule, "");
    return true;
  }();
  benchmark::DoNotOptimize(loaded);
  std::string const& html = newsletter();
  image_blocking::private_scheme_t const scheme{ image_blocking::remote_scheme, "0f9c2d1e-7a4b-4c3d-9e8f-112233445566" };
  std::size_t references = 0;
  for(auto _ : state)
  {
    // Starts empty each time, so the count below is that of a single pass.
    image_blocking::resource_map_t resources;
    std::string const out = image_blocking::rewrite_urls(html, scheme, true, {}, resources, false,
      [](std::string const&) { return std::string(); });
    references = resources.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(html.size() * state.iterations()));
  state.counters["resources"] = benchmark::Counter(static_cast<double>(references));
}

// The library passes only the values of the repetitions, so the fraction is fixed here.
auto const p50 = [](std::vector<double> const& v) { return percentile(v, 0.50); };
auto const p95 = [](std::vector<double> const& v) { return percentile(v, 0.95); };

} // namespace

// One iteration per repetition makes each of the 20 values the time of a single run; more would
// average runs together and hide the slow ones from p95.
BENCHMARK(BM_newsletter_generator)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)
  ->ComputeStatistics("p50", p50)->ComputeStatistics("p95", p95)->ReportAggregatesOnly();
BENCHMARK(BM_newsletter_autolink)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)
  ->ComputeStatistics("p50", p50)->ComputeStatistics("p95", p95)->ReportAggregatesOnly();
BENCHMARK(BM_newsletter_rewrite_blocked)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)
  ->ComputeStatistics("p50", p50)->ComputeStatistics("p95", p95)->ReportAggregatesOnly();
// Benchmarks run in order of registration by default, so the rules added by the rewriter benchmark
// are already loaded here, but not yet in the first two.
BENCHMARK(BM_plain_text_generator)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)
  ->ComputeStatistics("p50", p50)->ComputeStatistics("p95", p95)->ReportAggregatesOnly();

BENCHMARK_MAIN();
