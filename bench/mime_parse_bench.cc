// Parse + decode throughput of whole messages, side by side with GMime 3 on the
// same corpus in the same run. The corpus (1 GiB by default; the environment
// variable KS_BENCH_CORPUS_MB changes it) is generated in memory from a fixed
// seed: plain and HTML mail in several charsets, quoted-printable and 8-bit
// bodies, alternatives, attachments from a few KiB to 2 MiB, forwarded
// messages, all with the header blocks of real delivered mail. A second,
// smaller corpus of text mail only shows the per-message costs.
//
// Both sides do the same work per message: take a private copy of the bytes
// (as a loaded message file would be), parse the whole tree, read every header
// value decoded, undo every transfer encoding into memory, and convert every
// text part to UTF-8. Throughput is measured on CPU time: the machines are
// shared, and each side runs on one thread.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/transfer_codecs.h>

#include "mail_corpus.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ks::bench::corpus_t;
using ks::bench::make_corpus;

std::size_t corpus_megabytes()
{
  char const* text = std::getenv("KS_BENCH_CORPUS_MB");
  return text ? std::strtoul(text, nullptr, 10) : 1024;
}

// The typical mix, attachments included.
corpus_t const& corpus()
{
  static corpus_t const result = make_corpus(corpus_megabytes(), false);
  return result;
}

// Text mail only (plain and alternatives): per-message costs dominate.
corpus_t const& text_corpus()
{
  static corpus_t const result = make_corpus(std::max<std::size_t>(corpus_megabytes() / 8, 1), true);
  return result;
}

// ---------------------------------------------------------------------------
// Ours

std::size_t read_part(body_part_t& part)
{
  std::size_t work = 0;
  for(auto const& [name, value] : part.headers)
    work += value.size();
  part.decode_body();
  work += part.decoded_body.size();
  if(part.is_text())
  {
    std::string const charset = part.get_header_lowercased("content-type.parameter.split.charset", "");
    byte_vector_t text(part.decoded_body);
    decode_text(part.body_begin, part.body_end, text, "plain", false, false, charset, [] { return std::string("iso-8859-1"); }, nullptr);
    work += text.size();
  }
  for(auto& subpart : part.subparts)
    work += read_part(subpart);
  return work;
}

void BM_kestrion(benchmark::State& state)
{
  corpus_t const& input = state.range(0) ? text_corpus() : corpus();
  for(auto _ : state)
  {
    std::size_t work = 0;
    for(auto const& [offset, length] : input.messages)
    {
      byte_vector_t bytes(input.bytes.data() + offset, input.bytes.data() + offset + length);
      auto const root = create_body_part(bytes, false);
      work += read_part(*root);
    }
    benchmark::DoNotOptimize(work);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
  state.counters["messages"] = static_cast<double>(input.messages.size());
}

// ---------------------------------------------------------------------------
// GMime

std::size_t read_object(GMimeObject* object);

std::size_t read_headers(GMimeObject* object)
{
  std::size_t work = 0;
  GMimeHeaderList* const list = g_mime_object_get_header_list(object);
  for(int i = 0, n = g_mime_header_list_get_count(list); i < n; ++i)
  {
    GMimeHeader* const header = g_mime_header_list_get_header_at(list, i);
    if(char const* value = g_mime_header_get_value(header))
      work += std::strlen(value);
  }
  return work;
}

std::size_t read_object(GMimeObject* object)
{
  std::size_t work = read_headers(object);
  if(GMIME_IS_MESSAGE_PART(object))
  {
    GMimeMessage* const message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if(message)
    {
      work += read_headers(GMIME_OBJECT(message));
      if(GMimeObject* body = g_mime_message_get_mime_part(message))
        work += read_object(body);
    }
  }
  else if(GMIME_IS_MULTIPART(object))
  {
    GMimeMultipart* const multipart = GMIME_MULTIPART(object);
    for(int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i)
      work += read_object(g_mime_multipart_get_part(multipart, i));
  }
  else if(GMIME_IS_TEXT_PART(object))
  {
    if(char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object)))
    {
      work += std::strlen(text);
      g_free(text);
    }
  }
  else if(GMIME_IS_PART(object))
  {
    if(GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object)))
    {
      GMimeStream* const out = g_mime_stream_mem_new();
      work += static_cast<std::size_t>(g_mime_data_wrapper_write_to_stream(content, out));
      g_object_unref(out);
    }
  }
  return work;
}

void BM_gmime(benchmark::State& state)
{
  corpus_t const& input = state.range(0) ? text_corpus() : corpus();
  for(auto _ : state)
  {
    std::size_t work = 0;
    for(auto const& [offset, length] : input.messages)
    {
      GMimeStream* const stream = g_mime_stream_mem_new_with_buffer(input.bytes.data() + offset, length);
      GMimeParser* const parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* const message = g_mime_parser_construct_message(parser, nullptr);
      if(message)
      {
        work += read_headers(GMIME_OBJECT(message));
        if(GMimeObject* body = g_mime_message_get_mime_part(message))
          work += read_object(body);
        g_object_unref(message);
      }
      g_object_unref(parser);
      g_object_unref(stream);
    }
    benchmark::DoNotOptimize(work);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
  state.counters["messages"] = static_cast<double>(input.messages.size());
}

} // namespace

// Argument 0: the typical mix; 1: text mail only (an eighth of the size).
BENCHMARK(BM_kestrion)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);
BENCHMARK(BM_gmime)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

int main(int argc, char** argv)
{
  g_mime_init();
  benchmark::Initialize(&argc, argv);
  corpus(); // generated once, outside the timed runs
  text_corpus();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_mime_shutdown();
  return 0;
}
