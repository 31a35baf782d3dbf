// Parse, change one header, write back: 10,000 messages of the generated mail
// corpus, side by side with GMime 3 doing the same. Both sides take a private
// copy of the bytes, parse the message, set a new Subject and write the whole
// message out; the unchanged runs check that a message nobody changed comes
// back byte for byte (counter "identical"). CPU time, one thread each.
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>

#include "mail_corpus.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstring>
#include <string>

namespace {

using ks::bench::corpus_t;

corpus_t const& corpus()
{
  static corpus_t const result = ks::bench::make_corpus_of(0, 10000, false);
  return result;
}

std::string const new_subject = "Changed: R\xC3\xA9union de l'\xC3\xA9quipe";

void BM_kestrion(benchmark::State& state)
{
  bool const change = state.range(0) != 0;
  corpus_t const& input = corpus();
  std::size_t written = 0, identical = 0;
  for(auto _ : state)
  {
    written = identical = 0;
    for(auto const& [offset, length] : input.messages)
    {
      byte_vector_t bytes(input.bytes.data() + offset, input.bytes.data() + offset + length);
      auto const message = create_body_part(bytes, false);
      if(change)
        message->set_header("subject", new_subject);
      byte_vector_t out;
      out.reserve(length + 256);
      message->generate_rfc822(generate::none, out);
      written += out.size();
      identical += out.size() == length && std::memcmp(out.data(), input.bytes.data() + offset, length) == 0;
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
  state.counters["messages"] = static_cast<double>(input.messages.size());
  state.counters["identical"] = static_cast<double>(identical);
}

void BM_gmime(benchmark::State& state)
{
  bool const change = state.range(0) != 0;
  corpus_t const& input = corpus();
  std::size_t written = 0, identical = 0;
  for(auto _ : state)
  {
    written = identical = 0;
    for(auto const& [offset, length] : input.messages)
    {
      GMimeStream* const stream = g_mime_stream_mem_new_with_buffer(input.bytes.data() + offset, length);
      GMimeParser* const parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* const message = g_mime_parser_construct_message(parser, nullptr);
      if(message)
      {
        if(change)
          g_mime_object_set_header(GMIME_OBJECT(message), "Subject", new_subject.c_str(), "utf-8");
        char* const text = g_mime_object_to_string(GMIME_OBJECT(message), nullptr);
        std::size_t const size = std::strlen(text);
        written += size;
        identical += size == length && std::memcmp(text, input.bytes.data() + offset, length) == 0;
        g_free(text);
        g_object_unref(message);
      }
      g_object_unref(parser);
      g_object_unref(stream);
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
  state.counters["messages"] = static_cast<double>(input.messages.size());
  state.counters["identical"] = static_cast<double>(identical);
}

} // namespace

// Argument 1: a changed Subject; 0: unchanged (byte identity).
BENCHMARK(BM_kestrion)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(0);
BENCHMARK(BM_gmime)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(0);

int main(int argc, char** argv)
{
  g_mime_init();
  benchmark::Initialize(&argc, argv);
  corpus(); // generated once, outside the timed runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_mime_shutdown();
  return 0;
}
