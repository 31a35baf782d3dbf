// Parse throughput of the IMAP client on the FETCH of a 100,000-message
// mailbox, shaped like Dovecot's answers (recorded in
// fuzz/corpus/imap_response/08_fetch_sync) and generated from a fixed seed:
//  - flags_and_envelopes: what a full synchronisation reads per message: UID,
//    flags, size, INTERNALDATE, MODSEQ and the Message-ID header as a literal;
//  - flags: the flag refresh of a quick synchronisation (UID, MODSEQ, flags);
//  - lines_only: the same bytes of flags_and_envelopes read as responses with
//    their literals but not handled, the floor under the parser.
// The client reads from memory (no socket, no TLS) with logging off, as in use.
#include <network/imap.h>

#include <network/action.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

constexpr int message_count = 100000;

std::string flag_list(std::mt19937& random)
{
  static char const* const choices[] = { "", "\\Seen", "\\Seen \\Answered", "\\Seen \\Flagged", "\\Seen $Junk",
    "\\Seen \\Answered $Label1 $Forwarded", "\\Draft" };
  return choices[random() % (sizeof choices / sizeof *choices)];
}

std::string transcript(bool envelopes)
{
  std::mt19937 random(29);
  std::string text = "* " + std::to_string(message_count) + " EXISTS\r\n";
  char const* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
  for(int n = 1; n <= message_count; ++n)
  {
    std::uint32_t const uid = static_cast<std::uint32_t>(n * 3);
    std::string const modseq = std::to_string(1000 + random() % 90000);
    text += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid);
    if(!envelopes)
    {
      text += " MODSEQ (" + modseq + ") FLAGS (" + flag_list(random) + "))\r\n";
      continue;
    }
    std::string const header = "Message-ID: <" + std::to_string(random()) + "." + std::to_string(n) + "@mail.example.org>\r\n\r\n";
    char date[64];
    std::snprintf(date, sizeof date, "%02u-%s-20%02u %02u:%02u:%02u +0000", 1 + unsigned(random() % 28),
      months[random() % 12], 10 + unsigned(random() % 15), unsigned(random() % 24), unsigned(random() % 60),
      unsigned(random() % 60));
    text += " FLAGS (" + flag_list(random) + ") RFC822.SIZE " + std::to_string(800 + random() % 200000)
      + " INTERNALDATE \"" + date + "\" MODSEQ (" + modseq + ") BODY[HEADER.FIELDS (MESSAGE-ID)] {"
      + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  }
  return text + "C1 OK Fetch completed.\r\n";
}

std::shared_ptr<ks::imap_t> client(std::string const& bytes)
{
  auto c = ks::imap_t::create();
  c->tls_required = false;
  c->set_action(std::make_shared<ks::imap_action_t>(ks::action_kind::synchronize_mailbox, "INBOX"));
  c->replay_for_testing(bytes);
  c->set_connected(true);
  return c;
}

void parse(benchmark::State& state, bool envelopes)
{
  std::string const bytes = transcript(envelopes);
  for(auto _ : state)
  {
    state.PauseTiming();
    auto c = client(bytes);
    state.ResumeTiming();
    if(c->read_and_parse_responses("C1", false) != 0 || c->result().message_updates.size() != message_count)
      state.SkipWithError(c->get_error_string().c_str());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * message_count);
}

void flags_and_envelopes(benchmark::State& state)
{
  parse(state, true);
}

void flags(benchmark::State& state)
{
  parse(state, false);
}

void lines_only(benchmark::State& state)
{
  std::string const bytes = transcript(true);
  for(auto _ : state)
  {
    state.PauseTiming();
    auto c = client(bytes);
    state.ResumeTiming();
    for(int i = 0; i <= message_count + 1; ++i)
      benchmark::DoNotOptimize(c->read_response());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * message_count);
}

} // namespace

BENCHMARK(flags_and_envelopes)->Unit(benchmark::kMillisecond);
BENCHMARK(flags)->Unit(benchmark::kMillisecond);
BENCHMARK(lines_only)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
